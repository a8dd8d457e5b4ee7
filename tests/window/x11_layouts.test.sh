# X and C on other keyboard layouts, under Xvfb + openbox: for each layout,
# set on the display with setxkbmap, the key that bears X passes over the
# shown picture and the key that bears C copies it. Latin layouts are matched
# by the letter the layout gives (xdotool presses the key that makes it);
# Cyrillic and Greek ones by the place where a US keyboard has X and C (X key
# codes 53 and 54). On dvorak that place gives q, which must do nothing.
source "$(dirname "$0")/screen_lib.sh"
x11_setup --wm

# layout | the key bearing X | the key bearing C | a key that must do nothing
layouts=(
    "us|x|c|v"
    "fr|x|c|v"
    "dvorak|x|c|53"
    "ru|53|54|55"
    "gr|53|54|55"
)

source_dir=$TEST_TMP/pictures
destination_dir=$TEST_TMP/sorted
mkdir -p "$source_dir" "$destination_dir"
# Two pictures for each layout, each of its own colour, shown 400 x 300 points.
declare -A colour_of
colours=("220 40 40" "40 200 70" "230 200 30" "40 80 220" "200 40 200"
         "40 200 200" "240 140 20" "120 60 20" "250 120 180" "160 230 40")
for i in "${!colours[@]}"; do
    "$PYTHON" -c 'import sys; from PIL import Image
Image.new("RGB", (64, 48), tuple(map(int, sys.argv[2:5]))).save(sys.argv[1])' "$source_dir/p$i.png" ${colours[i]}
    colour_of[p$i.png]=${colours[i]}
done
# The program takes the folder's entries in the order the file system gives.
mapfile -t order < <("$PYTHON" -c 'import os, sys; print("\n".join(os.listdir(sys.argv[1])))' "$source_dir")

trovix_start
window=$(trovix_window)
rest_pointer "$window"
choose "$window" source "$source_dir"
choose "$window" destination "$destination_dir"

# shows NAME FILE: the picture of NAME fills its place and no other is shown.
shows() {
    "$PYTHON" - "$2" "$(pt 400)" "$(pt 290)" ${colour_of[$1]} "${colours[@]}" <<'PY'
import sys
from PIL import Image
pixels = list(Image.open(sys.argv[1]).convert("RGB").getdata())
width, height = int(sys.argv[2]), int(sys.argv[3])
wanted = tuple(map(int, sys.argv[4:7]))
def count(colour):
    return sum(1 for p in pixels if all(abs(a - b) <= 4 for a, b in zip(p, colour)))
others = [tuple(map(int, c.split())) for c in sys.argv[7:]]
ok = count(wanted) >= width * height and all(count(c) < 100 for c in others if c != wanted)
sys.exit(0 if ok else 1)
PY
}
expect_shown() {
    await_shot "$window" "$TEST_OUT/shown.png" 10 shows "$1" || fail "$2: ${1} is not the picture shown"
}
copied() { ls -A "$destination_dir" | sort | tr '\n' ' '; }

position=0
expected_copies=
expect_shown "${order[0]}" "start"
for row in "${layouts[@]}"; do
    IFS='|' read -r layout x_key c_key other_key <<<"$row"
    setxkbmap -layout "$layout" || fail "setxkbmap $layout"
    # A key that is neither X nor C changes nothing: X, pressed after it,
    # moves on by one.
    xdotool key "$other_key"
    xdotool key "$x_key"
    position=$((position + 1))
    expect_shown "${order[position]}" "$layout: after the key bearing X"
    [ "$(copied)" = "$expected_copies" ] || fail "$layout: the key bearing X copied; destination: $(copied)"

    xdotool key "$c_key"
    name=${order[position]}
    poll 10 cmp -s "$source_dir/$name" "$destination_dir/$name" ||
        fail "$layout: the key bearing C did not copy $name; destination: $(copied)"
    expected_copies=$(printf '%s\n' $expected_copies "$name" | sort | tr '\n' ' ')
    [ "$(copied)" = "$expected_copies" ] || fail "$layout: destination holds $(copied), expected $expected_copies"
    position=$((position + 1))
    if [ "$position" -lt "${#order[@]}" ]; then
        expect_shown "${order[position]}" "$layout: after the key bearing C"
    fi
    log "$layout: X passed over, C copied"
done

setxkbmap -layout us
trovix_close "$window"
trovix_wait_exit
[ "$TROVIX_STATUS" -eq 0 ] || fail "exit status $TROVIX_STATUS after close"
log "ok"
