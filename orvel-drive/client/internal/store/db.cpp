#include "orvel-drive/client/internal/store/db.h"

#include <mutex>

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

std::string_view SQLiteCallerName(SQLiteCaller caller) {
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

Result<std::unique_ptr<DB>> DB::OpenWithOptions(std::string_view dsn, OpenOptions options) {
  int size = options.ReadPoolSize;
  if (size < 0 || size > kSQLiteReadPoolHardCap) return Errorf("store: invalid SQLite read pool size {}", size);
  bool memory = dsn == ":memory:";
  if (size > 0 && memory) return base::NewError("store: SQLite read pool is unavailable for :memory:");

  std::unique_ptr<DB> db(new DB());
  db->dsn_ = std::string(dsn);
  auto writer = Pool::Open(PragmaDSN(dsn, "foreign_keys%281%29"));
  if (!writer.ok()) return Errorf("store: open sqlite {}: {}", base::Quote(dsn), writer.error());
  db->sql_ = *writer;
  db->sql_.SetMaxOpenConns(1);
  auto fail = [&](Error err) -> Result<std::unique_ptr<DB>> {
    (void)db->Close();
    return err;
  };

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
    auto observer = Pool::Open(dsn);
    if (!observer.ok()) return fail(Errorf("store: open SQLite WAL observer: {}", observer.error()));
    db->wal_sql_ = *observer;
    db->wal_sql_.SetMaxOpenConns(1);
    db->wal_sql_.SetMaxIdleConns(1);
  }
  db->read_pool_target_ = size;
  db->read_pool_active_ = size;
  return db;
}

DB::~DB() { (void)Close(); }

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

Error DB::RunTx(const Context& ctx, const TxFunc& fn) {
  auto tx = sql_.Begin(ctx);
  if (!tx.ok()) return Errorf("store: begin tx: {}", tx.error());
  Error err;
  try {
    err = fn(*tx);
  } catch (...) {
    (void)tx->Rollback();
    throw;
  }
  if (err) {
    (void)tx->Rollback();
    return err;
  }
  if (Error commit = tx->Commit()) return Errorf("store: commit tx: {}", commit);
  return {};
}

Error DB::WithTx(const TxFunc& fn) {
  if (!sql_) return base::NewError("store: nil db");
  return RunTx(Context::Background(), fn);
}

Error DB::WithTxContext(const Context& ctx, const TxFunc& fn) {
  if (!sql_) return base::NewError("store: nil db");
  auto tx = sql_.Begin(ctx);
  if (!tx.ok()) return Errorf("store: begin tx: {}", tx.error());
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
  if (err && ctx.Err()) return Errorf("{}: {}", ctx.Err(), err.text());
  return err;
}

Error DB::WithTxProfiledForVolume(SQLiteCaller caller, std::string_view volumeID, const TxFunc& fn) {
  return WithTx(fn);
}

Error DB::WithTxContextProfiledForVolume(const Context& ctx, SQLiteCaller caller, std::string_view volumeID,
                                         const TxFunc& fn) {
  return WithTxContext(ctx, fn);
}

Error DB::Close() {
  if (!sql_) return {};
  Pool read;
  {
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
