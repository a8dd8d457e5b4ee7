# Runs a headless sway compositor for one window test and drives it.
# Source this file from a test, then:
#
#   sway_start [SCALE]              start sway with one 1280x1024 output
#   sway_launch PROGRAM [ARGS...]   start the program on it (as the caller, root
#                                   in CI); sets SWAY_APP_PID, output goes to
#                                   $SWAY_TMP/app.out and $SWAY_TMP/app.err
#   sway_wait_window TITLE [SECS]   wait for the window; sets WINDOW_X/_Y/_W/_H
#                                   (its client area in layout coordinates)
#   sway_screenshot FILE [X Y W H]  grim of the whole output or a region
#   sway_keyboard COMMAND...        virtual keyboard (see keyboard.c)
#   sway_pointer COMMAND...         virtual pointer (see pointer.c)
#   sway_close TITLE                ask the window to close, as a user would
#   sway_wait_exit [SECS]           wait for the program; sets SWAY_APP_STATUS
#
# $SWAY_TMP is a private scratch folder for the test; it, the compositor, the
# program and everything else started here go away when the shell exits.
# sway refuses to run as root, so under root (as in CI) it runs as an
# unprivileged system user that is created on first use; anyone else runs it
# as themselves.

SWAY_USER=${SWAY_USER:-trovix-sway}
SWAY_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SWAY_APP_PID=
SWAY_EXTRA_ENV=()
SWAY_PID=
SWAY_RUNTIME=
SWAY_TMP=

sway_fail() {
    echo "FAIL: $*" >&2
    exit 1
}

sway_log() {
    echo "[$(date +%T.%N | cut -c1-12)] $*" >&2
}

# Stops and removes everything; the EXIT trap. A test's own trap that calls
# it passes the exit status that it saw.
sway_cleanup() {
    local status=${1:-$?}
    if [ -n "$SWAY_APP_PID" ] && kill -0 "$SWAY_APP_PID" 2>/dev/null; then
        kill -KILL "$SWAY_APP_PID" 2>/dev/null || true
        wait "$SWAY_APP_PID" 2>/dev/null || true
    fi
    if [ -n "$SWAY_PID" ] && kill -0 "$SWAY_PID" 2>/dev/null; then
        kill -TERM "$SWAY_PID" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$SWAY_PID" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$SWAY_PID" 2>/dev/null || true
        wait "$SWAY_PID" 2>/dev/null || true
    fi
    if [ "$status" -ne 0 ] && [ -n "$SWAY_TMP" ]; then
        for log in "$SWAY_TMP"/app.err "$SWAY_TMP"/sway.log; do
            if [ -s "$log" ]; then
                echo "--- tail of $(basename "$log")" >&2
                tail -n 20 "$log" >&2
            fi
        done
    fi
    if [ -n "$SWAY_RUNTIME" ]; then rm -rf "$SWAY_RUNTIME"; fi
    if [ -n "$SWAY_TMP" ]; then rm -rf "$SWAY_TMP"; fi
    SWAY_APP_PID= SWAY_PID= SWAY_RUNTIME= SWAY_TMP=
    return "$status"
}

# The command prefix that runs a command as the compositor's user; it execs
# the command, so a background start's $! is the command's process id.
sway_as_user_prefix() {
    if [ "$(id -u)" -eq 0 ]; then
        SWAY_AS_USER=(setpriv --reuid="$SWAY_USER" --regid="$SWAY_USER" --init-groups)
    else
        SWAY_AS_USER=()
    fi
}

sway_ensure_user() {
    [ "$(id -u)" -eq 0 ] || return 0
    id -u "$SWAY_USER" >/dev/null 2>&1 && return 0
    # Another test may create it at the same moment; what counts is that it exists.
    useradd --system --user-group --no-create-home --home-dir /nonexistent \
        --shell /usr/sbin/nologin "$SWAY_USER" 2>/dev/null || true
    id -u "$SWAY_USER" >/dev/null 2>&1 || sway_fail "cannot create the compositor user $SWAY_USER"
}

# Waits until COMMAND succeeds, trying about every 0.1 s for at most SECS
# seconds of wall time (a try itself may take a while on a busy machine).
sway_poll() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

sway_start() {
    local scale=${1:-1}
    command -v sway >/dev/null || sway_fail "sway is not installed (scripts/install-deps)"
    sway_ensure_user
    trap sway_cleanup EXIT
    trap "exit 143" TERM INT HUP
    SWAY_TMP=$(mktemp -d /tmp/trovix-wayland.XXXXXX)
    mkdir -m 700 "$SWAY_TMP/run" "$SWAY_TMP/home"
    # The compositor's runtime folder must belong to its user alone.
    SWAY_RUNTIME=$(mktemp -d /tmp/trovix-sway-run.XXXXXX)
    cat >"$SWAY_RUNTIME/config" <<EOF
output HEADLESS-1 resolution 1280x1024 position 0 0 scale $scale
xwayland disable
swaynag_command -
default_border none
default_floating_border none
for_window [app_id=".*"] floating enable
EOF
    [ "$(id -u)" -ne 0 ] || chown -R "$SWAY_USER:$SWAY_USER" "$SWAY_RUNTIME"
    chmod 700 "$SWAY_RUNTIME"

    sway_as_user_prefix
    "${SWAY_AS_USER[@]}" env -i PATH=/usr/bin:/bin HOME="$SWAY_RUNTIME" XDG_RUNTIME_DIR="$SWAY_RUNTIME" \
        WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
        sway --config "$SWAY_RUNTIME/config" >"$SWAY_TMP/sway.log" 2>&1 &
    SWAY_PID=$!

    sway_find_sockets() {
        kill -0 "$SWAY_PID" 2>/dev/null || sway_fail "sway stopped at start"
        local wl ipc
        wl=$(find "$SWAY_RUNTIME" -maxdepth 1 -type s -name 'wayland-*' | head -n 1)
        ipc=$(find "$SWAY_RUNTIME" -maxdepth 1 -type s -name 'sway-ipc.*.sock' | head -n 1)
        [ -n "$wl" ] && [ -n "$ipc" ] || return 1
        SWAY_WAYLAND_DISPLAY=$wl
        SWAYSOCK=$ipc
    }
    sway_poll 10 sway_find_sockets || sway_fail "sway did not open its sockets within 10 s"
    # The IPC socket appears before the outputs are configured.
    sway_poll 10 sway_has_output || sway_fail "sway has no active output"
    sway_log "sway $SWAY_PID on $SWAY_WAYLAND_DISPLAY, scale $scale"
}

# swaymsg as the compositor's user, which owns the IPC socket.
sway_msg() {
    "${SWAY_AS_USER[@]}" env -i PATH=/usr/bin:/bin SWAYSOCK="$SWAYSOCK" swaymsg "$@"
}

sway_has_output() {
    sway_msg -t get_outputs 2>/dev/null | grep -q '"active": true'
}

# Runs a command as a client of this compositor: nothing of the caller's
# display, its own home so that GTK writes nothing real. The command replaces
# env, so a background start's $! is the client's own process id.
sway_client_env() {
    local name
    SWAY_CLIENT_ENV=(PATH="$PATH" HOME="$SWAY_TMP/home" XDG_RUNTIME_DIR="$SWAY_TMP/run"
        WAYLAND_DISPLAY="$SWAY_WAYLAND_DISPLAY" SDL_VIDEODRIVER=wayland
        GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1)
    for name in LANG ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
        if [ -n "${!name:-}" ]; then SWAY_CLIENT_ENV+=("$name=${!name}"); fi
    done
    # A test may add NAME=VALUE pairs of its own.
    SWAY_CLIENT_ENV+=("${SWAY_EXTRA_ENV[@]}")
}

sway_client() {
    sway_client_env
    env -i "${SWAY_CLIENT_ENV[@]}" "$@"
}

sway_launch() {
    sway_client_env
    env -i "${SWAY_CLIENT_ENV[@]}" "$@" >"$SWAY_TMP/app.out" 2>"$SWAY_TMP/app.err" &
    SWAY_APP_PID=$!
    sway_log "started $1 as $SWAY_APP_PID"
}

# Prints "x y width height" of the client area of the first window titled
# $1, or fails when there is none.
sway_window_rect() {
    sway_msg -t get_tree | python3 -c '
import json, sys
title = sys.argv[1]
def walk(node):
    if node.get("name") == title and node.get("pid"):
        r, w = node["rect"], node["window_rect"]
        print(r["x"] + w["x"], r["y"] + w["y"], w["width"], w["height"])
        sys.exit(0)
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        walk(child)
walk(json.load(sys.stdin))
sys.exit(1)' "$1"
}

sway_wait_window() {
    local title=$1 secs=${2:-60} rect=
    sway_find_window() {
        if ! kill -0 "$SWAY_APP_PID" 2>/dev/null; then
            local status=0
            wait "$SWAY_APP_PID" || status=$?
            SWAY_APP_PID=
            sway_fail "the program ended with status $status before its window appeared"
        fi
        rect=$(sway_window_rect "$title")
    }
    sway_poll "$secs" sway_find_window || sway_fail "no window titled '$title' within $secs s"
    read -r WINDOW_X WINDOW_Y WINDOW_W WINDOW_H <<<"$rect"
    sway_log "window '$title' at $WINDOW_X,$WINDOW_Y size ${WINDOW_W}x$WINDOW_H"
}

sway_screenshot() {
    local file=$1
    shift
    if [ $# -eq 4 ]; then
        sway_client grim -g "$1,$2 $3x$4" "$file" || sway_fail "grim failed"
    else
        sway_client grim "$file" || sway_fail "grim failed"
    fi
}

sway_keyboard() {
    sway_client "$TROVIX_BUILD_DIR/trovix-wl-keyboard" "$@" || sway_fail "virtual keyboard failed: $*"
}

sway_pointer() {
    sway_client "$TROVIX_BUILD_DIR/trovix-wl-pointer" "$@" || sway_fail "virtual pointer failed: $*"
}

sway_close() {
    sway_msg "[title=\"$1\"] kill" >/dev/null || sway_fail "swaymsg could not close '$1'"
}

sway_wait_exit() {
    local secs=${1:-30}
    sway_poll "$secs" sway_app_gone || sway_fail "the program did not end within $secs s"
    SWAY_APP_STATUS=0
    wait "$SWAY_APP_PID" || SWAY_APP_STATUS=$?
    SWAY_APP_PID=
}

sway_app_gone() {
    ! kill -0 "$SWAY_APP_PID" 2>/dev/null
}

# Waits until no window titled $1 is left, for at most $2 seconds.
sway_wait_window_gone() {
    local title=$1 secs=${2:-30}
    sway_window_absent() { ! sway_window_rect "$title" >/dev/null; }
    sway_poll "$secs" sway_window_absent || sway_fail "window '$title' still open after $secs s"
}

# Clicks the button at X, Y (layout coordinates), which opens the GTK folder
# chooser, and chooses the existing folder PATH in it. The chooser opens in
# its "Recent" view, where typing does nothing: go to the home folder first,
# open the location bar, type the absolute path, confirm.
sway_choose_folder() {
    local x=$1 y=$2 path=$3
    sway_pointer "move $x $y" "sleep 100" click
    sway_poll 30 sway_window_rect "Select Folder" >/dev/null ||
        sway_fail "no folder chooser within 30 s of the click at $x,$y"
    sleep 0.5  # mapped is not yet ready for keys
    sway_keyboard "key alt+Home" "sleep 200" "key ctrl+l" "sleep 200" "type $path" "sleep 300" "key Return"
    sway_wait_window_gone "Select Folder" 30
    sway_log "chose $path"
}

# sway_open_with_folders SOURCE DESTINATION: starts the program ($TROVIX) in
# a working folder of its own, waits for its window and chooses both folders
# through its two buttons, found on a screenshot. Sets main_x and main_y, the
# window's place, and shot, the file that window_shot writes the window's
# 500 × 500 points into.
sway_open_with_folders() {
    mkdir -p "$SWAY_TMP/cwd"
    cd "$SWAY_TMP/cwd"
    sway_launch "$TROVIX"
    sway_wait_window "Trovix Mk 3!"
    main_x=$WINDOW_X main_y=$WINDOW_Y
    shot=$SWAY_TMP/window.png
    window_shot
    local bands
    mapfile -t bands < <(sway_measure buttons "$shot")
    [ "${#bands[@]}" -eq 2 ] || sway_fail "expected the two folder buttons, found: ${bands[*]:-none}"
    local source_x source_y destination_x destination_y
    read -r source_x source_y <<<"$(sway_button_centre "${bands[0]}")"
    read -r destination_x destination_y <<<"$(sway_button_centre "${bands[1]}")"
    sway_choose_folder "$source_x" "$source_y" "$1"
    sway_choose_folder "$destination_x" "$destination_y" "$2"
}

window_shot() { sway_screenshot "$shot" "$main_x" "$main_y" 500 500; }

# sway_button_centre "X0 Y0 X1 Y1": the centre of a button measured on the
# window's screenshot, in layout coordinates.
sway_button_centre() {
    local x0 y0 x1 y1
    read -r x0 y0 x1 y1 <<<"$1"
    echo $((main_x + (x0 + x1) / 2)) $((main_y + (y0 + y1) / 2))
}

# Python with PIL, which Debian's own python3 has (python3-pil); it is
# preferred over any other python3 earlier on the PATH.
sway_python() {
    local python=/usr/bin/python3
    [ -x "$python" ] || python=python3
    "$python" "$@"
}

sway_measure() {
    sway_python "$SWAY_LIB_DIR/measure.py" "$@"
}
