# Helpers for tests that read the window as a screen reader does, on top of
# lib.sh: a private session bus with the desktop's accessibility bus on it, as
# every GNOME, KDE and Xfce session has, and Debian's AT-SPI client.

# a11y_setup: after x11_setup. The session bus and the accessibility bus of
# this test alone; GTK's own bridge is left on, as on a desktop.
a11y_setup() {
    dbus-daemon --session --nofork --nopidfile --print-address=3 \
        3>"$TEST_TMP/session-bus" >"$TEST_TMP/dbus.log" 2>&1 &
    TEST_PIDS+=($!)
    poll 10 test -s "$TEST_TMP/session-bus" || fail "no session bus: $(cat "$TEST_TMP/dbus.log")"
    DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$TEST_TMP/session-bus")
    export DBUS_SESSION_BUS_ADDRESS
    unset NO_AT_BRIDGE
    /usr/libexec/at-spi-bus-launcher --launch-immediately >"$TEST_TMP/at-spi.log" 2>&1 &
    TEST_PIDS+=($!)
    poll 10 a11y_bus_running || fail "the accessibility bus did not start: $(cat "$TEST_TMP/at-spi.log")"
    log "session bus $DBUS_SESSION_BUS_ADDRESS with the accessibility bus"
}

a11y_bus_running() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q 'boolean true'
}

# a11y COMMAND ARGS...: the AT-SPI client (atspi_client.py) on the program.
a11y() { /usr/bin/python3 "$WINDOW_LIB_DIR/atspi_client.py" "$1" "$TROVIX_PID" "${@:2}" 2>>"$TEST_TMP/atspi.log"; }

# a11y_names: ROLE:NAME of each item of the frame, one a line.
a11y_names() { a11y tree | awk -F'\t' '{print $1 ":" $2}'; }

# a11y_names_are EXPECTED: the frame's items are exactly these (ROLE:NAME lines).
a11y_names_are() { [ "$(a11y_names)" = "$1" ]; }

# main_thread_ticks PID: CPU time of the thread that draws the frames.
main_thread_ticks() { awk '{print $14 + $15}' "/proc/$1/task/$1/stat"; }

# a11y_tree_has TEXT: one item's line holds TEXT (fixed text, tabs included).
a11y_tree_has() {
    local tree
    tree=$(a11y tree) || return 1
    grep -qF -- "$1" <<<"$tree"
}

# a11y_frames_have TEXT: one of the process's applications holds a frame so named.
a11y_frames_have() {
    local frames
    frames=$(a11y frames) || return 1
    grep -qF -- "$1" <<<"$frames"
}
