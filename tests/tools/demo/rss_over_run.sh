#!/usr/bin/env bash
# Runs the demo application for FRAMES frames on a simulated device, without
# pauses, and prints its resident memory in kB once WARMUP frames are done and
# again shortly before the end: "rss WARM LATE".
#
# usage: rss_over_run.sh BUILD_DIR WORK_DIR FRAMES WARMUP
set -euo pipefail
if [ -z "${RSS_INNER:-}" ]; then
  build=$(cd "$1" && pwd) work=$2
  rm -rf "$work"
  mkdir -p "$work/config"
  "$build/tools/make_network/zva-make-network" --out "$work/config/obj_detection.bin" --type yolov5 \
    --input 512x288 --classes 3 >/dev/null
  cd "$build"
  RSS_INNER=1 exec "$build/tools/sandbox/device-sandbox" --config "$work/config" -- \
    "$(cd "$(dirname "$0")" && pwd)/$(basename "$0")" "$build" "${@:2}"
fi
build=$1 frames=$3 warm=$4
"$build/tools/demo_main/zva-demo-main" --frames "$frames" --interval-ms 0 --state /tmp/frames >/dev/null &
pid=$!
frames_done() { cat /tmp/frames 2>/dev/null || echo 0; }
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
# wait_frames N: until N frames are done; fails when the application ends first.
wait_frames() {
  until [ "$(frames_done)" -ge "$1" ]; do
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.02
  done
}
wait_frames "$warm"
first=$(rss)
wait_frames $((frames - 200))
late=$(rss)
wait "$pid"
echo "rss $first $late"
