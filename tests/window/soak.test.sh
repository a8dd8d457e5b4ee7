# A long session in the real window under X11: a source folder of mixed
# pictures in every format (made here and taken from the image suites), with
# damaged, empty and dangling entries among them; X and C walk it while the
# pointer roams, four times over, the folder gaining a fresh batch of the
# same files before each further pass: over 500 files and 2,000 key presses
# and pointer moves in all. Checked: resident memory after the
# last pass within 5 % of what it was after the first, no file descriptor
# left open after any pass, the source folder's files byte-identical to what
# was put there, no report on stderr and a clean exit.
#
source "$(dirname "$0")/screen_lib.sh"
x11_setup --wm

corpus=${TROVIX_CORPUS_DIR:-$WINDOW_LIB_DIR/../corpus}
[ -d "$corpus" ] || fail "no image suites at $corpus"
source_dir=$TEST_TMP/pictures
destination_dir=$TEST_TMP/sorted
batch_dir=$TEST_TMP/batch
mkdir -p "$source_dir" "$destination_dir" "$batch_dir"

# One batch: pictures the test writes in every format it can, a few of each
# format from the suites (their damaged samples included), and entries that
# cannot be shown at all.
"$PYTHON" - "$batch_dir" <<'EOF'
import struct, sys
from PIL import Image
out = sys.argv[1]
def picture(w, h, seed):
    im = Image.new("RGBA", (w, h))
    im.putdata([((x * 7 + seed) % 256, (y * 5 + seed) % 256, (x * y + seed) % 256, 255 - (x + y) % 64)
                for y in range(h) for x in range(w)])
    return im
for i, (w, h) in enumerate([(64, 48), (120, 90), (31, 77), (97, 13)]):
    im = picture(w, h, i * 40)
    im.save(f"{out}/made{i}.png")
    im.convert("RGB").save(f"{out}/made{i}.jpg", quality=85)
    im.convert("P").save(f"{out}/made{i}.gif")
    im.save(f"{out}/made{i}.webp", lossless=i % 2 == 0)
    im.save(f"{out}/made{i}.tif")
    im.convert("RGB").save(f"{out}/made{i}.bmp")
    im.save(f"{out}/made{i}.ico", sizes=[(min(w, 64), min(h, 64))])
    im.save(f"{out}/made{i}.tga")
    im.convert("RGB").save(f"{out}/made{i}.ppm")
    px = list(im.getdata())
    # farbfeld: 16-bit big-endian RGBA.
    with open(f"{out}/made{i}.ff", "wb") as f:
        f.write(b"farbfeld" + struct.pack(">II", w, h))
        f.write(b"".join(struct.pack(">4H", *(c * 257 for c in p)) for p in px))
    # QOI with every pixel spelled out.
    with open(f"{out}/made{i}.qoi", "wb") as f:
        f.write(b"qoif" + struct.pack(">IIBB", w, h, 4, 0))
        f.write(b"".join(bytes([0xFF, *p]) for p in px))
        f.write(bytes(7) + b"\x01")
    # Radiance HDR, flat RGBE scan lines.
    with open(f"{out}/made{i}.hdr", "wb") as f:
        f.write(b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n" + f"-Y {h} +X {w}\n".encode())
        f.write(b"".join(bytes([p[0] | 1, p[1] | 1, p[2] | 1, 128]) for p in px))
EOF
for ext in png jpg gif webp tif bmp ico tga ppm pgm pam dds hdr exr ff qoi; do
    # Every seventh file of that kind under 300 KiB, the same ones on every run.
    # awk stops at seven itself: a reader that quits early (head) would kill it
    # with SIGPIPE now and then, which pipefail turns into a failed test.
    find "$corpus" -type f -iname "*.$ext" -size -300k | LC_ALL=C sort | awk 'NR % 7 == 3 && ++taken <= 7' |
        while read -r file; do
            cp "$file" "$batch_dir/suite-$(echo "$file" | md5sum | cut -c1-8)-$(basename "$file")"
        done
done
echo "P6 this is not a picture" >"$batch_dir/broken.ppm"
: >"$batch_dir/empty.png"
head -c 3000 "$batch_dir/made1.png" >"$batch_dir/cut-short.png"
head -c 20000 /dev/urandom >"$batch_dir/noise.jpg"
ln -s "$TEST_TMP/nowhere.png" "$batch_dir/dangling.png"
batch_size=$(ls -A "$batch_dir" | wc -l)
log "a batch is $batch_size entries"

# add_batch N: the batch into the source folder under names of its own.
add_batch() {
    local entry
    for entry in "$batch_dir"/*; do
        cp -a "$entry" "$source_dir/p$1-$(basename "$entry")"
    done
}
add_batch 1
(cd "$source_dir" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum) >"$TEST_TMP/before.sums"

trovix_start
window=$(trovix_window)
rest_pointer "$window"
choose "$window" destination "$destination_dir"
choose "$window" source "$source_dir"

fd_list() { ls -l "/proc/$TROVIX_PID/fd" 2>/dev/null | awk 'NR > 1 {print $NF}' | sort; }
fd_count() { ls "/proc/$TROVIX_PID/fd" | wc -l; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$TROVIX_PID/status"; }

# Plain panel below the count line: the review has reached the end.
nothing_below_count() {
    local r g b spread
    read -r r g b spread < <(region_stats "$1" 4 95 490 400)
    awk -v s="$spread" 'BEGIN { exit !(s < 8) }'
}

# review_over FILE: the panel is plain and stays so, with no further input
# (a file that cannot be read leaves one plain frame before the next picture)
# and after one more X.
review_over() {
    nothing_below_count "$1" || return 1
    sleep 0.4
    screenshot "$window" "$1"
    nothing_below_count "$1" || return 1
    xdotool key x
    events=$((events + 1))
    sleep 0.3
    screenshot "$window" "$1"
    nothing_below_count "$1"
}

events=0
# walk PASS: X and C (one in five) with pointer moves between them until the
# review is over. Several presses in one frame count as one, so it goes on
# pressing until the panel is plain, within a bound.
walk() {
    local pass=$1 round=0 i key moves
    local deadline=$((SECONDS + 120))
    while :; do
        for i in 1 2 3 4 5; do
            key=x
            [ $(((round * 5 + i) % 5)) -eq 0 ] && key=c
            xdotool key "$key"
            events=$((events + 1))
            sleep 0.02
        done
        # Across the picture, then over one of the buttons, which redraws them:
        # twenty moves in one go.
        moves=()
        for i in $(seq 0 18); do
            moves+=(mousemove --window "$window" $(((round * 37 + i * 31) % 480 + 10)) $(((round * 53 + i * 17) % 480 + 10)))
        done
        moves+=(mousemove --window "$window" $((20 + round % 50)) $((round % 2 == 0 ? 18 : 42)))
        xdotool "${moves[@]}"
        events=$((events + 20))
        round=$((round + 1))
        if [ $((round % 4)) -eq 0 ]; then
            rest_pointer "$window"
            screenshot "$window" "$TEST_OUT/pass$pass.png"
            review_over "$TEST_OUT/pass$pass.png" && break
        fi
        trovix_running || fail "trovix ended during pass $pass"
        [ "$SECONDS" -lt "$deadline" ] || fail "pass $pass did not reach the end of the folder"
    done
    log "pass $pass over after $events events in all, $(ls -A "$source_dir" | wc -l) files"
}

# The descriptors of the chosen folders' first listing and load are the
# reference: every later load opens and closes its own.
sleep 0.5
fds_start=$(fd_list)
walk 1
rss_first=$(rss_kib)
[ "$(fd_list)" = "$fds_start" ] || fail "descriptors after pass 1: $(fd_list | tr '\n' ' '), at start: $(echo $fds_start)"
for pass in 2 3 4; do
    add_batch "$pass"
    walk "$pass"
    [ "$(fd_list)" = "$fds_start" ] ||
        fail "descriptors after pass $pass: $(fd_list | tr '\n' ' '), at start: $(echo $fds_start)"
done
rss_last=$(rss_kib)
log "resident memory after pass 1: $rss_first KiB, after pass 4: $rss_last KiB; $(fd_count) descriptors; $events events"
[ "$events" -ge 2000 ] || fail "only $events events: the session is shorter than it should be"
[ "$(ls -A "$source_dir" | wc -l)" -ge 500 ] || fail "only $(ls -A "$source_dir" | wc -l) files"
[ "$rss_last" -le $((rss_first * 105 / 100)) ] || fail "resident memory grew from $rss_first to $rss_last KiB"

# The first batch is as it was, and the later ones are the same bytes.
(cd "$source_dir" && sha256sum --quiet -c "$TEST_TMP/before.sums") || fail "the source folder's files changed"
for pass in 2 3 4; do
    for entry in "$batch_dir"/*; do
        [ -f "$entry" ] && [ ! -L "$entry" ] || continue
        cmp -s "$entry" "$source_dir/p$pass-$(basename "$entry")" || fail "p$pass-$(basename "$entry") changed"
    done
done

trovix_close "$window"
trovix_wait_exit
[ "$TROVIX_STATUS" -eq 0 ] || fail "exit status $TROVIX_STATUS"
[ ! -s "$TEST_TMP/trovix.stderr" ] || fail "unexpected report on stderr"
log "ok"
