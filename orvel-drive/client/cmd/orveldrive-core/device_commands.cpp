/*
 * Implements two device commands and the manager that runs them. The snapshot adds up per-volume
 * queue counts from the ledger, while the profile handler opens a collection window, sleeps
 * through it and returns what was collected. NewDeviceCommandManager binds both to the raw
 * pointers it is given, so the stats DAO and the collector have to outlive the manager.
 */
#include "orvel-drive/client/cmd/orveldrive-core/device_commands.h"

#include <algorithm>
#include <string>

#include "orvel-drive/client/internal/logs/logs.h"

namespace orveldrive::corecmd {

base::Result<devicecommand::Summary> CollectRuntimeSnapshotSummary(dao::RuntimeStatsDAO& stats,
                                                                   const std::vector<int64_t>& targets) {
  BASE_TRY(std::vector<dao::VolumeRuntimeCounts> volumes, stats.AllVolumeCounts());
  devicecommand::Summary out;
  for (const dao::VolumeRuntimeCounts& v : volumes) {
    // Ledger ids are text, so each target is written out in decimal and compared as a string. A
    // target without a volume is passed over without an error.
    if (!targets.empty() && std::none_of(targets.begin(), targets.end(),
                                         [&](int64_t id) { return std::to_string(id) == v.VolumeID; })) {
      continue;
    }
    // The keys come into being with the first matching volume, which is why no match gives an
    // empty summary and not one full of zeros.
    out["volume_count"] += 1;
    out["pending_scan_count"] += v.PendingScanCount;
    out["pending_upload_count"] += v.PendingUploadCount;
    out["pending_apply_count"] += v.PendingApplyCount;
    out["error_file_count"] += v.ErrorFileCount;
  }
  return out;
}

base::Result<devicecommand::Summary> CollectApplyLatencyProfile(applyprofile::Collector* profile,
                                                                const base::Context& ctx,
                                                                const devicecommand::Command& cmd,
                                                                const std::vector<int64_t>& targets,
                                                                base::Clock& clock) {
  // The payload is parsed before Begin, so a bad one opens no window that would need closing.
  BASE_TRY(base::Duration duration, applyprofile::DurationFromPayload(cmd.PayloadJSON));
  BASE_TRY(applyprofile::FinishFunc finish, applyprofile::Begin(profile, targets, duration));
  if (base::Error err = base::Sleep(ctx, duration, clock)) {
    (void)finish();  // the window is not left open
    return err;
  }
  return finish();
}

std::unique_ptr<devicecommand::Manager> NewDeviceCommandManager(dao::DeviceConfigDAO* configs,
                                                                dao::RuntimeStatsDAO* stats,
                                                                applyprofile::Collector* profile) {
  devicecommand::Snapshot snapshot;
  // Without stats the manager receives an empty function instead of one that would dereference
  // null.
  if (stats != nullptr) {
    snapshot = [stats](const std::vector<int64_t>& targets) { return CollectRuntimeSnapshotSummary(*stats, targets); };
  }
  auto m = std::make_unique<devicecommand::Manager>(configs, std::move(snapshot));
  if (base::Error err = m->Load()) logs::Warnf("[core] load durable device command receipts: {}", err);
  m->Register(backendreq::kApplyLatencyProfileKind,
              [profile](const base::Context& ctx, const devicecommand::Command& cmd,
                        const std::vector<int64_t>& targets) {
                return CollectApplyLatencyProfile(profile, ctx, cmd, targets);
              });
  return m;
}

}  // namespace orveldrive::corecmd
