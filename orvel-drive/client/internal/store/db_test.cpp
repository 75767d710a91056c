// The ledger handle: transactions, read routing, close, crash safety and
// locks held by other processes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/failpoint.h"
#include "orvel-drive/client/internal/store/db.h"
#include "orvel-drive/client/internal/store/local_path.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/test_util.h"

namespace orveldrive::store {
namespace {

using namespace std::chrono_literals;
using testutil::MustExec;
using testutil::MustOpen;
using testutil::QueryInt;
using testutil::QueryText;
using testutil::TempDir;

// Takes the queryer rather than a handle, so the same insert runs on a `Tx` and on a `Pool`. The
// volume is fixed to '1', which the queue-counter queries and the profiled call below rely on.
base::Error InsertUpload(SQLiteQueryer& q, const std::string& op_id, const std::string& path) {
  return q.Exec("INSERT INTO pending_uploads(op_id, client_op_id, volume_id, op, kind, logical_path, state, "
                "retry_count, created_at, updated_at) VALUES (?, ?, '1', 'upsert', 'file', ?, 'dirty', 0, 1, 1)",
                {op_id, op_id, path})
      .error();
}

// Counts on the writer pool, so call it only outside a transaction: from inside `fn` the same
// thread already holds that connection and the query would fail.
int64_t Uploads(DB& db) {
  Pool w = db.SQL();
  return QueryInt(w, "SELECT count(*) FROM pending_uploads");
}

TEST(DBTest, WithTxCommitsOrLeavesNoTrace) {
  auto db = MustOpen(":memory:");
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->WithTx([](Tx& tx) { return InsertUpload(tx, "u1", "a"); }));
  EXPECT_EQ(Uploads(*db), 1);

  const base::Error boom = base::NewError("dao: boom");
  base::Error err = db->WithTx([&](Tx& tx) -> base::Error {
    // The insert comes first so that the rollback has a row to remove; an error from an `fn` that
    // wrote nothing would prove little.
    BASE_RETURN_IF_ERROR(InsertUpload(tx, "u2", "b"));
    return boom;
  });
  EXPECT_EQ(err, boom);  // unchanged
  EXPECT_EQ(db->WithTx([](Tx&) { return dao::ErrNotFound; }), dao::ErrNotFound);
  // The row is in place before the throw, and the exception must both undo it and reach the caller
  // with its type intact.
  EXPECT_THROW(db->WithTx([](Tx& tx) -> base::Error {
    EXPECT_FALSE(InsertUpload(tx, "u3", "c"));
    throw std::runtime_error("crash in fn");
  }),
               std::runtime_error);
  // Only u1 is left: u2 went with the returned error and u3 with the exception.
  EXPECT_EQ(Uploads(*db), 1);
  Pool w = db->SQL();
  // Neither the rows nor what their triggers wrote remain.
  EXPECT_EQ(QueryInt(w, "SELECT count(*) FROM sync_history"), 1);
  // The counter row is kept by triggers, so it must roll back together with the uploads it counts.
  EXPECT_EQ(QueryInt(w, "SELECT pending_upload_count FROM volume_queue_stats"), 1);
  // The writer is free again after each of them.
  EXPECT_FALSE(db->WithTx([](Tx& tx) { return InsertUpload(tx, "u4", "d"); }));
  // No profile has been started here, so the call takes the ordinary `WithTx` path and its caller
  // and volume have no effect.
  EXPECT_FALSE(db->WithTxProfiledForVolume(SQLiteCaller::kApplyUpsertBatch, "1",
                                           [](Tx& tx) { return InsertUpload(tx, "u5", "e"); }));
  // u1, u4 and u5.
  EXPECT_EQ(Uploads(*db), 3);
}

TEST(DBTest, StatementThroughTheHandleInsideATransactionFailsAtOnce) {
  auto db = MustOpen(":memory:");
  base::Error inner;
  base::Error err = db->WithTx([&](Tx& tx) -> base::Error {
    BASE_RETURN_IF_ERROR(InsertUpload(tx, "u1", "a"));
    // This thread already holds the single writer connection, so waiting for it could never end;
    // the pool has to refuse the statement instead.
    Pool handle = db->SQL();
    inner = InsertUpload(handle, "u2", "b");
    // Returning the refusal hands it to the assertion below and rolls back u1 too, hence the count
    // of 0.
    return inner;
  });
  EXPECT_TRUE(base::Is(err, ErrPoolHeldByCaller));
  EXPECT_EQ(Uploads(*db), 0);
}

// Cancels at three moments: before `fn` fails, before the commit and before the transaction
// begins. Each gives a different error text, and none leaves a row.
TEST(DBTest, WithTxContextReportsCancellationThroughTheChain) {
  auto db = MustOpen(":memory:");
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // `cancel` is a structured binding, which a lambda could not capture by name before C++20; the
    // init-capture gives it an ordinary name.
    base::Error err = db->WithTxContext(ctx, [&, &cancel = cancel](Tx& tx) -> base::Error {
      BASE_RETURN_IF_ERROR(InsertUpload(tx, "u1", "a"));
      cancel();
      return base::NewError("dao: boom");
    });
    EXPECT_TRUE(base::Is(err, base::Canceled));
    // The context's error is put in front of the one `fn` returned, so the cause can be matched
    // with `base::Is` while the text of the failure is kept.
    EXPECT_EQ(err.text(), "context canceled: dao: boom");
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Error err = db->WithTxContext(ctx, [&, &cancel = cancel](Tx& tx) -> base::Error {
      BASE_RETURN_IF_ERROR(InsertUpload(tx, "u2", "b"));
      // `fn` succeeds, but the context has ended by the time of the commit, so the work is rolled
      // back although no statement failed.
      cancel();
      return {};
    });
    EXPECT_TRUE(base::Is(err, base::Canceled));
    // The context error shows twice: once as the prefix added by `WithTxContext`, once as the
    // reason the commit itself gives.
    EXPECT_EQ(err.text(), "context canceled: store: commit tx: context canceled");
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    base::Error err = db->WithTxContext(ctx, [&](Tx& tx) { return InsertUpload(tx, "u3", "c"); });
    // Here the begin fails and `fn` does not run. The prefix is added only to errors from `fn` or
    // the commit, so the text names the context once.
    EXPECT_EQ(err.text(), "store: begin tx: context canceled");
  }
  EXPECT_EQ(Uploads(*db), 0);
  // Not cancelled: an error is returned as it is.
  const base::Error boom = base::NewError("dao: boom");
  EXPECT_EQ(db->WithTxContext(base::Context::Background(), [&](Tx&) { return boom; }), boom);
}

TEST(DBTest, WithTxContextGivesUpWaitingForTheWriter) {
  auto db = MustOpen(":memory:");
  // `holding` tells the test that the writer connection is taken; `release` lets the holding
  // transaction finish.
  std::promise<void> holding, release;
  std::thread holder([&] {
    (void)db->WithTx([&](Tx& tx) {
      holding.set_value();
      release.get_future().wait();
      return InsertUpload(tx, "u1", "a");
    });
  });
  // Without this wait the second transaction could get the writer first and succeed. The timeout
  // is created afterwards, so its 50 ms are spent waiting for the connection and not for the
  // thread to start.
  holding.get_future().wait();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  base::Error err = db->WithTxContext(ctx, [](Tx& tx) { return InsertUpload(tx, "u2", "b"); });
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded)) << err.text();
  // Must come before the join, as the holder blocks inside its transaction until then.
  release.set_value();
  holder.join();
  EXPECT_EQ(Uploads(*db), 1);
}

// Roots are registered while other tasks compare local paths in SQL and in
// code: every answer is one of the two rules, and nothing races.
TEST(DBTest, CaseSensitiveRootsChangeWhileLookupsRun) {
  testutil::TempDir dir;
  // A file with two read connections lets the lookups run in parallel, away from the writer.
  auto db = testutil::MustOpen(dir.File("core.db"), 2);
  ASSERT_TRUE(db);
  Pool writer = db->SQL();
  testutil::MustScript(writer, "CREATE TABLE t(p TEXT NOT NULL); CREATE INDEX t_p ON t(p COLLATE ORVEL_LOCAL_PATH);");
  // The two paths differ only in case: a case-sensitive comparison matches one of them, a
  // case-insensitive one matches both.
  testutil::MustExec(writer, "INSERT INTO t(p) VALUES ('/cs/b.md'), ('/cs/B.md')");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // `NOT INDEXED` forces a table scan, which compares each row with the key. The order of
        // `t_p` was fixed under the rule in force at the insert, so a search in it could miss rows
        // once the rule has changed.
        auto st = db->ReadSQL().QueryRow(
            "SELECT count(*) FROM t NOT INDEXED WHERE p = '/cs/b.md' COLLATE ORVEL_LOCAL_PATH");
        if (!st.ok() || (st->Int64(0) != 1 && st->Int64(0) != 2)) bad++;
        // Either rule, never a third answer.
        const std::string key = LocalPathIdentityKey("/cs/x/a");
        // The key is either the folded path alone or the folded path, a NUL and the path as given.
        // The length is spelled out because a literal would end at the NUL: 7 + 1 + 7 = 15 bytes.
        if (key != "/CS/X/A" && key != std::string("/CS/X/A\0/cs/x/a", 15)) bad++;
      }
    });
  }
  // Even rounds register the root and odd ones remove it, so the rule flips on each pass while the
  // readers compare.
  for (int i = 0; i < 200; ++i) SetCaseSensitiveLocalRoot("/cs", i % 2 == 0);
  // The setting takes no handle and so outlives this ledger; it is cleared for the tests that
  // follow.
  SetCaseSensitiveLocalRoot("/cs", false);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(DBTest, ReadPoolRoutingAndClose) {
  TempDir dir;
  auto db = MustOpen(dir.File("core.db"), 1);
  ASSERT_TRUE(db);
  // The pair is the size asked for, then the size routed.
  EXPECT_EQ(db->SQLiteReadPoolState(), std::make_pair(1, 1));
  Pool read = db->ReadSQL();
  EXPECT_FALSE(read == db->SQL());
  EXPECT_EQ(QueryInt(read, "PRAGMA query_only"), 1);
  // The refusal comes from the connection's `query_only` mode, so a write sent to the read pool by
  // mistake cannot bypass the writer.
  EXPECT_FALSE(read.Exec("DELETE FROM device_config").ok());

  // Inside a transaction, a read sees the last committed state.
  ASSERT_FALSE(db->WithTx([&](Tx& tx) -> base::Error {
    BASE_RETURN_IF_ERROR(InsertUpload(tx, "u1", "a"));
    Pool r = db->ReadSQL();
    EXPECT_EQ(QueryInt(r, "SELECT count(*) FROM pending_uploads"), 0);
    EXPECT_EQ(QueryInt(tx, "SELECT count(*) FROM pending_uploads"), 1);
    return {};
  }));
  // The pool handle taken before the transaction sees the row once it is committed.
  EXPECT_EQ(QueryInt(read, "SELECT count(*) FROM pending_uploads"), 1);
  EXPECT_FALSE(db->Ping());

  EXPECT_FALSE(db->Close());
  // Closing sets the routed size to 0 and keeps the requested one.
  EXPECT_EQ(db->SQLiteReadPoolState(), std::make_pair(1, 0));
  EXPECT_TRUE(db->ReadSQL() == db->SQL());
  EXPECT_TRUE(base::Is(db->ReadSQL().Exec("SELECT 1").error(), ErrPoolClosed));
  EXPECT_TRUE(base::Is(db->Ping(), ErrPoolClosed));
  // A second close returns no error, so an owner may close explicitly and again on a cleanup path.
  EXPECT_FALSE(db->Close());

  auto mem = MustOpen(":memory:");
  EXPECT_TRUE(mem->ReadSQL() == mem->SQL());
}

// A write lock held by another process fails the writer promptly.
TEST(DBTest, LockHeldByAnotherProcessFailsPromptly) {
  TempDir dir;
  std::string path = dir.File("core.db");
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  // `ready` carries one byte from the child once it holds the lock; `done` carries one back when
  // it may let go.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens a connection of its own, because a SQLite connection must not be used across
    // a fork.
    sqlite3* raw = nullptr;
    if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) _exit(2);
    // `BEGIN IMMEDIATE` takes the write lock at once, without having to change anything.
    if (sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) _exit(3);
    char c = 'x';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    // `_exit` skips the exit handlers and test teardown copied from the parent. The transaction is
    // never committed; the end of the process drops its lock.
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  // Runs on another thread so that the wait for it can be bounded.
  auto result = std::async(std::launch::async, [&] {
    return db->WithTx([](Tx& tx) { return InsertUpload(tx, "u1", "a"); });
  });
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "writer hangs on a foreign lock";
  base::Error err = result.get();
  EXPECT_TRUE(IsBusy(err)) << err.text();
  // The writer takes the lock as its transaction begins.
  EXPECT_EQ(err.text(), "store: begin tx: database is locked");
  (void)!write(done[1], &c, 1);
  int status = 0;
  // Reaping the child first makes sure its lock is gone before the next write.
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The same id goes in now: the failed attempt left nothing behind and the handle still works.
  EXPECT_FALSE(db->WithTx([](Tx& tx) { return InsertUpload(tx, "u1", "a"); }));
}

// The connection that holds the write lock in the test below, and how many
// times the writer's busy handler let it go.
std::atomic<sqlite3*> momentary_holder{nullptr};
std::atomic<int> momentary_releases{0};

void ReleaseMomentaryHolder(std::string_view name) {
  if (name != "store.writer.busy") return;
  // The exchange claims the holder, so it is committed once even when the hook fires again or on
  // several threads.
  if (sqlite3* holder = momentary_holder.exchange(nullptr)) {
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    ++momentary_releases;
  }
}

// Another connection holding the log's write lock for a moment, as a
// reader does while it reads a header that a commit is rewriting, is
// waited out by every kind of write: the holder lets go when the writer
// first meets it busy. A transaction whose first statement reads used to
// meet the lock only at its first write, where SQLite reports it at once.
TEST(DBTest, AWriteLockHeldForAMomentIsWaitedOut) {
  TempDir dir;
  std::string path = dir.File("core.db");
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  struct Case {
    const char* name;
    std::function<base::Error(DB&, const std::string&)> write;
  } cases[] = {
      {"transaction writing first",
       [](DB& d, const std::string& id) { return d.WithTx([&](Tx& tx) { return InsertUpload(tx, id, id); }); }},
      {"transaction reading first",
       [](DB& d, const std::string& id) {
         return d.WithTx([&](Tx& tx) -> base::Error {
           BASE_RETURN_IF_ERROR(tx.QueryRow("SELECT count(*) FROM pending_uploads").error());
           return InsertUpload(tx, id, id);
         });
       }},
      {"statement outside a transaction",
       [](DB& d, const std::string& id) {
         Pool w = d.SQL();
         return InsertUpload(w, id, id);
       }},
  };
  // The hook is process-wide, so the previous one is kept and put back at the end.
  base::FailpointHook previous = base::SetFailpointHook(&ReleaseMomentaryHolder);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Reset before the holder is published, so that the count belongs to this case alone.
    momentary_releases = 0;
    momentary_holder = holder;
    const std::string id = "u" + std::to_string(++n);
    EXPECT_FALSE(c.write(*db, id));
    // Exactly one release shows that the writer really met the lock; 0 would mean the write was
    // never contended.
    EXPECT_EQ(momentary_releases.load(), 1);
    // Cleared before the close, so the hook cannot reach a closed connection.
    momentary_holder = nullptr;
    sqlite3_close(holder);
  }
  base::SetFailpointHook(previous);
  EXPECT_EQ(Uploads(*db), n);
}

// A process killed in the middle of write transactions leaves a ledger that
// opens, checks clean and holds each transaction whole or not at all.
TEST(DBTest, KilledWriterLeavesWholeTransactions) {
  TempDir dir;
  std::string path = dir.File("core.db");
  { ASSERT_TRUE(MustOpen(path)); }
  constexpr int kBatch = 40;
  // Each round continues on the ledger the previous kill left, so recovery is tested on recovered
  // files too.
  for (int round = 0; round < 3; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Opened after the fork, at a point where the parent has no handle on the file.
      auto opened = DB::OpenWithOptions(path, OpenOptions{});
      if (!opened.ok()) _exit(2);
      std::unique_ptr<DB> cdb = std::move(*opened);
      for (int batch = 0;; ++batch) {
        // Round 0, batch 3 gives "0-3-" and the ids "0-3-0" to "0-3-39". The closing dash keeps
        // the `LIKE` for batch 1 from matching batch 10.
        std::string prefix = std::to_string(round) + "-" + std::to_string(batch) + "-";
        base::Error err = cdb->WithTx([&](Tx& tx) -> base::Error {
          for (int i = 0; i < kBatch; ++i) {
            std::string id = prefix + std::to_string(i);
            BASE_RETURN_IF_ERROR(InsertUpload(tx, id, "p/" + id));
            BASE_RETURN_IF_ERROR(tx.Exec("INSERT INTO pending_applies(apply_id, volume_id, seq, op, kind, "
                                         "logical_path, content_hash, state, retry_count, created_at, updated_at) "
                                         "VALUES (?, '1', ?, 'upsert', 'file', ?, ?, 'pending', 0, 1, 1)",
                                         {id, i + 1, "q/" + id, prefix})
                                     .error());
          }
          // Removing part of the batch in the same transaction makes the queue counters follow
          // deletes as well as inserts.
          return tx.Exec("DELETE FROM pending_uploads WHERE op_id LIKE ? AND rowid % 3 = 0", {prefix + "%"}).error();
        });
        if (err) _exit(4);
        if (batch == 0) {
          char c = 'x';  // one batch is in; the parent may kill from now on
          (void)!write(ready[1], &c, 1);
        }
      }
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    // Waits 20, 60 and 100 ms in turn, so the kill lands at different points of the work.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 40 * round));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // A child that ended by itself was not killed in mid-write, so the round would prove nothing;
    // its exit code tells which step failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    close(ready[0]);
    close(ready[1]);

    auto db = MustOpen(path);
    ASSERT_TRUE(db);
    Pool w = db->SQL();
    EXPECT_EQ(QueryText(w, "PRAGMA integrity_check"), "ok");
    EXPECT_FALSE(w.QueryRow("PRAGMA foreign_key_check").ok());
    // Each batch is all there or absent: per batch prefix, the applies count
    // kBatch and the history holds one row per queued task.
    EXPECT_EQ(QueryInt(w, "SELECT count(*) FROM (SELECT content_hash, count(*) AS n FROM pending_applies "
                          "GROUP BY content_hash HAVING n != ?)",
                          {kBatch}),
              0);
    // Keeps the check above from passing on an empty table: this round must have committed at
    // least one batch.
    EXPECT_GT(QueryInt(w, "SELECT count(*) FROM pending_applies WHERE apply_id LIKE ?", {std::to_string(round) + "-%"}),
              0);
    EXPECT_EQ(QueryInt(w, "SELECT count(*) FROM sync_history WHERE direction = 'download'"),
              QueryInt(w, "SELECT count(*) FROM pending_applies"));
    EXPECT_EQ(QueryInt(w, "SELECT pending_upload_count FROM volume_queue_stats WHERE volume_id = '1'"),
              QueryInt(w, "SELECT count(*) FROM pending_uploads"));
    EXPECT_EQ(QueryInt(w, "SELECT pending_apply_count FROM volume_queue_stats WHERE volume_id = '1'"),
              QueryInt(w, "SELECT count(*) FROM pending_applies"));
  }
}

}  // namespace
}  // namespace orveldrive::store
