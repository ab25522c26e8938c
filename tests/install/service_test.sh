#!/usr/bin/env bash
# The service component of an installed tree: its init script starts the
# installed monitor, finds it again (status, a second start) and stops it;
# the systemd unit names the same daemon with --foreground. Runs inside the
# monitor tests' sandbox, so the daemon's /tmp files, keys and bus are its own.
# Usage: service_test.sh PREFIX
set -euo pipefail
prefix=$1
init=$prefix/etc/init.d/monitor
unit=$prefix/lib/systemd/system/monitor.service
fail() { echo "FAIL: $*" >&2; exit 1; }

grep -qx "ExecStart=$prefix/sbin/monitor --foreground" "$unit" || fail "the unit does not start $prefix/sbin/monitor --foreground"
[ -x "$init" ] || fail "no init script at $init"

status=0
"$init" status >/dev/null || status=$?
[ "$status" -eq 3 ] || fail "status before start: exit $status, expected 3 (stopped)"

"$init" start
for _ in $(seq 50); do
  [ -e /tmp/monitor_ready ] && break
  sleep 0.1
done
[ -e /tmp/monitor_ready ] || fail "the monitor did not report ready"
"$init" status | grep -q "^monitor: running (pid [0-9]*)$" || fail "status does not report the running daemon"
"$init" start | grep -q "already running" || fail "a second start did not find the running daemon"
[ "$(pgrep -c -x Monitor)" -eq 1 ] || fail "a second start started another daemon"

"$init" stop
status=0
"$init" status >/dev/null || status=$?
[ "$status" -eq 3 ] || fail "status after stop: exit $status, expected 3 (stopped)"
[ "$(pgrep -c -x Monitor || true)" -eq 0 ] || fail "the daemon still runs after stop"

status=0
"$init" bogus 2>/dev/null || status=$?
[ "$status" -eq 2 ] || fail "an unknown action: exit $status, expected 2"
echo "service: ok"
