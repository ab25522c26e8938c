#!/usr/bin/env bash
# Installs what the cross builds need, when it is missing: Debian's cross
# compilers for 32-bit ARM (hard float) and AArch64, qemu-user to run their
# programs, and the target architectures' own -dev packages through multiarch
# (headers and libraries land in /usr/lib/<triplet>/, beside the host's).
set -euo pipefail

arches=(armhf arm64)
packages=(
  g++-arm-linux-gnueabihf g++-aarch64-linux-gnu qemu-user
  "$@"  # extra target packages a caller names (tools/bench.sh: libyuv-dev:armhf)
)
for a in "${arches[@]}"; do
  packages+=("libjson-c-dev:$a" "libhwy-dev:$a" "libgtest-dev:$a" "libgmock-dev:$a" "libstb-dev:$a")
done

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
for a in "${arches[@]}"; do
  if ! dpkg --print-foreign-architectures | grep -qx "$a"; then
    echo "Adding architecture $a"
    "${sudo_cmd[@]}" dpkg --add-architecture "$a"
  fi
done
# A newly added architecture's packages are missing, so the lists are updated.
exec "$(dirname "$0")/setup-deps.sh" "${packages[@]}"
