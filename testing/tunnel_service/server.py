#!/usr/bin/python3
"""A fake tunnel service for reverse tunnel tests, on python3-websockets.

Serves websockets over TLS (--cert, --key) or plain on 127.0.0.1.
--no-subprotocol answers the upgrade without selecting the tunnel
subprotocol; --refuse STATUS refuses every upgrade with that HTTP status;
--silent answers no ping and sends nothing; --record echoes nothing and
puts each message's bytes (as UTF-8, invalid bytes replaced) in its
"message" event as "data". Otherwise every message comes back as it came.

Events on standard output, one JSON line each: "listening" {port},
"handshake" {path, headers: [[name, value], ...]}, "open" {conn},
"message" {conn, len, binary}, "closed" {conn, code, reason} (the close code
the client sent, 1006 for none). Commands on standard input, JSON lines with
an "id", answered by "ack": {"cmd": "send", "text": s} or {"cmd": "send",
"binary_len": n} to every connection, {"cmd": "close", "code": c, "reason":
r}, {"cmd": "drop"} (ends the TCP connection without a close frame).
"""

import argparse
import asyncio
import hashlib
import http
import json
import ssl
import sys

import websockets
import websockets.legacy.server
from websockets.frames import Close

SUBPROTOCOL = "orvel-daemon-tunnel.v1"


def emit(ev, **fields):
    fields["ev"] = ev
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--no-subprotocol", action="store_true")
    ap.add_argument("--refuse", type=int, default=0)
    ap.add_argument("--silent", action="store_true")
    ap.add_argument("--sink", action="store_true")
    ap.add_argument("--record", action="store_true")
    args = ap.parse_args()
    conns = {}
    counter = [0]
    received = {"bytes": 0, "hash": hashlib.sha256()}

    class Protocol(websockets.legacy.server.WebSocketServerProtocol):
        async def pong(self, data=b""):
            if args.silent:
                return
            await super().pong(data)

    async def process_request(path, headers):
        emit("handshake", path=path, headers=[[k, v] for k, v in headers.raw_items()])
        if args.refuse:
            return (http.HTTPStatus(args.refuse), [("Content-Type", "text/plain")], b"refused\n")
        return None

    async def handler(ws, path):
        counter[0] += 1
        cid = counter[0]
        conns[cid] = ws
        emit("open", conn=cid, subprotocol=ws.subprotocol)
        try:
            async for msg in ws:
                data = msg if isinstance(msg, bytes) else msg.encode()
                received["bytes"] += len(data)
                received["hash"].update(data)
                if args.record:
                    emit("message", conn=cid, len=len(msg), binary=isinstance(msg, bytes),
                         data=data.decode("utf-8", "replace"))
                elif not args.sink:
                    emit("message", conn=cid, len=len(msg), binary=isinstance(msg, bytes))
                if not args.silent and not args.sink and not args.record:
                    await ws.send(msg)
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            conns.pop(cid, None)
            try:
                await asyncio.wait_for(ws.wait_closed(), 5)
            except Exception:
                pass
            emit("closed", conn=cid, code=ws.close_code, reason=ws.close_reason)

    async def commands():
        loop = asyncio.get_running_loop()
        reader = asyncio.StreamReader()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        while True:
            line = await reader.readline()
            if not line:
                return
            cmd = json.loads(line)
            err = None
            if cmd["cmd"] == "digest":
                emit("digest", id=cmd.get("id"), bytes=received["bytes"], sha256=received["hash"].hexdigest())
            try:
                for ws in list(conns.values()):
                    if cmd["cmd"] == "send":
                        if "text" in cmd:
                            await ws.send(cmd["text"])
                        elif cmd.get("pattern"):
                            block = bytes(range(256)) * 4096
                            n = cmd["binary_len"]
                            while n > 0:
                                await ws.send(block[:min(n, len(block))])
                                n -= min(n, len(block))
                        else:
                            await ws.send(b"b" * cmd["binary_len"])
                    elif cmd["cmd"] == "close" and cmd["code"] == 1005:
                        # A close frame without a payload (no status code).
                        asyncio.ensure_future(ws.write_close_frame(Close(1005, ""), b""))
                    elif cmd["cmd"] == "close":
                        asyncio.ensure_future(ws.close(cmd["code"], cmd.get("reason", "")))
                    elif cmd["cmd"] == "drop":
                        ws.transport.abort()
            except Exception as e:  # reported to the test
                err = str(e)
            if err:
                emit("ack", id=cmd.get("id"), error=err)
            else:
                emit("ack", id=cmd.get("id"))

    async def run():
        ctx = None
        if args.cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(args.cert, args.key)
        server = await websockets.legacy.server.serve(
            handler, "127.0.0.1", 0, process_request=process_request, ssl=ctx, max_size=None,
            ping_interval=None, compression=None, create_protocol=Protocol,
            subprotocols=None if args.no_subprotocol else [SUBPROTOCOL])
        emit("listening", port=server.sockets[0].getsockname()[1])
        await commands()
        server.close()

    asyncio.run(run())


if __name__ == "__main__":
    main()
