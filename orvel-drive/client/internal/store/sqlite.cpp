#include "orvel-drive/client/internal/store/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <list>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/failpoint.h"
#include "base/text.h"
#include "orvel-drive/client/internal/store/sql_functions.h"

namespace orveldrive::store {

using base::Context;
using base::Error;
using base::Result;

SQLiteError::SQLiteError(int extended_code, std::string text)
    : base::ErrorNode(std::move(text), "", {}), extended_code_(extended_code) {}

namespace {

Error MakeSQLiteError(int rc, std::string text) {
  if (text.empty()) text = sqlite3_errstr(rc);
  return base::MakeError<SQLiteError>(rc, std::move(text));
}

// The error of the last failed call on db; rc is the code that call gave.
Error LastError(sqlite3* db, int rc) {
  if (db != nullptr && (sqlite3_errcode(db) & 0xff) == (rc & 0xff)) {
    return MakeSQLiteError(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
  }
  return MakeSQLiteError(rc, sqlite3_errstr(rc));
}

bool HasPrimaryCode(const Error& err, std::initializer_list<int> codes) {
  const SQLiteError* e = base::As<SQLiteError>(err);
  if (e == nullptr) return false;
  return std::find(codes.begin(), codes.end(), e->primary_code()) != codes.end();
}

// Interrupts a running statement once either context has ended. Installed
// around every prepare and step; while it is, it is the calling thread's
// current guard, whose contexts also bound the wait for a busy lock.
class ProgressGuard {
 public:
  ProgressGuard(sqlite3* db, const Context* a, const Context* b) : db_(db), outer_(current_) {
    if (a != nullptr && a->stop_token().stop_possible()) a_ = a;
    if (b != nullptr && b->stop_token().stop_possible()) b_ = b;
    if (a_ != nullptr || b_ != nullptr) sqlite3_progress_handler(db_, 1000, &ProgressGuard::Check, this);
    current_ = this;
  }
  ~ProgressGuard() {
    current_ = outer_;
    if (a_ != nullptr || b_ != nullptr) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  }
  ProgressGuard(const ProgressGuard&) = delete;
  ProgressGuard& operator=(const ProgressGuard&) = delete;

  // The guard of the statement the calling thread is running, or null.
  static const ProgressGuard* Current() { return current_; }

  // The error of the context that ended, or nil.
  Error Ended() const {
    if (a_ != nullptr && a_->Done()) return a_->Err();
    if (b_ != nullptr && b_->Done()) return b_->Err();
    return {};
  }

  // The error of a failed prepare or step: the context's when the statement
  // was interrupted, or gave up waiting for a lock, because a context ended;
  // else SQLite's.
  Error Failure(int rc) const {
    if (rc == SQLITE_INTERRUPT || (rc & 0xff) == SQLITE_BUSY) {
      if (Error ended = Ended()) return ended;
    }
    return LastError(db_, rc);
  }

  // Sleeps d or until a context ends.
  void Sleep(base::Duration d) const {
    (void)base::Sleep(a_ != nullptr ? *a_ : b_ != nullptr ? *b_ : Context::Background(), d);
  }

 private:
  static int Check(void* self) {
    auto* g = static_cast<ProgressGuard*>(self);
    return ((g->a_ != nullptr && g->a_->Done()) || (g->b_ != nullptr && g->b_->Done())) ? 1 : 0;
  }
  static thread_local const ProgressGuard* current_;
  sqlite3* db_;
  const ProgressGuard* outer_;
  const Context* a_ = nullptr;
  const Context* b_ = nullptr;
};

thread_local const ProgressGuard* ProgressGuard::current_ = nullptr;

// The end of a busy handler's call: sleeps pause, cut short when the
// current statement's contexts end; 1 (try the lock again) or 0 (give up,
// a context ended).
int TryAgainAfter(base::Duration pause) {
  const ProgressGuard* guard = ProgressGuard::Current();
  if (guard == nullptr) {
    std::this_thread::sleep_for(pause);
    return 1;
  }
  if (guard->Ended()) return 0;
  guard->Sleep(pause);
  return guard->Ended() ? 0 : 1;
}

// The busy handler of connections that refuse writes: waits with growing
// pauses while the current statement's contexts last, at most
// kReadBusyWait for one lock. SQLite counts the calls for one lock.
int WaitOutBusy(void*, int count) {
  using std::chrono::milliseconds;
  static constexpr milliseconds kPauses[] = {milliseconds(1),  milliseconds(2),  milliseconds(5),
                                             milliseconds(10), milliseconds(20), milliseconds(50)};
  constexpr int kSteps = static_cast<int>(std::size(kPauses));
  base::Duration waited{};
  for (int i = 0; i < count; ++i) waited += kPauses[std::min(i, kSteps - 1)];
  base::Duration pause = std::min<base::Duration>(kPauses[std::min(count, kSteps - 1)], kReadBusyWait - waited);
  if (pause <= base::Duration::zero()) return 0;
  return TryAgainAfter(pause);
}

// The busy handler of a writer pool's connections. No other program is meant
// to write the ledger, and a lock another program holds on is reported
// after these few short tries, within `kWriteBusyWait`. What they ride out
// is a moment in which nobody else writes at all: a reader that finds the
// log's header in the middle of a rewrite takes the log's write lock while
// it reads the header again, and a writer that met that moment was
// refused at once.
int RideOutMomentaryBusy(void*, int count) {
  using std::chrono::microseconds;
  static constexpr microseconds kPauses[] = {microseconds(100), microseconds(200), microseconds(500),
                                             microseconds(1000), microseconds(2000), microseconds(5000)};
  static_assert(kPauses[0] + kPauses[1] + kPauses[2] + kPauses[3] + kPauses[4] + kPauses[5] == kWriteBusyWait);
  if (count >= static_cast<int>(std::size(kPauses))) return 0;
  ORVEL_FAILPOINT("store.writer.busy");
  return TryAgainAfter(kPauses[count]);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-string unescaping: "%XX" and "+" for a space.
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return base::Errorf("store: invalid URL escape in {}", base::Quote(s));
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return base::Errorf("store: invalid URL escape in {}", base::Quote(s));
      out.push_back(char(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

Error ExecOn(sqlite3* db, const Context* a, const Context* b, std::string_view sql) {
  for (const Context* c : {a, b}) {
    if (c != nullptr && c->Done()) return c->Err();
  }
  std::string text(sql);
  ProgressGuard guard(db, a, b);
  char* msg = nullptr;
  int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  std::string message = msg != nullptr ? msg : "";
  sqlite3_free(msg);
  if (rc == SQLITE_INTERRUPT || (rc & 0xff) == SQLITE_BUSY) {
    if (Error ended = guard.Ended()) return ended;
  }
  int ext = sqlite3_extended_errcode(db);
  if ((ext & 0xff) != (rc & 0xff)) ext = rc;
  return MakeSQLiteError(ext, message);
}

}  // namespace

bool IsBusy(const Error& err) { return HasPrimaryCode(err, {SQLITE_BUSY, SQLITE_LOCKED}); }
bool IsConstraint(const Error& err) { return HasPrimaryCode(err, {SQLITE_CONSTRAINT}); }

namespace internal {

struct ScopeState {
  std::atomic<bool> ended{false};
  std::optional<Context> ctx;  // a transaction's own context
};

struct DSN {
  std::string filename;
  std::vector<std::string> pragmas;
};

// The free prepared statements of one connection, by SQL text, most
// recently used first. Used only by the connection's current holder.
class StmtCache {
 public:
  StmtCache() = default;
  StmtCache(const StmtCache&) = delete;
  StmtCache& operator=(const StmtCache&) = delete;
  ~StmtCache() { Clear(); }

  // A free statement of exactly this text, taken out of the cache (its key
  // moved to *key), or null.
  sqlite3_stmt* Take(std::string_view sql, std::string* key) {
    auto it = index_.find(sql);
    if (it == index_.end()) return nullptr;
    auto entry = it->second;
    index_.erase(it);
    sqlite3_stmt* st = entry->stmt;
    *key = std::move(entry->sql);
    entries_.erase(entry);
    return st;
  }

  // Keeps a statement that has been reset, finalising the least recently
  // used one beyond the bound.
  void Put(std::string key, sqlite3_stmt* st) {
    entries_.push_front(Entry{std::move(key), st});
    index_.emplace(std::string_view(entries_.front().sql), entries_.begin());
    if (static_cast<int>(entries_.size()) > kStmtCacheSize) {
      auto last = std::prev(entries_.end());
      auto [lo, hi] = index_.equal_range(std::string_view(last->sql));
      for (auto it = lo; it != hi; ++it) {
        if (it->second == last) {
          index_.erase(it);
          break;
        }
      }
      sqlite3_finalize(last->stmt);
      entries_.erase(last);
    }
  }

  // Finalises every statement; a connection closes only without any.
  void Clear() {
    index_.clear();
    for (Entry& e : entries_) sqlite3_finalize(e.stmt);
    entries_.clear();
  }

 private:
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
  };
  std::list<Entry> entries_;
  std::unordered_multimap<std::string_view, std::list<Entry>::iterator> index_;
};

// One open connection and its statement cache.
struct Connection {
  explicit Connection(sqlite3* d) : db(d) {}
  sqlite3* db;
  StmtCache stmts;
};

// Finalises the connection's cached statements and closes it.
int CloseConnection(Connection* conn) {
  conn->stmts.Clear();
  int rc = sqlite3_close_v2(conn->db);
  delete conn;
  return rc;
}

class PoolImpl : public std::enable_shared_from_this<PoolImpl> {
 public:
  explicit PoolImpl(DSN dsn) : dsn_(std::move(dsn)) {}
  ~PoolImpl() {
    for (Connection* conn : idle_) CloseConnection(conn);
  }

  Result<std::shared_ptr<Lease>> Acquire(const Context& ctx);
  void Return(Connection* conn, std::thread::id holder, bool reusable);
  void CountPrepare() { prepared_.fetch_add(1, std::memory_order_relaxed); }

  void SetMaxOpen(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    max_open_ = std::max(0, n);
    if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
    TrimIdleLocked();
    cv_.notify_all();
  }
  void SetWriter() { writer_.store(true); }
  bool Writer() const { return writer_.load(); }
  void SetMaxIdle(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    max_idle_ = std::max(0, n);
    if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
    TrimIdleLocked();
  }
  PoolStats Stats() {
    std::lock_guard<std::mutex> lock(mu_);
    PoolStats s;
    s.max_open = max_open_;
    s.open = open_;
    s.in_use = static_cast<int>(holders_.size());
    s.idle = static_cast<int>(idle_.size());
    s.wait_count = wait_count_;
    s.wait_duration = wait_duration_;
    s.prepared = prepared_.load(std::memory_order_relaxed);
    return s;
  }
  Error Close() {
    std::vector<Connection*> idle;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return {};
      closed_ = true;
      idle.swap(idle_);
      open_ -= static_cast<int>(idle.size());
      cv_.notify_all();
    }
    Error first;
    for (Connection* conn : idle) {
      int rc = CloseConnection(conn);
      if (rc != SQLITE_OK && !first) first = MakeSQLiteError(rc, "");
    }
    return first;
  }

 private:
  Result<sqlite3*> OpenConnection();
  // The connection refuses writes (the pragma query_only is on).
  static bool QueryOnly(sqlite3* db);
  void TrimIdleLocked() {
    while (static_cast<int>(idle_.size()) > max_idle_) {
      CloseConnection(idle_.back());
      idle_.pop_back();
      --open_;
    }
  }

  const DSN dsn_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Connection*> idle_;
  std::vector<std::thread::id> holders_;  // one entry per connection in use
  int open_ = 0;
  std::atomic<bool> writer_{false};  // see Pool::SetWriter
  int max_open_ = 0;
  int max_idle_ = 2;
  bool closed_ = false;
  int64_t wait_count_ = 0;
  base::Duration wait_duration_{};
  std::atomic<int64_t> prepared_{0};
};

// One user's hold on a pooled connection; gives it back when destroyed.
class Lease {
 public:
  Lease(std::shared_ptr<PoolImpl> pool, Connection* conn)
      : pool_(std::move(pool)), conn_(conn), holder_(std::this_thread::get_id()) {}
  ~Lease() {
    bool reusable = true;
    if (sqlite3_get_autocommit(conn_->db) == 0) {
      // Left inside a transaction: never hand that to the next user.
      reusable = ExecOn(conn_->db, nullptr, nullptr, "ROLLBACK").ok();
    }
    pool_->Return(conn_, holder_, reusable);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  sqlite3* db() const { return conn_->db; }
  // What begins a transaction on the connection. A writer pool's takes the
  // write lock at once, where a busy lock is waited out briefly, instead of
  // at its first write, where SQLite reports a busy lock at once.
  const char* BeginStatement() const { return pool_->Writer() ? "BEGIN IMMEDIATE" : "BEGIN"; }
  // The connection's cache. Every statement holds its lease, so the cache
  // is never reached through a lease the connection has left.
  StmtCache& stmts() const { return conn_->stmts; }
  PoolImpl& pool() const { return *pool_; }

 private:
  std::shared_ptr<PoolImpl> pool_;
  Connection* conn_;
  std::thread::id holder_;
};

Result<sqlite3*> PoolImpl::OpenConnection() {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(dsn_.filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = LastError(db, rc);
    sqlite3_close_v2(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  if (Error err = RegisterSQLFunctions(db)) {
    sqlite3_close_v2(db);
    return err;
  }
  for (const std::string& pragma : dsn_.pragmas) {
    if (Error err = ExecOn(db, nullptr, nullptr, "PRAGMA " + pragma)) {
      sqlite3_close_v2(db);
      return err;
    }
  }
  if (QueryOnly(db)) {
    sqlite3_busy_handler(db, &WaitOutBusy, nullptr);
  } else if (writer_.load()) {
    sqlite3_busy_handler(db, &RideOutMomentaryBusy, nullptr);
  }
  return db;
}

bool PoolImpl::QueryOnly(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA query_only", -1, &st, nullptr) != SQLITE_OK) return false;
  bool on = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) != 0;
  sqlite3_finalize(st);
  return on;
}

Result<std::shared_ptr<Lease>> PoolImpl::Acquire(const Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  std::unique_lock<std::mutex> lock(mu_);
  bool waited = false;
  base::Time wait_start{};
  auto finish_wait = [&] {
    if (waited) wait_duration_ += std::chrono::duration_cast<base::Duration>(base::SystemClock().Now() - wait_start);
    waited = false;
  };
  while (true) {
    if (closed_) {
      finish_wait();
      return ErrPoolClosed;
    }
    if (!idle_.empty()) {
      Connection* conn = idle_.back();
      idle_.pop_back();
      holders_.push_back(std::this_thread::get_id());
      finish_wait();
      lock.unlock();
      return std::make_shared<Lease>(shared_from_this(), conn);
    }
    if (max_open_ == 0 || open_ < max_open_) {
      ++open_;
      holders_.push_back(std::this_thread::get_id());
      finish_wait();
      lock.unlock();
      Result<sqlite3*> db = OpenConnection();
      if (!db.ok()) {
        lock.lock();
        --open_;
        holders_.erase(std::find(holders_.begin(), holders_.end(), std::this_thread::get_id()));
        cv_.notify_all();
        return db.error();
      }
      return std::make_shared<Lease>(shared_from_this(), new Connection(*db));
    }
    // Every connection is in use. If this thread holds all of them it
    // would wait for itself forever.
    auto mine = std::count(holders_.begin(), holders_.end(), std::this_thread::get_id());
    if (mine >= max_open_) {
      finish_wait();
      return ErrPoolHeldByCaller;
    }
    if (!waited) {
      waited = true;
      ++wait_count_;
      wait_start = base::SystemClock().Now();
    }
    cv_.wait(lock, ctx.stop_token(), [&] {
      return closed_ || !idle_.empty() || (max_open_ == 0 || open_ < max_open_);
    });
    if (ctx.Done()) {
      finish_wait();
      return ctx.Err();
    }
  }
}

void PoolImpl::Return(Connection* conn, std::thread::id holder, bool reusable) {
  bool close = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find(holders_.begin(), holders_.end(), holder);
    if (it == holders_.end()) it = holders_.begin();  // never: every lease has its entry
    if (it != holders_.end()) holders_.erase(it);
    if (!reusable || closed_ || static_cast<int>(idle_.size()) >= max_idle_ || (max_open_ > 0 && open_ > max_open_)) {
      close = true;
      --open_;
    } else {
      idle_.push_back(conn);
    }
    cv_.notify_all();
  }
  if (close) CloseConnection(conn);
}

}  // namespace internal

// ---- Stmt ----

Stmt::Stmt(sqlite3_stmt* stmt, std::string key, std::shared_ptr<internal::Lease> lease,
           std::shared_ptr<internal::ScopeState> scope, Context ctx)
    : stmt_(stmt), key_(std::move(key)), lease_(std::move(lease)), scope_(std::move(scope)), ctx_(std::move(ctx)) {}

Stmt::Stmt(Stmt&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      key_(std::move(other.key_)),
      lease_(std::move(other.lease_)),
      scope_(std::move(other.scope_)),
      ctx_(other.ctx_),
      done_(other.done_) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    Release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    key_ = std::move(other.key_);
    lease_ = std::move(other.lease_);
    scope_ = std::move(other.scope_);
    ctx_ = other.ctx_;
    done_ = other.done_;
  }
  return *this;
}

Stmt::~Stmt() {
  Release();
  // lease_ goes after the statement: the connection returns only when no
  // statement of it is left.
}

void Stmt::Release() {
  sqlite3_stmt* st = std::exchange(stmt_, nullptr);
  if (st == nullptr) return;
  if (!lease_) {
    sqlite3_finalize(st);
    return;
  }
  // Reset ends the statement's read (or write) of the database, so a cached
  // statement keeps no lock; its result repeats the last step's error.
  (void)sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  lease_->stmts().Put(std::move(key_), st);
}

Error Stmt::CheckUsable() const {
  if (stmt_ == nullptr) return base::NewError("store: statement is not prepared");
  if (scope_ && scope_->ended.load()) return ErrTxDone;
  return {};
}

Error Stmt::Bind(int index, const Arg& value) { return BindAs(index, value, true); }

Error Stmt::BindAs(int index, const Arg& value, bool copy) {
  BASE_RETURN_IF_ERROR(CheckUsable());
  sqlite3_destructor_type keep = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
  int rc = SQLITE_OK;
  switch (value.kind()) {
    case Arg::Kind::kNull:
      rc = sqlite3_bind_null(stmt_, index);
      break;
    case Arg::Kind::kInt:
      rc = sqlite3_bind_int64(stmt_, index, value.int_value());
      break;
    case Arg::Kind::kDouble:
      rc = sqlite3_bind_double(stmt_, index, value.double_value());
      break;
    case Arg::Kind::kText:
      // SQLite binds a null pointer as NULL; an empty view without storage is
      // still the empty text.
      rc = sqlite3_bind_text64(stmt_, index, value.bytes().data() ? value.bytes().data() : "",
                               value.bytes().size(), keep, SQLITE_UTF8);
      break;
    case Arg::Kind::kBlob:
      // A zero-length blob is still a blob, not NULL.
      rc = value.bytes().empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                                 : sqlite3_bind_blob64(stmt_, index, value.bytes().data(), value.bytes().size(), keep);
      break;
  }
  if (rc != SQLITE_OK) return LastError(sqlite3_db_handle(stmt_), rc);
  return {};
}

Error Stmt::BindAll(Args args) { return BindAllAs(args, true); }

Error Stmt::BindAllUncopied(Args args) { return BindAllAs(args, false); }

Error Stmt::BindAllAs(Args args, bool copy) {
  BASE_RETURN_IF_ERROR(CheckUsable());
  int want = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<int>(args.size()) != want) {
    return base::Errorf("store: statement takes {} arguments, got {}", want, args.size());
  }
  int i = 1;
  for (const Arg& a : args) BASE_RETURN_IF_ERROR(BindAs(i++, a, copy));
  return {};
}

Error Stmt::ClearBindings() {
  BASE_RETURN_IF_ERROR(CheckUsable());
  sqlite3_clear_bindings(stmt_);
  return {};
}

Result<bool> Stmt::Step() {
  BASE_RETURN_IF_ERROR(CheckUsable());
  if (done_) return false;
  const Context* scope_ctx = (scope_ && scope_->ctx) ? &*scope_->ctx : nullptr;
  if (ctx_.Done()) return ctx_.Err();
  if (scope_ctx != nullptr && scope_ctx->Done()) return scope_ctx->Err();
  sqlite3* db = sqlite3_db_handle(stmt_);
  ProgressGuard guard(db, &ctx_, scope_ctx);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    done_ = true;
    return false;
  }
  Error err = guard.Failure(rc);
  // Release the statement's locks at once; the error stays the step's.
  sqlite3_reset(stmt_);
  done_ = true;
  return err;
}

Error Stmt::Reset() {
  BASE_RETURN_IF_ERROR(CheckUsable());
  done_ = false;
  int rc = sqlite3_reset(stmt_);
  // sqlite3_reset repeats the last step's error, which Step already gave.
  (void)rc;
  return {};
}

Result<ExecResult> Stmt::Run() {
  while (true) {
    BASE_TRY(bool row, Step());
    if (!row) break;
  }
  sqlite3* db = sqlite3_db_handle(stmt_);
  return ExecResult{sqlite3_changes64(db), sqlite3_last_insert_rowid(db)};
}

int Stmt::ColumnCount() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }
std::string Stmt::ColumnName(int col) const {
  const char* n = stmt_ ? sqlite3_column_name(stmt_, col) : nullptr;
  return n ? n : "";
}
static_assert(SQLITE_INTEGER == 1 && SQLITE_FLOAT == 2 && SQLITE_TEXT == 3 && SQLITE_BLOB == 4 && SQLITE_NULL == 5);
Stmt::Type Stmt::ColumnType(int col) const { return static_cast<Type>(sqlite3_column_type(stmt_, col)); }

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Stmt::Int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::Double(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}
std::string_view Stmt::TextView(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string_view(reinterpret_cast<const char*>(p), n) : std::string_view();
}
std::string_view Stmt::BlobView(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string_view(static_cast<const char*>(p), n) : std::string_view();
}
std::string Stmt::Blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(static_cast<const char*>(p), n) : std::string();
}
std::optional<int64_t> Stmt::OptInt64(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int64(col);
}
std::optional<std::string> Stmt::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}
std::optional<bool> Stmt::OptBool(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Bool(col);
}
std::string Stmt::SQL() const {
  const char* s = stmt_ ? sqlite3_sql(stmt_) : nullptr;
  return s ? s : "";
}

// ---- SQLiteQueryer helpers ----

Result<ExecResult> SQLiteQueryer::Exec(const Context& ctx, std::string_view sql, Args args) {
  BASE_TRY(Stmt st, Prepare(ctx, sql));
  BASE_RETURN_IF_ERROR(st.BindAll(args));
  return st.Run();
}

Result<Stmt> SQLiteQueryer::Query(const Context& ctx, std::string_view sql, Args args) {
  BASE_TRY(Stmt st, Prepare(ctx, sql));
  BASE_RETURN_IF_ERROR(st.BindAll(args));
  return st;
}

Result<Stmt> SQLiteQueryer::QueryRow(const Context& ctx, std::string_view sql, Args args) {
  BASE_TRY(Stmt st, Query(ctx, sql, args));
  BASE_TRY(bool row, st.Step());
  if (!row) return ErrNoRows;
  return st;
}

namespace {

Result<Stmt> PrepareOn(const std::shared_ptr<internal::Lease>& lease, std::shared_ptr<internal::ScopeState> scope,
                       const Context& ctx, std::string_view sql);

bool OnlySeparators(std::string_view rest) {
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c == ';' || c == ' ' || c == '\n' || c == '\t' || c == '\r'; });
}

}  // namespace

// Stmt's constructor is private; a static member reaches it.
class StmtFactory {
 public:
  static Stmt Make(sqlite3_stmt* s, std::string key, std::shared_ptr<internal::Lease> lease,
                   std::shared_ptr<internal::ScopeState> scope, const Context& ctx) {
    return Stmt(s, std::move(key), std::move(lease), std::move(scope), ctx);
  }
};

namespace {

Result<Stmt> PrepareOn(const std::shared_ptr<internal::Lease>& lease, std::shared_ptr<internal::ScopeState> scope,
                       const Context& ctx, std::string_view sql) {
  if (scope && scope->ended.load()) return ErrTxDone;
  if (ctx.Done()) return ctx.Err();
  std::string key;
  if (sqlite3_stmt* cached = lease->stmts().Take(sql, &key)) {
    return StmtFactory::Make(cached, std::move(key), lease, std::move(scope), ctx);
  }
  sqlite3* db = lease->db();
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  {
    // A fresh connection reads the schema here, under the first lock.
    const Context* scope_ctx = (scope && scope->ctx) ? &*scope->ctx : nullptr;
    ProgressGuard guard(db, &ctx, scope_ctx);
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, &tail);
    lease->pool().CountPrepare();
    if (rc != SQLITE_OK) return guard.Failure(rc);
  }
  if (st == nullptr) return base::NewError("store: empty statement");
  if (tail != nullptr && !OnlySeparators(std::string_view(tail, sql.data() + sql.size() - tail))) {
    sqlite3_finalize(st);
    return base::NewError("store: more than one statement given to prepare; use ExecScript");
  }
  return StmtFactory::Make(st, std::string(sql), lease, std::move(scope), ctx);
}

Error ScriptOn(const std::shared_ptr<internal::Lease>& lease, const std::shared_ptr<internal::ScopeState>& scope,
               const Context& ctx, std::string_view sql) {
  if (scope && scope->ended.load()) return ErrTxDone;
  const Context* scope_ctx = (scope && scope->ctx) ? &*scope->ctx : nullptr;
  return ExecOn(lease->db(), &ctx, scope_ctx, sql);
}

}  // namespace

// ---- Pool ----

Result<Pool> Pool::Open(std::string_view dsn) {
  internal::DSN parsed;
  size_t q = dsn.find('?');
  std::string_view name = dsn.substr(0, q);
  std::string kept;  // parameters other than _pragma, for a file: URI
  if (q != std::string_view::npos) {
    std::string_view query = dsn.substr(q + 1);
    while (!query.empty()) {
      size_t amp = query.find('&');
      std::string_view part = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view key = part.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (key == "_pragma") {
        BASE_TRY(std::string pragma, Unescape(value));
        if (pragma.empty() || pragma.find(';') != std::string::npos) {
          return base::Errorf("store: invalid _pragma parameter {}", base::Quote(pragma));
        }
        parsed.pragmas.push_back(std::move(pragma));
      } else {
        if (!kept.empty()) kept.push_back('&');
        kept.append(part);
      }
    }
  }
  parsed.filename = std::string(name);
  if (name.starts_with("file:") && !kept.empty()) parsed.filename += "?" + kept;
  return Pool(std::make_shared<internal::PoolImpl>(std::move(parsed)));
}

void Pool::SetMaxOpenConns(int n) {
  if (impl_) impl_->SetMaxOpen(n);
}
void Pool::SetWriter() {
  if (impl_) impl_->SetWriter();
}
void Pool::SetMaxIdleConns(int n) {
  if (impl_) impl_->SetMaxIdle(n);
}
PoolStats Pool::Stats() const { return impl_ ? impl_->Stats() : PoolStats{}; }

Result<std::shared_ptr<internal::Lease>> Pool::Acquire(const Context& ctx) const {
  if (!impl_) return ErrPoolClosed;
  return impl_->Acquire(ctx);
}

Result<Stmt> Pool::Prepare(const Context& ctx, std::string_view sql) {
  BASE_TRY(auto lease, Acquire(ctx));
  return PrepareOn(lease, nullptr, ctx, sql);
}

Error Pool::ExecScript(const Context& ctx, std::string_view sql) {
  BASE_TRY(auto lease, Acquire(ctx));
  return ScriptOn(lease, nullptr, ctx, sql);
}

Result<Conn> Pool::Dedicated(const Context& ctx) {
  BASE_TRY(auto lease, Acquire(ctx));
  return Conn(std::move(lease));
}

Result<Tx> Pool::Begin(const Context& ctx) {
  BASE_TRY(auto lease, Acquire(ctx));
  BASE_RETURN_IF_ERROR(ExecOn(lease->db(), &ctx, nullptr, lease->BeginStatement()));
  return Tx(std::move(lease), ctx);
}

Error Pool::Ping(const Context& ctx) {
  BASE_TRY(auto lease, Acquire(ctx));
  return {};
}

Error Pool::Close() {
  if (!impl_) return {};
  return impl_->Close();
}

// ---- Conn ----

Conn::Conn(std::shared_ptr<internal::Lease> lease)
    : lease_(std::move(lease)), scope_(std::make_shared<internal::ScopeState>()) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Release();
    lease_ = std::move(other.lease_);
    scope_ = std::move(other.scope_);
  }
  return *this;
}

Conn::~Conn() { Release(); }

void Conn::Release() {
  if (scope_) scope_->ended.store(true);
  lease_.reset();
}

Result<Stmt> Conn::Prepare(const Context& ctx, std::string_view sql) {
  if (!lease_) return ErrTxDone;
  return PrepareOn(lease_, scope_, ctx, sql);
}

Error Conn::ExecScript(const Context& ctx, std::string_view sql) {
  if (!lease_) return ErrTxDone;
  return ScriptOn(lease_, scope_, ctx, sql);
}

Result<Tx> Conn::Begin(const Context& ctx) {
  if (!lease_) return ErrTxDone;
  BASE_RETURN_IF_ERROR(ScriptOn(lease_, scope_, ctx, lease_->BeginStatement()));
  return Tx(lease_, ctx);
}

// ---- Tx ----

Tx::Tx(std::shared_ptr<internal::Lease> lease, Context ctx)
    : lease_(std::move(lease)), scope_(std::make_shared<internal::ScopeState>()), ctx_(std::move(ctx)) {
  scope_->ctx = ctx_;
}

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    if (!done()) (void)End(false);
    lease_ = std::move(other.lease_);
    scope_ = std::move(other.scope_);
    ctx_ = other.ctx_;
  }
  return *this;
}

Tx::~Tx() {
  if (!done()) (void)End(false);
}

bool Tx::done() const { return !scope_ || scope_->ended.load(); }

Result<Stmt> Tx::Prepare(const Context& ctx, std::string_view sql) {
  if (done()) return ErrTxDone;
  return PrepareOn(lease_, scope_, ctx, sql);
}

Error Tx::ExecScript(const Context& ctx, std::string_view sql) {
  if (done()) return ErrTxDone;
  return ScriptOn(lease_, scope_, ctx, sql);
}

Error Tx::Commit() { return End(true); }
Error Tx::Rollback() { return End(false); }

Error Tx::End(bool commit) {
  if (done()) return ErrTxDone;
  // Statements of this transaction fail from here on.
  scope_->ended.store(true);
  sqlite3* db = lease_->db();
  Error result;
  if (commit && ctx_.Done()) {
    result = ctx_.Err();
    commit = false;
  }
  if (commit) {
    result = ExecOn(db, nullptr, nullptr, "COMMIT");
    if (result && sqlite3_get_autocommit(db) == 0) (void)ExecOn(db, nullptr, nullptr, "ROLLBACK");
  } else if (sqlite3_get_autocommit(db) == 0) {
    // SQLite may already have rolled back by itself after some errors.
    Error err = ExecOn(db, nullptr, nullptr, "ROLLBACK");
    if (!result) result = err;
  }
  lease_.reset();
  return result;
}

}  // namespace orveldrive::store
