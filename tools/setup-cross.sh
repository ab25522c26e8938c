#!/usr/bin/env bash
# Installs what the cross builds need, when it is missing: Debian's cross
# compilers for 32-bit ARM (hard float) and AArch64, qemu-user to run their
# programs, and the target architectures' own -dev packages through multiarch
# (headers and libraries land in /usr/lib/<triplet>/, beside the host's).
set -euo pipefail

arches=(armhf arm64)
packages=(
  g++-arm-linux-gnueabihf g++-aarch64-linux-gnu qemu-user
)
for a in "${arches[@]}"; do
  packages+=("libjson-c-dev:$a" "libhwy-dev:$a" "libgtest-dev:$a" "libgmock-dev:$a")
done

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

update=0
for a in "${arches[@]}"; do
  if ! dpkg --print-foreign-architectures | grep -qx "$a"; then
    echo "Adding architecture $a"
    "${sudo_cmd[@]}" dpkg --add-architecture "$a"
    update=1
  fi
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  update=1
fi
if ((update)); then
  # Other apt users of the machine may hold the lock for a while.
  apt_opts=(-o DPkg::Lock::Timeout=600)
  "${sudo_cmd[@]}" apt-get "${apt_opts[@]}" update -qq
  if ((${#missing[@]})); then
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get "${apt_opts[@]}" install -y -qq --no-install-recommends "${missing[@]}"
  fi
fi
