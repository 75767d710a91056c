#!/usr/bin/env bash
# Real HTTP requests (curl) against a running orveldrive-core: the answers
# of the loopback endpoint, its health through start-up, connections of
# another user, the conflict folder, volume archives, a broken ledger,
# SIGTERM while requests run, SIGTERM during start-up, drive.shutdown and a
# port that is taken.
#
#   endpoint_test.sh <orveldrive-core binary> <libstartup_delay.so>
set -uo pipefail

BIN=$1
SHIM=$2
WORK=$(mktemp -d -t orveldrive-endpoint.XXXXXX)
CORE_PID=
FAILURES=0
cleanup() {
  if [[ -n "$CORE_PID" ]] && kill -0 "$CORE_PID" 2>/dev/null; then kill -KILL "$CORE_PID"; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

expect() {  # name got want
  if [[ "$2" == "$3" ]]; then
    echo "ok   $1"
  else
    echo "FAIL $1"
    echo "     got:  $2"
    echo "     want: $3"
    FAILURES=$((FAILURES + 1))
  fi
}

# start_core <data dir> [env...]: starts the program, waits until it listens
# and sets CORE_PID and PORT.
start_core() {
  local dir=$1
  shift
  mkdir -p "$dir"
  env CWD="$dir" DEFAULT_WORKSPACE="$dir/ws" USER_ID=12 ACCOUNT_ID=34 ORVEL_DRIVE_MODE=core-only \
    ORVEL_DRIVE_PORT=0 "$@" "$BIN" >"$dir/core.log" 2>&1 &
  CORE_PID=$!
  for _ in $(seq 1 600); do
    PORT=$(sed -n 's/.*\[rpc\] listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$dir/core.log" | head -1)
    [[ -n "$PORT" ]] && return 0
    kill -0 "$CORE_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "orveldrive-core did not start:"
  cat "$dir/core.log"
  exit 1
}

wait_for_log() {  # file text
  for _ in $(seq 1 600); do
    grep -qF -- "$2" "$1" && return 0
    sleep 0.05
  done
  return 1
}

# rpc <body> [curl options...]: the answer body.
rpc() {
  local body=$1
  shift
  curl -s --max-time 10 -H 'Content-Type: application/json' --data-binary "$body" "$@" "http://127.0.0.1:$PORT/rpc"
}
# status_body <curl options...>: "<HTTP status> <body>".
status_body() {
  local out
  out=$(curl -s --max-time 10 -o "$WORK/body" -w '%{http_code}' "$@")
  echo "$out $(cat "$WORK/body")"
}

HEALTH='{"jsonrpc":"2.0","id":1,"method":"drive.healthCheck"}'
health_status() { rpc "$HEALTH" | sed -n 's/.*"status":"\([a-z]*\)".*/\1/p'; }

# ---- Start-up: "recovering" while start-up still runs, then "ready" ------
start_core "$WORK/a" LD_PRELOAD="$SHIM" ORVEL_TEST_STARTUP_DELAY_MS=3000 ASAN_OPTIONS=verify_asan_link_order=0
answer=$(rpc "$HEALTH")
expect "health while starting" "$(echo "$answer" | sed 's/"uptimeMs":[0-9]*/"uptimeMs":N/')" \
  '{"jsonrpc":"2.0","id":1,"result":{"status":"recovering","uptimeMs":N,"version":"0.2.13"}}'
wait_for_log "$WORK/a/core.log" "[core] initialized and ready"
expect "health when started" "$(health_status)" "ready"

# ---- HTTP-level answers ---------------------------------------------------
URL="http://127.0.0.1:$PORT"
expect "GET is 405 before the host check" "$(status_body -H 'Host: example.com' "$URL/rpc")" "405 method not allowed"
expect "POST elsewhere is 404" "$(status_body -d "$HEALTH" "$URL/other")" "404 404 page not found"
for host in 'LOCALHOST:1234' '127.0.0.5:80' '[::1]:80' '127.0.0.1'; do
  expect "Host $host accepted" "$(status_body -H "Host: $host" -d "$HEALTH" "$URL/rpc" | cut -c1-3)" "200"
done
for host in 'example.com' 'example.com:80' '[::1]'; do
  expect "Host $host refused" "$(status_body -H "Host: $host" -d "$HEALTH" "$URL/rpc")" "403 forbidden host"
done
expect "empty Host refused" "$(status_body -H 'Host;' -d "$HEALTH" "$URL/rpc")" "403 forbidden host"
expect "cross-site Origin refused" \
  "$(status_body -H 'Origin: https://example.com' -d "$HEALTH" "$URL/rpc")" "403 forbidden origin"
expect "loopback Origin accepted" \
  "$(status_body -H 'Origin: http://localhost:5173' -d "$HEALTH" "$URL/rpc" | cut -c1-3)" "200"

# ---- Connections of another user: 403 "forbidden peer" -----------------------
if [[ $(id -u) -eq 0 ]] && command -v setpriv >/dev/null; then
  as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups curl -s --max-time 10 "$@"; }
  expect "another user's connection refused" \
    "$(as_nobody -o /dev/null -w '%{http_code}' -d "$HEALTH" "$URL/rpc") $(as_nobody -d "$HEALTH" "$URL/rpc")" \
    "403 forbidden peer"
else
  echo "skip another user's connection (needs root and setpriv)"
fi

# ---- The conflict folder and volume archives --------------------------------
SYNC="$WORK/a/ws/Drive"
expect "conflict folder reserved" "$(rpc '{"jsonrpc":"2.0","id":1,"method":"drive.getConflictInfo","params":{}}')" \
  "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"conflictPath\":\"$SYNC/Conflict\"}}"
expect "conflict folder claimed on disk" "$(cat "$SYNC/Conflict/.orvel-drive/conflict-root-owner" | head -1)" \
  "orvel-drive-conflict-root-v1"
ARCHIVE="$SYNC/.Docs_56_0_1234.blk"
mkdir -p "$ARCHIVE/.orvel-drive" "$ARCHIVE/deep/er" "$WORK/outside"
printf '1234_56_0\n' >"$ARCHIVE/.orvel-drive/volume-owner"
echo data >"$ARCHIVE/deep/er/file.txt"
echo keep >"$WORK/outside/keep.txt"
ln -s "$WORK/outside" "$ARCHIVE/deep/outside-link"
expect "archive listed" "$(rpc '{"jsonrpc":"2.0","id":1,"method":"drive.listVolumeArchives","params":{"userId":"56"}}')" \
  '{"jsonrpc":"2.0","id":1,"result":{"items":[{"archiveId":"56:0:1234","volumeName":"Docs","userId":"56","accountId":"0","volumeId":"1234"}]}}'
expect "no archive of another user" \
  "$(rpc '{"jsonrpc":"2.0","id":1,"method":"drive.listVolumeArchives","params":{"userId":"57"}}')" \
  '{"jsonrpc":"2.0","id":1,"result":{"items":[]}}'
DELETE='{"jsonrpc":"2.0","id":2,"method":"drive.deleteVolumeArchive","params":{"userId":"56","accountId":"0","volumeId":"1234"}}'
mkdir "$ARCHIVE.deleting"
expect "delete refused while its deletion name is taken" "$(rpc "$DELETE")" \
  '{"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"local archive path is occupied"}}'
expect "archive untouched" "$(cat "$ARCHIVE/deep/er/file.txt")" "data"
rmdir "$ARCHIVE.deleting"
expect "archive deleted" "$(rpc "$DELETE")" '{"jsonrpc":"2.0","id":2,"result":{"deleted":true}}'
expect "archive and its deletion name gone" "$(ls -A "$SYNC" | grep -c '^\.Docs_56_0_1234\.blk')" "0"
expect "link target outside the sync root spared" "$(cat "$WORK/outside/keep.txt")" "keep"
expect "deleted archive is gone" "$(rpc "$DELETE")" \
  '{"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"file does not exist"}}'

# ---- The JSON-RPC envelope ------------------------------------------------
INVALID_JSON='{"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid json"}}'
head -c 60 <<<'{"jsonrpc":"2.0","id":1,"method":"drive.healthCheck","params":{"pad":"' | tr -d '\n' >"$WORK/big.json"
head -c $((2 * 1024 * 1024)) /dev/zero | tr '\0' 'a' >>"$WORK/big.json"
printf '"}}' >>"$WORK/big.json"
expect "2 MiB body is cut at 1 MiB" "$(rpc "@$WORK/big.json")" "$INVALID_JSON"
expect "batch array" "$(rpc '[{"jsonrpc":"2.0","id":1,"method":"drive.healthCheck"}]')" "$INVALID_JSON"
expect "empty array" "$(rpc '[]')" "$INVALID_JSON"
expect "jsonrpc 1.0" "$(rpc '{"jsonrpc":"1.0","id":7,"method":"drive.healthCheck"}')" \
  '{"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"invalid jsonrpc request"}}'
expect "unknown method, string id" "$(rpc '{"jsonrpc":"2.0","id":"abc","method":"drive.nope"}')" \
  '{"jsonrpc":"2.0","id":"abc","error":{"code":-32601,"message":"method not found: drive.nope"}}'
expect "number id keeps its text" "$(rpc '{"jsonrpc":"2.0","id":1.50,"method":"drive.nope"}')" \
  '{"jsonrpc":"2.0","id":1.50,"error":{"code":-32601,"message":"method not found: drive.nope"}}'
expect "null id" "$(rpc '{"jsonrpc":"2.0","id":null,"method":"drive.nope"}')" \
  '{"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"method not found: drive.nope"}}'
expect "object id" "$(rpc '{"jsonrpc":"2.0","id":{"n": [1, true]},"method":"drive.nope"}')" \
  '{"jsonrpc":"2.0","id":{"n":[1,true]},"error":{"code":-32601,"message":"method not found: drive.nope"}}'
expect "no id, no id in the answer" "$(rpc '{"jsonrpc":"2.0","method":"drive.healthCheck"}' | grep -c '"id"')" "0"
expect "< > & escaped" "$(rpc '{"jsonrpc":"2.0","id":"<&>","method":"a<b>&c"}')" \
  '{"jsonrpc":"2.0","id":"\u003c\u0026\u003e","error":{"code":-32601,"message":"method not found: a\u003cb\u003e\u0026c"}}'
expect "strict params: unknown member" \
  "$(rpc '{"jsonrpc":"2.0","id":3,"method":"drive.listSyncHistory","params":{"limit":1,"bogus":true}}')" \
  '{"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"invalid params: json: unknown field \"bogus\""}}'
# A second value after the params cannot reach a method over HTTP: the
# body is then no longer one JSON object, so the envelope refuses it.
expect "strict params: trailing value" \
  "$(rpc '{"jsonrpc":"2.0","id":4,"method":"drive.listSyncHistory","params":{"limit":1}{"limit":2}}')" "$INVALID_JSON"
expect "strict params: null is all-zero" \
  "$(rpc '{"jsonrpc":"2.0","id":5,"method":"drive.listSyncHistory","params":null}' | cut -c1-41)" \
  '{"jsonrpc":"2.0","id":5,"result":{"items"'

# ---- A broken ledger: "degraded" ------------------------------------------
mv "$WORK/a/orvel-drive/accounts/12_34/core.db" "$WORK/a/moved.db"
expect "health with the ledger file gone" "$(health_status)" "degraded"

# ---- drive.shutdown twice: one shutdown, both answered ---------------------
expect "first drive.shutdown" "$(rpc '{"jsonrpc":"2.0","id":8,"method":"drive.shutdown"}')" \
  '{"jsonrpc":"2.0","id":8,"result":{"ok":true}}'
second=$(rpc '{"jsonrpc":"2.0","id":9,"method":"drive.shutdown","params":{"reason":"again"}}')
[[ -z "$second" ]] && second="(endpoint already closed)"
wait "$CORE_PID"
expect "drive.shutdown exit status" "$?" "0"
expect "one shutdown, first reason" "$(grep -c 'drive.shutdown requested' "$WORK/a/core.log")" "1"
grep -qF '[core] drive.shutdown requested (kit requested shutdown), shutting down' "$WORK/a/core.log"
expect "shutdown reason logged" "$?" "0"
echo "     second drive.shutdown: $second"
CORE_PID=

# ---- SIGTERM while requests run: status 0 within the 5 s budget -----------
# Every conflict folder candidate is taken by a file: no conflict folder.
mkdir -p "$WORK/b/ws/Drive"
touch "$WORK/b/ws/Drive/Conflict"
for i in $(seq 1 99); do touch "$WORK/b/ws/Drive/Conflict ($i)"; done
start_core "$WORK/b"
wait_for_log "$WORK/b/core.log" "[core] initialized and ready"
expect "no conflict folder" "$(rpc '{"jsonrpc":"2.0","id":1,"method":"drive.getConflictInfo"}')" \
  '{"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"conflict directory unavailable: no safe conflict backup directory available"}}'
grep -qF '[core] reserve conflict root failed; conflict backups unavailable: no safe conflict backup directory available' \
  "$WORK/b/core.log"
expect "conflict folder warning logged" "$?" "0"
for i in 1 2 3 4; do
  (while rpc "$HEALTH" >/dev/null; do :; done) &  # until the endpoint is gone
done
sleep 0.5
started=$(date +%s%N)
kill -TERM "$CORE_PID"
wait "$CORE_PID"
status=$?
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
CORE_PID=
wait 2>/dev/null
expect "SIGTERM exit status" "$status" "0"
expect "SIGTERM exit within 5 s" "$([[ $elapsed_ms -le 5000 ]] && echo yes || echo "no (${elapsed_ms} ms)")" "yes"
grep -qF '[core] received signal terminated, shutting down' "$WORK/b/core.log"
expect "signal logged" "$?" "0"

# ---- SIGTERM during start-up: the default action ends the process ----------
start_core "$WORK/e" LD_PRELOAD="$SHIM" ORVEL_TEST_STARTUP_DELAY_MS=3000 ASAN_OPTIONS=verify_asan_link_order=0
kill -TERM "$CORE_PID"
wait "$CORE_PID"
status=$?
CORE_PID=
expect "SIGTERM during start-up: killed by the signal" "$status" "$((128 + 15))"
expect "SIGTERM during start-up: no orderly shutdown" \
  "$(grep -c 'received signal\|initialized and ready' "$WORK/e/core.log")" "0"

# ---- A port already taken: one error line, status 1 ------------------------
start_core "$WORK/c"
wait_for_log "$WORK/c/core.log" "[core] initialized and ready"
taken=$PORT
first_pid=$CORE_PID
env CWD="$WORK/d" DEFAULT_WORKSPACE="$WORK/d/ws" USER_ID=12 ACCOUNT_ID=34 ORVEL_DRIVE_MODE=core-only \
  ORVEL_DRIVE_PORT="$taken" "$BIN" >"$WORK/d.log" 2>&1
expect "port taken exit status" "$?" "1"
expect "port taken: one error line" "$(grep -c 'level=ERROR' "$WORK/d.log")" "1"
expect "port taken: the error" \
  "$(grep 'level=ERROR' "$WORK/d.log" | sed 's/^.*msg="\([^"]*\).*$/\1/')" \
  "[core] start rpc server failed: rpc: listen 127.0.0.1:$taken: listen tcp 127.0.0.1:$taken: bind: Address already in use"
kill -TERM "$first_pid"
wait "$first_pid"
CORE_PID=

if [[ $FAILURES -ne 0 ]]; then
  echo "$FAILURES check(s) failed"
  exit 1
fi
echo "all checks passed"
