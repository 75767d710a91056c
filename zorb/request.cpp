/*
 * Collects the parameters of one operation, builds a signed request from them and sends it with
 * retries. SetGeneric and ParamWalk::Put fill the builder's header and query, BuildUnsigned copies
 * these into a Request and picks host and path, and Build adds the copy source and signs last.
 * Send builds once and reuses that Request for each attempt, restoring its body fields and signing
 * it again before a retry. The escaping functions differ in the bytes they keep, so they can't
 * stand in for one another. MarshalOutput handles the way back, from an answer's body to JSON or
 * an error that identifies the request.
 */
#include "zorb/request.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "zorb/client.h"

namespace zorb {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Tests ASCII ranges and ignores the locale. Bytes from 0x80 up fail, so each byte of a UTF-8
// sequence is escaped on its own.
bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// c must be unsigned: 0xC3 gives the indexes 12 and 3 and so "%C3", while a negative char would
// index outside kHex.
void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

bool KeepInHeader(unsigned char c) { return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
// Blanks and quotes stay, so a quoted file name keeps its quotes, while "/" and bytes outside
// ASCII are escaped.
bool KeepInDisposition(unsigned char c) { return KeepInHeader(c) || c == ' ' || c == '\'' || c == '"'; }

template <class Keep>
std::string EscapeWith(std::string_view s, Keep keep) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keep(c))
      out += char(c);
    else
      AppendEscaped(out, c);
  }
  return out;
}

}  // namespace

// "%" is not among the kept bytes, so the path must come in unescaped: "a%20b" would turn into
// "a%2520b".
std::string EscapePath(std::string_view path) {
  static constexpr std::string_view kKeep = "-_.~$&+,/:;=@";
  return EscapeWith(path, [](unsigned char c) { return IsAlnum(c) || kKeep.find(char(c)) != std::string_view::npos; });
}

// A literal "+" becomes %2B, which keeps it apart from a blank: "a b+c" gives "a+b%2Bc".
std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ')
      out += '+';
    else if (IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += char(c);
    else
      AppendEscaped(out, c);
  }
  return out;
}

// A name with an empty value gives "name=", but a name whose list of values is empty gives nothing
// at all.
std::string EncodeForm(const Query& q) {
  std::string out;
  for (const auto& [name, values] : q) {
    for (const std::string& v : values) {
      if (!out.empty()) out += '&';
      out += QueryEscape(name);
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string Request::URL() const {
  std::string url = scheme + "://" + host + EscapePath(path);
  std::string q = EncodeForm(query);
  if (!q.empty()) url += "?" + q;
  return url;
}

RequestInfo Response::Info() const {
  RequestInfo info;
  info.request_id = header.Get("X-Zorb-Request-Id");
  info.id2 = header.Get("X-Zorb-Id-2");
  info.status_code = status_code;
  info.ec_code = header.Get("X-Zorb-Ec");
  info.header = header;
  return info;
}

void Response::Close() {
  if (body) (void)body->Close();
}

// out is written only on success; on each failure it keeps what it held.
base::Error MarshalOutput(Response& resp, base::json* out) {
  auto fail = [&](std::string message) {
    ZorbServerErrorFields f;
    f.base.message = std::move(message);
    f.base.request_url = resp.request_url;
    f.base.ec_code = resp.header.Get("X-Zorb-Ec");
    f.base.req_id = resp.header.Get("X-Zorb-Request-Id");
    f.info.request_id = f.base.req_id;
    f.info.id2 = resp.header.Get("X-Zorb-Id-2");
    f.info.ec_code = f.base.ec_code;
    f.info.header = resp.header;
    f.key = resp.key;
    return base::MakeError<ZorbServerError>(std::move(f));
  };
  base::ReadAllResult body;
  // Without a body the data stays empty, so the answer is reported below as an empty result.
  // SIZE_MAX means that no limit is set on the size.
  if (resp.body) body = base::ReadUpTo(*resp.body, SIZE_MAX);
  if (body.err) return fail("zorb: read body err:" + body.err.text());
  // text is a view into body.data, so body has to live until the parsing is done.
  std::string_view text = base::TrimSpace(body.data);
  if (text.empty()) return fail("server returns empty result");
  base::Result<base::json> parsed = base::ParseJSON(text);
  if (!parsed) return fail(parsed.error().text());
  *out = std::move(*parsed);
  return {};
}

std::string EscapeHeader(std::string_view s) { return EscapeWith(s, KeepInHeader); }

// Splits at each ";" and escapes only the value of a part whose name is "filename" in any case.
// The name, with its blanks and case, and the other parts are copied as they are. "filename*" is a
// different name, so its value, which has its own encoding, is not escaped twice.
std::string EncodeContentDisposition(std::string_view value) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t end = value.find(';', start);
    std::string_view part = value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && base::LowerASCII(base::TrimSpace(part.substr(0, eq))) == "filename") {
      out.append(part.substr(0, eq));
      out += '=';
      out += EscapeWith(part.substr(eq + 1), KeepInDisposition);
    } else {
      out.append(part);
    }
    // Leaving before the ";" is added gives the output as many separators as the input had.
    if (end == std::string_view::npos) break;
    out += ';';
    start = end + 1;
  }
  return out;
}

// The key is form-escaped, its slashes included, while bucket and version id go in as given:
// "src", "a b/c" and "v1" give "/src/a+b%2Fc?versionId=v1".
std::string CopySourceHeader(std::string_view bucket, std::string_view key, std::string_view version_id) {
  std::string src = "/" + std::string(bucket) + "/" + QueryEscape(key);
  if (!version_id.empty()) src += "?versionId=" + std::string(version_id);
  return src;
}

// An empty value leaves a header set earlier in place; it doesn't clear it.
RequestBuilder& RequestBuilder::WithHeader(std::string_view name, std::string value) {
  if (!value.empty()) header_.Set(name, std::move(value));
  return *this;
}

// Replaces the values held under the name, and unlike WithHeader stores an empty value too.
RequestBuilder& RequestBuilder::WithQuery(std::string_view name, std::string value) {
  query_[std::string(name)] = {std::move(value)};
  return *this;
}

// Writes one field of an input record into the builder, as text. The result tells the walk whether
// to go on: false ends the record at its metadata, so fields listed after that are not sent.
bool RequestBuilder::ParamWalk::Put(std::string_view name, Location location, const FieldValue& value,
                                    bool encode_chinese, std::string_view default_text) {
  if (location == Location::kHeaders) {
    auto* meta = std::get_if<const Metadata*>(&value);
    if (!meta) return true;  // another type is skipped
    for (const auto& [k, v] : **meta) {
      std::string key = b_.disable_encoding_meta_ ? k : EscapeHeader(k);
      std::string val = b_.disable_encoding_meta_ ? v : EscapeHeader(v);
      // Set is called directly because WithHeader would drop a metadata entry with an empty value.
      b_.header_.Set("X-Zorb-Meta-" + key, std::move(val));
    }
    return false;  // the metadata ends the walk of its record
  }
  std::string text;
  if (auto* s = std::get_if<const std::string*>(&value)) {
    text = **s;
  } else if (auto* n = std::get_if<const int64_t*>(&value)) {
    // Zero counts as "not given" and becomes the default text, or nothing if that is empty. A bool
    // has no such state, so false is sent as "false".
    text = **n == 0 ? std::string(default_text) : std::to_string(**n);
  } else if (auto* flag = std::get_if<const bool*>(&value)) {
    text = **flag ? "true" : "false";
  } else if (auto* t = std::get_if<const base::Time*>(&value)) {
    if (**t != base::Time{}) text = base::FormatHTTPDate(**t);
  }
  if (location == Location::kQuery) {
    if (!text.empty()) b_.query_[std::string(name)] = {std::move(text)};
    return true;
  }
  // Escaping needs both the field's own flag and the builder's setting. In Content-Disposition
  // just the file name may be escaped, or the syntax around it would be lost.
  if (encode_chinese && !b_.disable_encoding_meta_) {
    text = name == "Content-Disposition" ? EncodeContentDisposition(text) : EscapeHeader(text);
  }
  b_.WithHeader(name, std::move(text));
  return true;
}

// Call it before the parameters are walked: both write to the same header and query, and the later
// value replaces the earlier one.
RequestBuilder& RequestBuilder::SetGeneric(const GenericInput& in) {
  if (in.request_date != base::Time{}) request_date_ = in.request_date;
  if (!in.request_host.empty()) request_host_ = in.request_host;
  for (const auto& entry : in.request_header) {
    const auto& [name, value] = entry;
    bool ignored = std::any_of(IgnoreHeader().begin(), IgnoreHeader().end(),
                               [&](std::string_view h) { return base::EqualFoldASCII(h, entry.first); });
    if (!ignored) header_.Set(name, value);
  }
  for (const auto& [name, value] : in.request_query) query_[name] = {value};
  return *this;
}

RequestBuilder& RequestBuilder::WithContentLength(int64_t n) {
  content_length_ = n;
  return *this;
}

RequestBuilder& RequestBuilder::WithCopySource(std::string bucket, std::string key) {
  copy_source_ = CopySource{std::move(bucket), std::move(key)};
  return *this;
}

RequestBuilder& RequestBuilder::WithSlowLog() {
  enable_slow_log_ = true;
  return *this;
}

// Only the classifier's address is kept, so the object must outlive the Send that uses it.
RequestBuilder& RequestBuilder::WithRetry(OnRetryHook hook, const Classifier& classifier) {
  on_retry_ = std::move(hook);
  classifier_ = &classifier;
  return *this;
}

Request RequestBuilder::BuildUnsigned(std::string_view method, base::Body* body) {
  Request r;
  r.scheme = scheme_;
  r.method = std::string(method);
  // A custom domain already stands for the bucket, so the bucket appears in neither host nor path.
  if (is_custom_domain_) {
    r.host = host_;
    r.path = "/" + object_;
  } else if (url_mode_ == URLMode::kPath) {
    r.host = host_;
    r.path = "/" + bucket_;
    // Without a key the path ends at the bucket, "/b" and not "/b/".
    if (!object_.empty()) r.path += "/" + object_;
  } else if (!bucket_.empty()) {
    r.host = bucket_ + "." + host_;
    r.path = "/" + object_;
  } else {
    r.host = host_;
    r.path = "/";
  }
  r.content = body;
  if (body) {
    // A length given by the caller wins over the body's own. A negative Remaining() means unknown
    // and leaves the length absent; zero is a known length.
    if (content_length_) {
      r.content_length = content_length_;
    } else if (int64_t n = body->Remaining(); n >= 0) {
      r.content_length = n;
    }
  }
  r.query = query_;
  r.header = header_;
  r.request_host = request_host_;
  r.request_date = request_date_;
  // The transport and the retry hook get the request as mutable, so Send needs these copies to
  // restore body and length before a retry.
  r.raw_content = r.content;
  r.raw_content_len = r.content_length;
  r.key = object_;
  r.enable_slow_log = enable_slow_log_;
  return r;
}

void RequestBuilder::Sign(Request& req) const {
  if (!signer_) return;
  base::Header signed_headers = signer_->SignHeader(req);
  for (const auto& [name, values] : signed_headers.All()) req.header.Set(name, values.empty() ? "" : values.front());
}

// With a copy source, "versionId" names the version of the source, so it moves from the query into
// the header. This has to come before Sign, which must cover the final query and headers.
Request RequestBuilder::Build(std::string_view method, base::Body* body) {
  Request r = BuildUnsigned(method, body);
  if (copy_source_) {
    std::string version;
    if (auto it = r.query.find("versionId"); it != r.query.end()) {
      // The value is copied out first, since erase ends the life of the entry.
      if (!it->second.empty()) version = it->second.front();
      r.query.erase(it);
    }
    r.header.Set("X-Zorb-Copy-Source", CopySourceHeader(copy_source_->bucket, copy_source_->key, version));
  }
  Sign(r);
  return r;
}

base::Result<Response> RequestBuilder::Send(const base::Context& ctx, std::string_view method, base::Body* body,
                                            const RoundTripFunc& round_trip) {
  Request req = Build(method, body);
  std::optional<Response> last;
  auto attempt = [&](int n) -> AttemptResult {
    if (n > 0) {
      // The first send has n = 0 and carries no count; the first retry reads "attempt=1".
      req.header.Set("X-Sdk-Retry-Count", fmt::format("attempt={}; max={}", n, retry_->backoff().size()));
      req.content = req.raw_content;
      req.content_length = req.raw_content_len;
      // Date and token of the last signing go, so that Sign starts without them and sets its own.
      req.header.Del("X-Zorb-Date");
      req.header.Del("X-Zorb-Security-Token");
      // The hook runs after the body is put back, so it can rewind it, and before Sign, so the
      // signature covers what it changes. If it fails, nothing is sent in this attempt.
      if (on_retry_) {
        if (base::Error err = on_retry_(req)) return {0, err};
      }
      Sign(req);
    }
    // Drops an answer held from an earlier attempt before the next one is sent.
    last.reset();
    base::Result<Response> resp = round_trip(ctx, req);
    if (!resp) return {0, resp.error()};
    AttemptResult out;
    if (std::optional<int64_t> wait = base::ParseInt64(resp->header.Get("Retry-After"))) out.server_wait_seconds = *wait;
    last = std::move(*resp);
    return out;
  };
  const Retryer default_retry;
  const Retryer& retry = retry_ ? *retry_ : default_retry;
  if (base::Error err = retry.Run(&ctx, attempt, *classifier_)) return err;
  return std::move(*last);
}

}  // namespace zorb
