// A thin, typed layer over the SQLite C API.
//
// Four pieces, all in namespace orveldrive::store:
//
//   Pool           a set of connections to one database file (like a
//                  database/sql pool): opened lazily up to a maximum, idle
//                  ones kept up to a maximum, with wait statistics. A Pool
//                  is a cheap, copyable handle; copies share the same pool.
//   Conn           one connection taken out of a pool for the caller alone
//                  (`Pool::Dedicated`), given back when the Conn is released
//                  or destroyed.
//   Tx             one transaction on one connection (`Pool::Begin`,
//                  `Conn::Begin`); it holds its connection until it commits
//                  or rolls back. A Tx destroyed while open rolls back.
//   Stmt           one prepared statement with typed binds and column reads.
//
// Pool, Conn and Tx all implement `SQLiteQueryer`, the one interface that
// data-access code takes: the code runs wherever its caller points it, on a
// pool, a dedicated connection or inside a transaction.
//
//   Error InsertThing(const Context& ctx, SQLiteQueryer& q, const Thing& t) {
//     return q.Exec(ctx, "INSERT INTO things(id, name) VALUES (?, ?)", {t.id, t.name}).error();
//   }
//   BASE_TRY(auto st, q.Query(ctx, "SELECT id, name FROM things WHERE id > ?", {10}));
//   while (true) {
//     BASE_TRY(bool row, st.Step());
//     if (!row) break;
//     use(st.Int64(0), st.Text(1));
//   }
//
// Connections. A statement prepared on a Pool takes one of the pool's
// connections and keeps it until the Stmt is destroyed, so keep pool
// statements short-lived (as rows in database/sql hold their connection
// until closed). Statements prepared on a Conn or Tx use that executor's
// connection; once the Conn is released or the Tx has ended they fail with
// `ErrTxDone`, and the connection goes back to its pool only after the last
// of them is destroyed.
//
// Self-deadlock guard. A thread that already holds every connection of a
// pool (for example the single writer connection, through an open Tx) and
// asks the same pool for another gets `ErrPoolHeldByCaller` at once instead
// of waiting for itself forever. Inside a transaction, always run statements
// on the transaction.
//
// Cancellation. Every operation takes a `base::Context` (overloads without
// one use Background). Waiting for a connection ends when the context ends;
// a running statement is interrupted (SQLite's progress handler checks the
// context) and the call returns the context's error. A Tx begun with a
// context is bound to it as well: once the context ends, its statements and
// its commit fail, and the transaction is rolled back.
//
// Statement cache. A released statement goes back to its connection, reset
// and with its bindings cleared, in a cache of up to `kStmtCacheSize`
// statements keyed by their exact SQL text (the least recently used is
// finalised first); preparing the same text again on that connection takes
// it instead of compiling anew. A statement in use is never shared: two live
// statements of one text on one connection are two statements. A cached
// statement holds no lock and no read transaction.
//
// Errors. Failures of SQLite itself are `SQLiteError` nodes whose text is
// SQLite's own message ("UNIQUE constraint failed: t.x", "database is
// locked"); `IsBusy` and `IsConstraint` classify them. No busy timeout is
// set: a lock held by another process is reported at once, by a writer
// pool after a few tries within `kWriteBusyWait`.
//
// Busy writers. Under the write-ahead log, a reader that meets the log's
// header while a commit rewrites it takes the log's write lock for a
// moment, and SQLite reports a writer that meets that moment as busy
// although nothing else writes. A writer pool (`SetWriter`, the ledger's
// one writer connection) therefore tries again a few times with short
// pauses, and its transactions begin with "BEGIN IMMEDIATE": they take the
// write lock as they begin, where those tries apply, and not at their
// first write, where SQLite reports a busy lock without them.
//
// Busy readers. A connection that refuses writes (the pragma query_only is
// on after the data source's pragmas) needs only the shared lock, which
// other connections withhold for moments only: a connection that closes
// takes the pending lock while it tries for the exclusive one (to
// checkpoint and remove the log when it is the last), and a log recovery
// holds its locks while it runs. Such a connection waits out a busy answer
// while the statement's contexts last, at most `kReadBusyWait` for one
// lock, instead of failing at once; when a context ends first the call
// returns the context's error.
//
// Data source names. `Pool::Open` takes a file name (or ":memory:" or a
// "file:" URI) optionally followed by "?" and query parameters. Every
// "_pragma=" parameter (URL-escaped, e.g. "_pragma=foreign_keys%281%29") is
// run as "PRAGMA <value>" on every new connection; other parameters stay on
// a "file:" URI and are ignored for a plain name. Connections open
// read-write, create the file when missing, accept URIs and serialise
// access per connection. The ledger's collation and SQL functions are
// registered on every connection before it is handed out.
//
// Thread safety: Pool is safe for concurrent use. A Conn, a Tx and a Stmt
// belong to one task at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sentinel.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orveldrive::store {

// A failure reported by SQLite: its primary and extended result codes and
// its message.
class SQLiteError : public base::ErrorNode {
 public:
  SQLiteError(int extended_code, std::string text);
  int primary_code() const { return extended_code_ & 0xff; }
  int extended_code() const { return extended_code_; }

 private:
  int extended_code_;
};

// Longest wait of a connection that refuses writes for one busy lock.
inline constexpr base::Duration kReadBusyWait = std::chrono::seconds(5);
// Longest wait of a writer pool's connection for one busy lock.
inline constexpr base::Duration kWriteBusyWait = std::chrono::microseconds(8800);
// Most statements one connection keeps prepared for reuse.
inline constexpr int kStmtCacheSize = 64;

// SQLITE_BUSY or SQLITE_LOCKED anywhere in the chain.
bool IsBusy(const base::Error& err);
// SQLITE_CONSTRAINT anywhere in the chain.
bool IsConstraint(const base::Error& err);

// QueryRow found no row.
inline const base::Error ErrNoRows = base::NewSentinel("store: no rows in result set");
// A statement of a transaction or dedicated connection that has ended.
inline const base::Error ErrTxDone = base::NewSentinel("store: transaction has already been committed or rolled back");
// The pool was closed.
inline const base::Error ErrPoolClosed = base::NewSentinel("store: database is closed");
// The calling thread already holds every connection of the pool.
inline const base::Error ErrPoolHeldByCaller = base::NewSentinel(
    "store: the calling thread holds every connection of this pool; inside a transaction run statements on the "
    "transaction");

// Bytes bound as a BLOB (a plain string binds as TEXT).
struct Blob {
  std::string_view bytes;
};

// One value bound to a statement parameter. Built implicitly from integers,
// bool (0/1), double, text, Blob, nullptr (NULL) and std::optional of those
// (empty = NULL). Text and blob arguments are copied when bound.
class Arg {
 public:
  enum class Kind { kNull, kInt, kDouble, kText, kBlob };

  Arg(std::nullptr_t) {}
  Arg(std::nullopt_t) {}
  Arg(bool v) : kind_(Kind::kInt), i_(v ? 1 : 0) {}
  Arg(int v) : kind_(Kind::kInt), i_(v) {}
  Arg(long v) : kind_(Kind::kInt), i_(v) {}
  Arg(long long v) : kind_(Kind::kInt), i_(v) {}
  Arg(unsigned v) : kind_(Kind::kInt), i_(v) {}
  Arg(double v) : kind_(Kind::kDouble), d_(v) {}
  Arg(const char* v) : kind_(Kind::kText), s_(v) {}
  Arg(std::string_view v) : kind_(Kind::kText), s_(v) {}
  Arg(const std::string& v) : kind_(Kind::kText), s_(v) {}
  Arg(Blob v) : kind_(Kind::kBlob), s_(v.bytes) {}
  template <class T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg(nullptr)) {}

  Kind kind() const { return kind_; }
  int64_t int_value() const { return i_; }
  double double_value() const { return d_; }
  std::string_view bytes() const { return s_; }

 private:
  Kind kind_ = Kind::kNull;
  int64_t i_ = 0;
  double d_ = 0;
  std::string_view s_;
};

using Args = std::initializer_list<Arg>;

// Outcome of a statement that changes rows.
struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

namespace internal {
class Lease;
struct ScopeState;
}  // namespace internal
class StmtFactory;

// A prepared statement. Move-only; when destroyed it goes back, reset, to
// its connection's statement cache.
//
//   Step()  runs it to the next row: true when a row is ready, false when
//           done. After false, Step() again re-runs it only after Reset().
//   Reset() makes it runnable again (bindings are kept).
// Column reads take 0-based indexes and are valid after Step() returned
// true; parameter indexes are 1-based as in SQL ("?1").
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  bool valid() const { return stmt_ != nullptr; }

  base::Error Bind(int index, const Arg& value);
  // Binds args to parameters 1..n.
  base::Error BindAll(Args args);
  // As BindAll, without copying texts and blobs: their bytes must stay
  // alive and unchanged until the statement is bound again, its bindings
  // are cleared or it is destroyed. For a statement rebound row by row.
  base::Error BindAllUncopied(Args args);
  base::Error ClearBindings();

  base::Result<bool> Step();
  base::Error Reset();
  // Steps until done, discarding rows.
  base::Result<ExecResult> Run();

  // The storage class of a column's value in the current row.
  enum class Type { kInteger = 1, kFloat = 2, kText = 3, kBlob = 4, kNull = 5 };
  int ColumnCount() const;
  std::string ColumnName(int col) const;
  Type ColumnType(int col) const;
  bool IsNull(int col) const;
  int64_t Int64(int col) const;
  int Int(int col) const { return static_cast<int>(Int64(col)); }
  bool Bool(int col) const { return Int64(col) != 0; }
  double Double(int col) const;
  std::string Text(int col) const;
  std::string Blob(int col) const;
  // The same bytes without a copy, valid until the next Step, Reset or
  // column call on col that converts its type.
  std::string_view TextView(int col) const;
  std::string_view BlobView(int col) const;
  std::optional<int64_t> OptInt64(int col) const;
  std::optional<std::string> OptText(int col) const;
  std::optional<bool> OptBool(int col) const;

  // The SQL text as prepared.
  std::string SQL() const;

 private:
  // Gives the statement back to its connection's cache, or finalises it.
  void Release();

  friend class StmtFactory;
  friend class Pool;
  friend class Conn;
  friend class Tx;
  Stmt(sqlite3_stmt* stmt, std::string key, std::shared_ptr<internal::Lease> lease,
       std::shared_ptr<internal::ScopeState> scope, base::Context ctx);
  base::Error CheckUsable() const;
  base::Error BindAs(int index, const Arg& value, bool copy);
  base::Error BindAllAs(Args args, bool copy);

  sqlite3_stmt* stmt_ = nullptr;
  std::string key_;  // the text it was prepared from, its cache key
  std::shared_ptr<internal::Lease> lease_;
  std::shared_ptr<internal::ScopeState> scope_;  // null for pool statements
  base::Context ctx_ = base::Context::Background();
  bool done_ = false;  // last Step() returned false
};

// Statement execution and queries, offered alike by a Pool, a Conn and a
// Tx. Data-access code takes a `SQLiteQueryer&` and never the ledger
// handle, so the same code runs inside and outside a transaction.
class SQLiteQueryer {
 public:
  virtual ~SQLiteQueryer() = default;

  // Prepares one statement (trailing text after the first statement is an
  // error).
  virtual base::Result<Stmt> Prepare(const base::Context& ctx, std::string_view sql) = 0;
  // Runs a script of statements without parameters, one after another.
  virtual base::Error ExecScript(const base::Context& ctx, std::string_view sql) = 0;

  // Prepares, binds and runs one statement to its end.
  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql, Args args = {});
  // Prepares and binds one statement; the caller steps through its rows.
  base::Result<Stmt> Query(const base::Context& ctx, std::string_view sql, Args args = {});
  // As Query, stepped to its first row; ErrNoRows when there is none.
  base::Result<Stmt> QueryRow(const base::Context& ctx, std::string_view sql, Args args = {});

  // The same with a Background context.
  base::Result<Stmt> Prepare(std::string_view sql) { return Prepare(base::Context::Background(), sql); }
  base::Error ExecScript(std::string_view sql) { return ExecScript(base::Context::Background(), sql); }
  base::Result<ExecResult> Exec(std::string_view sql, Args args = {}) {
    return Exec(base::Context::Background(), sql, args);
  }
  base::Result<Stmt> Query(std::string_view sql, Args args = {}) {
    return Query(base::Context::Background(), sql, args);
  }
  base::Result<Stmt> QueryRow(std::string_view sql, Args args = {}) {
    return QueryRow(base::Context::Background(), sql, args);
  }
};

class Tx;

// One connection taken from a pool for the caller alone.
class Conn final : public SQLiteQueryer {
 public:
  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&&) noexcept;
  ~Conn() override;

  using SQLiteQueryer::ExecScript;
  using SQLiteQueryer::Prepare;
  base::Result<Stmt> Prepare(const base::Context& ctx, std::string_view sql) override;
  base::Error ExecScript(const base::Context& ctx, std::string_view sql) override;

  // Begins a transaction on this connection (deferred unless of a writer
  // pool). While it is open the Conn must not be used directly.
  base::Result<Tx> Begin(const base::Context& ctx);
  // Gives the connection back (once every statement of it is gone).
  void Release();

 private:
  friend class Pool;
  Conn(std::shared_ptr<internal::Lease> lease);
  std::shared_ptr<internal::Lease> lease_;
  std::shared_ptr<internal::ScopeState> scope_;
};

// One transaction. Commit or Rollback ends it; destroying an open Tx rolls
// it back.
class Tx final : public SQLiteQueryer {
 public:
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) noexcept;
  ~Tx() override;

  using SQLiteQueryer::ExecScript;
  using SQLiteQueryer::Prepare;
  base::Result<Stmt> Prepare(const base::Context& ctx, std::string_view sql) override;
  base::Error ExecScript(const base::Context& ctx, std::string_view sql) override;

  // Commits. When the Tx's context has ended, rolls back and returns the
  // context's error; a failed COMMIT is rolled back and returned.
  base::Error Commit();
  // Rolls back; ErrTxDone when already ended.
  base::Error Rollback();
  bool done() const;
  // The context the transaction was begun with.
  const base::Context& context() const { return ctx_; }

 private:
  friend class Pool;
  friend class Conn;
  Tx(std::shared_ptr<internal::Lease> lease, base::Context ctx);
  base::Error End(bool commit);
  std::shared_ptr<internal::Lease> lease_;
  std::shared_ptr<internal::ScopeState> scope_;
  base::Context ctx_ = base::Context::Background();
};

// Cumulative statistics of a pool.
struct PoolStats {
  int max_open = 0;  // 0 = unlimited
  int open = 0;      // connections open (in use + idle)
  int in_use = 0;
  int idle = 0;
  int64_t wait_count = 0;     // acquisitions that had to wait
  base::Duration wait_duration{};  // total time spent waiting
  int64_t prepared = 0;       // statements compiled (not taken from a cache)
};

namespace internal {
class PoolImpl;
}

class Pool final : public SQLiteQueryer {
 public:
  // An empty handle; every operation fails with ErrPoolClosed.
  Pool() = default;
  // Parses the data source name and prepares the pool; connections open
  // lazily. A malformed "_pragma" value fails here.
  static base::Result<Pool> Open(std::string_view dsn);

  explicit operator bool() const { return impl_ != nullptr; }
  // Same underlying pool.
  friend bool operator==(const Pool& a, const Pool& b) { return a.impl_ == b.impl_; }

  // Makes this the writer pool (see Busy writers above); before its first
  // connection opens.
  void SetWriter();
  // Limits; as database/sql: a max_idle above max_open is lowered to it.
  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  PoolStats Stats() const;

  using SQLiteQueryer::ExecScript;
  using SQLiteQueryer::Prepare;
  base::Result<Stmt> Prepare(const base::Context& ctx, std::string_view sql) override;
  base::Error ExecScript(const base::Context& ctx, std::string_view sql) override;

  // Takes a connection for the caller alone, waiting while ctx lasts.
  base::Result<Conn> Dedicated(const base::Context& ctx);
  // Begins a transaction on a connection of the pool, bound to ctx
  // (deferred unless this is a writer pool).
  base::Result<Tx> Begin(const base::Context& ctx);
  // Opens (or reuses) a connection and gives it back.
  base::Error Ping(const base::Context& ctx);
  // Closes idle connections now and the others when they come back; later
  // calls fail with ErrPoolClosed. Returns the first close error.
  base::Error Close();

 private:
  explicit Pool(std::shared_ptr<internal::PoolImpl> impl) : impl_(std::move(impl)) {}
  base::Result<std::shared_ptr<internal::Lease>> Acquire(const base::Context& ctx) const;
  std::shared_ptr<internal::PoolImpl> impl_;
};

}  // namespace orveldrive::store
