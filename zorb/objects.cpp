/*
 * Implements the single-object calls (put, get, head, delete, change of metadata) and the bucket
 * listing, along with the upload and JSON helpers they use. A call builds its request from the
 * input, sends it through SendExpecting with the status it accepts, and turns the answer into an
 * output struct. Uploads first pass through PrepareUpload, whose UploadBody owns the layers around
 * the caller's body and so must live until the digest has been read. Header values that don't
 * parse fall back to zero or to their raw text, while in a JSON body the first value of a wrong
 * type fails the call.
 */
#include "zorb/objects.h"

#include <fmt/format.h>

#include "base/text.h"
#include "zorb/crc64.h"
#include "zorb/operation.h"
#include "zorb/readers.h"

namespace zorb {

namespace internal {

// Sends the request with one round trip as the step that the builder's Send runs. The callback
// holds c and expected by reference, which works because Send finishes before this function
// returns.
base::Result<Response> SendExpecting(const ClientV2& c, RequestBuilder& b, const base::Context& ctx,
                                     std::string_view method, base::Body* body, int expected) {
  return b.Send(ctx, method, body,
                [&](const base::Context& x, Request& req) { return c.RoundTrip(x, req, expected); });
}

// Fills out with the body to send, its length and, where the body can be rewound, a retry hook and
// classifier. Without content it succeeds and leaves out untouched. The layers refer to the
// caller's content without owning it, so content must outlive out.
base::Error PrepareUpload(base::Body* content, int64_t length, bool resolve_negative, bool crc,
                          const Classifier& retrying, UploadBody* out) {
  if (!content) return {};
  // A length of 0 means "ask the body" and not "empty". For a body with 10 bytes left, 0 gives 10;
  // -1 gives 10 if resolve_negative is set and stays -1 otherwise. A negative count from the body
  // also ends up as -1, the one value for an unknown length.
  if (length == 0 || (resolve_negative && length < 0)) length = content->Remaining();
  out->length = length < 0 ? -1 : length;
  base::Body* inner = content;
  // A file handle is not passed on bare. LimitedFileReader needs a length, so a file of unknown
  // length gets the other wrapper.
  if (content->IsFileHandle()) {
    if (out->length < 0)
      out->file_layer = std::make_unique<NopCloser>(*content);
    else
      out->file_layer = std::make_unique<LimitedFileReader>(*content, out->length);
    inner = out->file_layer.get();
  }
  // The checksum layer goes on last and is thus the outermost: it sees the bytes just as they are
  // sent. It reads from the file layer by reference, so both have to live equally long.
  if (crc) {
    out->crc = std::make_unique<CrcReader>(*inner, 0);
    inner = out->crc.get();
  }
  out->body = inner;
  // Seeking back to where the body stood keeps the bytes before that
  // position out of the retry; a body that cannot seek but can start over
  // is reset; any other is sent once.
  if (content->CanSeek()) {
    // Seeking by 0 from the current position reports where the body stands without moving it. A
    // file already read up to byte 100 is sent, and on a retry sent again, from byte 100.
    base::Result<int64_t> pos = content->Seek(0, base::Whence::kCurrent);
    if (!pos) return pos.error();
    int64_t start = *pos;
    // The start is captured by value because the hook runs after this function has returned. It
    // seeks the body found in the request, which is the outermost layer, and not content directly,
    // so that the wrappers take part in the rewind.
    out->hook = [start](Request& req) -> base::Error {
      if (!req.content || !req.content->CanSeek()) return NewZorbClientError("Io Reader not support retry");
      base::Result<int64_t> s = req.content->Seek(start, base::Whence::kStart);
      return s ? base::Error() : s.error();
    };
    out->classifier = &retrying;
  } else if (content->CanReset()) {
    out->hook = [](Request& req) { return req.content->Reset(); };
    out->classifier = &retrying;
  }
  return {};
}

// Sets Content-Length if the length is known, and asks for 100-continue if the length is unknown
// or above the client's threshold. A length equal to the threshold does not ask, and a threshold
// of 0 or below turns the header off. With no body, neither header is set.
void ApplyUploadLength(const ClientV2& c, RequestBuilder& b, const UploadBody& body) {
  if (!body.body) return;
  if (body.length >= 0) b.WithContentLength(body.length);
  int64_t threshold = c.except_100_continue_threshold();
  if (threshold > 0 && (body.length < 0 || body.length > threshold)) b.WithHeader("Expect", "100-continue");
}

}  // namespace internal

using internal::CloseOnExit;
using internal::SendExpecting;

namespace {

// Go's strconv.ParseBool, false for anything it refuses.
bool ParseBool(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// An absent or malformed date gives the zero time, so a bad date header doesn't fail a call that
// otherwise succeeded.
base::Time HTTPDateOrZero(const std::string& s) {
  if (s.empty()) return {};
  base::Result<base::Time> t = base::ParseHTTPDate(s);
  return t ? *t : base::Time{};
}

// Text that isn't valid percent-encoding is returned unchanged, so metadata stored without escapes
// stays readable.
std::string UnescapedOrRaw(const std::string& s) {
  std::optional<std::string> u = base::PercentDecode(s, true);
  return u ? std::move(*u) : s;
}

constexpr std::string_view kMetaPrefix = "X-Zorb-Meta-";

}  // namespace

// Collects the headers under the metadata prefix into a map with lower-case keys.
// "x-zorb-meta-Client-Op-Id" becomes "client-op-id". Of a repeated header the first value counts;
// a header without values gives an empty string.
Metadata UserMetadata(const base::Header& h, bool disable_encoding_meta) {
  Metadata out;
  for (const auto& [name, values] : h.All()) {
    // The names are brought to canonical form first because the prefix test below is
    // case-sensitive.
    std::string canonical = base::CanonicalHeaderKey(name);
    if (!canonical.starts_with(kMetaPrefix)) continue;
    std::string key = canonical.substr(kMetaPrefix.size());
    std::string value = values.empty() ? std::string() : values.front();
    if (!disable_encoding_meta) {
      key = UnescapedOrRaw(key);
      value = UnescapedOrRaw(value);
    }
    // Lower-casing comes after unescaping, so letters that were written as escapes are lowered
    // too. Names that end up equal overwrite one another.
    out[base::LowerASCII(key)] = std::move(value);
  }
  return out;
}

// The listing's counterpart to UserMetadata. An empty list gives no map at all rather than an
// empty one, and the pairs are unescaped whatever the client's setting for metadata encoding.
std::optional<Metadata> ParseUserMetaData(const std::vector<UserMetaPair>& pairs) {
  if (pairs.empty()) return std::nullopt;
  Metadata out;
  for (const UserMetaPair& p : pairs) out[base::LowerASCII(UnescapedOrRaw(p.key))] = UnescapedOrRaw(p.value);
  return out;
}

ObjectMetaV2 ObjectMetaFromHeader(const base::Header& h, bool disable_encoding_meta) {
  ObjectMetaV2 m;
  m.etag = h.Get("ETag");
  m.last_modified = HTTPDateOrZero(h.Get("Last-Modified"));
  m.delete_marker = ParseBool(h.Get("X-Zorb-Delete-Marker"));
  m.version_id = h.Get("X-Zorb-Version-Id");
  m.website_redirect_location = h.Get("X-Zorb-Website-Redirect-Location");
  m.object_type = h.Get("X-Zorb-Object-Type");
  m.hash_crc64ecma = base::ParseUint64(h.Get("X-Zorb-Hash-Crc64ecma")).value_or(0);
  m.storage_class = h.Get("X-Zorb-Storage-Class");
  m.meta = UserMetadata(h, disable_encoding_meta);
  m.content_length = base::ParseInt64(h.Get("Content-Length")).value_or(0);
  // The raw length, where present and readable, replaces Content-Length. If it doesn't parse, the
  // value from Content-Length stays.
  if (h.Has("X-Zorb-Raw-Content-Length")) {
    if (std::optional<int64_t> raw = base::ParseInt64(h.Get("X-Zorb-Raw-Content-Length"))) m.content_length = *raw;
  }
  m.content_type = h.Get("Content-Type");
  m.cache_control = h.Get("Cache-Control");
  m.content_disposition = h.Get("Content-Disposition");
  if (!disable_encoding_meta) m.content_disposition = UnescapedOrRaw(m.content_disposition);
  m.content_encoding = h.Get("Content-Encoding");
  // Removes the marker from the front of the encoding: "zorb-raw-trailer,gzip" is reported as
  // "gzip". The marker alone, without its comma, is left as it is.
  if (constexpr std::string_view kRawTrailer = "zorb-raw-trailer,"; m.content_encoding.starts_with(kRawTrailer))
    m.content_encoding.erase(0, kRawTrailer.size());
  m.content_language = h.Get("Content-Language");
  m.expires = HTTPDateOrZero(h.Get("Expires"));
  m.replication_status = h.Get("X-Zorb-Replication-Status");
  // Just the exact word "true" counts here, unlike the delete marker above, which also takes "1"
  // or "T".
  m.is_directory = h.Get("X-Zorb-Directory") == "true";
  m.expiration = h.Get("X-Zorb-Expiration");
  if (h.Has("X-Zorb-Tagging-Count")) m.tagging_count = base::ParseInt64(h.Get("X-Zorb-Tagging-Count")).value_or(0);
  // Last-Modified has a resolution of whole seconds. The nanosecond header is added on top of it,
  // so without that header both times are equal.
  m.last_modify_timestamp = m.last_modified;
  if (h.Has("X-Zorb-Last-Modified-Ns")) {
    if (std::optional<uint64_t> ns = base::ParseUint64(h.Get("X-Zorb-Last-Modified-Ns")))
      m.last_modify_timestamp += std::chrono::nanoseconds(int64_t(*ns));
  }
  return m;
}

// Both ends are inclusive: 0 and 9 ask for ten bytes.
std::string FormatRange(int64_t start, int64_t end) { return fmt::format("bytes={}-{}", start, end); }

// Reads the finished builder, so it has to run after the parameters and the range are set. A Range
// header or a non-empty partNumber asks for a piece of the object, which is answered with 206;
// anything else expects 200.
int ExpectedCode(const RequestBuilder& b) {
  if (!b.header().Get("Range").empty()) return 206;
  auto it = b.query().find("partNumber");
  if (it != b.query().end() && !it->second.empty() && !it->second.front().empty()) return 206;
  return 200;
}

// Checks the names before the body is touched, so a refused call leaves the body's position alone.
// up owns the layers that are read during sending and has to stay alive until its digest is
// compared.
base::Result<PutObjectV2Output> ClientV2::PutObjectV2(const base::Context& ctx, const PutObjectV2Input& in) const {
  const PutObjectBasicInput& basic = in.basic;
  if (base::Error err = IsValidNames(basic.bucket, basic.key, is_custom_domain())) return err;
  internal::UploadBody up;
  if (base::Error err = internal::PrepareUpload(in.content, basic.content_length, true, enable_crc(),
                                                StatusCodeClassifier(), &up))
    return err;
  RequestBuilder b = NewBuilder(basic.bucket, basic.key);
  b.SetGeneric(in.generic);
  internal::ApplyUploadLength(*this, b, up);
  b.WithParams(in);
  b.WithRetry(up.hook, *up.classifier);
  b.WithSlowLog();
  BASE_TRY(Response resp, SendExpecting(*this, b, ctx, "PUT", up.body, 200));
  CloseOnExit close{resp};
  // The digest covers the bytes that were read while sending, so it is complete only now. A
  // mismatch fails the call although the service answered 200.
  if (base::Error err = CheckCrc64(resp, up.digest())) return err;
  PutObjectV2Output out;
  out.info = resp.Info();
  out.etag = resp.header.Get("ETag");
  out.version_id = resp.header.Get("X-Zorb-Version-Id");
  out.hash_crc64ecma = base::ParseUint64(resp.header.Get("X-Zorb-Hash-Crc64ecma")).value_or(0);
  return out;
}

base::Result<GetObjectV2Output> ClientV2::GetObjectV2(const base::Context& ctx, const GetObjectV2Input& in) const {
  if (base::Error err = IsValidNames(in.bucket, in.key, is_custom_domain())) return err;
  RequestBuilder b = NewBuilder(in.bucket, in.key);
  b.SetGeneric(in.generic);
  b.WithParams(in);
  // A range text is sent as given and wins over the numbers. Two zeros mean the whole object, so
  // the first byte alone has to be asked for as "bytes=0-0". An end below the start, such as 5 and
  // 0, is an error here, where a part copy would take the whole source.
  if (!in.range.empty()) {
    b.WithHeader("Range", in.range);
  } else if (in.range_start != 0 || in.range_end != 0) {
    if (in.range_end < in.range_start) return base::NewError("zorb: invalid range");
    b.WithHeader("Range", FormatRange(in.range_start, in.range_end));
  }
  b.WithRetry({}, StatusCodeClassifier());
  b.WithSlowLog();
  BASE_TRY(Response resp, SendExpecting(*this, b, ctx, "GET", nullptr, ExpectedCode(b)));
  GetObjectV2Output out;
  out.info = resp.Info();
  out.content_range = resp.header.Get("Content-Range");
  out.meta = ObjectMetaFromHeader(resp.header, disable_encoding_meta());
  // The body moves into the output because the caller reads it after this call has returned. That
  // is why the response isn't closed on exit here, as it is in the other calls. An answer without
  // a body gets an empty one, so content is not null.
  std::unique_ptr<base::Body> body = resp.body ? std::move(resp.body) : std::make_unique<base::MemoryBody>("");
  // A 206 holds just a piece of the object, so its bytes are not compared with the checksum in the
  // header.
  if (resp.status_code == 200 && enable_crc())
    out.content = std::make_unique<CrcReader>(std::move(body), out.meta.hash_crc64ecma);
  else
    out.content = std::move(body);
  return out;
}

base::Result<HeadObjectV2Output> ClientV2::HeadObjectV2(const base::Context& ctx,
                                                        const HeadObjectV2Input& in) const {
  if (base::Error err = IsValidNames(in.bucket, in.key, is_custom_domain())) return err;
  RequestBuilder b = NewBuilder(in.bucket, in.key);
  b.SetGeneric(in.generic);
  b.WithParams(in);
  b.WithRetry({}, StatusCodeClassifier());
  BASE_TRY(Response resp, SendExpecting(*this, b, ctx, "HEAD", nullptr, ExpectedCode(b)));
  CloseOnExit close{resp};
  HeadObjectV2Output out;
  out.info = resp.Info();
  out.meta = ObjectMetaFromHeader(resp.header, disable_encoding_meta());
  return out;
}

base::Result<DeleteObjectV2Output> ClientV2::DeleteObjectV2(const base::Context& ctx,
                                                            const DeleteObjectV2Input& in) const {
  if (base::Error err = IsValidNames(in.bucket, in.key, is_custom_domain())) return err;
  RequestBuilder b = NewBuilder(in.bucket, in.key);
  b.SetGeneric(in.generic);
  // The parameter is left out entirely when recursive is off, instead of being sent as "false".
  if (in.recursive) b.WithQuery("recursive", "true");
  b.WithParams(in);
  b.WithRetry({}, StatusCodeClassifier());
  BASE_TRY(Response resp, SendExpecting(*this, b, ctx, "DELETE", nullptr, 204));
  CloseOnExit close{resp};
  DeleteObjectV2Output out;
  out.info = resp.Info();
  out.delete_marker = ParseBool(resp.header.Get("X-Zorb-Delete-Marker"));
  out.version_id = resp.header.Get("X-Zorb-Version-Id");
  out.trash_path = resp.header.Get("X-Zorb-Trash-Path");
  return out;
}

base::Result<SetObjectMetaOutput> ClientV2::SetObjectMeta(const base::Context& ctx,
                                                          const SetObjectMetaInput& in) const {
  if (base::Error err = IsValidNames(in.bucket, in.key, is_custom_domain())) return err;
  RequestBuilder b = NewBuilder(in.bucket, in.key);
  b.SetGeneric(in.generic);
  // The name with an empty value tells the service that this POST changes the object's metadata.
  b.WithQuery("metadata", "");
  b.WithParams(in);
  b.WithRetry({}, StatusCodeClassifier());
  BASE_TRY(Response resp, SendExpecting(*this, b, ctx, "POST", nullptr, 200));
  CloseOnExit close{resp};
  SetObjectMetaOutput out;
  out.info = resp.Info();
  return out;
}

namespace internal {

// A JSON answer that does not decode: the fields of a decoding failure
// of a JSON answer.
base::Error DecodeError(const Response& resp, std::string message) {
  ZorbServerErrorFields f = ServerErrorFields(resp);
  f.base.message = std::move(message);
  f.info.status_code = 0;
  f.key = resp.key;
  return base::MakeError<ZorbServerError>(std::move(f));
}

// A checksum text that is not a number: the info holds the request id only.
base::Error InvalidHashError(const Response& resp, std::string_view field) {
  ZorbServerErrorFields f;
  f.base.message = fmt::format("zorb: server returned invalid {}", field);
  f.base.request_url = resp.request_url;
  f.base.ec_code = resp.header.Get("X-Zorb-Ec");
  f.base.req_id = resp.header.Get("X-Zorb-Request-Id");
  f.info.request_id = f.base.req_id;
  return base::MakeError<ZorbServerError>(std::move(f));
}

// Returns a pointer into obj, or null if the key is absent. With folding, the whole object is
// scanned and the last match in its iteration order wins, so a body with both "ETag" and "etag"
// yields just one of them.
const base::json* JsonDecoder::Find(const base::json& obj, std::string_view key) const {
  if (!fold_) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  }
  const base::json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::EqualFoldASCII(it.key(), key)) found = &it.value();
  return found;
}

// An absent key and a null value both return null without an error, so the caller's target keeps
// what it held. A value of another type records an error that names the key asked for, not the
// spelling found in the body.
const base::json* JsonDecoder::Member(const base::json& obj, std::string_view key, base::json::value_t want) {
  const base::json* v = Find(obj, key);
  if (!v || v->is_null()) return nullptr;
  // The JSON library gives non-negative integers a type of their own, so comparing types would
  // refuse 12 where an integer is wanted. is_number_integer accepts both kinds and still refuses
  // 1.5.
  bool fits = want == base::json::value_t::number_integer ? v->is_number_integer() : v->type() == want;
  if (!fits) {
    Fail(fmt::format("json: cannot unmarshal {} into field {}", v->type_name(), key));
    return nullptr;
  }
  return v;
}

void JsonDecoder::Str(const base::json& obj, std::string_view key, std::string* out) {
  if (auto* v = Member(obj, key, base::json::value_t::string)) *out = v->get<std::string>();
}

void JsonDecoder::Int(const base::json& obj, std::string_view key, int64_t* out) {
  const base::json* v = Member(obj, key, base::json::value_t::number_integer);
  if (!v) return;
  // A non-negative number is held unsigned and may exceed the signed range: 9223372036854775808
  // would turn negative in the conversion, so it is refused.
  if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))
    Fail(fmt::format("json: cannot unmarshal number into field {}", key));
  else
    *out = v->get<int64_t>();
}

void JsonDecoder::Uint(const base::json& obj, std::string_view key, uint64_t* out) {
  const base::json* v = Member(obj, key, base::json::value_t::number_integer);
  if (!v) return;
  // A negative number is an integer but not an unsigned one. Without this test, -1 would be read
  // as 18446744073709551615.
  if (!v->is_number_unsigned())
    Fail(fmt::format("json: cannot unmarshal number into field {}", key));
  else
    *out = v->get<uint64_t>();
}

void JsonDecoder::Bool(const base::json& obj, std::string_view key, bool* out) {
  if (auto* v = Member(obj, key, base::json::value_t::boolean)) *out = v->get<bool>();
}

void JsonDecoder::Time(const base::json& obj, std::string_view key, base::Time* out) {
  std::string text;
  Str(obj, key, &text);
  // Text stays empty if the key is absent, null, of the wrong type or an empty string. In all
  // these cases out is left alone, and a wrong type has already been recorded by Str.
  if (text.empty()) return;
  base::Result<base::Time> t = base::ParseRFC3339(text);
  if (t)
    *out = *t;
  else
    Fail(t.error().text());
}

void JsonDecoder::Hash(const base::json& obj, std::string_view key, uint64_t* out) {
  std::string text;
  Str(obj, key, &text);
  // The checksum arrives as a string of digits. Since the branch below writes err_ directly and
  // not through Fail, an earlier error has to be tested for here or it would be overwritten.
  if (text.empty() || err_) return;
  if (std::optional<uint64_t> v = base::ParseUint64(text))
    *out = *v;
  else
    err_ = InvalidHashError(resp_, key);
}

const base::json* JsonDecoder::Array(const base::json& obj, std::string_view key) {
  return Member(obj, key, base::json::value_t::array);
}

const base::json* JsonDecoder::Object(const base::json& obj, std::string_view key) {
  return Member(obj, key, base::json::value_t::object);
}

// For array elements: null is no error but still returns false. Callers then keep an element with
// default values, so the output has as many entries as the array.
bool JsonDecoder::IsObject(const base::json& v, std::string_view field) {
  if (v.is_object()) return true;
  if (!v.is_null()) Fail(fmt::format("json: cannot unmarshal {} into field {}", v.type_name(), field));
  return false;
}

// Keeps the first error and ignores later ones. Decoding isn't interrupted, so whoever uses the
// decoder must look at err() at the end.
void JsonDecoder::Fail(std::string message) {
  if (!err_) err_ = DecodeError(resp_, std::move(message));
}

}  // namespace internal

// Decodes one listing answer onto out, with keys matched exactly. The body must be an object;
// below that level errors are collected and returned at the end, so after a failure out may be
// partly filled.
base::Error DecodeListPage(const base::json& body, const Response& resp, ListObjectsType2Output* out) {
  internal::JsonDecoder d(resp, false);
  if (!body.is_object()) {
    d.Fail(fmt::format("json: cannot unmarshal {} into a listing", body.type_name()));
    return d.err();
  }
  d.Str(body, "Name", &out->name);
  d.Str(body, "Prefix", &out->prefix);
  d.Str(body, "ContinuationToken", &out->continuation_token);
  d.Int(body, "KeyCount", &out->key_count);
  d.Int(body, "MaxKeys", &out->max_keys);
  d.Str(body, "Delimiter", &out->delimiter);
  d.Bool(body, "IsTruncated", &out->is_truncated);
  d.Str(body, "EncodingType", &out->encoding_type);
  d.Str(body, "NextContinuationToken", &out->next_continuation_token);
  if (const base::json* prefixes = d.Array(body, "CommonPrefixes")) {
    for (const base::json& p : *prefixes) {
      ListedCommonPrefix cp;
      if (d.IsObject(p, "CommonPrefixes")) {
        d.Str(p, "Prefix", &cp.prefix);
        // Decoding into a local first keeps last_modified unset when the answer gives no time for
        // the prefix, instead of setting it to the zero time.
        base::Time t{};
        d.Time(p, "LastModified", &t);
        if (t != base::Time{}) cp.last_modified = t;
      }
      out->common_prefixes.push_back(std::move(cp));
    }
  }
  if (const base::json* contents = d.Array(body, "Contents")) {
    for (const base::json& c : *contents) {
      ListedObjectV2 o;
      if (d.IsObject(c, "Contents")) {
        d.Str(c, "Key", &o.key);
        d.Time(c, "LastModified", &o.last_modified);
        d.Str(c, "ETag", &o.etag);
        d.Int(c, "Size", &o.size);
        if (const base::json* owner = d.Object(c, "Owner")) {
          d.Str(*owner, "ID", &o.owner.id);
          d.Str(*owner, "DisplayName", &o.owner.display_name);
        }
        d.Str(c, "StorageClass", &o.storage_class);
        d.Hash(c, "HashCrc64Ecma", &o.hash_crc64ecma);
        d.Hash(c, "HashCrc32c", &o.hash_crc32c);
        std::vector<UserMetaPair> pairs;
        if (const base::json* meta = d.Array(c, "UserMeta")) {
          for (const base::json& m : *meta) {
            UserMetaPair pair;
            if (d.IsObject(m, "UserMeta")) {
              d.Str(m, "Key", &pair.key);
              d.Str(m, "Value", &pair.value);
            }
            pairs.push_back(std::move(pair));
          }
        }
        // Reached with an empty list if the answer has no UserMeta, so the object's metadata then
        // stays unset rather than empty.
        o.meta = ParseUserMetaData(pairs);
        d.Str(c, "Type", &o.object_type);
      }
      out->contents.push_back(std::move(o));
    }
  }
  return d.err();
}

// Fetches and decodes a single page. The bucket name isn't checked here; ListObjectsType2 does
// that once before its first page.
base::Result<ListObjectsType2Output> ClientV2::ListObjectsType2Page(const base::Context& ctx,
                                                                    const ListObjectsType2Input& in) const {
  RequestBuilder b = NewBuilder(in.bucket, "");
  b.WithParams(in);
  b.WithQuery("list-type", "2");
  b.WithQuery("fetch-owner", "true");
  b.WithRetry({}, StatusCodeClassifier());
  BASE_TRY(Response resp, SendExpecting(*this, b, ctx, "GET", nullptr, 200));
  CloseOnExit close{resp};
  base::json body;
  if (base::Error err = MarshalOutput(resp, &body)) return err;
  ListObjectsType2Output out;
  out.info = resp.Info();
  if (base::Error err = DecodeListPage(body, resp, &out)) return err;
  return out;
}

// Fetches pages one after the other and merges them into the first page's output. An error on any
// page fails the whole call, and the pages gathered so far are dropped.
base::Result<ListObjectsType2Output> ClientV2::ListObjectsType2(const base::Context& ctx,
                                                                const ListObjectsType2Input& in) const {
  if (base::Error err = IsValidBucketName(in.bucket, is_custom_domain())) return err;
  // The loop changes the token and the key limit, so it works on a copy. A token set by the caller
  // is used for the first page, which lets an earlier listing be resumed.
  ListObjectsType2Input next = in;
  if (next.max_keys == 0) next.max_keys = 1000;
  std::optional<ListObjectsType2Output> result;
  for (;;) {
    BASE_TRY(ListObjectsType2Output page, ListObjectsType2Page(ctx, next));
    // These values are copied out first because page may be moved into result below; its contents
    // would then no longer be there to count.
    int64_t page_keys = page.key_count;
    size_t page_objects = page.contents.size();
    bool truncated = page.is_truncated;
    std::string token = page.next_continuation_token;
    if (!result) {
      result = std::move(page);
    } else {
      // Counts add up over the pages, while the truncation flag and the next token are taken from
      // the latest one, so they describe where the merged listing ends. The request info stays
      // that of the first page.
      result->key_count += page_keys;
      result->is_truncated = truncated;
      result->next_continuation_token = token;
      for (auto& c : page.contents) result->contents.push_back(std::move(c));
      for (auto& p : page.common_prefixes) result->common_prefixes.push_back(std::move(p));
    }
    if (!truncated || int64_t(result->common_prefixes.size() + page_objects) >= next.max_keys) return std::move(*result);
    // A service that keeps answering truncated pages without keys would
    // keep this loop going: the caller's context ends it.
    if (ctx.Done()) return ctx.Err();
    next.continuation_token = token;
    // The limit holds for the whole listing: with 1000 wanted and 400 keys received, the next page
    // asks for 600.
    next.max_keys -= page_keys;
  }
}

}  // namespace zorb
