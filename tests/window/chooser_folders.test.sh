# The folder rows in the real window under X11: the GTK chooser driven with
# keys (cancelled with Escape, closed by the window manager, accepted), the
# count following the source folder without any action, the warning for the
# same folder chosen twice, and the fatal stop when the source folder is
# removed while it is chosen.
source "$(dirname "$0")/screen_lib.sh"
x11_setup --wm

source_dir=$TEST_TMP/pictures
other_dir=$TEST_TMP/sorted
mkdir -p "$source_dir" "$other_dir"
echo "not a picture" >"$source_dir/notes.txt"

trovix_start
window=$(trovix_window)
rest_pointer "$window"
screenshot "$window" "$TEST_OUT/start.png"

# The count line under the rows.
count=(0 "$(pt 60)" "$(pt 500)" "$(pt 30)")

# A cancelled or closed chooser changes nothing.
open_chooser "$window" source
chooser_escape
rest_pointer "$window"
await_shot "$window" "$TEST_OUT/escaped.png" 5 panel_same_as "$TEST_OUT/start.png" ||
    fail "the panel changed after the chooser was cancelled with Escape"

open_chooser "$window" source
chooser_close
rest_pointer "$window"
await_shot "$window" "$TEST_OUT/closed.png" 5 panel_same_as "$TEST_OUT/start.png" ||
    fail "the panel changed after the chooser was closed"

# Accepting shows the path to the right of the button and counts the file.
choose "$window" source "$source_dir/"
await_shot "$window" "$TEST_OUT/one.png" 5 region_differs_from "$TEST_OUT/start.png" "$(pt 140)" "$(pt 8)" "$(pt 360)" "$(pt 20)" ||
    fail "no path to the right of the source button"
# The count changed from 0 to 1: the same width, other pixels.
region_differs_from "$TEST_OUT/start.png" "${count[@]}" "$TEST_OUT/one.png" || fail "count did not change"
log "source chosen"

# Cancelling again keeps the chosen folder and its row.
open_chooser "$window" source
chooser_escape
rest_pointer "$window"
await_shot "$window" "$TEST_OUT/kept.png" 5 panel_same_as "$TEST_OUT/one.png" ||
    fail "cancelling the chooser changed the chosen folder's row"

# A file added to the folder changes the count at the next frame; removing
# it brings the same picture back.
echo more >"$source_dir/more.txt"
xdotool mousemove --window "$window" "$(pt 300)" "$(pt 470)"
await_shot "$window" "$TEST_OUT/two.png" 5 region_differs_from "$TEST_OUT/one.png" "${count[@]}" ||
    fail "the count did not follow a file added to the source folder"
rm "$source_dir/more.txt"
xdotool mousemove --window "$window" "$(pt 331)" "$(pt 470)"
await_shot "$window" "$TEST_OUT/one-again.png" 5 region_same_as "$TEST_OUT/one.png" "${count[@]}" ||
    fail "the count did not follow a file removed from the source folder"

# The same folder as destination: the warning, much wider than the count,
# takes the count's place.
count_right=$(shots extent "$TEST_OUT/one.png" "$(pt 2)" "$(pt 64)" "$(pt 494)" "$(pt 22)" | cut -d' ' -f2)
log "count label ends at x=$count_right"
choose "$window" destination "$source_dir"
await_shot "$window" "$TEST_OUT/warning.png" 5 text_reaches "$(pt 2)" "$(pt 64)" "$(pt 494)" "$((count_right + $(pt 80)))" "$(pt 490)" ||
    fail "no warning for the same folder chosen twice"

# Another destination brings the count back, with the same text as before.
choose "$window" destination "$other_dir"
await_shot "$window" "$TEST_OUT/different.png" 5 region_same_as "$TEST_OUT/one.png" "${count[@]}" ||
    fail "the count did not come back with a different destination"

# The source folder removed: the next frame ends the program with the report.
rm -rf "$source_dir"
xdotool mousemove --window "$window" "$(pt 300)" "$(pt 400)"
trovix_wait_exit 10
[ "$TROVIX_STATUS" -eq 101 ] || fail "exit status $TROVIX_STATUS after the source folder was removed, expected 101"
report=$(cat "$TEST_TMP/trovix.stderr")
pattern="^trovix: thread 'main' stopped at src/files/listing\.cpp:[0-9]+: Operation failed: error 2 \(not found\): No such file or directory$"
[[ $report =~ $pattern ]] || fail "report: $report"
assert_empty_folder "$other_dir"
log "ok"
