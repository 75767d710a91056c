/*
 * Runs the SQLite store against real databases and checks results, error values and pool counters.
 * In-memory databases serve the tests that need one connection; temporary files serve those where
 * two connections must see the same data. Lock tests pair a VFS that counts refused shared locks
 * with a raw connection that holds the file, so threads meet at observed events instead of guessed
 * delays. The statement cache tests read the pool's count of compiled statements before and after
 * a step and judge the difference. Most checks of a released connection or statement depend on C++
 * scopes ending, so the inner braces are part of the tests.
 */
#include "orvel-drive/client/internal/store/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <mutex>
#include <thread>

#include "orvel-drive/client/internal/store/test_util.h"

namespace orveldrive::store {
namespace {

using namespace std::chrono_literals;
using testutil::MustExec;
using testutil::QueryInt;

// Each ":memory:" connection in SQLite is a database of its own, so callers pass max_open 1 with
// that name; a second connection would not see the tables the first one made. The checks here are
// EXPECT because ASSERT needs a function that returns void.
Pool OpenPool(const std::string& dsn, int max_open) {
  auto pool = Pool::Open(dsn);
  EXPECT_TRUE(pool.ok()) << pool.error().text();
  pool->SetMaxOpenConns(max_open);
  return *pool;
}

TEST(SQLiteTest, BindsAndReadsEveryType) {
  Pool pool = OpenPool(":memory:", 1);
  MustExec(pool, "CREATE TABLE t(i INTEGER, d REAL, s TEXT, b BLOB, n TEXT)");
  std::optional<std::string> none;
  std::optional<int64_t> some = 5;
  // Values chosen to break lossy binding: 1 << 40 does not fit in 32 bits, the text and the blob
  // hold NUL bytes that a strlen would stop at, and the disengaged optional must arrive as NULL.
  auto r = pool.Exec("INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                     {int64_t{1} << 40, 2.5, std::string("x\0y", 3), Blob{std::string_view("\0\1", 2)}, none});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->rows_affected, 1);
  EXPECT_EQ(r->last_insert_id, 1);
  // The bool goes into a TEXT column, whose affinity stores the number 1 as the text "1"; the
  // second row is read back that way below.
  ASSERT_TRUE(pool.Exec("INSERT INTO t(i, s) VALUES (?, ?)", {some, true}).ok());

  auto st = pool.Query("SELECT i, d, s, b, n, typeof(b) FROM t ORDER BY rowid");
  ASSERT_TRUE(st.ok());
  // Step gives a result holding a bool, true for a row and false for the end, so the star is
  // needed: without it the test would look at success, not at whether a row came.
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->Int64(0), int64_t{1} << 40);
  EXPECT_EQ(st->Double(1), 2.5);
  EXPECT_EQ(st->Text(2), std::string("x\0y", 3));
  EXPECT_EQ(st->Blob(3), std::string("\0\1", 2));
  EXPECT_EQ(st->OptText(4), std::nullopt);
  EXPECT_EQ(st->Text(5), "blob");
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->OptInt64(0), 5);
  EXPECT_EQ(st->Text(2), "1");
  EXPECT_FALSE(*st->Step());
  EXPECT_FALSE(*st->Step());  // stays done until reset
  // Calls that return a bare error are true on failure, so ASSERT_FALSE here means that the reset
  // succeeded.
  ASSERT_FALSE(st->Reset());
  EXPECT_TRUE(*st->Step());
}

// Empty texts stay texts whatever their storage: a view without a buffer
// must not turn into NULL.
TEST(SQLiteTest, EmptyTextIsNotNull) {
  Pool pool = OpenPool(":memory:", 1);
  MustExec(pool, "CREATE TABLE t(s TEXT NOT NULL)");
  std::string empty;
  // Four sources of an empty text: a view whose data pointer is null, a literal, an empty string
  // and an engaged optional. Each inserts one row, and NOT NULL makes the insert fail if one of
  // them is bound as NULL.
  for (const Arg& a : {Arg(std::string_view()), Arg(""), Arg(empty), Arg(std::optional<std::string>(""))}) {
    auto r = pool.Exec("INSERT INTO t VALUES (?)", {a});
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  EXPECT_EQ(QueryInt(pool, "SELECT count(*) FROM t WHERE s = '' AND typeof(s) = 'text'"), 4);
}

// A statement rebound row by row without copies writes each row's own
// bytes, keeps empty texts and blobs apart from NULL, and goes back to the
// cache without its bindings once the rows' buffers are gone.
TEST(SQLiteTest, UncopiedBindingsWriteEachRow) {
  Pool pool = OpenPool(":memory:", 1);
  MustExec(pool, "CREATE TABLE t(k INTEGER, s TEXT, b BLOB)");
  {
    // Declared before the statement, so it is destroyed after it: the uncopied buffers stay valid
    // for as long as the statement is in this scope. The first text is long enough to live on the
    // heap, the others are short or empty.
    std::vector<std::pair<std::string, std::string>> rows = {
        {"a long text that does not fit in a small string", std::string("\0\1", 2)}, {"", ""}, {"x", "y"}};
    auto st = pool.Prepare("INSERT INTO t VALUES (?, ?, ?)");
    ASSERT_TRUE(st.ok());
    for (size_t i = 0; i < rows.size(); ++i) {
      // The statement refers to the bytes in rows[i] without a copy, so they must stay unchanged
      // until Run is through. Run comes before Reset, and Reset before the next bind, because
      // SQLite refuses to bind to a statement that was stepped and not reset.
      ASSERT_FALSE(st->BindAllUncopied({static_cast<int>(i), rows[i].first, Blob{rows[i].second}}));
      ASSERT_TRUE(st->Run().ok());
      ASSERT_FALSE(st->Reset());
    }
    // Two values for three parameters; here EXPECT_TRUE means that an error came back.
    EXPECT_TRUE(st->BindAllUncopied({1, "two"}));  // a wrong count is refused
  }
  EXPECT_EQ(QueryInt(pool, "SELECT count(*) FROM t WHERE k = 0 AND s = 'a long text that does not fit in a small "
                           "string' AND b = x'0001'"),
            1);
  EXPECT_EQ(QueryInt(pool, "SELECT count(*) FROM t WHERE k = 1 AND typeof(s) = 'text' AND s = '' AND "
                           "typeof(b) = 'blob' AND length(b) = 0"),
            1);
  EXPECT_EQ(QueryInt(pool, "SELECT count(*) FROM t WHERE k = 2 AND s = 'x' AND b = CAST('y' AS BLOB)"), 1);
  {
    auto st = pool.Prepare("INSERT INTO t VALUES (?, ?, ?)");
    ASSERT_TRUE(st.ok());
    // Parameters count from 1, while result columns count from 0. Only k is bound: had the cached
    // statement kept its old bindings, s and b would still refer to 'x' and 'y' in the destroyed
    // rows, where the query below expects NULL.
    ASSERT_FALSE(st->Bind(1, 3));
    ASSERT_TRUE(st->Run().ok());
  }
  EXPECT_EQ(QueryInt(pool, "SELECT count(*) FROM t WHERE k = 3 AND s IS NULL AND b IS NULL"), 1);
}

TEST(SQLiteTest, ErrorsCarrySQLiteMessages) {
  Pool pool = OpenPool(":memory:", 1);
  MustExec(pool, "CREATE TABLE t(k TEXT PRIMARY KEY)");
  MustExec(pool, "INSERT INTO t VALUES ('a')");
  auto dup = pool.Exec("INSERT INTO t VALUES ('a')");
  ASSERT_FALSE(dup.ok());
  // The text is SQLite's own message with nothing put before it, so callers can compare it as a
  // whole.
  EXPECT_EQ(dup.error().text(), "UNIQUE constraint failed: t.k");
  EXPECT_TRUE(IsConstraint(dup.error()));
  EXPECT_FALSE(IsBusy(dup.error()));

  auto bad = pool.Exec("SELEC 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "near \"SELEC\": syntax error");

  // A query that is valid but finds nothing is an error for QueryRow, with a value of its own that
  // callers can tell from a real failure.
  auto none = pool.QueryRow("SELECT k FROM t WHERE k = 'zz'");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(base::Is(none.error(), ErrNoRows));

  // Prepare takes a single statement and refuses text after it, instead of silently dropping the
  // second SELECT. Scripts go through MustScript.
  auto two = pool.Prepare("SELECT 1; SELECT 2");
  EXPECT_FALSE(two.ok());
  auto args = pool.Exec("SELECT ?", {1, 2});
  ASSERT_FALSE(args.ok());
  // This message comes from the store, which compares the number of values with the number of
  // parameters.
  EXPECT_EQ(args.error().text(), "store: statement takes 1 arguments, got 2");
}

TEST(SQLiteTest, PragmasOfTheNameRunOnEveryConnection) {
  testutil::TempDir dir;
  std::string path = dir.File("p.db");
  Pool pool = OpenPool(path + "?_pragma=foreign_keys%281%29&_pragma=query_only(1)", 2);
  EXPECT_EQ(QueryInt(pool, "PRAGMA foreign_keys"), 1);
  auto w = pool.Exec("CREATE TABLE t(x)");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text(), "attempt to write a readonly database");
  // The file name itself carries no parameters.
  EXPECT_TRUE(std::filesystem::exists(path));

  EXPECT_FALSE(Pool::Open(path + "?_pragma=%zz").ok());
  EXPECT_FALSE(Pool::Open(path + "?_pragma=a;DROP TABLE x").ok());
}

TEST(SQLiteTest, PoolStatementsHoldTheirConnection) {
  Pool pool = OpenPool(":memory:", 1);
  MustExec(pool, "CREATE TABLE t(x)");
  {
    // The open statement takes the pool's one connection until it is destroyed at the closing
    // brace.
    auto st = pool.Query("SELECT x FROM t");
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(pool.Stats().in_use, 1);
    // Same thread, every connection held: refused at once, not a hang.
    auto again = pool.Exec("INSERT INTO t VALUES (1)");
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(base::Is(again.error(), ErrPoolHeldByCaller));
  }
  // The statement's end returned the connection without closing it. Closing would have destroyed
  // the in-memory database, and the count from t below would fail for want of the table.
  EXPECT_EQ(pool.Stats().in_use, 0);
  EXPECT_EQ(pool.Stats().idle, 1);
  // The in-memory database lives on in the idle connection.
  EXPECT_EQ(QueryInt(pool, "SELECT count(*) FROM t"), 0);
}

TEST(SQLiteTest, WaitForConnectionEndsWithContext) {
  Pool pool = OpenPool(":memory:", 1);
  auto held = pool.Dedicated(base::Context::Background());
  ASSERT_TRUE(held.ok());
  std::promise<base::Error> got;
  // The wait has to happen on another thread: this one holds the connection, and a call from it
  // would be refused with ErrPoolHeldByCaller instead of waiting.
  std::thread other([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
    got.set_value(pool.Exec(ctx, "SELECT 1").error());
  });
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(base::Is(fut.get(), base::DeadlineExceeded));
  other.join();
  EXPECT_EQ(pool.Stats().wait_count, 1);

  // A waiter gets the connection once it is given back.
  std::thread waiter([&] { EXPECT_EQ(QueryInt(pool, "SELECT 7"), 7); });
  // Gives the waiter time to queue up. The outcome does not hang on it: a waiter that starts late
  // finds the connection already free and still reads 7.
  std::this_thread::sleep_for(20ms);
  held->Release();
  waiter.join();
}

TEST(SQLiteTest, RunningStatementIsInterruptedByContext) {
  Pool pool = OpenPool(":memory:", 1);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  // The recursion has no limit and would not end by itself, so a return at all shows that the
  // deadline interrupted the running statement. The error must be the context's, not SQLite's
  // plain report of an interrupt.
  auto r = pool.Exec(ctx,
                     "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                     "SELECT count(*) FROM c");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded)) << r.error().text();
}

TEST(SQLiteTest, TransactionsCommitRollbackAndEnd) {
  Pool pool = OpenPool(":memory:", 1);
  MustExec(pool, "CREATE TABLE t(x)");
  {
    auto tx = pool.Begin(base::Context::Background());
    ASSERT_TRUE(tx.ok());
    MustExec(*tx, "INSERT INTO t VALUES (1)");
    // Prepared inside the transaction and used after it, to show that Commit also ends the
    // statements made from it.
    auto st = tx->Prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(st.ok());
    ASSERT_FALSE(tx->Commit());
    EXPECT_TRUE(base::Is(st->Step().error(), ErrTxDone));
    EXPECT_TRUE(base::Is(tx->Commit(), ErrTxDone));
    EXPECT_TRUE(base::Is(tx->Exec("SELECT 1").error(), ErrTxDone));
  }
  {
    auto tx = pool.Begin(base::Context::Background());
    ASSERT_TRUE(tx.ok());
    MustExec(*tx, "INSERT INTO t VALUES (2)");
    // Destroyed without commit: rolled back.
  }
  EXPECT_EQ(QueryInt(pool, "SELECT group_concat(x) FROM t"), 1);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto tx = pool.Begin(ctx);
  ASSERT_TRUE(tx.ok());
  MustExec(*tx, "INSERT INTO t VALUES (3)");
  cancel();
  // Once the context is cancelled, both the statement and Commit report Canceled, not ErrTxDone,
  // so the caller learns why the transaction ended.
  EXPECT_TRUE(base::Is(tx->Exec("INSERT INTO t VALUES (4)").error(), base::Canceled));
  EXPECT_TRUE(base::Is(tx->Commit(), base::Canceled));
  // Only the row 1 is left, so neither 2 nor 3 was kept. The query also needs the pool's single
  // connection while tx is still in scope, so the cancelled transaction must have given it back
  // already.
  EXPECT_EQ(QueryInt(pool, "SELECT count(*) FROM t"), 1);
}

TEST(SQLiteTest, ClosedPoolRefusesWork) {
  Pool pool = OpenPool(":memory:", 1);
  EXPECT_FALSE(pool.Ping(base::Context::Background()));
  EXPECT_FALSE(pool.Close());
  EXPECT_TRUE(base::Is(pool.Exec("SELECT 1").error(), ErrPoolClosed));
  // A default-constructed Pool has no database and answers like a closed one.
  EXPECT_TRUE(base::Is(Pool().Exec("SELECT 1").error(), ErrPoolClosed));
}

// A VFS over the default one ("observe-locks", for "file:" names with
// "vfs=observe-locks") that counts the shared locks it refused as busy, so
// that a test can act once a reader has met a held lock.
class LockObserver {
 public:
  // Creates the observer on first use, which registers the VFS, so a test must call this before it
  // opens a name with "vfs=observe-locks". The object is never deleted: SQLite keeps a pointer to
  // vfs_, and open files point to methods_.
  static LockObserver& Get() {
    static LockObserver* observer = new LockObserver;
    return *observer;
  }
  int busy_shared() {
    std::lock_guard lock(mu_);
    return busy_shared_;
  }
  // True once busy_shared() exceeds `seen`, false after 30 s without.
  bool WaitBusyShared(int seen) {
    // The caller reads the count before it starts the reader. A refusal that comes before this
    // wait begins is then not lost: with seen 2 and the count already 3, the predicate holds at
    // once.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return busy_shared_ > seen; });
  }

 private:
  LockObserver() {
    base_ = sqlite3_vfs_find(nullptr);
    // A copy of the default VFS, so file sizes and all other calls stay as they were and just
    // xOpen differs. Registering with 0 leaves the default in place for connections that do not
    // name this one.
    vfs_ = *base_;
    vfs_.zName = "observe-locks";
    vfs_.pNext = nullptr;
    vfs_.xOpen = &Open;
    sqlite3_vfs_register(&vfs_, 0);
  }
  static int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    LockObserver& self = Get();
    // The default xOpen gets base_, its own structure, not the copy. If it fails or sets no
    // methods, there is nothing to wrap and its result goes back as it is.
    int rc = self.base_->xOpen(self.base_, name, file, flags, out_flags);
    if (rc != SQLITE_OK || file->pMethods == nullptr) return rc;
    std::lock_guard lock(self.mu_);
    // The first file opened supplies the method table; the copy differs from it in xLock alone.
    // Later files share that copy, and the mutex keeps two threads from filling it at once.
    if (self.base_methods_ == nullptr) {
      self.base_methods_ = file->pMethods;
      self.methods_ = *file->pMethods;
      self.methods_.xLock = &Lock;
    }
    // The default VFS gives every file the same methods.
    if (file->pMethods == self.base_methods_) file->pMethods = &self.methods_;
    return rc;
  }
  static int Lock(sqlite3_file* file, int level) {
    LockObserver& self = Get();
    // base_methods_ is set once, before a file can be given methods_, and does not change after,
    // so it is read here without the mutex.
    int rc = self.base_methods_->xLock(file, level);
    // Counts just the shared lock, the one a reader asks for first. The result is passed on
    // unchanged, so SQLite behaves as with the default VFS.
    if (rc == SQLITE_BUSY && level == SQLITE_LOCK_SHARED) {
      std::lock_guard lock(self.mu_);
      ++self.busy_shared_;
      self.cv_.notify_all();
    }
    return rc;
  }

  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
  const sqlite3_io_methods* base_methods_ = nullptr;
  sqlite3_io_methods methods_{};
  std::mutex mu_;
  std::condition_variable cv_;
  int busy_shared_ = 0;
};

// A connection of its own that holds the exclusive lock of a WAL database
// until released.
class ExclusiveHolder {
 public:
  // Needs a database in WAL mode that has the table t. Under locking_mode=EXCLUSIVE the lock stays
  // after COMMIT, until the connection closes. The UPDATE makes a real write but leaves the values
  // alone, so a later sum is still 6. The connection uses the default VFS, so its own locks are
  // not counted by the observer.
  explicit ExclusiveHolder(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    Exec("PRAGMA synchronous=OFF; PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; UPDATE t SET x = x; COMMIT;");
  }
  ~ExclusiveHolder() { Release(); }
  void Release() {
    if (db_ != nullptr) sqlite3_close(db_);
    // Makes a second call do nothing, as when a test releases the lock and the destructor runs
    // afterwards.
    db_ = nullptr;
  }

 private:
  void Exec(const char* sql) {
    char* msg = nullptr;
    // SQLite allocates the message on failure and the caller must free it; sqlite3_free accepts
    // null, so success needs no branch.
    EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    sqlite3_free(msg);
  }
  sqlite3* db_ = nullptr;
};

// WAL mode is recorded in the file and outlasts the pool that set it. Closing that pool leaves no
// connection behind that could get in the way of the exclusive lock.
std::string CreateWALTable(const testutil::TempDir& dir) {
  std::string path = dir.File("w.db");
  Pool setup = OpenPool(path, 1);
  testutil::MustScript(setup, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);");
  EXPECT_FALSE(setup.Close());
  return path;
}

// A fresh read connection meets a lock that another connection holds on the
// file (as one that closes does for a moment): a connection that refuses
// writes waits for it to go and reads; any other reports it at once.
TEST(SQLiteTest, ReadOnlyConnectionWaitsOutAHeldLock) {
  LockObserver& observer = LockObserver::Get();
  struct Case {
    std::string name;
    std::string params;
    bool waits;
  } cases[] = {
      {"query-only", "&_pragma=query_only(1)", true},
      {"read-write", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    std::string path = CreateWALTable(dir);
    // The name has to be a "file:" URI for SQLite to take the VFS from it. The "?" is used up by
    // vfs, which is why the case's parameters begin with "&".
    Pool pool = OpenPool("file:" + path + "?vfs=observe-locks" + c.params, 1);
    ExclusiveHolder holder(path);
    // Taken after the holder has its lock and before the reader starts, so a higher count can only
    // come from this reader.
    int seen = observer.busy_shared();
    // The read blocks while this thread watches the lock, so it runs on its own thread. The 60 s
    // context also bounds the test when an ASSERT returns early, as the future's destructor waits
    // for the task.
    auto read = std::async(std::launch::async, [&] {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
      auto st = pool.QueryRow(ctx, "SELECT sum(x) FROM t");
      return st.ok() ? base::Result<int64_t>(st->Int64(0)) : base::Result<int64_t>(st.error());
    });
    ASSERT_TRUE(observer.WaitBusyShared(seen)) << "the reader never met the lock";
    if (c.waits) {
      // Released only after the reader was refused once, so a correct sum, 1 + 2 + 3 = 6, proves
      // that it waited and tried again. In the other case the holder keeps the lock, and the read
      // must end in spite of it.
      holder.Release();
      ASSERT_EQ(read.wait_for(60s), std::future_status::ready);
      auto sum = read.get();
      ASSERT_TRUE(sum.ok()) << sum.error().text();
      EXPECT_EQ(*sum, 6);
    } else {
      ASSERT_EQ(read.wait_for(60s), std::future_status::ready);
      auto sum = read.get();
      ASSERT_FALSE(sum.ok());
      EXPECT_TRUE(IsBusy(sum.error())) << sum.error().text();
      EXPECT_EQ(sum.error().text(), "database is locked");
    }
  }
}

// The wait for a held lock ends with the reader's context, with its error.
TEST(SQLiteTest, ReadOnlyWaitForALockEndsWithContext) {
  LockObserver& observer = LockObserver::Get();
  testutil::TempDir dir;
  std::string path = CreateWALTable(dir);
  Pool pool = OpenPool("file:" + path + "?vfs=observe-locks&_pragma=query_only(1)", 1);
  ExclusiveHolder holder(path);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int seen = observer.busy_shared();
  // The explicit capture of ctx is there because C++17 does not let a lambda capture a structured
  // binding by default. The lock is held through the whole test, so cancelling is what must end
  // the wait.
  auto read =
      std::async(std::launch::async, [&, &ctx = ctx] { return pool.QueryRow(ctx, "SELECT sum(x) FROM t").error(); });
  ASSERT_TRUE(observer.WaitBusyShared(seen)) << "the reader never met the lock";
  cancel();
  ASSERT_EQ(read.wait_for(60s), std::future_status::ready);
  base::Error err = read.get();
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.text();
}

TEST(SQLiteTest, ConcurrentReadersShareAPool) {
  testutil::TempDir dir;
  Pool writer = OpenPool(dir.File("c.db"), 1);
  testutil::MustScript(writer, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);");
  // Six threads share three connections, so some have to wait for their turn.
  Pool readers = OpenPool(dir.File("c.db") + "?_pragma=query_only(1)", 3);
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> bad;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        auto st = readers.QueryRow("SELECT sum(x) FROM t");
        if (!st.ok() || st->Int64(0) != 6) {
          std::lock_guard lock(mu);
          bad.push_back(st.ok() ? "sum " + std::to_string(st->Int64(0)) : st.error().text());
        }
        (void)writer.Exec("UPDATE t SET x = x WHERE x = 1");
      }
    });
  }
  for (auto& t : threads) t.join();
  // The streamed part is evaluated only if the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(bad.empty()) << bad.size() << " reads failed, the first: " << bad.front();
  EXPECT_LE(readers.Stats().open, 3);
}

// A running total over the pool; tests compare two readings and do not rely on the absolute value.
int64_t Prepared(const Pool& pool) { return pool.Stats().prepared; }

// How many statements each step compiles on one connection: a statement
// released goes back to the connection and the same text takes it again;
// one in use is never handed out twice.
TEST(SQLiteStmtCacheTest, ReusesStatementsOfTheSameText) {
  Pool pool = OpenPool(":memory:", 1);
  // One connection is held for the whole test because statements are cached per connection.
  auto conn = pool.Dedicated(base::Context::Background());
  ASSERT_TRUE(conn.ok());
  MustExec(*conn, "CREATE TABLE t(x)");
  // Two statements of one text alive at once, each with its own binding.
  auto two_live = [&](int x, int y) {
    // With three rows in t, the call (10, 20) must read 13 and 23. If both shared one statement,
    // the second binding would disturb the first result.
    auto a = conn->QueryRow("SELECT count(*) + ? FROM t", {x});
    auto b = conn->QueryRow("SELECT count(*) + ? FROM t", {y});
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->Int64(0), x + 3);
    EXPECT_EQ(b->Int64(0), y + 3);
  };
  struct Case {
    const char* name;
    std::function<void()> run;
    int64_t compiled;
  };
  // The order matters, as each case builds on the cache and the rows left by those before. A
  // trailing space makes "another text", so it compiles anew. Two live statements need two
  // compilations, and both are kept for the next case. A refused script costs one compilation
  // every time, since it is not cached.
  const Case cases[] = {
      {"first use", [&] { MustExec(*conn, "INSERT INTO t VALUES (?)", {1}); }, 1},
      {"same text again", [&] { MustExec(*conn, "INSERT INTO t VALUES (?)", {2}); }, 0},
      {"another text", [&] { MustExec(*conn, "INSERT INTO t VALUES (?) ", {3}); }, 1},
      {"two live of one text", [&] { two_live(10, 20); }, 2},
      {"both kept", [&] { two_live(30, 40); }, 0},
      {"refused script stays refused", [&] { EXPECT_FALSE(conn->Prepare("SELECT 1; SELECT 2").ok()); }, 1},
      {"refused again", [&] { EXPECT_FALSE(conn->Prepare("SELECT 1; SELECT 2").ok()); }, 1},
  };
  for (const Case& c : cases) {
    int64_t before = Prepared(pool);
    c.run();
    EXPECT_EQ(Prepared(pool) - before, c.compiled) << c.name;
  }
  // The values 1, 2 and 3 show that the reused INSERT took its new binding each time.
  EXPECT_EQ(testutil::QueryText(*conn, "SELECT group_concat(x) FROM t"), "1,2,3");
}

// A reused statement starts without bindings and without a pending row.
TEST(SQLiteStmtCacheTest, ReusedStatementStartsClean) {
  Pool pool = OpenPool(":memory:", 1);
  {
    auto st = pool.Prepare("SELECT ?1, ?2");
    ASSERT_TRUE(st.ok());
    // Leaves the scope with both parameters bound and the statement still standing on its row, the
    // state that the cache has to clear.
    ASSERT_FALSE(st->BindAll({7, "eight"}));
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->Int64(0), 7);
  }
  int64_t before = Prepared(pool);
  auto st = pool.Prepare("SELECT ?1, ?2");
  ASSERT_TRUE(st.ok());
  // Proves that this is the cached statement; with a fresh one the checks below would show
  // nothing.
  EXPECT_EQ(Prepared(pool), before);
  ASSERT_FALSE(st->Bind(1, 9));
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->Int64(0), 9);
  // The second parameter was not bound this time; a leftover binding would show "eight".
  EXPECT_TRUE(st->IsNull(1));
  EXPECT_FALSE(*st->Step());
}

// The cache keeps kStmtCacheSize statements; the least recently used goes.
TEST(SQLiteStmtCacheTest, CacheIsBounded) {
  Pool pool = OpenPool(":memory:", 1);
  auto conn = pool.Dedicated(base::Context::Background());
  ASSERT_TRUE(conn.ok());
  auto text = [](int i) { return "SELECT " + std::to_string(i); };
  // Runs kStmtCacheSize + 1 different texts, one too many. Were the size 3, the texts 0 to 3 would
  // run and 0 would be dropped, leaving 1, 2 and 3.
  for (int i = 0; i <= kStmtCacheSize; ++i) EXPECT_EQ(QueryInt(*conn, text(i)), i);
  int64_t before = Prepared(pool);
  EXPECT_EQ(QueryInt(*conn, text(kStmtCacheSize)), kStmtCacheSize);
  // The oldest survivor is checked before text(0), because compiling text(0) again pushes another
  // statement out.
  EXPECT_EQ(QueryInt(*conn, text(1)), 1);
  EXPECT_EQ(Prepared(pool), before);
  EXPECT_EQ(QueryInt(*conn, text(0)), 0);
  EXPECT_EQ(Prepared(pool), before + 1);
}

// SQLite recompiles a cached statement whose schema changed, whether the
// change came from its own connection or another one.
TEST(SQLiteStmtCacheTest, CachedStatementFollowsSchemaChanges) {
  testutil::TempDir dir;
  Pool pool = OpenPool(dir.File("s.db"), 2);
  auto mine = pool.Dedicated(base::Context::Background());
  auto other = pool.Dedicated(base::Context::Background());
  ASSERT_TRUE(mine.ok() && other.ok());
  MustExec(*mine, "CREATE TABLE t(a)");
  MustExec(*mine, "INSERT INTO t VALUES (1)");
  const char* kSelect = "SELECT * FROM t WHERE a = ?";
  struct Case {
    const char* name;
    // The connection that makes the change, or null for the case without one.
    Conn* on;
    const char* change;
    int columns;
  };
  const Case cases[] = {
      {"unchanged", nullptr, nullptr, 1},
      {"column added here", &*mine, "ALTER TABLE t ADD COLUMN b DEFAULT 2", 2},
      {"index created here", &*mine, "CREATE INDEX t_a ON t(a)", 2},
      {"column added elsewhere", &*other, "ALTER TABLE t ADD COLUMN c DEFAULT 3", 3},
      {"table created elsewhere", &*other, "CREATE TABLE u(x)", 3},
      {"index dropped elsewhere", &*other, "DROP INDEX t_a", 3},
  };
  for (const Case& c : cases) {
    if (c.on != nullptr) MustExec(*c.on, c.change);
    int64_t before = Prepared(pool);
    // The statement dies at the end of each pass, which returns it to the cache and ends its read
    // before the next case changes the schema.
    auto st = mine->QueryRow(kSelect, {1});
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().text();
    EXPECT_EQ(st->ColumnCount(), c.columns) << c.name;
    // The defaults are picked so that the last column holds its own position: a is 1, b is 2, c is
    // 3. With three columns, index 2 must read 3, which a stale column list could not give.
    EXPECT_EQ(st->Int64(c.columns - 1), c.columns) << c.name;
    // The counter covers what the store compiles, not SQLite's internal recompilation, so it must
    // stand still. The first case is left out because it compiles the text for the first time.
    if (c.on != nullptr) EXPECT_EQ(Prepared(pool), before) << c.name;
  }
}

// A statement keeps its connection after its transaction or dedicated
// connection ended: it fails with ErrTxDone, and only its destruction gives
// the connection (with the statement cached) to the next user.
TEST(SQLiteStmtCacheTest, StatementOutlivingItsScopeKeepsItsConnection) {
  Pool pool = OpenPool(":memory:", 1);
  MustExec(pool, "CREATE TABLE t(x)");
  MustExec(pool, "INSERT INTO t VALUES (5)");
  const char* kSelect = "SELECT x FROM t";
  for (bool tx : {true, false}) {
    SCOPED_TRACE(tx ? "transaction" : "dedicated connection");
    // Lives outside the inner scope, so it outlasts the transaction and the dedicated connection
    // it came from.
    std::optional<Stmt> st;
    {
      auto conn = pool.Dedicated(base::Context::Background());
      ASSERT_TRUE(conn.ok());
      if (tx) {
        auto t = conn->Begin(base::Context::Background());
        ASSERT_TRUE(t.ok());
        auto q = t->Query(kSelect);
        ASSERT_TRUE(q.ok());
        st = std::move(*q);
        ASSERT_TRUE(*st->Step());
        ASSERT_FALSE(t->Commit());
      } else {
        auto q = conn->Query(kSelect);
        ASSERT_TRUE(q.ok());
        st = std::move(*q);
        ASSERT_TRUE(*st->Step());
      }
    }
    EXPECT_TRUE(base::Is(st->Step().error(), ErrTxDone));
    EXPECT_EQ(pool.Stats().in_use, 1);
    // Read before the thread starts, so that the loop below can tell when the thread has really
    // begun to wait.
    int64_t waits = pool.Stats().wait_count;

    // Another thread waits for the connection until the statement is gone.
    std::promise<int64_t> got;
    std::thread other([&] {
      auto row = pool.QueryRow(kSelect);
      // Stands for a failed query; the table holds only 5, so -1 cannot be mistaken for a result.
      got.set_value(row.ok() ? row->Int64(0) : -1);
    });
    while (pool.Stats().wait_count == waits) std::this_thread::yield();
    int64_t before = Prepared(pool);
    st.reset();
    auto fut = got.get_future();
    EXPECT_EQ(fut.get(), 5);
    // The thread's row is destroyed only after the promise is set, so in_use may still be 1 until
    // the join.
    other.join();
    EXPECT_EQ(Prepared(pool), before);
    EXPECT_EQ(pool.Stats().in_use, 0);
  }
}

// A statement in the cache has been reset: it keeps no read transaction
// open, so a truncating checkpoint completes; a statement still reading
// blocks it.
TEST(SQLiteStmtCacheTest, CachedStatementHoldsNoReadLock) {
  testutil::TempDir dir;
  Pool pool = OpenPool(dir.File("w.db"), 2);
  testutil::MustScript(pool, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);");
  auto reader = pool.Dedicated(base::Context::Background());
  auto writer = pool.Dedicated(base::Context::Background());
  ASSERT_TRUE(reader.ok() && writer.ok());
  auto checkpoint_busy = [&] {
    MustExec(*writer, "INSERT INTO t VALUES (4)");
    return QueryInt(*writer, "PRAGMA wal_checkpoint(TRUNCATE)");
  };
  {
    // QueryRow leaves the statement on its row, so its read transaction stays open during the
    // checkpoint.
    auto st = reader->QueryRow("SELECT x FROM t");
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(checkpoint_busy(), 1);
  }
  int64_t before = Prepared(pool);
  {
    auto st = reader->QueryRow("SELECT x FROM t");
    ASSERT_TRUE(st.ok());
  }
  // The second use came from the cache, so the checkpoint that follows is tested against a
  // statement that has been reused and put back.
  EXPECT_EQ(Prepared(pool), before);
  EXPECT_EQ(checkpoint_busy(), 0);
  // A completed TRUNCATE checkpoint cuts the WAL file to zero bytes, while the reader's connection
  // is still open with its statement cached.
  EXPECT_EQ(std::filesystem::file_size(dir.File("w.db-wal")), 0u);
}

}  // namespace
}  // namespace orveldrive::store
