#!/usr/bin/env bash
# Runs the simulated device of the demo from a build tree: stages its /config
# (a detection network for the simulator), its /bin/main and init script, and
# starts tools/demo/device.sh in the device sandbox (tools/sandbox).
#
# usage: run-device.sh [--model MODEL] BUILD_DIR SECONDS PNG [PICTURE...]
# MODEL (with MODEL.dsc beside it) takes the place of the generated network,
# e.g. one that zva-make-network made of an ONNX export.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
model=""
if [ "${1:-}" = --model ]; then
  model=$2
  shift 2
fi
build=$(cd "$1" && pwd)
seconds=$2
png=$3
shift 3

# Four frames a second; the application is killed when half of them are done.
frames=$((seconds * 4))
stage=$build/device
rm -rf "$stage"
mkdir -p "$stage/config"
if [ -n "$model" ]; then
  cp "$model" "$stage/config/obj_detection.bin"
  cp "$model.dsc" "$stage/config/obj_detection.bin.dsc"
else
  "$build/tools/make_network/zva-make-network" --out "$stage/config/obj_detection.bin" --type yolov5 \
    --input 512x288 --classes 3 --class-map 0:1,1:2,2:5 >/dev/null
fi

# /bin/main of the device: the demo application with this run's settings, so
# that the monitor's bare "/bin/main &" starts it the same way.
{
  printf '#!/bin/sh\nexec %q --frames %d --interval-ms 250 --state /tmp/demo_frames --png %q' \
    "$build/tools/demo_main/zva-demo-main" "$frames" "$png"
  for p in "$@"; do printf ' %q' "$p"; done
  printf '\n'
} >"$stage/main"
# /etc/init.d/main of the device.
printf '#!/bin/sh\ncase "$1" in\n  start) /bin/main & ;;\n  stop) pkill -x main ;;\nesac\n' >"$stage/init-main"
chmod a+rx "$stage/main" "$stage/init-main"

exec "$build/tools/sandbox/device-sandbox" --config "$stage/config" \
  --main "$stage/main" --init "$stage/init-main" -- \
  "$repo/tools/demo/device.sh" "$frames" "$build/monitor/monitor" "$build/tools/monitor-log/monitor-log" "$png"
