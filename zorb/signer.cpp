/*
 * A request is turned into a canonical text, that text is hashed into a string to sign, and the
 * string is signed with a derived key. Both modes of SignV4 gather headers and query parameters,
 * sort the headers and hand them to DoSign, which does the shared work. They differ in what they
 * sign and where the result goes: a header set, or query parameters. The order matters, since the
 * header list must be complete and sorted before its names are written out, and the signature can
 * only be added after signing.
 */
#include "zorb/signer.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <array>

#include "base/crypto.h"
#include "base/text.h"

namespace zorb {

namespace {

constexpr char kSignHex[] = "0123456789ABCDEF";

// Unreserved bytes of the canonical form, filled once.
const std::array<bool, 256>& Unreserved() {
  // A function-local static is initialised once even when several threads arrive together, and is
  // only read afterwards.
  static const std::array<bool, 256> table = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) {
      t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
             c == '.' || c == '~';
    }
    return t;
  }();
  return table;
}

// A fixed ASCII list, independent of the locale; bytes above 127 are never taken as white space.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Inner runs of white space become one blank; the ends are trimmed.
std::string NormaliseValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && IsSpace(v[i])) ++i;
    size_t start = i;
    while (i < v.size() && !IsSpace(v[i])) ++i;
    // Trailing white space leaves an empty last word, which is dropped here. " x  \t y " thus
    // becomes "x y".
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(v.substr(start, i - start));
    }
  }
  return out;
}

// Expects a name already in lower case. Headers such as User-Agent or Range stay unsigned, and
// "host" is not matched here because both signing methods add it themselves.
bool SignsHeader(std::string_view lname, bool query_mode) {
  return (lname == "content-type" && !query_mode) || lname.starts_with("x-zorb");
}

using HeaderList = std::vector<std::pair<std::string, std::vector<std::string>>>;

HeaderList SignedHeaderList(const base::Header& header, bool query_mode,
                            const std::map<std::string, std::string>* extra) {
  HeaderList out;
  for (const auto& [name, values] : header.All()) {
    std::string lname = base::LowerASCII(name);
    if (!SignsHeader(lname, query_mode)) continue;
    std::vector<std::string> norm;
    norm.reserve(values.size());
    for (const std::string& v : values) norm.push_back(NormaliseValue(v));
    out.emplace_back(std::move(lname), std::move(norm));
  }
  if (extra) {
    for (const auto& [name, value] : *extra) {
      std::string lname = base::LowerASCII(name);
      if (SignsHeader(lname, query_mode)) continue;
      out.push_back({std::move(lname), {NormaliseValue(value)}});
    }
  }
  return out;
}

void SortHeaders(HeaderList& list) {
  // Byte order of the names, as the canonical form needs. Being stable, the sort keeps entries of
  // equal name in the order they were added.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::string EncodeQuery(const Query& q) {
  std::string out;
  for (const auto& [name, values] : q) {  // std::map: byte order of the names
    // A repeated parameter gives one pair per value, in stored order; an empty value still gives
    // "name=", while a name without values gives nothing.
    for (const std::string& v : values) {
      if (!out.empty()) out += '&';
      out += URIEncode(name, true);
      out += '=';
      out += URIEncode(v, true);
    }
  }
  return out;
}

// The request's parameters the query rule signs (all but the signature).
Query SignedQuery(const Query& q, const Query* extra) {
  Query out;
  auto add = [&](const Query& from) {
    for (const auto& [name, values] : from) {
      // A signature cannot cover itself, so one already in the query is left out, whatever its
      // case.
      if (base::LowerASCII(name) == "x-zorb-signature") continue;
      auto& dst = out[name];
      // Appends rather than replaces: a name present in both maps keeps the request's values
      // first.
      dst.insert(dst.end(), values.begin(), values.end());
    }
  };
  add(q);
  if (extra) add(*extra);
  return out;
}

// Takes the list in the order given, so it must be sorted first; the names then match the order of
// the canonical header lines.
std::string SignedNames(const HeaderList& list) {
  std::string out;
  for (const auto& h : list) {
    if (!out.empty()) out += ';';
    out += h.first;
  }
  return out;
}

// Expects headers already lower-cased, normalised and sorted, and a datetime whose first eight
// characters are the date.
SignedParts DoSign(const Request& req, std::string_view payload, const Credential& cred, const HeaderList& headers,
                   const Query& query, std::string_view datetime, std::string_view region) {
  SignedParts p;
  // A reference into the result, so the canonical request is built in place.
  std::string& c = p.canonical_request;
  c.reserve(256);
  c += req.method;
  c += '\n';
  // An empty path is signed as "/"; slashes within a path stay as they are.
  c += req.path.empty() ? std::string("/") : URIEncode(req.path, false);
  c += '\n';
  c += EncodeQuery(query);
  c += '\n';
  for (const auto& [name, values] : headers) {
    c += name;
    c += ':';
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) c += ',';
      c += values[i];
    }
    c += '\n';
  }
  // Each header line has ended with its own newline, so this one makes the blank line before the
  // signed names.
  c += '\n';
  c += SignedNames(headers);
  c += '\n';
  // Without a given content hash the line is the hash of the empty string, even if the request has
  // a body.
  c += payload.empty() ? base::Sha256Hex("") : std::string(payload);

  // "20250102T030405Z" gives "20250102". The same date goes into the scope and the key, which have
  // to agree.
  std::string_view date = datetime.substr(0, 8);
  p.string_to_sign = fmt::format("{}\n{}\n{}/{}/{}/request\n{}", kSignAlgorithm, datetime, date, region, kServiceName,
                                 base::Sha256Hex(c));
  base::Sha256Digest key = SigningKey(date, region, cred);
  p.signature = base::HexEncode(base::HmacSha256(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), p.string_to_sign));
  return p;
}

// Only a view: the digest must outlive its use.
std::string_view AsView(const base::Sha256Digest& d) {
  return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
}

}  // namespace

std::string URIEncode(std::string_view s, bool escape_slash) {
  const auto& keep = Unreserved();
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  // Read as unsigned char, because a negative char would index outside the table.
  for (unsigned char c : s) {
    if (keep[c] || (c == '/' && !escape_slash)) {
      out += char(c);
    } else {
      out += '%';
      // High half first: byte 0xC3 gives "%C3".
      out += kSignHex[c >> 4];
      out += kSignHex[c & 15];
    }
  }
  return out;
}

// Each step's digest is the key of the next, so the result holds for one date and one region only.
base::Sha256Digest SigningKey(std::string_view date, std::string_view region, const Credential& cred) {
  base::Sha256Digest k = base::HmacSha256(cred.access_key_secret, date);
  k = base::HmacSha256(AsView(k), region);
  k = base::HmacSha256(AsView(k), kServiceName);
  return base::HmacSha256(AsView(k), "request");
}

std::string SigningDateTime(base::Time t) {
  int64_t ns = base::UnixNanos(t);
  // Division truncates towards zero, so times before 1970 need one second less: -1 ns gives 0 with
  // remainder -1, hence second -1.
  time_t secs = time_t(ns / 1'000'000'000 - (ns % 1'000'000'000 < 0 ? 1 : 0));
  struct tm tm {};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

SignV4::SignV4(std::shared_ptr<const Credentials> credentials, std::string region, base::Clock* clock)
    : credentials_(std::move(credentials)), region_(std::move(region)), clock_(clock ? *clock : base::SystemClock()) {}

base::Header SignV4::SignHeader(const Request& req) const { return SignHeader(req, nullptr); }

Query SignV4::SignQueryWithHeader(const Request& req, std::chrono::seconds expires,
                                  const std::map<std::string, std::string>& extra) const {
  return SignQueryWithHeader(req, expires, extra, nullptr);
}

base::Header SignV4::SignHeader(const Request& req, SignedParts* parts) const {
  // A request date left at its default value means "not set", and the clock decides.
  base::Time t = req.request_date != base::Time{} ? req.request_date : clock_.Now();
  std::string datetime = SigningDateTime(t);
  std::string payload = req.header.Get("X-Zorb-Content-Sha256");
  HeaderList headers = SignedHeaderList(req.header, false, nullptr);
  headers.push_back({"x-zorb-date", {datetime}});
  headers.push_back({"host", {req.request_host.empty() ? req.host : req.request_host}});
  // Fetched once, so that id, secret and token in one signature belong together even if the source
  // changes them meanwhile.
  Credential cred = credentials_->Get();
  base::Header out;
  if (!cred.security_token.empty()) {
    headers.push_back({"x-zorb-security-token", {cred.security_token}});
    out.Set("X-Zorb-Security-Token", cred.security_token);
  }
  // Has to follow the last push_back, the token's included.
  SortHeaders(headers);
  SignedParts p = DoSign(req, payload, cred, headers, SignedQuery(req.query, nullptr), datetime, region_);
  out.Set("Authorization", fmt::format("{} Credential={}/{}/{}/{}/request,SignedHeaders={},Signature={}",
                                       kSignAlgorithm, cred.access_key_id, datetime.substr(0, 8), region_,
                                       kServiceName, SignedNames(headers), p.signature));
  out.Set("X-Zorb-Date", datetime);
  // Moved out last, since the Authorization value above still reads the signature.
  if (parts) *parts = std::move(p);
  return out;
}

Query SignV4::SignQueryWithHeader(const Request& req, std::chrono::seconds expires,
                                  const std::map<std::string, std::string>& extra, SignedParts* parts) const {
  std::string datetime = SigningDateTime(clock_.Now());
  std::string payload = req.header.Get("X-Zorb-Content-Sha256");
  // A presigned URL is made before the body is known, so without a given hash this fixed word
  // stands in the payload line.
  if (payload.empty()) payload = "UNSIGNED-PAYLOAD";
  Credential cred = credentials_->Get();
  Query added;
  added["X-Zorb-Algorithm"] = {std::string(kSignAlgorithm)};
  added["X-Zorb-Credential"] = {
      fmt::format("{}/{}/{}/{}/request", cred.access_key_id, datetime.substr(0, 8), region_, kServiceName)};
  added["X-Zorb-Date"] = {datetime};
  added["X-Zorb-Expires"] = {std::to_string(expires.count())};
  if (!cred.security_token.empty()) added["X-Zorb-Security-Token"] = {cred.security_token};
  HeaderList headers = SignedHeaderList(req.header, true, &extra);
  headers.push_back({"host", {req.request_host.empty() ? req.host : req.request_host}});
  SortHeaders(headers);
  // Must be added before DoSign: the parameters set so far are themselves part of the signed
  // query.
  added["X-Zorb-SignedHeaders"] = {SignedNames(headers)};
  SignedParts p = DoSign(req, payload, cred, headers, SignedQuery(req.query, &added), datetime, region_);
  added["X-Zorb-Signature"] = {p.signature};
  if (parts) *parts = std::move(p);
  return added;
}

}  // namespace zorb
