# Helpers for tests of the real window under Xvfb. Source it from a test:
#
#   source "$(dirname "$0")/lib.sh"
#   x11_setup            # or: x11_setup --wm (with openbox), X11_SCREEN=800x400x24 x11_setup
#   trovix_start
#   window=$(trovix_window)
#   ...
#   trovix_close "$window"; trovix_wait_exit; [ "$TROVIX_STATUS" -eq 0 ] || fail "..."
#
# Everything a test starts is ended by the trap that x11_setup installs, and
# its temporary folder removed. Every wait polls with a deadline; nothing
# sleeps blindly. Needs xvfb, x11-utils, xdotool, imagemagick (import) and
# python3 with PIL.

set -euo pipefail

WINDOW_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TROVIX=${TROVIX:-${TROVIX_BUILD_DIR:-$WINDOW_LIB_DIR/../../build}/trovix}
TROVIX_TITLE="Trovix Mk 3!"

# The log lines of a test go to stderr, which ctest shows on failure.
log() { printf '[%s] %s\n' "$(date +%T.%3N)" "$*" >&2; }
fail() {
    log "FAIL: $*"
    if [ -n "${TEST_TMP:-}" ] && [ -s "$TEST_TMP/trovix.stderr" ]; then
        log "trovix stderr:"; cat "$TEST_TMP/trovix.stderr" >&2
    fi
    exit 1
}

# A python3 that has PIL (a pyenv on PATH may not).
PYTHON=
for candidate in /usr/bin/python3 python3; do
    if "$candidate" -c 'import PIL' 2>/dev/null; then PYTHON=$candidate; break; fi
done
[ -n "$PYTHON" ] || { echo "no python3 with PIL (python3-pil)" >&2; exit 1; }
x11_helper() { "$PYTHON" "$WINDOW_LIB_DIR/x11_helper.py" "$@"; }

# poll SECONDS COMMAND...: runs COMMAND every 50 ms until it succeeds; fails
# after SECONDS.
poll() {
    local seconds=$1; shift
    local deadline=$((SECONDS + seconds))
    until "$@" 2>/dev/null; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.05
    done
}

# The per-test temporary folder, HOME and working folder, and a clean
# environment: no Wayland, a silent GSettings and no accessibility bus.
TEST_PIDS=()
TEST_TMP=
test_cleanup() {
    local status=$?
    local pid
    for ((i = ${#TEST_PIDS[@]} - 1; i >= 0; i--)); do
        pid=${TEST_PIDS[i]}
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${TEST_PIDS[@]}"; do
        # Give each a moment, then insist.
        for _ in $(seq 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
        kill -9 "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if [ -n "$TEST_TMP" ]; then rm -rf "$TEST_TMP"; fi
    exit "$status"
}

test_environment() {
    TEST_TMP=$(mktemp -d "${TMPDIR:-/tmp}/trovix-test.XXXXXX")
    trap test_cleanup EXIT
    trap 'exit 130' INT TERM
    mkdir -p "$TEST_TMP/home" "$TEST_TMP/work" "$TEST_TMP/runtime" "$TEST_TMP/out"
    chmod 700 "$TEST_TMP/runtime"
    export HOME=$TEST_TMP/home
    export XDG_RUNTIME_DIR=$TEST_TMP/runtime
    unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME WAYLAND_DISPLAY SDL_VIDEODRIVER
    unset DBUS_SESSION_BUS_ADDRESS
    export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
    # Screenshots and other test output, kept out of HOME and the working folder.
    TEST_OUT=$TEST_TMP/out
}

# x11_setup [--wm]: the test environment and an Xvfb of X11_SCREEN
# (1280x1024x24 unless set) on a free display, optionally with openbox.
x11_setup() {
    test_environment
    local screen=${X11_SCREEN:-1280x1024x24}
    # -displayfd lets Xvfb pick a free display number and tell us.
    # -noreset: without it the server forgets resources such as Xft.dpi each
    # time its last client leaves.
    Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset \
        3>"$TEST_TMP/display" >"$TEST_TMP/xvfb.log" 2>&1 &
    TEST_PIDS+=($!)
    poll 10 test -s "$TEST_TMP/display" || fail "Xvfb did not start: $(cat "$TEST_TMP/xvfb.log")"
    export DISPLAY=:$(head -n1 "$TEST_TMP/display")
    poll 10 xdpyinfo >/dev/null || fail "Xvfb on $DISPLAY does not answer"
    if [ "${1:-}" = "--wm" ]; then
        openbox --sm-disable >"$TEST_TMP/openbox.log" 2>&1 &
        TEST_PIDS+=($!)
        poll 10 wm_running || fail "openbox did not start"
    fi
    log "X server $DISPLAY ($screen)"
}

wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'; }

# x11_set_dpi DPI: what a desktop sets for its scale factor (96 is 1).
x11_set_dpi() { printf 'Xft.dpi:\t%s\n' "$1" | xrdb -nocpp -merge; }

# trovix_start: starts the program in the empty working folder, its output in
# $TEST_TMP/trovix.stdout and .stderr; sets TROVIX_PID.
trovix_start() {
    (cd "$TEST_TMP/work" && exec "$TROVIX" "$@") >"$TEST_TMP/trovix.stdout" 2>"$TEST_TMP/trovix.stderr" &
    TROVIX_PID=$!
    TEST_PIDS+=("$TROVIX_PID")
}

trovix_running() { kill -0 "$TROVIX_PID" 2>/dev/null; }

# trovix_window: the id of the program's window once it is viewable; fails the
# test after 20 s or when the program ends first.
trovix_window() {
    local deadline=$((SECONDS + 20)) window
    while :; do
        trovix_running || fail "trovix ended before its window appeared"
        window=$(xdotool search --name "^${TROVIX_TITLE}\$" 2>/dev/null | head -n1 || true)
        if [ -n "$window" ] && xwininfo -id "$window" 2>/dev/null | grep -q 'Map State: IsViewable'; then
            echo "$window"
            return 0
        fi
        [ "$SECONDS" -lt "$deadline" ] || fail "no viewable window titled '$TROVIX_TITLE'"
        sleep 0.05
    done
}

# window_size WINDOW: "WIDTHxHEIGHT" of the client area in pixels.
window_size() {
    xwininfo -id "$1" | awk '/^ *Width:/ {w=$2} /^ *Height:/ {h=$2} END {print w "x" h}'
}

# screenshot WINDOW FILE: the window's client area as PNG.
screenshot() { import -display "$DISPLAY" -window "$1" "png:$2"; }

# region_stats FILE X Y W H: "R G B SPREAD", the mean colour of the region and
# the largest distance of one of its pixels from it.
region_stats() { x11_helper stats "$@"; }

# region_count FILE X Y W H R G B TOLERANCE: how many pixels are that colour.
region_count() { x11_helper count "$@"; }

# trovix_close WINDOW: a polite close request, as the close button sends
# (WM_DELETE_WINDOW); works with or without a window manager.
trovix_close() { x11_helper close "$1"; }

# trovix_wait_exit [SECONDS]: waits for the program to end; sets TROVIX_STATUS.
trovix_wait_exit() {
    poll "${1:-20}" bash -c "! kill -0 $TROVIX_PID" || fail "trovix still running after ${1:-20} s"
    TROVIX_STATUS=0
    wait "$TROVIX_PID" || TROVIX_STATUS=$?
}

# x11_choose_folder WINDOW X Y FOLDER: clicks the button at X Y (points at
# scale 1) of the program's window and picks FOLDER (an existing absolute
# path) in the GTK folder chooser it opens; then gives the focus back to the
# window. Without a window manager nothing moves the focus, so it is moved
# by hand both ways.
x11_choose_folder() {
    local window=$1 x=$2 y=$3 folder=$4 dialog
    xdotool mousemove --window "$window" "$x" "$y" click 1
    poll 20 chooser_window >/dev/null || fail "the folder chooser did not open"
    dialog=$(chooser_window)
    xdotool windowfocus --sync "$dialog" 2>/dev/null || true
    # It opens on "Recent", where a typed path does nothing.
    xdotool key --window "$dialog" --clearmodifiers alt+Home
    xdotool key --window "$dialog" --clearmodifiers ctrl+l
    xdotool type --window "$dialog" --delay 5 "$folder"
    xdotool key --window "$dialog" Return
    poll 20 bash -c "! xwininfo -id $dialog 2>/dev/null | grep -q IsViewable" ||
        fail "the folder chooser did not close"
    xdotool windowfocus --sync "$window" 2>/dev/null || true
}

# chooser_window: the id of the viewable folder chooser, if one is open.
chooser_window() {
    local id
    for id in $(xdotool search --name '^Select Folder$' 2>/dev/null); do
        if xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable'; then echo "$id"; return 0; fi
    done
    return 1
}

# cpu_ticks PID: user plus system time so far, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# assert_empty_folder DIR: fails when anything was written there.
assert_empty_folder() {
    local found
    found=$(find "$1" -mindepth 1 | head -n 20)
    [ -z "$found" ] || fail "files written to $1: $found"
}
