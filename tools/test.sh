#!/usr/bin/env bash
# Installs what is missing, then builds and runs the tests in several
# variants (see usage below). Every tree is built with warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF'
Usage: tools/test.sh [VARIANT]...

Installs the Debian packages the build needs when they are missing (apt-get,
as root or through sudo; it waits for another apt's lock), then builds and
tests the project in each VARIANT, in build/test-VARIANT/, with warnings as
errors (-DZVA_WERROR=ON). Without a VARIANT it runs all of them, as CI does:

  plain    GCC, RelWithDebInfo, tests and benchmarks: every test, the fuzzers
           included (they are built by clang)
  asan     GCC under AddressSanitizer + UndefinedBehaviorSanitizer: every test
  tsan     GCC under ThreadSanitizer: the engine, bus and monitor tests
  release  GCC, Release (-O3), tests and benchmarks: builds everything and runs
           every test but the fuzzers (plain runs those)
  clang    clang, Debug, tests and benchmarks: builds everything and runs every
           test but the fuzzers (plain runs those)
  cross    tools/cross-test.sh: 32-bit ARM (armhf) and AArch64 (arm64) with
           Debian's cross compilers, tests under qemu-user except those that
           use the bus or start programs; then one armhf build against a
           sysroot made of Debian's armhf packages (tools/make-sysroot.sh).
           It adds the armhf and arm64 architectures to dpkg
           (dpkg --add-architecture) and installs their -dev packages.

Tests that need root (private namespaces: the bus, the monitor, the demo) are
skipped with the reason when the user is not root; CI runs as root.

Options:
  -h, --help  print this help and exit
EOF
}

variants=()
for arg in "$@"; do
  case "$arg" in
    -h | --help) usage; exit 0 ;;
    plain | asan | tsan | release | clang | cross) variants+=("$arg") ;;
    *) echo "tools/test.sh: unknown variant: $arg (see tools/test.sh --help)" >&2; exit 2 ;;
  esac
done
((${#variants[@]})) || variants=(plain asan tsan release clang cross)

tools/setup-deps.sh
jobs=$(nproc)

# Older ThreadSanitizer runtimes cannot map their shadow when the kernel
# randomises mmap with many bits; run those tests without randomisation.
tsan_launcher=()
if command -v setarch >/dev/null && [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)" -gt 28 ]; then
  tsan_launcher=(setarch "$(uname -m)" -R)
fi

# run_variant NAME BUILD_TYPE SANITIZE BENCH CTEST-ARGS... [-- CMAKE-ARGS...]
run_variant() {
  local name=$1 type=$2 sanitize=$3 bench=$4
  shift 4
  local ctest_args=() cmake_args=()
  while (($#)) && [ "$1" != -- ]; do ctest_args+=("$1"); shift; done
  (($#)) && shift && cmake_args=("$@")
  local dir=build/test-$name start=$SECONDS
  echo "=== $name: configure and build ($type)"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DZVA_SANITIZE="$sanitize" -DZVA_BUILD_BENCH="$bench" \
    -DZVA_WERROR=ON "${cmake_args[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $name: test"
  local launcher=()
  [ "$name" != tsan ] || launcher=("${tsan_launcher[@]}")
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    "${launcher[@]}" ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${ctest_args[@]}"
  echo "=== $name: built and tested in $((SECONDS - start)) s"
}

for v in "${variants[@]}"; do
  case "$v" in
    plain) run_variant plain RelWithDebInfo "" ON ;;
    asan) run_variant asan RelWithDebInfo address OFF ;;
    tsan) run_variant tsan RelWithDebInfo thread OFF -L "engine|bus|monitor" ;;
    release) run_variant release Release "" ON -LE '^fuzz$' ;;
    clang)
      run_variant clang Debug "" ON -LE '^fuzz$' \
        -- -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
      ;;
    cross) tools/cross-test.sh ;;
  esac
done
echo "=== all tests passed: ${variants[*]}"
