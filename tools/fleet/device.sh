#!/usr/bin/env bash
# A fleet camera's start-up, run as the command of its device sandbox: the
# monitor, the main application through its init script, and the uplink,
# started again whenever it ends (as the device's init would respawn it).
#
# usage: device.sh BUILD OUT
set -uo pipefail
build=$1 out=$2
# Line-buffered, so that the log shows what the monitor has heard as it hears it.
# stdbuf preloads its library, which a sanitizer build must be told is fine.
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 \
  stdbuf -oL "$build/monitor/monitor" >>"$out/monitor.log" 2>&1
for _ in $(seq 100); do [ -e /tmp/monitor_ready ] && break; sleep 0.1; done
/etc/init.d/main start
while :; do
  "$build/uplink/uplink" --config /config/uplink.conf >>"$out/uplink.log" 2>&1
  sleep 0.3
done
