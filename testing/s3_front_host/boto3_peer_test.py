#!/usr/bin/python3
"""Debian's boto3 as a real S3 peer of the S3 front: path-style requests
with arbitrary keys against s3_front_host (HEAD, ranged GET, a missing key,
and a 1 GiB GET whose streaming must not grow the host's memory)."""

import os
import sys
import tempfile
import threading

import boto3
import botocore
from botocore.config import Config

import peer_host

HOST_BIN = sys.argv[1]
BIG = 1 << 30
RSS_LIMIT = 64 << 20


def pattern(offset, n):
    return bytes(97 + (i % 26) for i in range(offset, offset + n))


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


def main():
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)
            print("FAIL:", what, flush=True)

    with tempfile.TemporaryDirectory() as tmp:
        state = {
            "mount_root": "mnt",
            "volumes": [{
                "id": 7, "name": "docs", "prefix": "vol7",
                "objects": {"hello.txt": "hello world\n", "dir/a.txt": "a"},
                "generated": {"big.bin": BIG},
            }],
        }
        zorb_dir = os.path.join(tmp, "zorb")
        os.mkdir(zorb_dir)
        env = dict(os.environ)
        # The sanitizer's quarantine of freed blocks is not the program's
        # buffering; keep it small so the RSS bound measures the program.
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=8").lstrip(":")
        proc, port = peer_host.start(HOST_BIN, state, tmp, ["--zorb-dir", zorb_dir], env=env)
        try:
            s3 = boto3.client(
                "s3", endpoint_url=f"http://127.0.0.1:{port}", region_name="us-east-1",
                aws_access_key_id="any-key", aws_secret_access_key="any-secret",
                config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1},
                              read_timeout=300))

            head = s3.head_object(Bucket="docs", Key="hello.txt")
            check(head["ResponseMetadata"]["HTTPStatusCode"] == 200, "head status")
            check(head["ContentLength"] == 12, f"head length {head['ContentLength']}")
            check(head["ETag"].startswith('"'), f"head etag {head['ETag']}")

            part = s3.get_object(Bucket="docs", Key="hello.txt", Range="bytes=0-4")
            check(part["ResponseMetadata"]["HTTPStatusCode"] == 206, "range status")
            check(part["Body"].read() == b"hello", "range body")
            check(part["ContentRange"] == "bytes 0-4/12", f"content range {part.get('ContentRange')}")

            try:
                s3.get_object(Bucket="docs", Key="missing.txt")
                check(False, "missing key answered")
            except botocore.exceptions.ClientError as e:
                check(e.response["Error"]["Code"] == "NoSuchKey", f"missing code {e.response['Error']}")
                check(e.response["ResponseMetadata"]["HTTPStatusCode"] == 404, "missing status")
            try:
                s3.head_object(Bucket="docs", Key="missing.txt")
                check(False, "missing head answered")
            except botocore.exceptions.ClientError as e:
                check(e.response["ResponseMetadata"]["HTTPStatusCode"] == 404, "missing head status")

            before = rss_bytes(proc.pid)
            peak = [before]
            done = threading.Event()

            def sample():
                while not done.wait(0.05):
                    try:
                        peak[0] = max(peak[0], rss_bytes(proc.pid))
                    except OSError:
                        return

            sampler = threading.Thread(target=sample)
            sampler.start()
            got = s3.get_object(Bucket="docs", Key="big.bin")
            total = 0
            first = b""
            last = b""
            for chunk in got["Body"].iter_chunks(1 << 20):
                if total == 0:
                    first = chunk[:4096]
                total += len(chunk)
                last = (last + chunk)[-4096:]
            done.set()
            sampler.join()
            peak[0] = max(peak[0], rss_bytes(proc.pid))
            check(total == BIG, f"big length {total}")
            check(first == pattern(0, len(first)), "big first bytes")
            check(last == pattern(BIG - len(last), len(last)), "big last bytes")
            growth = peak[0] - before
            print(f"rss before={before} peak={peak[0]} growth={growth}", flush=True)
            check(growth < RSS_LIMIT, f"rss grew by {growth} bytes")
        finally:
            peer_host.stop(proc)
    return peer_host.summary(failures)

if __name__ == "__main__":
    sys.exit(main())
