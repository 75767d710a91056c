// Ledger instruments: always-on operation metrics and on-demand caller
// profiles.
//
// Operation metrics count every measured kind of ledger operation (count,
// errors, latency sum and maximum, slow counts) and the waits for pool
// connections, cut into windows that the heartbeat reports and
// acknowledges. A window that is published and not yet acknowledged is
// never overwritten; counts keep accumulating into the next one.
//
// Caller profiles time every profiled ledger call of a few volumes
// separately for its wait for a connection and its execution, with
// histograms, and end with a summary map.
//
// Both hang off the ledger handle (`DB::ObserveSQLite`,
// `DB::BeginSQLiteCallerProfile`, ...); the classes here are the parts
// that need no handle.
//
// Thread safety: SQLiteMetrics and SQLiteCallerProfile are safe for
// concurrent use.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "orvel-drive/client/internal/store/sqlite.h"

namespace orveldrive::store {

// Kinds of measured ledger operations; the text form is the wire name.
// Code 0 and codes from kSQLiteOperationMax up are never counted.
enum class SQLiteOperation : uint8_t {
  kUnknown = 0,
  kTransaction = 1,
  kRuntimeStats = 2,
  kApplyQueueRead = 3,
  kUploadQueueRead = 4,
  kScanQueueRead = 5,
  kApplyQueueBatchWrite = 6,
  kScanQueueBatchWrite = 7,
  kHistoryTrim = 8,
  kPendingApplyWrite = 9,
  kSyncProgressWrite = 10,
  kSyncStatusQuery = 11,
  kHistorySnapshot = 12,
  kFileIndexVolumeRead = 13,
  kApplyVolumeRead = 14,
  kUploadVolumeRead = 15,
};
inline constexpr int kSQLiteOperationMax = 16;
// "transaction", "runtime_stats", ...; "unknown" for 0 and 16 up.
std::string_view SQLiteOperationName(SQLiteOperation op);

// Callers of profiled ledger calls; the text form is the wire name.
enum class SQLiteCaller : uint8_t {
  kUnknown = 0,
  kScanListDue = 1,
  kScanVanishedCandidates = 2,
  kScanCountPending = 3,
  kFileIndexResolveLocalPath = 4,
  kFileIndexGetByLocalPaths = 5,
  kInitialSyncActive = 6,
  kPendingApplyHasRetryable = 7,
  kPendingApplyListDue = 8,
  kVolumeRootGet = 9,
  kUploadListDue = 10,
  kTransaction = 11,
  kRuntimeStatsAllVolumes = 12,
  kHistoryTrim = 13,
  kScanEnqueueBatch = 14,
  kApplyUpsertBatch = 15,
  kHistoryUpsertBatch = 16,
  kPendingApplyWrite = 17,
  kSyncProgressWrite = 18,
  kFileIndexListByVolume = 19,
  kPendingApplyListByVolume = 20,
  kPendingUploadListByVolume = 21,
  kHistorySnapshot = 22,
  kPullPersistBatch = 23,
};
// "scan_list_due", ...; "unknown" outside 1..23.
std::string_view SQLiteCallerName(SQLiteCaller caller);

// One operation's numbers in a window.
struct SQLiteOperationStats {
  SQLiteOperation Operation = SQLiteOperation::kUnknown;
  int64_t Count = 0;
  int64_t ErrorCount = 0;
  int64_t LatencySumMs = 0;
  int64_t LatencyMaxMs = 0;
  int64_t Slow100Ms = 0;
  int64_t Slow1S = 0;
  int64_t Slow5S = 0;
  friend bool operator==(const SQLiteOperationStats&, const SQLiteOperationStats&) = default;
};

// One metrics window.
struct SQLiteMetricsSnapshot {
  int64_t WindowStartedAtMs = 0;
  int64_t WindowEndedAtMs = 0;
  int64_t PoolWaitCount = 0;
  int64_t PoolWaitMs = 0;
  // Ascending by operation; only operations with a count.
  std::vector<SQLiteOperationStats> Operations;
  friend bool operator==(const SQLiteMetricsSnapshot&, const SQLiteMetricsSnapshot&) = default;
};

// The operation metrics of one handle.
class SQLiteMetrics {
 public:
  // The first window starts now; the pool baselines are the pools' current
  // counters (read may be empty).
  SQLiteMetrics(base::Clock& clock, const Pool& writer, const Pool& read);

  // Counts one operation that began at started and ends now; failed when
  // err is set. Ignores code 0 and codes from 16 up.
  void Observe(SQLiteOperation op, base::Time started, const base::Error& err);
  // Publishes a window cut at nowMs (0 or less = now) unless one is still
  // unacknowledged; an empty window is dropped (its start moves all the same).
  void Refresh(const Pool& writer, const Pool& read, int64_t nowMs);
  // The published window, if any.
  std::optional<SQLiteMetricsSnapshot> Published() const;
  // Drops the published window when its start and end equal snap's.
  void Ack(const SQLiteMetricsSnapshot& snap);
  // Resets the read baseline to the counters of a newly opened read pool.
  void ResetReadBaseline(const Pool& read);

 private:
  struct Counters {
    int64_t count = 0, errors = 0, latencyMs = 0, maxLatencyMs = 0, slow100Ms = 0, slow1s = 0, slow5s = 0;
    int64_t lastSlowLogMs = 0;
    bool logged = false;
  };
  SQLiteMetricsSnapshot TakeLocked(const Pool& writer, const Pool& read, int64_t nowMs);

  base::Clock& clock_;
  mutable std::mutex mu_;
  int64_t startedAtMs_ = 0;
  std::array<Counters, kSQLiteOperationMax> values_{};
  int64_t lastPoolWaitCount_ = 0;
  int64_t lastPoolWaitNs_ = 0;
  int64_t lastReadPoolWaitCount_ = 0;
  int64_t lastReadPoolWaitNs_ = 0;
  std::optional<SQLiteMetricsSnapshot> published_;
};

// Summary of a caller profile: text key to value.
using SQLiteCallerProfileSummary = std::map<std::string, int64_t>;

// Upper bounds (ms, inclusive) of the histogram bins; a 15th bin takes the rest.
inline constexpr std::array<int64_t, 14> kSQLiteCallerProfileBuckets = {1,   5,    10,   25,   50,    100,   250,
                                                                       500, 1000, 2500, 5000, 10000, 30000, 60000};
inline constexpr int kSQLiteCallerProfileBins = 15;
inline constexpr int kMaxSQLiteCallerProfileTargets = 20;
// Deadline of a profiled call, from the wait for its connection on.
inline constexpr base::Duration kSQLiteProfileTransactionTimeout = std::chrono::seconds(75);

// The q-th percentile of a histogram of count calls: the upper bound of the
// first bin where the running sum reaches the share rounded up to a whole
// call (60001 for the last bin); 0 without calls.
int64_t SQLiteCallerProfilePercentile(const std::array<int64_t, kSQLiteCallerProfileBins>& bins, int64_t count,
                                      int64_t q);

// One active caller profile.
class SQLiteCallerProfile {
 public:
  explicit SQLiteCallerProfile(std::set<std::string> targets) : targets_(std::move(targets)) {}

  bool Targets(std::string_view volumeID) const { return targets_.count(std::string(volumeID)) > 0; }
  // Admits one call unless closed; an admitted call must call Leave.
  bool Begin();
  void Leave();
  // Records one call.
  void Observe(SQLiteCaller caller, base::Duration poolWait, base::Duration execute, bool failed);
  // Closes to new calls, waits for every admitted call and returns the summary.
  SQLiteCallerProfileSummary Finish();

 private:
  struct Value {
    int64_t count = 0, errors = 0, poolWaitMs = 0, poolWaitMaxMs = 0, executeMs = 0, executeMaxMs = 0;
    std::array<int64_t, kSQLiteCallerProfileBins> poolWaitBins{};
    std::array<int64_t, kSQLiteCallerProfileBins> executeBins{};
  };
  const std::set<std::string> targets_;
  std::mutex mu_;
  std::map<SQLiteCaller, Value> values_;
  std::mutex gateMu_;
  std::condition_variable idle_;
  bool closed_ = false;
  int inFlight_ = 0;
};

// The body of a profiled call: the context to run under and the connection.
using SQLiteProfiledFunc = std::function<base::Error(const base::Context& ctx, SQLiteQueryer& q)>;

// Outcome of a profiled call. When handled is false the caller runs its
// ordinary path; when true, err is the call's result.
struct SQLiteProfiledResult {
  bool handled = false;
  base::Error err;
};

}  // namespace orveldrive::store
