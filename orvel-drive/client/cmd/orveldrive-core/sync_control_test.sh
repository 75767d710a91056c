#!/usr/bin/env bash
# The sync control and failure retry methods over real HTTP (curl) against
# a running orveldrive-core in full mode, with the device subscription on
# the fake backend gateway and the ledger seeded with sqlite3.
#
#   sync_control_test.sh <orveldrive-core binary> <fake-backend binary>
set -uo pipefail

BIN=$1
FAKE=$2
WORK=$(mktemp -d -t orveldrive-synccontrol.XXXXXX)
CORE_PID=
FAKE_PID=
FAILURES=0
cleanup() {
  if [[ -n "$CORE_PID" ]] && kill -0 "$CORE_PID" 2>/dev/null; then kill -KILL "$CORE_PID"; fi
  if [[ -n "$FAKE_PID" ]] && kill -0 "$FAKE_PID" 2>/dev/null; then
    kill -TERM "$FAKE_PID"
    wait "$FAKE_PID" 2>/dev/null
  fi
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

# The fake gateway, its port on the first line of its output.
coproc FAKE_PROC { exec "$FAKE" --request-log "$WORK/requests.log" --volumes-file "$WORK/volumes.json"; }
FAKE_PID=$FAKE_PROC_PID
read -r -t 30 FAKE_PORT <&"${FAKE_PROC[0]}" || { echo "fake-backend did not start"; exit 1; }

DIR=$WORK/data
WS=$WORK/ws
DB=$DIR/orvel-drive/accounts/12_34/core.db

start_core() {
  mkdir -p "$DIR"
  env CWD="$DIR" DEFAULT_WORKSPACE="$WS" USER_ID=12 ACCOUNT_ID=34 ORVEL_DRIVE_MODE=full DEVICE_ID=dev-e2e \
    ORVEL_DRIVE_QUON_BASE_URL="http://127.0.0.1:$FAKE_PORT" ORVEL_COOKIE="sid=s1" ORVEL_DRIVE_PORT=0 \
    "$BIN" >>"$DIR/core.log" 2>&1 &
  CORE_PID=$!
  for _ in $(seq 1 600); do
    if grep -q "\[core\] initialized and ready" "$DIR/core.log"; then
      PORT=$(sed -n 's/.*\[rpc\] listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$DIR/core.log" | tail -1)
      return 0
    fi
    kill -0 "$CORE_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "orveldrive-core did not start:"
  cat "$DIR/core.log"
  exit 1
}
stop_core() {
  kill -TERM "$CORE_PID"
  wait "$CORE_PID" 2>/dev/null
  CORE_PID=
  : >"$DIR/core.log"
}
rpc() {  # method params -> the answer body
  curl -s --max-time 60 -H 'Content-Type: application/json' \
    --data-binary "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"$1\",\"params\":$2}" "http://127.0.0.1:$PORT/rpc"
}
field() {  # json path (jq syntax)
  /usr/bin/python3 -c 'import json,sys; v=json.load(sys.stdin); 
for k in sys.argv[1].split("."):
    v = v[int(k)] if isinstance(v, list) else v.get(k) if isinstance(v, dict) else None
print(json.dumps(v, ensure_ascii=False, separators=(",", ":")))' "$1"
}
subscription_calls() { grep -c "device_subscription/get" "$WORK/requests.log" || true; }

# ---- Not granted yet: the device is held --------------------------------
start_core
expect "the backend was asked once at start" "$(subscription_calls)" "1"
answer=$(rpc drive.getDeviceSyncStatus '{}')
expect "device held" "$(echo "$answer" | field result)" '{"enabled":false,"status":"not_enabled"}'
answer=$(rpc drive.setDeviceSync '{"enabled":true}')
expect "device granted on request" "$(echo "$answer" | field result)" '{"enabled":true}'
answer=$(rpc drive.getDeviceSyncStatus '{}')
expect "granted device, no volumes" "$(echo "$answer" | field result)" \
  '{"enabled":true,"status":"synced","rootStatus":"healthy"}'
stop_core

# ---- Seeded ledger: bindings, switches, root states, queues, failures ----
# The backend lists the three bound volumes from here on.
cat >"$WORK/volumes.json" <<JSON
[{"volume_id": 1, "name": "one", "prefix_path": "p1", "account_id": 34},
 {"volume_id": 2, "name": "two", "prefix_path": "p2", "account_id": 34},
 {"volume_id": 3, "name": "three", "prefix_path": "p3", "account_id": 34}]
JSON
mkdir -p "$WS/Drive/one" "$WS/Drive/two" "$WS/Drive/three"
sqlite3 "$DB" <<SQL
INSERT INTO volume_bindings(volume_id, volume_name, local_root, enabled, status, created_at, updated_at) VALUES
  ('1', 'one', '$WS/Drive/one', 1, 'active', 1, 1),
  ('2', 'two', '$WS/Drive/two', 1, 'active', 2, 2),
  ('3', 'three', '$WS/Drive/three', 1, 'active', 3, 3);
INSERT OR REPLACE INTO device_config(key, value, updated_at) VALUES
  ('sync.volume_enabled', '["1","2"]', 1),
  ('sync.volume_root_owner_migrated.v1', '1', 1),
  ('sync.volume_root_state_migrated.v1', '1', 1);
INSERT OR REPLACE INTO volume_queue_stats(volume_id, pending_upload_count, pending_apply_count, upload_error_count)
  VALUES ('1', 0, 3, 0), ('2', 0, 0, 0);
SQL
for i in $(seq 0 9); do
  sqlite3 "$DB" "INSERT INTO sync_failures(task_id, history_id, volume_id, logical_path, kind, op, direction, source,
    error_code, error_message, state, first_failed_at, updated_at) VALUES ('upload:t$i', 'upload:t$i', '2', 'f$i',
    'file', 'upsert', 'upload', 'local', 'e', 'boom', 'failed', 5, 5)"
done
sqlite3 "$DB" "INSERT INTO sync_failures(task_id, history_id, volume_id, logical_path, kind, op, direction, source,
  error_code, error_message, state, first_failed_at, updated_at) VALUES
  ('upload:c', 'upload:c', '2', 'c', 'file', 'upsert', 'upload', 'local', 'version_conflict', 'x', 'failed', 5, 6),
  ('upload:r', 'upload:r', '2', 'r', 'file', 'upsert', 'upload', 'local', 'e', 'x', 'retrying', 5, 6),
  ('upload:off', 'upload:off', '3', 'o', 'file', 'upsert', 'upload', 'local', 'e', 'x', 'failed', 5, 6),
  ('upload:gone', 'upload:gone', '9', 'g', 'file', 'upsert', 'upload', 'local', 'e', 'x', 'failed', 5, 6)"

start_core
# Folders without their owner marker are reported as changed ("tampered").
answer=$(rpc drive.getDeviceSyncStatus '{}')
expect "changed volume folders: device sync_failed" "$(echo "$answer" | field result)" \
  '{"enabled":true,"status":"sync_failed","rootStatus":"healthy"}'
answer=$(rpc drive.batchGetVolumeSyncStatus '{}')
expect "changed volume folder" "$(echo "$answer" | field result.items.0.status),$(echo "$answer" | field result.items.0.rootStatus),$(echo "$answer" | field result.items.0.errorCode)" \
  '"sync_failed","tampered","local_volume_root_tampered"'
expect "three volumes" "$(echo "$answer" | field result.items | /usr/bin/python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')" "3"
expect "volume 3 switched off" "$(echo "$answer" | field result.items.2.status)" '"not_enabled"'
expect "volume 1 local path" "$(echo "$answer" | field result.items.0.localPath)" "\"$WS/Drive/one\""

sqlite3 "$DB" "INSERT OR REPLACE INTO volume_root_states(volume_id, root_status, error_code, error_message, updated_at)
  VALUES ('2', 'missing', 'root_missing', 'folder gone', 1)"
answer=$(rpc drive.getVolumeSyncStatus '{"volumeId":"2"}')
expect "unhealthy volume root" "$(echo "$answer" | field result)" \
  "{\"volumeId\":\"2\",\"localPath\":\"$WS/Drive/two\",\"enabled\":true,\"status\":\"sync_failed\",\"rootStatus\":\"missing\",\"errorCode\":\"root_missing\",\"errorMessage\":\"folder gone\"}"
answer=$(rpc drive.getVolumeSyncStatus '{"volumeId":"42"}')
expect "unbound volume" "$(echo "$answer" | field result)" '{"volumeId":"42","enabled":false,"status":"not_enabled"}'

# ---- Failure retry ------------------------------------------------------
# Volume 9 is neither bound nor listed by the backend: its failure went
# with the first authoritative listing.
expect "failure of an unknown volume removed" \
  "$(sqlite3 "$DB" "SELECT count(*) FROM sync_failures WHERE task_id = 'upload:gone'")" "0"
before=$(subscription_calls)
answer=$(rpc drive.retrySyncFailures '{"all":true}')
expect "retry all: counts" "$(echo "$answer" | field result.acceptedCount),$(echo "$answer" | field result.skippedCount)" \
  "0,12"
reasons=$(echo "$answer" | /usr/bin/python3 -c 'import json,sys; r=json.load(sys.stdin)["result"]["items"]
print(" ".join(sorted(set(i["historyId"].split(":")[1].rstrip("0123456789") + "=" + i.get("reason","") for i in r))))')
expect "retry all: reasons" "$reasons" "c=not_retryable off=sync_disabled t=worker_unavailable"
expect "ten failures of one volume: one gate" "$(( $(subscription_calls) - before ))" "2"
expect "switched-off volume relabelled" \
  "$(sqlite3 "$DB" "SELECT state || '/' || error_code FROM sync_failures WHERE task_id = 'upload:off'")" \
  "failed/sync_disabled"
expect "untouched failures" \
  "$(sqlite3 "$DB" "SELECT group_concat(state || '/' || error_code, ' ') FROM sync_failures WHERE task_id IN ('upload:c', 'upload:r', 'upload:t0', 'upload:gone') ORDER BY task_id")" \
  "failed/version_conflict retrying/e failed/e"
answer=$(rpc drive.retrySyncFailures '{"historyIds":["upload:r","nope","upload:r"]}')
expect "by id" "$(echo "$answer" | field result)" \
  '{"items":[{"historyId":"upload:r","accepted":false,"skipped":true,"reason":"retrying"},{"historyId":"nope","accepted":false,"skipped":true,"reason":"not_found"}],"acceptedCount":0,"skippedCount":2}'

# ---- Device switched off on the backend ---------------------------------
answer=$(rpc drive.setDeviceSync '{"enabled":false}')
expect "device switched off" "$(echo "$answer" | field result)" '{"enabled":false}'
expect "switched-off device status" "$(rpc drive.getDeviceSyncStatus '{}' | field result.status)" '"not_enabled"'
answer=$(rpc drive.retrySyncFailures '{"historyIds":["upload:t1"]}')
expect "retry with the device off" "$(echo "$answer" | field result.items.0.reason)" '"sync_disabled"'
stop_core

if [[ $FAILURES -ne 0 ]]; then
  echo "$FAILURES check(s) failed"
  exit 1
fi
echo "all checks passed"
