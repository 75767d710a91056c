/*
 * Builds one log line per call from cached sync state: the volumes are sorted, their statuses
 * fetched in a single query and tallied, and a listing of each volume is appended when one is due.
 * Both lookups must succeed before anything is tallied; a failure in either logs a warning and
 * ends the pass. The only state kept between calls is the time after which the next listing is
 * due, and it moves only when a listing is built.
 */
#include "orvel-drive/client/cmd/orveldrive-core/volume_sync_snapshot.h"

#include <algorithm>

#include "base/text.h"
#include "orvel-drive/client/internal/logs/logs.h"

namespace orveldrive::corecmd {

void VolumeSyncSnapshotLogger::Log(VolumeSyncStatusSource& sync,
                                   const std::map<std::string, coordinator::VolumeState>& states,
                                   const coordinator::VolumeList& list) {
  // Sorted as a copy because the list is const; the id breaks ties, so volumes sharing a name keep
  // the same order from pass to pass.
  std::vector<coordinator::VolumeInfo> volumes = list.Volumes;
  std::sort(volumes.begin(), volumes.end(), [](const coordinator::VolumeInfo& a, const coordinator::VolumeInfo& b) {
    if (a.VolumeName != b.VolumeName) return a.VolumeName < b.VolumeName;
    return a.VolumeID < b.VolumeID;
  });
  auto unavailable = [&](const base::Error& err) {
    logs::Warnf("[core] volume sync snapshot unavailable total={} authoritative={} err={}", volumes.size(),
                list.Authoritative, err);
  };
  base::Result<bool> device_enabled = sync.CachedDeviceSyncEnabled();
  if (!device_enabled.ok()) return unavailable(device_enabled.error());
  std::vector<rpc::VolumeSyncStatusResult> statuses;
  if (!volumes.empty()) {
    std::vector<std::string> ids;
    for (const auto& v : volumes) ids.push_back(v.VolumeID);
    base::Result<std::vector<rpc::VolumeSyncStatusResult>> got = sync.CachedVolumeSyncStatuses(ids);
    if (!got.ok()) return unavailable(got.error());
    statuses = std::move(*got);
  }
  std::map<std::string, int64_t> counts = {{"not_enabled", 0}, {"syncing", 0}, {"synced", 0}, {"sync_failed", 0}};
  int64_t enabled = 0;
  // Points into statuses, which must not change from here on. For a repeated id the first status
  // is kept, though each one is counted.
  std::map<std::string, const rpc::VolumeSyncStatusResult*> by_id;
  for (const auto& s : statuses) {
    counts[s.Status] += 1;
    if (s.Enabled) ++enabled;
    by_id.emplace(s.VolumeID, &s);
  }
  const base::Time now = clock_.Now();
  // Strictly later: after a listing at second 0, a pass at 60 still prints counts only and one at
  // 61 lists again.
  const bool full = now > next_full_at_;
  std::string line = fmt::format(
      "[core] volume sync snapshot total={} authoritative={} device_enabled={} enabled={} not_enabled={} syncing={} "
      "synced={} sync_failed={} full={}",
      volumes.size(), list.Authoritative, *device_enabled, enabled, counts["not_enabled"], counts["syncing"],
      counts["synced"], counts["sync_failed"], full);
  if (full) {
    std::vector<std::string> details;
    for (const auto& v : volumes) {
      // Used for a volume that got no status back, so it is still listed, with default field
      // values.
      static const rpc::VolumeSyncStatusResult kNone;
      auto it = by_id.find(v.VolumeID);
      const rpc::VolumeSyncStatusResult& s = it == by_id.end() ? kNone : *it->second;
      auto state = states.find(v.VolumeID);
      std::string d = fmt::format("{{id={} name={} enabled={} status={} worker_state={}", v.VolumeID,
                                  base::Quote(v.VolumeName), s.Enabled, s.Status,
                                  state == states.end() ? std::string(coordinator::kStateStopped) : state->second);
      if (!s.RootStatus.empty() && s.RootStatus != "healthy") d += " root_status=" + s.RootStatus;
      if (!s.ErrorCode.empty()) d += " error_code=" + s.ErrorCode;
      d += "}";
      details.push_back(std::move(d));
    }
    line += " volumes=[" + fmt::format("{}", fmt::join(details, " ")) + "]";
    next_full_at_ = now + kVolumeSyncFullListingInterval;
  }
  logs::Infof("{}", line);
}

}  // namespace orveldrive::corecmd
