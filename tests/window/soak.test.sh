# A long session in the real window under X11: a source folder of mixed
# pictures in every format (made here and taken from the image suites), with
# damaged, empty and dangling entries among them; X and C walk it while the
# pointer roams, five times over, the folder gaining a fresh batch of the
# same files before each further pass: over 650 files and 2,500 key presses
# and pointer moves in all. Checked: resident memory does not grow from pass
# to pass, no file descriptor left open after any pass, the source folder's
# files byte-identical to what was put there, no report on stderr and a
# clean exit.
#
# Memory is read once the window has been left alone long enough to give
# its free memory back (each batch holds one large picture, which leaves
# enough free for that), so the heap's layout, which depends on how events
# fall into frames, is mostly out of the figure; what remains is bounded
# below, where it is checked.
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
# The large picture: freed, it leaves the window enough free memory to give
# back once it is left alone.
large = Image.linear_gradient("L").resize((3000, 2000))
Image.merge("RGB", (large, large.rotate(180), large.transpose(Image.FLIP_LEFT_RIGHT))).save(f"{out}/large.jpg")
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

# rss_left_alone: resident memory once the window, left alone, has given its
# free memory back. It trims 5 s after its last frame, and on a loaded machine
# that frame can come well after the last input, so the trim itself is waited
# for: it gives back at least the large picture's tens of MiB (up to a minute;
# past that the figure is read as it is). Then the figure is read once it
# has stayed the same for a second.
rss_left_alone() {
    local walked before now
    walked=$(rss_kib)
    now=$walked
    for _ in $(seq 60); do
        sleep 1
        now=$(rss_kib)
        [ "$now" -ge $((walked - 16384)) ] || break
    done
    for _ in $(seq 30); do
        before=$now
        sleep 1
        now=$(rss_kib)
        [ "$now" -ne "$before" ] || break
    done
    echo "$now"
}

# The descriptors of the chosen folders' first listing and load are the
# reference: every later load opens and closes its own.
sleep 0.5
fds_start=$(fd_list)
passes=5
rss=()
for pass in $(seq "$passes"); do
    [ "$pass" -eq 1 ] || add_batch "$pass"
    walk "$pass"
    [ "$(fd_list)" = "$fds_start" ] ||
        fail "descriptors after pass $pass: $(fd_list | tr '\n' ' '), at start: $(echo $fds_start)"
    rss+=("$(rss_left_alone)")
    log "resident memory after pass $pass, left alone: ${rss[-1]} KiB"
done
log "$(fd_count) descriptors; $events events"
[ "$events" -ge 2500 ] || fail "only $events events: the session is shorter than it should be"
[ "$(ls -A "$source_dir" | wc -l)" -ge 650 ] || fail "only $(ls -A "$source_dir" | wc -l) files"
# Left alone and trimmed, the window's memory moves from pass to pass by a
# little (seen: 135.6, 136.7, 136.7, 136.8, 136.8 MiB), and in steps of up to
# about 7 MiB when a figure is taken before the trim: where the heap's live
# blocks fall, and so which pages it can give back, depends on how events
# fall into frames. A leak only grows: after the last two passes the lesser figure must stay within
# 8 MiB of the greater one of the first two. A pass draws about 400 frames
# over about 130 files, so a leak of 12 KiB a frame (a small picture) puts
# the last two about 10 MiB above the first two; one of 4 KiB a frame hides
# under the steps.
first=$(printf '%s\n' "${rss[@]:0:2}" | sort -n | tail -n1)
last=$(printf '%s\n' "${rss[@]: -2}" | sort -n | head -n1)
log "resident memory left alone, first two passes at most $first KiB, last two at least $last KiB"
[ "$last" -le $((first + 8192)) ] || fail "resident memory grew from $first to $last KiB: ${rss[*]} KiB"

# The first batch is as it was, and the later ones are the same bytes.
(cd "$source_dir" && sha256sum --quiet -c "$TEST_TMP/before.sums") || fail "the source folder's files changed"
for pass in $(seq 2 "$passes"); do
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
