#!/usr/bin/env bash
# Builds a Release tree and runs every benchmark, each program pinned to one
# core, its cases (ours beside the peers) interleaved at random over five
# repetitions, and prints every ratio of our median to each other case of the
# same name (below 1.0: ours is faster). The vector benchmarks run twice: at
# the machine's best vector width and at 128 bits (Highway's SSE4 target, the
# device's NEON class; OpenCV and libyuv held to 128 bits as well). Then the
# image kernels run on 32-bit ARM under qemu-arm with the project's
# instruction-counting plugin, beside libyuv's armhf build and our scalar
# references, giving instructions per output pixel.
#
# Usage: tools/bench.sh [benchmark filter regex]
# Environment: ZVA_BENCH_CORE (the core to pin to; default the last one),
# ZVA_BENCH_ARM=0 (skip the armhf counts).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup-deps.sh libyuv-dev libopencv-core-dev libopencv-imgproc-dev

filter=${1:-.}
jobs=$(nproc)
core=${ZVA_BENCH_CORE:-$((jobs - 1))}
dir=build/bench
# The detection benchmark writes its networks with the network tests'
# fixture, so the tests are configured; only the benchmarks (the folder bench/
# of the tree, with what they need) are built.
cmake -S . -B "$dir" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release -DZVA_BUILD_TESTS=ON -DZVA_BUILD_BENCH=ON >/dev/null
make -C "$dir/bench" -j "$jobs" --no-print-directory

# Cases are named <case>_<who>[/args]; ours are zva, qmb and monitor. A
# capture's function name before the first "/" (lower case) is dropped.
ratios() {
  awk '
    $1 ~ /_median$/ {
      # The wall-clock median (the Time column).
      name = $1; sub(/_median$/, "", name); sub(/\/real_time$/, "", name)
      t = $2; unit = $3
      if (name ~ /^[a-z][^\/]*\//) sub(/^[^\/]*\//, "", name)
      base = name; args = ""
      if (index(name, "/")) { base = substr(name, 1, index(name, "/") - 1); args = substr(name, index(name, "/")) }
      if (base !~ /_/) next
      who = base; sub(/.*_/, "", who); kase = base; sub(/_[^_]*$/, "", kase); kase = kase args
      if (unit == "us") t *= 1e3; else if (unit == "ms") t *= 1e6; else if (unit == "s") t *= 1e9
      if (who == "zva" || who == "qmb" || who == "monitor") { ours[kase] = t; ours_name[kase] = who }
      else { time[kase, who] = t; whos[kase] = whos[kase] " " who }
    }
    END {
      for (k in ours) {
        peers = k
        if (!(k in whos)) { b = k; sub(/\/.*/, "", b); if (b in whos) peers = b; else continue }
        split(whos[peers], list, " ")
        best = ""; fastest = 0
        for (i in list) {
          w = list[i]; if (w == "") continue
          printf "ratio %-34s %s / %-13s = %.2f\n", k, ours_name[k], w, ours[k] / time[peers, w]
          if ((w == "libyuv" || w == "opencv") && (best == "" || time[peers, w] < fastest)) { best = w; fastest = time[peers, w] }
        }
        if (best != "")
          printf "ratio %-34s %s / %-13s = %.2f (fastest peer: %s)\n", k, ours_name[k], "peer", ours[k] / fastest, best
      }
    }' | sort
}

run_one() {  # program [env...]
  local b=$1
  shift
  env "$@" taskset -c "$core" "$b" --benchmark_filter="$filter" --benchmark_repetitions=5 \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true 2>&1
}

show() {  # title, output
  echo "=== $1"
  echo "$2" | grep -E "zva_vector_target|ERROR|error" || true
  echo "$2" | grep -E "_median" | sort || true
  echo "$2" | ratios
}

# The x86 features OpenCV leaves out for the 128-bit runs.
opencv_128="AVX,AVX2,FMA3,FP16,AVX512F,AVX512BW,AVX512CD,AVX512DQ,AVX512VL,AVX512IFMA,AVX512VBMI"
opencv_128+=",AVX512-SKX,AVX512-COMMON,AVX512-ICL,AVX512-CLX,AVX512-CNL"
vector_benches=" image_bench warp_cv_bench iqa_cv_bench decode_bench od_bench "
narrow=SSE4
for b in "$dir"/bench/*_bench "$dir"/bench/*/*_bench; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  show "$name (default vector width)" "$(run_one "$b")"
  if [[ $vector_benches == *" $name "* ]]; then
    out=$(run_one "$b" ZVA_BENCH_TARGET=$narrow OPENCV_CPU_DISABLE=$opencv_128) || true
    if echo "$out" | grep -q "not a vector target"; then
      echo "=== $name at 128 bits: this machine has no $narrow target"
    else
      show "$name at 128 bits ($narrow; peers held to 128 bits)" "$out"
    fi
  fi
done

[ "${ZVA_BENCH_ARM:-1}" = 0 ] && exit 0

# Instructions per output pixel on 32-bit ARM (the device's architecture),
# counted by the project's QEMU plugin: each kernel runs once and three
# times, and the difference over two runs leaves out start-up and set-up.
tools/setup-cross.sh libyuv-dev:armhf
arm=build/bench-armhf
cmake -S . -B "$arm" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/arm-linux-gnueabihf.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DZVA_BUILD_TESTS=OFF -DZVA_BUILD_BENCH=ON >/dev/null
cmake --build "$arm" -j "$jobs" --target kernel_insns
plugin=$dir/bench/insn/libinsn_count.so
runner=$arm/bench/insn/kernel_insns
count() {  # kernel repeats -> instructions
  qemu-arm -cpu cortex-a7 -plugin "$plugin" "$runner" "$1" "$2" 2>&1 >/dev/null | sed -n 's/^insns //p'
}
echo "=== instructions per output pixel on armhf (qemu-arm, Cortex-A7; libyuv: Debian's armhf build)"
declare -A per_pixel
kernels=$(qemu-arm -cpu cortex-a7 "$runner" | grep -E "$filter" || true)
for k in $kernels; do
  pixels=$(qemu-arm -cpu cortex-a7 "$runner" "$k" 0 | sed -n 's/^pixels //p')
  one=$(count "$k" 1)
  three=$(count "$k" 3)
  per_pixel[$k]=$(awk -v a="$one" -v b="$three" -v p="$pixels" 'BEGIN { printf "%.2f", (b - a) / 2 / p }')
  printf "%-36s %10s insns/pixel\n" "$k" "${per_pixel[$k]}"
done
for k in $kernels; do
  case $k in *_zva) ;; *) continue ;; esac
  kase=${k%_zva}
  for who in libyuv scalar; do
    [ -n "${per_pixel[${kase}_$who]:-}" ] || continue
    awk -v k="$kase" -v w="$who" -v a="${per_pixel[$k]}" -v b="${per_pixel[${kase}_$who]}" \
      'BEGIN { printf "ratio %-34s zva / %-13s = %.2f (instructions, armhf)\n", k, w, a / b }'
  done
done
