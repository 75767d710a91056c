#include "orvel-drive/client/internal/store/sqlite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "orvel-drive/client/internal/store/test_util.h"

namespace orveldrive::store {
namespace {

using namespace std::chrono_literals;
using testutil::MustExec;
using testutil::QueryInt;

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
  auto r = pool.Exec("INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                     {int64_t{1} << 40, 2.5, std::string("x\0y", 3), Blob{std::string_view("\0\1", 2)}, none});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->rows_affected, 1);
  EXPECT_EQ(r->last_insert_id, 1);
  ASSERT_TRUE(pool.Exec("INSERT INTO t(i, s) VALUES (?, ?)", {some, true}).ok());

  auto st = pool.Query("SELECT i, d, s, b, n, typeof(b) FROM t ORDER BY rowid");
  ASSERT_TRUE(st.ok());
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
  ASSERT_FALSE(st->Reset());
  EXPECT_TRUE(*st->Step());
}

// Empty texts stay texts whatever their storage: a view without a buffer
// must not turn into NULL.
TEST(SQLiteTest, EmptyTextIsNotNull) {
  Pool pool = OpenPool(":memory:", 1);
  MustExec(pool, "CREATE TABLE t(s TEXT NOT NULL)");
  std::string empty;
  for (const Arg& a : {Arg(std::string_view()), Arg(""), Arg(empty), Arg(std::optional<std::string>(""))}) {
    auto r = pool.Exec("INSERT INTO t VALUES (?)", {a});
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  EXPECT_EQ(QueryInt(pool, "SELECT count(*) FROM t WHERE s = '' AND typeof(s) = 'text'"), 4);
}

TEST(SQLiteTest, ErrorsCarrySQLiteMessages) {
  Pool pool = OpenPool(":memory:", 1);
  MustExec(pool, "CREATE TABLE t(k TEXT PRIMARY KEY)");
  MustExec(pool, "INSERT INTO t VALUES ('a')");
  auto dup = pool.Exec("INSERT INTO t VALUES ('a')");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().text(), "UNIQUE constraint failed: t.k");
  EXPECT_TRUE(IsConstraint(dup.error()));
  EXPECT_FALSE(IsBusy(dup.error()));

  auto bad = pool.Exec("SELEC 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "near \"SELEC\": syntax error");

  auto none = pool.QueryRow("SELECT k FROM t WHERE k = 'zz'");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(base::Is(none.error(), ErrNoRows));

  auto two = pool.Prepare("SELECT 1; SELECT 2");
  EXPECT_FALSE(two.ok());
  auto args = pool.Exec("SELECT ?", {1, 2});
  ASSERT_FALSE(args.ok());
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
    auto st = pool.Query("SELECT x FROM t");
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(pool.Stats().in_use, 1);
    // Same thread, every connection held: refused at once, not a hang.
    auto again = pool.Exec("INSERT INTO t VALUES (1)");
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(base::Is(again.error(), ErrPoolHeldByCaller));
  }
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
  std::this_thread::sleep_for(20ms);
  held->Release();
  waiter.join();
}

TEST(SQLiteTest, RunningStatementIsInterruptedByContext) {
  Pool pool = OpenPool(":memory:", 1);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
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
  EXPECT_TRUE(base::Is(tx->Exec("INSERT INTO t VALUES (4)").error(), base::Canceled));
  EXPECT_TRUE(base::Is(tx->Commit(), base::Canceled));
  EXPECT_EQ(QueryInt(pool, "SELECT count(*) FROM t"), 1);
}

TEST(SQLiteTest, ClosedPoolRefusesWork) {
  Pool pool = OpenPool(":memory:", 1);
  EXPECT_FALSE(pool.Ping(base::Context::Background()));
  EXPECT_FALSE(pool.Close());
  EXPECT_TRUE(base::Is(pool.Exec("SELECT 1").error(), ErrPoolClosed));
  EXPECT_TRUE(base::Is(Pool().Exec("SELECT 1").error(), ErrPoolClosed));
}

TEST(SQLiteTest, ConcurrentReadersShareAPool) {
  testutil::TempDir dir;
  Pool writer = OpenPool(dir.File("c.db"), 1);
  testutil::MustScript(writer, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);");
  Pool readers = OpenPool(dir.File("c.db") + "?_pragma=query_only(1)", 3);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        auto st = readers.QueryRow("SELECT sum(x) FROM t");
        if (!st.ok() || st->Int64(0) != 6) bad++;
        (void)writer.Exec("UPDATE t SET x = x WHERE x = 1");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(readers.Stats().open, 3);
}

}  // namespace
}  // namespace orveldrive::store
