# Pointer and keys reach the panel where they are: a click on a button opens
# the folder chooser, a chosen picture is shown, and X passes over it, each
# key press served by its own frame. Then the same click at scale 2 under a
# window manager, whose placement moves the window away from the origin.
source "$(dirname "$0")/lib.sh"
x11_setup
picture=$TROVIX_CORPUS_DIR/qoi-test-images/kodim10.png
mkdir -p "$TEST_TMP/pictures" "$TEST_TMP/sorted"
cp "$picture" "$TEST_TMP/pictures/"

trovix_start
window=$(trovix_window)
x11_choose_folder "$window" 60 18 "$TEST_TMP/pictures"
x11_choose_folder "$window" 60 42 "$TEST_TMP/sorted"

# The photograph fills the area under the count; plain panel would be flat.
picture_shown() {
    screenshot "$window" "$TEST_OUT/shot.png"
    read -r r g b spread < <(region_stats "$TEST_OUT/shot.png" 20 110 360 200)
    awk -v s="$spread" 'BEGIN { exit !(s > 60) }'
}
poll 10 picture_shown || fail "no picture shown after choosing both folders (spread $spread)"

xdotool key x
panel_only() {
    screenshot "$window" "$TEST_OUT/shot.png"
    read -r r g b spread < <(region_stats "$TEST_OUT/shot.png" 20 110 360 200)
    awk -v s="$spread" 'BEGIN { exit !(s < 8) }'
}
poll 10 panel_only || fail "X did not pass over the picture (spread $spread)"
assert_empty_folder "$TEST_TMP/sorted"

trovix_close "$window"
trovix_wait_exit
[ "$TROVIX_STATUS" -eq 0 ] || fail "exit status $TROVIX_STATUS"

# At scale 2 under openbox: the button is at twice the place in pixels.
openbox --sm-disable >"$TEST_TMP/openbox.log" 2>&1 &
TEST_PIDS+=($!)
poll 10 wm_running || fail "openbox did not start"
x11_set_dpi 192
trovix_start
window=$(trovix_window)
position=$(xwininfo -id "$window" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} END {print x "," y}')
log "placed at $position by the window manager"
xdotool mousemove --window "$window" 120 36 click 1
poll 20 chooser_window >/dev/null || fail "a click on the button at scale 2 did not open the chooser"
dialog=$(chooser_window)
# openbox gives the dialog the focus; keys go to whatever has it.
poll 10 bash -c "[ \"\$(xdotool getwindowfocus)\" = $dialog ]" || xdotool windowfocus --sync "$dialog"
xdotool key Escape
poll 20 bash -c "! xwininfo -id $dialog 2>/dev/null | grep -q IsViewable" || fail "the chooser did not close on Escape"
trovix_close "$window"
trovix_wait_exit
[ "$TROVIX_STATUS" -eq 0 ] || fail "exit status $TROVIX_STATUS"
assert_empty_folder "$TEST_TMP/work"
log "ok"
