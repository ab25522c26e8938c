#!/usr/bin/env bash
# Builds the descriptor fuzzer with clang (libFuzzer, ASan, UBSan over the
# reader as well as the harness) and runs it for a bounded time over a copy
# of the checked-in corpus. Usage: run_descriptor_fuzz.sh SRC BUILD SECONDS
set -euo pipefail
src=$1 out=$2 seconds=$3
mkdir -p "$out/corpus"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$src/tests/zva/network/fuzz/corpus/"* "$out/corpus/"
# The simulator without OpenCV (its CPU networks refused at open).
simulator=()
for f in "$src"/platform/accel/accel_sim*.cc; do
  [ "${f##*/}" = accel_sim_cpu_net.cc ] || simulator+=("$f")
done
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src" -I"$src/include" $(pkg-config --cflags json-c) \
  "$src/tests/zva/network/fuzz/descriptor_fuzz.cc" \
  "$src/zva/network/network_ctx.cc" "$src/zva/network/platform_desc.cc" "$src/zva/network/hw_network.cc" \
  "$src/zva/network/hdal_mem.cc" "$src/platform/json/libjson.cc" "$src/qmb/debug_log.cc" \
  "${simulator[@]}" \
  $(pkg-config --libs json-c) -o "$out/descriptor_fuzz"
TMPDIR="$tmp" "$out/descriptor_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 -artifact_prefix="$out/" "$out/corpus"
