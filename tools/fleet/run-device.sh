#!/usr/bin/env bash
# Runs a camera staged by stage-device.sh in its own device sandbox, with
# 127.0.0.1:8883 on its loopback leading to the broker's Unix socket
# (SOCKET, default broker.sock, in BROKER_DIR).
# The device's monitor and uplink write their output to OUT/monitor.log and
# OUT/uplink.log. SIGTERM ends the device; SIGUSR1/SIGUSR2 cut it off from
# the broker and reconnect it.
#
# usage: run-device.sh BUILD BROKER_DIR OUT [SOCKET]
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd) broker=$(cd "$2" && pwd) out=$(cd "$3" && pwd) socket=${4:-broker.sock}
cd "$out"
exec "$build/tools/sandbox/device-sandbox" --config "$out/config" --main "$out/main" --init "$out/init-main" \
  --relay "8883=$broker/$socket" -- "$repo/tools/fleet/device.sh" "$build" "$out"
