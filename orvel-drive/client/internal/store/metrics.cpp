/*
 * Counts ledger operations and profiled calls in memory and turns them into windows and summaries.
 * SQLiteMetrics gathers one slot of numbers per operation through Observe; Refresh cuts them into
 * a window that stays published until Ack names the same start and end. One mutex guards the
 * slots, the pool baselines and the published window. A SQLiteCallerProfile call runs Begin,
 * Observe, Leave, and Finish waits for admitted calls before it flattens the histograms into a
 * map. Its gate and its numbers have separate mutexes, so a waiting Finish does not block Observe.
 */
#include "orvel-drive/client/internal/store/metrics.h"

#include <algorithm>
#include <chrono>

#include "orvel-drive/client/internal/logs/logs.h"

namespace orveldrive::store {

namespace {

// Cuts toward zero, so 99.9 ms counts as 99 and stays below the 100 ms band. A negative duration
// becomes 0 and cannot lower a sum.
int64_t WholeMs(base::Duration d) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : ms;
}

int64_t NsOf(base::Duration d) { return d.count(); }

}  // namespace

std::string_view SQLiteOperationName(SQLiteOperation op) {
  // Indexed by the numeric value of the enum, so entries must stay in enum order and a new code
  // needs its name at the matching position.
  static constexpr std::string_view kNames[] = {
      "unknown",
      "transaction",
      "runtime_stats",
      "apply_queue_read",
      "upload_queue_read",
      "scan_queue_read",
      "apply_queue_batch_write",
      "scan_queue_batch_write",
      "history_trim",
      "pending_apply_write",
      "sync_progress_write",
      "sync_status_query",
      "history_snapshot",
      "file_index_volume_read",
      "apply_volume_read",
      "upload_volume_read",
  };
  auto i = static_cast<size_t>(op);
  return i < std::size(kNames) ? kNames[i] : kNames[0];
}

std::string_view SQLiteCallerName(SQLiteCaller caller) {
  // Indexed by value like the operation names. The text need not match the enumerator: value 8,
  // kPendingApplyListDue, gives "apply_list_due".
  static constexpr std::string_view kNames[] = {
      "unknown",
      "scan_list_due",
      "scan_vanished_candidates",
      "scan_count_pending",
      "file_index_resolve_local_path",
      "file_index_get_by_local_paths",
      "initial_sync_active",
      "pending_apply_has_retryable",
      "apply_list_due",
      "volume_root_get",
      "upload_list_due",
      "transaction",
      "runtime_stats_all_volumes",
      "history_trim",
      "scan_enqueue_batch",
      "apply_upsert_batch",
      "history_upsert_batch",
      "pending_apply_write",
      "sync_progress_write",
      "file_index_list_by_volume",
      "pending_apply_list_by_volume",
      "pending_upload_list_by_volume",
      "history_snapshot",
      "pull_persist_batch",
  };
  auto i = static_cast<size_t>(caller);
  return i < std::size(kNames) ? kNames[i] : kNames[0];
}

SQLiteMetrics::SQLiteMetrics(base::Clock& clock, const Pool& writer, const Pool& read) : clock_(clock) {
  startedAtMs_ = base::UnixMillis(clock_.Now());
  // The pool's wait counters are running totals; keeping their present values means only later
  // growth is reported.
  if (writer) {
    PoolStats s = writer.Stats();
    lastPoolWaitCount_ = s.wait_count;
    lastPoolWaitNs_ = NsOf(s.wait_duration);
  }
  ResetReadBaseline(read);
}

void SQLiteMetrics::ResetReadBaseline(const Pool& read) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!read) {
    // With a zero baseline, a pool that appears later without another reset has its whole totals
    // counted in the next window.
    lastReadPoolWaitCount_ = 0;
    lastReadPoolWaitNs_ = 0;
    return;
  }
  PoolStats s = read.Stats();
  lastReadPoolWaitCount_ = s.wait_count;
  lastReadPoolWaitNs_ = NsOf(s.wait_duration);
}

void SQLiteMetrics::Observe(SQLiteOperation op, base::Time started, const base::Error& err) {
  auto code = static_cast<int>(op);
  if (code <= 0 || code >= kSQLiteOperationMax) return;
  base::Time now = clock_.Now();
  int64_t ms = WholeMs(now - started);
  bool log = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Counters& c = values_[code];
    c.count++;
    if (err) c.errors++;
    c.latencyMs += ms;
    c.maxLatencyMs = std::max(c.maxLatencyMs, ms);
    // The bands overlap: a call of 5000 ms raises all three slow counters, one of 1000 ms the
    // first two.
    if (ms >= 100) c.slow100Ms++;
    if (ms >= 1000) {
      c.slow1s++;
      int64_t nowMs = base::UnixMillis(now);
      // The flag lets the first slow call warn whatever the clock reads; the initial 0 alone would
      // hold it back on a clock within a minute of the epoch.
      if (!c.logged || nowMs - c.lastSlowLogMs >= 60000) {
        c.logged = true;
        c.lastSlowLogMs = nowMs;
        log = true;
      }
    }
    if (ms >= 5000) c.slow5s++;
  }
  // Logged after the lock is released, so a slow log writer does not hold up other threads that
  // count.
  if (log) logs::Warnf("[sqlite] slow operation={} duration_ms={}", SQLiteOperationName(op), ms);
}

// The caller must hold mu_. The next window starts at the instant this one ends, and counters are
// emptied as they are copied, so no call is reported twice.
SQLiteMetricsSnapshot SQLiteMetrics::TakeLocked(const Pool& writer, const Pool& read, int64_t nowMs) {
  if (nowMs <= 0) nowMs = base::UnixMillis(clock_.Now());
  SQLiteMetricsSnapshot snap;
  snap.WindowStartedAtMs = startedAtMs_;
  snap.WindowEndedAtMs = nowMs;
  startedAtMs_ = nowMs;
  for (int code = 1; code < kSQLiteOperationMax; code++) {
    Counters& c = values_[code];
    if (c.count <= 0) continue;
    snap.Operations.push_back(SQLiteOperationStats{static_cast<SQLiteOperation>(code), c.count, c.errors,
                                                   c.latencyMs, c.maxLatencyMs, c.slow100Ms, c.slow1s, c.slow5s});
    // The warning throttle outlives the window. Without putting these two fields back, every cut
    // would allow another warning within the same minute.
    int64_t last = c.lastSlowLogMs;
    bool logged = c.logged;
    c = Counters{};
    c.lastSlowLogMs = last;
    c.logged = logged;
  }
  auto addPool = [&](const Pool& pool, int64_t& lastCount, int64_t& lastNs) {
    if (!pool) return;
    PoolStats s = pool.Stats();
    int64_t ns = NsOf(s.wait_duration);
    // If either total went down, the growth is unknown: nothing is added for this pool, but the
    // new totals still become the baseline.
    if (s.wait_count >= lastCount && ns >= lastNs) {
      snap.PoolWaitCount += s.wait_count - lastCount;
      // Each total is cut to whole milliseconds before subtracting, so fractions carry over. Going
      // from 1.6 ms to 2.1 ms reports 2 - 1 = 1, while cutting the 0.5 ms difference would lose
      // it.
      snap.PoolWaitMs += ns / 1'000'000 - lastNs / 1'000'000;
    }
    lastCount = s.wait_count;
    lastNs = ns;
  };
  addPool(writer, lastPoolWaitCount_, lastPoolWaitNs_);
  addPool(read, lastReadPoolWaitCount_, lastReadPoolWaitNs_);
  return snap;
}

void SQLiteMetrics::Refresh(const Pool& writer, const Pool& read, int64_t nowMs) {
  std::lock_guard<std::mutex> lock(mu_);
  // Must come before TakeLocked, which resets the counters; returning here lets the running window
  // simply grow longer.
  if (published_) return;
  SQLiteMetricsSnapshot snap = TakeLocked(writer, read, nowMs);
  if (snap.Operations.empty() && snap.PoolWaitCount == 0 && snap.PoolWaitMs == 0) return;
  published_ = std::move(snap);
}

std::optional<SQLiteMetricsSnapshot> SQLiteMetrics::Published() const {
  std::lock_guard<std::mutex> lock(mu_);
  return published_;
}

void SQLiteMetrics::Ack(const SQLiteMetricsSnapshot& snap) {
  std::lock_guard<std::mutex> lock(mu_);
  if (published_ && published_->WindowStartedAtMs == snap.WindowStartedAtMs &&
      published_->WindowEndedAtMs == snap.WindowEndedAtMs) {
    published_.reset();
  }
}

int64_t SQLiteCallerProfilePercentile(const std::array<int64_t, kSQLiteCallerProfileBins>& bins, int64_t count,
                                      int64_t q) {
  if (count <= 0) return 0;
  // Adding 99 rounds up: 100 calls at q = 99 need (9900 + 99) / 100 = 99. With 98 calls in the
  // first bin and 2 in the last, the sum gets there only in the last bin.
  int64_t need = (count * q + 99) / 100;
  int64_t sum = 0;
  for (int i = 0; i < kSQLiteCallerProfileBins; i++) {
    sum += bins[i];
    if (sum >= need) return i < static_cast<int>(kSQLiteCallerProfileBuckets.size()) ? kSQLiteCallerProfileBuckets[i]
                                                                                      : 60001;
  }
  return 60001;
}

bool SQLiteCallerProfile::Begin() {
  std::lock_guard<std::mutex> lock(gateMu_);
  if (closed_) return false;
  inFlight_++;
  return true;
}

void SQLiteCallerProfile::Leave() {
  std::lock_guard<std::mutex> lock(gateMu_);
  // Finish may be waiting for this zero. Observe has to come before Leave, or the summary can be
  // built without the call.
  if (--inFlight_ == 0) idle_.notify_all();
}

namespace {
// Picks the first bin whose bound is not below ms: 3 goes to bin 1 (up to 5), 60000 to bin 13 and
// 60001 to the last bin, 14.
int BinOf(int64_t ms) {
  for (size_t i = 0; i < kSQLiteCallerProfileBuckets.size(); i++) {
    if (ms <= kSQLiteCallerProfileBuckets[i]) return static_cast<int>(i);
  }
  return kSQLiteCallerProfileBins - 1;
}
}  // namespace

void SQLiteCallerProfile::Observe(SQLiteCaller caller, base::Duration poolWait, base::Duration execute, bool failed) {
  int64_t wait = WholeMs(poolWait);
  int64_t exec = WholeMs(execute);
  std::lock_guard<std::mutex> lock(mu_);
  Value& v = values_[caller];
  v.count++;
  if (failed) v.errors++;
  v.poolWaitMs += wait;
  v.poolWaitMaxMs = std::max(v.poolWaitMaxMs, wait);
  v.executeMs += exec;
  v.executeMaxMs = std::max(v.executeMaxMs, exec);
  v.poolWaitBins[BinOf(wait)]++;
  v.executeBins[BinOf(exec)]++;
}

SQLiteCallerProfileSummary SQLiteCallerProfile::Finish() {
  {
    std::unique_lock<std::mutex> lock(gateMu_);
    // Closing under the gate lock before waiting means the in-flight count can only fall from here
    // on.
    closed_ = true;
    idle_.wait(lock, [&] { return inFlight_ == 0; });
  }
  SQLiteCallerProfileSummary out;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [caller, v] : values_) {
    // Each caller seen adds 12 keys, such as sqlite_profile_scan_list_due_execute_p95_ms; a caller
    // without calls adds none.
    std::string prefix = "sqlite_profile_" + std::string(SQLiteCallerName(caller)) + "_";
    out[prefix + "count"] = v.count;
    out[prefix + "error_count"] = v.errors;
    out[prefix + "pool_wait_sum_ms"] = v.poolWaitMs;
    out[prefix + "pool_wait_max_ms"] = v.poolWaitMaxMs;
    out[prefix + "execute_sum_ms"] = v.executeMs;
    out[prefix + "execute_max_ms"] = v.executeMaxMs;
    for (int q : {50, 95, 99}) {
      std::string suffix = "p" + std::to_string(q) + "_ms";
      out[prefix + "pool_wait_" + suffix] = SQLiteCallerProfilePercentile(v.poolWaitBins, v.count, q);
      out[prefix + "execute_" + suffix] = SQLiteCallerProfilePercentile(v.executeBins, v.count, q);
    }
  }
  return out;
}

}  // namespace orveldrive::store
