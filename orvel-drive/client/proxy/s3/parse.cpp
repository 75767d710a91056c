/*
 * Works out what a request is after from its host, path, query and headers, and builds the texts
 * for the log and for error answers. BucketFromHost settles the address style: a name found there
 * wins, and BucketOf turns to the path only when it is empty. MetricInterface rests on the same
 * decision, together with CopySource and IsListObjectsRequest. RequestLogEntry masks query values
 * by key and admits headers by name before it shortens them. ErrorXML escapes its values through
 * AppendXMLText, while ErrorJSON leaves that to the JSON writer.
 */
#include "orvel-drive/client/proxy/s3/parse.h"

#include <arpa/inet.h>

#include "base/json.h"
#include "base/text.h"

namespace orveldrive::s3 {
namespace {

bool IsIPAddress(const std::string& host) {
  // Sixteen bytes hold an IPv6 address; an IPv4 address fills the first four.
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return true;
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // A zone ("fe80::1%eth0") does not change that it is an address.
  if (size_t pct = h.find('%'); pct != std::string::npos) h.resize(pct);
  return inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// The host of "host:port", "[v6]:port" and "host"; the whole value when it
// does not split into host and a port.
std::string HostPart(std::string_view hostport) {
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    // Splits only if ":" follows the bracket directly and no further colon comes after it.
    // "[::1]:80" gives "::1"; "[::1]" comes back with its brackets, which IsIPAddress removes
    // itself.
    if (close != std::string_view::npos && close + 1 < hostport.size() && hostport[close + 1] == ':' &&
        hostport.find(':', close + 2) == std::string_view::npos) {
      return std::string(hostport.substr(1, close - 1));
    }
    return std::string(hostport);
  }
  size_t colon = hostport.rfind(':');
  // A single colon separates a port. With more than one, as in "fe80::1", the value is a bare IPv6
  // address and stays whole.
  if (colon != std::string_view::npos && hostport.find(':') == colon) return std::string(hostport.substr(0, colon));
  return std::string(hostport);
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

}  // namespace

void AppendXMLText(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t width = 0;
    char32_t r = base::DecodeRune(s, i, &width);
    // Testing the first byte is enough, since the bytes of a multi-byte UTF-8 character are all
    // 0x80 or above and cannot match a case below.
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: {
        bool valid_char = r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
                          (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
        // U+FFFD with width 1 marks a byte that could not be decoded. The same character really
        // present in the input is three bytes wide and is copied like any other.
        bool decoded = !(r == 0xFFFD && width == 1);
        if (!valid_char || !decoded) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(s.substr(i, width));
        }
      }
    }
    // Moves on by at least one byte, so the loop ends even if nothing was decoded.
    i += width == 0 ? 1 : width;
  }
}

// " /a/b// " becomes "a/b". Slashes inside stay, and so does white space that only the removal of
// a slash uncovers.
std::string NormalizeKeyPrefix(std::string_view s) {
  s = base::TrimSpace(s);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string BucketFromHost(std::string_view hostport) {
  std::string host = base::LowerASCII(HostPart(hostport));
  // One closing dot is dropped, so "localhost." is treated as localhost.
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty() || host == "localhost" || host == "example.com" || host == "example.net" ||
      host == "example.org" || IsIPAddress(host)) {
    return {};
  }
  std::string label = host.substr(0, host.find('.'));
  if (label.empty() || label == "localhost") return {};
  return label;
}

std::pair<std::string, std::string> ParsePathStyle(std::string_view path) {
  // Only one slash is removed: "/docs/a/" gives "docs" and "a/", while "//a" gives an empty bucket
  // and the key "a".
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return {};
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) return {std::string(path), {}};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

bool IsValidKey(std::string_view key) {
  if (key.find('\0') != std::string_view::npos) return false;
  while (true) {
    size_t slash = key.find('/');
    // Whole segments are compared, so "a..b" and "..." are valid, and so are empty segments as in
    // "a//b". Without a further slash the segment is the rest of the key.
    std::string_view seg = key.substr(0, slash);
    if (seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    key.remove_prefix(slash + 1);
  }
}

std::string BucketOf(const Request& r) {
  std::string b = BucketFromHost(r.host);
  return b.empty() ? ParsePathStyle(r.path).first : b;
}

bool IsZORBRequest(const Request& r) {
  if (r.method == "GET" && r.query.Has("stat")) return true;
  std::string ua = base::LowerASCII(r.header.Get("User-Agent"));
  // The names are searched for in the lowered value, so entries here must be in lower case.
  if (ua.find("dorix-zorb") != std::string::npos || ua.find("zorb-fuse") != std::string::npos ||
      ua.find("mivex") != std::string::npos) {
    return true;
  }
  for (const auto& [name, values] : r.header.All()) {
    if (HasPrefixFold(name, "x-zorb-")) return true;
  }
  return base::LowerASCII(r.header.Get("Content-Type")).find("application/json") != std::string::npos;
}

bool IsListObjectsRequest(const Request& r) {
  if (r.method != "GET") return false;
  for (const char* p : {"list-type", "prefix", "delimiter", "max-keys", "continuation-token", "start-after",
                        "fetch-meta", "fetch-owner"}) {
    // Presence decides and the value is not read. A GET with none of these is taken as an object
    // read.
    if (r.query.Has(p)) return true;
  }
  return false;
}

std::string CopySource(const Request& r) {
  std::string v = r.header.Get("X-Amz-Copy-Source");
  // A header that is present but empty counts as missing and gives way to the other one.
  return v.empty() ? r.header.Get("X-Zorb-Copy-Source") : v;
}

std::string MetricInterface(const Request& r) {
  const bool host_bucket = !BucketFromHost(r.host).empty();
  const bool has_copy = !CopySource(r).empty();
  const auto& q = r.query;
  if (r.method == "HEAD") {
    std::string trimmed = r.path;
    while (!trimmed.empty() && trimmed.front() == '/') trimmed.erase(0, 1);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    // With the bucket in the host the whole path is the key, so only an empty path means the
    // bucket. Otherwise "/docs/" trims to "docs" and is a bucket, while "/docs/a" still holds a
    // slash and is an object.
    bool bucket = host_bucket ? trimmed.empty() : trimmed.find('/') == std::string::npos;
    return bucket ? "head_bucket" : "head_object";
  }
  // Must precede the plain GET test, which would count listings as get_object.
  if (IsListObjectsRequest(r)) return "list_objects_v2";
  if (r.method == "GET") return "get_object";
  if (r.method == "PUT") {
    // Both parameters are needed; a PUT with only one of them is counted further down as a rename,
    // a copy or a put.
    if (q.Has("uploadId") && q.Has("partNumber")) return has_copy ? "upload_part_copy" : "upload_part";
    if (q.Has("rename")) return "rename_object";
    return has_copy ? "copy_object" : "put_object";
  }
  // A POST with none of these parameters falls through to "unsupported_method".
  if (r.method == "POST") {
    if (q.Has("uploads")) return "create_multipart_upload";
    if (q.Has("uploadId")) return "complete_multipart_upload";
    if (q.Has("metadata")) return "set_object_meta";
  }
  if (r.method == "DELETE") return q.Has("uploadId") ? "abort_multipart_upload" : "delete_object";
  return "unsupported_method";
}

std::string ErrorTypeForStatus(int status) {
  if (status < 400) return "none";
  if (status == 401 || status == 403) return "permission";
  if (status == 404) return "not_found";
  if (status == 409 || status == 412) return "conflict";
  // 507 is named because it would otherwise end up as "server". The narrower 4xx groups have to
  // come first, since this line takes every status below 500 that is left.
  if (status == 507 || status < 500) return "client";
  return "server";
}

bool IsSensitiveLogKey(std::string_view key) {
  std::string k = base::LowerASCII(key);
  for (const char* s : {"signature", "security-token", "credential", "authorization", "secret", "api-token"}) {
    // A match anywhere in the key is enough, so "X-Amz-Signature" and "X-Amz-Security-Token" are
    // both masked.
    if (k.find(s) != std::string::npos) return true;
  }
  return false;
}

bool IsDiagnosticHeader(std::string_view name) {
  std::string n = base::LowerASCII(name);
  if (n.rfind("x-zorb-meta-", 0) == 0) return true;
  for (const char* h : {"range", "expect", "if-match", "x-zorb-acl", "user-agent", "content-md5", "content-type",
                        "cache-control", "if-none-match", "content-encoding", "if-modified-since",
                        "x-zorb-copy-source", "content-disposition", "if-unmodified-since", "x-zorb-storage-class",
                        "x-zorb-metadata-directive"}) {
    // The whole name must match, and a header not listed stays out of the log; "Authorization" is
    // left out this way. Only the metadata headers above go by prefix.
    if (n == h) return true;
  }
  return false;
}

std::string CutForLog(std::string_view s) {
  if (s.size() <= 512) return std::string(s);
  return std::string(s.substr(0, 512)) + "...<truncated>";
}

std::string RequestLogEntry(const Request& r) {
  base::ordered_json e = base::ordered_json::object();
  e["method"] = r.method;
  e["path"] = r.EscapedPath();
  e["host"] = r.host;
  if (!r.remote_addr.empty()) e["remote_addr"] = r.remote_addr;
  e["content_length"] = r.content_length;
  if (!r.transfer_encoding.empty()) e["transfer_encoding"] = r.transfer_encoding;
  base::ordered_json query = base::ordered_json::object();
  for (const auto& [key, values] : r.query.All()) {
    auto& list = query[key] = base::ordered_json::array();
    // Each value leaves its own entry even when masked, so the log still shows how often a key was
    // sent.
    for (const auto& v : values) list.push_back(IsSensitiveLogKey(key) ? std::string("<redacted>") : CutForLog(v));
  }
  if (!query.empty()) e["query"] = std::move(query);
  base::ordered_json headers = base::ordered_json::object();
  for (const auto& [name, values] : r.header.All()) {
    std::string canonical = base::CanonicalHeaderKey(name);
    if (!IsDiagnosticHeader(canonical)) continue;
    auto& list = headers[canonical];
    // Differently spelled names can share one canonical form. The list is created only the first
    // time, so later values are added instead of replacing earlier ones.
    if (list.is_null()) list = base::ordered_json::array();
    for (const auto& v : values) list.push_back(CutForLog(v));
  }
  if (!headers.empty()) e["headers"] = std::move(headers);
  return base::MarshalJSON(e);
}

std::string ErrorXML(const apiclient::S3Error& e, std::string_view resource) {
  std::string out = "<Error><Code>";
  AppendXMLText(out, e.Code);
  out += "</Code><Message>";
  AppendXMLText(out, e.Message);
  out += "</Message>";
  if (!resource.empty()) {
    out += "<Resource>";
    // The resource may hold markup characters: "/a&b" is written as "/a&amp;b", which keeps the
    // document well formed.
    AppendXMLText(out, resource);
    out += "</Resource>";
  }
  if (!e.RequestID.empty()) {
    out += "<RequestId>";
    AppendXMLText(out, e.RequestID);
    out += "</RequestId>";
  }
  out += "</Error>";
  return out;
}

std::string ErrorJSON(const apiclient::S3Error& e) {
  base::ordered_json j = base::ordered_json::object();
  j["Code"] = e.Code;
  j["Message"] = e.Message;
  if (!e.RequestID.empty()) j["RequestId"] = e.RequestID;
  return base::MarshalJSON(j) + "\n";
}

}  // namespace orveldrive::s3
