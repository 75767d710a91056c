#!/usr/bin/env python3
"""Reads quelmlog files written through the C interface by an independent
implementation of the format (Python's zlib and the cryptography package)
and checks that every record comes back, in its file and page.

Usage: reader_test.py <path of plainlog_host>
"""
import base64
import datetime
import hashlib
import os
import struct
import subprocess
import sys
import tempfile
import zlib

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
from cryptography.hazmat.primitives import serialization

FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what)


def u32(b, at):
    return struct.unpack_from("<I", b, at)[0]


def read_file(path, private_key):
    b = open(path, "rb").read()
    assert len(b) >= 152, "short file"
    assert b[0:4] == b"QmfH" and b[4:8] == b"\0\0\0\0", "bad file header"
    blocks, slots, off = [], [], 8
    while True:
        blk = b[off:off + 144]
        assert len(blk) == 144 and blk[0:4] == b"Qptb", "bad table block at %d" % off
        assert blk[136:144] == b"\0" * 8, "table block tail not zero"
        blocks.append(off)
        for s in range(32):
            v = u32(blk, 8 + 4 * s)
            if v:
                slots.append(v)
        nxt = u32(blk, 4)
        if nxt == 0:
            break
        assert nxt > off, "table chain goes backwards"
        off = nxt
    pages = []
    for i, start in enumerate(slots):
        ends = [len(b)] + [s for s in slots[i + 1:i + 2]] + [t for t in blocks if t >= start and t != 8]
        end = min(ends)
        if end == start:
            pages.append(None)
            continue
        h = b[start:end]
        assert h[0:4] == b"QMPG", "bad page magic"
        assert h[4:6] == b"\0\0" and h[17:20] == b"\0\0\0", "reserved page bytes not zero"
        compression, scheme = h[6], h[7]
        (page_time,) = struct.unpack_from("<q", h, 8)
        n = h[16]
        version = h[20:20 + n].decode()
        data = h[20 + n:]
        epk = b""
        if scheme == 1:
            epk, data = data[:32], data[32:]
            shared = private_key.exchange(X25519PublicKey.from_public_bytes(epk))
            km = hashlib.shake_128(shared).digest(44)
            dec = Cipher(algorithms.ChaCha20(km[:32], b"\0\0\0\0" + km[32:44]), mode=None).decryptor()
            data = dec.update(data)
        else:
            assert scheme == 0, "unknown scheme"
        raw = data
        if compression == 1:
            raw = zlib.decompressobj(-15).decompress(data)
        else:
            assert compression == 0
        pages.append({"time": page_time, "version": version, "scheme": scheme, "compression": compression,
                      "epk": epk, "stream": data, "records": raw.decode()})
    return pages


class Host:
    def __init__(self, exe):
        self.p = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def run(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().strip()

    def close(self):
        self.p.stdin.close()
        check(self.p.wait() == 0, "host exit status")


def day_name(name, index, t):
    d = datetime.datetime.fromtimestamp(t, datetime.timezone.utc)
    return "%s-%d-%d-%d-%d.quelmlog" % (name, index, d.year, d.month, d.day)


def midnight(t):
    return t - t % 86400


def main():
    exe = sys.argv[1]
    key = X25519PrivateKey.generate()
    pub = base64.b64encode(key.public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)).decode()
    with tempfile.TemporaryDirectory() as d:
        import time
        now = int(time.time())
        tomorrow = midnight(now) + 86400
        a, b = Host(exe), Host(exe)
        check(a.run("open %s app 1.0 k1 %s" % (d, pub)) == "0 0", "process A opens index 0")
        check(b.run("open %s app 1.0 k1 %s" % (d, pub)) == "0 0", "process B opens")
        check(a.run("open %s app 1.0 k1 %s" % (d, pub)) == "0 1", "process A opens a second handle")
        check(a.run("open %s plain - - -" % d) == "0 2", "plain writer opens")
        expected = {}

        def write(host, h, t, text, fname, cmd="write"):
            check(host.run("%s %d %d %s" % (cmd, h, t, text)) == "0 0", "%s %s" % (cmd, text))
            expected.setdefault(fname, []).append(text + "\n")

        write(a, 0, now, "a0 today", day_name("app", 0, now))
        write(a, 0, now - 2 * 86400, "a0 two days ago", day_name("app", 0, now))
        write(b, 0, now, "b0 today", day_name("app", 1, now))
        write(a, 1, now, "a1 today", day_name("app", 2, now))
        write(a, 0, tomorrow + 1800, "a0 tomorrow 00:30", day_name("app", 0, tomorrow))
        write(a, 0, tomorrow + 2 * 3600, "a0 tomorrow 02:00", day_name("app", 0, tomorrow), "write2")
        write(a, 0, tomorrow + 6 * 3600, "a0 tomorrow 06:00 new page", day_name("app", 0, tomorrow))
        write(b, 0, tomorrow + 7 * 3600, "b0 tomorrow 07:00", day_name("app", 1, tomorrow))
        write(a, 2, now, "plain today", day_name("plain", 0, now))
        for i in range(200):
            write(a, 0, tomorrow + 7 * 3600 + i, "a0 bulk %d %s" % (i, "x" * (i * 37 % 500)), day_name("app", 0, tomorrow),
                  "write2" if i % 2 else "write")
        check(a.run("flush 0") == "0 0", "flush")
        check(a.run("mask see /Users/alice/x") == "see /Users/*****/x", "mask through the host")
        for h in range(3):
            a.run("close %d" % h)
        b.run("close 0")
        a.close()
        b.close()

        files = sorted(os.listdir(d))
        check(files == sorted(expected), "files %s, want %s" % (files, sorted(expected)))
        for fname, records in expected.items():
            pages = read_file(os.path.join(d, fname), key)
            got = "".join(p["records"] for p in pages if p)
            check(got == "".join(records), "records of %s" % fname)
            for p in pages:
                if not p:
                    continue
                if fname.startswith("app"):
                    check(p["version"] == "1.0/k1" and p["scheme"] == 1, "encrypted page header of %s" % fname)
                else:
                    check(p["version"] == "0.0" and p["scheme"] == 0, "plain page header of %s" % fname)
                check(p["compression"] == 1, "compression mark")
                check(p["stream"].endswith(b"\0\0\xff\xff"), "page of %s ends with a sync marker" % fname)
        tomorrow_pages = [p for p in read_file(os.path.join(d, day_name("app", 0, tomorrow)), key) if p]
        check([p["time"] for p in tomorrow_pages] == [tomorrow + 1800, tomorrow + 6 * 3600],
              "page times of tomorrow's file")
        check(len({p["epk"] for p in tomorrow_pages}) == len(tomorrow_pages), "each page has its own ephemeral key")
    if FAILURES:
        print("%d failures" % len(FAILURES))
        return 1
    print("all records read back")
    return 0


if __name__ == "__main__":
    sys.exit(main())
