// Single-object writes: upload, server-side and cross-volume copy, the
// delete into the backend's trash and the metadata replacement, each
// announced to the change log once storage accepted it (the delete is
// recorded by the backend's trash call instead).
#include "base/text.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/proxy/metricreporter/span.h"
#include "orvel-drive/client/proxy/s3/front.h"
#include "orvel-drive/client/proxy/s3/parse.h"
#include "orvel-drive/client/proxy/s3/writeparse.h"
#include "orvel-drive/client/proxy/utils/utils.h"

namespace orveldrive::s3 {
namespace {

// Chooses between the two ways of copying in HandleCopy. Sub is not compared, so two mounts of
// different folders in one volume count as the same volume and are copied inside storage.
bool SameVolume(const volumemanager::VolumeRuntime& a, const volumemanager::VolumeRuntime& b) {
  return a.VolumeID == b.VolumeID && a.PrefixPath == b.PrefixPath;
}

// Must run before the status or body is written. An empty value leaves its header out rather than
// sending it blank.
void SetVersionHeaders(ResponseWriter& w, const std::string& etag, const std::string& version) {
  if (!etag.empty()) w.Header().Set("ETag", etag);
  if (!version.empty()) w.Header().Set("x-zorb-version-id", version);
}

apiclient::S3Error PreconditionFailed() {
  return {.HTTPStatus = 412, .Code = "PreconditionFailed", .Message = "if-match precondition failed"};
}
apiclient::S3Error PartialDelete() {
  return {.HTTPStatus = 500, .Code = "InternalError", .Message = "partial delete failure, retry to resume"};
}

}  // namespace

std::string Front::Author() const { return s_.vm_ ? s_.vm_->Author() : std::string(); }
std::string Front::DeviceID() const { return s_.vm_ ? s_.vm_->DeviceID() : std::string(); }

// Does nothing without a reporter, so callers need no check of their own unless building the event
// costs a request, as in HandleSetObjectMeta.
void Front::Report(const Request& r, apiclient::ChangeEvent event) const {
  if (s_.reporter_) s_.reporter_->Report(r.ctx, std::move(event));
}

// Tries the readings of a source in turn: first segment as a mounted bucket, the rest as a full
// path, then the whole text as a full path. When none has a runtime, "/elsewhere/a" still gives Ok
// with a null Runtime, which HandleCopy answers with 404, while "/" names no bucket and gives the
// default result, answered with 400.
CopySourceRef Front::ResolveCopySource(const std::string& normalized) const {
  const std::string s = normalized.starts_with('/') ? normalized.substr(1) : normalized;
  // Puts back the trailing slash if the routed key lost it, since "dir/" and "dir" are different
  // objects. An empty key stays empty and does not become "/".
  auto finish = [&](CopySourceRef ref) {
    if (!ref.Key.empty() && s.ends_with('/') && !ref.Key.ends_with('/')) ref.Key += '/';
    return ref;
  };
  // A match without a runtime does not count: the search goes on to the router, and then to the
  // next reading of the source.
  auto route_full = [&](std::string_view full) -> std::optional<RoutedKey> {
    if (auto agg = RouteAggregatePath(full); agg && agg->Runtime) return agg;
    if (s_.router_) {
      if (auto pr = s_.router_->RouteByKeyPrefix(full); pr && pr->Runtime) return pr;
    }
    return std::nullopt;
  };
  auto [bucket, key] = ParsePathStyle("/" + s);
  if (!bucket.empty()) {
    if (s_.router_) {
      if (RuntimePtr rt = s_.router_->Route(bucket)) return finish({bucket, key, rt, true});
    }
    if (auto routed = route_full(key)) return finish({routed->Bucket, routed->Key, routed->Runtime, true});
  }
  if (auto routed = route_full(s)) return finish({routed->Bucket, routed->Key, routed->Runtime, true});
  if (!bucket.empty()) return finish({bucket, key, nullptr, true});
  return {};
}

// Resolves the key, stores the body, answers and then reports. GuardAndResolve writes its own
// refusal, so an empty result means return without answering again.
void Front::HandlePut(ResponseWriter& w, const Request& r, const volumemanager::VolumeRuntime& rt,
                      const std::string& key) const {
  std::optional<std::string> physical = GuardAndResolve(w, r, rt, key, "put");
  if (!physical) return;
  base::Result<transport::Credential> cred = ZorbCred(r, rt);
  if (!cred.ok()) return WriteErr(w, r.path, cred.error());
  transport::Meta meta = ExtractUserMeta(r.header);
  // A non-empty author sent by the client wins; otherwise the object is stored under this device's
  // author.
  EnsureAuthorMeta(meta, Author());
  // The read-ahead of the request body ends before any answer is written.
  base::Result<transport::PutResult> put = [&] {
    UploadBody body(r.body, r.content_length);
    return s_.tx_->PutObject(r.ctx, *cred, *physical, body.get(), r.content_length,
                             {.Meta = std::move(meta), .ContentType = r.header.Get("Content-Type")});
  }();
  if (!put.ok()) return WriteErr(w, r.path, put.error());
  SetVersionHeaders(w, put->ETag, put->VersionID);
  w.WriteHeader(200);
  // Reached only after storage accepted the object. The event carries the physical key, not the
  // key the client used, and takes time, etag and size from the storage result.
  Report(r, {.ObjectKey = *physical,
             .EventType = 1,
             .EventTimeMs = put->EventTimeMs,
             .ETag = put->ETag,
             .VersionID = put->VersionID,
             .Size = put->Size,
             .VolumeID = rt.VolumeID,
             .RequestID = put->RequestID,
             .SourceDeviceID = DeviceID(),
             .VolumePrefix = rt.PrefixPath});
}

// Checks run from cheap to costly: the form of the source, both keys, the mount, the trash, then
// the access guards. No storage copy or read starts until all of them pass.
void Front::HandleCopy(ResponseWriter& w, const Request& r, const volumemanager::VolumeRuntime& rt,
                       const std::string& dst_key, const std::string& source) const {
  CopySourceRef src = ResolveCopySource(NormalizeCopySource(source));
  if (!src.Ok) return WriteS3Error(w, r.path, InvalidArgument(""));
  // Comes before the check for a mount, so a malformed key is answered with 400 even when its
  // bucket is not mounted.
  if (!IsValidKey(src.Key) || !IsValidKey(dst_key)) return WriteS3Error(w, r.path, InvalidArgument("invalid key"));
  if (!src.Runtime) return WriteS3Error(w, r.path, apiclient::NoSuchKey());
  const volumemanager::VolumeRuntime& srt = *src.Runtime;
  if (auto span = metricreporter::SpanFromContext(r.ctx)) span->SetSourceVolumeID(srt.VolumeID);
  // The mount's own sub-folder is joined in front first, so the test sees the path from the
  // volume's root and not just the part the client named. Trashed objects answer as missing.
  if (utils::IsTrashRel(utils::JoinLogical(srt.Sub.PrefixPath, src.Key))) {
    return WriteS3Error(w, r.path, apiclient::NoSuchKey());
  }
  std::optional<std::string> src_phys = GuardAndResolve(w, r, srt, src.Key, "copy-source");
  if (!src_phys) return;
  std::optional<std::string> dst_phys = GuardAndResolve(w, r, rt, dst_key, "copy");
  if (!dst_phys) return;
  // Replaces the source's user metadata in both branches: a source tagged with a colour yields a
  // copy that has just the author.
  const transport::Meta meta = {{"author", Author()}};

  // Holds what both branches share; each fills in the storage results. The copy inside one volume
  // sets no Size, so that event reports 0.
  apiclient::ChangeEvent event{.ObjectKey = *dst_phys,
                               .OriginKey = *src_phys,
                               .OriginVolumeID = srt.VolumeID,
                               .EventType = 3,
                               .VolumeID = rt.VolumeID,
                               .SourceDeviceID = DeviceID(),
                               .VolumePrefix = rt.PrefixPath};
  std::string last_modified;
  transport::GetResult got;
  // Bound to got while it is still empty and declared outside the branch, so it is destroyed after
  // the UploadBody that reads from got.Body. Moving it into the branch below that object would
  // reverse the order.
  BodyCloser closer{got};
  if (SameVolume(srt, rt)) {
    base::Result<transport::Credential> cred = ZorbCred(r, rt);
    if (!cred.ok()) return WriteErr(w, r.path, cred.error());
    base::Result<transport::CopyResult> copied = s_.tx_->CopyObject(r.ctx, *cred, *src_phys, *dst_phys, meta);
    if (!copied.ok()) return WriteErr(w, r.path, copied.error());
    event.EventTimeMs = copied->EventTimeMs;
    event.ETag = copied->ETag;
    event.VersionID = copied->VersionID;
    event.RequestID = copied->RequestID;
    last_modified = copied->LastModified;
  } else {
    base::Result<transport::Credential> scred = ZorbCred(r, srt);
    if (!scred.ok()) return WriteErr(w, r.path, scred.error());
    // Both credentials are fetched before the source is opened, so a failure for the destination
    // leaves no download started.
    base::Result<transport::Credential> dcred = ZorbCred(r, rt);
    if (!dcred.ok()) return WriteErr(w, r.path, dcred.error());
    base::Result<transport::GetResult> read = s_.tx_->GetObject(r.ctx, *scred, *src_phys, {});
    if (!read.ok()) return WriteErr(w, r.path, read.error());
    got = std::move(*read);
    // The source's download stream becomes the upload's body, with the length and content type
    // that storage gave for the source.
    UploadBody body(got.Body.get(), got.ContentLength);
    base::Result<transport::PutResult> put =
        s_.tx_->PutObject(r.ctx, *dcred, *dst_phys, body.get(), got.ContentLength,
                          {.Meta = meta, .ContentType = got.ContentType});
    if (!put.ok()) return WriteErr(w, r.path, put.error());
    event.EventTimeMs = put->EventTimeMs;
    event.ETag = put->ETag;
    event.VersionID = put->VersionID;
    event.RequestID = put->RequestID;
    event.Size = put->Size;
    last_modified = put->LastModified;
  }
  SetVersionHeaders(w, event.ETag, event.VersionID);
  // The two kinds of client get the same two values, as JSON or as XML; TextIf is used for the XML
  // fields that may be empty.
  if (IsZORBRequest(r)) {
    WriteJSON(w, base::ordered_json{{"ETag", event.ETag}, {"LastModified", last_modified}});
  } else {
    XMLBuilder x;
    x.Open("CopyObjectResult").TextIf("ETag", event.ETag).TextIf("LastModified", last_modified);
    WriteXML(w, x.Close("CopyObjectResult").Take());
  }
  // Must stay last: the headers and the answer above still read from event, which is moved away
  // here.
  Report(r, std::move(event));
}

void Front::HandleDelete(ResponseWriter& w, const Request& r, const volumemanager::VolumeRuntime& rt,
                         const std::string& key) const {
  // Presence alone is refused, even with an empty value, because the trash delete takes a key and
  // no version.
  if (r.query.Has("versionId")) {
    return WriteS3Error(w, r.path, InvalidArgument("versionId is not supported by trash delete"));
  }
  const std::string logical = utils::JoinLogical(rt.Sub.PrefixPath, key);
  accesspolicy::Decision pd = accesspolicy::Decide(s_.policy_.get(), &rt, logical, true);
  // Hidden is tested before Readonly in both checks, so a hidden path answers as missing and its
  // existence is not revealed by a 403.
  if (pd.Hidden) return WriteS3Error(w, r.path, apiclient::NoSuchKey());
  if (pd.Readonly) return WriteS3Error(w, r.path, apiclient::AccessDeniedErr());
  std::optional<resolver::AccessDecision> d;
  if (s_.resolver_) d = s_.resolver_->CheckAccess(rt.VolumeID, logical);
  // Without a resolver d stays empty and the delete is refused as a missing key, so a lack of
  // access data never lets it through.
  if (!d || d->Hidden) return WriteS3Error(w, r.path, apiclient::NoSuchKey());
  if (d->Readonly) return WriteS3Error(w, r.path, apiclient::AccessDeniedErr());
  if (!d->GitRoot.empty()) return WriteS3Error(w, r.path, apiclient::GitRootZORBWriteBlockedErr());
  base::Result<transport::Credential> cred = ZorbCred(r, rt);
  if (!cred.ok()) return WriteErr(w, r.path, cred.error());
  if (!s_.trash_) return WriteS3Error(w, r.path, NotImplemented());
  trashops::Target target{.VolumeID = rt.VolumeID,
                          .VolumePrefix = rt.PrefixPath,
                          .Sub = rt.Sub,
                          .Cred = *cred,
                          .DeviceID = DeviceID(),
                          .Author = Author(),
                          .IfMatchETag = r.header.Get("If-Match")};
  base::Result<trashops::DeleteTreeResult> res = s_.trash_->DeleteTree(r.ctx, target, key);
  // The errors known to the trash operations get their own S3 answers; anything else goes through
  // the general mapping.
  if (!res.ok()) {
    const base::Error& err = res.error();
    if (base::Is(err, trashops::ErrNotFound)) return WriteS3Error(w, r.path, apiclient::NoSuchKey());
    if (base::Is(err, trashops::ErrReadonly)) return WriteS3Error(w, r.path, apiclient::AccessDeniedErr());
    if (base::Is(err, trashops::ErrPreconditionFailed)) return WriteS3Error(w, r.path, PreconditionFailed());
    return WriteErr(w, r.path, err);
  }
  // A successful result can still list paths that were left behind. Each is logged, while the
  // client gets one 500 whose message asks for a retry.
  if (!res->Failed.empty()) {
    for (const auto& f : res->Failed) {
      logs::Warnf("[proxy.s3] delete left a path. path={} err={}", base::Quote(f.Path), f.Err.text());
    }
    return WriteS3Error(w, r.path, PartialDelete());
  }
  w.WriteHeader(204);
}

// Replaces the metadata with what the request carries. Unlike an upload it adds no author, so an
// object given just a tag ends up with just that tag.
void Front::HandleSetObjectMeta(ResponseWriter& w, const Request& r, const volumemanager::VolumeRuntime& rt,
                                const std::string& key) const {
  std::optional<std::string> physical = GuardAndResolve(w, r, rt, key, "setmeta");
  if (!physical) return;
  base::Result<transport::Credential> cred = ZorbCred(r, rt);
  if (!cred.ok()) return WriteErr(w, r.path, cred.error());
  base::Result<transport::SetObjectMetaResult> set =
      s_.tx_->SetObjectMeta(r.ctx, *cred, *physical, ExtractUserMeta(r.header), r.header.Get("Content-Type"),
                            r.header.Get("Cache-Control"), r.header.Get("Content-Disposition"));
  if (!set.ok()) return WriteErr(w, r.path, set.error());
  // The HEAD below serves the event alone, so without a reporter that extra request is saved.
  if (s_.reporter_) {
    apiclient::ChangeEvent event{.ObjectKey = *physical,
                                 .EventType = 1,
                                 .VolumeID = rt.VolumeID,
                                 .RequestID = set->RequestID.empty() ? "proxy-set-meta-" + *physical : set->RequestID,
                                 .SourceDeviceID = DeviceID(),
                                 .VolumePrefix = rt.PrefixPath};
    base::Result<transport::HeadResult> head = s_.tx_->HeadObject(r.ctx, *cred, *physical, {});
    if (head.ok()) {
      // A zero time means the HEAD gave none, and the time is then derived from the Last-Modified
      // date.
      event.EventTimeMs = head->EventTimeMs != 0 ? head->EventTimeMs : base::HTTPDateUnixMillis(head->LastModified);
      event.ETag = head->ETag;
      event.VersionID = head->VersionID;
      event.Size = head->ContentLength;
    } else {
      // The metadata is already replaced at this point, so a failed HEAD is logged and not
      // returned. The event still goes out with zero time and size and an empty etag.
      logs::Warnf("[proxy.s3] set meta head failed, reporting without object state. key={} err={}", *physical,
                  head.error().text());
    }
    Report(r, std::move(event));
  }
  w.WriteHeader(200);
}

}  // namespace orveldrive::s3
