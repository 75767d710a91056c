#!/usr/bin/python3
"""The reference signer against vectors worked out by hand: the canonical
requests below are written out from the scheme, and their signatures are
computed here with nothing but hmac and hashlib."""

import hashlib
import hmac
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reference_signer  # noqa: E402

EMPTY = hashlib.sha256(b"").hexdigest()
TIME = "20250102T030405Z"


def hand_signature(secret, region, canonical):
    scope = f"{TIME[:8]}/{region}/zorb/request"
    to_sign = "\n".join(["ZORB4-HMAC-SHA256", TIME, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key = secret.encode()
    for part in (TIME[:8], region, "zorb", "request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    return to_sign, hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()


class HandVectors(unittest.TestCase):
    def check(self, request, canonical):
        result = reference_signer.sign(request)
        to_sign, signature = hand_signature(request["secret"], request["region"], canonical)
        self.assertEqual(result["canonical_request"], canonical)
        self.assertEqual(result["string_to_sign"], to_sign)
        self.assertEqual(result["signature"], signature)
        return result, signature

    def test_header_signed_get(self):
        request = dict(mode="header", method="GET", host="127.0.0.1:9000", path="/b/dir/a b+c.txt",
                       query=[["versionId", "v 1/2"], ["Zeta", "1"]],
                       headers=[["Content-Type", "text/plain"], ["User-Agent", "t/1"], ["Range", "bytes=0-9"]],
                       access_key="AKID", secret="wJalrXUtnFEMI", token="", region="cn-test-1", time=TIME)
        canonical = ("GET\n"
                     "/b/dir/a%20b%2Bc.txt\n"
                     "Zeta=1&versionId=v%201%2F2\n"
                     "content-type:text/plain\n"
                     "host:127.0.0.1:9000\n"
                     f"x-zorb-date:{TIME}\n"
                     "\n"
                     "content-type;host;x-zorb-date\n"
                     f"{EMPTY}")
        result, signature = self.check(request, canonical)
        self.assertEqual(result["target"], "/b/dir/a%20b+c.txt?versionId=v+1%2F2&Zeta=1")
        self.assertEqual(dict(result["headers"]), {
            "Authorization": "ZORB4-HMAC-SHA256 Credential=AKID/20250102/cn-test-1/zorb/request,"
                             f"SignedHeaders=content-type;host;x-zorb-date,Signature={signature}",
            "X-Zorb-Date": TIME,
        })

    def test_put_with_token_and_metadata(self):
        request = dict(mode="header", method="PUT", host="b.zorb.test:9000", path="/k.bin", query=[],
                       headers=[["Content-Type", "application/octet-stream"], ["X-Zorb-Forbid-Overwrite", "true"],
                                ["X-Zorb-Meta-Author", "  alice \t smith "], ["X-Zorb-Meta-Client-Op-Id", "x%20y"],
                                ["Content-Length", "5"], ["Expect", "100-continue"]],
                       access_key="AKID", secret="s3cr3t", token="TOKEN/1+2", region="r1", time=TIME)
        canonical = ("PUT\n"
                     "/k.bin\n"
                     "\n"
                     "content-type:application/octet-stream\n"
                     "host:b.zorb.test:9000\n"
                     f"x-zorb-date:{TIME}\n"
                     "x-zorb-forbid-overwrite:true\n"
                     "x-zorb-meta-author:alice smith\n"
                     "x-zorb-meta-client-op-id:x%20y\n"
                     "x-zorb-security-token:TOKEN/1+2\n"
                     "\n"
                     "content-type;host;x-zorb-date;x-zorb-forbid-overwrite;x-zorb-meta-author;"
                     "x-zorb-meta-client-op-id;x-zorb-security-token\n"
                     f"{EMPTY}")
        result, _ = self.check(request, canonical)
        self.assertEqual(dict(result["headers"])["X-Zorb-Security-Token"], "TOKEN/1+2")

    def test_presigned_get(self):
        request = dict(mode="query", method="GET", host="127.0.0.1:9000", path="/b/a b.txt",
                       query=[["response-content-type", "text/plain"]], headers=[["Content-Type", "text/plain"]],
                       access_key="AKID", secret="s3cr3t", token="", region="r1", time=TIME, expires=300)
        canonical = ("GET\n"
                     "/b/a%20b.txt\n"
                     "X-Zorb-Algorithm=ZORB4-HMAC-SHA256&X-Zorb-Credential=AKID%2F20250102%2Fr1%2Fzorb%2Frequest&"
                     f"X-Zorb-Date={TIME}&X-Zorb-Expires=300&X-Zorb-SignedHeaders=host&"
                     "response-content-type=text%2Fplain\n"
                     "host:127.0.0.1:9000\n"
                     "\n"
                     "host\n"
                     "UNSIGNED-PAYLOAD")
        result, signature = self.check(request, canonical)
        self.assertTrue(result["target"].endswith("&X-Zorb-Signature=" + signature), result["target"])
        self.assertEqual(result["headers"], [])


if __name__ == "__main__":
    unittest.main()
