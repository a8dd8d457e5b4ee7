# The window as it opens under X11: title, 500 x 500 client area, the dark
# panel, no work while idle, and a close request ending the run with status 0
# and nothing written anywhere.
source "$(dirname "$0")/lib.sh"
x11_setup

trovix_start
window=$(trovix_window)
log "window $window"

title=$(xdotool getwindowname "$window")
[ "$title" = "Trovix Mk 3!" ] || fail "title '$title'"
size=$(window_size "$window")
[ "$size" = "500x500" ] || fail "client area $size, expected 500x500"

# No place is asked for: the window manager chooses one. (SDL alone would
# centre the window and mark the place as the user's choice.)
hints=$(xprop -id "$window" WM_NORMAL_HINTS)
! grep -q 'specified location' <<<"$hints" || fail "the window asks for a place: $hints"

# The panel covers the window in the dark style's background. The top rows
# hold text and buttons and the panel has a thin border; inside the border the
# lower half of an empty run is plain panel.
screenshot "$window" "$TEST_OUT/window.png"
read -r r g b spread < <(region_stats "$TEST_OUT/window.png" 10 250 480 240)
log "lower half: mean $r $g $b, spread $spread"
awk -v r="$r" -v g="$g" -v b="$b" -v s="$spread" \
    'BEGIN { exit !(r < 40 && g < 40 && b < 40 && r > 2 && s < 8 && r - g < 4 && g - r < 4 && b - r < 4 && r - b < 4) }' ||
    fail "lower half is not the dark grey panel: mean $r $g $b, spread $spread"

# An idle window draws no frames: it takes (almost) no CPU time. A loop that
# polled or drew continuously would use a whole core over this second.
before=$(cpu_ticks "$TROVIX_PID")
sleep 1
after=$(cpu_ticks "$TROVIX_PID")
log "CPU ticks while idle for 1 s: $((after - before))"
[ $((after - before)) -le 10 ] || fail "idle window used $((after - before)) ticks in one second"

# Pointer motion still draws frames, and the program survives them.
for x in 50 150 250 350; do xdotool mousemove --window "$window" "$x" 300; done
trovix_running || fail "trovix ended after pointer motion"

trovix_close "$window"
trovix_wait_exit
[ "$TROVIX_STATUS" -eq 0 ] || fail "exit status $TROVIX_STATUS after a close request"
[ ! -s "$TEST_TMP/trovix.stderr" ] || fail "unexpected report on stderr"
assert_empty_folder "$TEST_TMP/work"
assert_empty_folder "$HOME"
log "ok"
