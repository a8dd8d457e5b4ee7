#!/usr/bin/env bash
# One whole review on a headless sway, driven like a user with a virtual
# pointer and keyboard: choose the source and destination folders in the GTK
# chooser, see the first picture at its display size, copy it with C, pass
# over the next one with X. The copy must be byte for byte the source file,
# with its permission bits; each key must act on the picture on screen.
set -euo pipefail
source "$(dirname "$0")/wayland/sway.sh"

sway_start 1
source_dir=$SWAY_TMP/pictures
destination_dir=$SWAY_TMP/sorted
mkdir "$source_dir" "$destination_dir"

# Three opaque pictures of one colour each, told apart on screen by colour and
# by display size (400 points wide, height x 400 / width high).
sway_python - "$source_dir" <<'PY'
import os, sys
from PIL import Image
folder = sys.argv[1]
for name, size, colour in [("red.png", (200, 100), (220, 40, 40)),
                           ("green.png", (160, 120), (40, 200, 70)),
                           ("yellow.png", (400, 50), (230, 200, 30))]:
    Image.new("RGB", size, colour).save(os.path.join(folder, name))
PY
# Not the mode that a newly created file gets, so that a copy that does not
# take over the source's bits shows.
chmod 0604 "$source_dir"/*.png

declare -A colour_of=([red.png]="220 40 40" [green.png]="40 200 70" [yellow.png]="230 200 30")
declare -A height_of=([red.png]=200 [green.png]=300 [yellow.png]=50)
# The program takes the folder's entries in the order the file system gives
# them, unsorted; so does Python's listdir.
mapfile -t order < <(sway_python -c 'import os, sys; print("\n".join(os.listdir(sys.argv[1])))' "$source_dir")
sway_log "listing order: ${order[*]}"

sway_open_with_folders "$source_dir" "$destination_dir"

# Waits until the picture of file $1 is on screen: its colour fills a box
# 400 points wide and as high as its display size, at the panel's left margin.
expect_picture() {
    local name=$1 box found= deadline=$((SECONDS + 30))
    while [ "$SECONDS" -lt "$deadline" ]; do
        window_shot
        box=$(sway_measure find "$shot" ${colour_of[$name]})
        if [ "$box" != none ]; then
            read -r x y w h n <<<"$box"
            if [ "$w" -ge 398 ] && [ "$w" -le 402 ] && [ $((h - height_of[$name])) -ge -2 ] &&
                [ $((h - height_of[$name])) -le 2 ] && [ "$n" -ge $((396 * (height_of[$name] - 2))) ]; then
                found=1
                break
            fi
        fi
        sleep 0.25
    done
    [ -n "$found" ] || sway_fail "the picture of $name (400x${height_of[$name]}) is not shown; last seen: $box"
    [ "$x" -lt 30 ] || sway_fail "the picture of $name starts at x=$x, expected at the panel's margin"
    for other in "${!colour_of[@]}"; do
        [ "$other" = "$name" ] && continue
        [ "$(sway_measure find "$shot" ${colour_of[$other]})" = none ] ||
            sway_fail "$other is on screen together with $name"
    done
    # The key help sits below the picture.
    [ "$(sway_measure bright "$shot" $((y + h)) $((y + h + 30)))" -gt 10 ] ||
        sway_fail "no key help below the picture of $name"
    sway_log "$name shown at $x,$y, ${w}x$h"
}

expect_picture "${order[0]}"

sway_keyboard "key c"
expect_picture "${order[1]}"
copied=$destination_dir/${order[0]}
[ -f "$copied" ] || sway_fail "C did not copy ${order[0]}; destination holds: $(ls -A "$destination_dir")"
cmp "$source_dir/${order[0]}" "$copied" || sway_fail "the copy of ${order[0]} differs from the source"
[ "$(stat -c %a "$copied")" = 604 ] ||
    sway_fail "the copy of ${order[0]} has mode $(stat -c %a "$copied"), the source 604"

sway_keyboard "key x"
expect_picture "${order[2]}"
[ "$(ls -A "$destination_dir")" = "${order[0]}" ] ||
    sway_fail "after C and X the destination holds: $(ls -A "$destination_dir")"

sway_close "Trovix Mk 3!"
sway_wait_exit
[ "$SWAY_APP_STATUS" -eq 0 ] || sway_fail "exit status $SWAY_APP_STATUS after close, expected 0"
echo PASS
