#!/usr/bin/env bash
# Builds the host program of host/ against an installed tree and runs it.
# Usage: install_test.sh pkg-config|cmake PREFIX LIBDIR WORKDIR CC TOOLCHAIN [EMULATOR...]
# LIBDIR is relative to PREFIX; TOOLCHAIN is empty for a native build;
# EMULATOR runs a cross-built program.
set -euo pipefail
mode=$1 prefix=$2 libdir=$2/$3 work=$4 cc=$5 toolchain=$6
shift 6
emulator=("$@")
here=$(cd "$(dirname "$0")" && pwd)

[ -f "$prefix/include/zva/zva.h" ] || { echo "no installed tree at $prefix" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"

case "$mode" in
  pkg-config)
    # The installed tree first; the machine's modules (json-c) after it, from
    # the target's own directory when PKG_CONFIG_LIBDIR names it.
    export PKG_CONFIG_PATH="$libdir/pkgconfig"
    for m in zva qmb zva_platform; do
      pkg-config --exists "$m" || { echo "pkg-config finds no $m in $prefix" >&2; exit 1; }
    done
    # shellcheck disable=SC2046  # the flags are separate words
    "$cc" -std=c11 -Wall -Wextra -Werror $(pkg-config --cflags zva qmb) "$here/host/host.c" \
      $(pkg-config --libs zva qmb zva_platform) -Wl,-rpath,"$libdir" -o "$work/zva_host"
    ;;
  cmake)
    mkdir -p "$work/src"
    cp "$here/host/project.cmake" "$work/src/CMakeLists.txt"
    args=(-S "$work/src" -B "$work" -DZVA_HOST_SOURCE="$here/host/host.c" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc")
    [ -z "$toolchain" ] || args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
    cmake "${args[@]}" >"$work.configure.log" 2>&1 || { cat "$work.configure.log"; exit 1; }
    cmake --build "$work"
    ;;
  *) echo "unknown mode: $mode" >&2; exit 2 ;;
esac

"${emulator[@]}" "$work/zva_host"
