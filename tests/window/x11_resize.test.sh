# Maximize, restore and resizes by the window manager (openbox under Xvfb),
# each followed by nothing else: no pointer motion, no key. The window must
# show its whole panel at the new size on its own: the buttons and the count
# where they were, the background over the rest of the client area and the
# panel's border along its new right and bottom edges. A frame drawn at the old
# size leaves black, white or stale pixels there, or shifts the buttons.
source "$(dirname "$0")/screen_lib.sh"
x11_setup --wm

background=(14 14 14)
border=(62 62 71)

trovix_start
window=$(trovix_window)
# The pointer rests inside the client area at every size below, so that no
# crossing event brings a frame of its own.
rest_pointer "$window"
[ "$(window_size "$window")" = 500x500 ] || fail "the window starts at $(window_size "$window"), not 500x500"
screenshot "$window" "$TEST_OUT/start.png"

# whole_panel W H FILE: FILE is the panel drawn for a W x H client area.
whole_panel() {
    local w=$1 h=$2 file=$3 top
    top=$(pt 90)
    [ "$(identify -format %wx%h "$file")" = "${w}x$h" ] || return 1
    # The buttons and the count, as at the start.
    shots same "$TEST_OUT/start.png" "$file" 0 0 "$(pt 170)" "$top" || return 1
    [ "$(region_count "$file" 2 "$top" $((w - 4)) $((h - top - 2)) "${background[@]}" 2)" -eq $(((w - 4) * (h - top - 2))) ] ||
        return 1
    [ "$(region_count "$file" $((w - 1)) "$top" 1 $((h - top)) "${border[@]}" 2)" -eq $((h - top)) ] || return 1
    [ "$(region_count "$file" 2 $((h - 1)) $((w - 4)) 1 "${border[@]}" 2)" -eq $((w - 4)) ]
}
whole_panel 500 500 "$TEST_OUT/start.png" || fail "the check does not hold for the first frame"

size_is() { [ "$(window_size "$window")" = "$1" ]; }
maximized_size() { local size; size=$(window_size "$window"); [ "${size%x*}" -eq 1280 ] && [ "${size#*x}" -gt 900 ]; }

# name | command | how the new size is recognised
steps=(
    "maximize|wmctrl -r '$TROVIX_TITLE' -b add,maximized_vert,maximized_horz|maximized_size"
    "restore|wmctrl -r '$TROVIX_TITLE' -b remove,maximized_vert,maximized_horz|size_is 500x500"
    "grow|xdotool windowsize $window 700 650|size_is 700x650"
    "shrink|xdotool windowsize $window 420 380|size_is 420x380"
)
for step in "${steps[@]}"; do
    IFS='|' read -r name command reached <<<"$step"
    eval "$command"
    poll 10 $reached || fail "$name: the window manager left the window at $(window_size "$window")"
    size=$(window_size "$window")
    file=$TEST_OUT/$name.png
    await_shot "$window" "$file" 10 whole_panel "${size%x*}" "${size#*x}" ||
        fail "$name: no whole frame at $size without further input"
    log "$name: whole frame at $size"
done

trovix_close "$window"
trovix_wait_exit
[ "$TROVIX_STATUS" -eq 0 ] || fail "exit status $TROVIX_STATUS after close"
log "ok"
