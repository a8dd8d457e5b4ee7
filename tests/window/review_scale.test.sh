# At Xft.dpi 192 (scale 2) the picture under review is still 400 points wide:
# 800 pixels, in proportion, at the doubled left margin.
source "$(dirname "$0")/screen_lib.sh"
SCALE=2
# Room for the 1000 x 1000 window and its frame under the window manager.
X11_SCREEN=1600x1400x24
x11_setup --wm
x11_set_dpi 192

source_dir=$TEST_TMP/pictures
destination_dir=$TEST_TMP/sorted
mkdir -p "$source_dir" "$destination_dir"
shots ppm "$source_dir/red.ppm" 200 100 220 30 30

trovix_start
window=$(trovix_window)
[ "$(window_size "$window")" = 1000x1000 ] || fail "client area $(window_size "$window") at Xft.dpi 192"
rest_pointer "$window"
choose "$window" destination "$destination_dir"
choose "$window" source "$source_dir"

red_box() { shots bbox "$1" 220 30 30 12; }
red_shown() { [ "$(red_box "$1")" != none ]; }
red_gone() { [ "$(red_box "$1")" = none ]; }
await_shot "$window" "$TEST_OUT/picture.png" 10 red_shown || fail "no picture after choosing the folders"
read -r x y w h < <(red_box "$TEST_OUT/picture.png")
log "picture at $x,$y, $w x $h pixels"
[ "$x" = 16 ] && [ "$w" = 800 ] && [ "$h" = 400 ] || fail "picture at $x,$y $w x $h, expected 800 x 400 at x 16"

xdotool key x
await_shot "$window" "$TEST_OUT/done.png" 5 red_gone ||
    fail "the picture stayed after X"
assert_empty_folder "$destination_dir"
trovix_close "$window"
trovix_wait_exit
[ "$TROVIX_STATUS" -eq 0 ] || fail "exit status $TROVIX_STATUS"
log "ok"
