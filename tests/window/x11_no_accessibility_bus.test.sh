# Without a session bus, or with one that hangs up, the window opens and
# closes as it always does, silently, and no bus is started on the program's
# behalf: where D-Bus's X11 autolaunch is installed (dbus-x11), connecting
# without an address would start a daemon and write ~/.dbus.
source "$(dirname "$0")/lib.sh"
x11_setup
command -v dbus-launch >/dev/null || fail "dbus-launch (dbus-x11) is not installed; the test would prove nothing"

# start_and_close: the window opens, closes on request with status 0, and
# nothing is written to stderr or HOME.
start_and_close() {
    trovix_start
    local window
    window=$(trovix_window)
    trovix_close "$window"
    trovix_wait_exit 10
    [ "$TROVIX_STATUS" -eq 0 ] || fail "$1: exit status $TROVIX_STATUS"
    [ ! -s "$TEST_TMP/trovix.stderr" ] || fail "$1: trovix wrote to stderr"
    assert_empty_folder "$HOME"
    log "$1: opened and closed"
}

unset DBUS_SESSION_BUS_ADDRESS
start_and_close "no session bus"

# A socket that takes each connection and closes it at once.
"$PYTHON" - "$TEST_TMP/broken-bus" <<'PY' &
import socket, sys
server = socket.socket(socket.AF_UNIX)
server.bind(sys.argv[1])
server.listen(8)
while True:
    server.accept()[0].close()
PY
TEST_PIDS+=($!)
poll 10 test -S "$TEST_TMP/broken-bus" || fail "the broken bus did not start"
export DBUS_SESSION_BUS_ADDRESS=unix:path=$TEST_TMP/broken-bus
start_and_close "a bus that hangs up"
log "PASS"
