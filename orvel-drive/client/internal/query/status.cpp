#include "orvel-drive/client/internal/query/status.h"

namespace orveldrive::query {

std::string_view DeriveFile(const FileFacts& f) {
  if (!f.Indexed && !f.HasPendingUpload && !f.HasPendingApply) return kFileStatusUnknown;
  if (f.UploadExhausted || f.ApplyExhausted) return kFileStatusError;
  if ((f.Indexed && f.State == "file_too_large") || (f.HasPendingUpload && f.PendingUploadState == "file_too_large")) {
    return kFileStatusBlocked;
  }
  if (f.Indexed && (f.HasConflictCopy || f.State == "conflicted_local" || f.State == "delete_conflicted")) {
    return kFileStatusConflicted;
  }
  if ((f.Indexed && (f.State == "dirty" || f.State == "deleted_local")) || f.HasPendingUpload || f.HasPendingApply) {
    return kFileStatusWaitingSync;
  }
  if (f.Indexed && f.State == "clean") return kFileStatusSynced;
  return kFileStatusUnknown;
}

}  // namespace orveldrive::query
