#!/usr/bin/python3
"""Reference signer of the object storage scheme, on botocore's version-4
signers.

The scheme is AWS Signature Version 4 with a few differences, and only
those are overridden here; botocore keeps the canonical query, the header
value normalisation and the layout of the canonical request:
  - the label "ZORB4-HMAC-SHA256" and the scope terminator "request";
  - the key chain from the bare secret (no prefix);
  - the "x-zorb" prefix of the date, token and query parameters;
  - which headers are signed: every "x-zorb*" header, "content-type" in
    header mode only, the extra headers of a presign, and the host;
  - the payload line: X-Zorb-Content-Sha256 when sent, else the SHA-256 of
    nothing (header mode) or UNSIGNED-PAYLOAD (query mode);
  - the canonical path: the path escaped as it is (no dot-segment removal).

Reads {"requests": [...]} on standard input and writes one JSON list of
results; with --lines, reads one request per line and answers each with one
line as it comes (for tests that sign as they go). A request: mode ("header" or "query"), method, scheme, host (the
Host value, with its port), path (unescaped), query ([[name, value]],
unescaped), headers ([[name, value]]), access_key, secret, token (may be
empty), region, time ("YYYYMMDDTHHMMSSZ"), and in query mode expires
(seconds) and extra_headers. A result: target (what to send after the
method), headers (to add), canonical_request, string_to_sign, signature.
"""

import datetime
import hashlib
import hmac
import json
import sys
import types
from urllib.parse import parse_qs, quote, quote_plus, unquote, urlsplit

import botocore.auth
from botocore.auth import EMPTY_SHA256_HASH, UNSIGNED_PAYLOAD, SigV4Auth, SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.compat import HTTPHeaders
from botocore.credentials import Credentials
from botocore.utils import percent_encode_sequence

ALGORITHM = "ZORB4-HMAC-SHA256"
SERVICE = "zorb"
TERMINATOR = "request"
# Bytes a URL path carries unescaped (besides letters and digits).
PATH_SAFE = "-_.~$&+,/:;=@"


class _ZorbScheme:
    """What both modes change of botocore's SigV4Auth."""

    query_mode = False

    def __init__(self, credentials, region_name, extra_headers=(), **kw):
        super().__init__(credentials, SERVICE, region_name, **kw)
        self._extra_headers = list(extra_headers)
        self.recorded = {}

    def _signs(self, lname):
        return lname.startswith("x-zorb") or (lname == "content-type" and not self.query_mode)

    def headers_to_sign(self, request):
        header_map = HTTPHeaders()
        for name, value in request.headers.items():
            if self._signs(name.lower()):
                header_map[name.lower()] = value
        for name, value in self._extra_headers:
            if not self._signs(name.lower()):
                header_map[name.lower()] = value
        header_map["host"] = request.headers.get("host") or urlsplit(request.url).netloc
        return header_map

    def _normalize_url_path(self, path):
        return quote(unquote(path), safe="/~") or "/"

    def payload(self, request):
        sent = request.headers.get("X-Zorb-Content-Sha256")
        if sent:
            return sent
        return UNSIGNED_PAYLOAD if self.query_mode else EMPTY_SHA256_HASH

    def scope(self, request):
        return "/".join([self.credentials.access_key, self.credential_scope(request)])

    def credential_scope(self, request):
        return "/".join([request.context["timestamp"][0:8], self._region_name, SERVICE, TERMINATOR])

    def string_to_sign(self, request, canonical_request):
        sts = "\n".join([ALGORITHM, request.context["timestamp"], self.credential_scope(request),
                         hashlib.sha256(canonical_request.encode("utf-8")).hexdigest()])
        self.recorded = {"canonical_request": canonical_request, "string_to_sign": sts}
        return sts

    def signature(self, string_to_sign, request):
        k = self._sign(self.credentials.secret_key.encode("utf-8"), request.context["timestamp"][0:8])
        k = self._sign(k, self._region_name)
        k = self._sign(k, SERVICE)
        k = self._sign(k, TERMINATOR)
        sig = self._sign(k, string_to_sign, hex=True)
        self.recorded["signature"] = sig
        return sig


class ZorbSigV4Auth(_ZorbScheme, SigV4Auth):
    """Header mode: Authorization, X-Zorb-Date and X-Zorb-Security-Token."""

    def _modify_request_before_signing(self, request):
        for name in ("Authorization", "X-Zorb-Date", "X-Zorb-Security-Token"):
            if name in request.headers:
                del request.headers[name]
        request.headers["X-Zorb-Date"] = request.context["timestamp"]
        if self.credentials.token:
            request.headers["X-Zorb-Security-Token"] = self.credentials.token

    def _inject_signature_to_request(self, request, signature):
        signed = self.signed_headers(self.headers_to_sign(request))
        request.headers["Authorization"] = (
            f"{ALGORITHM} Credential={self.scope(request)},SignedHeaders={signed},Signature={signature}")
        return request


class ZorbSigV4QueryAuth(_ZorbScheme, SigV4QueryAuth):
    """Query mode (presigned URLs): the X-Zorb-* query parameters."""

    query_mode = True

    def _modify_request_before_signing(self, request):
        signed_headers = self.signed_headers(self.headers_to_sign(request))
        auth_params = {
            "X-Zorb-Algorithm": ALGORITHM,
            "X-Zorb-Credential": self.scope(request),
            "X-Zorb-Date": request.context["timestamp"],
            "X-Zorb-Expires": self._expires,
        }
        if self.credentials.token is not None:
            auth_params["X-Zorb-Security-Token"] = self.credentials.token
        auth_params["X-Zorb-SignedHeaders"] = signed_headers
        url_parts = urlsplit(request.url)
        query_dict = {k: v[0] for k, v in parse_qs(url_parts.query, keep_blank_values=True).items()}
        if request.params:
            query_dict.update(request.params)
            request.params = {}
        operation_params = percent_encode_sequence(query_dict) + "&" if query_dict else ""
        p = url_parts
        request.url = f"{p.scheme}://{p.netloc}{p.path}?{operation_params}{percent_encode_sequence(auth_params)}"

    def _inject_signature_to_request(self, request, signature):
        request.url += "&X-Zorb-Signature=%s" % signature


def _fixed_clock(stamp):
    now = datetime.datetime.strptime(stamp, "%Y%m%dT%H%M%SZ")

    class FixedDateTime(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return now

    return types.SimpleNamespace(datetime=FixedDateTime)


def sign(r):
    botocore.auth.datetime = _fixed_clock(r["time"])
    creds = Credentials(r["access_key"], r["secret"], r.get("token") or None)
    wire_path = quote(r["path"], safe=PATH_SAFE)
    headers = HTTPHeaders()
    headers["Host"] = r["host"]
    for name, value in r.get("headers", []):
        headers[name] = value
    query = [tuple(p) for p in r.get("query", [])]
    url = f"{r.get('scheme', 'http')}://{r['host']}{wire_path}"
    if r["mode"] == "header":
        request = AWSRequest(method=r["method"], url=url, headers=headers, params=query)
        auth = ZorbSigV4Auth(creds, r["region"])
        auth.add_auth(request)
        target = wire_path
        if query:
            target += "?" + "&".join(quote_plus(n, safe="-_.~") + "=" + quote_plus(v, safe="-_.~") for n, v in query)
        added = [[n, request.headers[n]] for n in ("Authorization", "X-Zorb-Date", "X-Zorb-Security-Token")
                 if n in request.headers]
    else:
        request = AWSRequest(method=r["method"], url=url, headers=headers, params=dict(query))
        auth = ZorbSigV4QueryAuth(creds, r["region"], extra_headers=r.get("extra_headers", []),
                                  expires=r.get("expires", 3600))
        auth.add_auth(request)
        parts = urlsplit(request.url)
        target = parts.path + "?" + parts.query
        added = []
    return dict(target=target, headers=added, **auth.recorded)


def main():
    if "--lines" in sys.argv[1:]:
        for line in sys.stdin:
            sys.stdout.write(json.dumps(sign(json.loads(line))) + "\n")
            sys.stdout.flush()
        return
    requests = json.load(sys.stdin)["requests"]
    json.dump([sign(r) for r in requests], sys.stdout)


if __name__ == "__main__":
    main()
