#!/usr/bin/env bash
# The real program's resident memory around a 24 MP JPEG under Xvfb (Mesa's
# software renderer): the folders chosen, the first picture shown, X pressed
# and the next one shown; then the peak (VmHWM of /proc/<pid>/status), the
# peak after 20 pointer motions over the picture, each drawn as a frame of
# its own, and what it still holds (VmRSS) after 10 s left alone.
#
#   bench/window_memory.sh OUTPUT.json     (TROVIX=path/to/trovix, default build/trovix)

source "$(dirname "$0")/../tests/window/screen_lib.sh"
output=$(realpath -m "$1")
TROVIX=$(realpath "$TROVIX")
idle_seconds=${TROVIX_IDLE_SECONDS:-10}

x11_setup --wm
source_dir=$TEST_TMP/pictures
destination_dir=$TEST_TMP/sorted
mkdir -p "$source_dir" "$destination_dir"
# A photo-like 6000 x 4000 JPEG (gradients and noise), three times.
"$PYTHON" - "$source_dir/a.jpg" <<'EOF'
import sys
from PIL import Image
size = (6000, 4000)
red = Image.linear_gradient("L").rotate(90).resize(size)
green = Image.linear_gradient("L").resize(size)
blue = Image.effect_noise(size, 40)
Image.merge("RGB", (red, green, blue)).save(sys.argv[1], quality=90)
EOF
cp "$source_dir/a.jpg" "$source_dir/b.jpg"
cp "$source_dir/a.jpg" "$source_dir/c.jpg"

status_kib() { awk -v key="$1:" '$1 == key {print $2}' "/proc/$TROVIX_PID/status"; }
# The panel below the count line is not plain: a picture is drawn there.
region_differs_from_panel() {
    local r g b spread
    read -r r g b spread < <(region_stats "$1" 4 95 490 400)
    awk -v s="$spread" 'BEGIN { exit !(s >= 8) }'
}

trovix_start
window=$(trovix_window)
rest_pointer "$window"
rss_start=$(status_kib VmRSS)
choose "$window" destination "$destination_dir"
choose "$window" source "$source_dir"
await_shot "$window" "$TEST_OUT/first.png" 30 region_differs_from_panel || fail "no picture shown"
xdotool key x
sleep 2
await_shot "$window" "$TEST_OUT/second.png" 30 region_differs_from_panel || fail "no picture after X"
peak=$(status_kib VmHWM)
rss_shown=$(status_kib VmRSS)
ticks() { awk '{print $14 + $15}' "/proc/$TROVIX_PID/stat"; }
# frame_done: the program used no processor time for 0.2 s, so the frame of
# the last event has been drawn (a frame decodes the picture: tens of ticks).
frame_done() {
    local before
    before=$(ticks)
    sleep 0.2
    [ "$(ticks)" -eq "$before" ]
}
motion_frames=20
motion_rss=()
for i in $(seq "$motion_frames"); do
    xdotool mousemove --window "$window" $((60 + i * 17)) $((200 + i % 2 * 40))
    poll 30 frame_done || fail "the window kept busy after pointer motion $i"
    motion_rss+=("$(status_kib VmRSS)")
done
motion_peak=$(status_kib VmHWM)
# "THREAD SWITCHES" per thread: threads of the toolkit end while the window
# idles, so only the threads there before and after are compared.
thread_switches() {
    local task
    for task in /proc/"$TROVIX_PID"/task/*; do
        echo "${task##*/} $(awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {n += $2} END {print n}' "$task/status")"
    done
}
ticks_before=$(ticks)
switches_before=$(thread_switches)
sleep "$idle_seconds"
rss_idle=$(status_kib VmRSS)
idle_ticks=$(($(ticks) - ticks_before))
idle_wakeups=$(awk 'NR == FNR {before[$1] = $2; next} $1 in before {n += $2 - before[$1]} END {print n + 0}' \
    <(echo "$switches_before") <(thread_switches))


trovix_close "$window"
trovix_wait_exit

cat >"$output" <<JSON
{"picture": "6000 x 4000 JPEG", "rss_before_kib": $rss_start, "peak_kib": $peak, "rss_shown_kib": $rss_shown,
 "motion_frames": $motion_frames, "motion_peak_kib": $motion_peak, "motion_rss_kib": [$(IFS=,; echo "${motion_rss[*]}")],
 "idle_seconds": $idle_seconds, "rss_idle_kib": $rss_idle, "idle_cpu_ticks": $idle_ticks,
 "ticks_per_second": $(getconf CLK_TCK), "idle_wakeups": $idle_wakeups}
JSON
log "window memory: $(cat "$output")"
