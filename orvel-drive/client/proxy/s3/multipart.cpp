// Multipart uploads carried through to the object store, which keeps the
// upload's state; only the completion is announced to the change log.
#include "base/crypto.h"
#include "base/text.h"
#include "orvel-drive/client/proxy/s3/front.h"
#include "orvel-drive/client/proxy/s3/parse.h"
#include "orvel-drive/client/proxy/s3/writeparse.h"

namespace orveldrive::s3 {
namespace {

// Computes the CRC-64 of what passes through.
class Crc64Body final : public base::Body {
 public:
  explicit Crc64Body(base::Body& inner) : inner_(inner) {}
  base::IOResult Read(char* p, size_t len) override {
    base::IOResult rd = inner_.Read(p, len);
    crc_.Update(std::string_view(p, rd.n));
    return rd;
  }
  base::Error Close() override { return inner_.Close(); }
  uint64_t value() const { return crc_.value(); }

 private:
  base::Body& inner_;
  base::Crc64 crc_;
};

// A positive decimal part number, or 0.
int PartNumberOf(const Request& r) {
  std::optional<int64_t> n = base::ParseInt64(r.query.Get("partNumber"));
  return n && *n > 0 && *n <= std::numeric_limits<int>::max() ? static_cast<int>(*n) : 0;
}

}  // namespace

void Front::HandleCreateMultipartUpload(ResponseWriter& w, const Request& r, const RuntimePtr& rt,
                                        const std::string& key) const {
  std::optional<std::string> physical = GuardAndResolve(w, r, *rt, key, "multipart-init");
  if (!physical) return;
  base::Result<transport::Credential> cred = ZorbCred(r, *rt);
  if (!cred.ok()) return WriteErr(w, r.path, cred.error());
  transport::Meta meta = ExtractUserMeta(r.header);
  EnsureAuthorMeta(meta, Author());
  base::Result<transport::CreateMultipartUploadResult> created =
      s_.tx_->CreateMultipartUpload(r.ctx, *cred, *physical, meta, r.header.Get("Content-Type"));
  if (!created.ok()) return WriteErr(w, r.path, created.error());
  const std::string bucket = BucketNameOf(r, rt);
  if (IsZORBRequest(r)) {
    return WriteJSON(w, base::ordered_json{{"Bucket", bucket}, {"Key", key}, {"UploadId", created->UploadID}});
  }
  XMLBuilder x;
  x.Open("InitiateMultipartUploadResult").Text("Bucket", bucket).Text("Key", key).Text("UploadId", created->UploadID);
  WriteXML(w, x.Close("InitiateMultipartUploadResult").Take());
}

void Front::HandleUploadPart(ResponseWriter& w, const Request& r, const volumemanager::VolumeRuntime& rt,
                             const std::string& key) const {
  std::optional<std::string> physical = GuardAndResolve(w, r, rt, key, "multipart-part");
  if (!physical) return;
  base::Result<transport::Credential> cred = ZorbCred(r, rt);
  if (!cred.ok()) return WriteErr(w, r.path, cred.error());
  const std::string upload_id = r.query.Get("uploadId");
  const int part = PartNumberOf(r);
  if (upload_id.empty() || part == 0) return WriteS3Error(w, r.path, InvalidArgument("invalid multipart parameters"));
  // The read-ahead of the request body ends before any answer is written.
  uint64_t crc = 0;
  base::Result<transport::UploadPartResult> up = [&] {
    UploadBody upload(r.body, r.content_length);
    Crc64Body body(*upload.get());
    auto out = s_.tx_->UploadPart(r.ctx, *cred, *physical, upload_id, part, &body, r.content_length);
    crc = body.value();
    return out;
  }();
  if (!up.ok()) return WriteErr(w, r.path, up.error());
  if (!up->ETag.empty()) w.Header().Set("ETag", up->ETag);
  w.Header().Set("x-zorb-hash-crc64ecma", std::to_string(up->HashCrc64ecma != 0 ? up->HashCrc64ecma : crc));
  w.WriteHeader(200);
}

void Front::HandleUploadPartCopy(ResponseWriter& w, const Request& r, const volumemanager::VolumeRuntime& rt,
                                 const std::string& dst_key, const std::string& source) const {
  const std::string upload_id = r.query.Get("uploadId");
  if (upload_id.empty()) return WriteS3Error(w, r.path, InvalidArgument("uploadId required"));
  const int part = PartNumberOf(r);
  if (part == 0) return WriteS3Error(w, r.path, InvalidArgument("invalid multipart copy parameters"));
  CopySourceRef src = ResolveCopySource(NormalizeCopySource(source));
  // A "." or ".." segment in the source would reach the view rules and the
  // store as a path step; the copy and the rename refuse it too.
  if (!src.Ok || !IsValidKey(src.Key)) return WriteS3Error(w, r.path, InvalidArgument("invalid copy source"));
  if (!src.Runtime) return WriteS3Error(w, r.path, apiclient::NoSuchKey());
  if (src.Runtime->VolumeID != rt.VolumeID || src.Runtime->PrefixPath != rt.PrefixPath) {
    return WriteS3Error(w, r.path, InvalidArgument("cross bucket or cross volume multipart copy is not supported"));
  }
  std::optional<std::string> src_phys = GuardAndResolve(w, r, *src.Runtime, src.Key, "copy-source");
  if (!src_phys) return;
  std::optional<std::string> dst_phys = GuardAndResolve(w, r, rt, dst_key, "multipart-part");
  if (!dst_phys) return;
  base::Result<transport::Credential> cred = ZorbCred(r, rt);
  if (!cred.ok()) return WriteErr(w, r.path, cred.error());
  transport::UploadPartCopier* copier = s_.tx_->AsUploadPartCopier();
  if (!copier) {
    return WriteS3Error(w, r.path,
                        {.HTTPStatus = 501, .Code = "NotImplemented", .Message = "UploadPartCopy is not supported"});
  }
  std::string range = r.header.Get("X-Zorb-Copy-Source-Range");
  if (range.empty()) range = r.header.Get("X-Amz-Copy-Source-Range");
  base::Result<transport::UploadPartCopyResult> copied =
      copier->UploadPartCopy(r.ctx, *cred, *src_phys, *dst_phys, upload_id, part, range);
  if (!copied.ok()) return WriteErr(w, r.path, copied.error());
  if (!copied->ETag.empty()) w.Header().Set("ETag", copied->ETag);
  if (!copied->CopySourceVersionID.empty()) {
    w.Header().Set("x-zorb-copy-source-version-id", copied->CopySourceVersionID);
  }
  if (IsZORBRequest(r)) {
    return WriteJSON(w, base::ordered_json{{"ETag", copied->ETag}, {"LastModified", copied->LastModified}});
  }
  XMLBuilder x;
  x.Open("CopyPartResult").Text("ETag", copied->ETag).Text("LastModified", copied->LastModified);
  WriteXML(w, x.Close("CopyPartResult").Take());
}

void Front::HandleCompleteMultipartUpload(ResponseWriter& w, const Request& r, const RuntimePtr& rt,
                                          const std::string& key) const {
  std::optional<std::string> physical = GuardAndResolve(w, r, *rt, key, "multipart-complete");
  if (!physical) return;
  base::Result<transport::Credential> cred = ZorbCred(r, *rt);
  if (!cred.ok()) return WriteErr(w, r.path, cred.error());
  const std::string upload_id = r.query.Get("uploadId");
  if (upload_id.empty()) return WriteS3Error(w, r.path, InvalidArgument("uploadId required"));
  base::ReadAllResult read;
  if (r.body) read = base::ReadUpTo(*r.body, kCompleteBodyLimit);
  base::Result<CompleteBody> body = read.err ? base::Result<CompleteBody>(read.err) : ParseCompleteBody(read.data);
  if (!body.ok()) return WriteS3Error(w, r.path, InvalidArgument("invalid complete body"));
  base::Result<transport::CompleteMultipartUploadResult> done =
      s_.tx_->CompleteMultipartUpload(r.ctx, *cred, *physical, upload_id, body->Parts);
  if (!done.ok()) return WriteErr(w, r.path, done.error());
  std::string etag = done->ETag;
  while (!etag.empty() && etag.front() == '"') etag.erase(0, 1);
  while (!etag.empty() && etag.back() == '"') etag.pop_back();
  if (!etag.empty()) w.Header().Set("ETag", "\"" + etag + "\"");
  if (!done->VersionID.empty()) w.Header().Set("x-zorb-version-id", done->VersionID);
  if (done->HashCrc64ecma != 0) w.Header().Set("x-zorb-hash-crc64ecma", std::to_string(done->HashCrc64ecma));
  const std::string bucket = BucketNameOf(r, rt);
  if (IsZORBRequest(r) || body->JSON) {
    base::ordered_json j{{"Bucket", bucket}, {"Key", key}, {"ETag", etag}};
    if (!done->Location.empty()) j["Location"] = done->Location;
    WriteJSON(w, j);
  } else {
    XMLBuilder x;
    x.Open("CompleteMultipartUploadResult").Text("Bucket", bucket).Text("Key", key).Text("ETag", etag);
    x.TextIf("Location", done->Location).TextIf("VersionId", done->VersionID);
    WriteXML(w, x.Close("CompleteMultipartUploadResult").Take());
  }
  Report(r, {.ObjectKey = *physical,
             .EventType = 4,
             .EventTimeMs = done->EventTimeMs,
             .ETag = etag,
             .VersionID = done->VersionID,
             .VolumeID = rt->VolumeID,
             .RequestID = done->RequestID,
             .SourceDeviceID = DeviceID(),
             .VolumePrefix = rt->PrefixPath});
}

void Front::HandleAbortMultipartUpload(ResponseWriter& w, const Request& r, const volumemanager::VolumeRuntime& rt,
                                       const std::string& key) const {
  std::optional<std::string> physical = GuardAndResolve(w, r, rt, key, "delete");
  if (!physical) return;
  base::Result<transport::Credential> cred = ZorbCred(r, rt);
  if (!cred.ok()) return WriteErr(w, r.path, cred.error());
  const std::string upload_id = r.query.Get("uploadId");
  if (upload_id.empty()) return WriteS3Error(w, r.path, InvalidArgument("uploadId required"));
  if (base::Error err = s_.tx_->AbortMultipartUpload(r.ctx, *cred, *physical, upload_id)) {
    return WriteErr(w, r.path, err);
  }
  w.WriteHeader(204);
}

}  // namespace orveldrive::s3
