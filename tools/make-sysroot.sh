#!/usr/bin/env bash
# Makes a sysroot for a cross build from Debian's own packages of the target
# architecture, as a Buildroot or Yocto SDK would provide one: the C library,
# the kernel headers and the -dev packages the build needs, unpacked into DIR
# (no package is installed on this machine; apt-get only downloads them).
# The architecture must be known to dpkg (tools/setup-cross.sh adds armhf and
# arm64). Usage: tools/make-sysroot.sh ARCH DIR
set -euo pipefail
arch=$1 dir=$2
packages=(
  libc6 libc6-dev linux-libc-dev libgcc-s1 libstdc++6
  libjson-c5 libjson-c-dev libhwy1 libhwy-dev libstb0 libstb-dev
)
debs=$(mktemp -d)
# As root, apt downloads as its own user, which must be able to write here.
chmod 777 "$debs"
trap 'rm -rf "$debs"' EXIT
rm -rf "$dir"
mkdir -p "$dir"
(cd "$debs" && apt-get download -q "${packages[@]/%/:$arch}" >/dev/null)
for deb in "$debs"/*.deb; do
  dpkg-deb -x "$deb" "$dir"
done
echo "sysroot for $arch in $dir: ${packages[*]}"
