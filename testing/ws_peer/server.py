#!/usr/bin/python3
"""A websocket server for tests of websocket clients, on python3-websockets.

Modes (--mode):
  echo         every message comes back as it came (binary or text)
  push         sends --push (bytes) on connect, then echoes
  close_after  echoes, then closes (1000) after --n messages
  refuse       refuses the handshake with HTTP --status
  headers      sends the handshake's headers as a JSON message on connect,
               then echoes
Plain, or TLS with --cert and --key. Events go to standard output as JSON
lines: "listening" {port}, "handshake" {path, headers: [[name, value]...]},
"message" {len}, "closed". Commands on standard input, one per line:
"drop" ends every connection without a close frame, "close" closes every
connection with 1000.
"""

import argparse
import asyncio
import http
import json
import ssl
import sys

import websockets
import websockets.legacy.server


def emit(ev, **fields):
    fields["ev"] = ev
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", default="echo")
    ap.add_argument("--n", type=int, default=1)
    ap.add_argument("--push", default="hello")
    ap.add_argument("--status", type=int, default=403)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    conns = set()

    async def process_request(path, headers):
        emit("handshake", path=path, headers=[[k, v] for k, v in headers.raw_items()])
        if args.mode == "refuse":
            return (http.HTTPStatus(args.status), [("Content-Type", "text/plain")], b"refused\n")
        return None

    async def handler(ws, path):
        conns.add(ws)
        try:
            if args.mode == "push":
                await ws.send(args.push.encode())
            elif args.mode == "headers":
                await ws.send(json.dumps([[k, v] for k, v in ws.request_headers.raw_items()]))
            count = 0
            async for msg in ws:
                emit("message", len=len(msg))
                try:
                    await ws.send(msg)
                except websockets.exceptions.ConnectionClosed:
                    # The client's close frame came after this message: the
                    # ones before it are still read (and counted), not echoed.
                    continue
                count += 1
                if args.mode == "close_after" and count >= args.n:
                    await ws.close(1000, "enough")
                    break
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            conns.discard(ws)
            emit("closed")

    async def commands():
        loop = asyncio.get_running_loop()
        reader = asyncio.StreamReader()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        while True:
            line = await reader.readline()
            if not line:
                return
            cmd = line.decode().strip()
            for ws in list(conns):
                if cmd == "drop":
                    ws.transport.abort()
                elif cmd == "close":
                    await ws.close(1000, "bye")
            emit("ack", cmd=cmd)

    async def run():
        ctx = None
        if args.cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(args.cert, args.key)
        server = await websockets.legacy.server.serve(
            handler, "127.0.0.1", 0, process_request=process_request, ssl=ctx, max_size=None,
            ping_interval=None, compression=None)
        emit("listening", port=server.sockets[0].getsockname()[1])
        await commands()
        server.close()

    asyncio.run(run())


if __name__ == "__main__":
    main()
