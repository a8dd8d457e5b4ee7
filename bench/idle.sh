#!/usr/bin/env bash
# The real program's window left alone for 10 s under Xvfb: the CPU time it
# used (user + system clock ticks from /proc/<pid>/stat) and how often it woke
# up at all (context switches from /proc/<pid>/status, every thread). Frames
# are drawn only on a wake-up, so no wake-up means no frame.
#
# With --screen-reader the desktop's accessibility bus runs and a screen
# reader's listener is attached to it, as when Orca runs.
#
#   bench/idle.sh OUTPUT.json [--screen-reader]    (TROVIX=path/to/trovix, default build/trovix)

source "$(dirname "$0")/../tests/window/lib.sh"
source "$(dirname "$0")/../tests/window/a11y_lib.sh"
output=$(realpath -m "$1")
TROVIX=$(realpath "$TROVIX")
idle_seconds=${TROVIX_IDLE_SECONDS:-10}

x11_setup
if [ "${2:-}" = "--screen-reader" ]; then a11y_setup; fi
trovix_start
window=$(trovix_window)
if [ "${2:-}" = "--screen-reader" ]; then
    poll 10 a11y tree >/dev/null || fail "the window is not on the accessibility bus"
    /usr/bin/python3 -c '
import pyatspi
pyatspi.Registry.registerEventListener(lambda event: None, "object:", "focus:", "window:")
pyatspi.Registry.start()' &
    TEST_PIDS+=($!)
fi
# Let the first frames and the window manager's messages settle.
sleep 2

ticks() { awk '{print $14 + $15}' "/proc/$TROVIX_PID/stat"; }
wakeups() {
    cat /proc/"$TROVIX_PID"/task/*/status |
        awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {n += $2} END {print n}'
}

ticks_before=$(ticks)
wakeups_before=$(wakeups)
sleep "$idle_seconds"
ticks_after=$(ticks)
wakeups_after=$(wakeups)
hz=$(getconf CLK_TCK)

trovix_close "$window"
trovix_wait_exit

cat >"$output" <<JSON
{"seconds": $idle_seconds, "cpu_ticks": $((ticks_after - ticks_before)), "ticks_per_second": $hz,
 "wakeups": $((wakeups_after - wakeups_before))}
JSON
log "idle: $(cat "$output")"
