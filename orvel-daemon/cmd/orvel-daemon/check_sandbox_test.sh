#!/usr/bin/env bash
# The sandbox self-check of the built daemon: one JSON line, status 0, and
# no probe directory left in TMPDIR. Where the sandbox cannot be made here
# (no user namespaces), the check must say so with status 4; under CI=true
# that counts as a failure.
set -uo pipefail
daemon="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
out="$(TMPDIR="$tmp" "$daemon" --check-sandbox)"
status=$?
if [ -n "$(ls -A "$tmp")" ]; then
  echo "probe directory left behind: $(ls -A "$tmp")"
  exit 1
fi
if [ "$status" -eq 0 ]; then
  [ "$out" = '{"ready":true,"backend":"macos-seatbelt"}' ] || { echo "unexpected output: $out"; exit 1; }
  exit 0
fi
expected='{"ready":false,"backend":"macos-seatbelt","errorCode":"probe_execution_failed","error":"sandbox probe did not complete successfully"}'
[ "$status" -eq 4 ] && [ "$out" = "$expected" ] || { echo "status $status, output: $out"; exit 1; }
if [ "${CI:-}" = "true" ]; then
  echo "sandbox not ready under CI: $out"
  exit 1
fi
echo "sandbox not available here: $out"
exit 0
