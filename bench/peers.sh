#!/usr/bin/env bash
# Trovix beside two image viewers people use, feh and nsxiv, in real windows
# under Xvfb (with openbox, so each new window gets the focus as on a
# desktop), on the same folder of 24 MP photos. In interleaved rounds (a
# trivial window, Trovix, feh, nsxiv, then again) it measures:
#   - key press to the next picture on screen: the key through XTest, the
#     window's pixels polled through one X connection; the trivial window,
#     which only changes colour on a key, is the method's own floor; each
#     viewer on the photos as written and again on the same photos with a
#     restart interval of one row of blocks (jpegtran, lossless), which a
#     decoder may split among threads;
#   - start-up to the first picture (Trovix: to its window, plus choosing the
#     source folder to its first picture, as it takes no folder on the
#     command line);
#   - resident memory (VmRSS, VmHWM) while a picture is shown;
#   - in the first round, CPU over 10 s idle and over 10 s of pointer motion
#     (60 moves a second over the window).
# The load averages at the start and the end go into the output: figures
# taken while other work shares the cores say so.
#
#   bench/peers.sh OUTPUT.json      (TROVIX=path/to/trovix, default build/trovix)
#   TROVIX_PEERS_ROUNDS=15 TROVIX_PEERS_PRESSES=3 bench/peers.sh OUTPUT.json
#   TROVIX_PEERS_SHOTS=DIR: a screenshot of each window in the first round
#
# feh, nsxiv and jpegtran (libjpeg-turbo-progs) are installed from Debian
# here, for this benchmark only: they are never a dependency of Trovix. The
# photos are made once and kept in build/peers-photos and
# build/peers-photos-restart.

source "$(dirname "$0")/../tests/window/lib.sh"
bench_dir=$(cd "$(dirname "$0")" && pwd)
output=$(realpath -m "$1")
TROVIX=$(realpath "$TROVIX")
photos=$(realpath -m "$bench_dir/../build/peers-photos")
restart_photos=$photos-restart
photo_count=${TROVIX_PEERS_PHOTOS:-8}

missing=()
for p in feh nsxiv libjpeg-turbo-progs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    log "installing ${missing[*]} for this benchmark only"
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

log "photos in $photos"
"$PYTHON" "$bench_dir/peers.py" photos "$photos" "$photo_count"
"$PYTHON" "$bench_dir/peers.py" restart-photos "$photos" "$restart_photos"

x11_setup --wm
mkdir -p "$TEST_TMP/sorted" "$(dirname "$output")"
TROVIX="$TROVIX" PEERS_PHOTOS=$photos PEERS_PHOTOS_RESTART=$restart_photos PEERS_DESTINATION=$TEST_TMP/sorted PEERS_WORK=$TEST_TMP/work \
    PEERS_LOGS=$TEST_TMP "$PYTHON" "$bench_dir/peers.py" run "$output" ||
    fail "the rounds stopped: $(tail -n 20 "$TEST_TMP/programs.log" 2>/dev/null)"
# Trovix was only ever told X (keep): nothing may have been copied.
assert_empty_folder "$TEST_TMP/sorted"
log "peers: $output"
