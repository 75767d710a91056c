#!/usr/bin/python3
"""Real S3 clients against s3_front_host for listing and writes: boto3's
list_objects_v2 paginator over a directory the view rules map to two
physical prefixes, Debian's awscli uploading a 12 MiB file in three parts,
boto3 copy_object and delete_object, and curl for the rename and metadata
extensions. Usage: writes_peer_test.py S3_FRONT_HOST [AWS]"""

import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time

import boto3
from botocore.config import Config

import peer_host

HOST_BIN = sys.argv[1]
AWS_BIN = sys.argv[2] if len(sys.argv) > 2 else "/usr/bin/aws"
MIB = 1 << 20

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def read_events(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def wait_events(path, want, what):
    """The front reports after it answers: wait (bounded) for the events
    that match `want` to appear."""
    deadline = time.monotonic() + 60
    while True:
        got = [e for e in read_events(path) if want(e)]
        if got or time.monotonic() > deadline:
            check(got, f"no event for {what}")
            return got
        time.sleep(0.05)


def curl(*args):
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", *args], capture_output=True,
                         text=True, timeout=120)
    return int(out.stdout or "0")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        state = {
            "mount_root": "mnt",
            "rules": [
                {"id": "r1", "enabled": True, "type": 4, "action": {"from": "proj/a", "to": "store1/a"}},
                {"id": "r2", "enabled": True, "type": 4, "action": {"from": "proj/b", "to": "store2/b"}},
            ],
            "volumes": [
                {"id": 7, "name": "docs", "prefix": "vol7",
                 "objects": {"store1/a/1.txt": "one", "store1/a/2.txt": "two", "store1/a/3.txt": "three",
                             "store2/b/4.txt": "four", "store2/b/5.txt": "five", "plain.txt": "plain"}},
                {"id": 8, "name": "other", "prefix": "vol8"},
            ],
        }
        events = os.path.join(tmp, "events.jsonl")
        proc, port = peer_host.start(HOST_BIN, state, tmp, ["--events", events])
        try:
            endpoint = f"http://127.0.0.1:{port}"
            s3 = boto3.client(
                "s3", endpoint_url=endpoint, region_name="us-east-1", aws_access_key_id="any-key",
                aws_secret_access_key="any-secret",
                config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}, read_timeout=300))

            # Paging a directory of two physical prefixes: no page mixes
            # them, together they hold both, the last has no token.
            pages = list(s3.get_paginator("list_objects_v2").paginate(
                Bucket="docs", Prefix="proj/", PaginationConfig={"PageSize": 2}))
            keys = []
            for page in pages:
                page_keys = [o["Key"] for o in page.get("Contents", [])]
                check(len(page_keys) <= 2, f"page of {len(page_keys)}")
                check(len({k.split("/")[1] for k in page_keys}) <= 1, f"page mixes prefixes: {page_keys}")
                keys += page_keys
            check(sorted(keys) == ["proj/a/1.txt", "proj/a/2.txt", "proj/a/3.txt", "proj/b/4.txt", "proj/b/5.txt"],
                  f"listed {keys}")
            check(len(pages) >= 3, f"{len(pages)} pages")
            check("NextContinuationToken" not in pages[-1], "last page has a token")

            # awscli: a 12 MiB file in 5 MiB parts.
            big = os.path.join(tmp, "big.bin")
            with open(big, "wb") as f:
                f.write(os.urandom(12 * MIB))
            config = os.path.join(tmp, "aws.config")
            with open(config, "w") as f:
                f.write("[default]\nregion = us-east-1\ns3 =\n  addressing_style = path\n"
                        "  multipart_threshold = 5MB\n  multipart_chunksize = 5MB\n")
            env = dict(os.environ, AWS_CONFIG_FILE=config, AWS_ACCESS_KEY_ID="any-key",
                       AWS_SECRET_ACCESS_KEY="any-secret", AWS_SHARED_CREDENTIALS_FILE=os.path.join(tmp, "none"))
            up = subprocess.run([AWS_BIN, "--endpoint-url", endpoint, "--debug", "s3", "cp", big, "s3://docs/big.bin"],
                                env=env, capture_output=True, text=True, timeout=600)
            check(up.returncode == 0, f"aws s3 cp up: {up.returncode} {up.stderr[-2000:]}")
            parts = up.stderr.count("OperationModel(name=UploadPart)")
            check(parts == 3, f"{parts} parts sent")
            down = os.path.join(tmp, "down.bin")
            got = subprocess.run([AWS_BIN, "--endpoint-url", endpoint, "s3", "cp", "s3://docs/big.bin", down],
                                 env=env, capture_output=True, text=True, timeout=600)
            check(got.returncode == 0, f"aws s3 cp down: {got.stderr[-2000:]}")
            sums = subprocess.run(["sha256sum", big, down], capture_output=True, text=True).stdout.split()
            check(len(sums) == 4 and sums[0] == sums[2], f"sha256sum {sums}")
            completed = wait_events(events, lambda e: e["object_key"] == "vol7/big.bin", "the upload")
            check([e["event_type"] for e in completed] == [4], f"upload events {completed}")

            # boto3 copy across volumes, then a delete into the trash.
            copied = s3.copy_object(Bucket="other", Key="copied.txt", CopySource={"Bucket": "docs", "Key": "plain.txt"})
            check(copied["ResponseMetadata"]["HTTPStatusCode"] == 200, "copy status")
            check(s3.get_object(Bucket="other", Key="copied.txt")["Body"].read() == b"plain", "copied bytes")
            copy_events = wait_events(events, lambda e: e["object_key"] == "vol8/copied.txt", "the copy")
            check(copy_events and copy_events[0]["event_type"] == 3 and copy_events[0]["size"] == 5 and
                  copy_events[0]["origin_volume_id"] == 7, f"copy event {copy_events}")
            deleted = s3.delete_object(Bucket="docs", Key="proj/a/2.txt")
            check(deleted["ResponseMetadata"]["HTTPStatusCode"] == 204, "delete status")

            # curl: rename and metadata replacement.
            check(curl("-X", "PUT", f"{endpoint}/docs/plain.txt?rename&name=docs/renamed.txt") == 204, "rename")
            check(curl("-I", f"{endpoint}/docs/plain.txt") == 404, "rename source stays")
            check(s3.get_object(Bucket="docs", Key="renamed.txt")["Body"].read() == b"plain", "renamed bytes")
            moved = wait_events(events, lambda e: e["object_key"] == "vol7/renamed.txt", "the rename")
            check(moved and moved[0]["event_type"] == 8 and moved[0]["origin_key"] == "vol7/plain.txt",
                  f"rename event {moved}")
            check(curl("-X", "POST", "-H", "x-zorb-meta-color: red", f"{endpoint}/docs/renamed.txt?metadata") == 200,
                  "set metadata")
            head = s3.head_object(Bucket="docs", Key="renamed.txt")
            check(head["ResponseMetadata"]["HTTPHeaders"].get("x-zorb-meta-color") == "red", f"metadata {head}")
            wait_events(events, lambda e: e["object_key"] == "vol7/renamed.txt" and e["event_type"] == 1,
                        "the metadata")
        finally:
            peer_host.stop(proc)
    return peer_host.summary(failures)

if __name__ == "__main__":
    sys.exit(main())
