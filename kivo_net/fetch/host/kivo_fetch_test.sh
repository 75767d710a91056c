#!/bin/bash
# The sample host against the loopback recording server: headers, bodies
# of known and unknown length from standard input, a redirect left alone,
# a cancellation before the answer and a refused URL.
# Usage: kivo_fetch_test.sh <kivo_fetch> <loopback-peers>
set -u
kivo_fetch=$1
peers=$2
coproc PEERS { exec "$peers"; }
trap 'kill -KILL "$PEERS_PID" 2>/dev/null' EXIT
port=
while read -t 60 -r word value <&"${PEERS[0]}"; do
  [[ $word == http ]] && port=$value
  [[ $word == ready ]] && break
done
[[ -n $port ]] || { echo "no server"; exit 1; }
base="http://127.0.0.1:$port"
fail=0
expect() {  # expect <name> <output> <grep pattern>...
  local name=$1 out=$2
  shift 2
  for p in "$@"; do
    grep -qF -- "$p" <<<"$out" || { echo "$name: missing '$p' in:"; echo "$out"; fail=1; }
  done
}

out=$(printf 'hello sample' | "$kivo_fetch" --body -H "x-sample: yes" PUT "$base/echo")
expect "unknown length" "$out" "status: 200" "protocol: http/1.1" "header: x-echo-chunked: 1" \
  "header: x-echo-content-length: -" "hello sample" "result: canceled=0 code=0 message=NULL"

out=$(printf 'hello sample' | "$kivo_fetch" --body-length 12 PUT "$base/echo")
expect "known length" "$out" "header: x-echo-chunked: 0" "header: x-echo-content-length: 12" "hello sample"

out=$("$kivo_fetch" -H "x-sample: yes" -H "X-Sample: last" get "$base/request-headers")
expect "headers" "$out" "x-sample: last" "result: canceled=0 code=0"
grep -q "x-sample: yes" <<<"$out" && { echo "the first of two same-named headers was sent"; fail=1; }

out=$("$kivo_fetch" --no-redirect GET "$base/redirect")
expect "no redirect" "$out" "status: 302" "header: location: /hello"
out=$("$kivo_fetch" GET "$base/redirect")
expect "redirect" "$out" "status: 200" "hello world"

out=$("$kivo_fetch" --cancel-after-ms 50 GET "$base/bytes?n=1&delay_ms=20000")
status=$?
expect "cancel" "$out" "result: canceled=1 code=0 message=Request canceled by user"
[[ $status == 1 ]] || { echo "cancel: status $status"; fail=1; }
grep -q "^status:" <<<"$out" && { echo "cancel: a head was printed"; fail=1; }

out=$("$kivo_fetch" --proxy '"None"' GET "http://127.0.0.1:1/")
expect "refused" "$out" "result: canceled=0 code=-7 message=Request failed: Cronet Error: code=7 / internal_code=-7"

"$kivo_fetch" GET "bad url" 2>/dev/null && { echo "a bad URL was accepted"; fail=1; }
exit $fail
