/*
 * Turns lifecycle failures into short code strings and prepares their text for sending.
 * Classification is a chain of early returns, so the order of the checks is part of the result.
 */
#include "orvel-drive/client/proxy/metricreporter/types.h"

#include "base/text.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/proxy/gitbind/errors.h"
#include "base/sentinel.h"

namespace orveldrive::metricreporter {

const base::Error ErrDuplicateMountPath = base::NewSentinel("duplicate mount path");
const base::Error ErrInvalidVolumeRoute = base::NewSentinel("invalid volume route");
const base::Error ErrResolverBootstrap = base::NewSentinel("resolver bootstrap");

namespace {
constexpr size_t kMaxLifecycleMessageBytes = 1024;
}  // namespace

std::string ClassifyLifecycleError(LifecycleStage stage, const base::Error& err) {
  if (!err) return "none";
  // Tested before the sentinels, so a listing error keeps this code even if its chain holds
  // ErrDuplicateMountPath.
  if (stage == LifecycleStage::kListVolumes) return "list_volumes_failed";
  if (base::Is(err, ErrDuplicateMountPath)) return "duplicate_mount_path";
  if (base::Is(err, ErrInvalidVolumeRoute)) return "invalid_volume_route";
  if (base::Is(err, ErrResolverBootstrap)) return "resolver_bootstrap_failed";
  // The stage decides only after the three sentinels: a credential error wrapping
  // ErrResolverBootstrap gives resolver_bootstrap_failed.
  if (stage == LifecycleStage::kRefreshCredential) return "refresh_runtime_failed";
  if (stage == LifecycleStage::kGitBinding) {
    static const std::pair<const base::Error*, const char*> kGitCodes[] = {
        {&gitbind::ErrStaleFileHandle, "stale_file_handle"},
        {&gitbind::ErrMountRootNotReady, "git_mount_root_not_ready"},
        {&gitbind::ErrMountSourceMissing, "git_mount_source_missing"},
        {&gitbind::ErrMountTargetUnsafe, "git_mount_target_unsafe"},
        {&gitbind::ErrMountTargetConflict, "git_mount_target_conflict"},
        {&gitbind::ErrMountBindFailed, "git_mount_bind_failed"},
        {&gitbind::ErrMountSnapshotFailed, "git_mount_snapshot_failed"},
        {&gitbind::ErrMountInstanceMismatch, "git_mount_instance_mismatch"},
        {&gitbind::ErrMountSnapshotStale, "git_mount_snapshot_stale"},
    };
    // If a chain holds several of these, the earliest table entry wins.
    for (const auto& [sentinel, code] : kGitCodes) {
      if (base::Is(err, *sentinel)) return code;
    }
    return "git_bind_reconcile_failed";
  }
  // Reached by the start and mount stages when no sentinel matches.
  return "unknown";
}

std::string SanitizeLifecycleErrorMessage(std::string_view text) {
  // Redaction sees the whole text, before the cut could split something it would recognise.
  std::string clean = base::BlankControls(logs::Redact(text));
  // Trimming comes last because the cut can leave a space at the end. The result is copied into a
  // string since the views point into the local clean.
  return std::string(base::TrimUnicodeSpace(base::CutUTF8(clean, kMaxLifecycleMessageBytes)));
}

}  // namespace orveldrive::metricreporter
