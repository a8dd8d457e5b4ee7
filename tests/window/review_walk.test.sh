# The review in the real window under X11: a source of pictures with an
# unreadable file among them and a destination, chosen through the chooser;
# each picture shown 400 points wide in proportion, X and C walking the
# folder in its listing order, C leaving a byte-identical copy with the
# source's permission bits, the unreadable file never shown and the next
# picture on screen without any further input, and only the rows and the
# count once the last file is done.
source "$(dirname "$0")/screen_lib.sh"
x11_setup --wm

source_dir=$TEST_TMP/pictures
destination_dir=$TEST_TMP/sorted
mkdir -p "$source_dir" "$destination_dir"
# Name, width, height, colour, permission bits. Every picture is shown 400 x 200.
pictures=(
    "red.ppm 200 100 220 30 30 640"
    "green.ppm 160 80 30 200 40 604"
    "blue.ppm 300 150 40 60 230 600"
)
for entry in "${pictures[@]}"; do
    read -r name w h r g b mode <<<"$entry"
    shots ppm "$source_dir/$name" "$w" "$h" "$r" "$g" "$b"
    chmod "$mode" "$source_dir/$name"
done
echo "P6 this is not a picture" >"$source_dir/broken.ppm"

trovix_start
window=$(trovix_window)
rest_pointer "$window"
choose "$window" destination "$destination_dir"
choose "$window" source "$source_dir"

# picture_at NAME X Y W H FILE: the picture's colour covers exactly that box.
picture_at() {
    local entry name w h r g b mode
    for entry in "${pictures[@]}"; do
        read -r name w h r g b mode <<<"$entry"
        [ "$name" = "$1" ] && break
    done
    [ "$(shots bbox "$6" "$r" "$g" "$b" 12)" = "$2 $3 $4 $5" ]
}

some_picture_shown() {
    local entry name w h r g b mode
    for entry in "${pictures[@]}"; do
        read -r name w h r g b mode <<<"$entry"
        [ "$(shots bbox "$1" "$r" "$g" "$b" 12)" = none ] || return 0
    done
    return 1
}

# Plain panel below the count line.
nothing_below_count() {
    local r g b spread
    read -r r g b spread < <(region_stats "$1" 4 95 490 400)
    awk -v s="$spread" 'BEGIN { exit !(s < 8) }'
}

# The review walks the folder in the order the system lists it.
order=$(ls -U -A "$source_dir")
log "listing order: $(echo $order)"
top=""
keys=(c x c x)
step=0
copied=()
for name in $order; do
    if [ "$name" = broken.ppm ]; then
        log "broken.ppm: never shown"
        continue
    fi
    if [ -z "$top" ]; then
        # The first picture fixes where pictures go: below the count, at the left margin.
        await_shot "$window" "$TEST_OUT/first.png" 10 some_picture_shown ||
            fail "no picture after choosing the folders"
        for entry in "${pictures[@]}"; do
            read -r pname w h r g b mode <<<"$entry"
            [ "$pname" = "$name" ] || continue
            read -r x y bw bh < <(shots bbox "$TEST_OUT/first.png" "$r" "$g" "$b" 12)
        done
        log "first picture $name at $x,$y, $bw x $bh pixels"
        [ "$x" = 8 ] && [ "$bw" = 400 ] && [ "$bh" = 200 ] || fail "$name drawn at $x,$y $bw x $bh, expected 400 x 200 at x 8"
        [ "$y" -gt 70 ] && [ "$y" -lt 130 ] || fail "$name drawn at y $y, expected under the count"
        top=$y
    fi
    # Shown without any input since the last key, whatever came in between.
    await_shot "$window" "$TEST_OUT/$name.png" 5 picture_at "$name" 8 "$top" 400 200 ||
        fail "$name not shown at 8,$top 400 x 200"
    key=${keys[step]}
    step=$((step + 1))
    log "$name shown; key $key"
    xdotool key "$key"
    if [ "$key" = c ]; then
        copied+=("$name")
        poll 5 cmp -s "$source_dir/$name" "$destination_dir/$name" || fail "no copy of $name after C"
        [ "$(stat -c %a "$destination_dir/$name")" = "$(stat -c %a "$source_dir/$name")" ] ||
            fail "copy of $name has mode $(stat -c %a "$destination_dir/$name")"
    fi
done

# After the last file only the rows and the count remain, and keys do nothing.
await_shot "$window" "$TEST_OUT/end.png" 5 nothing_below_count ||
    fail "something is still drawn below the count after the last file"
xdotool key c
xdotool key x
rest_pointer "$window"
sleep 0.3
screenshot "$window" "$TEST_OUT/end-keys.png"
panel_same_as "$TEST_OUT/end.png" "$TEST_OUT/end-keys.png" || fail "keys after the last file changed the screen"
[ "$(ls "$destination_dir" | sort)" = "$(printf '%s\n' "${copied[@]}" | sort)" ] ||
    fail "destination holds $(ls "$destination_dir"), expected ${copied[*]}"
[ "$(ls "$source_dir" | wc -l)" = 4 ] || fail "the source folder changed"

trovix_close "$window"
trovix_wait_exit
[ "$TROVIX_STATUS" -eq 0 ] || fail "exit status $TROVIX_STATUS"
[ ! -s "$TEST_TMP/trovix.stderr" ] || fail "unexpected report on stderr"
log "ok"
