// The runtime snapshot log: a periodic diagnostic line in the drive core's
// log with the queue totals and, for every volume that looks unhealthy,
// why and a bounded set of its raw ledger rows.
//
//   diagnostics::Logger log(db, &stats, version, boot_id, device_id);
//   log.Trigger = [&runner] { runner.Trigger(); };   // only with a heartbeat
//   go([&](const base::Context& ctx) { (void)log.Run(ctx, policy_store); });
//
// Every line is "[core_runtime_snapshot] " followed by the snapshot as one
// JSON object (see Snapshot). A volume that is abnormal for any reason but
// failed scans also asks for an early heartbeat (Trigger, once per line).
// The rows come from 12 fixed queries on the read side of the ledger, each
// under its own read deadline (2 s); any failure costs that one line a
// warning ("[core_runtime_snapshot] build failed ...").
//
// Thread safety: Run is the only caller in its own task; Build and Log may
// be called from any one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/core/runtimepolicy/runtimepolicy.h"
#include "orvel-drive/client/internal/store/dao/runtime_stats.h"
#include "orvel-drive/client/internal/store/db.h"

namespace orveldrive::diagnostics {

inline constexpr base::Duration kDefaultQueryTimeout = std::chrono::seconds(2);
// Volumes examined per snapshot.
inline constexpr int kMaxVolumes = 200;
inline constexpr int kMaxRowLimit = 20;

inline constexpr std::string_view kReasonPullStuck = "pull_stuck";
inline constexpr std::string_view kReasonContinuousFailure = "continuous_failure";
inline constexpr std::string_view kReasonQueueBacklogged = "queue_backlogged";
inline constexpr std::string_view kReasonScanFailed = "scan_failed";
inline constexpr std::string_view kFailedScansQuery = "failed_scans";

// One diagnostic query: bound to the volume id and the row limit.
struct Query {
  std::string_view name;
  std::string sql;
};
// The 12 queries, in table order.
const std::vector<Query>& Queries();

// Rows of one query, each a JSON object text: column name to value as the
// ledger returned it (integers and reals as numbers, text and bytes as
// strings, NULL as null), members in byte order of their names.
using Rows = std::vector<std::string>;

struct VolumeSnapshot {
  std::string VolumeID;
  std::string ReasonCode;
  // Query name to its rows; absent rows (a failed-scan-only volume whose
  // query found nothing) are written as null.
  std::map<std::string, std::optional<Rows>> SQLiteRows;
};

struct Snapshot {
  std::string CoreVersion, BootID, DeviceID;
  int64_t GeneratedAtMs = 0;
  dao::RuntimeCounts Counts;
  std::vector<VolumeSnapshot> AbnormalVolumes;
};

// The snapshot as its one-line JSON object.
std::string Marshal(const Snapshot& s);

// The anomaly reason of one volume at now_ms; empty when healthy.
std::string_view AnomalyReason(const dao::VolumeRuntimeCounts& v, const runtimepolicy::Policy& p, int64_t now_ms);
// The policy's row limit clamped to 1..20.
int RowLimit(const runtimepolicy::Policy& p);

class Logger {
 public:
  Logger(store::DB* db, dao::RuntimeStatsDAO* stats, std::string version, std::string boot_id, std::string device,
         base::Clock& clock = base::SystemClock());

  // Asked for an early heartbeat; set before Run starts.
  std::function<void()> Trigger;
  // Deadline of each query; 0 or less: kDefaultQueryTimeout.
  base::Duration queryTimeout{0};

  // Logs at once, then every runtime_snapshot_interval_seconds and at once
  // after each policy change. Returns ctx's error when ctx ends, or
  // "runtime snapshot policy store not configured" without a store.
  base::Error Run(const base::Context& ctx, runtimepolicy::Store* policy);
  // Builds and logs one snapshot; failures are logged.
  void Log(const runtimepolicy::Policy& p);
  base::Result<Snapshot> Build(const runtimepolicy::Policy& p);

 private:
  base::Result<Rows> QueryRows(const Query& q, std::string_view volume_id, int limit);
  base::Result<std::map<std::string, std::optional<Rows>>> VolumeRows(std::string_view volume_id, int limit,
                                                                      bool with_failed_scans);

  // The members of one query's rows, in byte order of the column names:
  // each column's index and its key text ('{' or ',', the quoted name, ':').
  using RowLayout = std::vector<std::pair<int, std::string>>;
  // q's layout, built from st's columns on q's first read.
  const RowLayout& Layout(const Query& q, const store::Stmt& st);

  store::DB* db_;
  dao::RuntimeStatsDAO* stats_;
  std::string version_, boot_id_, device_;
  base::Clock& clock_;
  // By position in Queries().
  std::vector<RowLayout> layouts_;
  std::vector<bool> layouts_ready_;
  // The row being written, kept for its capacity.
  std::string row_;
};

// Log of an absent logger: the warning "[core_runtime_snapshot] logger is nil".
void Log(Logger* l, const runtimepolicy::Policy& p);

std::unique_ptr<Logger> NewSnapshotLogger(store::DB* db, dao::RuntimeStatsDAO* stats, std::string version,
                                          std::string boot_id, std::string device);

}  // namespace orveldrive::diagnostics
