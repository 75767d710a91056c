#!/usr/bin/python3
"""A scriptable websocket gateway for tests, on python3-websockets.

It serves ws:// (or wss:// with --cert/--key) on 127.0.0.1 and ::1 and
speaks pbbp2 frames with its own codec. Commands arrive on standard input
as JSON lines and apply to the newest connection; every command is
answered with {"ev": "ack", "id": ...}. Events go to standard output as
JSON lines: "listening", "upgrade", "frame", "text", "ping", "closed".
"""

import argparse
import asyncio
import base64
import http
import json
import socket
import ssl
import struct
import sys
import time

import websockets
import websockets.exceptions
import websockets.legacy.server

# ---- pbbp2 codec --------------------------------------------------------


def _varint(v):
    v &= (1 << 64) - 1
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def _field_varint(num, v):
    return _varint(num << 3) + _varint(v)


def _field_bytes(num, b):
    return _varint((num << 3) | 2) + _varint(len(b)) + b


def encode_frame(f):
    out = _field_varint(1, f.get("seq", 0)) + _field_varint(2, f.get("log_id", 0))
    out += _field_varint(3, f.get("service", 0)) + _field_varint(4, f.get("method", 0))
    for k, v in f.get("headers", []):
        out += _field_bytes(5, _field_bytes(1, k.encode()) + _field_bytes(2, v.encode()))
    out += _field_bytes(6, f.get("payload_encoding", "").encode())
    out += _field_bytes(7, f.get("payload_type", "").encode())
    if "payload_b64" in f:
        out += _field_bytes(8, base64.b64decode(f["payload_b64"]))
    elif "payload" in f:
        out += _field_bytes(8, f["payload"].encode())
    return out


def _read_varint(b, i):
    v, shift = 0, 0
    while True:
        if i >= len(b) or shift >= 70:
            raise ValueError("truncated varint")
        c = b[i]
        i += 1
        v |= (c & 0x7F) << shift
        shift += 7
        if not c & 0x80:
            return v, i


def decode_frame(b):
    f = {"seq": 0, "log_id": 0, "service": 0, "method": 0, "headers": [], "payload": None}
    i = 0
    while i < len(b):
        tag, i = _read_varint(b, i)
        num, wt = tag >> 3, tag & 7
        if wt == 0:
            v, i = _read_varint(b, i)
            if num in (3, 4, 12) and v >= 1 << 63:
                v -= 1 << 64
            if num in (3, 4, 12) and num != 12:
                v = struct.unpack("<i", struct.pack("<I", v & 0xFFFFFFFF))[0]
            f[{1: "seq", 2: "log_id", 3: "service", 4: "method", 12: "frame_type"}.get(num, "unknown")] = v
        elif wt == 2:
            n, i = _read_varint(b, i)
            if i + n > len(b):
                raise ValueError("truncated bytes")
            val = b[i : i + n]
            i += n
            if num == 6:
                f["payload_encoding"] = val.decode("latin-1")
            elif num == 7:
                f["payload_type"] = val.decode("latin-1")
            elif num == 8:
                f["payload"] = val
        elif wt == 5:
            i += 4
        elif wt == 1:
            i += 8
        else:
            raise ValueError("unsupported wire type %d" % wt)
    return f


# ---- message-channel codec ----------------------------------------------

import hashlib
import os
import subprocess

SERVICE = 33555757


def encode_fragment(f):
    out = _field_bytes(1, f["message_id"]) + _field_varint(2, f["index"]) + _field_varint(3, f["count"])
    out += _field_varint(4, f["total_bytes"]) + _field_bytes(5, f["sha256"]) + _field_bytes(6, f["data"])
    out += _field_varint(7, f["encoding"]) + _field_varint(8, f["message_bytes"])
    if f.get("route") is not None:
        out += _field_varint(9, f["route"][0]) + _field_bytes(10, f["route"][1].encode())
    return out


def decode_fragment(b):
    f, i = {"route_kind": None, "route_key": None}, 0
    names = {1: "message_id", 2: "index", 3: "count", 4: "total_bytes", 5: "sha256", 6: "data", 7: "encoding",
             8: "message_bytes", 9: "route_kind", 10: "route_key"}
    while i < len(b):
        tag, i = _read_varint(b, i)
        num, wt = tag >> 3, tag & 7
        if wt == 0:
            v, i = _read_varint(b, i)
        elif wt == 2:
            n, i = _read_varint(b, i)
            v, i = b[i:i + n], i + n
        else:
            raise ValueError("unsupported wire type %d" % wt)
        f[names.get(num, "unknown")] = v
    return f


def zstd(data, decompress=False):
    args = ["zstd", "-q", "-c"] + (["-d"] if decompress else [])
    return subprocess.run(args, input=data, stdout=subprocess.PIPE, check=True).stdout


def split_message(raw, count=None, use_zstd=False, route=None, max_data=524288):
    """The fragments of one message: the canonical near-equal split of its
    representation (count parts, or the fewest that fit max_data)."""
    rep = zstd(raw) if use_zstd else raw
    n = len(rep)
    if count is None:
        count = max(1, -(-n // max_data))
    base, extra = divmod(n, count)
    mid, digest, parts, off = os.urandom(16), hashlib.sha256(rep).digest(), [], 0
    for i in range(count):
        ln = base + (1 if i < extra else 0)
        parts.append(encode_fragment({"message_id": mid, "index": i, "count": count, "total_bytes": n,
                                      "sha256": digest, "data": rep[off:off + ln], "encoding": 1 if use_zstd else 0,
                                      "message_bytes": len(raw), "route": route}))
        off += ln
    return parts


def frame_of(fragment):
    return encode_frame({"service": SERVICE, "method": 1, "payload_type": "application/protobuf",
                         "payload_encoding": "none", "payload_b64": base64.b64encode(fragment).decode()})


async def send_message(ws, raw, **kw):
    for part in split_message(raw, **kw):
        await ws.send(frame_of(part))


GROUPS = {}


async def reassemble(ws, payload):
    """Records every message the daemon completes and answers it per the
    hello and echo scripts."""
    f = decode_fragment(payload)
    key = bytes(f["message_id"])
    g = GROUPS.setdefault(key, {})
    g[f.get("index", 0)] = f
    count = f.get("count", 1)
    if len(g) < count:
        return
    del GROUPS[key]
    rep = b"".join(bytes(g[i]["data"]) for i in range(count))
    ok = hashlib.sha256(rep).digest() == bytes(f["sha256"])
    raw = zstd(rep, decompress=True) if f.get("encoding", 0) == 1 else rep
    routes = sorted({(p["route_kind"], bytes(p["route_key"]).decode() if p["route_key"] is not None else None)
                     for p in g.values()}, key=str)
    ev = {"ev": "message", "len": len(raw), "count": count, "encoding": f.get("encoding", 0), "sha_ok": ok,
          "routes": [list(r) for r in routes]}
    if len(raw) <= 65536:
        ev["text"] = raw.decode("utf-8", "replace")
    emit(ev)
    try:
        msg = json.loads(raw)
    except ValueError:
        return
    if not isinstance(msg, dict):
        return
    hello = STATE.get("hello")
    if msg.get("method") == "daemon/hello" and hello:
        result = {"protocolVersion": hello.get("version", 2), "gatewayVersion": "fake",
                  "transportCapabilities": {"messageChannelReceiveLimits": hello.get("limits", {
                      "maxEncodedFragmentBytes": 1048513, "maxFragmentDataBytes": 524288,
                      "maxFragmentCount": 32, "maxMessageBytes": 16777216})}}
        if "health_interval_ms" in hello:
            result["healthIntervalMs"] = hello["health_interval_ms"]
        mode = hello.get("mode", "answer")
        rid = msg["id"] + ("-wrong" if mode == "wrong_id" else "")
        answer = json.dumps({"jsonrpc": "2.0", "id": rid, "result": result}, separators=(",", ":")).encode()
        await send_message(ws, answer)
        if mode == "duplicate":
            await send_message(ws, answer)
    elif msg.get("method") == "test/echo" and "id" in msg:
        size = int(msg.get("params", {}).get("size", 0))
        answer = json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": {"data": "e" * size}},
                            separators=(",", ":")).encode()
        await send_message(ws, answer, use_zstd=STATE.get("echo_zstd", False))


# ---- server ----------------------------------------------------------------

STATE = {"status": 101, "options": None, "body": "", "conns": [],
         "key": {"status": 200, "body": "", "logid": None, "delay_ms": 0}}

KEY_PATH = "/api/orvel_brask/resource/get_velmora_key"


def emit(obj):
    obj["t"] = time.monotonic()
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class Protocol(websockets.legacy.server.WebSocketServerProtocol):
    async def pong(self, data=b""):
        # Called for every ping the peer sends, to answer it.
        emit({"ev": "ping", "data": bytes(data).decode("latin-1")})
        return await super().pong(data)


async def answer_key(path, headers):
    # The gateway key endpoint: a plain GET answered from the key script.
    key = STATE["key"]
    emit({
        "ev": "key_request",
        "path": path.split("?", 1)[0],
        "query": path.split("?", 1)[1] if "?" in path else "",
        "headers": [[k, v] for k, v in headers.raw_items()],
    })
    if key["delay_ms"]:
        await asyncio.sleep(key["delay_ms"] / 1000)
    out = [("Content-Type", "application/json"), ("Connection", "close")]
    if key["logid"] is not None:
        out.append(("x-kelvo-logid", key["logid"]))
    return (http.HTTPStatus(key["status"]), out, key["body"].encode())


async def process_request(path, headers):
    if path.split("?", 1)[0].endswith(KEY_PATH):
        return await answer_key(path, headers)
    emit({
        "ev": "upgrade",
        "path": path.split("?", 1)[0],
        "query": path.split("?", 1)[1] if "?" in path else "",
        "headers": [[k, v] for k, v in headers.raw_items()],
        "subprotocols": headers.get_all("Sec-WebSocket-Protocol"),
    })
    if STATE["status"] != 101:
        return (http.HTTPStatus(STATE["status"]), [("Content-Type", "text/plain")], STATE["body"].encode())
    return None


def extra_headers(path, headers):
    if STATE["options"] is not None:
        return [("Handshake-Options", STATE["options"])]
    return []


async def handler(ws, path=None):
    STATE["conns"].append(ws)
    try:
        async for msg in ws:
            if isinstance(msg, str):
                emit({"ev": "text", "text": msg})
                continue
            try:
                f = decode_frame(msg)
            except ValueError as e:
                emit({"ev": "bad_frame", "error": str(e), "len": len(msg)})
                continue
            p = f.pop("payload")
            if STATE.get("channel") and p is not None:
                await reassemble(ws, p)
                continue
            f["ev"] = "frame"
            f["len"] = len(msg)
            f["payload_b64"] = base64.b64encode(p).decode() if p is not None else None
            emit(f)
    except websockets.exceptions.ConnectionClosed:
        pass
    emit({"ev": "closed", "code": ws.close_code, "reason": ws.close_reason})


def newest():
    return STATE["conns"][-1] if STATE["conns"] else None


async def run_command(cmd):
    op = cmd["op"]
    ws = newest()
    if op == "handshake":
        STATE["status"] = cmd.get("status", 101)
        STATE["options"] = cmd.get("options")
        STATE["body"] = cmd.get("body", "")
    elif op == "key":
        STATE["key"] = {"status": cmd.get("status", 200), "body": cmd.get("body", ""),
                        "logid": cmd.get("logid"), "delay_ms": cmd.get("delay_ms", 0)}
    elif op == "channel":
        # From now on inbound frames are reassembled into "message" events
        # (no "frame" events) and answered per the scripts.
        STATE["channel"] = True
        STATE["hello"] = cmd.get("hello")
        STATE["echo_zstd"] = cmd.get("echo_zstd", False)
    elif op == "send_message":
        route = cmd.get("route")
        await send_message(ws, cmd["text"].encode(), count=cmd.get("count"), use_zstd=cmd.get("zstd", False),
                           route=tuple(route) if route else None)
    elif op == "send_request":
        # A request with the given params, or of about "size" bytes: its
        # params carry a pad.
        params = cmd["params"] if "params" in cmd else {"pad": "p" * cmd.get("size", 0)}
        text = json.dumps({"jsonrpc": "2.0", "id": cmd["rid"], "method": cmd["method"],
                           "params": params}, separators=(",", ":"))
        await send_message(ws, text.encode(), use_zstd=cmd.get("zstd", False))
    elif op == "send":
        for f in cmd.get("frames", []):
            await ws.send(encode_frame(f))
    elif op == "send_text":
        await ws.send(cmd["text"])
    elif op == "send_raw":
        try:
            await ws.send(b"x" * cmd["size"])
        except websockets.exceptions.ConnectionClosed:
            pass  # a client refusing the message may close before it is all sent
    elif op == "send_every":
        async def tick(ws=ws, f=cmd["frame"], n=cmd["count"], ms=cmd["ms"]):
            for _ in range(n):
                try:
                    await ws.send(encode_frame(f))
                except websockets.exceptions.ConnectionClosed:
                    return
                await asyncio.sleep(ms / 1000)
        asyncio.get_running_loop().create_task(tick())
    elif op == "stop_reading":
        ws.transport.pause_reading()
    elif op == "close":
        asyncio.get_running_loop().create_task(ws.close(cmd.get("code", 1000), cmd.get("reason", "")))
    elif op == "drop":
        # "half": only the write side ends; what the daemon still sends is
        # read and recorded until it closes its end.
        if cmd.get("half"):
            ws.transport.write_eof()
        else:
            ws.transport.close()
        emit({"ev": "dropped"})
    elif op == "reset":
        sock = ws.transport.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        ws.transport.abort()
    else:
        raise ValueError("unknown op " + op)


async def read_commands():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            return
        cmd = json.loads(line)
        try:
            await run_command(cmd)
            emit({"ev": "ack", "id": cmd.get("id")})
        except Exception as e:  # reported to the test, which fails on it
            emit({"ev": "ack", "id": cmd.get("id"), "error": repr(e)})


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
    server = await websockets.serve(
        handler, ["127.0.0.1", "::1"], 0, ssl=ctx, subprotocols=["pbbp2"], process_request=process_request,
        extra_headers=extra_headers, max_size=None, ping_interval=None, compression=None,
        create_protocol=Protocol)
    ports = {s.family: s.getsockname()[1] for s in server.sockets}
    emit({"ev": "listening", "port": ports.get(socket.AF_INET, 0), "port6": ports.get(socket.AF_INET6, 0)})
    await read_commands()
    server.close()


asyncio.run(main())
