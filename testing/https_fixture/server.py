#!/usr/bin/python3
"""An HTTPS server for tests of HTTP clients: a package host and the file
upload API, on python3's http.server over TLS (an independent HTTP/1.1
peer).

Started with --cert, --key (PEM) and --dir (the directory of files it
serves). Events go to standard output as JSON lines: "listening" {port},
"ack" {id[, error]}, "request" {method, path, headers: [[name, value]...],
length, parts}. For a multipart/form-data body, parsed with python3's own
email parser, "parts" lists every part: {name, filename, content_type,
headers: [[name, value]...], size, sha256, text (the content when it is at
most 4096 bytes of UTF-8)}.

Commands on standard input, one JSON object per line, each acknowledged
with its "id":
  {"cmd": "route", "path": P, ...}   how requests for P (without query)
                                     are answered, any method:
     status       the status (default 200, or 302 with "redirect")
     redirect     the Location value
     file         a file under --dir sent as the body
     size         a generated body of that many bytes instead
     body         a literal body (text) instead
     chunked      send the body chunked, without a length
     disposition  a Content-Disposition value
     headers      further [[name, value]...] or {name: value}
     hold         a name: the answer waits until {"cmd": "release",
                  "name": ...} arrives (the request is recorded first)
  {"cmd": "answers", "path": P, "answers": [route...]}
                                     one answer per request, in order; the
                                     last one repeats
  {"cmd": "sync"}                    nothing; its ack comes after every
                                     event written before it
Unknown paths answer 404.
"""

import argparse
import email.parser
import email.policy
import hashlib
import json
import os
import socketserver
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
OUT_LOCK = threading.Lock()
ROUTES = {}  # path -> list of answers; the last repeats
HOLDS = {}  # name -> threading.Event
ARGS = None


def emit(ev, **fields):
    fields["ev"] = ev
    with OUT_LOCK:
        sys.stdout.write(json.dumps(fields) + "\n")
        sys.stdout.flush()


def hold(name):
    with LOCK:
        return HOLDS.setdefault(name, threading.Event())


def parse_parts(content_type, body):
    if not content_type.lower().startswith("multipart/"):
        return None
    raw = b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(raw)
    if not msg.is_multipart():
        return []
    parts = []
    for part in msg.iter_parts():
        payload = part.get_payload(decode=True) or b""
        entry = {
            "name": part.get_param("name", header="content-disposition"),
            "filename": part.get_filename(),
            "content_type": part.get_content_type(),
            "headers": [[k, str(v)] for k, v in part.items()],
            "size": len(payload),
            "sha256": hashlib.sha256(payload).hexdigest(),
        }
        if len(payload) <= 4096:
            try:
                entry["text"] = payload.decode("utf-8")
            except UnicodeDecodeError:
                pass
        parts.append(entry)
    return parts


def pattern(n):
    block = bytes(range(97, 123)) * 2521  # 65546 bytes
    while n > 0:
        chunk = block[: min(n, 65536)]
        n -= len(chunk)
        yield chunk


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?", 1)[0]
        parts = None
        try:
            parts = parse_parts(self.headers.get("Content-Type", ""), body)
        except Exception as e:  # a body python3 cannot parse is recorded as such
            parts = [{"error": str(e)}]
        emit("request", method=self.command, path=self.path,
             headers=[[k, v] for k, v in self.headers.items()], length=len(body), parts=parts)
        with LOCK:
            answers = ROUTES.get(path)
            answer = None
            if answers:
                answer = answers[0]
                if len(answers) > 1:
                    answers.pop(0)
        if answer is None:
            answer = {"status": 404, "body": "not found\n"}
        if "hold" in answer:
            hold(answer["hold"]).wait()
        self.answer(answer)

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any

    def answer(self, a):
        status = a.get("status", 302 if "redirect" in a else 200)
        if "file" in a:
            size = os.path.getsize(os.path.join(ARGS.dir, a["file"]))
            source = self.file_chunks(os.path.join(ARGS.dir, a["file"]))
        elif "size" in a:
            size = a["size"]
            source = pattern(size)
        else:
            data = a.get("body", "").encode("utf-8")
            size = len(data)
            source = iter([data])
        self.send_response(status)
        if "redirect" in a:
            self.send_header("Location", a["redirect"])
        if "disposition" in a:
            self.send_header("Content-Disposition", a["disposition"])
        headers = a.get("headers", [])
        for k, v in headers.items() if isinstance(headers, dict) else headers:
            self.send_header(k, v)
        chunked = a.get("chunked", False)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        try:
            for chunk in source:
                if not chunk:
                    continue
                if chunked:
                    self.wfile.write(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
                else:
                    self.wfile.write(chunk)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    @staticmethod
    def file_chunks(path):
        with open(path, "rb") as f:
            while True:
                chunk = f.read(1 << 20)
                if not chunk:
                    return
                yield chunk


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, addr, handler, context):
        super().__init__(addr, handler)
        self.context = context

    def get_request(self):
        sock, addr = self.socket.accept()
        # The handshake runs in the request's thread, on its first read.
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        pass


def commands():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            cmd = json.loads(line)
        except ValueError as e:
            emit("ack", id=None, error=str(e))
            continue
        try:
            name = cmd.get("cmd")
            with LOCK:
                if name == "route":
                    spec = {k: v for k, v in cmd.items() if k not in ("cmd", "id", "path")}
                    ROUTES[cmd["path"]] = [spec]
                elif name == "answers":
                    ROUTES[cmd["path"]] = list(cmd["answers"])
                elif name == "release":
                    HOLDS.setdefault(cmd["name"], threading.Event()).set()
                elif name == "sync":
                    pass  # its ack follows every event written before it
                else:
                    raise ValueError("unknown command %r" % name)
            emit("ack", id=cmd.get("id"))
        except Exception as e:
            emit("ack", id=cmd.get("id"), error=str(e))
    os._exit(0)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--dir", required=True)
    ARGS = ap.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(ARGS.cert, ARGS.key)
    server = Server(("127.0.0.1", 0), Handler, ctx)
    emit("listening", port=server.server_address[1])
    threading.Thread(target=commands, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
