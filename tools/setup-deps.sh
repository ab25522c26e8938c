#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, when they are missing.
# Extra packages (a benchmark's peers, the cross toolchains) may be named as arguments.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libjson-c-dev libhwy-dev libstb-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  util-linux iproute2 procps
  help2man
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  # Another apt or dpkg may be running (an unattended upgrade, a second
  # build): wait for its lock instead of failing.
  lock=(-o DPkg::Lock::Timeout=600)
  "${sudo_cmd[@]}" apt-get "${lock[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get "${lock[@]}" install -y -qq "${missing[@]}"
fi
