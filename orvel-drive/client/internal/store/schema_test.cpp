// Schema shape, open and upgrade of the ledger.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "orvel-drive/client/internal/store/db.h"
#include "orvel-drive/client/internal/store/schema.h"
#include "orvel-drive/client/internal/store/test_util.h"

namespace orveldrive::store {
namespace {

using testutil::MustExec;
using testutil::MustOpen;
using testutil::MustScript;
using testutil::QueryInt;
using testutil::QueryText;
using testutil::TempDir;

// Names by type, excluding SQLite's own objects (sqlite_sequence, autoindexes).
std::map<std::string, std::set<std::string>> SchemaNames(SQLiteQueryer& q) {
  std::map<std::string, std::set<std::string>> out;
  // In a LIKE pattern a bare underscore matches one arbitrary character, so it is escaped to stand
  // for itself. A name like "sqlitex" would still be listed, while sqlite_sequence is not.
  auto st = q.Query("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
  EXPECT_TRUE(st.ok());
  while (*st->Step()) out[st->Text(0)].insert(st->Text(1));
  return out;
}

// type|name|sql of every object, in name order.
std::vector<std::string> SchemaDump(SQLiteQueryer& q) {
  std::vector<std::string> out;
  // SQLite's own objects stay in this dump. Automatic indexes have NULL in sql, which ifnull turns
  // into empty text. Row contents are not part of the dump, so tests may change data between two
  // dumps and still compare them.
  auto st = q.Query("SELECT type, name, ifnull(sql, '') FROM sqlite_master ORDER BY type, name");
  EXPECT_TRUE(st.ok());
  while (*st->Step()) out.push_back(st->Text(0) + "|" + st->Text(1) + "|" + st->Text(2));
  return out;
}

// Sorted column names of every table.
std::map<std::string, std::set<std::string>> Columns(SQLiteQueryer& q) {
  // Sets drop the column order on purpose: ALTER TABLE appends a column at the end, while the
  // schema text may declare it in the middle.
  std::map<std::string, std::set<std::string>> out;
  // SchemaNames returns its names by value and its statement is gone by then, so the queries in
  // the loop can use the connection it held.
  auto names = SchemaNames(q);
  for (const std::string& table : names["table"]) {
    auto st = q.Query("SELECT name FROM pragma_table_info(?)", {table});
    EXPECT_TRUE(st.ok());
    while (*st->Step()) out[table].insert(st->Text(0));
  }
  return out;
}

TEST(SchemaTest, FreshLedgerHasEveryObject) {
  TempDir dir;
  auto db = MustOpen(dir.File("core.db"));
  ASSERT_TRUE(db);
  Pool w = db->SQL();
  auto names = SchemaNames(w);
  // These totals change with each table, index or trigger added to or removed from the schema. The
  // 38 and the 27 are repeated in the upgrade test and the in-memory test and have to change with
  // them.
  EXPECT_EQ(names["table"].size(), 35u);
  EXPECT_EQ(names["index"].size(), 38u);
  EXPECT_EQ(names["trigger"].size(), 27u);
  EXPECT_EQ(QueryText(w, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(QueryInt(w, "PRAGMA foreign_keys"), 1);
  // The limit is in bytes: 128 * 1024 * 1024, or 128 MiB.
  EXPECT_EQ(QueryInt(w, "PRAGMA journal_size_limit"), 134217728);
  EXPECT_EQ(QueryInt(w, "PRAGMA synchronous"), 2);  // FULL
  // Columns added by the open steps come last.
  EXPECT_EQ(QueryText(w, "SELECT name FROM pragma_table_info('pending_scans') ORDER BY cid DESC LIMIT 1"),
            "failure_fingerprint");
  EXPECT_EQ(QueryText(w, "SELECT name FROM pragma_table_info('volume_queue_stats') ORDER BY cid DESC LIMIT 1"),
            "scan_error_count");
  // group_concat joins the rows of the table, so the expected text also proves that there is
  // exactly one configuration row.
  EXPECT_EQ(QueryText(w, "SELECT group_concat(id || ',' || max_per_volume || ',' || max_age_ms) "
                         "FROM sync_history_retention_config"),
            "1,1000,0");
  // A new ledger is already marked as migrated for both backfills, so the next open does not count
  // its queues again.
  EXPECT_EQ(QueryText(w, "SELECT id || ',' || migrated || ',' || stuck_migrated FROM volume_queue_stats_meta"),
            "1,1,1");
}

TEST(SchemaTest, SecondOpenChangesNothing) {
  TempDir dir;
  // Declared outside the block because the first DB has to be destroyed, and its connections
  // closed, before the file is opened again.
  std::vector<std::string> first;
  {
    auto db = MustOpen(dir.File("core.db"));
    Pool w = db->SQL();
    first = SchemaDump(w);
    // Changes a seeded value after the dump was taken. The seed rows are run again at the next
    // open and must leave an existing row as it is.
    MustExec(w, "UPDATE sync_history_retention_config SET max_per_volume = 5");
  }
  auto db = MustOpen(dir.File("core.db"));
  Pool w = db->SQL();
  EXPECT_EQ(SchemaDump(w), first);
  EXPECT_EQ(QueryInt(w, "SELECT max_per_volume FROM sync_history_retention_config"), 5);
}

TEST(SchemaTest, OpenRefusesBadReadPoolSizesBeforeTouchingTheFile) {
  TempDir dir;
  // One size above the accepted range and one below it. Both must give the same error, with the
  // offending number in the text.
  for (int size : {5, -1}) {
    auto db = DB::OpenWithOptions(dir.File("core.db"), OpenOptions{size});
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().text(), "store: invalid SQLite read pool size " + std::to_string(size));
  }
  // Opening a connection creates a missing file, so its absence proves that the size was checked
  // before SQLite was reached.
  EXPECT_FALSE(std::filesystem::exists(dir.File("core.db")));
  // Each connection to ":memory:" gets a private database of its own, so a separate reader would
  // never see what the writer stored. Size 0 asks for no readers and is accepted below.
  auto mem = DB::OpenWithOptions(":memory:", OpenOptions{1});
  ASSERT_FALSE(mem.ok());
  EXPECT_EQ(mem.error().text(), "store: SQLite read pool is unavailable for :memory:");
  auto ok = DB::OpenWithOptions(":memory:", OpenOptions{0});
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  Pool w = (*ok)->SQL();
  EXPECT_EQ(SchemaNames(w)["trigger"].size(), 27u);
}

// Splits a script into statements; a trigger runs to its "END;".
std::vector<std::string> Statements(std::string_view script) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < script.size()) {
    // A trigger body has semicolons at its own line ends, so cutting at the first ";\n" would
    // split it. The test looks at the exact start of the piece, so a CREATE TRIGGER must follow
    // directly after the previous terminator, without a blank line or comment between.
    bool trigger = script.substr(pos).starts_with("CREATE TRIGGER");
    std::string_view end_mark = trigger ? "END;\n" : ";\n";
    size_t end = script.find(end_mark, pos);
    // Text after the last terminator becomes a final piece. No byte is dropped and each piece
    // keeps its terminator, so joining the pieces gives the script back.
    if (end == std::string_view::npos) end = script.size();
    else end += end_mark.size();
    out.emplace_back(script.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

std::string Without(std::string s, const std::string& piece) {
  size_t at = s.find(piece);
  // EXPECT_NE lets the function go on after a failure, so the erase below needs its own check:
  // erasing at npos would throw. Only the first occurrence is removed, so a piece that appears in
  // several tables must carry enough context to pick the right one.
  EXPECT_NE(at, std::string::npos) << piece;
  if (at != std::string::npos) s.erase(at, piece.size());
  return s;
}

// The ledger as an older build left it: no upgrade columns, no counters'
// triggers or marker, no history triggers, an old trim trigger.
std::string OlderSchema() {
  std::string old;
  for (const std::string& stmt : Statements(schema::kSchemaTables)) {
    // Without triggers, the rows inserted later leave the counters and the history untouched, and
    // the upgrade has to fill them in.
    if (stmt.starts_with("CREATE TRIGGER")) continue;
    if (stmt.find("idx_stuck_changes_volume_first_seen") != std::string::npos) continue;
    if (stmt.find("idx_sync_history_activity") != std::string::npos) continue;
    if (stmt.find("idx_sync_failures_volume_activity") != std::string::npos) continue;
    old += stmt;
  }
  // These columns stand in the middle of their tables, so the whole line goes, including its
  // comma.
  old = Without(old, "  initial_sync_run_id TEXT,\n");
  old = Without(old, "  superseded_by_seq INTEGER NOT NULL DEFAULT 0,\n");
  old = Without(old, "  audit_observed_seq INTEGER,\n");
  old = Without(old, "  earlier_upsert_queued_at INTEGER,\n");
  old = Without(old, "  priority_generation TEXT NOT NULL DEFAULT '',\n");
  old = Without(old, "  last_acked_seq INTEGER NOT NULL DEFAULT 0,\n");
  // This is the last column of its table, so the comma that ends the previous line is removed
  // instead of one after it. Otherwise the table would end in a stray comma.
  old = Without(old, ",\n  stuck_change_count INTEGER NOT NULL DEFAULT 0\n");
  old = Without(old, ",\n  stuck_migrated INTEGER NOT NULL DEFAULT 0\n");
  // The scope_version line also occurs in the snapshot scopes table. Extending the piece up to the
  // name of the index that follows selects the meta table, at the price of cutting out the table's
  // end and the index's beginning, which are put back below.
  old = Without(old, ",\n  scope_version INTEGER NOT NULL DEFAULT 1\n);\nCREATE INDEX IF NOT EXISTS "
                     "idx_sync_failure_snapshot_meta_expiry");
  // The schema text gives scope_version a default of 1, but the upgrade test expects 0 for a row
  // that existed before the column did, so the two kinds of row stay distinguishable.
  old = Without(old, ",\n  logical_path TEXT NOT NULL DEFAULT '',\n  recursive INTEGER NOT NULL DEFAULT 1,\n"
                     "  exact INTEGER NOT NULL DEFAULT 0,\n  local_path_key TEXT NOT NULL DEFAULT '',\n"
                     "  scope_version INTEGER NOT NULL DEFAULT 1\n");
  // Put back what the removals above took along.
  size_t meta = old.find("CREATE TABLE IF NOT EXISTS sync_failure_page_snapshot_meta");
  // The statement's head is 58 characters long, so the search starts a little inside the column
  // list and takes the next "NOT NULL" as the end of the last remaining column. This depends on
  // the layout of that table: changing its columns can call for another offset.
  size_t close = old.find("NOT NULL", meta + 80);
  // The 8 is the length of "NOT NULL", so the closing parenthesis and the start of the index
  // statement land right behind it.
  old.insert(close + 8, "\n);\nCREATE INDEX IF NOT EXISTS idx_sync_failure_snapshot_meta_expiry");
  size_t scopes = old.find("CREATE TABLE IF NOT EXISTS sync_failure_page_snapshot_scopes");
  size_t vol = old.find("volume_id TEXT NOT NULL", scopes);
  // The 23 is the length of "volume_id TEXT NOT NULL". Only the line break before the closing
  // parenthesis has to be restored here.
  old.insert(vol + 23, "\n");
  // Only the trigger's name matters, so its body does nothing. If the upgrade left it in place,
  // the comparison of names with a fresh ledger would fail.
  old += "CREATE TRIGGER trg_sync_history_trim AFTER INSERT ON sync_history BEGIN SELECT 1; END;\n";
  return old;
}

void WriteOlderLedger(const std::string& path) {
  // A bare Pool runs none of the schema steps that opening a DB does, so the file holds just what
  // the two scripts write.
  auto pool = Pool::Open(path);
  // A failed ASSERT leaves only this helper, and the calling test goes on. ASSERT macros also
  // require the helper to return void.
  ASSERT_TRUE(pool.ok());
  Pool p = *pool;
  p.SetMaxOpenConns(1);
  MustScript(p, OlderSchema());
  // Volume 1 gets two scans, one upload each in the states dirty, file_too_large and error, two
  // pending applies and one failed one. Its counters must therefore become 2,1,1,1,2,1,0,0 after
  // the upgrade.
  MustScript(p,
             "INSERT INTO pending_scans(volume_id, local_path, reason, first_seen_at, last_seen_at, scan_after_at) "
             "VALUES ('1', '/a', 'fs_event', 1, 1, 1), ('1', '/b', 'fs_event', 1, 1, 1), "
             "('2', '/c', 'reconcile', 1, 1, 1);"
             "INSERT INTO pending_uploads(op_id, client_op_id, volume_id, op, kind, logical_path, state, retry_count, "
             "created_at, updated_at) VALUES ('u1', 'c1', '1', 'upsert', 'file', 'x', 'dirty', 0, 1, 1), "
             "('u2', 'c2', '1', 'upsert', 'file', 'y', 'file_too_large', 0, 1, 1), "
             "('u3', 'c3', '1', 'upsert', 'file', 'z', 'error', 0, 1, 1);"
             "INSERT INTO pending_applies(apply_id, volume_id, seq, op, kind, logical_path, state, retry_count, "
             "created_at, updated_at) VALUES ('a1', '1', 5, 'upsert', 'file', 'p', 'pending', 0, 100, 100), "
             "('a2', '1', 7, 'upsert', 'file', 'q', 'pending', 0, 200, 200), "
             "('a3', '1', 8, 'upsert', 'file', 'r', 'error', 0, 300, 300);"
             "INSERT INTO stuck_changes(volume_id, seq, object_key, event_type, error_code, first_seen_at) "
             "VALUES ('2', 9, 'k', 1, 'bad', 1);"
             "INSERT INTO sync_history(history_id, task_id, volume_id, logical_path, kind, op, direction, source, "
             "status, started_at, created_at, updated_at) VALUES "
             "('apply:a1:5', 'apply:a1:5', '1', 'p', 'file', 'upsert', 'download', 'remote', 'queued', 1, 1, 1), "
             "('apply:a2:7', 'apply:a2:7', '1', 'q', 'file', 'upsert', 'download', 'remote', 'success', 1, 1, 1);"
             "INSERT INTO tree_scan_staging(scan_id, volume_id, logical_path, kind) VALUES ('s', '1', 'p', 'file');"
             "INSERT INTO tree_scan_directory_frontier(scan_id, logical_path) VALUES ('s', 'd');"
             "INSERT INTO sync_failure_page_snapshot_scopes(snapshot_id, volume_id) VALUES ('snap', '1');"
             "INSERT INTO sync_progress(volume_id, last_synced_seq) VALUES ('1', 10);");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that closing
  // succeeded.
  ASSERT_FALSE(p.Close());
}

std::string Counters(SQLiteQueryer& q, const std::string& volume) {
  // Joining with || gives NULL as soon as one operand is NULL, so a counter without a value would
  // spoil the whole text instead of passing as 0.
  return QueryText(q,
                   "SELECT pending_scan_count || ',' || pending_upload_count || ',' || file_too_large_count || ',' || "
                   "upload_error_count || ',' || pending_apply_count || ',' || apply_error_count || ',' || "
                   "stuck_change_count || ',' || scan_error_count FROM volume_queue_stats WHERE volume_id = ?",
                   {volume});
}

TEST(SchemaTest, OlderLedgerUpgradesToTheFreshSchema) {
  TempDir dir;
  std::string path = dir.File("core.db");
  WriteOlderLedger(path);
  {
    auto pool = Pool::Open(path);
    Pool p = *pool;
    // Checks the fixture itself: were it already up to date, the upgrade below would pass without
    // having done anything.
    EXPECT_LT(SchemaNames(p)["index"].size(), 38u);
    EXPECT_EQ(QueryInt(p, "SELECT count(*) FROM pragma_table_info('pending_applies') "
                          "WHERE name = 'superseded_by_seq'"),
              0);
    EXPECT_EQ(QueryInt(p, "SELECT count(*) FROM pragma_table_info('pending_uploads') "
                          "WHERE name = 'earlier_upsert_queued_at'"),
              0);
  }
  auto fresh = MustOpen(dir.File("fresh.db"));
  Pool f = fresh->SQL();

  std::vector<std::string> after_first;
  {
    auto db = MustOpen(path);
    ASSERT_TRUE(db);
    Pool w = db->SQL();
    // Equal names cover both directions: nothing is missing, and the retired trim trigger has not
    // survived.
    EXPECT_EQ(SchemaNames(w), SchemaNames(f));
    // The schema dumps of the two ledgers are not compared, because ALTER TABLE leaves other SQL
    // text and another column order than a fresh CREATE TABLE.
    EXPECT_EQ(Columns(w), Columns(f));
    // Counters backfilled once from the queues.
    EXPECT_EQ(Counters(w, "1"), "2,1,1,1,2,1,0,0");
    // Volume 2 has one scan and one stuck change, and nothing else.
    EXPECT_EQ(Counters(w, "2"), "1,0,0,0,0,0,1,0");
    // Queued download history re-keyed; finished history keeps its id.
    EXPECT_EQ(QueryText(w, "SELECT status FROM sync_history WHERE task_id = 'apply:a1:5:100'"), "queued");
    // The new id is the apply id, its seq and the created_at of the pending apply: a1, 5 and 100.
    // Both history_id and task_id take it.
    EXPECT_EQ(QueryText(w, "SELECT history_id FROM sync_history WHERE task_id = 'apply:a1:5:100'"), "apply:a1:5:100");
    EXPECT_EQ(QueryText(w, "SELECT status FROM sync_history WHERE task_id = 'apply:a2:7'"), "success");
    // Interrupted tree scans are gone; the old trim trigger too.
    EXPECT_EQ(QueryInt(w, "SELECT count(*) FROM tree_scan_staging"), 0);
    EXPECT_EQ(QueryInt(w, "SELECT count(*) FROM tree_scan_directory_frontier"), 0);
    // Upgraded columns read their defaults.
    EXPECT_EQ(QueryText(w, "SELECT scope_version || ',' || recursive || ',' || exact || ',' || logical_path || ',' "
                           "|| local_path_key FROM sync_failure_page_snapshot_scopes"),
              "0,1,0,,");
    EXPECT_EQ(QueryInt(w, "SELECT last_acked_seq FROM sync_progress WHERE volume_id = '1'"), 0);
    // This column is nullable and has no default, so the three uploads that were there before it
    // read NULL.
    EXPECT_EQ(QueryInt(w, "SELECT count(*) FROM pending_uploads WHERE earlier_upsert_queued_at IS NULL"), 3);
    // The triggers of the upgraded ledger work on the old rows.
    MustExec(w, "UPDATE pending_applies SET seq = 6 WHERE apply_id = 'a1'");
    // Changing the seq from 5 to 6 must move the existing history row to its new id rather than
    // add a second one. The count of 1 shows that, and the next check shows the id.
    EXPECT_EQ(QueryInt(w, "SELECT count(*) FROM sync_history WHERE task_id LIKE 'apply:a1:%'"), 1);
    EXPECT_EQ(QueryText(w, "SELECT task_id FROM sync_history WHERE task_id LIKE 'apply:a1:%'"), "apply:a1:6:100");
    // u1 is the dirty upload, so only the second counter drops, from 1 to 0.
    MustExec(w, "DELETE FROM pending_uploads WHERE op_id = 'u1'");
    EXPECT_EQ(Counters(w, "1"), "2,0,1,1,2,1,0,0");
    // Skewed on purpose: a later open must not rescan the queues.
    MustExec(w, "UPDATE volume_queue_stats SET pending_scan_count = 99 WHERE volume_id = '1'");
    // Taken after the data changes, which is harmless because the dump holds definitions only.
    after_first = SchemaDump(w);
  }
  auto db = MustOpen(path);
  Pool w = db->SQL();
  EXPECT_EQ(SchemaDump(w), after_first);
  // The wrong value 99 survives because the migrated marker is set. A recount would have brought
  // it back to 2.
  EXPECT_EQ(QueryInt(w, "SELECT pending_scan_count FROM volume_queue_stats WHERE volume_id = '1'"), 99);
}

TEST(SchemaTest, StuckCounterBackfilledOnLedgerMigratedBeforeIt) {
  TempDir dir;
  std::string path = dir.File("core.db");
  {
    auto db = MustOpen(path);
    Pool w = db->SQL();
    MustExec(w, "INSERT INTO stuck_changes(volume_id, seq, object_key, event_type, error_code, first_seen_at) "
                "VALUES ('3', 1, 'k', 1, 'e', 1), ('3', 2, 'k', 1, 'e', 1)");
    // The triggers have already counted the two inserts, so the counter is set back to 0 and only
    // the stuck marker is cleared. That is the state of a ledger whose first backfill ran before
    // this counter existed.
    MustExec(w, "UPDATE volume_queue_stats SET stuck_change_count = 0");
    MustExec(w, "UPDATE volume_queue_stats_meta SET stuck_migrated = 0");
  }
  auto db = MustOpen(path);
  Pool w = db->SQL();
  // The 2 can only come from a recount of the table at open, since no row was inserted after the
  // reset.
  EXPECT_EQ(QueryInt(w, "SELECT stuck_change_count FROM volume_queue_stats WHERE volume_id = '3'"), 2);
  EXPECT_EQ(QueryText(w, "SELECT migrated || ',' || stuck_migrated FROM volume_queue_stats_meta"), "1,1");
}

TEST(SchemaTest, IncompatibleLedgerIsRefused) {
  TempDir dir;
  std::string path = dir.File("core.db");
  {
    auto db = MustOpen(path);
    Pool w = db->SQL();
    // Rebuilds the table without directory_marker. Opening does not add this column; it is a
    // required one, and its absence makes the open fail.
    MustScript(w,
               "DROP TABLE file_index;"
               "CREATE TABLE file_index (volume_id TEXT NOT NULL, logical_path TEXT NOT NULL, local_path TEXT NOT NULL,"
               " kind TEXT NOT NULL, platform_file_id TEXT, state TEXT NOT NULL, updated_at INTEGER NOT NULL,"
               " PRIMARY KEY (volume_id, logical_path));"
               "INSERT INTO file_index VALUES ('1', 'a', '/a', 'file', NULL, 'synced', 1);");
  }
  auto db = DB::OpenWithOptions(path, OpenOptions{});
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().text(),
            "store: incompatible local ledger: table file_index lacks directory_marker; clear the test client SQLite "
            "and cold-start");
  // Looks at the file through a bare Pool, which runs no schema steps, so it shows the state in
  // which the refused open left it: the row kept and the column still missing.
  auto pool = Pool::Open(path);
  Pool p = *pool;
  EXPECT_EQ(QueryInt(p, "SELECT count(*) FROM file_index"), 1);
  EXPECT_EQ(QueryInt(p, "SELECT count(*) FROM pragma_table_info('file_index') WHERE name = 'directory_marker'"), 0);
}

TEST(SchemaTest, OpenClearsLeftoversOfThePreviousRun) {
  TempDir dir;
  std::string path = dir.File("core.db");
  {
    auto db = MustOpen(path);
    Pool w = db->SQL();
    // The script writes no history itself. Inserting the apply fires a history trigger, which
    // creates the one queued task counted at the end.
    MustScript(w,
               "INSERT INTO pending_applies(apply_id, volume_id, seq, op, kind, logical_path, superseded_by_seq, state, "
               "retry_count, created_at, updated_at) VALUES ('a', '1', 3, 'upsert', 'file', 'p', 42, 'pending', 0, 1, 1);"
               "INSERT INTO tree_scan_staging(scan_id, volume_id, logical_path, kind) VALUES ('s', '1', 'p', 'file');");
  }
  auto db = MustOpen(path);
  Pool w = db->SQL();
  EXPECT_EQ(QueryInt(w, "SELECT superseded_by_seq FROM pending_applies"), 0);
  EXPECT_EQ(QueryInt(w, "SELECT count(*) FROM tree_scan_staging"), 0);
  EXPECT_EQ(QueryInt(w, "SELECT count(*) FROM sync_history"), 1);  // the apply's queued task survives
}

// A stale queued row in the old id form whose current id is already taken
// must not stop the ledger from opening.
TEST(SchemaTest, RekeyNeverCollidesWithCurrentHistory) {
  TempDir dir;
  std::string path = dir.File("core.db");
  {
    auto db = MustOpen(path);
    Pool w = db->SQL();
    // The first insert makes the trigger write "apply:a:5:100", from seq 5 and created_at 100. The
    // second adds the old form "apply:a:5", whose rekeyed id would be that same text. Because
    // task_id is unique, an unguarded update would fail and so would the open.
    MustScript(w,
               "INSERT INTO pending_applies(apply_id, volume_id, seq, op, kind, logical_path, state, retry_count, "
               "created_at, updated_at) VALUES ('a', '1', 5, 'upsert', 'file', 'p', 'pending', 0, 100, 100);"
               "INSERT INTO sync_history(history_id, task_id, volume_id, logical_path, kind, op, direction, source, "
               "status, started_at, created_at, updated_at) VALUES ('apply:a:5', 'apply:a:5', '1', 'p', 'file', "
               "'upsert', 'download', 'remote', 'queued', 1, 1, 1);");
  }
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  Pool w = db->SQL();
  // Both rows remain under their own ids. The inner ORDER BY fixes the order in which group_concat
  // sees them.
  EXPECT_EQ(QueryText(w, "SELECT group_concat(task_id) FROM (SELECT task_id FROM sync_history ORDER BY task_id)"),
            "apply:a:5,apply:a:5:100");
}

class SchemaRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own in-memory ledger, so rows of one test cannot affect another.
    db_ = MustOpen(":memory:");
    // A fatal failure in SetUp keeps the test body from running, so the tests can use w_ without
    // checking it.
    ASSERT_TRUE(db_);
    w_ = db_->SQL();
  }
  std::unique_ptr<DB> db_;
  Pool w_;
};

TEST_F(SchemaRulesTest, PendingScanKey) {
  auto insert = [&](const char* path, int recursive) {
    return w_.Exec("INSERT INTO pending_scans(volume_id, local_path, recursive, reason, first_seen_at, last_seen_at, "
                   "scan_after_at) VALUES ('1', ?, ?, 'fs_event', 1, 1, 1)",
                   {path, recursive});
  };
  EXPECT_TRUE(insert("/a", 0).ok());
  // The same path may wait twice, once for a recursive scan and once for a plain one, because
  // recursive is part of the key.
  EXPECT_TRUE(insert("/a", 1).ok());
  auto dup = insert("/a", 1);
  ASSERT_FALSE(dup.ok());
  // SQLite reports an extended code for a uniqueness violation. IsConstraint compares the primary
  // code, so it matches this and the other constraint kinds.
  EXPECT_TRUE(IsConstraint(dup.error()));
}

TEST_F(SchemaRulesTest, OneLiveMovePerSource) {
  auto move = [&](const char* op_id, const char* target, const char* state) {
    // The op id also serves as client op id, and each call uses a new target. Two moves therefore
    // clash only over their shared source within the volume.
    return w_.Exec("INSERT INTO pending_uploads(op_id, client_op_id, volume_id, op, kind, logical_path, "
                   "from_logical_path, state, retry_count, created_at, updated_at) "
                   "VALUES (?, ?, '1', 'move', 'file', ?, 'src', ?, 0, 1, 1)",
                   {op_id, op_id, target, state});
  };
  ASSERT_TRUE(move("m1", "t1", "dirty").ok());
  EXPECT_FALSE(move("m2", "t2", "dirty").ok());
  // A move in state error no longer holds its source, so the next move from "src" is accepted.
  MustExec(w_, "UPDATE pending_uploads SET state = 'error' WHERE op_id = 'm1'");
  EXPECT_TRUE(move("m3", "t3", "dirty").ok());
}

TEST_F(SchemaRulesTest, ApplyJournalsFollowTheirRows) {
  // The apply comes first because foreign keys are enforced: its journal rows could not be
  // inserted before it. The same holds for the conversion and its rows.
  MustScript(w_,
             "INSERT INTO pending_applies(apply_id, volume_id, seq, op, kind, logical_path, state, retry_count, "
             "created_at, updated_at) VALUES ('a', '1', 3, 'upsert', 'directory', 'p', 'pending', 0, 1, 1);"
             "INSERT INTO apply_directory_backups(apply_id, seq, backup_path) VALUES ('a', 3, '/b');"
             "INSERT INTO apply_ancestor_resumes(apply_id, seq, created_at) VALUES ('a', 3, 1);"
             "INSERT INTO apply_ancestor_authority(apply_id, child_id, child_path, child_seq, child_created_at) "
             "VALUES ('a', 'c', 'p/c', 4, 1);"
             "INSERT INTO directory_file_conversions(volume_id, logical_path, backup_path, directory_id, baseline, "
             "apply_id, apply_seq, apply_created_at) VALUES ('1', 'p', '/b', 'd', 0, 'a', 3, 1);"
             "INSERT INTO directory_file_conversion_rows(volume_id, logical_root, kind, row_key, updated_at, "
             "created_at, seq) VALUES ('1', 'p', 'file_index', 'p/x', 1, 1, 0);");
  MustExec(w_, "DELETE FROM pending_applies WHERE apply_id = 'a'");
  // Counts cannot be negative, so a sum of 0 means that all three journals are empty.
  EXPECT_EQ(QueryInt(w_, "SELECT (SELECT count(*) FROM apply_directory_backups) + "
                         "(SELECT count(*) FROM apply_ancestor_resumes) + "
                         "(SELECT count(*) FROM apply_ancestor_authority)"),
            0);
  // The conversion names the apply in apply_id but must outlive it. Its saved rows go only when
  // the conversion itself is deleted.
  EXPECT_EQ(QueryInt(w_, "SELECT count(*) FROM directory_file_conversions"), 1);
  MustExec(w_, "DELETE FROM directory_file_conversions");
  EXPECT_EQ(QueryInt(w_, "SELECT count(*) FROM directory_file_conversion_rows"), 0);
  // Foreign keys are enforced on the writer.
  EXPECT_FALSE(w_.Exec("INSERT INTO apply_directory_backups(apply_id, seq, backup_path) VALUES ('nope', 1, '/b')").ok());
}

TEST_F(SchemaRulesTest, LocalPathIdentityIndexIgnoresCase) {
  MustExec(w_, "INSERT INTO file_index(volume_id, logical_path, local_path, kind, state, updated_at) "
               "VALUES ('1', 'Docs/A.txt', '/root/Docs/A.txt', 'file', 'synced', 1)");
  // The comparison has to name the collation, because SQLite uses an index for an equality only
  // when both have the same collation.
  const char* lookup = "SELECT logical_path FROM file_index WHERE volume_id = ? AND local_path = ? COLLATE ORVEL_LOCAL_PATH";
  // The match ignores case, but the logical path comes back as it was stored.
  EXPECT_EQ(QueryText(w_, lookup, {"1", "/ROOT/docs/a.TXT"}), "Docs/A.txt");
  EXPECT_FALSE(w_.QueryRow(lookup, {"2", "/root/Docs/A.txt"}).ok());
  std::string plan;
  auto st = w_.Query(std::string("EXPLAIN QUERY PLAN ") + lookup, {"1", "/x"});
  ASSERT_TRUE(st.ok());
  while (*st->Step()) plan += st->Text(3) + "\n";
  // Correct results alone would not reveal a full table scan, so the query plan has to name the
  // index.
  EXPECT_NE(plan.find("idx_file_index_volume_local_path_identity"), std::string::npos) << plan;
}

TEST_F(SchemaRulesTest, TransientCandidateIndexHoldsCreateAndRenameOnly) {
  struct Row {
    const char* path;
    int mask;
    int recursive;
  } rows[] = {{"/9", 9, 0}, {"/13", 13, 0}, {"/1", 1, 0}, {"/8", 8, 0}, {"/9r", 9, 1}};
  // Only masks with both bits of 9 set may match: 13 & 9 is 9, but 1 & 9 is 1 and 8 & 9 is 8.
  // "/9r" has the right mask and drops out because it is recursive.
  for (const Row& r : rows) {
    MustExec(w_,
             "INSERT INTO pending_scans(volume_id, local_path, recursive, event_mask, reason, first_seen_at, "
             "last_seen_at, scan_after_at) VALUES ('1', ?, ?, ?, 'fs_event', 1, 1, 1)",
             {r.path, r.recursive, r.mask});
  }
  // INDEXED BY makes the statement fail when the index cannot serve it, so the query's conditions
  // must cover those of the partial index. The inserts set no status, so this also relies on its
  // default being 'pending'.
  EXPECT_EQ(QueryText(w_, "SELECT group_concat(local_path) FROM (SELECT local_path FROM pending_scans "
                          "INDEXED BY idx_pending_scans_transient_candidates WHERE volume_id = '1' AND "
                          "status = 'pending' AND recursive = 0 AND (event_mask & 9) = 9 ORDER BY id)"),
            "/9,/13");
}

TEST_F(SchemaRulesTest, HistoryAndRetentionConstraints) {
  // The seeded row has id 1, so id 2 is no duplicate: the table refuses any second configuration
  // row by its id.
  EXPECT_FALSE(w_.Exec("INSERT INTO sync_history_retention_config(id, max_per_volume, max_age_ms) VALUES (2, 1, 1)").ok());
  const char* history = "INSERT INTO sync_history(history_id, task_id, volume_id, logical_path, kind, op, direction, "
                        "source, status, started_at, created_at, updated_at) "
                        "VALUES (?, 'scan:1', '1', 'p', 'file', 'upsert', 'upload', 'local', 'failed', 1, 1, 1)";
  ASSERT_TRUE(w_.Exec(history, {"h1"}).ok());
  // Only the history_id differs, so the refusal comes from the repeated task_id. The rekey step at
  // open has to respect this same rule.
  EXPECT_FALSE(w_.Exec(history, {"h2"}).ok());
  MustExec(w_, "INSERT INTO sync_progress(volume_id, last_synced_seq) VALUES ('1', 3)");
  EXPECT_EQ(QueryInt(w_, "SELECT last_acked_seq FROM sync_progress"), 0);
}

}  // namespace
}  // namespace orveldrive::store
