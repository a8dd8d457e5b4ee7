#!/usr/bin/env bash
# Trovix on a headless sway: the window appears with its title and a
# 500 x 500 client area, draws the dark panel with the two folder buttons,
# takes key presses, and closes politely with exit status 0, having written
# no file.
set -euo pipefail
source "$(dirname "$0")/wayland/sway.sh"

sway_start 1
mkdir "$SWAY_TMP/cwd"
cd "$SWAY_TMP/cwd"
sway_launch "$TROVIX"
sway_wait_window "Trovix Mk 3!"
[ "$WINDOW_W" -eq 500 ] && [ "$WINDOW_H" -eq 500 ] ||
    sway_fail "client area is ${WINDOW_W}x$WINDOW_H, expected 500x500"

check_panel() {
    local shot=$SWAY_TMP/$1.png
    sway_screenshot "$shot" "$WINDOW_X" "$WINDOW_Y" "$WINDOW_W" "$WINDOW_H"
    [ "$(sway_measure size "$shot")" = "500 500" ] || sway_fail "$1: screenshot is not 500x500"
    # Nearly all of the window is the dark panel, a neutral grey.
    read -r dark_percent r g b <<<"$(sway_measure dark "$shot")"
    sway_log "$1: ${dark_percent}% dark, median colour $r $g $b"
    python3 -c "import sys; sys.exit(not ($dark_percent >= 85 and max($r, $g, $b) <= 40 and max($r, $g, $b) - min($r, $g, $b) <= 6))" ||
        sway_fail "$1: not the dark panel (${dark_percent}% dark, median $r $g $b)"
    # Two buttons, one above the other, in the upper left.
    mapfile -t bands < <(sway_measure buttons "$shot")
    [ "${#bands[@]}" -eq 2 ] || sway_fail "$1: expected the two folder buttons, found: ${bands[*]:-none}"
    read -r x0 y0 x1 y1 <<<"${bands[0]}"
    [ "$x0" -lt 30 ] && [ "$y0" -lt 40 ] && [ $((x1 - x0)) -gt 60 ] ||
        sway_fail "$1: source button at ($x0,$y0)-($x1,$y1), expected in the upper left"
    read -r _ _ _ last_y1 <<<"${bands[1]}"
    # Below the buttons: the count label, then nothing but the panel.
    [ "$(sway_measure bright "$shot" "$last_y1" $((last_y1 + 60)))" -gt 10 ] ||
        sway_fail "$1: no count label below the buttons"
    [ "$(sway_measure bright "$shot" $((last_y1 + 80)) 500)" -eq 0 ] ||
        sway_fail "$1: something drawn in the lower part of an empty window"
}

check_panel start

# Keys with nothing chosen do nothing, and do not harm.
sway_keyboard "key x" "key c" "key ctrl+c" "key Escape"
sleep 0.5
kill -0 "$SWAY_APP_PID" 2>/dev/null || sway_fail "the program ended after key presses"
check_panel after-keys

sway_close "Trovix Mk 3!"
sway_wait_exit
[ "$SWAY_APP_STATUS" -eq 0 ] || sway_fail "exit status $SWAY_APP_STATUS after close, expected 0"
[ ! -s "$SWAY_TMP/app.err" ] || sway_fail "unexpected output on standard error: $(head -c 500 "$SWAY_TMP/app.err")"
written=$(find "$SWAY_TMP/cwd" "$SWAY_TMP/home" -mindepth 1 | head -n 5)
[ -z "$written" ] || sway_fail "the program wrote files: $written"
echo PASS
