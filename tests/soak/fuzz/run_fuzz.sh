#!/usr/bin/env bash
# Builds one libFuzzer target with clang (ASan and UBSan over the library
# sources as well as the harness; image kernels for the baseline vector unit
# only, which keeps the build short) and runs it for a bounded time over a copy
# of its checked-in corpus; the last lines are its figures. A crash leaves
# its input beside the build as crash-*.
# Usage: run_fuzz.sh SRC BUILD TARGET SECONDS [DEVICE_SANDBOX]
# The bus targets run in a private network namespace, the monitor's inside
# the device sandbox (DEVICE_SANDBOX): fixed keys and /tmp files.
set -euo pipefail
src=$1 out=$2 target=$3 seconds=$4 sandbox=${5:-}
here="$src/tests/soak/fuzz"
launcher=() accel=() harness="${target}_fuzz.cc" max_len=4096 run_tmp=
# The simulator without OpenCV (its CPU networks refused at open): OpenCV's
# own parsers are not what these fuzzers look at.
simulator=()
for f in "$src"/platform/accel/accel_sim*.cc; do
  [ "${f##*/}" = accel_sim_cpu_net.cc ] || simulator+=("$f")
done
case "$target" in
  model_image)
    label="model image fuzz"
    sources=("$src"/zva/network/*.cc "$src"/zva/decode/*.cc "$src/platform/json/libjson.cc" "$src/qmb/debug_log.cc")
    libs=($(pkg-config --libs json-c))
    accel=("${simulator[@]}")
    ;;
  image_geometry)
    label="image geometry fuzz"
    # The direct calls live with the engine, so the whole library comes in.
    sources=("$src"/zva/*/*.cc "$src/platform/json/libjson.cc" "$src/qmb/debug_log.cc")
    libs=($(pkg-config --libs libhwy json-c))
    accel=("${simulator[@]}")
    ;;
  datagram)
    label="datagram fuzz"
    here="$src/tests/qmb/fuzz" harness=receive_fuzz.cc max_len=9000
    sources=("$src"/qmb/*.cc "$src"/platform/utils/*.cc)
    libs=(-lpthread)
    launcher=(unshare --net --)
    ;;
  monitor_payload)
    label="monitor payload fuzz"
    sources=("$src"/monitor/{os,log_ring,registry,actions,supervision,bus_identity,daemon}.cc "$src"/qmb/*.cc
             "$src"/platform/utils/*.cc "$src"/platform/qztimer/*.cc)
    libs=(-lpthread)
    [ -x "$sandbox" ] || { echo "monitor_payload needs the device sandbox" >&2; exit 2; }
    launcher=("$sandbox" --)
    run_tmp=/tmp  # the sandbox's own
    ;;
  *) echo "unknown fuzz target $target" >&2; exit 2 ;;
esac
mkdir -p "$out/corpus-$target"
cp "$src/tests/soak/fuzz/corpus/$target/"* "$out/corpus-$target/"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -DHWY_COMPILE_ONLY_STATIC=1 \
  -I"$src" -I"$src/include" -I"$src/platform/accel" $(pkg-config --cflags json-c libhwy) \
  "$here/$harness" "${sources[@]}" "${accel[@]}" \
  "${libs[@]}" -o "$out/${target}_fuzz"
status=0
TMPDIR="${run_tmp:-$tmp}" "${launcher[@]}" "$out/${target}_fuzz" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
  -artifact_prefix="$out/" "$out/corpus-$target" 2>"$out/$target.log" || status=$?
tail -n 30 "$out/$target.log"
runs=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 inputs in \2 s/p' "$out/$target.log")
corpus=$(ls "$out/corpus-$target" | wc -l)
echo "$label: ${runs:-no complete run}, corpus $corpus inputs, exit $status"
if [ "$status" -eq 0 ]; then
  echo "$label: faults found 0"
elif compgen -G "$out/crash-*" >/dev/null; then
  echo "$label: faults found 1 (see $out/crash-*)"
else
  echo "$label: the fuzzer did not run to its end (exit $status; see $out/$target.log)"
fi
exit "$status"
