/*
 * Turns a HEAD or GET of one object into a signed URL, takes that URL apart into a request, sends
 * it through http_ and copies the answer's headers into a result struct. Failures take two roads:
 * an exchange that brought no answer has the signed query scrubbed from its error text, while an
 * answer of 400 or above becomes a typed error made from its body or status. A Signed value keeps
 * the signing client, the request and the URL together until the read returns, because the error
 * path still needs the last two. The remaining operations go to inner_ with their arguments
 * untouched, the optional ones after asking it for the capability.
 */
#include "orvel-drive/client/proxy/transport/raw_http.h"

#include <fmt/format.h>

#include "base/neterror.h"
#include "base/text.h"
#include "orvel-drive/client/internal/httpclient/httpclient.h"
#include "zorb/client.h"
#include "zorb/errors.h"
#include "zorb/http/client.h"
#include "base/sentinel.h"

namespace orveldrive::transport {

namespace {

// Five minutes. Each read signs its own URL and sends it straight away, so the span is never
// shared between reads.
constexpr int64_t kPresignExpirySeconds = 300;
// Bounds the memory and message length that an error answer can cost, however large its body is.
constexpr size_t kMaxErrorBody = 4096;

// One error per optional operation, returned when inner_ gives a null pointer for the capability
// behind it.
const base::Error ErrNoHardDelete = base::NewSentinel("transport does not support hard delete");
const base::Error ErrNoConditionalCopy = base::NewSentinel("transport: conditional copy unsupported");
const base::Error ErrNoConditionalDelete = base::NewSentinel("transport: conditional delete unsupported");
const base::Error ErrNoPartCopy = base::NewSentinel("transport does not support upload part copy");

// A value that does not parse as an integer gives 0, so a result's ContentLength of 0 can mean an
// empty object or an unusable header.
int64_t HeaderInt(const base::Header& h, std::string_view name) {
  return base::ParseInt64(h.Get(name)).value_or(0);
}

// A failed exchange in words that hold no query of the signed URL: the
// method, host and path, the client's text with the URL cut down the same
// way, and stand-ins for what callers test the chain for (cancellation,
// deadlines, network time-outs).
base::Error SanitizedExchangeError(const zorb::Request& req, const std::string& url, const base::Error& err) {
  std::string where = req.scheme + "://" + req.host + zorb::EscapePath(req.path);
  std::string text = err.text();
  // Two spellings are searched for: the one the signer returned and the one rebuilt from the
  // parsed request, which is what RoundTrip really sends. They can differ in escaping or in the
  // order of the query, and the client's text may quote the second.
  for (const std::string& form : {url, req.URL()}) {
    // The search resumes behind the inserted text. With a URL that has no query, the replacement
    // can equal the form itself, and searching from the same place would never end.
    for (size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + where.size())) {
      text.replace(at, form.size(), where);
    }
  }
  // Whatever else of the query is left (an escaped copy of the URL).
  for (std::string_view secret : {"X-Zorb-Signature", "X-Zorb-Security-Token", "X-Zorb-Credential"}) {
    // Each name is cut together with all that follows it up to a space or quote, so the parameters
    // behind it go too. The names hold only letters and hyphens, which percent-escaping leaves
    // alone, so they are still found in an escaped URL. Restarting from the front ends because
    // each round removes one occurrence.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret)) {
      size_t end = text.find_first_of(" \"'", at);
      text.erase(at, end == std::string::npos ? std::string::npos : end - at);
    }
  }
  // The original error is not wrapped, since its own text would bring the signed URL back into the
  // chain. Only fresh or fixed errors without a URL are attached, and base::Is still finds a
  // cancellation or deadline through them.
  std::vector<base::Error> causes;
  for (const base::Error& e : {base::Canceled, base::DeadlineExceeded}) {
    if (base::Is(err, e)) causes.push_back(e);
  }
  if (ReportsTimeout(err)) causes.push_back(base::NewTimeoutError("network time-out"));
  return base::WrapWithText(fmt::format("zorb raw http: {} {}: {}", req.method, where, text), std::move(causes));
}

// The request of a signed URL "<scheme>://<host><path>[?<query>]".
base::Result<zorb::Request> RequestOf(const std::string& method, const std::string& url) {
  zorb::Request req;
  req.method = method;
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return base::NewError("transport: presigned url without a scheme");
  req.scheme = url.substr(0, scheme_end);
  std::string_view rest = std::string_view(url).substr(scheme_end + 3);
  size_t path_at = rest.find('/');
  std::string_view host = rest.substr(0, path_at);
  std::string_view path_query = path_at == std::string_view::npos ? "/" : rest.substr(path_at);
  size_t q = path_query.find('?');
  // Without a '?', q is npos and substr takes the whole rest as the path.
  std::optional<std::string> path = base::PercentDecode(path_query.substr(0, q), false);
  if (!path || host.empty()) return base::NewError("transport: presigned url does not parse");
  req.host = std::string(host);
  req.path = std::move(*path);
  if (q != std::string_view::npos) {
    std::string_view query = path_query.substr(q + 1);
    // Pairs are split at '&' and '=' before decoding. An escaped "%26" or "%3D" inside a value
    // would otherwise be taken for a separator and break the value apart.
    while (!query.empty()) {
      size_t amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      // Doubled or trailing '&' signs leave empty pairs, which add no parameter.
      if (pair.empty()) continue;
      size_t eq = pair.find('=');
      auto name = base::PercentDecode(pair.substr(0, eq), true);
      auto value = base::PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
      if (!name || !value) return base::NewError("transport: presigned url does not parse");
      // A repeated name keeps all its values, in the order of the URL.
      req.query[*name].push_back(std::move(*value));
    }
  }
  return req;
}

// The plain HTTP client of the reads, with the platform's default settings
// and no overall time-out of its own.
class PlainHTTPTransport final : public zorb::Transport {
 public:
  // Errors of the client come back unchanged and may quote the full signed URL, so HeadObject and
  // GetObject pass them through SanitizedExchangeError.
  base::Result<zorb::Response> RoundTrip(const base::Context& ctx, zorb::Request& req) override {
    zorb::http::Request out;
    out.method = req.method;
    // Put together again from the decoded fields rather than taken from the signer's string.
    // RequestOf must therefore keep every query parameter and value, or the request no longer
    // matches its signature.
    out.url = req.URL();
    out.header = req.header;
    base::Result<zorb::http::Response> got = client_.Do(ctx, out);
    if (!got) return got.error();
    zorb::Response resp;
    resp.status_code = got->status_code;
    resp.header = std::move(got->header);
    resp.content_length = got->content_length;
    resp.body = std::move(got->body);
    resp.key = req.key;
    return resp;
  }
  void CloseIdleConnections() override { client_.CloseIdleConnections(); }

 private:
  zorb::http::Client client_;
};

// Accepts an answer without a body. The result of Close is dropped because the answer has already
// been judged by then.
void CloseBody(zorb::Response& resp) {
  if (resp.body) (void)resp.body->Close();
}

}  // namespace

// The base class is initialised before the members, so the text is formatted while message still
// holds its content; only afterwards is it moved into message_. Status 403 with message "denied"
// reads "zorb raw http: 403 denied".
ZorbHTTPError::ZorbHTTPError(int status_code, std::string request_id, std::string message)
    : base::ErrorNode(fmt::format("zorb raw http: {} {}", status_code, message), "", {}),
      status_code_(status_code),
      request_id_(std::move(request_id)),
      message_(std::move(message)) {}

base::Error NewZorbHTTPError(int status_code, std::string request_id, std::string message) {
  return base::MakeError<ZorbHTTPError>(status_code, std::move(request_id), std::move(message));
}

// Reads from the body but does not close it; that stays with the caller. Answers to HEAD carry no
// body, so their errors get the message built from the status.
base::Error ParseHTTPError(zorb::Response& resp) {
  std::string message;
  // Only the data is used: a read that fails midway is not reported, and whatever arrived serves
  // as the message.
  if (resp.body) message = base::ReadUpTo(*resp.body, kMaxErrorBody).data;
  message = std::string(base::TrimSpace(message));
  if (message.empty()) {
    message = std::to_string(resp.status_code);
    // A status without a known text leaves the bare number as the message.
    if (std::string_view text = httpclient::StatusText(resp.status_code); !text.empty()) {
      message += " ";
      message += text;
    }
  }
  return NewZorbHTTPError(resp.status_code, resp.header.Get("X-Zorb-Request-Id"), std::move(message));
}

// A non-empty version_id wins over a "versionId" already in extra, and the caller's map stays as
// it was.
std::map<std::string, std::string> MergeQuery(const std::map<std::string, std::string>& extra,
                                              const std::string& version_id) {
  std::map<std::string, std::string> q = extra;
  if (!version_id.empty()) q["versionId"] = version_id;
  return q;
}

// What one read needs from signing to its end. Declaring the destructor suppresses the implicit
// move constructor, so it is defaulted by hand; that in turn rules out copies. Moving empties the
// source's signer pointer, and the null test in the destructor then keeps a moved-from value from
// closing the client that its successor still holds.
struct RawHTTPTransport::Signed {
  std::shared_ptr<zorb::ClientV2> signer;  // closed when the read returns
  zorb::Request request;
  std::string url;
  ~Signed() {
    if (signer) signer->Close();
  }
  Signed() = default;
  Signed(Signed&&) = default;
};

// Neither pointer is checked here or before use: inner must be non-null for the forwarded
// operations, http for the two reads. Both are shared, so they live at least as long as this
// transport.
RawHTTPTransport::RawHTTPTransport(std::shared_ptr<Transport> inner, std::shared_ptr<zorb::Transport> http,
                                   RawHTTPOptions options)
    : inner_(std::move(inner)),
      http_(std::move(http)),
      head_timeout_(std::move(options.head_timeout)),
      signer_options_(std::move(options.signer_options)) {}

std::shared_ptr<zorb::Transport> NewPlainHTTPTransport() { return std::make_shared<PlainHTTPTransport>(); }

// Each call creates a separate plain client, so transports made here share no HTTP client with one
// another.
std::unique_ptr<RawHTTPTransport> NewRawHTTPTransport(std::shared_ptr<Transport> inner) {
  return std::make_unique<RawHTTPTransport>(std::move(inner), NewPlainHTTPTransport());
}

std::unique_ptr<RawHTTPTransport> NewRawHTTPTransportWithHeadTimeout(std::shared_ptr<Transport> inner,
                                                                    HeadTimeoutFunc head_timeout) {
  RawHTTPOptions o;
  o.head_timeout = std::move(head_timeout);
  return std::make_unique<RawHTTPTransport>(std::move(inner), NewPlainHTTPTransport(), std::move(o));
}

// Builds a signing client for cred, signs method, key and query, and parses the signed URL into a
// request. The same method goes into the signature and the request, as the two have to agree. It
// takes no context, so a cancelled caller is noticed only at the exchange that follows.
base::Result<RawHTTPTransport::Signed> RawHTTPTransport::Presign(
    const Credential& cred, const std::string& key, const std::string& method, const std::string& version_id,
    const std::map<std::string, std::string>& extra) const {
  base::Result<std::shared_ptr<zorb::ClientV2>> client = BuildClient(cred, signer_options_);
  if (!client) return client.error();
  Signed s;
  // Handed to s at once, so that every early return below closes the client through the destructor
  // of Signed.
  s.signer = std::move(*client);
  zorb::PreSignedURLInput in;
  in.http_method = method;
  in.bucket = cred.Bucket;
  in.key = key;
  in.expires = kPresignExpirySeconds;
  in.query = MergeQuery(extra, version_id);
  base::Result<zorb::PreSignedURLOutput> out = s.signer->PreSignedURL(in);
  if (!out) return out.error();
  base::Result<zorb::Request> req = RequestOf(method, out->signed_url);
  if (!req) return req.error();
  s.request = std::move(*req);
  // Moved only after RequestOf has read the string. The URL is kept for SanitizedExchangeError,
  // which searches error texts for it.
  s.url = std::move(out->signed_url);
  return s;
}

// Signs, sends under the HEAD budget and fills the result from headers alone. Locals are destroyed
// in reverse order: the body is closed first, then the signing client, and the head context is
// cancelled last.
base::Result<HeadResult> RawHTTPTransport::HeadObject(const base::Context& ctx, const Credential& cred,
                                                      const std::string& key, const HeadOptions& opts) {
  HeadContext head = HeadRequestContext(ctx, head_timeout_);
  // Calls cancel on every way out, including a failed signing.
  struct Cancel {
    HeadContext& h;
    ~Cancel() { h.cancel(); }
  } cancel{head};
  base::Result<Signed> s = Presign(cred, key, "HEAD", opts.VersionID, opts.ExtraQuery);
  if (!s) return s.error();
  base::Result<zorb::Response> resp = http_->RoundTrip(head.ctx, s->request);
  if (!resp) {
    // Given both the caller's context and the head context. A HeadTimeoutError in the outcome is
    // returned as it is; in the other cases the exchange's own error is cleaned and returned, not
    // err.
    base::Error err = HeadRequestError(ctx, head, resp.error());
    if (base::As<HeadTimeoutError>(err)) return err;
    return SanitizedExchangeError(s->request, s->url, resp.error());
  }
  // Covers the error answer as well as the good one. ParseHTTPError still needs the body open, and
  // the guard runs only after it has returned.
  struct Closer {
    zorb::Response& r;
    ~Closer() { CloseBody(r); }
  } closer{*resp};
  if (resp->status_code >= 400) return ParseHTTPError(*resp);
  const base::Header& h = resp->header;
  HeadResult r;
  r.ContentLength = HeaderInt(h, "Content-Length");
  // User metadata is picked out by its 12-character prefix, compared without regard to ASCII case.
  // The rest of the name, in canonical form, is the key.
  for (const auto& [name, values] : h.All()) {
    constexpr std::string_view kPrefix = "X-Zorb-Meta-";
    if (name.size() < kPrefix.size() || !base::EqualFoldASCII(std::string_view(name).substr(0, kPrefix.size()), kPrefix)) {
      continue;
    }
    std::string joined;
    // Repeated headers are joined without a space: values "a" and "b" become "a,b".
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) joined += ",";
      joined += values[i];
    }
    r.Meta[base::CanonicalHeaderKey(std::string_view(name).substr(kPrefix.size()))] = std::move(joined);
  }
  r.ETag = h.Get("Etag");
  r.VersionID = CleanVersionID(h.Get("X-Zorb-Version-Id"));
  r.ContentType = h.Get("Content-Type");
  r.LastModified = h.Get("Last-Modified");
  r.EventTimeMs = EventTimeFromHeader(h);
  r.RequestID = h.Get("X-Zorb-Request-Id");
  r.StorageClass = h.Get("X-Zorb-Storage-Class");
  r.ObjectType = h.Get("X-Zorb-Object-Type");
  r.Header = h;
  return r;
}

// The body is handed over as an open stream and not read here. It comes from the shared plain
// client, so closing the signing client on return does not cut it off. No head_timeout_ applies:
// ctx reaches the exchange as given.
base::Result<GetResult> RawHTTPTransport::GetObject(const base::Context& ctx, const Credential& cred,
                                                    const std::string& key, const GetOptions& opts) {
  base::Result<Signed> s = Presign(cred, key, "GET", opts.VersionID, opts.ExtraQuery);
  if (!s) return s.error();
  // Set after signing and sent as plain headers, so neither value is part of the presigned URL.
  // Empty options send no header.
  if (!opts.Range.empty()) s->request.header.Set("Range", opts.Range);
  if (!opts.IfMatch.empty()) s->request.header.Set("If-Match", opts.IfMatch);
  base::Result<zorb::Response> resp = http_->RoundTrip(ctx, s->request);
  if (!resp) return SanitizedExchangeError(s->request, s->url, resp.error());
  if (resp->status_code >= 400) {
    base::Error err = ParseHTTPError(*resp);
    // Has to follow ParseHTTPError, which reads the message from the body. On success nothing is
    // closed here, because the body moves to the caller.
    CloseBody(*resp);
    return err;
  }
  const base::Header& h = resp->header;
  GetResult r;
  // An answer without a body gets an empty in-memory one, so callers find a readable Body in every
  // successful result. Only the body is moved out; the header reference h stays valid for the
  // lines below.
  r.Body = resp->body ? std::move(resp->body) : std::make_unique<base::MemoryBody>(std::string());
  r.ContentLength = HeaderInt(h, "Content-Length");
  r.ETag = h.Get("Etag");
  r.VersionID = CleanVersionID(h.Get("X-Zorb-Version-Id"));
  r.ContentType = h.Get("Content-Type");
  r.LastModified = h.Get("Last-Modified");
  r.ContentRange = h.Get("Content-Range");
  r.RequestID = h.Get("X-Zorb-Request-Id");
  r.StorageClass = h.Get("X-Zorb-Storage-Class");
  r.ObjectType = h.Get("X-Zorb-Object-Type");
  r.Header = h;
  return r;
}

// This and the plain forwards below sign nothing here and do not use http_. Results and errors of
// inner_ come back unchanged, without the rewording that the two reads apply.
base::Error RawHTTPTransport::AbortMultipartUpload(const base::Context& ctx, const Credential& cred,
                                                   const std::string& key, const std::string& upload_id) {
  return inner_->AbortMultipartUpload(ctx, cred, key, upload_id);
}
base::Result<CompleteMultipartUploadResult> RawHTTPTransport::CompleteMultipartUpload(
    const base::Context& ctx, const Credential& cred, const std::string& key, const std::string& upload_id,
    const std::vector<UploadedPart>& parts) {
  return inner_->CompleteMultipartUpload(ctx, cred, key, upload_id, parts);
}
base::Result<CopyResult> RawHTTPTransport::CopyObject(const base::Context& ctx, const Credential& cred,
                                                      const std::string& src_key, const std::string& dst_key,
                                                      const Meta& meta) {
  return inner_->CopyObject(ctx, cred, src_key, dst_key, meta);
}
base::Result<CreateMultipartUploadResult> RawHTTPTransport::CreateMultipartUpload(const base::Context& ctx,
                                                                                  const Credential& cred,
                                                                                  const std::string& key,
                                                                                  const Meta& meta,
                                                                                  const std::string& content_type) {
  return inner_->CreateMultipartUpload(ctx, cred, key, meta, content_type);
}
base::Result<HeadBucketResult> RawHTTPTransport::HeadBucket(const base::Context& ctx, const Credential& cred) {
  return inner_->HeadBucket(ctx, cred);
}
base::Result<ListResult> RawHTTPTransport::ListObjectsV2(const base::Context& ctx, const Credential& cred,
                                                         const std::string& prefix, const std::string& delimiter,
                                                         const std::string& cursor, int32_t limit) {
  return inner_->ListObjectsV2(ctx, cred, prefix, delimiter, cursor, limit);
}
// The raw body pointer is only passed along; it is neither read nor closed here.
base::Result<PutResult> RawHTTPTransport::PutObject(const base::Context& ctx, const Credential& cred,
                                                    const std::string& key, base::Body* body, int64_t size,
                                                    const PutOptions& opts) {
  return inner_->PutObject(ctx, cred, key, body, size, opts);
}
base::Result<SetObjectMetaResult> RawHTTPTransport::SetObjectMeta(const base::Context& ctx, const Credential& cred,
                                                                  const std::string& key, const Meta& meta,
                                                                  const std::string& content_type,
                                                                  const std::string& cache_control,
                                                                  const std::string& content_disposition) {
  return inner_->SetObjectMeta(ctx, cred, key, meta, content_type, cache_control, content_disposition);
}
base::Result<UploadPartResult> RawHTTPTransport::UploadPart(const base::Context& ctx, const Credential& cred,
                                                            const std::string& key, const std::string& upload_id,
                                                            int part_number, base::Body* body, int64_t size) {
  return inner_->UploadPart(ctx, cred, key, upload_id, part_number, body, size);
}

// AsObjectDeleter of this class returns this whatever inner_ can do, so a non-null pointer does
// not prove that deletion works. Support is looked up here on each call, and its absence shows
// only as ErrNoHardDelete. The pointer is borrowed from inner_ and not kept.
base::Result<DeleteObjectResult> RawHTTPTransport::DeleteObject(const base::Context& ctx, const Credential& cred,
                                                                const std::string& key) {
  ObjectDeleter* d = inner_->AsObjectDeleter();
  if (!d) return ErrNoHardDelete;
  return d->DeleteObject(ctx, cred, key);
}
// Both If-Match values and dst_must_not_exist go through unchecked, so empty strings and
// contradicting conditions are for the inner transport to judge. There is no fallback to the
// unconditional CopyObject, which would drop the caller's conditions.
base::Result<CopyResult> RawHTTPTransport::CopyObjectConditional(const base::Context& ctx, const Credential& cred,
                                                                 const std::string& src_bucket,
                                                                 const std::string& src_key,
                                                                 const std::string& dst_key, const Meta& meta,
                                                                 const std::string& src_if_match,
                                                                 const std::string& dst_if_match,
                                                                 bool dst_must_not_exist) {
  ConditionalObjectMover* m = inner_->AsConditionalObjectMover();
  if (!m) return ErrNoConditionalCopy;
  return m->CopyObjectConditional(ctx, cred, src_bucket, src_key, dst_key, meta, src_if_match, dst_if_match,
                                  dst_must_not_exist);
}
// Uses the same capability as the conditional copy but has its own error, so the message names the
// operation that was refused. It does not fall back to DeleteObject, which would ignore if_match.
base::Result<DeleteObjectResult> RawHTTPTransport::DeleteObjectConditional(const base::Context& ctx,
                                                                           const Credential& cred,
                                                                           const std::string& key,
                                                                           const std::string& if_match) {
  ConditionalObjectMover* m = inner_->AsConditionalObjectMover();
  if (!m) return ErrNoConditionalDelete;
  return m->DeleteObjectConditional(ctx, cred, key, if_match);
}
// Needs a capability of its own: an inner transport may offer UploadPart and still give null here.
// The part number and source range are forwarded without a range check.
base::Result<UploadPartCopyResult> RawHTTPTransport::UploadPartCopy(const base::Context& ctx,
                                                                    const Credential& cred,
                                                                    const std::string& src_key,
                                                                    const std::string& dst_key,
                                                                    const std::string& upload_id, int part_number,
                                                                    const std::string& copy_source_range) {
  UploadPartCopier* u = inner_->AsUploadPartCopier();
  if (!u) return ErrNoPartCopy;
  return u->UploadPartCopy(ctx, cred, src_key, dst_key, upload_id, part_number, copy_source_range);
}

}  // namespace orveldrive::transport
