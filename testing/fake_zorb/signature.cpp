/*
 * Decides whether an HTTP request carries a valid signature made with one of the given
 * credentials. CheckSignature drives it: the claim is read from the Authorization header or from
 * the query into one common struct, then key, scope, time, signed headers and token are checked in
 * that order. After that the request is rebuilt as canonical text, hashed into a string to sign,
 * and signed again with the stored secret. The result must equal the claimed signature. Failures
 * come back as an AuthFailure with a code and message, and an empty optional means success. No
 * state is kept between calls.
 */
#include "testing/fake_zorb/signature.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <ctime>

#include "base/crypto.h"
#include "base/text.h"
#include "testing/fakehttp/url.h"

namespace fake_zorb {
namespace {

// This text has three uses: the prefix of the Authorization header, the algorithm parameter of the
// query, and the first line of the string to sign. Changing it changes the signatures too.
constexpr std::string_view kAlgorithm = "ZORB4-HMAC-SHA256";
constexpr std::string_view kService = "zorb";
constexpr std::string_view kTerminator = "request";
// Applied in both directions to header signatures, but only before the start time of a presigned
// URL, whose end is set by its own expiry.
constexpr auto kMaxSkew = std::chrono::minutes(15);

// substr clamps the length, so an s shorter than the prefix compares unequal instead of throwing.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Empty pieces are kept: "a;;b" gives "a", "", "b", and an empty input gives one empty piece. The
// views point into the caller's text, so they must be copied if they are to outlive it.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    size_t next = s.find(sep, pos);
    out.push_back(s.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) return out;
    pos = next + 1;
  }
}

// Runs of white space become one blank; the ends are trimmed.
std::string NormaliseValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      // The blank is only remembered here and written before the next visible character. Leading
      // space finds out empty and trailing space has no successor, so both vanish: "  a \t b "
      // becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// "20240102T030405Z" in UTC.
std::optional<base::Time> ParseDateTime(std::string_view s) {
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  // Positions 8 and 15 are left out because they hold the T and the Z. num() relies on this check,
  // as it subtracts '0' without looking.
  for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14}) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so "20240102" gives 124, 0 and 2.
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(9, 2);
  tm.tm_min = num(11, 2);
  tm.tm_sec = num(13, 2);
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  // timegm reads the fields as UTC, whereas mktime would apply the local time zone of the machine.
  time_t t = timegm(&tm);
  return base::Time(std::chrono::seconds(t));
}

std::string HexOf(const base::Sha256Digest& d) { return base::HexEncode(d); }

// Exposes the raw digest bytes, not hex, for use as the next HMAC key. The view is valid only
// while the digest lives.
std::string_view DigestView(const base::Sha256Digest& d) {
  return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
}

// What a signature claims, from the header or from the query.
struct Claim {
  bool query_mode = false;
  std::string access_key, date, region, service, terminator;
  std::vector<std::string> signed_headers;
  std::string signature;
  std::string date_time;       // X-Zorb-Date
  // Always set once ParseQueryClaim succeeds, which is why CheckSignature may dereference it under
  // query_mode.
  std::optional<int64_t> expires;  // query mode
  std::optional<std::string> token;
};

AuthFailure Fail(std::string code, std::string message) { return AuthFailure{std::move(code), std::move(message)}; }

// "<key>/<date>/<region>/<service>/<terminator>"
bool ParseCredentialScope(std::string_view s, Claim& c) {
  // Exactly five parts are needed, so an access key containing a slash is refused. Empty parts
  // pass: "k/20240102//zorb/request" yields an empty region, left to the scope comparison in
  // CheckSignature.
  auto parts = Split(s, '/');
  if (parts.size() != 5) return false;
  c.access_key = parts[0];
  c.date = parts[1];
  c.region = parts[2];
  c.service = parts[3];
  c.terminator = parts[4];
  return true;
}

std::optional<AuthFailure> ParseHeaderClaim(const fakehttp::Request& req, std::string_view auth, Claim& c) {
  // The size test comes before the index, and the blank after the name stops a longer algorithm
  // name with the same beginning from matching.
  if (!StartsWith(auth, kAlgorithm) || auth.size() == kAlgorithm.size() || auth[kAlgorithm.size()] != ' ') {
    return Fail("AccessDenied", "unsupported authorization type");
  }
  bool have_credential = false, have_headers = false, have_signature = false;
  for (std::string_view field : Split(auth.substr(kAlgorithm.size() + 1), ',')) {
    field = base::TrimSpace(field);
    size_t eq = field.find('=');
    // A trailing comma also ends here, since Split then yields an empty field without '='. Fields
    // with an unknown name but a '=' are ignored.
    if (eq == std::string_view::npos) return Fail("AuthorizationHeaderMalformed", "malformed authorization header");
    std::string_view name = field.substr(0, eq), value = field.substr(eq + 1);
    if (name == "Credential") {
      if (!ParseCredentialScope(value, c)) return Fail("AuthorizationHeaderMalformed", "malformed credential scope");
      have_credential = true;
    } else if (name == "SignedHeaders") {
      for (std::string_view h : Split(value, ';')) c.signed_headers.emplace_back(h);
      have_headers = true;
    } else if (name == "Signature") {
      c.signature = value;
      have_signature = true;
    }
  }
  if (!have_credential || !have_headers || !have_signature) {
    return Fail("AuthorizationHeaderMalformed", "authorization header lacks a field");
  }
  auto date = req.Header("X-Zorb-Date");
  if (!date) return Fail("AccessDenied", "the request has no X-Zorb-Date");
  c.date_time = *date;
  if (auto token = req.Header("X-Zorb-Security-Token")) c.token = std::string(*token);
  return std::nullopt;
}

std::optional<AuthFailure> ParseQueryClaim(const std::vector<std::pair<std::string, std::string>>& query, Claim& c) {
  c.query_mode = true;
  std::optional<std::string> algorithm, credential, date, expires, headers, signature;
  // Names are matched without regard to case, and for a repeated parameter the last value wins.
  for (const auto& [n, v] : query) {
    std::string name = Lower(n);
    if (name == "x-zorb-algorithm") algorithm = v;
    if (name == "x-zorb-credential") credential = v;
    if (name == "x-zorb-date") date = v;
    if (name == "x-zorb-expires") expires = v;
    if (name == "x-zorb-signedheaders") headers = v;
    if (name == "x-zorb-signature") signature = v;
    if (name == "x-zorb-security-token") c.token = v;
  }
  if (!algorithm || *algorithm != kAlgorithm) return Fail("AccessDenied", "unsupported signature algorithm");
  if (!credential || !date || !expires || !headers || !signature) {
    return Fail("AuthorizationQueryParametersError", "presigned URL lacks a parameter");
  }
  if (!ParseCredentialScope(*credential, c)) return Fail("AuthorizationQueryParametersError", "malformed credential");
  auto e = base::ParseInt64(*expires);
  if (!e || *e <= 0) return Fail("AuthorizationQueryParametersError", "invalid X-Zorb-Expires");
  c.expires = *e;
  c.date_time = *date;
  for (std::string_view h : Split(*headers, ';')) c.signed_headers.emplace_back(h);
  c.signature = *signature;
  return std::nullopt;
}

}  // namespace

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

std::string CanonicalRequest(const fakehttp::Request& req, const std::vector<std::string>& signed_headers,
                             bool query_mode) {
  std::string out = req.method + "\n";
  // Decoding and then encoding again brings different escapes of one path to the same text. A path
  // that cannot be decoded is encoded as it stands.
  std::string path = fakehttp::PercentDecode(req.path(), false).value_or(std::string(req.path()));
  out += path.empty() ? std::string("/") : fakehttp::PercentEncode(path, true);
  out += "\n";

  auto params = fakehttp::ParseQuery(req.query()).value_or(std::vector<std::pair<std::string, std::string>>{});
  // The signature cannot cover itself: the client computed it before this parameter was added.
  std::erase_if(params, [](const auto& p) { return Lower(p.first) == "x-zorb-signature"; });
  // The sort looks at names alone and is stable, so repeated parameters keep their order in the
  // request.
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += '&';
    out += fakehttp::PercentEncode(params[i].first, false) + "=" + fakehttp::PercentEncode(params[i].second, false);
  }
  out += "\n";

  // Headers follow the order and spelling of the signed list, not the order in the request.
  // Repeated headers are joined with commas, so two values "a" and " b" under x-zorb-k give
  // "x-zorb-k:a,b"; for host the first value alone counts.
  for (const std::string& name : signed_headers) {
    out += name + ":";
    bool first = true;
    for (const auto& [n, v] : req.headers) {
      if (!base::EqualFoldASCII(n, name)) continue;
      if (!first) out += ',';
      out += NormaliseValue(v);
      first = false;
      if (name == "host") break;
    }
    out += "\n";
  }
  out += "\n";
  for (size_t i = 0; i < signed_headers.size(); ++i) {
    if (i > 0) out += ';';
    out += signed_headers[i];
  }
  out += "\n";
  // The declared hash is taken as text; the body is not read here.
  if (auto sha = req.Header("X-Zorb-Content-Sha256")) {
    out += *sha;
  } else {
    out += query_mode ? std::string("UNSIGNED-PAYLOAD") : base::Sha256Hex("");
  }
  return out;
}

std::string Signature(std::string_view secret, std::string_view date, std::string_view region,
                      std::string_view string_to_sign) {
  // The key is derived in a chain: secret with date, then region, service and terminator, and the
  // last key signs the string. Each right-hand side is finished before k is overwritten, so the
  // view into k stays good for the call.
  base::Sha256Digest k = base::HmacSha256(secret, date);
  k = base::HmacSha256(DigestView(k), region);
  k = base::HmacSha256(DigestView(k), kService);
  k = base::HmacSha256(DigestView(k), kTerminator);
  return HexOf(base::HmacSha256(DigestView(k), string_to_sign));
}

std::optional<AuthFailure> CheckSignature(const fakehttp::Request& req, const std::vector<Credential>& credentials,
                                          std::string_view region, base::Time now, std::string* access_key) {
  auto query = fakehttp::ParseQuery(req.query());
  if (!query) return Fail("InvalidArgument", "malformed query");
  bool in_query = false;
  // The algorithm parameter alone marks a request as presigned; other missing parameters are then
  // reported by ParseQueryClaim.
  for (const auto& [n, v] : *query) in_query = in_query || Lower(n) == "x-zorb-algorithm";
  auto auth = req.Header("Authorization");
  if (auth && in_query) return Fail("AccessDenied", "a request is signed in its header or in its query, not both");
  if (!auth && !in_query) return Fail("AccessDenied", "anonymous access is denied");

  Claim c;
  if (auto failure = auth ? ParseHeaderClaim(req, *auth, c) : ParseQueryClaim(*query, c)) return failure;

  const Credential* cred = nullptr;
  for (const Credential& k : credentials) {
    // Without a break, the last of several credentials with the same key is used. The pointer
    // refers into the caller's vector.
    if (k.access_key == c.access_key) cred = &k;
  }
  if (!cred) return Fail("InvalidAccessKeyId", "the access key id does not exist");
  if (c.region != region || c.service != kService || c.terminator != kTerminator) {
    return Fail("SignatureDoesNotMatch", "the credential scope names another region or service");
  }
  auto t = ParseDateTime(c.date_time);
  // ParseDateTime has to succeed first, so the first eight characters are known to be the date. It
  // must equal the scope's date, which goes into the signing key.
  if (!t || c.date != c.date_time.substr(0, 8)) return Fail("AccessDenied", "invalid X-Zorb-Date");
  if (c.query_mode) {
    // With a date of 12:00:00 and an expiry of 3600, the URL is accepted from 11:45:00 to
    // 13:00:00, both ends included.
    if (now < *t - kMaxSkew) return Fail("RequestTimeTooSkewed", "the presigned URL is not valid yet");
    if (now > *t + std::chrono::seconds(*c.expires)) return Fail("AccessDenied", "request has expired");
  } else if (now - *t > kMaxSkew || *t - now > kMaxSkew) {
    return Fail("RequestTimeTooSkewed", "the difference between the request time and the server's time is too large");
  }

  // What must be signed.
  auto is_signed = [&](std::string_view lname) {
    // The comparison is exact against lower-case names, so a list that says "Host" does not count
    // as signing host.
    return std::find(c.signed_headers.begin(), c.signed_headers.end(), lname) != c.signed_headers.end();
  };
  if (!is_signed("host")) return Fail("AccessDenied", "the host header is not signed");
  if (!c.query_mode && !is_signed("x-zorb-date")) return Fail("AccessDenied", "X-Zorb-Date is not signed");
  for (const auto& [n, v] : req.headers) {
    std::string lname = Lower(n);
    // These headers must be covered by the signature, or they could be added or altered without
    // changing it.
    bool must = StartsWith(lname, "x-zorb") || (!c.query_mode && lname == "content-type");
    if (must && !is_signed(lname)) return Fail("AccessDenied", "header " + n + " is not signed");
  }
  for (const std::string& h : c.signed_headers) {
    if (h != "host" && !req.Header(h)) return Fail("AccessDenied", "signed header " + h + " is missing");
  }

  // A credential without a token refuses any token, even an empty one. Otherwise the token must be
  // present and equal, as an empty optional never equals a string.
  if (cred->token.empty() ? c.token.has_value() : c.token != cred->token) {
    return Fail("InvalidToken", "the security token does not belong to the access key");
  }

  std::string canonical = CanonicalRequest(req, c.signed_headers, c.query_mode);
  std::string scope = c.date + "/" + std::string(region) + "/" + std::string(kService) + "/" + std::string(kTerminator);
  std::string to_sign = std::string(kAlgorithm) + "\n" + c.date_time + "\n" + scope + "\n" + base::Sha256Hex(canonical);
  std::string expected = Signature(cred->secret, c.date, region, to_sign);
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must be compared
  // first. Its running time does not depend on where the contents differ.
  if (expected.size() != c.signature.size() || CRYPTO_memcmp(expected.data(), c.signature.data(), expected.size()) != 0) {
    return Fail("SignatureDoesNotMatch", "the request signature we calculated does not match the signature you provided");
  }
  // Written on success alone; callers that do not need the key may pass null.
  if (access_key) *access_key = cred->access_key;
  return std::nullopt;
}

}  // namespace fake_zorb
