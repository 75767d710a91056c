#!/usr/bin/env bash
# The built daemon starting and stopping: without a private code it exits 2
# before binding its control port; a second daemon on the same PID file
# exits 3 and leaves the first one's runtime.json alone; SIGTERM stops the
# first with 0, removes runtime.json and frees the PID file. The gateway
# is a closed loopback port, so the daemon only backs off meanwhile.
set -uo pipefail
daemon="$1"
tmp="$(mktemp -d)"
first=""
cleanup() {
  [ -n "$first" ] && kill -KILL "$first" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$tmp"/*.log; do echo "--- $f"; cat "$f"; done; exit 1; }

export HOME="$tmp/home"
mkdir -p "$HOME"
export ORVEL_DAEMON_PID_FILE="$tmp/run/daemon.pid"
mkdir -p "$tmp/run"
unset ORVEL_DAEMON_PRIVATE_CODE ORVEL_API_TOKEN ORVEL_DAEMON_REQUIRE_SANDBOX
common=(--handshake-url http://127.0.0.1:1 --hardware-did hw-lifecycle --port 0)

# Bounded waits: up to 120 s, polling.
wait_for() {
  for _ in $(seq 1 1200); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}

"$daemon" "${common[@]}" 2>"$tmp/nocode.log"
status=$?
[ "$status" -eq 2 ] || fail "no private code: status $status"
grep -q '"msg":"missing private code"' "$tmp/nocode.log" || fail "no private code: no log line"
grep -q 'start local control listener\|control listen' "$tmp/nocode.log" && fail "no private code: port touched"
[ -e "$tmp/run/runtime.json" ] && fail "no private code: runtime file written"

"$daemon" "${common[@]}" --private-code pc-1 2>"$tmp/first.log" &
first=$!
wait_for '[ -s "$tmp/run/runtime.json" ] && grep -q "orvel-daemon starting" "$tmp/first.log"' ||
  fail "first daemon did not publish"
runtime_before="$(cat "$tmp/run/runtime.json")"
[ "$(cat "$ORVEL_DAEMON_PID_FILE")" = "$first" ] || fail "PID file does not name the first daemon"

"$daemon" "${common[@]}" --private-code pc-1 2>"$tmp/second.log"
status=$?
[ "$status" -eq 3 ] || fail "second daemon: status $status"
grep -q '^orvel-daemon: orvel-daemon already running' "$tmp/second.log" || fail "second daemon: no error line"
[ "$(cat "$tmp/run/runtime.json")" = "$runtime_before" ] || fail "second daemon touched runtime.json"

kill -TERM "$first"
wait "$first"
status=$?
first=""
[ "$status" -eq 0 ] || fail "SIGTERM: status $status"
grep -q '"msg":"orvel-daemon stopped"' "$tmp/first.log" || fail "SIGTERM: no stop line"
[ -e "$tmp/run/runtime.json" ] && fail "SIGTERM: runtime.json left behind"
[ -e "$ORVEL_DAEMON_PID_FILE" ] && fail "SIGTERM: PID file left behind"
exit 0
