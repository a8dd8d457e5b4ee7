# A copy that fails ends the real program: the destination folder is removed
# while a picture is under review, and C then stops the program with exit
# status 101 and one report on stderr naming the failed step and the system's
# missing-file error. The source picture is left exactly as it was, and the
# removed folder is not made again.
source "$(dirname "$0")/screen_lib.sh"
x11_setup --wm

source_dir=$TEST_TMP/pictures
destination_dir=$TEST_TMP/sorted
mkdir -p "$source_dir" "$destination_dir"
shots ppm "$source_dir/red.ppm" 200 100 220 30 30
cp "$source_dir/red.ppm" "$TEST_TMP/original.ppm"
missing_file_error=$("$PYTHON" -c 'import errno, os; print(os.strerror(errno.ENOENT))')

trovix_start
window=$(trovix_window)
rest_pointer "$window"
choose "$window" destination "$destination_dir"
choose "$window" source "$source_dir"

red_shown() { [ "$(shots bbox "$1" 220 30 30 12)" != none ]; }
await_shot "$window" "$TEST_OUT/picture.png" 10 red_shown || fail "no picture after choosing the folders"

rmdir "$destination_dir"
log "destination removed; key c"
xdotool key c
trovix_wait_exit
[ "$TROVIX_STATUS" -eq 101 ] || fail "exit status $TROVIX_STATUS after a failed copy, expected 101"

report=$(cat "$TEST_TMP/trovix.stderr")
log "report: $report"
[ "$(wc -l <"$TEST_TMP/trovix.stderr")" -eq 1 ] || fail "expected one report line on stderr"
case $report in
    "trovix: thread 'main' stopped at "*": Couldn't move file: "*"$missing_file_error") ;;
    *) fail "the report does not name the failed copy and '$missing_file_error'" ;;
esac
cmp -s "$source_dir/red.ppm" "$TEST_TMP/original.ppm" || fail "the source picture changed"
[ ! -e "$destination_dir" ] || fail "the removed destination folder was made again"
log "ok"
