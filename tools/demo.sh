#!/usr/bin/env bash
# The system's main job on a desk: builds everything and runs a simulated
# device in a sandbox of namespaces, with the real monitor daemon supervising
# a demo main application that detects objects in every frame of a synthetic
# camera (or of the pictures given). Halfway through, the application is
# killed once and the monitor restarts it.
#
# usage: tools/demo.sh [--seconds N] [--model MODEL] [PICTURE...]   (about 30 s by default)
# MODEL is a model image with its descriptor at MODEL.dsc, e.g. what
# zva-make-network --onnx writes of a YOLOv5 export; without it the device
# runs the simulator's synthetic bright-region detector.
# Writes demo-last-frame.png (the last frame with its boxes) into the current
# folder. Exits non-zero if any stage failed. Needs root (namespaces, mounts).
set -euo pipefail
here=$(pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)
seconds=30
pictures=()
model_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --model)
      [ -r "$2" ] && [ -r "$2.dsc" ] || { echo "demo: $2 or its descriptor $2.dsc cannot be read" >&2; exit 2; }
      model_args=(--model "$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"); shift 2 ;;
    -h | --help) sed -n 2,13p "$0"; exit 0 ;;
    *) pictures+=("$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"); shift ;;
  esac
done

"$repo/tools/setup-deps.sh"
build=$repo/build/demo
echo "demo: building into $build"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZVA_BUILD_TESTS=OFF -DZVA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
# The device has a /tmp of its own, so the picture is made in the build tree
# and copied out once the device has stopped.
out=$build/demo-out
mkdir -p "$out"
rm -f "$out/demo-last-frame.png"
cd "$here"
status=0
"$repo/tools/demo/run-device.sh" "${model_args[@]}" "$build" "$seconds" "$out/demo-last-frame.png" "${pictures[@]}" || status=$?
if [ -s "$out/demo-last-frame.png" ]; then
  cp "$out/demo-last-frame.png" "$here/demo-last-frame.png"
  echo "demo: the last frame with its boxes is in $here/demo-last-frame.png"
fi
exit "$status"
