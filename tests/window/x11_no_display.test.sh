# Without any display the program does not fall back to an invisible window:
# it stops at once with status 101 and its report on standard error.
source "$(dirname "$0")/lib.sh"
test_environment
unset DISPLAY WAYLAND_DISPLAY

trovix_start
trovix_wait_exit 20
[ "$TROVIX_STATUS" -eq 101 ] || fail "exit status $TROVIX_STATUS without a display, expected 101"
report=$(cat "$TEST_TMP/trovix.stderr")
log "report: $report"
[ "$(wc -l <"$TEST_TMP/trovix.stderr")" -eq 1 ] || fail "expected one report line"
[[ $report =~ ^trovix:\ thread\ \'main\'\ stopped\ at\ src/shell/[a-z_]+\.cpp:[0-9]+:\ Couldn\'t\ connect\ to\ a\ display:\ .+ ]] ||
    fail "unexpected report: $report"
[ ! -s "$TEST_TMP/trovix.stdout" ] || fail "unexpected output on stdout"
assert_empty_folder "$TEST_TMP/work"
assert_empty_folder "$HOME"
log "ok"
