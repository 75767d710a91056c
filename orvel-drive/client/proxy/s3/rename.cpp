// Rename: a copy, then a hard delete of the source, announced as one move
// with its origin. There is no atomic store operation behind it and no
// undo; each effect done stays when a later step fails.
#include "base/text.h"
#include "orvel-drive/client/proxy/metricreporter/span.h"
#include "orvel-drive/client/proxy/s3/front.h"
#include "orvel-drive/client/proxy/s3/parse.h"
#include "orvel-drive/client/proxy/s3/writeparse.h"
#include "orvel-drive/client/proxy/utils/utils.h"

namespace orveldrive::s3 {
namespace {

// Moves an object by resolving both names to physical keys and then either copying inside storage,
// when both sides share a volume and prefix, or passing the bytes through this process. The source
// is deleted only after the copy or put succeeded, and the move is reported only after the delete,
// so listeners do not hear of a move whose source is still there. Each failing step writes its own
// error and returns. The 204 with the new object's ETag and version is the last step.
void WriteRenameResult(ResponseWriter& w, const std::string& etag, const std::string& version) {
  if (!etag.empty()) w.Header().Set("ETag", etag);
  if (!version.empty()) w.Header().Set("x-zorb-version-id", version);
  w.WriteHeader(204);
}

apiclient::S3Error NoHardDelete() {
  return {.HTTPStatus = 501, .Code = "NotImplemented", .Message = "rename hard delete is not supported"};
}

}  // namespace

void Front::HandleRename(ResponseWriter& w, const Request& r, const RuntimePtr& src_rt, const std::string& src_key,
                         const std::string& target) const {
  if (!IsValidKey(src_key)) return WriteS3Error(w, r.path, InvalidArgument("invalid key"));
  if (base::TrimSpace(target).empty()) return WriteS3Error(w, r.path, InvalidArgument("rename target required"));
  CopySourceRef dst = ResolveCopySource(NormalizeCopySource(target));
  if (!dst.Ok || !dst.Runtime) return WriteS3Error(w, r.path, apiclient::NoSuchKey());
  const volumemanager::VolumeRuntime& srt = *src_rt;
  const volumemanager::VolumeRuntime& drt = *dst.Runtime;
  if (auto span = metricreporter::SpanFromContext(r.ctx)) {
    // The request is counted for the destination volume; the source volume has its own field.
    span->SetVolumeID(drt.VolumeID);
    span->SetSourceVolumeID(srt.VolumeID);
  }
  std::string dst_key = dst.Key;
  if (!IsValidKey(dst_key)) return WriteS3Error(w, r.path, InvalidArgument("invalid key"));
  // Trash paths on either side are answered as if they did not exist. The test takes the logical
  // path, since a mount may start below the volume root and the key alone would not show where it
  // lies.
  if (utils::IsTrashRel(utils::JoinLogical(srt.Sub.PrefixPath, src_key)) ||
      utils::IsTrashRel(utils::JoinLogical(drt.Sub.PrefixPath, dst_key))) {
    return WriteS3Error(w, r.path, apiclient::NoSuchKey());
  }
  // The two sides are guarded for different operations, because a rename removes the source and
  // writes the destination. An empty result means the answer was already written.
  std::optional<std::string> src_phys = GuardAndResolve(w, r, srt, src_key, "delete");
  if (!src_phys) return;
  auto [source, directory] = ResolveRenameDirectoryMarker(r, srt, *src_phys, src_key);
  // A directory marker must stay one under its new name, so the destination gets exactly one
  // trailing slash: "b" and "b//" both become "b/". This comes before the destination is resolved,
  // so that the guard and the comparison below see the final key.
  if (directory) {
    while (!dst_key.empty() && dst_key.back() == '/') dst_key.pop_back();
    dst_key += '/';
  }
  std::optional<std::string> dst_phys = GuardAndResolve(w, r, drt, dst_key, "copy");
  if (!dst_phys) return;

  // A destination that is the source's own stored object (the same key, a
  // key override onto it, or one volume under two mount names): copying
  // and then deleting would lose it. It is already where it should be.
  if (source == *dst_phys) {
    base::Result<transport::Credential> scred = ZorbCred(r, srt);
    if (!scred.ok()) return WriteErr(w, r.path, scred.error());
    base::Result<transport::Credential> dcred = ZorbCred(r, drt);
    if (!dcred.ok()) return WriteErr(w, r.path, dcred.error());
    // Equal keys in different buckets are different objects; that case falls through to the real
    // copy.
    if (scred->Bucket == dcred->Bucket) {
      // Asks storage even though nothing is moved: a missing source must still be an error, and
      // the answer needs the object's ETag and version.
      base::Result<transport::HeadResult> head = s_.tx_->HeadObject(r.ctx, *scred, source, {});
      if (!head.ok()) return WriteErr(w, r.path, head.error());
      return WriteRenameResult(w, head->ETag, head->VersionID);
    }
  }

  // Both parts must agree, since RenameSameVolume uses a single credential for the source and the
  // destination.
  if (srt.VolumeID == drt.VolumeID && srt.PrefixPath == drt.PrefixPath) {
    return RenameSameVolume(w, r, srt, source, *dst_phys);
  }
  RenameCrossVolume(w, r, srt, drt, source, *dst_phys);
}

// Returns the physical key to move and whether it is a directory. For a name without a slash, such
// as "vol1/a", it looks for the marker "vol1/a/" and prefers it when it exists.
std::pair<std::string, bool> Front::ResolveRenameDirectoryMarker(const Request& r,
                                                                 const volumemanager::VolumeRuntime& rt,
                                                                 const std::string& src_phys,
                                                                 const std::string& src_key) const {
  if (src_key.ends_with('/')) return {src_phys, true};
  base::Result<transport::Credential> cred = ZorbCred(r, rt);
  // No error is written here: the caller's later steps ask for the credential again and report the
  // failure.
  if (!cred.ok()) return {src_phys, false};
  std::string candidate = src_phys;
  if (candidate.ends_with('/')) candidate.pop_back();
  candidate += '/';
  if (s_.tx_->HeadObject(r.ctx, *cred, candidate, {}).ok()) return {candidate, true};
  return {src_phys, false};
}

void Front::RenameSameVolume(ResponseWriter& w, const Request& r, const volumemanager::VolumeRuntime& rt,
                             const std::string& src_phys, const std::string& dst_phys) const {
  base::Result<transport::Credential> cred = ZorbCred(r, rt);
  if (!cred.ok()) return WriteErr(w, r.path, cred.error());
  // Storage copies the object itself, so no bytes pass through this process.
  base::Result<transport::CopyResult> copied =
      s_.tx_->CopyObject(r.ctx, *cred, src_phys, dst_phys, {{"author", Author()}});
  if (!copied.ok()) return WriteErr(w, r.path, copied.error());
  transport::ObjectDeleter* deleter = s_.tx_->AsObjectDeleter();
  if (!deleter) return WriteS3Error(w, r.path, NoHardDelete());
  if (auto del = deleter->DeleteObject(r.ctx, *cred, src_phys); !del.ok()) return WriteErr(w, r.path, del.error());
  // Time, ETag, version and request ID come from the copy, which made the new object, and not from
  // the delete. Origin and destination name the same volume here.
  Report(r, {.ObjectKey = dst_phys,
             .OriginKey = src_phys,
             .OriginVolumeID = rt.VolumeID,
             .EventType = 8,
             .EventTimeMs = copied->EventTimeMs,
             .ETag = copied->ETag,
             .VersionID = copied->VersionID,
             .VolumeID = rt.VolumeID,
             .RequestID = copied->RequestID,
             .SourceDeviceID = DeviceID(),
             .VolumePrefix = rt.PrefixPath});
  WriteRenameResult(w, copied->ETag, copied->VersionID);
}

// Each side has its own credential: the source's for the read and the delete, the destination's
// for the put.
void Front::RenameCrossVolume(ResponseWriter& w, const Request& r, const volumemanager::VolumeRuntime& src_rt,
                              const volumemanager::VolumeRuntime& dst_rt, const std::string& src_phys,
                              const std::string& dst_phys) const {
  base::Result<transport::Credential> scred = ZorbCred(r, src_rt);
  if (!scred.ok()) return WriteErr(w, r.path, scred.error());
  base::Result<transport::Credential> dcred = ZorbCred(r, dst_rt);
  if (!dcred.ok()) return WriteErr(w, r.path, dcred.error());
  base::Result<transport::GetResult> got = s_.tx_->GetObject(r.ctx, *scred, src_phys, {});
  if (!got.ok()) return WriteErr(w, r.path, got.error());
  BodyCloser closer{*got};
  // Declared after got, so it is destroyed first: a read-ahead thread is joined before the storage
  // body it reads from goes away.
  UploadBody body(got->Body.get(), got->ContentLength);
  base::Result<transport::PutResult> put =
      s_.tx_->PutObject(r.ctx, *dcred, dst_phys, body.get(), got->ContentLength,
                        {.Meta = {{"author", Author()}}, .ContentType = got->ContentType});
  if (!put.ok()) return WriteErr(w, r.path, put.error());
  transport::ObjectDeleter* deleter = s_.tx_->AsObjectDeleter();
  if (!deleter) return WriteS3Error(w, r.path, NoHardDelete());
  // Back to the source's credential; the put above used the other one.
  if (auto del = deleter->DeleteObject(r.ctx, *scred, src_phys); !del.ok()) return WriteErr(w, r.path, del.error());
  // Unlike the event of a move within one volume, this one carries the size, which the put result
  // supplies.
  Report(r, {.ObjectKey = dst_phys,
             .OriginKey = src_phys,
             .OriginVolumeID = src_rt.VolumeID,
             .EventType = 8,
             .EventTimeMs = put->EventTimeMs,
             .ETag = put->ETag,
             .VersionID = put->VersionID,
             .Size = put->Size,
             .VolumeID = dst_rt.VolumeID,
             .RequestID = put->RequestID,
             .SourceDeviceID = DeviceID(),
             .VolumePrefix = dst_rt.PrefixPath});
  WriteRenameResult(w, put->ETag, put->VersionID);
}

}  // namespace orveldrive::s3
