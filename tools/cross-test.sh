#!/usr/bin/env bash
# Cross-builds everything for the device's 32-bit ARM (ARMv7-A, NEON, hard
# float) and for AArch64 with Debian's cross compilers, then runs the tests
# under qemu-user; `sysroot` builds for armhf against a sysroot made of
# Debian's armhf packages (tools/make-sysroot.sh), as against a Buildroot or
# Yocto SDK, and installs the device image's component from it.
# Usage: tools/cross-test.sh [armhf|arm64|sysroot]...
#
# The bus tests (label bus) are skipped: qemu-user translates only a few
# netlink protocols of the kernel (route, uevent, audit) and refuses the
# device's custom protocol and NETLINK_USERSOCK, so a bus socket cannot open.
# So is the fuzzer (label fuzz): it is a host program, run by the plain variant.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup-cross.sh

declare -A skip_reason=(
  [bus]="qemu-user cannot open the bus's netlink sockets"
  [fuzz]="the fuzzer is built by the host's clang for the host; the plain variant runs it"
  [demo]="the simulated device runs the monitor on the bus"
  [tools]="they start the project's programs as child processes, which qemu-user does not follow"
)

jobs=$(nproc)
targets=("$@")
((${#targets[@]})) || targets=(armhf arm64 sysroot)

# The libraries and programs only, with warnings as errors: a plain cross
# build needs neither qemu-user nor the target's GoogleTest.
sysroot_build() {
  local sysroot=$PWD/build/sysroot-armhf dir=build/test-cross-sysroot-armhf start=$SECONDS
  echo "=== cross sysroot: armhf against $sysroot"
  tools/make-sysroot.sh armhf "$sysroot"
  cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/arm-linux-gnueabihf.cmake" \
    -DCMAKE_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=Release -DZVA_BUILD_TESTS=OFF -DZVA_BUILD_BENCH=OFF \
    -DZVA_WERROR=ON >/dev/null
  cmake --build "$dir" -j "$jobs"
  rm -rf "$dir/image"
  DESTDIR=$PWD/$dir/image cmake --install "$dir" --prefix /usr --component runtime >/dev/null
  local f
  for f in usr/lib/libzva.so.2 usr/lib/libqmb.so.2 usr/sbin/monitor usr/bin/qmb; do
    readelf -h "$dir/image/$f" | grep -q 'Machine: *ARM$' || { echo "not an armhf file: $f" >&2; exit 1; }
  done
  echo "=== cross sysroot: built and installed in $((SECONDS - start)) s"
}

for t in "${targets[@]}"; do
  case "$t" in
    sysroot) sysroot_build; continue ;;
    armhf) toolchain=cmake/toolchains/arm-linux-gnueabihf.cmake ;;
    arm64) toolchain=cmake/toolchains/aarch64-linux-gnu.cmake ;;
    *) echo "unknown target: $t" >&2; exit 2 ;;
  esac
  dir=build/test-cross-$t
  start=$SECONDS
  echo "=== cross $t: configure and build"
  cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZVA_BUILD_BENCH=OFF -DZVA_WERROR=ON >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== cross $t: test under qemu-user"
  for label in bus fuzz demo tools; do
    n=$(ctest --test-dir "$dir" -N -L "^$label\$" | sed -n 's/^Total Tests: //p')
    echo "skipped: ${n:-0} tests labelled $label (${skip_reason[$label]})"
  done
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" -LE '^(bus|fuzz|demo|tools)$'
  echo "=== cross $t: built and tested in $((SECONDS - start)) s"
done
