#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test four ways: plain,
# under AddressSanitizer + UndefinedBehaviorSanitizer, the engine, bus and
# monitor tests under ThreadSanitizer, and cross-built for 32-bit ARM and
# AArch64 under qemu-user (tools/cross-test.sh).
# Usage: tools/test.sh [plain|asan|tsan|cross]...
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup-deps.sh

jobs=$(nproc)
variants=("$@")
((${#variants[@]})) || variants=(plain asan tsan cross)

# Older ThreadSanitizer runtimes cannot map their shadow when the kernel
# randomises mmap with many bits; run those tests without randomisation.
tsan_launcher=()
if command -v setarch >/dev/null && [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)" -gt 28 ]; then
  tsan_launcher=(setarch "$(uname -m)" -R)
fi

run_variant() {
  local name=$1 sanitize=$2 labels=$3
  local dir=build/test-$name
  echo "=== $name: configure and build"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZVA_SANITIZE="$sanitize" \
    -DZVA_BUILD_BENCH=$([ "$name" = plain ] && echo ON || echo OFF) >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $name: test"
  local label_args=()
  [ -z "$labels" ] || label_args=(-L "$labels")
  local launcher=()
  [ "$name" != tsan ] || launcher=("${tsan_launcher[@]}")
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    "${launcher[@]}" ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${label_args[@]}"
}

for v in "${variants[@]}"; do
  case "$v" in
    plain) run_variant plain "" "" ;;
    asan) run_variant asan address "" ;;
    tsan) run_variant tsan thread "engine|bus|monitor" ;;
    cross) tools/cross-test.sh ;;
    *) echo "unknown variant: $v" >&2; exit 2 ;;
  esac
done
echo "=== all tests passed: ${variants[*]}"
