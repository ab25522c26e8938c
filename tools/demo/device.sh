#!/usr/bin/env bash
# The simulated device's start-up and the demo's script, run as the first
# process of the sandbox (see tools/demo.sh): as the device's init it also
# reaps every orphan, so a killed application is really gone.
#
# usage: device.sh FRAMES MONITOR MONITOR_LOG PNG
set -uo pipefail
frames=$1 monitor=$2 monitor_log=$3 png=$4
failed=0
say() { echo "demo: $*"; }
fail() { echo "demo: FAILED: $*"; failed=1; }
frames_done() { cat /tmp/demo_frames 2>/dev/null || echo 0; }
main_pid() { pgrep -x main | head -1; }
# Conditions for wait_for, evaluated afresh on every poll.
main_running() { [ -n "$(main_pid)" ]; }
main_gone() { [ -z "$(main_pid)" ]; }
main_replaced() { local p; p=$(main_pid); [ -n "$p" ] && [ "$p" != "$1" ]; }
frames_reach() { [ "$(frames_done)" -ge "$1" ]; }
# wait_for SECONDS CONDITION...: polls the condition every 0.2 s.
wait_for() {
  local limit=$(($1 * 5)); shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}

"$monitor" &
wait_for 10 test -e /tmp/monitor_ready && say "monitor ready (/tmp/monitor_ready)" || fail "monitor did not start"

/etc/init.d/main start
wait_for 20 main_running && say "main application started (pid $(main_pid))" || fail "main did not start"

if wait_for "$frames" frames_reach $((frames / 2)); then
  victim=$(main_pid)
  kill -KILL "$victim"
  say "killed the main application (pid $victim) after $(frames_done) frames"
  if wait_for 20 main_replaced "$victim"; then
    say "the monitor restarted the main application (pid $(main_pid))"
  else
    fail "the monitor did not restart the main application"
  fi
else
  fail "main application made no progress ($(frames_done) frames)"
fi

wait_for "$frames" frames_reach "$frames" || fail "only $(frames_done) of $frames frames were done"
wait_for 10 main_gone || fail "the main application did not finish"

echo "--- the monitor's log ring (monitor-log), last lines"
"$monitor_log" | tail -n 8 || fail "monitor-log failed"
echo "--- /tmp/exception_file"
cat /tmp/exception_file 2>/dev/null || echo "(none)"
echo "---"
[ -s "$png" ] || fail "no picture written to $png"
[ "$failed" -eq 0 ] && say "all stages passed" || say "some stage failed"
exit "$failed"
