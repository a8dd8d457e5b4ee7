#!/usr/bin/env bash
# With both an X server and the Wayland compositor reachable, SDL puts the
# window on X11 while GTK on its own would open the folder chooser on
# Wayland, where the user of the X session never sees it. The chooser must
# open on the display server that holds the window.
set -euo pipefail
source "$(dirname "$0")/wayland/sway.sh"

sway_start 1
xvfb_pid=
stop_xvfb() {
    local status=$?
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    sway_cleanup "$status"
}
trap stop_xvfb EXIT
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$SWAY_TMP/xvfb.display" 2>"$SWAY_TMP/xvfb.log" &
xvfb_pid=$!
sway_poll 20 test -s "$SWAY_TMP/xvfb.display" || sway_fail "Xvfb did not start"
export DISPLAY=:$(cat "$SWAY_TMP/xvfb.display")

# The client environment with the X display added and the video driver left
# to the program, as on a desktop that offers both.
sway_client_env
launch_env=(DISPLAY="$DISPLAY")
for pair in "${SWAY_CLIENT_ENV[@]}"; do
    [[ "$pair" == SDL_VIDEODRIVER=* ]] || launch_env+=("$pair")
done
env -i "${launch_env[@]}" "$TROVIX" >"$SWAY_TMP/app.out" 2>"$SWAY_TMP/app.err" &
SWAY_APP_PID=$!

x_window() { xdotool search --name "^$1\$" 2>/dev/null | head -n 1; }
viewable() {
    kill -0 "$SWAY_APP_PID" 2>/dev/null || sway_fail "the program ended before its window appeared"
    window=$(x_window "Trovix Mk 3!")
    [ -n "$window" ] && xwininfo -id "$window" | grep -q IsViewable
}
window=
sway_poll 60 viewable || sway_fail "no viewable 'Trovix Mk 3!' window on the X server within 60 s"
! sway_window_rect "Trovix Mk 3!" >/dev/null || sway_fail "the window opened on Wayland, expected X11 first"

# "Open source folder" is the first button at the panel's top left.
xdotool mousemove --window "$window" 40 18 sleep 0.1 click 1
on_x() { [ -n "$(x_window "Select Folder")" ]; }
on_wayland() { sway_window_rect "Select Folder" >/dev/null; }
found=
deadline=$((SECONDS + 30))
while [ "$SECONDS" -lt "$deadline" ]; do
    if on_x; then found=x11; break; fi
    if on_wayland; then found=wayland; break; fi
    sleep 0.1
done
[ "$found" = x11 ] || sway_fail "the folder chooser opened on: ${found:-nothing within 30 s}, expected the X server"

# Cancelling gives the window back; the program goes on.
dialog=$(x_window "Select Folder")
sleep 0.5
xdotool windowfocus --sync "$dialog" key Escape
gone() { [ -z "$(x_window "Select Folder")" ]; }
sway_poll 30 gone || sway_fail "the chooser did not close on Escape"
sleep 0.3
kill -0 "$SWAY_APP_PID" 2>/dev/null || sway_fail "the program ended after the chooser was cancelled"
echo PASS
