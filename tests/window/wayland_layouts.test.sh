#!/usr/bin/env bash
# X and C on other keyboard layouts under a headless sway: for each layout,
# given to the virtual keyboard as its keymap, the key that bears X passes
# over the shown picture and the key that bears C copies it. Latin layouts
# are matched by the letter the layout gives (the keyboard presses the key
# that makes it); Cyrillic and Greek ones by the place where a US keyboard has
# X and C (X11 key codes 53 and 54). On dvorak that place gives q, which must
# do nothing.
set -euo pipefail
source "$(dirname "$0")/wayland/sway.sh"

# layout | the key bearing X | the key bearing C | a key that must do nothing
layouts=(
    "us|key x|key c|key v"
    "us dvorak|key x|key c|keycode 53"
    "ru|keycode 53|keycode 54|keycode 55"
    "gr|keycode 53|keycode 54|keycode 55"
)

sway_start 1
source_dir=$SWAY_TMP/pictures
destination_dir=$SWAY_TMP/sorted
mkdir "$source_dir" "$destination_dir"
# Two pictures for each layout, each of its own colour, shown 400 x 300.
colours=("220 40 40" "40 200 70" "230 200 30" "40 80 220" "200 40 200" "40 200 200" "240 140 20" "120 60 20")
declare -A colour_of
for i in "${!colours[@]}"; do
    sway_python -c 'import sys; from PIL import Image
Image.new("RGB", (64, 48), tuple(map(int, sys.argv[2:5]))).save(sys.argv[1])' "$source_dir/p$i.png" ${colours[i]}
    colour_of[p$i.png]=${colours[i]}
done
# The program takes the folder's entries in the order the file system gives.
mapfile -t order < <(sway_python -c 'import os, sys; print("\n".join(os.listdir(sys.argv[1])))' "$source_dir")

sway_open_with_folders "$source_dir" "$destination_dir"

# expect_shown NAME WHEN: the picture of NAME fills its place, the one
# before it is gone.
expect_shown() {
    local name=$1 box n previous=${2:-} deadline=$((SECONDS + 20))
    while :; do
        window_shot
        box=$(sway_measure find "$shot" ${colour_of[$name]})
        n=${box##* }
        if [ "$box" != none ] && [ "$n" -ge $((400 * 290)) ] &&
            { [ -z "$previous" ] || [ "$(sway_measure find "$shot" ${colour_of[$previous]})" = none ]; }; then
            return 0
        fi
        [ "$SECONDS" -lt "$deadline" ] || sway_fail "$3: $name is not the picture shown (its colour: $box)"
        sleep 0.1
    done
}
copied() { ls -A "$destination_dir" | sort | tr '\n' ' '; }

position=0
expected_copies=
expect_shown "${order[0]}" "" "start"
for row in "${layouts[@]}"; do
    IFS='|' read -r layout x_key c_key other_key <<<"$row"
    # A key that is neither X nor C changes nothing: X, pressed after it,
    # moves on by one.
    sway_keyboard "layout $layout" "$other_key" "$x_key"
    position=$((position + 1))
    expect_shown "${order[position]}" "${order[position - 1]}" "$layout: after the key bearing X"
    [ "$(copied)" = "$expected_copies" ] || sway_fail "$layout: the key bearing X copied; destination: $(copied)"

    sway_keyboard "layout $layout" "$c_key"
    name=${order[position]}
    sway_poll 10 cmp -s "$source_dir/$name" "$destination_dir/$name" ||
        sway_fail "$layout: the key bearing C did not copy $name; destination: $(copied)"
    expected_copies=$(printf '%s\n' $expected_copies "$name" | sort | tr '\n' ' ')
    [ "$(copied)" = "$expected_copies" ] || sway_fail "$layout: destination holds $(copied), expected $expected_copies"
    position=$((position + 1))
    if [ "$position" -lt "${#order[@]}" ]; then
        expect_shown "${order[position]}" "$name" "$layout: after the key bearing C"
    fi
    sway_log "$layout: X passed over, C copied"
done

sway_close "Trovix Mk 3!"
sway_wait_exit
[ "$SWAY_APP_STATUS" -eq 0 ] || sway_fail "exit status $SWAY_APP_STATUS after close, expected 0"
echo PASS
