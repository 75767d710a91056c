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


# ---- server ----------------------------------------------------------------

STATE = {"status": 101, "options": None, "body": "", "conns": []}


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class Protocol(websockets.legacy.server.WebSocketServerProtocol):
    async def pong(self, data=b""):
        # Called for every ping the peer sends, to answer it.
        emit({"ev": "ping", "data": bytes(data).decode("latin-1")})
        return await super().pong(data)


async def process_request(path, headers):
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
    elif op == "send":
        for f in cmd.get("frames", []):
            await ws.send(encode_frame(f))
    elif op == "send_text":
        await ws.send(cmd["text"])
    elif op == "send_raw":
        await ws.send(b"x" * cmd["size"])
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
        ws.transport.close()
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
