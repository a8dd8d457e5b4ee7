# The whole program from the keyboard alone under Xvfb + openbox: the pointer
# never moves. Tab puts the focus ring on the source button and Escape takes
# it away; Tab and Return open the source chooser, Tab and space the
# destination chooser (each driven with keys as a user would); C then copies
# the shown picture, byte for byte.
source "$(dirname "$0")/screen_lib.sh"
x11_setup --wm

source_dir=$TEST_TMP/pictures
destination_dir=$TEST_TMP/sorted
mkdir -p "$source_dir" "$destination_dir"
"$PYTHON" -c 'import sys; from PIL import Image; Image.new("RGB", (64, 48), (220, 40, 40)).save(sys.argv[1])' \
    "$source_dir/red.png"

trovix_start
window=$(trovix_window)
window_active() { [ "$(xdotool getactivewindow)" = "$window" ]; }
poll 10 window_active || fail "the window did not get the keyboard focus"
screenshot "$window" "$TEST_OUT/start.png"

# Dear ImGui's highlight colour (dark style), which the ring is drawn in. The
# rows: the source button's in the top 30 points, the destination's below.
ring=(66 150 250)
rows=("source 0 0" "destination 0 30")
ring_pixels() { region_count "$2" 0 "$(pt "$1")" "$(pt 170)" "$(pt 28)" "${ring[@]}" 40; }
# ring_on source|destination|none FILE: a ring round that button, none round the other.
ring_on() {
    local row name y count
    for row in "${rows[@]}"; do
        read -r name _ y <<<"$row"
        count=$(ring_pixels "$y" "$2")
        if [ "$name" = "$1" ]; then
            # Two points round a button of about 125 x 20, less its blended
            # edges: 150 to 400 pixels; a filled (hovered) button would be
            # thousands.
            [ "$count" -ge 100 ] && [ "$count" -le 1500 ] || return 1
        else
            [ "$count" -eq 0 ] || return 1
        fi
    done
}
ring_on none "$TEST_OUT/start.png" || fail "a focus ring before the first Tab"

xdotool key Tab
await_shot "$window" "$TEST_OUT/tab.png" 10 ring_on source || fail "no focus ring round the source button after Tab"
xdotool key Escape
await_shot "$window" "$TEST_OUT/escape.png" 10 region_same_as "$TEST_OUT/start.png" 0 0 "$(pt 500)" "$(pt 100)" ||
    fail "the panel did not come back to its first look after Escape"
log "Tab shows the ring, Escape takes it away"

# key_opens_chooser KEY PATH: KEY presses the focused button; PATH is chosen.
key_opens_chooser() {
    xdotool key "$1"
    poll 15 chooser_viewable || fail "$1 did not open the folder chooser"
    poll 10 bash -c "[ \"\$(xdotool getactivewindow)\" = $(chooser_window) ]" || fail "the chooser did not get the focus"
    # GTK takes keys only once it has mapped its widgets.
    sleep 0.3
    chooser_accept "$2"
    poll 10 window_active || fail "the focus did not come back to the window after the chooser"
}

xdotool key Tab
key_opens_chooser Return "$source_dir"
log "Return opened the source chooser"
xdotool key Tab
await_shot "$window" "$TEST_OUT/second-tab.png" 10 ring_on destination ||
    fail "the second Tab did not move the ring to the destination button"
key_opens_chooser space "$destination_dir"
log "space opened the destination chooser"

xdotool key c
copied=$destination_dir/red.png
poll 10 test -f "$copied" || fail "C copied nothing; the destination holds: $(ls -A "$destination_dir")"
poll 10 cmp -s "$source_dir/red.png" "$copied" || fail "the copy differs from the source"
[ "$(ls -A "$destination_dir")" = red.png ] || fail "the destination holds: $(ls -A "$destination_dir")"

trovix_close "$window"
trovix_wait_exit
[ "$TROVIX_STATUS" -eq 0 ] || fail "exit status $TROVIX_STATUS after close"
log "ok"
