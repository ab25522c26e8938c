#!/usr/bin/env bash
# Stages one simulated camera of a fleet in OUT: its /config (the detection
# network, the uplink's configuration and the broker's CA), its /bin/main
# (the demo application, one frame every MS milliseconds) and init script.
# Extra KEY=VALUE lines go at the end of the uplink's configuration, where
# they override what comes before (a wrong password, another CA, ...).
#
# usage: stage-device.sh BUILD BROKER_DIR PREFIX NAME OUT MS [KEY=VALUE...]
set -euo pipefail
build=$(cd "$1" && pwd) broker=$(cd "$2" && pwd) prefix=$3 name=$4 out=$5 ms=$6
shift 6
mkdir -p "$out/config"
out=$(cd "$out" && pwd)
if [ ! -s "$broker/net/obj_detection.bin" ]; then
  mkdir -p "$broker/net"
  "$build/tools/make_network/zva-make-network" --out "$broker/net/obj_detection.bin.new" --type yolov5 \
    --input 512x288 --classes 3 --class-map 0:1,1:2,2:5 >/dev/null
  mv "$broker/net/obj_detection.bin.new.dsc" "$broker/net/obj_detection.bin.dsc"
  mv "$broker/net/obj_detection.bin.new" "$broker/net/obj_detection.bin"
fi
cp "$broker/net/obj_detection.bin" "$broker/net/obj_detection.bin.dsc" "$broker/ca.crt" "$out/config/"
(
  umask 077
  {
    printf 'device=%s\nprefix=%s\nhost=localhost\nport=8883\ncafile=/config/ca.crt\n' "$name" "$prefix"
    printf 'username=%s\npassword=%s\n' "$name" "$(cat "$broker/passwords/$name" 2>/dev/null || echo none)"
    printf 'status_period_s=5\nretry_min_ms=200\nretry_max_ms=3000\n'
    for kv in "$@"; do printf '%s\n' "$kv"; done
  } >"$out/config/uplink.conf"
)
printf '#!/bin/sh\nexec %q --frames 1000000000 --interval-ms %d --state /tmp/demo_frames >>%q 2>&1\n' \
  "$build/tools/demo_main/zva-demo-main" "$ms" "$out/main.log" >"$out/main"
printf '#!/bin/sh\ncase "$1" in\n  start) /bin/main & ;;\n  stop) pkill -x main ;;\nesac\n' >"$out/init-main"
chmod a+rx "$out/main" "$out/init-main"
