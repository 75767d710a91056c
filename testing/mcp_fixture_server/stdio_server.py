#!/usr/bin/python3
"""A scripted stdio MCP server for tests that start real server processes.

Usage: stdio_server.py DATA_DIR [MODE,MODE...]

It answers the legacy handshake ("server/discover" is not understood, so
clients fall back to "initialize"), tools/list, tools/call and ping, and
appends every line it reads to DATA_DIR/lines.log and its process id to DATA_DIR/pids. Modes:
  exit-after-list   exit right after answering tools/list
  notify-at-start   send a log notification once initialized
  ping-at-start     send a ping request once initialized
  alternate         another catalogue on every second start (a counter in
                    DATA_DIR/starts)
  hang              never answer tools/list
  late              answer tools/call after 0.5 s
  ignore-cancel     keep answering a call that was cancelled
  progress          send progress for the call's token before answering
  notify-between    send a notification after answering a call
  exit-mid-call     exit on tools/call without answering
  ignore-term       ignore SIGTERM
  silent            never answer tools/call
  input-required    answer tools/call with a multi-round-trip result
  progress-other    send progress for another token before answering
  jitter            wait up to 20 ms before answering tools/call
  slow              answer tools/call after 2 s
A tools/call of a tool not in the catalogue gets a -32602 error.
"""
import json
import os
import random
import signal
import sys
import time


def main():
    data = sys.argv[1] if len(sys.argv) > 1 else "."
    modes = set(sys.argv[2].split(",")) if len(sys.argv) > 2 and sys.argv[2] else set()
    if "ignore-term" in modes:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    os.makedirs(data, exist_ok=True)
    log = open(os.path.join(data, "lines.log"), "a", buffering=1)
    with open(os.path.join(data, "pids"), "a") as f:
        f.write("%d\n" % os.getpid())

    def send(msg):
        sys.stdout.write(json.dumps(msg, separators=(",", ":")) + "\n")
        sys.stdout.flush()

    alternate = False
    cancelled = set()
    for line in sys.stdin:
        log.write(line if line.endswith("\n") else line + "\n")
        try:
            msg = json.loads(line)
        except ValueError:
            continue
        method, mid = msg.get("method"), msg.get("id")
        if method == "server/discover" and mid is not None:
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "Method not found"}})
        elif method == "initialize":
            if "alternate" in modes:
                path = os.path.join(data, "starts")
                n = int(open(path).read() or "0") if os.path.exists(path) else 0
                with open(path, "w") as f:
                    f.write(str(n + 1))
                alternate = n % 2 == 1
            version = (msg.get("params") or {}).get("protocolVersion", "2025-11-25")
            send({"jsonrpc": "2.0", "id": mid, "result": {
                "protocolVersion": version, "capabilities": {"tools": {}},
                "serverInfo": {"name": "fixture", "version": "1"}}})
        elif method == "notifications/initialized":
            if "notify-at-start" in modes:
                send({"jsonrpc": "2.0", "method": "notifications/message",
                      "params": {"level": "info", "data": "hello"}})
            if "ping-at-start" in modes:
                send({"jsonrpc": "2.0", "id": "srv-1", "method": "ping"})
        elif method == "notifications/cancelled":
            cancelled.add(json.dumps((msg.get("params") or {}).get("requestId")))
        elif method == "tools/list":
            if "hang" in modes:
                continue
            name = "echo2" if alternate else "echo"
            send({"jsonrpc": "2.0", "id": mid, "result": {
                "tools": [{"name": name, "inputSchema": {"type": "object"}}]}})
            if "exit-after-list" in modes:
                return
        elif method == "tools/call":
            if "exit-mid-call" in modes:
                return
            if "silent" in modes:
                continue
            params = msg.get("params") or {}
            if params.get("name") not in ("echo2" if alternate else "echo",):
                send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32602, "message": "Unknown tool",
                                                             "data": {"name": params.get("name")}}})
                continue
            if "input-required" in modes:
                send({"jsonrpc": "2.0", "id": mid, "result": {"resultType": "input_required", "content": []}})
                continue
            if "progress-other" in modes:
                send({"jsonrpc": "2.0", "method": "notifications/progress",
                      "params": {"progressToken": "someone-else", "progress": 0.5}})
            if "jitter" in modes:
                time.sleep(random.random() * 0.02)
            token = ((msg.get("params") or {}).get("_meta") or {}).get("progressToken")
            if "progress" in modes and token is not None:
                send({"jsonrpc": "2.0", "method": "notifications/progress",
                      "params": {"progressToken": token, "progress": 0.5}})
            if "late" in modes:
                time.sleep(0.5)
            if "slow" in modes:
                time.sleep(2)
            if json.dumps(mid) in cancelled and "ignore-cancel" not in modes:
                continue
            send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": "ok"}]}})
            if "notify-between" in modes:
                send({"jsonrpc": "2.0", "method": "notifications/message",
                      "params": {"level": "info", "data": "between"}})
        elif method == "ping" and mid is not None:
            send({"jsonrpc": "2.0", "id": mid, "result": {}})
        elif mid is not None and method is not None:
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "Method not found"}})


if __name__ == "__main__":
    main()
