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
  mosquitto libmosquitto-dev openssl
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
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
