/*
 * Answers the HTTP requests of an object store: Start wires a fakehttp server to Impl, whose
 * Handle runs Route for a request. Route finds bucket and key with Address, checks signature,
 * expiry and bucket in that order, then picks a handler by method and query. Handlers read and
 * write the shared Store and build object or JSON answers, with failures going through
 * ErrorResponse. A PUT body may arrive through a BlobWriter sink made before the handler runs, and
 * BodyBlob hides that difference. The page limit and credential expiries can change while requests
 * run, hence the atomic and the mutex.
 */
#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "testing/fake_zorb/fake_zorb.h"
#include "testing/fakehttp/url.h"

namespace fake_zorb {
namespace {

using fakehttp::Request;
using fakehttp::Response;
using Params = std::vector<std::pair<std::string, std::string>>;

struct ErrorKind {
  std::string_view code;
  std::string_view ec;
};

// The EC of every error this fake answers (listed in README.md).
constexpr ErrorKind kErrorKinds[] = {
    {"AccessDenied", "0003-00000001"},
    {"SignatureDoesNotMatch", "0003-00000002"},
    {"InvalidAccessKeyId", "0003-00000003"},
    {"RequestTimeTooSkewed", "0003-00000004"},
    {"InvalidToken", "0003-00000005"},
    {"AuthorizationHeaderMalformed", "0003-00000006"},
    {"AuthorizationQueryParametersError", "0003-00000007"},
    {"ExpiredToken", "0003-00000008"},
    {"InvalidRange", "0004-00000001"},
    {"InvalidArgument", "0005-00000001"},
    {"MalformedJSON", "0005-00000002"},
    {"MethodNotAllowed", "0005-00000003"},
    {"InvalidBucketName", "0005-00000004"},
    {"NoSuchBucket", "0006-00000001"},
    {"PreconditionFailed", "0015-00000001"},
    {"NoSuchUpload", "0016-00000001"},
    {"InvalidPart", "0016-00000002"},
    {"InvalidPartOrder", "0016-00000003"},
    {"NoSuchKey", "0017-00000001"},
    {"NoSuchVersion", "0017-00000002"},
    {"InternalError", "0001-00000001"},
    {"ServiceUnavailable", "0001-00000002"},
    {"SlowDown", "0001-00000003"},
    {"RequestTimeout", "0001-00000004"},
};

std::string_view Unquote(std::string_view etag) {
  etag = base::TrimSpace(etag);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return etag;
}

bool SameETag(std::string_view a, std::string_view b) { return Unquote(a) == Unquote(b); }

// The first of repeated names wins. nullopt means the name is absent, while a name with an empty
// value gives an empty string, which Route relies on for markers such as uploads.
std::optional<std::string> Param(const Params& params, std::string_view name) {
  for (const auto& [n, v] : params) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::string Header(const Request& req, std::string_view name) {
  auto v = req.Header(name);
  return v ? std::string(*v) : std::string();
}

bool IsTrue(std::string_view v) { return base::EqualFoldASCII(base::TrimSpace(v), "true"); }

// Where a request points: bucket and key.
struct Target {
  std::string bucket;
  std::string key;
};

// Drops the port and lower-cases the name: "Photos.Localhost:8080" gives "photos.localhost". A
// bracketed IPv6 address is cut at its bracket, because the last colon could lie inside it:
// "[::1]" stays "[::1]".
std::string HostName(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t end = host.find(']');
    return Lower(host.substr(0, end == std::string_view::npos ? host.size() : end + 1));
  }
  return Lower(host.substr(0, host.rfind(':')));
}

// Tries the host first: with domain "localhost", host "photos.localhost:8080" and path "/a/b" give
// bucket "photos" and key "a/b". On another host the path holds both, so "/photos/a/b" gives the
// same target. A path that cannot be decoded is used as it came.
Target Address(const Request& req, const std::vector<std::string>& domains) {
  std::string path = fakehttp::PercentDecode(req.path(), false).value_or(std::string(req.path()));
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  std::string host = HostName(req.Header("Host").value_or(""));
  for (const std::string& d : domains) {
    std::string suffix = "." + Lower(d);
    // The strict size comparison demands at least one character before the suffix. The first
    // domain that matches wins: with "zorb.test" listed ahead of "eu.zorb.test", host
    // "b.eu.zorb.test" gives bucket "b.eu".
    if (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return Target{host.substr(0, host.size() - suffix.size()), path};
    }
  }
  size_t slash = path.find('/');
  if (slash == std::string::npos) return Target{path, ""};
  return Target{path.substr(0, slash), path.substr(slash + 1)};
}

// Collects from the request headers what is stored with an object. Metadata names lose their
// prefix and become lower case, so "X-Zorb-Meta-Color" is kept as "color"; standard headers keep
// the spelling they were sent with. Put, Copy, CreateUpload and SetMetadata share this, so a
// header added here is accepted by those four.
ObjectAttributes AttributesOf(const Request& req) {
  ObjectAttributes a;
  a.content_type = Header(req, "Content-Type");
  for (const auto& [n, v] : req.headers) {
    std::string name = Lower(n);
    if (name.rfind("x-zorb-meta-", 0) == 0) {
      a.meta.emplace_back(name.substr(12), v);
    } else if (name == "cache-control" || name == "content-disposition" || name == "content-encoding" ||
               name == "content-language" || name == "expires") {
      a.standard.emplace_back(n, v);
    }
  }
  return a;
}

void ObjectHeaders(Response& resp, const Version& v) {
  resp.SetHeader("ETag", v.etag);
  resp.SetHeader("Last-Modified", base::FormatHTTPDate(v.modified));
  resp.SetHeader("Content-Type", v.attrs.content_type.empty() ? "application/octet-stream" : v.attrs.content_type);
  resp.SetHeader("X-Zorb-Version-Id", v.id);
  resp.SetHeader("X-Zorb-Hash-Crc64ecma", std::to_string(v.blob.crc64));
  resp.SetHeader("X-Zorb-Storage-Class", "STANDARD");
  resp.SetHeader("Accept-Ranges", "bytes");
  for (const auto& [n, val] : v.attrs.standard) resp.SetHeader(n, val);
  for (const auto& [k, val] : v.attrs.meta) resp.headers.emplace_back("X-Zorb-Meta-" + k, val);
}

Response JSONResponse(const base::ordered_json& body, int status = 200) {
  Response resp;
  resp.status = status;
  resp.SetHeader("Content-Type", "application/json");
  resp.SetBody(base::MarshalJSON(body));
  return resp;
}

std::string RFC3339Millis(base::Time t) { return base::FormatRFC3339(t, 3); }

// "bytes=a-b", "bytes=a-", "bytes=-n" of a body of `size` bytes: the first
// and last byte; nullopt when the text is no such range (then it is
// ignored), {1, 0} when it cannot be satisfied.
std::optional<std::pair<uint64_t, uint64_t>> ParseRange(std::string_view text, uint64_t size) {
  // For a body of 10 bytes, "bytes=2-5" gives {2, 5}, "bytes=7-" and "bytes=-3" give {7, 9},
  // "bytes=-50" gives {0, 9} and "bytes=4-99" is cut to {4, 9}. "bytes=10-" gives {1, 0}.
  text = base::TrimSpace(text);
  if (text.substr(0, 6) != "bytes=") return std::nullopt;
  text.remove_prefix(6);
  size_t dash = text.find('-');
  if (dash == std::string_view::npos || text.find(',') != std::string_view::npos) return std::nullopt;
  auto first = base::ParseUint64(text.substr(0, dash));
  auto last = base::ParseUint64(text.substr(dash + 1));
  std::pair<uint64_t, uint64_t> unsatisfiable{1, 0};
  if (!first) {
    if (!last || dash != 0) return std::nullopt;
    // Checked ahead of size - 1 below, which would wrap around for an empty body.
    if (*last == 0 || size == 0) return unsatisfiable;
    return std::make_pair(size - std::min(*last, size), size - 1);
  }
  if (dash + 1 < text.size() && !last) return std::nullopt;
  // A backward range such as "5-2" is malformed text, not an unsatisfiable range; without this
  // line callers could mistake it for the {1, 0} marker.
  if (last && *last < *first) return std::nullopt;
  if (*first >= size) return unsatisfiable;
  return std::make_pair(*first, last ? std::min(*last, size - 1) : size - 1);
}

// The CRC-64 of a stored body read again (for slices of stored bytes).
uint64_t Crc64OfBody(const fakehttp::Body& body) {
  base::Crc64 crc;
  body.Read(0, body.size(), [&](std::string_view piece) {
    crc.Update(piece);
    return true;
  });
  return crc.value();
}

}  // namespace

std::string ErrorCodeEC(std::string_view code) {
  for (const ErrorKind& k : kErrorKinds) {
    if (k.code == code) return std::string(k.ec);
  }
  return "";
}

// Builds the JSON error body and its matching headers. One request id goes into both, and Start's
// decorate hook leaves a present X-Zorb-Request-Id alone, so a client reads the same id in either
// place. An empty ec is looked up by code and left out when the table has none; a given one wins,
// which lets ErrorFault script a pair the table does not hold.
fakehttp::Response ErrorResponse(int status, std::string_view code, std::string_view message,
                                 std::string_view resource, std::string_view ec) {
  std::string request_id = NewId();
  std::string the_ec = ec.empty() ? ErrorCodeEC(code) : std::string(ec);
  base::ordered_json doc;
  doc["Code"] = code;
  doc["Message"] = message;
  doc["RequestId"] = request_id;
  doc["HostId"] = "fake-zorb";
  if (!resource.empty()) doc["Resource"] = resource;
  if (!the_ec.empty()) doc["EC"] = the_ec;
  Response resp = JSONResponse(doc, status);
  resp.SetHeader("X-Zorb-Request-Id", request_id);
  if (!the_ec.empty()) resp.SetHeader("X-Zorb-Ec", the_ec);
  return resp;
}

// Renders the error once and copies it into the rule, so the answers it gives share one request
// id. On this server the pattern is matched against the object key, because Start sets
// fault_subject to the key alone.
fakehttp::Rule ErrorFault(std::string method, std::string key_pattern, int status, std::string code, std::string ec,
                          int times) {
  Response answer = ErrorResponse(status, code, "scripted fault: " + code, "", ec);
  fakehttp::Rule r;
  r.method = std::move(method);
  r.pattern = std::move(key_pattern);
  r.times = times;
  r.status = status;
  r.headers = answer.headers;
  r.body = fakehttp::BodyText(answer.body.get());
  return r;
}

// Member order matters: store is built from opt.dir, so opt comes first, and http comes last so
// that it is destroyed before the store and the mutex its handlers use.
struct Server::Impl {
  Options opt;
  Store store;
  base::Clock* clock = nullptr;
  std::atomic<int> page_limit{1000};
  std::mutex expiry_mu;
  std::map<std::string, base::Time> expiry;  // access key -> end of its validity
  std::unique_ptr<fakehttp::Server> http;

  // store reads opt.dir and not o.dir, since o has been moved from by then.
  explicit Impl(Options o) : opt(std::move(o)), store(opt.dir) {}

  // A key without an entry does not expire. The end itself still counts as valid; a time after it
  // is expired.
  bool Expired(const std::string& access_key, base::Time now) {
    std::lock_guard lock(expiry_mu);
    auto it = expiry.find(access_key);
    return it != expiry.end() && now > it->second;
  }

  std::string Resource(const Target& t) const { return "/" + t.bucket + (t.key.empty() ? "" : "/" + t.key); }

  Response Handle(Request& req) {
    Response resp = Route(req);
    // A streamed body that was not stored goes before the answer does.
    req.sink.reset();
    return resp;
  }

  // The order of checks decides which error a request gets when several apply: a bad signature
  // hides an expired credential, which hides a missing bucket. CheckSignature fills in access_key,
  // so Expired has to come after it.
  Response Route(Request& req) {
    Target t = Address(req, opt.domains);
    std::string resource = Resource(t);
    std::string access_key;
    const base::Time now = clock->Now();
    if (auto failure = CheckSignature(req, opt.credentials, opt.region, now, &access_key)) {
      return ErrorResponse(403, failure->code, failure->message, resource);
    }
    if (Expired(access_key, now)) return ErrorResponse(400, "ExpiredToken", "The provided token has expired.", resource);
    if (t.bucket.empty()) return ErrorResponse(400, "InvalidBucketName", "the request names no bucket", resource);
    if (!store.HasBucket(t.bucket)) return ErrorResponse(404, "NoSuchBucket", "the bucket does not exist", resource);
    auto parsed = fakehttp::ParseQuery(req.query());
    if (!parsed) return ErrorResponse(400, "InvalidArgument", "malformed query", resource);
    const Params& q = *parsed;
    const std::string& m = req.method;
    bool has_upload = Param(q, "uploadId").has_value();
    if (t.key.empty()) {
      if (m == "GET") return List(t, q);
      if (m == "HEAD") return Response{};
      return ErrorResponse(405, "MethodNotAllowed", "the method is not allowed on a bucket", resource);
    }
    if (m == "PUT") {
      bool copy = req.Header("X-Zorb-Copy-Source").has_value();
      if (has_upload) return copy ? UploadPartCopy(req, t, q) : UploadPart(req, t, q);
      return copy ? Copy(req, t) : Put(req, t);
    }
    if (m == "GET" || m == "HEAD") return Get(req, t, q);
    if (m == "DELETE") return has_upload ? Abort(t, q) : Delete(req, t, q);
    if (m == "POST") {
      if (Param(q, "uploads")) return CreateUpload(req, t);
      if (has_upload) return Complete(req, t, q);
      if (Param(q, "metadata")) return SetMetadata(req, t, q);
    }
    return ErrorResponse(405, "MethodNotAllowed", "the method is not allowed on an object", resource);
  }

  // The body of a PUT, from its sink or from memory.
  base::Result<Blob> BodyBlob(Request& req) {
    // The cast gives null both for a missing sink and for one of another type, and the body is
    // then taken from memory. Finish and the move use the body up, so a handler calls this once.
    if (auto* w = dynamic_cast<BlobWriter*>(req.sink.get())) return w->Finish();
    return store.BlobOf(std::move(req.body));
  }

  Store::WriteConditions Conditions(const Request& req) {
    Store::WriteConditions c;
    c.if_match = std::string(Unquote(Header(req, "X-Zorb-If-Match")));
    c.forbid_overwrite = IsTrue(Header(req, "X-Zorb-Forbid-Overwrite"));
    return c;
  }

  // Put with the conditions of the request, ETags compared without quotes.
  std::optional<std::shared_ptr<const Version>> Write(const Request& req, const Target& t, Blob blob,
                                                      ObjectAttributes attrs, std::string etag) {
    // nullopt stands for a failed precondition, which callers turn into 412. With if_match set, a
    // missing object fails too, since there is no ETag to match.
    Store::WriteConditions c = Conditions(req);
    if (!c.if_match.empty()) {
      auto current = store.Get(t.bucket, t.key);
      if (!current || !SameETag(current->etag, c.if_match)) return std::nullopt;
      c.if_match = current->etag;
    }
    return store.Put(t.bucket, t.key, std::move(blob), std::move(attrs), std::move(etag), c, clock->Now());
  }

  Response WrittenResponse(const Version& v) {
    Response resp;
    resp.SetHeader("ETag", v.etag);
    resp.SetHeader("X-Zorb-Version-Id", v.id);
    resp.SetHeader("X-Zorb-Hash-Crc64ecma", std::to_string(v.blob.crc64));
    resp.SetHeader("Last-Modified", base::FormatHTTPDate(v.modified));
    return resp;
  }

  Response Put(Request& req, const Target& t) {
    auto blob = BodyBlob(req);
    if (!blob.ok()) return ErrorResponse(500, "InternalError", blob.error().text(), Resource(t));
    // Computed in a statement of its own: the call below moves the blob, and the order in which
    // arguments are evaluated is unspecified.
    std::string etag = ETagOf(*blob);
    auto v = Write(req, t, std::move(*blob), AttributesOf(req), std::move(etag));
    if (!v) return ErrorResponse(412, "PreconditionFailed", "a precondition of the write does not hold", Resource(t));
    return WrittenResponse(**v);
  }

  // Answers GET and HEAD. When a named version is missing, a second lookup tells NoSuchVersion,
  // where the key still has a current version, from NoSuchKey.
  Response Get(const Request& req, const Target& t, const Params& q) {
    std::string version = Param(q, "versionId").value_or("");
    auto v = store.Get(t.bucket, t.key, version);
    if (!v) {
      if (!version.empty() && store.Get(t.bucket, t.key)) {
        return ErrorResponse(404, "NoSuchVersion", "the version does not exist", Resource(t));
      }
      return ErrorResponse(404, "NoSuchKey", "the object does not exist", Resource(t));
    }
    if (auto if_match = req.Header("If-Match"); if_match && !SameETag(*if_match, v->etag)) {
      return ErrorResponse(412, "PreconditionFailed", "the object's ETag does not match If-Match", Resource(t));
    }
    Response resp;
    ObjectHeaders(resp, *v);
    resp.body = v->blob.data;
    // Text that ParseRange rejects falls through to the full body with the status left as it was;
    // a parsed range gives 206. Of 10 bytes, "bytes=2-5" yields 5 - 2 + 1 = 4 bytes and
    // Content-Range "bytes 2-5/10".
    if (auto range_text = req.Header("Range")) {
      if (auto range = ParseRange(*range_text, v->blob.size)) {
        if (range->first > range->second) {
          Response e = ErrorResponse(416, "InvalidRange", "the range cannot be satisfied", Resource(t));
          e.SetHeader("Content-Range", "bytes */" + std::to_string(v->blob.size));
          return e;
        }
        resp.status = 206;
        resp.body = fakehttp::SliceBody(v->blob.data, range->first, range->second - range->first + 1);
        resp.SetHeader("Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(range->second) +
                                            "/" + std::to_string(v->blob.size));
      }
    }
    return resp;
  }

  // If-Match is compared with the current version even when versionId names another. Without
  // If-Match, a key that does not exist answers 204 as well, because nothing here checks that it
  // existed.
  Response Delete(const Request& req, const Target& t, const Params& q) {
    std::string version = Param(q, "versionId").value_or("");
    if (auto if_match = req.Header("If-Match")) {
      auto current = store.Get(t.bucket, t.key);
      if (!current) return ErrorResponse(404, "NoSuchKey", "the object does not exist", Resource(t));
      if (!SameETag(*if_match, current->etag)) {
        return ErrorResponse(412, "PreconditionFailed", "the object's ETag does not match If-Match", Resource(t));
      }
    }
    store.Delete(t.bucket, t.key, version);
    Response resp;
    resp.status = 204;
    if (!version.empty()) resp.SetHeader("X-Zorb-Version-Id", version);
    return resp;
  }

  Response SetMetadata(const Request& req, const Target& t, const Params& q) {
    if (!store.SetAttributes(t.bucket, t.key, Param(q, "versionId").value_or(""), AttributesOf(req))) {
      return ErrorResponse(404, "NoSuchKey", "the object does not exist", Resource(t));
    }
    return Response{};
  }

  // The source of a copy: "/<bucket>/<key, query-escaped>[?versionId=<id>]".
  struct Source {
    // Null exactly when error is set.
    std::shared_ptr<const Version> version;
    std::optional<Response> error;
  };
  // Reads the source version and checks it against X-Zorb-Copy-Source-If-Match.
  // "/photos/a%20b?versionId=7" gives bucket "photos", key "a b" and version "7". An error about
  // the header's form names the target as Resource; one about the source names the source.
  Source CopySource(const Request& req, const Target& t) {
    std::string_view text = req.Header("X-Zorb-Copy-Source").value_or("");
    std::string version;
    // The query is split off before decoding, so a question mark that belongs to the key has to
    // arrive as %3F.
    if (size_t qm = text.find('?'); qm != std::string_view::npos) {
      auto params = fakehttp::ParseQuery(text.substr(qm + 1));
      if (params) version = Param(*params, "versionId").value_or("");
      text = text.substr(0, qm);
    }
    if (!text.empty() && text.front() == '/') text.remove_prefix(1);
    size_t slash = text.find('/');
    auto decoded = fakehttp::PercentDecode(slash == std::string_view::npos ? "" : text.substr(slash + 1), true);
    if (slash == std::string_view::npos || !decoded || decoded->empty()) {
      return Source{nullptr, ErrorResponse(400, "InvalidArgument", "malformed X-Zorb-Copy-Source", Resource(t))};
    }
    std::string bucket(text.substr(0, slash));
    Target src{bucket, *decoded};
    if (!store.HasBucket(bucket)) {
      return Source{nullptr, ErrorResponse(404, "NoSuchBucket", "the source bucket does not exist", Resource(src))};
    }
    auto v = store.Get(bucket, src.key, version);
    if (!v) return Source{nullptr, ErrorResponse(404, "NoSuchKey", "the source object does not exist", Resource(src))};
    if (auto m = req.Header("X-Zorb-Copy-Source-If-Match"); m && !SameETag(*m, v->etag)) {
      return Source{nullptr, ErrorResponse(412, "PreconditionFailed",
                                           "the source's ETag does not match X-Zorb-Copy-Source-If-Match",
                                           Resource(src))};
    }
    return Source{v, std::nullopt};
  }

  // Stores the source's blob under the target key with the source's ETag, not a newly computed
  // one, so the copy of a multipart object keeps its ETag. Attributes come from the source unless
  // the directive is REPLACE, which takes them from the request. Conditions on the target are
  // checked in Write, after those on the source.
  Response Copy(const Request& req, const Target& t) {
    Source src = CopySource(req, t);
    if (src.error) return *src.error;
    std::string directive = Header(req, "X-Zorb-Metadata-Directive");
    if (!directive.empty() && directive != "COPY" && directive != "REPLACE") {
      return ErrorResponse(400, "InvalidArgument", "unknown X-Zorb-Metadata-Directive", Resource(t));
    }
    ObjectAttributes attrs = directive == "REPLACE" ? AttributesOf(req) : src.version->attrs;
    auto v = Write(req, t, src.version->blob, std::move(attrs), src.version->etag);
    if (!v) return ErrorResponse(412, "PreconditionFailed", "a precondition of the copy does not hold", Resource(t));
    base::ordered_json body;
    body["ETag"] = (*v)->etag;
    body["LastModified"] = RFC3339Millis((*v)->modified);
    Response resp = JSONResponse(body);
    resp.SetHeader("X-Zorb-Version-Id", (*v)->id);
    resp.SetHeader("X-Zorb-Copy-Source-Version-Id", src.version->id);
    resp.SetHeader("Last-Modified", base::FormatHTTPDate((*v)->modified));
    return resp;
  }

  // uploadId and partNumber of a part request; an error answer when bad.
  std::optional<Response> PartTarget(const Target& t, const Params& q, std::string* upload, int* number) {
    *upload = Param(q, "uploadId").value_or("");
    // The number is checked ahead of the upload, so part 0 or 10001 gives InvalidArgument even for
    // an unknown upload. A missing partNumber is parsed as empty text.
    auto n = base::ParseInt64(Param(q, "partNumber").value_or(""));
    if (!n || *n < 1 || *n > 10000) {
      return ErrorResponse(400, "InvalidArgument", "partNumber must be 1 to 10000", Resource(t));
    }
    *number = int(*n);
    if (!store.HasUpload(t.bucket, t.key, *upload)) {
      return ErrorResponse(404, "NoSuchUpload", "the multipart upload does not exist", Resource(t));
    }
    return std::nullopt;
  }

  Response UploadPart(Request& req, const Target& t, const Params& q) {
    std::string upload;
    int number = 0;
    if (auto e = PartTarget(t, q, &upload, &number)) return *e;
    auto blob = BodyBlob(req);
    if (!blob.ok()) return ErrorResponse(500, "InternalError", blob.error().text(), Resource(t));
    // Members in braces are evaluated from left to right, so the ETag is computed before the blob
    // is moved.
    Part part{ETagOf(*blob), clock->Now(), std::move(*blob)};
    Response resp;
    resp.SetHeader("ETag", part.etag);
    resp.SetHeader("X-Zorb-Hash-Crc64ecma", std::to_string(part.blob.crc64));
    // PartTarget saw the upload, but it may have been completed or aborted while the body was
    // being stored.
    if (!store.PutPart(t.bucket, t.key, upload, number, std::move(part))) {
      return ErrorResponse(404, "NoSuchUpload", "the multipart upload does not exist", Resource(t));
    }
    return resp;
  }

  Response UploadPartCopy(const Request& req, const Target& t, const Params& q) {
    std::string upload;
    int number = 0;
    if (auto e = PartTarget(t, q, &upload, &number)) return *e;
    Source src = CopySource(req, t);
    if (src.error) return *src.error;
    const Blob& from = src.version->blob;
    Blob blob = from;
    if (auto range_text = req.Header("X-Zorb-Copy-Source-Range")) {
      auto range = ParseRange(*range_text, from.size);
      // Unlike Get, which ignores a malformed range, this refuses it: falling back to the whole
      // object would store a part of the wrong length.
      if (!range || range->first > range->second) {
        return ErrorResponse(416, "InvalidRange", "the copy range cannot be satisfied", Resource(t));
      }
      blob.data = fakehttp::SliceBody(from.data, range->first, range->second - range->first + 1);
      blob.file.clear();  // a piece of the file, not the file
      blob.size = blob.data->size();
      // The source's checksum covers the whole object, so the slice needs its own.
      blob.crc64 = Crc64OfBody(*blob.data);
    }
    Part part{ETagOf(blob), clock->Now(), std::move(blob)};
    base::ordered_json body;
    body["ETag"] = part.etag;
    body["LastModified"] = RFC3339Millis(part.modified);
    Response resp = JSONResponse(body);
    resp.SetHeader("Last-Modified", base::FormatHTTPDate(part.modified));
    resp.SetHeader("X-Zorb-Copy-Source-Version-Id", src.version->id);
    if (!store.PutPart(t.bucket, t.key, upload, number, std::move(part))) {
      return ErrorResponse(404, "NoSuchUpload", "the multipart upload does not exist", Resource(t));
    }
    return resp;
  }

  Response CreateUpload(const Request& req, const Target& t) {
    // The attributes are fixed here: Complete takes them from the upload and ignores such headers
    // on its own request.
    std::string id = store.CreateUpload(t.bucket, t.key, AttributesOf(req));
    base::ordered_json body;
    body["Bucket"] = t.bucket;
    body["Key"] = t.key;
    body["UploadId"] = id;
    return JSONResponse(body);
  }

  // Checks the whole list of parts before writing anything, then joins the chosen parts into one
  // blob and stores it like a Put. Uploaded parts that the list leaves out are not joined. The
  // list is read from req.body because Start gives a sink to PUT requests alone.
  Response Complete(const Request& req, const Target& t, const Params& q) {
    std::string upload = Param(q, "uploadId").value_or("");
    auto state = store.Upload(t.bucket, t.key, upload);
    if (!state) return ErrorResponse(404, "NoSuchUpload", "the multipart upload does not exist", Resource(t));
    auto doc = base::ParseJSON(req.body);
    if (!doc.ok() || !doc->is_object() || !doc->contains("Parts") || !(*doc)["Parts"].is_array()) {
      return ErrorResponse(400, "MalformedJSON", "the body is not a JSON list of parts", Resource(t));
    }
    const auto& parts = (*doc)["Parts"];
    if (parts.empty()) return ErrorResponse(400, "InvalidArgument", "a completion names at least one part", Resource(t));
    // Points into state->parts, so state has to outlive it.
    std::vector<const Part*> chosen;
    int last = 0;
    for (const auto& p : parts) {
      if (!p.is_object() || !p.contains("PartNumber") || !p["PartNumber"].is_number_integer() || !p.contains("ETag") ||
          !p["ETag"].is_string()) {
        return ErrorResponse(400, "MalformedJSON", "a part needs a PartNumber and an ETag", Resource(t));
      }
      int n = p["PartNumber"].get<int>();
      // Starting from 0, this also refuses 0 and negative numbers. Gaps pass and repeats do not:
      // 1, 3 is accepted, while 1, 3, 3 stops at the second 3.
      if (n <= last) return ErrorResponse(400, "InvalidPartOrder", "parts must be in ascending order", Resource(t));
      last = n;
      auto it = state->parts.find(n);
      if (it == state->parts.end() || !SameETag(it->second.etag, p["ETag"].get<std::string>())) {
        return ErrorResponse(400, "InvalidPart", "part " + std::to_string(n) + " was not uploaded with that ETag",
                             Resource(t));
      }
      chosen.push_back(&it->second);
    }
    uint64_t total = 0;
    for (const Part* p : chosen) total += p->blob.size;
    auto writer = store.NewWriter(total);
    for (const Part* p : chosen) {
      p->blob.data->Read(0, p->blob.size, [&](std::string_view piece) {
        writer->Write(piece);
        return true;
      });
    }
    auto blob = writer->Finish();
    if (!blob.ok()) return ErrorResponse(500, "InternalError", blob.error().text(), Resource(t));
    std::string etag = ETagOf(*blob, int(chosen.size()));
    auto v = Write(req, t, std::move(*blob), state->attrs, std::move(etag));
    if (!v) return ErrorResponse(412, "PreconditionFailed", "a precondition of the write does not hold", Resource(t));
    // Removed only after the write has succeeded: on a 412 or 500 the upload stays, and the client
    // can complete it again.
    store.RemoveUpload(t.bucket, t.key, upload);
    base::ordered_json body;
    body["Bucket"] = t.bucket;
    body["Key"] = t.key;
    body["ETag"] = (*v)->etag;
    body["Location"] = http->BaseUrl() + "/" + t.bucket + "/" + fakehttp::PercentEncode(t.key, true);
    body["VersionID"] = (*v)->id;
    // A JSON number here, while a listing gives the checksum as a string.
    body["HashCrc64ecma"] = (*v)->blob.crc64;
    Response resp = JSONResponse(body);
    resp.SetHeader("X-Zorb-Version-Id", (*v)->id);
    resp.SetHeader("X-Zorb-Hash-Crc64ecma", std::to_string((*v)->blob.crc64));
    resp.SetHeader("Last-Modified", base::FormatHTTPDate((*v)->modified));
    return resp;
  }

  Response Abort(const Target& t, const Params& q) {
    if (!store.RemoveUpload(t.bucket, t.key, Param(q, "uploadId").value_or(""))) {
      return ErrorResponse(404, "NoSuchUpload", "the multipart upload does not exist", Resource(t));
    }
    Response resp;
    resp.status = 204;
    return resp;
  }

  // Serves one page of a listing, in which keys and common prefixes both count. With delimiter
  // "/", page limit 1 and keys a/1, a/2 and b, the page holds the prefix "a/"; a/2 folds into it,
  // b finds the page full, and the token encodes "a/".
  Response List(const Target& t, const Params& q) {
    if (Param(q, "list-type") != "2") {
      return ErrorResponse(400, "InvalidArgument", "only listings of type 2 are served", Resource(t));
    }
    std::string prefix = Param(q, "prefix").value_or("");
    std::string delimiter = Param(q, "delimiter").value_or("");
    int64_t max_keys = 1000;
    if (auto mk = Param(q, "max-keys")) {
      auto n = base::ParseInt64(*mk);
      if (!n || *n < 0) return ErrorResponse(400, "InvalidArgument", "max-keys must be a number", Resource(t));
      max_keys = *n;
    }
    std::string marker = Param(q, "start-after").value_or("");
    std::optional<std::string> token = Param(q, "continuation-token");
    if (token) {
      auto decoded = base::Base64URLDecode(*token);
      if (!decoded.ok()) return ErrorResponse(400, "InvalidArgument", "invalid continuation token", Resource(t));
      // A token takes the place of start-after: it is the last key or prefix of the page before,
      // in base64url.
      marker = *decoded;
    }
    bool fetch_meta = IsTrue(Param(q, "fetch-meta").value_or(""));
    // The page limit can shorten pages below what was asked, so clients have to follow tokens;
    // MaxKeys in the answer still shows the client's number.
    int64_t page = std::min<int64_t>(max_keys, page_limit.load());

    base::ordered_json contents = base::ordered_json::array();
    base::ordered_json prefixes = base::ordered_json::array();
    int64_t count = 0;
    bool truncated = false;
    std::string last_emitted;
    std::string last_prefix;
    for (const auto& [key, v] : store.KeysAfter(t.bucket, marker, prefix)) {
      // Keys below a common prefix already answered on an earlier page.
      if (!delimiter.empty() && !marker.empty() && marker.size() >= delimiter.size() &&
          marker.compare(marker.size() - delimiter.size(), delimiter.size(), delimiter) == 0 &&
          key.compare(0, marker.size(), marker) == 0) {
        continue;
      }
      std::string common;
      if (!delimiter.empty()) {
        // The search starts behind the prefix, so its own delimiters do not group: with prefix
        // "a/" and delimiter "/", "a/b/c" gives "a/b/" and "a/x" stays a key.
        size_t d = key.find(delimiter, prefix.size());
        if (d != std::string::npos) common = key.substr(0, d + delimiter.size());
      }
      // Has to come before the page check: more keys of a group already listed neither count nor
      // make the page truncated. Remembering one prefix is enough as long as the keys of a group
      // arrive next to each other, as they do in sorted order.
      if (!common.empty() && common == last_prefix) continue;
      // Reached with a further entry in hand, so a page that is exactly full when the keys end is
      // not called truncated.
      if (count >= page) {
        truncated = page > 0;  // max-keys 0 answers nothing, and no token to loop on
        break;
      }
      ++count;
      if (!common.empty()) {
        last_prefix = common;
        last_emitted = common;
        prefixes.push_back({{"Prefix", common}});
        continue;
      }
      last_emitted = key;
      base::ordered_json entry;
      entry["Key"] = key;
      entry["LastModified"] = RFC3339Millis(v->modified);
      entry["ETag"] = v->etag;
      entry["Size"] = v->blob.size;
      entry["Owner"] = {{"ID", "fake-owner"}, {"DisplayName", "fake-owner"}};
      entry["StorageClass"] = "STANDARD";
      entry["HashCrc64Ecma"] = std::to_string(v->blob.crc64);
      if (fetch_meta && !v->attrs.meta.empty()) {
        base::ordered_json meta = base::ordered_json::array();
        for (const auto& [k, val] : v->attrs.meta) meta.push_back({{"Key", k}, {"Value", val}});
        entry["UserMeta"] = std::move(meta);
      }
      contents.push_back(std::move(entry));
    }
    base::ordered_json body;
    body["Name"] = t.bucket;
    body["Prefix"] = prefix;
    if (token) body["ContinuationToken"] = *token;
    body["KeyCount"] = count;
    body["MaxKeys"] = max_keys;
    if (!delimiter.empty()) body["Delimiter"] = delimiter;
    body["IsTruncated"] = truncated;
    if (truncated) body["NextContinuationToken"] = base::Base64URLEncode(last_emitted);
    if (!prefixes.empty()) body["CommonPrefixes"] = std::move(prefixes);
    body["Contents"] = std::move(contents);
    return JSONResponse(body);
  }
};

// Expects impl->http to be set already. http_ is a plain pointer into impl_, so impl_ has to be
// initialized first and live as long.
Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)), http_(impl_->http.get()) {}

// Sets up the clock, limits, buckets and hooks that handlers read, and starts the HTTP server
// after them, since requests can arrive from that moment.
base::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  // The hooks keep this raw pointer. It stays valid when the unique_ptr is moved into Server, as
  // that move does not relocate Impl.
  Impl* p = impl.get();
  p->clock = p->opt.http.clock ? p->opt.http.clock : &base::SystemClock();
  p->page_limit = std::max(1, p->opt.page_limit);
  if (!p->opt.dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(p->opt.dir, ec);
    if (ec) return base::Errorf("fake_zorb: make {}: {}", p->opt.dir, ec.message());
  }
  for (const std::string& b : p->opt.buckets) p->store.CreateBucket(b);
  fakehttp::Options http = p->opt.http;
  for (const std::string& d : p->opt.domains) {
    http.dns_names.push_back(d);
    // The wildcard covers names with the bucket in the host, such as "photos.localhost".
    http.dns_names.push_back("*." + d);
  }
  http.fault_subject = [p](const Request& req) { return Address(req, p->opt.domains).key; };
  http.body_sink = [p](const Request& req) -> std::shared_ptr<fakehttp::BodySink> {
    // A copy has no body to store, and other methods need theirs in req.body, so those get no
    // sink.
    if (req.method != "PUT" || req.Header("X-Zorb-Copy-Source")) return nullptr;
    uint64_t length = base::ParseUint64(req.Header("Content-Length").value_or("")).value_or(0);
    return p->store.NewWriter(length);
  };
  // Fills in ids where the handler set none, so an error keeps the id its JSON body names.
  http.decorate = [](const Request&, Response& resp) {
    if (!fakehttp::FindHeader(resp.headers, "X-Zorb-Request-Id")) resp.SetHeader("X-Zorb-Request-Id", NewId());
    if (!fakehttp::FindHeader(resp.headers, "X-Zorb-Id-2")) resp.SetHeader("X-Zorb-Id-2", "fake-zorb");
  };
  BASE_TRY(p->http, fakehttp::Server::Start(std::move(http), [p](Request& req) { return p->Handle(req); }));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// A caller may have called Stop by hand, as main does, so the HTTP server's Stop has to bear a
// second call.
Server::~Server() { Stop(); }

void Server::Stop() { http_->Stop(); }

uint16_t Server::port() const { return http_->port(); }
std::string Server::BaseUrl() const { return http_->BaseUrl(); }
std::string Server::VirtualHost(const std::string& bucket) const {
  std::string domain = impl_->opt.domains.empty() ? std::string("localhost") : impl_->opt.domains.front();
  return bucket + "." + domain + ":" + std::to_string(port());
}
const std::string& Server::ca_file() const { return http_->ca_file(); }
const std::string& Server::ca_pem() const { return http_->ca_pem(); }
const std::string& Server::region() const { return impl_->opt.region; }
const std::vector<Credential>& Server::credentials() const { return impl_->opt.credentials; }

void Server::CreateBucket(const std::string& bucket) { impl_->store.CreateBucket(bucket); }
// Writes straight to the store, past signatures, fault rules and the HTTP layer. The conditions
// are empty, so there is no precondition to fail and v is dereferenced without a check.
base::Result<std::shared_ptr<const Version>> Server::Seed(const std::string& bucket, const std::string& key,
                                                         std::string data, ObjectAttributes attrs) {
  impl_->store.CreateBucket(bucket);
  BASE_TRY(Blob blob, impl_->store.BlobOf(std::move(data)));
  std::string etag = ETagOf(blob);
  auto v = impl_->store.Put(bucket, key, std::move(blob), std::move(attrs), std::move(etag), {}, impl_->clock->Now());
  return *v;
}

base::Result<std::shared_ptr<const Version>> Server::SeedPattern(const std::string& bucket, const std::string& key,
                                                                uint64_t size, ObjectAttributes attrs) {
  impl_->store.CreateBucket(bucket);
  auto w = impl_->store.NewWriter(size);
  // 26 * 40330 is 1,048,580 bytes. Because that is a whole number of periods, the same piece can
  // be written again and the pattern goes on without a break: 2,000,000 bytes take one full piece
  // and 951,420 bytes of a second.
  std::string piece(26 * 40330, '\0');  // a whole number of pattern periods, about 1 MiB
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = PatternByte(i);
  for (uint64_t done = 0; done < size;) {
    size_t n = size_t(std::min<uint64_t>(piece.size(), size - done));
    w->Write(std::string_view(piece.data(), n));
    done += n;
  }
  BASE_TRY(Blob blob, w->Finish());
  std::string etag = ETagOf(blob);
  auto v = impl_->store.Put(bucket, key, std::move(blob), std::move(attrs), std::move(etag), {}, impl_->clock->Now());
  return *v;
}

// Builds a URL with the bucket in the path, signed with the first credential, so there must be at
// least one.
std::string Server::Presign(const std::string& method, const std::string& bucket, const std::string& key) const {
  const Credential& cred = credentials().front();
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[20];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string date(stamp, 8);
  // The same scope goes into the credential parameter and the string to sign; the two have to
  // agree for the signature to verify.
  std::string scope = date + "/" + region() + "/zorb/request";
  std::string host = "127.0.0.1:" + std::to_string(port());
  fakehttp::Request req;
  req.method = method;
  req.target = "/" + bucket + "/" + key + "?X-Zorb-Algorithm=ZORB4-HMAC-SHA256&X-Zorb-Credential=" +
               fakehttp::PercentEncode(cred.access_key + "/" + scope, false) + "&X-Zorb-Date=" + stamp +
               "&X-Zorb-Expires=3600&X-Zorb-SignedHeaders=host";
  // Added before CanonicalRequest runs, so that the token is part of what is signed.
  if (!cred.token.empty()) req.target += "&X-Zorb-Security-Token=" + fakehttp::PercentEncode(cred.token, false);
  req.headers = {{"Host", host}};
  std::string canonical = CanonicalRequest(req, {"host"}, true);
  std::string to_sign = std::string("ZORB4-HMAC-SHA256\n") + stamp + "\n" + scope + "\n" + base::Sha256Hex(canonical);
  // The signature is appended last, since it cannot cover itself.
  return "http://" + host + req.target + "&X-Zorb-Signature=" + Signature(cred.secret, date, region(), to_sign);
}

// Raises a limit below 1 to 1: with 0, List would return an empty page not marked as truncated,
// and a client would take the bucket for empty.
void Server::SetPageLimit(int limit) { impl_->page_limit = std::max(1, limit); }

// Expired reads the entry under the same mutex, so a change counts from the next request on. A
// second call replaces the earlier time, and a time in the past makes requests with that key
// answer 400 ExpiredToken.
void Server::SetCredentialExpiry(const std::string& access_key, base::Time expires_at) {
  std::lock_guard lock(impl_->expiry_mu);
  impl_->expiry[access_key] = expires_at;
}

std::vector<std::shared_ptr<const Version>> Server::Versions(const std::string& bucket, const std::string& key) const {
  return impl_->store.Versions(bucket, key);
}

// Changes made through this reference skip the signature and bucket checks of Route.
Store& Server::store() { return impl_->store; }

// Gathers the whole body into one string, so a large object costs its full size in memory.
std::string Server::Content(const Version& v) { return fakehttp::BodyText(v.blob.data.get()); }

}  // namespace fake_zorb
