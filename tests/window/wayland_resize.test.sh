#!/usr/bin/env bash
# Resizes and full screen by a headless sway, each followed by nothing else:
# no pointer, no key. The window must take the new size and show its whole
# panel there on its own: the buttons and the count where they were, the
# background over the rest of the client area and the panel's border along
# its new right and bottom edges.
set -euo pipefail
source "$(dirname "$0")/wayland/sway.sh"

# the compositor's command | the client size it leads to
steps=(
    "resize set 700 650|700 650"
    "resize set 420 380|420 380"
    "fullscreen enable|1280 1024"
    "fullscreen disable|420 380"
)

sway_start 1
mkdir "$SWAY_TMP/cwd"
cd "$SWAY_TMP/cwd"
sway_launch "$TROVIX"
sway_wait_window "Trovix Mk 3!"
start=$SWAY_TMP/start.png
sway_screenshot "$start" "$WINDOW_X" "$WINDOW_Y" "$WINDOW_W" "$WINDOW_H"

# whole_panel FILE: FILE shows the panel drawn for its own size.
whole_panel() {
    sway_python - "$start" "$1" <<'PY'
import sys
from PIL import Image
start, shot = (Image.open(p).convert("RGB") for p in sys.argv[1:3])
w, h = shot.size
top = 90  # below the buttons and the count
def near(p, colour):
    return all(abs(a - b) <= 2 for a, b in zip(p, colour))
def all_of(box, colour):
    return all(near(p, colour) for p in shot.crop(box).getdata())
background, border = (14, 14, 14), (62, 62, 71)
ok = (list(shot.crop((0, 0, 170, top)).getdata()) == list(start.crop((0, 0, 170, top)).getdata())
      and all_of((2, top, w - 2, h - 2), background)
      and all_of((w - 1, top, w, h), border)
      and all_of((2, h - 1, w - 2, h), border))
sys.exit(0 if ok else 1)
PY
}
whole_panel "$start" || sway_fail "the check does not hold for the first frame"

shot=$SWAY_TMP/shot.png
for step in "${steps[@]}"; do
    IFS='|' read -r command size <<<"$step"
    sway_msg "[title=\"Trovix Mk 3!\"] $command" >/dev/null || sway_fail "swaymsg $command"
    at_size() { [ "$(sway_window_rect "Trovix Mk 3!" | cut -d' ' -f3-)" = "$size" ]; }
    sway_poll 10 at_size || sway_fail "$command: the window is at $(sway_window_rect "Trovix Mk 3!"), not $size"
    shown() {
        local x y w h
        read -r x y w h <<<"$(sway_window_rect "Trovix Mk 3!")"
        sway_screenshot "$shot" "$x" "$y" "$w" "$h"
        whole_panel "$shot"
    }
    sway_poll 10 shown || sway_fail "$command: no whole frame at $size without further input"
    sway_log "$command: whole frame at $size"
done

sway_close "Trovix Mk 3!"
sway_wait_exit
[ "$SWAY_APP_STATUS" -eq 0 ] || sway_fail "exit status $SWAY_APP_STATUS after close, expected 0"
echo PASS
