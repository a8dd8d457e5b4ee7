# The window as a screen reader reads it, over the desktop's accessibility bus
# with Debian's AT-SPI client: the buttons and their click action, which opens
# the chooser; the folder paths, the count, the picture and the key help after
# both folders are chosen; the focus announced as Tab moves it; the picture
# leaving the tree past the last file; and reading the tree drawing no frame.
source "$(dirname "$0")/screen_lib.sh"
source "$(dirname "$0")/a11y_lib.sh"
x11_setup --wm
a11y_setup

source_dir=$TEST_TMP/pictures
destination_dir=$TEST_TMP/sorted
mkdir -p "$source_dir" "$destination_dir"
# Large noisy pictures, slow to decode, so that a frame drawn for a read of
# the tree would show in the drawing thread's time.
"$PYTHON" - "$source_dir" <<'PY'
import os, sys
from PIL import Image
for name, size in (("a-wide.png", (3000, 2000)), ("b-tall.png", (1500, 3000))):
    Image.frombytes("RGB", size, os.urandom(size[0] * size[1] * 3)).save(os.path.join(sys.argv[1], name), compress_level=1)
PY
first=$(ls -U "$source_dir" | head -n1)
second=$(ls -U "$source_dir" | tail -n1)
declare -A shown=([a-wide.png]=$'3000 × 2000 pixels\t\tshown=400x266' [b-tall.png]=$'1500 × 3000 pixels\t\tshown=400x800')

trovix_start
window=$(trovix_window)
rest_pointer "$window"

start="push button:Open source folder
push button:Open destination folder
label:0 images"
poll 15 a11y_names_are "$start" || fail "at start the tree is not the two buttons and the count: $(a11y_names)"
a11y_tree_has $'push button\tOpen source folder\t\tfocusable\tactions=click' ||
    fail "the source button has no click action: $(a11y tree)"

# The click action opens the chooser; the tree stays whole while it is open,
# beside GTK's own application for the dialog.
a11y press "Open source folder" || fail "the source button's action failed"
poll 15 chooser_viewable || fail "the click action did not open the chooser"
a11y_names_are "$start" || fail "the tree changed while the chooser was open: $(a11y_names)"
poll 10 a11y_frames_have "Select Folder" ||
    fail "the chooser is not on the accessibility bus: $(a11y frames)"
xdotool windowactivate --sync "$(chooser_window)" 2>/dev/null || true
sleep 0.3
chooser_accept "$source_dir"
rest_pointer "$window"
poll 15 a11y_names_are "push button:Open source folder
label:Source: $source_dir
push button:Open destination folder
label:2 images" || fail "the source path and the count are not read: $(a11y_names)"

a11y press "Open destination folder" || fail "the destination button's action failed"
poll 15 chooser_viewable || fail "the click action did not open the chooser"
xdotool windowactivate --sync "$(chooser_window)" 2>/dev/null || true
sleep 0.3
chooser_accept "$destination_dir"
rest_pointer "$window"
reviewing="push button:Open source folder
label:Source: $source_dir
push button:Open destination folder
label:Destination: $destination_dir
label:2 images
image:$first
label:Keep (x) | Copy (c)"
poll 15 a11y_names_are "$reviewing" || fail "the review is not read: $(a11y_names)"
a11y_tree_has "$first	${shown[$first]}" || fail "the picture's size is not read: $(a11y tree)"

# Reading the tree answers from the last frame: the drawing thread, which
# decodes the large picture in every frame, stays idle while it is read.
before=$(main_thread_ticks "$TROVIX_PID")
for _ in $(seq 10); do a11y tree >/dev/null; done
after=$(main_thread_ticks "$TROVIX_PID")
[ $((after - before)) -le 20 ] || fail "reading the tree ten times cost the drawing thread $((after - before)) ticks"
log "ten reads of the tree: $((after - before)) ticks of the drawing thread"

# Tab's focus is announced, and the focused button says so.
a11y events 15 $'object:state-changed:focused\tOpen source folder\t1' -- xdotool key --window "$window" Tab \
    >"$TEST_OUT/focus-events" || fail "no focus event for the source button: $(cat "$TEST_OUT/focus-events")"
a11y_tree_has $'push button\tOpen source folder\t\tfocused,focusable' || fail "the focused button is not focused: $(a11y tree)"

# X shows the next picture; past the last one the picture and the key help go.
xdotool key --window "$window" x
poll 15 a11y_tree_has "$second	${shown[$second]}" ||
    fail "the next picture is not read after X: $(a11y tree)"
xdotool key --window "$window" x
poll 15 a11y_names_are "push button:Open source folder
label:Source: $source_dir
push button:Open destination folder
label:Destination: $destination_dir
label:2 images" || fail "the picture stayed in the tree past the last file: $(a11y_names)"

trovix_close "$window"
trovix_wait_exit
[ "$TROVIX_STATUS" -eq 0 ] || fail "exit status $TROVIX_STATUS"
[ ! -s "$TEST_TMP/trovix.stderr" ] || fail "trovix wrote to stderr"
log "PASS"
