// DB: the one handle of the per-account ledger (core.db).
//
// The composition root opens it once at start (`OpenWithOptions`), hands it
// to every component that reads or writes the ledger and closes it last.
// The handle owns:
//   - the writer pool with exactly one connection: every write of the
//     process goes through it, so writes are serialised process-wide;
//   - an optional read pool of up to four query-only connections (`ReadSQL`
//     routes reads to it while it is switched on, else to the writer);
//   - one connection that only observes the write-ahead log (none for
//     ":memory:").
//
// Opening creates the schema on a new file, upgrades an older ledger in
// place by additive steps, refreshes the history and failure triggers,
// clears leftovers of interrupted work (tree-scan staging, supersession
// fences) and refuses a ledger too old to upgrade, leaving it untouched
// beyond the steps already run. Every step repeats safely at the next open.
//
// Transactions. `WithTx` runs fn in one write transaction on the writer
// connection: commit when fn returns no error; roll back when it returns
// an error (returned unchanged) or throws (the exception continues to the
// caller). fn receives the `Tx` and must run every ledger statement on it:
// the transaction holds the only writer connection, so a statement through
// `SQL()` from inside fn cannot be served; the pool detects that the
// calling thread holds it and fails such a statement at once with
// `ErrPoolHeldByCaller`. Data-access code therefore takes the
// `SQLiteQueryer&` it runs on, never the handle. Reads through `ReadSQL()`
// from inside fn work only while the read pool is routed (otherwise it is
// the writer and fails the same way) and see the last committed state, not
// fn's own writes. The guard covers the calling thread only: fn must not
// wait for another thread that uses the handle.
//
// No busy timeout is set: a lock held by another process fails a write
// with SQLite's busy error ("database is locked"; "store: begin tx: ..."
// from WithTx, whose transaction takes the write lock as it begins) after
// the writer's few short tries for a lock held only for a moment
// (`kWriteBusyWait`, sqlite.h).
//
// Thread safety: the handle is shared by all tasks without further locking.
#pragma once

#include <cstdint>
#include <atomic>
#include <functional>
#include <optional>
#include <vector>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/internal/store/metrics.h"
#include "orvel-drive/client/internal/store/sqlite.h"
#include "orvel-drive/client/internal/store/wal_guard.h"
#include "platform/file_identity.h"

namespace orveldrive::store {

// Largest read pool.
inline constexpr int kSQLiteReadPoolHardCap = 4;

struct OpenOptions {
  // Number of query-only read connections, 0..4 (0 = no read pool).
  int ReadPoolSize = 0;
  // Clock of the metrics and profiles; the system clock when null.
  base::Clock* Clock = nullptr;
};


// The body of a transaction.
using TxFunc = std::function<base::Error(Tx& tx)>;

class DB {
 public:
  // Opens and prepares the ledger at dsn (a file path, ":memory:" or a
  // "file:" URI). Errors carry the "store: " texts of each step.
  static base::Result<std::unique_ptr<DB>> OpenWithOptions(std::string_view dsn, OpenOptions options);

  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();

  // The writer pool, for statements outside a transaction.
  Pool SQL() const { return sql_; }
  // The pool for a read that may see the last committed state: the read
  // pool while it is routed, else the writer pool. After Close, the (closed)
  // writer pool.
  Pool ReadSQL() const;
  // Read pool size requested and size used for routing.
  std::pair<int, int> SQLiteReadPoolState() const;

  // Switches the routed read pool size (0..4), opening the read pool on
  // the first size above 0; a pool switched to 0 keeps one idle connection.
  base::Error SetSQLiteReadPoolSize(int size);
  // Cumulative waits of the pools.
  store::SQLitePoolSnapshot SQLitePoolSnapshot() const;
  // Checkpoints passively on the observer connection and measures the log.
  base::Result<SQLiteWALSnapshot> ObserveSQLiteWAL(const base::Context& ctx);
  // The last published guard status.
  SQLiteWALSnapshot SQLiteWALStatus() const;
  // Replaces the published guard status.
  void RecordSQLiteWAL(const SQLiteWALSnapshot& snap);

  // Pings the writer pool with no deadline.
  base::Error Ping();

  // One write transaction that waits for the writer as long as it takes.
  base::Error WithTx(const TxFunc& fn);
  // As WithTx, bound to ctx: the wait for the writer connection and the
  // transaction end when ctx ends. An error from fn or from the commit is
  // returned as "<ctx error>: <error text>" (wrapping the context's error)
  // when ctx has ended by then.
  base::Error WithTxContext(const base::Context& ctx, const TxFunc& fn);
  // The same, attributed to `caller` for a caller profile that targets
  // volumeID; without an active profile they are WithTx / WithTxContext.
  base::Error WithTxProfiledForVolume(SQLiteCaller caller, std::string_view volumeID, const TxFunc& fn);
  base::Error WithTxContextProfiledForVolume(const base::Context& ctx, SQLiteCaller caller,
                                             std::string_view volumeID, const TxFunc& fn);

  // Rewrites legacy "<device>-<inode>" file identities whose files still
  // exist and are provably the same file to the stable identity, in
  // file_index and then in the references of pending_uploads, in one
  // transaction. Called once at start, right after open.
  base::Error MigrateDarwinLegacyFileIDs();
  base::Error MigrateDarwinLegacyFileIDs(platform::FileIdentifier& identifier);

  // Detaches and closes the read pool, then the observer, then the writer;
  // returns the first error and closes nothing after it.
  base::Error Close();

  const std::string& dsn() const { return dsn_; }
  // The clock the metrics measure with; take an operation's start from it.
  base::Clock& clock() const { return *clock_; }

  // Operation metrics. Counts one operation of kind op that began at
  // started and ends now; failed when err is set.
  void ObserveSQLite(SQLiteOperation op, base::Time started, const base::Error& err);
  // Cuts and publishes a window at nowMs (0 = now) unless one is still
  // waiting for acknowledgement.
  void RefreshSQLiteMetricsSnapshot(int64_t nowMs);
  // A copy of the published window, if any.
  std::optional<store::SQLiteMetricsSnapshot> SQLiteMetricsSnapshot() const;
  // Drops the published window when its start and end equal snap's.
  void AckSQLiteMetricsSnapshot(const store::SQLiteMetricsSnapshot& snap);

  // Caller profiles. Starts one for 1..20 distinct volume ids (each >= 1);
  // the returned function ends it and returns the summary.
  using SQLiteCallerProfileFinish = std::function<SQLiteCallerProfileSummary()>;
  base::Result<SQLiteCallerProfileFinish> BeginSQLiteCallerProfile(const std::vector<int64_t>& targetVolumeIDs);
  // Runs a read (on a dedicated read connection) or a write (on the writer
  // connection) when a profile targets volumeID. Not handled: the caller
  // runs its ordinary path (also when the profiled read hit its deadline).
  SQLiteProfiledResult WithSQLiteCallerProfile(std::string_view volumeID, SQLiteCaller caller,
                                               const SQLiteProfiledFunc& fn);
  SQLiteProfiledResult WithSQLiteWriteCallerProfile(std::string_view volumeID, SQLiteCaller caller,
                                                    const SQLiteProfiledFunc& fn);
  // A read on a dedicated read connection whenever any profile is active.
  SQLiteProfiledResult WithAnySQLiteCallerProfile(SQLiteCaller caller, const SQLiteProfiledFunc& fn);

 private:
  DB() = default;
  std::shared_ptr<SQLiteCallerProfile> ActiveProfile() const;
  // The active profile when it targets volumeID (any volume when empty and
  // any_volume) and admits the call; the caller must Leave it.
  std::shared_ptr<SQLiteCallerProfile> AdmitProfile(std::string_view volumeID, bool any_volume) const;
  SQLiteProfiledResult RunProfiled(SQLiteCallerProfile& profile, SQLiteCaller caller, const SQLiteProfiledFunc& fn,
                                   bool read_only);
  // Admits the call to the active profile and runs it there, leaving the
  // profile afterwards; not handled when no profile admits it.
  SQLiteProfiledResult AdmitAndRun(std::string_view volumeID, bool any_volume, SQLiteCaller caller,
                                   const SQLiteProfiledFunc& fn, bool read_only);
  // The read pool whatever its routed size.
  Pool ReadPoolForMetrics() const;

  Pool sql_;
  std::string dsn_;
  mutable std::shared_mutex read_mu_;
  Pool read_sql_;
  Pool wal_sql_;
  int read_pool_target_ = 0;
  int read_pool_active_ = 0;
  bool closed_ = false;
  mutable std::shared_mutex wal_mu_;
  SQLiteWALSnapshot wal_status_;
  base::Clock* clock_ = &base::SystemClock();
  std::unique_ptr<SQLiteMetrics> metrics_;
  mutable std::mutex profile_mu_;
  std::shared_ptr<SQLiteCallerProfile> profile_;
};

// Legacy identity helpers (exposed for tests).
// "<u64>-<u64>", decimal digits only, split at the last "-".
bool IsLegacyDarwinFileID(std::string_view value);
// The inode of legacy equals the file id of stable ("<uuid>:<id>"), byte
// for byte, and legacy passes the legacy test.
bool LegacyDarwinIDMatches(std::string_view legacy, std::string_view stable);

}  // namespace orveldrive::store
