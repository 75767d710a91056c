/*
 * Gathers figures about the running drive core and reduces them to small integer maps, leaving the
 * detail in the log. The stack command streams a dump through a byte-capped writer. The pipeline
 * command samples queues, pool, write-ahead log and work counters, sleeps with a caller profile
 * open, then samples again and subtracts. The order matters: the first readings are taken before
 * the profile opens and the second after it closes, so the two sets bracket the window. Guard
 * states and caller names are turned into fixed numbers because a summary holds integers alone.
 */
#include "orvel-drive/client/cmd/orveldrive-core/diagnostic_collectors.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "base/json.h"
#include "base/taskstacks.h"
#include "base/text.h"
#include "orvel-drive/client/internal/backendreq/wire_constants.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/dao/runtime_stats.h"

namespace orveldrive::corecmd {
namespace {

constexpr base::Duration kMinWindow = std::chrono::seconds(1);
constexpr base::Duration kMaxWindow = std::chrono::seconds(60);
constexpr size_t kMaxTargets = 20;
constexpr std::string_view kProfilePrefix = "sqlite_profile_";

struct QueueCounts {
  int64_t scan = 0, upload = 0, apply = 0;
};

// Sums the pending work of the target volumes. The DAO returns counts for the whole ledger and the
// filter runs here, so a target without a row adds nothing and causes no error.
base::Result<QueueCounts> SelectedPipelineCounts(store::DB* db, const std::set<std::string>& targets) {
  dao::RuntimeStatsDAO stats(db);
  BASE_TRY(std::vector<dao::VolumeRuntimeCounts> volumes, stats.AllVolumeCounts());
  QueueCounts out;
  for (const dao::VolumeRuntimeCounts& v : volumes) {
    if (!targets.contains(v.VolumeID)) continue;
    out.scan += v.PendingScanCount;
    out.upload += v.PendingUploadCount;
    out.apply += v.PendingApplyCount;
  }
  return out;
}

// The word becomes part of a summary key, so changing one renames the reported counters of that
// stage.
std::string_view StageOf(syncwork::Kind k) {
  switch (k) {
    case syncwork::Kind::kScan:
      return "scan";
    case syncwork::Kind::kApply:
      return "apply";
    case syncwork::Kind::kUpload:
      return "upload";
  }
  return "unknown";
}

// Adds up the work counters of the targets by stage, under keys such as pipeline_upload_started.
// Most are running totals, so a window's figure is the difference of two calls; the active value
// is a level at now_ms. Latency is a sum in milliseconds, to be divided by a count for a mean.
devicecommand::Summary CumulativePipelineWork(syncwork::Registry& registry, const std::set<std::string>& targets,
                                              int64_t now_ms) {
  devicecommand::Summary out;
  for (const std::string& id : targets) {
    for (const syncwork::Work& w : registry.CumulativeVolume(id, now_ms).SortedWorks()) {
      const std::string p = "pipeline_" + std::string(StageOf(w.Kind)) + "_";
      out[p + "started"] += w.Started;
      out[p + "succeeded"] += w.Succeeded;
      out[p + "deferred"] += w.Deferred;
      out[p + "retryable_failed"] += w.RetryableFailed;
      out[p + "terminal_failed"] += w.TerminalFailed;
      out[p + "latency_sum_ms"] += w.LatencySumMs;
      out[p + "active"] += w.Active;
    }
  }
  return out;
}

// 0 stands for a state that is not listed, which keeps it apart from normal at 1.
int64_t GuardStateCode(std::string_view s) {
  if (s == "normal") return 1;
  if (s == "reduced") return 2;
  if (s == "disabled") return 3;
  if (s == "error") return 4;
  return 0;
}

// No reason gives 0 and an unlisted reason gives 255, so a reason added elsewhere is not mistaken
// for none.
int64_t GuardReasonCode(std::string_view s) {
  if (s.empty()) return 0;
  if (s == "soft_unreclaimed_wal") return 1;
  if (s == "hard_unreclaimed_wal") return 2;
  if (s == "observe_failed") return 3;
  if (s == "read_pool_switch_failed") return 4;
  return 255;
}

// Looks a key up without inserting it; a missing key reads as 0.
int64_t Value(const devicecommand::Summary& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? 0 : it->second;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

base::Error BoundedProfileWriter::Write(std::string_view p) {
  const int64_t n = static_cast<int64_t>(p.size());
  // A piece that exactly fills the room is no cut. With 24,288 bytes left, a piece of 100,000
  // gives its first 24,288 and sets the flag.
  if (n > remaining_) {
    buffer_.append(p.substr(0, static_cast<size_t>(std::max<int64_t>(remaining_, 0))));
    // With the room at zero, a later short piece cannot be appended behind the gap, so the text
    // stays an unbroken prefix of the dump.
    remaining_ = 0;
    truncated_ = true;
    return {};
  }
  remaining_ -= n;
  buffer_.append(p);
  return {};
}

std::string MarshalDiagnosticSummary(const devicecommand::Summary& summary) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : summary) {  // a std::map: byte order
    if (!first) out += ',';
    first = false;
    // Keys pass through the JSON encoder for their quotes and escapes; values are printed as
    // integers, which keeps all 64 bits exact.
    out += base::MarshalJSON(base::json(k));
    out += ':';
    out += std::to_string(v);
  }
  out += '}';
  return out;
}

base::Error DumpProcessTaskStacks(base::Writer& out) {
  // The capture is complete before the first write, so a failed capture leaves out untouched.
  BASE_TRY(base::TaskStackDump dump, base::CaptureTaskStacks());
  return base::WriteTaskStacks(out, dump);
}

base::Result<devicecommand::Summary> CollectTaskStackProfile(const TaskStackDumper& dump,
                                                             const std::function<int()>& task_count) {
  BoundedProfileWriter w;
  // The error is held back rather than returned at once, so that text written before a failure is
  // still logged.
  base::Error err = dump ? dump(w) : base::NewError("task stack dump unavailable");
  devicecommand::Summary out;
  out[std::string(backendreq::kTaskStackCountKey)] = task_count ? task_count() : base::ProcessThreadCount();
  out[std::string(backendreq::kTaskStackBytesKey)] = static_cast<int64_t>(w.text().size());
  if (w.truncated()) out[std::string(backendreq::kTaskStackTruncatedKey)] = 1;
  if (!w.text().empty()) logs::Infof("{} {}", backendreq::kTaskStackLogTag, w.text());
  // Once the text is cut, the dump is already as long as it may be, so a later failure of the
  // dumper does not matter. Without a cut, the error replaces the summary.
  if (err && !w.truncated()) return err;
  return out;
}

// The code is the name's position in the table plus one: "transaction" has index 15 and gives 16.
// Reordering the names or inserting one in the middle would change the meaning of codes already
// reported, so a new name belongs at the end, with the array size raised to match.
int64_t SQLiteCallerCode(std::string_view name) {
  static constexpr std::array<std::string_view, 23> kNames = {
      "pull_persist_batch",        "scan_enqueue_batch",           "apply_upsert_batch",
      "history_upsert_batch",      "sync_progress_write",          "pending_apply_write",
      "runtime_stats_all_volumes", "history_trim",                 "scan_list_due",
      "upload_list_due",           "apply_list_due",               "file_index_list_by_volume",
      "pending_apply_list_by_volume", "pending_upload_list_by_volume", "history_snapshot",
      "transaction",               "scan_vanished_candidates",     "scan_count_pending",
      "file_index_resolve_local_path", "file_index_get_by_local_paths", "initial_sync_active",
      "pending_apply_has_retryable", "volume_root_get"};
  auto it = std::find(kNames.begin(), kNames.end(), name);
  return it == kNames.end() ? 0 : (it - kNames.begin()) + 1;
}

// Ranks callers by p95 pool wait, then p95 execution time, then count. Candidates are found
// through their _count keys, and the rows written here end in _count under the same prefix too. A
// profile that already held such rows would therefore offer "top1" as a caller.
void AppendPipelineProfileSQLiteTop(devicecommand::Summary& out, const devicecommand::Summary& profile) {
  struct Candidate {
    std::string name;
    int64_t count, waitMs, executeMs;
  };
  std::vector<Candidate> candidates;
  for (const auto& [key, count] : profile) {
    // The 6 is the length of "_count". The length test comes first because in
    // "sqlite_profile_count" (20 characters) prefix and suffix share an underscore, and 20 - 15 -
    // 6 would wrap around below.
    if (key.size() <= kProfilePrefix.size() + 6 || key.compare(0, kProfilePrefix.size(), kProfilePrefix) != 0 ||
        !EndsWith(key, "_count")) {
      continue;
    }
    // For "sqlite_profile_transaction_count" this takes 32 - 15 - 6 = 11 characters from offset
    // 15: "transaction".
    std::string name = key.substr(kProfilePrefix.size(), key.size() - kProfilePrefix.size() - 6);
    // An error counter such as scan_list_due_error_count also matches the pattern but names no
    // caller, and a caller with no calls has nothing to rank.
    if (name.empty() || EndsWith(name, "_error") || count <= 0) continue;
    const std::string p = std::string(kProfilePrefix) + name + "_";
    candidates.push_back({name, count, Value(profile, p + "pool_wait_p95_ms"), Value(profile, p + "execute_p95_ms")});
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.waitMs != b.waitMs) return a.waitMs > b.waitMs;
    if (a.executeMs != b.executeMs) return a.executeMs > b.executeMs;
    if (a.count != b.count) return a.count > b.count;
    // Names are unique here, so this last step leaves no ties and the order is the same on each
    // run.
    return a.name < b.name;
  });
  for (size_t i = 0; i < candidates.size() && i < 3; ++i) {
    const std::string p = "sqlite_profile_top" + std::to_string(i + 1) + "_";
    out[p + "caller"] = SQLiteCallerCode(candidates[i].name);
    out[p + "wait_p95_ms"] = candidates[i].waitMs;
    out[p + "execute_p95_ms"] = candidates[i].executeMs;
    out[p + "count"] = candidates[i].count;
  }
}

base::Result<devicecommand::Summary> CollectSyncPipelineProfile(store::DB* db, syncwork::Registry* registry,
                                                                const base::Context& ctx,
                                                                const std::string& command_id,
                                                                const std::vector<int64_t>& target_ids,
                                                                base::Duration duration, base::Clock& clock) {
  // Both duration bounds are inclusive. Nothing has been measured or opened yet, so a refusal
  // needs no cleanup.
  if (db == nullptr || registry == nullptr || duration < kMinWindow || duration > kMaxWindow || target_ids.empty() ||
      target_ids.size() > kMaxTargets) {
    return base::NewError("invalid sync pipeline profile request");
  }
  // The ledger and the registry are queried by text ids. The set also folds a repeated id, whose
  // work would otherwise be summed twice.
  std::set<std::string> targets;
  for (int64_t id : target_ids) targets.insert(std::to_string(id));

  BASE_TRY(QueueCounts before, SelectedPipelineCounts(db, targets));
  const store::SQLitePoolSnapshot pool_before = db->SQLitePoolSnapshot();
  const store::SQLiteWALSnapshot wal_before = db->SQLiteWALStatus();
  const devicecommand::Summary work_before = CumulativePipelineWork(*registry, targets, base::UnixMillis(clock.Now()));
  BASE_TRY(store::DB::SQLiteCallerProfileFinish finish, db->BeginSQLiteCallerProfile(target_ids));
  // The sleep uses the same clock as the timestamps, so a fake clock can drive the whole window.
  if (base::Error err = base::Sleep(ctx, duration, clock)) {
    (void)finish();  // the profile is not left open
    return err;
  }
  const store::SQLiteCallerProfileSummary profile = finish();

  const store::SQLitePoolSnapshot pool_after = db->SQLitePoolSnapshot();
  const store::SQLiteWALSnapshot wal_after = db->SQLiteWALStatus();
  // A failed second read does not return yet: the profile has been gathered and is logged first,
  // with the queues after the window shown as 0.
  base::Result<QueueCounts> after = SelectedPipelineCounts(db, targets);
  const QueueCounts after_counts = after.ok() ? *after : QueueCounts{};
  const devicecommand::Summary work_after = CumulativePipelineWork(*registry, targets, base::UnixMillis(clock.Now()));

  devicecommand::Summary full(profile.begin(), profile.end());
  for (const auto& [key, value] : work_after) {
    // Counters are reported as growth over the window, an active level as it stands at the end.
    // Uploads started going from 2 to 2 give 0, while one still running gives 1.
    full[key] = EndsWith(key, "_active") ? value : value - Value(work_before, key);
  }
  full["pipeline_target_volume_count"] = static_cast<int64_t>(target_ids.size());
  full["pipeline_scan_queue_before"] = before.scan;
  full["pipeline_scan_queue_after"] = after_counts.scan;
  full["pipeline_upload_queue_before"] = before.upload;
  full["pipeline_upload_queue_after"] = after_counts.upload;
  full["pipeline_apply_queue_before"] = before.apply;
  full["pipeline_apply_queue_after"] = after_counts.apply;
  full["sqlite_pool_writer_wait_count_delta"] = pool_after.WriterWaitCount - pool_before.WriterWaitCount;
  full["sqlite_pool_writer_wait_ms_delta"] = pool_after.WriterWaitMs - pool_before.WriterWaitMs;
  full["sqlite_pool_read_wait_count_delta"] = pool_after.ReadWaitCount - pool_before.ReadWaitCount;
  full["sqlite_pool_read_wait_ms_delta"] = pool_after.ReadWaitMs - pool_before.ReadWaitMs;
  full["sqlite_pool_read_target"] = pool_after.ReadPoolTarget;
  full["sqlite_pool_read_routed"] = pool_after.ReadPoolRouted;
  full["sqlite_pool_read_in_use"] = pool_after.ReadInUse;
  full["sqlite_wal_bytes"] = wal_after.WALBytes;
  full["sqlite_wal_uncheckpointed_frames"] = wal_after.UncheckpointedFrames;
  full["sqlite_wal_checkpoint_busy"] = wal_after.CheckpointBusy;
  full["sqlite_wal_guard_state"] = GuardStateCode(wal_after.GuardState);
  full["sqlite_wal_guard_reason"] = GuardReasonCode(wal_after.GuardReason);
  // A difference needs two distinct, successful observations. An unset first time, an observation
  // that is not newer, or a failed one on either side leaves both delta keys out instead of
  // reporting a misleading 0.
  if (wal_before.ObservedAtMs > 0 && wal_after.ObservedAtMs > wal_before.ObservedAtMs &&
      wal_before.GuardReason != "observe_failed" && wal_after.GuardReason != "observe_failed") {
    full["sqlite_wal_bytes_delta"] = wal_after.WALBytes - wal_before.WALBytes;
    full["sqlite_wal_uncheckpointed_frames_delta"] = wal_after.UncheckpointedFrames - wal_before.UncheckpointedFrames;
  }
  AppendPipelineProfileSQLiteTop(full, profile);

  logs::Infof("[device-command-sync-pipeline-profile] command_id={} duration_ms={} summary={}",
              base::Quote(command_id),
              std::chrono::duration_cast<std::chrono::milliseconds>(duration).count(), MarshalDiagnosticSummary(full));
  if (!after.ok()) return after.error();

  devicecommand::Summary out;
  for (const char* key : {"pipeline_target_volume_count", "pipeline_scan_queue_before", "pipeline_scan_queue_after",
                          "pipeline_upload_queue_before", "pipeline_upload_queue_after", "pipeline_apply_queue_before",
                          "pipeline_apply_queue_after", "sqlite_profile_transaction_count"}) {
    // Indexing adds a 0 for a missing key, so the transaction count is present even when no
    // transaction ran. The log line is already written and is not affected.
    out[key] = full[key];
  }
  // Wait and hold are the maximum pool wait and maximum execution time of the transaction caller,
  // not the p95 values used for the ranking.
  out["sqlite_profile_transaction_wait_ms"] = Value(full, "sqlite_profile_transaction_pool_wait_max_ms");
  out["sqlite_profile_transaction_hold_ms"] = Value(full, "sqlite_profile_transaction_execute_max_ms");
  return out;
}

}  // namespace orveldrive::corecmd
