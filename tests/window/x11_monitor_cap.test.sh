# On a monitor less than 500 points high the window opens as high as the
# monitor and still 500 points wide; at scale 2 the cap is in points too.
source "$(dirname "$0")/lib.sh"
X11_SCREEN=1280x400x24 x11_setup

trovix_start
window=$(trovix_window)
size=$(window_size "$window")
[ "$size" = "500x400" ] || fail "client area $size on a 1280x400 screen, expected 500x400"
trovix_close "$window"
trovix_wait_exit
[ "$TROVIX_STATUS" -eq 0 ] || fail "exit status $TROVIX_STATUS"

# 1280 x 400 pixels at scale 2 are 640 x 200 points: 500 x 200 points, or
# 1000 x 400 pixels.
x11_set_dpi 192
trovix_start
window=$(trovix_window)
size=$(window_size "$window")
[ "$size" = "1000x400" ] || fail "client area $size on a 1280x400 screen at scale 2, expected 1000x400"
trovix_close "$window"
trovix_wait_exit
[ "$TROVIX_STATUS" -eq 0 ] || fail "exit status $TROVIX_STATUS"
log "ok"
