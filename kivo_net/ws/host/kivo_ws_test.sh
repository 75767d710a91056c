#!/bin/bash
# The sample host against the python3-websockets server: a line of standard
# input comes back as a push, the host's header reaches the handshake.
# Usage: kivo_ws_test.sh <kivo_ws> <server.py>
set -u
kivo_ws=$1
server=$2
coproc SERVER { exec /usr/bin/python3 "$server" --mode echo; }
trap 'kill "$SERVER_PID" 2>/dev/null' EXIT
read -t 60 -r listening <&"${SERVER[0]}" || { echo "no server"; exit 1; }
port=$(sed -n 's/.*"port": \([0-9]*\).*/\1/p' <<<"$listening")
coproc WS { exec "$kivo_ws" -H "x-sample: yes" "ws://127.0.0.1:$port/sample" 2>&1; }
read -t 60 -r handshake <&"${SERVER[0]}" || { echo "no handshake"; exit 1; }
grep -q '"x-sample", "yes"' <<<"$handshake" || { echo "header missing: $handshake"; exit 1; }
connected=0
pushed=0
while read -t 60 -r line <&"${WS[0]}"; do
  echo "$line"
  if [[ $line == "connection: 0" && $connected == 0 ]]; then
    connected=1
    echo "hello sample" >&"${WS[1]}"
  fi
  if [[ $line == "push: hello sample" ]]; then
    pushed=1
    break
  fi
done
exec {WS[1]}>&-
wait "$WS_PID"
status=$?
[[ $pushed == 1 && $status == 0 ]] || { echo "pushed=$pushed status=$status"; exit 1; }
