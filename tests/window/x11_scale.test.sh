# With Xft.dpi 192, as a desktop set to scale 2 has it, the 500 x 500 points
# of the window are 1000 x 1000 pixels, and the panel still covers all of it.
source "$(dirname "$0")/lib.sh"
x11_setup
x11_set_dpi 192

trovix_start
window=$(trovix_window)
size=$(window_size "$window")
[ "$size" = "1000x1000" ] || fail "client area $size at Xft.dpi 192, expected 1000x1000"

# Drawn at the full size: the bottom-right corner is panel, not an undrawn
# or half-size frame.
screenshot "$window" "$TEST_OUT/window.png"
read -r r g b spread < <(region_stats "$TEST_OUT/window.png" 500 600 480 380)
log "bottom right: mean $r $g $b, spread $spread"
awk -v r="$r" -v s="$spread" 'BEGIN { exit !(r > 2 && r < 40 && s < 8) }' ||
    fail "bottom right is not the dark panel: mean $r $g $b, spread $spread"

trovix_close "$window"
trovix_wait_exit
[ "$TROVIX_STATUS" -eq 0 ] || fail "exit status $TROVIX_STATUS"
log "ok"
