/*
 * Sizes the read pool from the state of the write-ahead log. RunOnce copies the guard's state,
 * observes the log, passes both to SQLiteReadPoolDecision, switches the pool and keeps the outcome
 * for the next step. The mutex covers only the guard's own fields and is released before each
 * database call.
 */
#include "orvel-drive/client/internal/store/wal_guard.h"

#include <algorithm>

#include "base/task.h"
#include "orvel-drive/client/internal/store/db.h"

namespace orveldrive::store {

SQLiteReadPoolVerdict SQLiteReadPoolDecision(int previous, int configuredMax, int consecutiveRisk, int consecutiveSafe,
                                             const SQLiteWALSnapshot& s, const SQLiteWALThresholds& limits) {
  configuredMax = std::clamp(configuredMax, 0, kSQLiteReadPoolHardCap);
  previous = std::clamp(previous, 0, configuredMax);
  if (configuredMax == 0) return {0, 0, 0, "disabled", ""};
  bool risky = s.WALBytes >= limits.SoftLimitBytes && s.UncheckpointedFrames >= limits.UnreclaimedFrameLimit;
  // Both streaks start from zero, so a reading that is neither risky nor safe ends both.
  int risk = 0;
  int safe = 0;
  if (risky) {
    risk = consecutiveRisk + 1;
  } else if (s.CheckpointBusy == 0 && s.UncheckpointedFrames <= limits.RecoveryFrameLimit) {
    safe = consecutiveSafe + 1;
  }
  // Switching off takes two risky readings in a row. With the default limits, 600000000 bytes and
  // 2000 uncheckpointed frames take a pool of 3 to 2 on the first reading and to 0 on the second.
  if (s.WALBytes >= limits.HardLimitBytes && risk >= 2) return {0, risk, safe, "disabled", "hard_unreclaimed_wal"};
  if (risky) return {std::max(previous - 1, 0), risk, safe, "reduced", "soft_unreclaimed_wal"};
  if (safe >= limits.RecoverySamples) {
    // Each added connection resets the safe streak, so with four samples required, growing from 0
    // to 2 takes eight safe readings.
    if (previous < configuredMax) return {previous + 1, risk, 0, "normal", ""};
    return {previous, risk, safe, "normal", ""};
  }
  return {previous, risk, safe, "normal", ""};
}

SQLiteReadPoolGuard::SQLiteReadPoolGuard(DB* db, base::Duration interval, SQLiteWALThresholds limits,
                                         base::Clock& clock)
    : db_(db), interval_(interval), limits_(limits), clock_(clock) {}

void SQLiteReadPoolGuard::Configure(int maxConnections) {
  int configured;
  {
    std::lock_guard<std::mutex> lock(mu_);
    configuredMax_ = std::clamp(maxConnections, 0, kSQLiteReadPoolHardCap);
    // A lower maximum cuts the target at once; a higher one leaves it alone, and the pool grows
    // later through safe readings.
    desired_ = std::min(desired_, configuredMax_);
    if (configuredMax_ == 0 && desired_ == 0) {
      consecutiveRisk_ = 0;
      consecutiveSafe_ = 0;
    }
    configured = configuredMax_;
  }
  if (db_ == nullptr) return;
  SQLiteWALSnapshot status = db_->SQLiteWALStatus();
  status.ConfiguredMaxReadConnections = configured;
  db_->RecordSQLiteWAL(status);
}

void SQLiteReadPoolGuard::RunOnce(const base::Context& parent) {
  if (db_ == nullptr) return;
  int configured, previous, risk, safe;
  {
    std::lock_guard<std::mutex> lock(mu_);
    configured = configuredMax_;
    previous = desired_;
    risk = consecutiveRisk_;
    safe = consecutiveSafe_;
  }
  auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(2), clock_);
  auto observed = db_->ObserveSQLiteWAL(ctx);
  cancel();
  // Without a reading there is nothing to decide: the target and both streaks stay as they were,
  // and the last status is published again marked as an error.
  if (!observed.ok()) {
    SQLiteWALSnapshot status = db_->SQLiteWALStatus();
    status.ObservedAtMs = base::UnixMillis(clock_.Now());
    status.ConfiguredMaxReadConnections = configured;
    status.GuardState = "error";
    status.GuardReason = "observe_failed";
    db_->RecordSQLiteWAL(status);
    return;
  }
  SQLiteWALSnapshot snap = *observed;
  snap.ConfiguredMaxReadConnections = configured;
  SQLiteReadPoolVerdict v = SQLiteReadPoolDecision(previous, configured, risk, safe, snap, limits_);
  snap.GuardState = v.State;
  snap.GuardReason = v.Reason;
  // A true result means the switch failed. The new target and streaks are then not stored, so the
  // next step decides again from the old ones.
  if (db_->SetSQLiteReadPoolSize(v.Desired)) {
    snap.GuardState = "error";
    snap.GuardReason = "read_pool_switch_failed";
  } else {
    {
      std::lock_guard<std::mutex> lock(mu_);
      desired_ = v.Desired;
      consecutiveRisk_ = v.ConsecutiveRisk;
      consecutiveSafe_ = v.ConsecutiveSafe;
    }
    auto [target, routed] = db_->SQLiteReadPoolState();
    snap.ReadPoolTarget = target;
    snap.ReadPoolRouted = routed;
    SQLitePoolSnapshot pools = db_->SQLitePoolSnapshot();
    snap.ReadPoolInUse = pools.ReadInUse;
  }
  db_->RecordSQLiteWAL(snap);
}

void SQLiteReadPoolGuard::Run(const base::Context& ctx) {
  if (db_ == nullptr) return;
  RunOnce(ctx);
  base::Ticker ticker(interval_, clock_);
  while (!ticker.Wait(ctx)) RunOnce(ctx);
  ticker.Stop();
}

}  // namespace orveldrive::store
