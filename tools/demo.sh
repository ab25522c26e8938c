#!/usr/bin/env bash
# The system's main job on a desk: builds everything and runs a simulated
# device in a sandbox of namespaces (tools/sandbox/run-in-sandbox.sh), with the
# real monitor daemon supervising a demo main application that detects
# objects in every frame of a synthetic camera (or of the pictures given).
# Halfway through the application is killed once and the monitor restarts it.
#
# usage: tools/demo.sh [--seconds N] [PICTURE...]     (about 30 s by default)
# Writes demo-last-frame.png (the last frame with its boxes) into the current
# folder. Exits non-zero if any stage failed. Needs root (namespaces, mounts).
set -euo pipefail
here=$(pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)
seconds=30
pictures=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    -h | --help) sed -n 2,10p "$0"; exit 0 ;;
    *) pictures+=("$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"); shift ;;
  esac
done

"$repo/tools/setup-deps.sh"
build=$repo/build/demo
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZVA_BUILD_TESTS=OFF -DZVA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

# Four frames a second; the application is killed when half of them are done.
frames=$((seconds * 4))
stage=$build/device
rm -rf "$stage"
mkdir -p "$stage/config"
"$build/tools/make_network/zva-make-network" --out "$stage/config/obj_detection.bin" --type yolov5 \
  --input 512x288 --classes 3 --class-map 0:1,1:2,2:5 >/dev/null

# /bin/main of the device: the demo application with this run's settings, so
# that the monitor's bare "/bin/main &" starts it the same way.
printf '#!/bin/sh\nexec %q --frames %d --interval-ms 250 --state /tmp/demo_frames --png %q%s\n' \
  "$build/tools/demo_main/zva-demo-main" "$frames" "$here/demo-last-frame.png" \
  "$(for p in "${pictures[@]}"; do printf ' %q' "$p"; done)" >"$stage/main"
# /etc/init.d/main of the device.
printf '#!/bin/sh\ncase "$1" in\n  start) /bin/main & ;;\n  stop) pkill -x main ;;\nesac\n' >"$stage/init-main"

cd "$here"
exec "$repo/tools/sandbox/run-in-sandbox.sh" --work "$stage/sandbox" --config "$stage/config" \
  --main "$stage/main" --init "$stage/init-main" -- \
  "$repo/tools/demo/device.sh" "$frames" "$build/monitor/monitor" "$build/tools/monitor-log/monitor-log" \
  "$here/demo-last-frame.png"
