#!/usr/bin/env bash
# Trovix on a headless sway whose output has scale factor 2: the client area
# is still 500 x 500 points, and the program draws it at 1000 x 1000 pixels
# itself (a 500 x 500 picture enlarged by the compositor would be blurred),
# with its content twice as large as at scale 1.
set -euo pipefail
source "$(dirname "$0")/wayland/sway.sh"

sway_start 2
# The protocol log shows the buffers that the program hands the compositor.
SWAY_EXTRA_ENV=(WAYLAND_DEBUG=client)
sway_launch "$TROVIX"
SWAY_EXTRA_ENV=()
sway_wait_window "Trovix Mk 3!"
[ "$WINDOW_W" -eq 500 ] && [ "$WINDOW_H" -eq 500 ] ||
    sway_fail "client area is ${WINDOW_W}x$WINDOW_H points, expected 500x500"

shot=$SWAY_TMP/scale-2.png
sway_screenshot "$shot" "$WINDOW_X" "$WINDOW_Y" "$WINDOW_W" "$WINDOW_H"
[ "$(sway_measure size "$shot")" = "1000 1000" ] ||
    sway_fail "window screenshot is $(sway_measure size "$shot") pixels, expected 1000x1000"
read -r dark_percent _ <<<"$(sway_measure dark "$shot")"
python3 -c "import sys; sys.exit(not $dark_percent >= 85)" || sway_fail "not the dark panel (${dark_percent}% dark)"

# The content is drawn at the scale too: the source button, about 20 pixels
# high at scale 1, is twice that, and sits twice as far from the corner.
mapfile -t bands < <(sway_measure buttons "$shot")
[ "${#bands[@]}" -eq 2 ] || sway_fail "expected the two folder buttons, found: ${bands[*]:-none}"
read -r x0 y0 x1 y1 <<<"${bands[0]}"
[ $((y1 - y0 + 1)) -ge 32 ] && [ "$x0" -ge 12 ] && [ "$y0" -ge 12 ] ||
    sway_fail "source button at ($x0,$y0)-($x1,$y1) pixels: content not drawn at scale 2"

grep -q 'set_buffer_scale(2)' "$SWAY_TMP/app.err" || sway_fail "the program never set its buffer scale to 2"
# Software rendering: wl_shm_pool.create_buffer(id, offset, width, height, ...);
# on a GPU: zwp_linux_buffer_params_v1.create_immed(id, width, height, ...).
log=$SWAY_TMP/app.err
sizes=$( { grep -oE 'create_buffer\(new id wl_buffer@[0-9]+, [0-9]+, [0-9]+, [0-9]+' "$log" || true; } |
    awk -F', ' '{print $3 "x" $4}')
sizes+=$( { grep -oE 'create_immed\(new id wl_buffer@[0-9]+, [0-9]+, [0-9]+' "$log" || true; } |
    awk -F', ' '{print "\n" $2 "x" $3}')
sizes=$(sort -u <<<"$sizes" | grep . | tr '\n' ' ' || true)
[ "$sizes" = "1000x1000 " ] || sway_fail "window buffers of ${sizes:-no known} size, expected 1000x1000"

sway_close "Trovix Mk 3!"
sway_wait_exit
[ "$SWAY_APP_STATUS" -eq 0 ] || sway_fail "exit status $SWAY_APP_STATUS after close, expected 0"
echo PASS
