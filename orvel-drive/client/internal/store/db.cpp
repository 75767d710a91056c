/*
 * Opens and owns the SQLite pools of the ledger: a writer limited to one connection, an optional
 * query-only read pool and a one-connection pool that watches the WAL. Transactions run on the
 * writer, commit when the callback returns no error, and roll back on an error or exception. Their
 * timing goes to the metrics and, if an active caller profile admits them, to that profile.
 * read_mu_ guards the read pool, its sizes and closed_, wal_mu_ the WAL status, profile_mu_ the
 * active profile. With one writer connection, a callback must not start another transaction
 * through DB.
 */
#include "orvel-drive/client/internal/store/db.h"

#include <filesystem>
#include <mutex>
#include <set>

#include "base/text.h"
#include "orvel-drive/client/internal/store/schema.h"

namespace orveldrive::store {

using base::Context;
using base::Error;
using base::Errorf;
using base::Result;

namespace {

// name + "?" or "&" + "_pragma=" + escaped pragma.
std::string PragmaDSN(std::string_view dsn, std::string_view escaped_pragma) {
  std::string out(dsn);
  out += dsn.find('?') == std::string_view::npos ? "?" : "&";
  out += "_pragma=";
  out += escaped_pragma;
  return out;
}

}  // namespace

Result<std::unique_ptr<DB>> DB::OpenWithOptions(std::string_view dsn, OpenOptions options) {
  int size = options.ReadPoolSize;
  if (size < 0 || size > kSQLiteReadPoolHardCap) return Errorf("store: invalid SQLite read pool size {}", size);
  // Each plain SQLite connection to :memory: has its own database, so a read pool would not see
  // what the writer stores.
  bool memory = dsn == ":memory:";
  if (size > 0 && memory) return base::NewError("store: SQLite read pool is unavailable for :memory:");

  std::unique_ptr<DB> db(new DB());
  db->dsn_ = std::string(dsn);
  if (options.Clock != nullptr) db->clock_ = options.Clock;
  auto writer = Pool::Open(PragmaDSN(dsn, "foreign_keys%281%29"));
  if (!writer.ok()) return Errorf("store: open sqlite {}: {}", base::Quote(dsn), writer.error());
  db->sql_ = *writer;
  db->sql_.SetWriter();
  db->sql_.SetMaxOpenConns(1);
  auto fail = [&](Error err) -> Result<std::unique_ptr<DB>> {
    (void)db->Close();
    return err;
  };

  // Runs on the writer and before the read pool opens, as query_only connections refuse writes.
  if (Error err = PrepareLedger(db->sql_)) return fail(err);
  if (Error err = db->sql_.Ping(Context::Background())) return fail(Errorf("store: ping: {}", err));

  if (size > 0) {
    auto reader = Pool::Open(PragmaDSN(dsn, "query_only%281%29"));
    if (!reader.ok()) return fail(Errorf("store: open SQLite read pool {}: {}", base::Quote(dsn), reader.error()));
    db->read_sql_ = *reader;
    db->read_sql_.SetMaxOpenConns(size);
    db->read_sql_.SetMaxIdleConns(size);
    if (Error err = db->read_sql_.Ping(Context::Background())) {
      return fail(Errorf("store: ping SQLite read pool: {}", err));
    }
  }
  if (!memory) {
    // A separate connection, so a checkpoint does not queue for the writer pool's single one.
    auto observer = Pool::Open(dsn);
    if (!observer.ok()) return fail(Errorf("store: open SQLite WAL observer: {}", observer.error()));
    db->wal_sql_ = *observer;
    db->wal_sql_.SetMaxOpenConns(1);
    db->wal_sql_.SetMaxIdleConns(1);
  }
  // The transaction methods use metrics_ without a null check, so it must be set before the DB is
  // handed out.
  db->metrics_ = std::make_unique<SQLiteMetrics>(*db->clock_, db->sql_, db->read_sql_);
  db->read_pool_target_ = size;
  db->read_pool_active_ = size;
  db->wal_status_.ReadPoolTarget = size;
  db->wal_status_.ReadPoolRouted = size;
  db->wal_status_.GuardState = "normal";
  return db;
}

DB::~DB() { (void)Close(); }

// Returns a copy of the pool handle, taken under the lock. At size 0 it is the writer, even if a
// read pool is still open, so a read may then queue behind a write transaction.
Pool DB::ReadSQL() const {
  std::shared_lock<std::shared_mutex> lock(read_mu_);
  if (read_sql_ && read_pool_active_ > 0) return read_sql_;
  return sql_;
}

std::pair<int, int> DB::SQLiteReadPoolState() const {
  std::shared_lock<std::shared_mutex> lock(read_mu_);
  return {read_pool_target_, read_pool_active_};
}

Error DB::Ping() {
  if (!sql_) return base::NewError("store: nil db");
  return sql_.Ping(Context::Background());
}

Error DB::WithTx(const TxFunc& fn) { return WithTxProfiledForVolume(SQLiteCaller::kTransaction, "", fn); }

Error DB::WithTxProfiledForVolume(SQLiteCaller caller, std::string_view volumeID, const TxFunc& fn) {
  if (!sql_) return base::NewError("store: nil db");
  base::Time started = clock_->Now();
  if (volumeID.empty() || caller == SQLiteCaller::kUnknown) caller = SQLiteCaller::kTransaction;
  std::shared_ptr<SQLiteCallerProfile> profile = AdmitProfile(volumeID, true);
  Error result;
  base::Duration wait{};
  base::Time begun = started;
  bool began = false;
  try {
    // conn is declared before tx and so destroyed after it: the transaction ends before its
    // connection goes away.
    std::optional<Conn> conn;
    std::optional<Tx> tx;
    if (profile) {
      // The timeout covers just the wait for a connection; the transaction begins on a background
      // context, so cancel() cannot end it.
      auto [wctx, cancel] = base::WithTimeout(Context::Background(), kSQLiteProfileTransactionTimeout, *clock_);
      auto c = sql_.Dedicated(wctx);
      cancel();
      if (c.ok()) {
        conn.emplace(std::move(*c));
        auto t = conn->Begin(Context::Background());
        if (t.ok()) {
          tx.emplace(std::move(*t));
        } else {
          result = t.error();
          conn->Release();
        }
      } else {
        result = c.error();
      }
    } else {
      auto t = sql_.Begin(Context::Background());
      if (t.ok()) {
        tx.emplace(std::move(*t));
      } else {
        result = t.error();
      }
    }
    begun = clock_->Now();
    wait = begun - started;
    if (!tx) {
      result = Errorf("store: begin tx: {}", result);
    } else {
      began = true;
      try {
        result = fn(*tx);
      } catch (...) {
        (void)tx->Rollback();
        throw;
      }
      if (result) {
        (void)tx->Rollback();
      } else if (Error commit = tx->Commit()) {
        result = Errorf("store: commit tx: {}", commit);
      }
    }
  } catch (...) {
    // Reached by a throw from fn, after its rollback, or from the steps before it. The profile is
    // left once on this path and once on the normal one, to match the Begin in AdmitProfile.
    metrics_->Observe(SQLiteOperation::kTransaction, started, base::NewError("panic"));
    if (profile) {
      profile->Observe(caller, wait, clock_->Now() - begun, true);
      profile->Leave();
    }
    throw;
  }
  metrics_->Observe(SQLiteOperation::kTransaction, started, result);
  if (profile) {
    profile->Observe(caller, wait, began ? clock_->Now() - begun : base::Duration{}, bool(result));
    profile->Leave();
  }
  return result;
}

Error DB::WithTxContext(const Context& ctx, const TxFunc& fn) {
  return WithTxContextProfiledForVolume(ctx, SQLiteCaller::kTransaction, "", fn);
}

Error DB::WithTxContextProfiledForVolume(const Context& ctx, SQLiteCaller caller, std::string_view volumeID,
                                         const TxFunc& fn) {
  if (!sql_) return base::NewError("store: nil db");
  base::Time started = clock_->Now();
  if (caller == SQLiteCaller::kUnknown) caller = SQLiteCaller::kTransaction;
  std::shared_ptr<SQLiteCallerProfile> profile = volumeID.empty() ? nullptr : AdmitProfile(volumeID, false);
  // Reports from its destructor, so each exit after this point is measured, exceptions included.
  // result starts as a failure and is replaced on the normal paths, so a throw from fn counts as
  // an error.
  struct Done {
    DB* db;
    base::Time started;
    std::shared_ptr<SQLiteCallerProfile> profile;
    SQLiteCaller caller;
    base::Duration wait{};
    std::optional<base::Time> begun;
    Error result = base::NewError("panic");
    ~Done() {
      db->metrics_->Observe(SQLiteOperation::kTransaction, started, result);
      if (profile) {
        profile->Observe(caller, wait, begun ? db->clock_->Now() - *begun : base::Duration{}, bool(result));
        profile->Leave();
      }
    }
  } done{this, started, profile, caller, {}, std::nullopt};
  auto tx = sql_.Begin(ctx);
  done.wait = clock_->Now() - started;
  if (!tx.ok()) {
    done.result = Errorf("store: begin tx: {}", tx.error());
    return done.result;
  }
  done.begun = clock_->Now();
  Error err;
  try {
    err = fn(*tx);
  } catch (...) {
    (void)tx->Rollback();
    throw;
  }
  if (err) {
    (void)tx->Rollback();
  } else if (Error commit = tx->Commit()) {
    err = Errorf("store: commit tx: {}", commit);
  }
  // Puts the context's error in front of the transaction's own. A commit that succeeded stays a
  // success even if ctx has ended since.
  if (err && ctx.Err()) err = Errorf("{}: {}", ctx.Err(), err.text());
  done.result = err;
  return err;
}

// Changes the size while the DB is in use. The first size above 0 opens the read pool; size 0
// keeps an open pool but makes ReadSQL return the writer.
Error DB::SetSQLiteReadPoolSize(int size) {
  if (!sql_) return base::NewError("store: SQLite database is unavailable");
  if (size < 0 || size > kSQLiteReadPoolHardCap) return Errorf("store: invalid SQLite read pool size {}", size);
  // Held through open and ping, so ReadSQL waits and two calls cannot both open a pool. A failed
  // open or ping leaves pool and sizes as they were.
  std::unique_lock<std::shared_mutex> lock(read_mu_);
  if (closed_) return base::NewError("store: SQLite database is unavailable");
  if (size > 0 && !read_sql_) {
    if (dsn_ == ":memory:") return base::NewError("store: SQLite read pool is unavailable for :memory:");
    auto reader = Pool::Open(PragmaDSN(dsn_, "query_only%281%29"));
    if (!reader.ok()) return Errorf("store: open SQLite read pool: {}", reader.error());
    reader->SetMaxOpenConns(size);
    reader->SetMaxIdleConns(size);
    if (Error err = reader->Ping(Context::Background())) {
      (void)reader->Close();
      return Errorf("store: ping SQLite read pool: {}", err);
    }
    read_sql_ = *reader;
    if (metrics_) metrics_->ResetReadBaseline(read_sql_);
  }
  if (read_sql_) {
    read_sql_.SetMaxOpenConns(size > 0 ? size : 1);
    read_sql_.SetMaxIdleConns(size > 0 ? size : 1);
  }
  read_pool_target_ = size;
  read_pool_active_ = size;
  // Taken while read_mu_ is held. Code that needs both locks must keep this order, or two threads
  // can block each other.
  std::unique_lock<std::shared_mutex> wal_lock(wal_mu_);
  wal_status_.ReadPoolTarget = size;
  wal_status_.ReadPoolRouted = size;
  return {};
}

store::SQLitePoolSnapshot DB::SQLitePoolSnapshot() const {
  store::SQLitePoolSnapshot out;
  if (!sql_) return out;
  auto [target, routed] = SQLiteReadPoolState();
  out.ReadPoolTarget = target;
  out.ReadPoolRouted = routed;
  PoolStats w = sql_.Stats();
  out.WriterWaitCount = w.wait_count;
  out.WriterWaitMs = std::chrono::duration_cast<std::chrono::milliseconds>(w.wait_duration).count();
  if (Pool read = ReadPoolForMetrics()) {
    PoolStats r = read.Stats();
    out.ReadWaitCount = r.wait_count;
    out.ReadWaitMs = std::chrono::duration_cast<std::chrono::milliseconds>(r.wait_duration).count();
    out.ReadInUse = r.in_use;
  }
  return out;
}

Result<SQLiteWALSnapshot> DB::ObserveSQLiteWAL(const Context& ctx) {
  if (!sql_ || !wal_sql_) return ErrPoolClosed;
  SQLiteWALSnapshot snap;
  snap.ObservedAtMs = base::UnixMillis(clock_->Now());
  auto [target, routed] = SQLiteReadPoolState();
  snap.ReadPoolTarget = target;
  snap.ReadPoolRouted = routed;
  snap.GuardState = "normal";
  {
    // This does checkpoint work, not just a reading: PASSIVE copies what frames it can without
    // waiting for readers or writers. The row holds the busy flag, the frames in the log and the
    // frames already copied.
    auto row = wal_sql_.QueryRow(ctx, "PRAGMA wal_checkpoint(PASSIVE)");
    if (!row.ok()) return row.error();
    snap.CheckpointBusy = row->Int64(0);
    snap.LogFrames = row->Int64(1);
    snap.CheckpointedFrames = row->Int64(2);
  }
  if (Pool read = ReadPoolForMetrics()) snap.ReadPoolInUse = read.Stats().in_use;
  // core.db?x=1 becomes core.db, whose log is core.db-wal. DSNs that start with file: are not
  // turned into a path, so WALBytes keeps its initial value.
  std::string path = dsn_.substr(0, dsn_.find('?'));
  if (!path.empty() && path != ":memory:" && !dsn_.starts_with("file:")) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path + "-wal", ec);
    // A WAL file that does not exist counts as 0 bytes; other errors fail the observation.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Errorf("store: stat SQLite WAL: {}", ec.message());
    }
    snap.WALBytes = ec ? 0 : static_cast<int64_t>(size);
  }
  // With 120 frames logged and 100 copied, 20 remain. Outside WAL mode SQLite reports -1 for both,
  // which gives 0.
  int64_t un = snap.LogFrames - snap.CheckpointedFrames;
  snap.UncheckpointedFrames = un > 0 ? un : 0;
  return snap;
}

SQLiteWALSnapshot DB::SQLiteWALStatus() const {
  std::shared_lock<std::shared_mutex> lock(wal_mu_);
  return wal_status_;
}

// ObserveSQLiteWAL returns its snapshot without storing it; SQLiteWALStatus shows it only after
// this call, which replaces the whole status.
void DB::RecordSQLiteWAL(const SQLiteWALSnapshot& snap) {
  std::unique_lock<std::shared_mutex> lock(wal_mu_);
  wal_status_ = snap;
}

// Unlike ReadSQL it does not fall back to the writer: the result is empty without a read pool, and
// at size 0 it is the pool still open.
Pool DB::ReadPoolForMetrics() const {
  std::shared_lock<std::shared_mutex> lock(read_mu_);
  return read_sql_;
}

void DB::ObserveSQLite(SQLiteOperation op, base::Time started, const Error& err) {
  if (metrics_) metrics_->Observe(op, started, err);
}

void DB::RefreshSQLiteMetricsSnapshot(int64_t nowMs) {
  if (metrics_) metrics_->Refresh(sql_, ReadPoolForMetrics(), nowMs);
}

std::optional<store::SQLiteMetricsSnapshot> DB::SQLiteMetricsSnapshot() const {
  if (!metrics_) return std::nullopt;
  return metrics_->Published();
}

void DB::AckSQLiteMetricsSnapshot(const store::SQLiteMetricsSnapshot& snap) {
  if (metrics_) metrics_->Ack(snap);
}

std::shared_ptr<SQLiteCallerProfile> DB::ActiveProfile() const {
  std::lock_guard<std::mutex> lock(profile_mu_);
  return profile_;
}

// A non-null result means that Begin was accepted, so the caller owes one Leave. The copied
// shared_ptr keeps the profile alive even if it is deactivated meanwhile.
std::shared_ptr<SQLiteCallerProfile> DB::AdmitProfile(std::string_view volumeID, bool any_volume) const {
  std::shared_ptr<SQLiteCallerProfile> profile = ActiveProfile();
  if (!profile) return nullptr;
  if (!(volumeID.empty() && any_volume) && !profile->Targets(volumeID)) return nullptr;
  if (!profile->Begin()) return nullptr;
  return profile;
}

Result<DB::SQLiteCallerProfileFinish> DB::BeginSQLiteCallerProfile(const std::vector<int64_t>& targetVolumeIDs) {
  if (!sql_) return base::NewError("sqlite caller profile unavailable");
  if (targetVolumeIDs.empty() || targetVolumeIDs.size() > static_cast<size_t>(kMaxSQLiteCallerProfileTargets)) {
    return base::NewError("invalid sqlite caller profile targets");
  }
  std::set<std::string> targets;
  for (int64_t id : targetVolumeIDs) {
    if (id < 1) return base::NewError("invalid sqlite caller profile target");
  }
  for (int64_t id : targetVolumeIDs) {
    if (!targets.insert(std::to_string(id)).second) return base::NewError("duplicate sqlite caller profile target");
  }
  auto profile = std::make_shared<SQLiteCallerProfile>(std::move(targets));
  {
    std::lock_guard<std::mutex> lock(profile_mu_);
    if (profile_) return base::NewError("sqlite caller profile already active");
    profile_ = profile;
  }
  // The returned function uses this, so the DB must outlive it. It ends admission before calling
  // Finish, and the comparison keeps a late second call from removing a newer profile.
  return SQLiteCallerProfileFinish([this, profile]() {
    {
      std::lock_guard<std::mutex> lock(profile_mu_);
      if (profile_ == profile) profile_.reset();
    }
    return profile->Finish();
  });
}

SQLiteProfiledResult DB::RunProfiled(SQLiteCallerProfile& profile, SQLiteCaller caller, const SQLiteProfiledFunc& fn,
                                     bool read_only) {
  base::Time started = clock_->Now();
  auto [dctx, cancel] = base::WithTimeout(Context::Background(), kSQLiteProfileTransactionTimeout, *clock_);
  Pool pool = read_only ? ReadSQL() : sql_;
  auto conn = pool.Dedicated(dctx);
  base::Duration wait = clock_->Now() - started;
  if (!conn.ok()) {
    cancel();
    profile.Observe(caller, wait, base::Duration{}, true);
    return {true, conn.error()};
  }
  Context run_ctx = dctx;
  // A read keeps the deadline while fn runs. A write drops it once it has the connection, so the
  // timeout does not cut fn off midway.
  if (!read_only) {
    cancel();
    run_ctx = Context::Background();
  }
  base::Time exec_start = clock_->Now();
  Error err;
  try {
    err = fn(run_ctx, *conn);
  } catch (...) {
    profile.Observe(caller, wait, clock_->Now() - exec_start, true);
    cancel();
    throw;
  }
  // Finding no row is a normal answer and is not counted as a failure, though the error still goes
  // to the caller.
  profile.Observe(caller, wait, clock_->Now() - exec_start, err && !base::Is(err, ErrNoRows));
  cancel();
  conn->Release();
  return {true, err};
}

SQLiteProfiledResult DB::AdmitAndRun(std::string_view volumeID, bool any_volume, SQLiteCaller caller,
                                     const SQLiteProfiledFunc& fn, bool read_only) {
  // An empty result has handled unset: fn did not run, and the caller has to do the work its usual
  // way.
  if (!sql_ || caller == SQLiteCaller::kUnknown || !fn || (volumeID.empty() && !any_volume)) return {};
  auto profile = AdmitProfile(volumeID, any_volume);
  if (!profile) return {};
  SQLiteProfiledResult r;
  try {
    r = RunProfiled(*profile, caller, fn, read_only);
  } catch (...) {
    profile->Leave();
    throw;
  }
  profile->Leave();
  return r;
}

SQLiteProfiledResult DB::WithSQLiteCallerProfile(std::string_view volumeID, SQLiteCaller caller,
                                                 const SQLiteProfiledFunc& fn) {
  SQLiteProfiledResult r = AdmitAndRun(volumeID, false, caller, fn, true);
  // A read that hit the deadline is reported as unhandled so that the caller can run it again
  // outside the profile. fn may thus have run in part before.
  if (r.handled && r.err && base::Is(r.err, base::DeadlineExceeded)) return {};
  return r;
}

SQLiteProfiledResult DB::WithSQLiteWriteCallerProfile(std::string_view volumeID, SQLiteCaller caller,
                                                      const SQLiteProfiledFunc& fn) {
  SQLiteProfiledResult r = AdmitAndRun(volumeID, false, caller, fn, false);
  // For a write the deadline ends before fn starts, so a timeout of the wait means that nothing
  // was written and the caller may do the work. fn must not return DeadlineExceeded after writing,
  // as that would look unhandled too.
  if (r.handled && r.err && base::Is(r.err, base::DeadlineExceeded)) return {};
  return r;
}

// Does not turn a deadline into an unhandled result: the error reaches the caller with handled
// set.
SQLiteProfiledResult DB::WithAnySQLiteCallerProfile(SQLiteCaller caller, const SQLiteProfiledFunc& fn) {
  return AdmitAndRun("", true, caller, fn, true);
}

Error DB::Close() {
  if (!sql_) return {};
  Pool read;
  {
    // closed_ is set and the read pool detached under the lock, so ReadSQL returns the writer from
    // here on and SetSQLiteReadPoolSize refuses. The pools close after the lock is released, the
    // writer last.
    std::unique_lock<std::shared_mutex> lock(read_mu_);
    if (closed_) return {};
    closed_ = true;
    read = read_sql_;
    read_sql_ = Pool();
    read_pool_active_ = 0;
  }
  if (read) BASE_RETURN_IF_ERROR(read.Close());
  if (wal_sql_) BASE_RETURN_IF_ERROR(wal_sql_.Close());
  return sql_.Close();
}

}  // namespace orveldrive::store
