/*
 * Sends the requests of a multipart upload (create, upload or copy a part, complete, abort) and of
 * a whole-object copy, and decodes their answers. Each ClientV2 method takes the same path: check
 * the input locally, fill a RequestBuilder, choose the retry rule, send while expecting one
 * status, then decode while CloseOnExit holds the response. Create comes first, since its upload
 * id ties the later calls together. The part number and ETag that each part call returns are what
 * completion sends back. The methods are const and keep nothing between calls.
 */
#include "zorb/multipart.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "zorb/crc64.h"
#include "zorb/objects.h"
#include "zorb/operation.h"
#include "base/sentinel.h"

namespace zorb {

// UploadPartV2 returns this for a null input, and the next two for a part number of 0 and an empty
// upload id, before it builds a request.
const base::Error InputInvalidClientError = base::KeepSentinel(NewZorbClientError("input data is invalid. "));
const base::Error InvalidPartNumber = base::KeepSentinel(NewZorbClientError("input part number is invalid. "));
const base::Error InvalidUploadID = base::KeepSentinel(NewZorbClientError("input upload id is invalid. "));
const base::Error InvalidPartsLength = base::KeepSentinel(NewZorbClientError("You must specify at least one part"));
const base::Error InvalidMetadataDirective = base::KeepSentinel(NewZorbClientError("invalid metadata directive type"));
const base::Error InvalidMarshal = base::KeepSentinel(NewZorbClientError("unable to do serialization/deserialization"));

using internal::CloseOnExit;
using internal::SendExpecting;

// Gives an empty string when there is no usable range: 0 and 0 count as not set, and an end before
// its start, such as 5 and 3, is dropped. A range like 0 and 1023 goes to FormatRange.
std::string CopyRangeV2(int64_t start, int64_t end) {
  if ((start == 0 && end == 0) || end < start) return {};
  return FormatRange(start, end);
}

namespace {

// The ETag and the error fields of a copy's answer: an empty ETag is a
// failed copy although the status was 200.
base::Error DecodeCopyAnswer(Response& resp, const std::string& target_key, std::string* etag,
                             std::string* last_modified) {
  base::json body;
  if (base::Error err = MarshalOutput(resp, &body)) return err;
  internal::JsonDecoder d(resp, true);
  // An answer that is valid JSON but not an object, such as a list, is turned into a decoding
  // error before a field is looked up.
  if (!body.is_object()) d.Fail(fmt::format("json: cannot unmarshal {} into a copy answer", body.type_name()));
  if (d.err()) return d.err();
  d.Str(body, "ETag", etag);
  d.Str(body, "LastModified", last_modified);
  // A success and a failure share one document, so the error fields are read before it is known
  // which of the two this is.
  ErrorDocument doc;
  d.Str(body, "Code", &doc.code);
  d.Str(body, "Message", &doc.message);
  d.Str(body, "HostId", &doc.host_id);
  d.Str(body, "Resource", &doc.resource);
  d.Str(body, "EC", &doc.ec);
  // Has to precede the ETag test: a decoding error can also leave the ETag empty, and would then
  // be reported as a copy the server refused.
  if (d.err()) return d.err();
  if (!etag->empty()) return {};
  // Starts from what the response itself supplies, then puts the body's details over it. The EC
  // value goes into both the base fields and the outer ones, and the key is the copy's target, not
  // its source.
  ZorbServerErrorFields f = ServerErrorFields(resp);
  f.base.message = doc.message;
  f.base.ec_code = doc.ec;
  f.code = doc.code;
  f.host_id = doc.host_id;
  f.resource = doc.resource;
  f.ec = doc.ec;
  f.key = target_key;
  return base::MakeError<ZorbServerError>(std::move(f));
}

// Seeks the body back to its start before a retry.
base::Error OnRetryFromStart(Request& req) {
  // A request without a body, or with one that cannot seek, is left as it is and counts as
  // success.
  if (!req.content || !req.content->CanSeek()) return {};
  base::Result<int64_t> pos = req.content->Seek(0, base::Whence::kStart);
  return pos ? base::Error() : pos.error();
}

}  // namespace

base::Result<CreateMultipartUploadV2Output> ClientV2::CreateMultipartUploadV2(
    const base::Context& ctx, const CreateMultipartUploadV2Input& in) const {
  if (base::Error err = IsValidNames(in.bucket, in.key, is_custom_domain())) return err;
  RequestBuilder b = NewBuilder(in.bucket, in.key);
  b.SetGeneric(in.generic);
  b.WithQuery("uploads", "");
  b.WithParams(in);
  // The hook is empty because there is no body to rewind between attempts.
  b.WithRetry({}, PartServerErrorClassifier());
  BASE_TRY(Response resp, SendExpecting(*this, b, ctx, "POST", nullptr, 200));
  CloseOnExit close{resp};
  base::json body;
  if (base::Error err = MarshalOutput(resp, &body)) return err;
  CreateMultipartUploadV2Output out;
  out.info = resp.Info();
  internal::JsonDecoder d(resp, true);
  // Fail only records the error; the check after it returns before any field is read.
  if (!body.is_object()) d.Fail(fmt::format("json: cannot unmarshal {} into an upload", body.type_name()));
  if (d.err()) return d.err();
  d.Str(body, "Bucket", &out.bucket);
  d.Str(body, "Key", &out.key);
  d.Str(body, "UploadId", &out.upload_id);
  if (d.err()) return d.err();
  return out;
}

base::Result<UploadPartV2Output> ClientV2::UploadPartV2(const base::Context& ctx, const UploadPartV2Input* in) const {
  if (!in) return InputInvalidClientError;
  const UploadPartBasicInput& basic = in->basic;
  if (base::Error err = IsValidNames(basic.bucket, basic.key, is_custom_domain())) return err;
  // The number and the upload id are checked before PrepareUpload is given the content, so a
  // refused call leaves the caller's stream unread.
  if (basic.part_number == 0) return InvalidPartNumber;
  if (basic.upload_id.empty()) return InvalidUploadID;
  // Has to live until the checksum is compared: the request uses its body, hook and classifier,
  // and its digest is read after the answer.
  internal::UploadBody up;
  if (base::Error err = internal::PrepareUpload(in->content, in->content_length, false, enable_crc(),
                                                PartServerErrorClassifier(), &up))
    return err;
  RequestBuilder b = NewBuilder(basic.bucket, basic.key);
  b.SetGeneric(in->generic);
  internal::ApplyUploadLength(*this, b, up);
  b.WithParams(*in);
  // Both come from up, as PrepareUpload left them for this particular body, rather than being
  // fixed here.
  b.WithRetry(up.hook, *up.classifier);
  b.WithSlowLog();
  BASE_TRY(Response resp, SendExpecting(*this, b, ctx, "PUT", up.body, 200));
  CloseOnExit close{resp};
  // Runs only after the body has been sent, when the digest covers it. An error here fails the
  // part although the server answered 200.
  if (base::Error err = CheckCrc64(resp, up.digest())) return err;
  UploadPartV2Output out;
  out.info = resp.Info();
  out.part_number = basic.part_number;
  out.etag = resp.header.Get("ETag");
  // A missing or unreadable header gives 0 rather than an error, so 0 does not prove that the
  // server reported a checksum.
  out.hash_crc64ecma = base::ParseUint64(resp.header.Get("X-Zorb-Hash-Crc64ecma")).value_or(0);
  return out;
}

base::Result<UploadPartCopyV2Output> ClientV2::UploadPartCopyV2(const base::Context& ctx,
                                                                const UploadPartCopyV2Input& in) const {
  if (base::Error err = IsValidBucketName(in.bucket, is_custom_domain())) return err;
  // The custom domain setting applies to the target bucket alone; the source is named by its own
  // bucket, so it is checked with false.
  if (base::Error err = IsValidBucketName(in.src_bucket, false)) return err;
  if (in.src_key.empty() || in.key.empty()) return InvalidObjectNameLength;
  RequestBuilder b = NewBuilder(in.bucket, in.key);
  b.SetGeneric(in.generic);
  b.WithParams(in);
  // A range given as text wins over the start and end numbers. With no text and an end of 0, no
  // range header is sent, whatever the start is.
  if (!in.copy_source_range.empty())
    b.WithHeader("X-Zorb-Copy-Source-Range", in.copy_source_range);
  else if (in.copy_source_range_end != 0)
    b.WithHeader("X-Zorb-Copy-Source-Range", CopyRangeV2(in.copy_source_range_start, in.copy_source_range_end));
  b.WithCopySource(in.src_bucket, in.src_key);
  b.WithRetry({}, ServerErrorClassifier());
  BASE_TRY(Response resp, SendExpecting(*this, b, ctx, "PUT", nullptr, 200));
  CloseOnExit close{resp};
  UploadPartCopyV2Output out;
  std::string last_modified_text;
  // A 200 is not yet a success here; a failed copy comes back from this call as a server error
  // that names the target key.
  if (base::Error err = DecodeCopyAnswer(resp, in.key, &out.etag, &last_modified_text)) return err;
  out.info = resp.Info();
  out.part_number = in.part_number;
  if (std::string lm = resp.header.Get("Last-Modified"); !lm.empty()) {
    // A missing or malformed date leaves last_modified at its default and does not fail a copy
    // that has already been made.
    if (base::Result<base::Time> t = base::ParseHTTPDate(lm)) out.last_modified = *t;
  }
  out.copy_source_version_id = resp.header.Get("X-Zorb-Copy-Source-Version-Id");
  return out;
}

base::Error DecodeCompletion(const base::json& body, const Response& resp, CompleteMultipartUploadV2Output* out) {
  internal::JsonDecoder d(resp, true);
  if (!body.is_object()) {
    d.Fail(fmt::format("json: cannot unmarshal {} into a completion", body.type_name()));
    return d.err();
  }
  d.Str(body, "Bucket", &out->bucket);
  d.Str(body, "Key", &out->key);
  d.Str(body, "ETag", &out->etag);
  d.Str(body, "Location", &out->location);
  d.Str(body, "VersionID", &out->version_id);
  d.Uint(body, "HashCrc64ecma", &out->hash_crc64ecma);
  if (const base::json* parts = d.Array(body, "CompletedParts")) {
    // Replaces what the caller's list held. Without a CompletedParts array the list stays as it
    // was.
    out->completed_parts.clear();
    for (const base::json& p : *parts) {
      UploadedPartV2 part;
      // An element that is not an object still adds an empty part, so the positions keep matching
      // the answer; d.err() at the end decides the result.
      if (d.IsObject(p, "CompletedParts")) {
        d.Int(p, "PartNumber", &part.part_number);
        d.Str(p, "ETag", &part.etag);
        d.Time(p, "LastModified", &part.last_modified);
        d.Int(p, "Size", &part.size);
      }
      out->completed_parts.push_back(std::move(part));
    }
  }
  return d.err();
}

base::Result<CompleteMultipartUploadV2Output> ClientV2::CompleteMultipartUploadV2(
    const base::Context& ctx, const CompleteMultipartUploadV2Input& in) const {
  if (base::Error err = IsValidNames(in.bucket, in.key, is_custom_domain())) return err;
  if (in.parts.empty()) return InvalidPartsLength;
  // Sorts pointers, so the caller's const list is neither copied nor reordered. They stay valid
  // because in.parts does not change during the call.
  std::vector<const UploadedPartV2*> sorted;
  for (const UploadedPartV2& p : in.parts) sorted.push_back(&p);
  // Parts may be given in any order: 3, 1, 2 goes out as 1, 2, 3. The stable sort keeps entries
  // with equal numbers in the caller's order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const UploadedPartV2* a, const UploadedPartV2* b) { return a->part_number < b->part_number; });
  base::ordered_json parts = base::ordered_json::array();
  for (const UploadedPartV2* p : sorted) {
    // Only the number and the ETag are sent, and ordered_json writes them in the order they are
    // set here.
    base::ordered_json one;
    one["PartNumber"] = p->part_number;
    one["ETag"] = p->etag;
    parts.push_back(std::move(one));
  }
  base::ordered_json doc;
  doc["Parts"] = std::move(parts);
  // A local that outlives SendExpecting, so each attempt can read the same bytes again.
  base::MemoryBody body(base::MarshalJSON(doc));

  RequestBuilder b = NewBuilder(in.bucket, in.key);
  b.SetGeneric(in.generic);
  b.WithParams(in);
  // An attempt uses up the body, so without the rewind a retry would send an empty or partial
  // list.
  b.WithRetry(OnRetryFromStart, ServerErrorClassifier());
  BASE_TRY(Response resp, SendExpecting(*this, b, ctx, "POST", &body, 200));
  CloseOnExit close{resp};
  CompleteMultipartUploadV2Output out;
  out.info = resp.Info();
  out.version_id = resp.header.Get("X-Zorb-Version-Id");
  out.hash_crc64ecma = base::ParseUint64(resp.header.Get("X-Zorb-Hash-Crc64ecma")).value_or(0);
  base::json answer;
  if (base::Error err = MarshalOutput(resp, &answer)) return err;
  // Comes after the header values are stored because it decodes into version_id and hash_crc64ecma
  // too.
  if (base::Error err = DecodeCompletion(answer, resp, &out)) return err;
  return out;
}

base::Result<AbortMultipartUploadOutput> ClientV2::AbortMultipartUpload(const base::Context& ctx,
                                                                        const AbortMultipartUploadInput& in) const {
  if (base::Error err = IsValidNames(in.bucket, in.key, is_custom_domain())) return err;
  RequestBuilder b = NewBuilder(in.bucket, in.key);
  b.SetGeneric(in.generic);
  b.WithParams(in);
  b.WithRetry({}, ServerErrorClassifier());
  // Success is 204 here, not 200, and there is no answer body to decode.
  BASE_TRY(Response resp, SendExpecting(*this, b, ctx, "DELETE", nullptr, 204));
  CloseOnExit close{resp};
  AbortMultipartUploadOutput out;
  out.info = resp.Info();
  return out;
}

base::Result<CopyObjectOutput> ClientV2::CopyObject(const base::Context& ctx, const CopyObjectInput& in) const {
  if (base::Error err = IsValidBucketName(in.src_bucket, false)) return err;
  if (base::Error err = IsValidBucketName(in.bucket, is_custom_domain())) return err;
  if (in.key.empty() || in.src_key.empty()) return InvalidObjectNameLength;
  // An empty directive passes and leaves the choice open. The comparison is exact, so "copy" in
  // lower case is refused.
  if (!in.metadata_directive.empty() && in.metadata_directive != "COPY" && in.metadata_directive != "REPLACE")
    return InvalidMetadataDirective;
  RequestBuilder b = NewBuilder(in.bucket, in.key);
  b.SetGeneric(in.generic);
  b.WithParams(in);
  b.WithCopySource(in.src_bucket, in.src_key);
  b.WithRetry({}, ServerErrorClassifier());
  BASE_TRY(Response resp, SendExpecting(*this, b, ctx, "PUT", nullptr, 200));
  CloseOnExit close{resp};
  CopyObjectOutput out;
  // As in UploadPartCopyV2, the body decides whether the copy worked. The modification time is
  // kept as the text the server sent.
  if (base::Error err = DecodeCopyAnswer(resp, in.key, &out.etag, &out.last_modified)) return err;
  out.info = resp.Info();
  out.version_id = resp.header.Get("X-Zorb-Version-Id");
  out.source_version_id = resp.header.Get("X-Zorb-Copy-Source-Version-Id");
  return out;
}

}  // namespace zorb
