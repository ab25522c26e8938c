#!/usr/bin/env bash
# Builds the host program of host/ against an installed tree and runs it, the
# way the README shows; checks the devel component alone and the installed
# programs and their manual pages. Usage:
#   install_test.sh pkg-config|cmake PREFIX LIBDIR WORKDIR CC TOOLCHAIN [EMULATOR...]
#   install_test.sh headers BUILD_DIR WORKDIR CC
#   install_test.sh programs PREFIX
#   install_test.sh man-pages BUILD_DIR WORKDIR MANDIR COMPONENT:PROGRAM:SECTION...
# LIBDIR is relative to PREFIX; TOOLCHAIN is empty for a native build;
# EMULATOR runs a cross-built program.
set -euo pipefail
mode=$1
here=$(cd "$(dirname "$0")" && pwd)

case "$mode" in
  headers)
    # The devel component alone, in a prefix of its own: every public header
    # compiles as C without the platform stand-ins' headers.
    build=$2 work=$3 cc=$4
    rm -rf "$work"
    cmake --install "$build" --prefix "$work" --component devel >/dev/null
    [ ! -e "$work/include/libutils.h" ] || { echo "the devel component installs libutils.h" >&2; exit 1; }
    for h in zva/zva.h qmb/qmb.h qmb/msg.h; do
      printf '#include <%s>\n' "$h" | "$cc" -std=c11 -Wall -Wextra -Werror -fsyntax-only -I"$work/include" -x c - \
        || { echo "$h does not compile from the devel component alone" >&2; exit 1; }
    done
    echo "devel headers: ok"
    exit 0
    ;;
  programs)
    # The runtime programs start from the tree: their libraries are found
    # through RUNPATH $ORIGIN/../lib, with no LD_LIBRARY_PATH. Each is
    # started with a wrong argument, so it only prints its usage and exits 2.
    prefix=$2
    for p in bin/qmb bin/monitor-log; do
      status=0
      out=$(env -u LD_LIBRARY_PATH "$prefix/$p" --no-such-option 2>&1) || status=$?
      if [ "$status" -ne 2 ] || grep -q "error while loading shared libraries" <<<"$out"; then
        echo "$p did not start from the installed tree (exit $status): $out" >&2
        exit 1
      fi
    done
    echo "installed programs: ok"
    exit 0
    ;;
  man-pages)
    # Each component alone, in a prefix of its own: every program it
    # installs (PROGRAM is relative to the prefix) has its manual page beside
    # it, readable and with the title line of its name and section.
    build=$2 work=$3 mandir=$4
    shift 4
    rm -rf "$work"
    for spec in "$@"; do
      IFS=: read -r component program section <<<"$spec"
      tree=$work/$component
      [ -d "$tree" ] || cmake --install "$build" --prefix "$tree" --component "$component" >/dev/null
      name=$(basename "$program")
      page=$tree/$mandir/man$section/$name.$section
      [ -x "$tree/$program" ] || { echo "the $component component does not install $program" >&2; exit 1; }
      [ -r "$page" ] || { echo "the $component component installs $program without $mandir/man$section/$name.$section" >&2; exit 1; }
      title=$(grep -m 1 '^\.TH ' "$page" || true)
      expected=".TH $(tr '[:lower:]' '[:upper:]' <<<"$name") \"$section\" "
      [ "${title:0:${#expected}}" = "$expected" ] || { echo "$page: title line '$title', not '$expected...'" >&2; exit 1; }
    done
    echo "manual pages: ok"
    exit 0
    ;;
esac

prefix=$2 libdir=$2/$3 work=$4 cc=$5 toolchain=$6
shift 6
emulator=("$@")
[ -f "$prefix/include/zva/zva.h" ] || { echo "no installed tree at $prefix" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"

case "$mode" in
  pkg-config)
    # As the README shows: zva_desk brings libzva, libqmb and the platform
    # stand-ins. The installed tree first; the machine's modules (json-c)
    # after it, from the target's own directory when PKG_CONFIG_LIBDIR names it.
    export PKG_CONFIG_PATH="$libdir/pkgconfig"
    # shellcheck disable=SC2046  # the flags are separate words
    "$cc" -std=c11 -Wall -Wextra -Werror "$here/host/host.c" $(pkg-config --cflags --libs zva_desk) \
      -Wl,-rpath,"$(pkg-config --variable=libdir zva)" -o "$work/zva_host"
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
