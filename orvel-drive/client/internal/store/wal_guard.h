// Write-ahead-log observation and the read-pool guard.
//
// A reader holding an old snapshot keeps a checkpoint from moving the log
// back into the database, and the log then grows without bound. The guard
// checkpoints passively on its own observer connection every interval,
// measures the log and shrinks, switches off or regrows the read pool by
// fixed thresholds, publishing its verdict as the handle's WAL status.
//
// Thread safety: the guard is safe for concurrent use; Run and RunOnce do
// not overlap when Run is the only caller.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace orveldrive::store {

class DB;

inline constexpr int64_t kSQLiteWALSoftLimitBytes = 134217728;
inline constexpr int64_t kSQLiteWALUnreclaimedFrameLimit = 1024;
inline constexpr int64_t kSQLiteWALHardLimitBytes = 536870912;
inline constexpr int64_t kSQLiteWALRecoveryFrameLimit = 256;
inline constexpr int kSQLiteWALRecoverySamples = 4;

// The limits of the guard's decision; the product uses the defaults.
struct SQLiteWALThresholds {
  int64_t SoftLimitBytes = kSQLiteWALSoftLimitBytes;
  int64_t UnreclaimedFrameLimit = kSQLiteWALUnreclaimedFrameLimit;
  int64_t HardLimitBytes = kSQLiteWALHardLimitBytes;
  int64_t RecoveryFrameLimit = kSQLiteWALRecoveryFrameLimit;
  int RecoverySamples = kSQLiteWALRecoverySamples;
};

// One observation of the log with the guard's verdict.
struct SQLiteWALSnapshot {
  int64_t ObservedAtMs = 0;
  int ConfiguredMaxReadConnections = 0;
  int ReadPoolTarget = 0;
  int ReadPoolRouted = 0;
  int ReadPoolInUse = 0;
  int64_t WALBytes = 0;
  int64_t CheckpointBusy = 0;
  int64_t LogFrames = 0;
  int64_t CheckpointedFrames = 0;
  int64_t UncheckpointedFrames = 0;
  std::string GuardState;   // "normal", "reduced", "disabled", "error"; empty before the first observation
  std::string GuardReason;  // "", "soft_unreclaimed_wal", "hard_unreclaimed_wal", "observe_failed", "read_pool_switch_failed"
  friend bool operator==(const SQLiteWALSnapshot&, const SQLiteWALSnapshot&) = default;
};

// Cumulative pool waits since the pools were opened.
struct SQLitePoolSnapshot {
  int64_t WriterWaitCount = 0;
  int64_t WriterWaitMs = 0;
  int64_t ReadWaitCount = 0;
  int64_t ReadWaitMs = 0;
  int ReadPoolTarget = 0;
  int ReadPoolRouted = 0;
  int ReadInUse = 0;
};

struct SQLiteReadPoolVerdict {
  int Desired = 0;
  int ConsecutiveRisk = 0;
  int ConsecutiveSafe = 0;
  std::string State;
  std::string Reason;
  friend bool operator==(const SQLiteReadPoolVerdict&, const SQLiteReadPoolVerdict&) = default;
};

// The pure decision of one guard step.
SQLiteReadPoolVerdict SQLiteReadPoolDecision(int previous, int configuredMax, int consecutiveRisk, int consecutiveSafe,
                                             const SQLiteWALSnapshot& snapshot,
                                             const SQLiteWALThresholds& limits = {});

class SQLiteReadPoolGuard {
 public:
  SQLiteReadPoolGuard(DB* db, base::Duration interval, SQLiteWALThresholds limits = {},
                      base::Clock& clock = base::SystemClock());

  // Sets the maximum number of read connections (clamped to 0..4); the next
  // step switches the pool.
  void Configure(int maxConnections);
  // One step: observe, decide, switch, publish.
  void RunOnce(const base::Context& parent);
  // One step at once, then one per interval until ctx ends.
  void Run(const base::Context& ctx);

 private:
  DB* db_;
  base::Duration interval_;
  SQLiteWALThresholds limits_;
  base::Clock& clock_;
  std::mutex mu_;
  int configuredMax_ = 1;
  int desired_ = 1;
  int consecutiveRisk_ = 0;
  int consecutiveSafe_ = 0;
};

}  // namespace orveldrive::store
