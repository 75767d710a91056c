/*
 * Checks the query service against a ledger database that the fixture fills with rows for each
 * test. Control starts in the fixture, which opens the ledger and builds the service on it; the
 * helpers then write bindings, index rows, queue rows, history and failures, and the tests read
 * them back through the service and compare statuses, scopes, pages and error texts. Paging tests
 * feed the cursor of one result into the next query, so the query fields must stay the same
 * between pages. History and failure pages also depend on a snapshot that the first page creates
 * and a later cursor names. A few tests need no ledger and call the status rule or the cursor
 * codec directly.
 */
#include "orvel-drive/client/internal/query/query.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/crypto.h"
#include "orvel-drive/client/core/rpc/rpc.h"
#include "orvel-drive/client/internal/query/cursor.h"
#include "orvel-drive/client/internal/store/dao/dao_test_util.h"

namespace orveldrive::query {
namespace {

using dao::testing::MustExec;

// The -32602 text of a parameter problem, or "" when err is not one.
std::string ParamText(const base::Error& err) {
  // The node comparison demands that the error itself is the ParamError; one that As found
  // elsewhere than at the node of err gives the empty string too. Since the empty string means
  // "not a parameter problem", callers assert that the call failed before they compare the text.
  auto* p = base::As<rpc::ParamError>(err);
  return p != nullptr && err.node() == p ? err.text() : "";
}

// Turns hand-written JSON into cursor text. The flag false is the one with which RoundTripAndForm
// decodes a real cursor, so both share one alphabet and padding rule; a cursor with "==" added is
// expected to be refused.
std::string B64(std::string_view json) { return base::Base64URLEncode(json, false); }

// Base fixture of the ledger tests here. The database, the clock and the row builders such as
// Upload, Apply, History and Failure are inherited; this class adds the service and shorter
// writers for the tables that the queries read.
class QueryTest : public dao::testing::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    // The service is built from the open database, so this has to follow the base SetUp; before it
    // there is no database to dereference.
    svc_ = New(*db_);
  }
  // The defaults describe a volume that is enabled and active, so a test names only what differs.
  // An ASSERT in a void helper leaves just the helper: after a failed write the test runs on and
  // reports further mismatches, so read the first failure.
  void Bind(const std::string& vol, const std::string& root, const std::string& name = "", bool enabled = true,
            const std::string& status = "active") {
    model::VolumeBinding b;
    b.VolumeID = vol;
    b.VolumeName = name;
    b.LocalRoot = root;
    b.Enabled = enabled;
    b.Status = status;
    ASSERT_FALSE(dao::VolumeBindingDAO(db_.get()).Upsert(b));
  }
  // Writes the row by plain SQL, which lets a test store whatever state text it likes. The
  // parameters take state before kind while the columns have kind first, so the value list swaps
  // them; both are strings, and a wrong order would still compile.
  void Index(const std::string& vol, const std::string& logical, const std::string& local,
             const std::string& state = "clean", const std::string& kind = "file", int64_t updated = 1,
             std::optional<std::string> conflict = {}) {
    auto pool = sql();
    MustExec(pool,
             "INSERT INTO file_index(volume_id, logical_path, local_path, kind, state, conflict_copy_path, updated_at) "
             "VALUES (?, ?, ?, ?, ?, ?, ?)",
             {vol, logical, local, kind, state, conflict, updated});
  }
  void AddHistory(const std::string& task, const std::string& vol, const std::string& path, const std::string& status,
                  int64_t at) {
    ASSERT_FALSE(dao::SyncHistoryDAO(*db_).Upsert(History(task, vol, path, status, at)));
  }
  // The first failure is put one unit before the last one so that a test can tell the two times
  // apart: at = 30 is later read back as a start of 29 and a finish of 30.
  void AddFailure(const std::string& task, const std::string& vol, const std::string& path, const std::string& code,
                  int64_t at) {
    auto f = Failure(task, vol, path, code, at);
    f.State = "failed";
    f.FirstFailedAt = at - 1;
    ASSERT_FALSE(dao::SyncFailureDAO(*db_).UpsertFailed(f));
  }
  // Pages a listing to its end; returns every item's id in order.
  template <class Query, class Fn>
  std::vector<std::string> PageAll(Query q, Fn list, int* pages = nullptr) {
    // The query is held by value, so the cursor written into it below never reaches the caller. A
    // caller may pass a query that already has a cursor, and then gets only the items after that
    // point. The loop reads HistoryID, so it fits listings whose items have that field.
    std::vector<std::string> ids;
    int n = 0;
    while (true) {
      auto r = list(q);
      if (!r.ok()) {
        ADD_FAILURE() << r.error().text();
        break;
      }
      n++;
      for (auto& it : r->Items) ids.push_back(it.HistoryID);
      if (r->NextCursor.empty()) break;
      q.Cursor = r->NextCursor;
      // A cursor that never becomes empty would keep the test running for ever. The check comes
      // after the exit on an empty cursor, so it fires when page 101 still announces another page.
      if (n > 100) {
        ADD_FAILURE() << "no end";
        break;
      }
    }
    if (pages) *pages = n;
    return ids;
  }

  std::shared_ptr<Service> svc_;
};

// ---- derived status ------------------------------------------------------

TEST(DeriveFileTest, RulesInOrder) {
  struct Case {
    const char* name;
    FileFacts facts;
    std::string_view want;
  };
  auto idx = [](std::string state) {
    FileFacts f;
    f.Indexed = true;
    f.State = std::move(state);
    return f;
  };
  // Takes the facts by value and returns the edited copy, so a table row can state a base state
  // and its deviations in one expression.
  auto with = [](FileFacts f, auto&& edit) {
    edit(f);
    return f;
  };
  // The rows fix the order in which facts win: error, then blocked, conflicted, waiting_sync,
  // synced, and unknown as the fallback. For example an index state of file_too_large alone means
  // blocked, but with an exhausted apply it means error, and with a conflict copy it stays
  // blocked. Moving a rule in DeriveFile changes the rows where two facts compete.
  const Case cases[] = {
      {"nothing known", FileFacts{}, "unknown"},
      {"clean", idx("clean"), "synced"},
      {"clean with upload error",
       with(idx("clean"),
            [](FileFacts& f) {
              f.HasPendingUpload = true;
              f.PendingUploadState = "error";
              f.UploadExhausted = true;
            }),
       "error"},
      {"apply error beats too large",
       with(idx("file_too_large"),
            [](FileFacts& f) {
              f.HasPendingApply = true;
              f.ApplyExhausted = true;
            }),
       "error"},
      {"upload too large",
       with(idx("clean"),
            [](FileFacts& f) {
              f.HasPendingUpload = true;
              f.PendingUploadState = "file_too_large";
            }),
       "blocked"},
      {"index too large beats conflict", with(idx("file_too_large"), [](FileFacts& f) { f.HasConflictCopy = true; }),
       "blocked"},
      {"clean with conflict copy", with(idx("clean"), [](FileFacts& f) { f.HasConflictCopy = true; }), "conflicted"},
      {"conflicted_local", idx("conflicted_local"), "conflicted"},
      {"delete_conflicted with pending apply",
       with(idx("delete_conflicted"), [](FileFacts& f) { f.HasPendingApply = true; }), "conflicted"},
      {"clean with pending apply", with(idx("clean"), [](FileFacts& f) { f.HasPendingApply = true; }), "waiting_sync"},
      {"dirty", idx("dirty"), "waiting_sync"},
      {"deleted_local", idx("deleted_local"), "waiting_sync"},
      {"upload only, not indexed",
       with(FileFacts{},
            [](FileFacts& f) {
              // Indexed stays false here. A queued upload is enough for waiting_sync, whereas the
              // first row, with neither index nor queue, gives unknown.
              f.HasPendingUpload = true;
              f.PendingUploadState = "dirty";
            }),
       "waiting_sync"},
      {"other index state", idx("pending_scan"), "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(DeriveFile(c.facts), c.want) << c.name;
}

// Covers the step before the rule table: collecting the facts of a path from the index and both
// queues. The index rows are all clean, so the other statuses have to come from the upload queue,
// the apply queue or the conflict copy column.
TEST_F(QueryTest, FileSyncStatusFromLedger) {
  Index("v", "clean.txt", "/s/v/clean.txt");
  Index("v", "err.txt", "/s/v/err.txt");
  Upload("v", "err.txt", "op-err", "error");
  Index("v", "big.txt", "/s/v/big.txt");
  Upload("v", "big.txt", "op-big", "file_too_large");
  Index("v", "copy.txt", "/s/v/copy.txt", "clean", "file", 1, std::string("/s/v/copy (conflict).txt"));
  Index("v", "remote.txt", "/s/v/remote.txt");
  Apply("v", "remote.txt", "pull:v:remote.txt", 7, 3);
  // This path has no index row at all; its only trace is the failed apply, and that alone must
  // yield "error" in the list below.
  Apply("v", "new.txt", "pull:v:new.txt", 9, 4, "error");

  auto one = svc_->FileSyncStatus("v", "err.txt");
  ASSERT_TRUE(one.ok()) << one.error().text();
  EXPECT_EQ(one->Status, "error");

  // The answer follows the request item by item: clean.txt is asked twice and comes back twice,
  // and nowhere.txt, which has no row, comes back as unknown instead of being dropped. Callers can
  // therefore match answers to requests by position.
  auto list = svc_->ListFileSyncStatus(
      "v", {"clean.txt", "big.txt", "copy.txt", "remote.txt", "new.txt", "nowhere.txt", "clean.txt"});
  ASSERT_TRUE(list.ok()) << list.error().text();
  std::vector<rpc::FileSyncStatusItem> want{
      {"clean.txt", "synced"}, {"big.txt", "blocked"},     {"copy.txt", "conflicted"}, {"remote.txt", "waiting_sync"},
      {"new.txt", "error"},    {"nowhere.txt", "unknown"}, {"clean.txt", "synced"}};
  EXPECT_EQ(*list, want);

  // A volume without rows is not an error; its paths are just unknown.
  auto other = svc_->ListFileSyncStatus("unknown-volume", {"clean.txt"});
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)[0].Status, "unknown");
}

TEST_F(QueryTest, VolumeStatusCountsWholeQueues) {
  // A volume that was never bound gets a normal result with its id echoed, the status not_enabled
  // and zero counts, so callers need no special error path for it.
  auto none = svc_->VolumeStatus("nobody");
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_EQ(none->VolumeID, "nobody");
  EXPECT_EQ(none->Status, "not_enabled");
  EXPECT_EQ(none->PendingUploads, 0);
  EXPECT_EQ(none->PendingApplies, 0);

  Bind("v", "/s/v", "V", true, "active");
  Upload("v", "a", "op-a", "dirty");
  Upload("v", "b", "op-b", "error");
  Upload("w", "c", "op-c", "dirty");
  Apply("v", "d", "pull:v:d", 3, 1, "error");
  auto st = svc_->VolumeStatus("v");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Status, "active");
  // The count takes in rows of v in state dirty as well as error, which makes two; the row of w
  // stays out. The apply queue counts its failed row in the same way.
  EXPECT_EQ(st->PendingUploads, 2);
  EXPECT_EQ(st->PendingApplies, 1);
}

// ---- scope resolution ----------------------------------------------------

TEST_F(QueryTest, ScopeResolutionErrors) {
  // The volumes b and b2 share one root on purpose: a local path under it has two equally long
  // matches, which must be refused rather than settled by picking one.
  Bind("a", "/s/A");
  Bind("b", "/s/B");
  Bind("b2", "/s/B");
  struct Case {
    std::string volume, logical, local;
    std::optional<bool> recursive;
    std::string want;
  };
  // Points that are easy to miss: a recursive flag without a volume is refused like a path without
  // one. Roots match whole path segments, so /s/AB/x is outside /s/A although the text begins
  // alike. The reserved directory is recognised in another letter case. A logical path must not
  // start with a slash, backslash or drive, and is refused rather than repaired when it has empty,
  // dot or trailing-slash segments.
  const Case cases[] = {
      {"a", "", "/s/A/x", {}, "localPath cannot be combined with volumeId or logicalPath"},
      {"", "x", "/s/A/x", {}, "localPath cannot be combined with volumeId or logicalPath"},
      {"", "x", "", {}, "volumeId is required when logicalPath is specified"},
      {"", "", "", false, "volumeId is required when logicalPath is specified"},
      {"", "", "s/A/x", {}, "localPath must be an absolute path"},
      {"", "", "/s/B/x", {}, "localPath matches multiple synced volumes"},
      {"", "", "/elsewhere/x", {}, "localPath is outside synced volumes"},
      {"", "", "/s/AB/x", {}, "localPath is outside synced volumes"},
      {"", "", "/s/A/.orvel-drive/state", {}, "localPath is inside Core reserved directory"},
      {"", "", "/s/a/.ORVEL-DRIVE", {}, "localPath is inside Core reserved directory"},
      {"a", "C:/x", "", {}, "logicalPath must be volume-relative"},
      {"a", "/x", "", {}, "logicalPath must be volume-relative"},
      {"a", "\\x", "", {}, "logicalPath must be volume-relative"},
      {"a", "a//b", "", {}, "logicalPath is not normalized"},
      {"a", "a/./b", "", {}, "logicalPath is not normalized"},
      {"a", "a/../b", "", {}, "logicalPath is not normalized"},
      {"a", "a/", "", {}, "logicalPath is not normalized"},
      {"a", ".", "", {}, "logicalPath is not normalized"},
      {"a", "..", "", {}, "logicalPath is not normalized"},
  };
  for (const auto& c : cases) {
    auto r = svc_->ResolveQueryScope(c.volume, c.logical, c.local, c.recursive, false);
    ASSERT_FALSE(r.ok()) << c.volume << "|" << c.logical << "|" << c.local;
    // ParamText compares the exact text and also proves the error kind: an error that is not a
    // ParamError gives the empty string, which equals none of the wanted texts.
    EXPECT_EQ(ParamText(r.error()), c.want) << c.volume << "|" << c.logical << "|" << c.local;
  }
}

TEST_F(QueryTest, ScopeResolution) {
  Bind("a", "/s/A");
  // This root lies inside that of volume a, so /s/A/B/c matches both bindings and the longer root
  // has to decide.
  Bind("ab", "/s/A/B");
  Index("a", "docs", "/s/A/docs", "clean", "directory");
  Index("a", "docs/f.txt", "/s/A/docs/f.txt");
  Index("a", "gone.txt", "/s/A/Gone.txt", "deleted_local");
  // The local name has nothing in common with the logical path. Cutting off the root would give
  // local-name.txt, so only a lookup in the index by local path can give renamed/r.txt.
  Index("a", "renamed/r.txt", "/s/A/local-name.txt");
  // A volume that holds one file: an empty path matches that file's row in
  // the index, so a whole-volume scope must not ask the index for a kind.
  Bind("solo", "/s/solo");
  Index("solo", "only.txt", "/s/solo/only.txt");

  struct Case {
    std::string volume, logical, local;
    std::optional<bool> recursive;
    bool tombstones;
    std::string wantVolume, wantPath;
    bool wantRecursive, wantExact, wantExplicit, wantKey;
  };
  // How the wanted flags arise: explicit becomes true once a logical path, a local path or a
  // recursive flag is given; a bare volume is not explicit. Recursive defaults to true. Exact
  // needs a live file row, so the directory docs and the tombstone gone.txt stay inexact. The key
  // exists only for local-path queries. An indexed file takes the spelling of the index, so F.TXT
  // becomes docs/f.txt, while NEW.TXT has no row and keeps the caller's spelling.
  const Case cases[] = {
      // Nothing: all volumes, whole tree, no explicit scope.
      {"", "", "", {}, false, "", "", true, false, false, false},
      {"a", "", "", {}, false, "a", "", true, false, false, false},
      {"a", "", "", false, false, "a", "", false, false, true, false},
      {"a", "docs", "", {}, false, "a", "docs", true, false, true, false},
      {"a", "docs\\f.txt", "", {}, false, "a", "docs/f.txt", true, true, true, false},
      {"a", "unknown/x", "", false, false, "a", "unknown/x", false, false, true, false},
      // Longest root wins; the other letter case still matches.
      {"", "", "/s/A/B/c", {}, false, "ab", "c", true, false, true, true},
      {"", "", "/s/a/docs/NEW.TXT", {}, false, "a", "docs/NEW.TXT", true, false, true, true},
      {"", "", "/s/a/docs/F.TXT", {}, false, "a", "docs/f.txt", true, true, true, true},
      {"", "", "/s/a/docs/f.txt", {}, false, "a", "docs/f.txt", true, true, true, true},
      {"", "", "/s/A/", {}, false, "a", "", true, false, true, true},
      {"solo", "", "", {}, false, "solo", "", true, false, false, false},
      {"", "", "/s/solo", false, false, "solo", "", false, false, true, true},
      {"", "", "/s/A/local-name.txt", {}, false, "a", "renamed/r.txt", true, true, true, true},
      // A tombstone resolves only with tombstones; otherwise the relative path.
      {"", "", "/s/A/Gone.txt", {}, false, "a", "Gone.txt", true, false, true, true},
      {"", "", "/s/A/Gone.txt", {}, true, "a", "gone.txt", true, false, true, true},
  };
  for (const auto& c : cases) {
    std::string label = c.volume + "|" + c.logical + "|" + c.local;
    auto r = svc_->ResolveQueryScope(c.volume, c.logical, c.local, c.recursive, c.tombstones);
    ASSERT_TRUE(r.ok()) << label << ": " << r.error().text();
    EXPECT_EQ(r->VolumeID, c.wantVolume) << label;
    EXPECT_EQ(r->Scope.LogicalPath, c.wantPath) << label;
    EXPECT_EQ(r->Scope.Recursive, c.wantRecursive) << label;
    EXPECT_EQ(r->Scope.Exact, c.wantExact) << label;
    EXPECT_EQ(r->Explicit, c.wantExplicit) << label;
    EXPECT_EQ(!r->LocalPathKey.empty(), c.wantKey) << label;
  }
  // The key is the SHA-256 of the case-fold key of the cleaned path.
  auto r = svc_->ResolveQueryScope("", "", "/s/a//docs/", {}, false);
  ASSERT_TRUE(r.ok());
  // Traced: "/s/a//docs/" is cleaned to "/s/a/docs" and folded to "/S/A/DOCS", and that text is
  // hashed. A change to the cleaning or folding alters the key and makes cursors already handed
  // out stop matching their query.
  EXPECT_EQ(r->LocalPathKey, base::Sha256Hex("/S/A/DOCS"));
  EXPECT_EQ(r->LocalPathKey, LocalPathKey("/S/A/docs"));
}

// ---- sync status listing -------------------------------------------------

class SyncStatusListTest : public QueryTest {
 protected:
  // Leaves eleven rows: ten in v and one in w. The row conf has the lowest update time, 1, so when
  // it leads the all-volume list this can only come from its conflict. The files f0 to f6 carry
  // the times 10 to 16, which CursorChecks relies on for f3.
  void SetUp() override {
    QueryTest::SetUp();
    Bind("v", "/s/v", "Vol");
    Bind("w", "/s/w", "Wol");
    for (int i = 0; i < 7; i++)
      Index("v", "f" + std::to_string(i), "/s/v/f" + std::to_string(i), "clean", "file", 10 + i);
    Index("v", "conf", "/s/v/conf", "conflicted_local", "file", 1);
    Upload("v", "new.txt", "op-new", "dirty", 30);  // not indexed: joined local path
    Upload("v", "bad.txt", "op-bad", "error", 31);
    Index("w", "g", "/s/w/g", "dirty", "file", 5);
  }
  // Items may be absent, which counts as an empty page here. The volume id is put before the path
  // so that equal paths in two volumes stay distinct when repeats are looked for.
  std::vector<std::string> Keys(const rpc::SyncStatusResult& r) {
    std::vector<std::string> out;
    if (r.Items) {
      for (auto& it : *r.Items) out.push_back(it.VolumeID + ":" + it.LogicalPath);
    }
    return out;
  }
  // Fits only an all-volume query on the rows of SetUp, because the expected counts are fixed
  // inside the loop. A failed call ends the loop at once, since there is no further cursor to
  // follow.
  std::vector<std::string> PageStatus(rpc::SyncStatusQuery q, int* pages) {
    std::vector<std::string> all;
    *pages = 0;
    while (true) {
      auto r = svc_->ListSyncStatus(q);
      if (!r.ok()) {
        ADD_FAILURE() << r.error().text();
        return all;
      }
      ++*pages;
      // The eleven rows split into two syncing (new.txt and g), one failed (bad.txt), one conflict
      // (conf) and seven synced (f0 to f6). With pages of three rows, counts taken per page could
      // never reach these numbers.
      EXPECT_EQ(r->Counts, (rpc::SyncStatusCounts{2, 1, 1, 7})) << "counts cover the whole scope on every page";
      for (auto& k : Keys(*r)) all.push_back(k);
      if (r->NextCursor.empty()) return all;
      q.Cursor = r->NextCursor;
    }
  }
};

TEST_F(SyncStatusListTest, PagesWithoutRepeatOrGap) {
  rpc::SyncStatusQuery q;
  q.Limit = 3;
  auto first = svc_->ListSyncStatus(q);
  ASSERT_TRUE(first.ok()) << first.error().text();
  // Conflicts first, then newest; statuses and local paths per row.
  ASSERT_TRUE(first->Items.has_value());
  const auto& items = *first->Items;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].LogicalPath, "conf");
  EXPECT_EQ(items[0].Status, "conflict");
  EXPECT_EQ(items[1].LogicalPath, "bad.txt");
  EXPECT_EQ(items[1].Status, "failed");
  // There is no index row for bad.txt, so the local path is joined from the root of the binding,
  // /s/v, and the logical path.
  EXPECT_EQ(items[1].LocalPath, "/s/v/bad.txt");
  EXPECT_EQ(items[2].LogicalPath, "new.txt");
  EXPECT_EQ(items[2].Status, "syncing");
  EXPECT_TRUE(first->VolumeStatus.empty()) << "an all-volume query carries no volume status";

  int pages = 0;
  auto all = PageStatus(q, &pages);
  EXPECT_EQ(pages, 4);  // 11 rows by 3
  EXPECT_EQ(all.size(), 11u);
  // The total of eleven shows that no row was skipped, and the equal set size that none came
  // twice; either check alone could miss an error that offsets itself.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());

  // A volume in path order, its explicit recursive scope in the cursor.
  rpc::SyncStatusQuery vq;
  vq.VolumeID = "v";
  vq.LogicalPath = "";
  // Setting the flag makes the scope explicit although the path is empty, so the cursor has to
  // carry that scope. The value is the default one, yet a cursor made without the flag would not
  // match, as CursorChecks shows.
  vq.Recursive = true;
  vq.Limit = 4;
  std::vector<std::string> ordered;
  while (true) {
    auto r = svc_->ListSyncStatus(vq);
    ASSERT_TRUE(r.ok()) << r.error().text();
    for (auto& k : Keys(*r)) ordered.push_back(k);
    EXPECT_EQ(r->VolumeStatus, "active");
    if (r->NextCursor.empty()) break;
    vq.Cursor = r->NextCursor;
  }
  // A query on a single volume sorts by path alone: bad.txt comes before conf although conf has
  // the conflict. Ten rows in pages of four cross two page borders, where a mistake in the order
  // would show as a gap or a repeat.
  std::vector<std::string> want{"v:bad.txt", "v:conf", "v:f0", "v:f1", "v:f2",
                                "v:f3",      "v:f4",   "v:f5", "v:f6", "v:new.txt"};
  EXPECT_EQ(ordered, want);
}

TEST_F(SyncStatusListTest, LimitsAndEmptyPage) {
  // Together with g from SetUp the volume w has 261 rows, more than the largest page, so both
  // limits below are what cuts the page.
  for (int i = 0; i < 260; i++) Index("w", "bulk" + std::to_string(i), "/s/w/bulk" + std::to_string(i));
  rpc::SyncStatusQuery q;
  q.VolumeID = "w";
  // Zero means the default page of 50 rows, and 1000 is cut to the maximum of 200 without an
  // error. History below treats zero differently: it gives 200.
  q.Limit = 0;
  auto r0 = svc_->ListSyncStatus(q);
  ASSERT_TRUE(r0.ok());
  EXPECT_EQ(r0->Items->size(), 50u);
  q.Limit = 1000;
  auto r1 = svc_->ListSyncStatus(q);
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(r1->Items->size(), 200u);
  EXPECT_FALSE(r1->NextCursor.empty());

  // Exactly limit rows left: no next cursor.
  rpc::SyncStatusQuery e;
  e.VolumeID = "v";
  e.LogicalPath = "f3";
  e.Limit = 1;
  auto one = svc_->ListSyncStatus(e);
  ASSERT_TRUE(one.ok()) << one.error().text();
  ASSERT_EQ(one->Items->size(), 1u);
  EXPECT_TRUE(one->NextCursor.empty());

  // Nothing in scope: items absent (null), counts still there.
  rpc::SyncStatusQuery none;
  none.VolumeID = "v";
  none.LogicalPath = "no/such/dir";
  auto empty = svc_->ListSyncStatus(none);
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->Items.has_value());
  EXPECT_EQ(empty->Counts, rpc::SyncStatusCounts{});
  EXPECT_EQ(empty->VolumeStatus, "active");
}

TEST_F(SyncStatusListTest, ItemStatusAndLocalPath) {
  // Index rows still on their way are syncing; a volume without a binding
  // shows a queued row's logical path as its local path.
  Index("x", "s1", "/x/s1", "pending_scan", "file", 4);
  Index("x", "s2", "/x/s2", "pending_move", "file", 3);
  Index("x", "s3", "/x/s3", "dirty", "file", 2);
  Index("x", "s4", "/x/s4", "clean", "file", 1);
  // The volume x has no binding, so there is no root to join. Compare new.txt in the bound volume
  // v, which gets /s/v/new.txt, with this row, which shows just q.txt.
  Upload("x", "q.txt", "op-q", "dirty", 40);
  rpc::SyncStatusQuery q;
  q.VolumeID = "x";
  auto r = svc_->ListSyncStatus(q);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(r->Items.has_value());
  // Keyed by logical path, so this test leaves the order open while the comparison of whole maps
  // still notices a missing or additional row.
  std::map<std::string, std::pair<std::string, std::string>> got;
  for (const auto& it : *r->Items) got[it.LogicalPath] = {it.Status, it.LocalPath};
  std::map<std::string, std::pair<std::string, std::string>> want{{"s1", {"syncing", "/x/s1"}},
                                                                  {"s2", {"syncing", "/x/s2"}},
                                                                  {"s3", {"syncing", "/x/s3"}},
                                                                  {"s4", {"synced", "/x/s4"}},
                                                                  {"q.txt", {"syncing", "q.txt"}}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(r->VolumeStatus, "not_enabled");
}

TEST_F(SyncStatusListTest, VolumeStatusSources) {
  rpc::SyncStatusQuery q;
  q.VolumeID = "v";
  // Root state of the ledger fills the other three.
  model::VolumeRootState rs;
  rs.VolumeID = "v";
  rs.RootStatus = "missing";
  rs.ErrorCode = "root_missing";
  rs.ErrorMessage = "gone";
  // The binding still says active, so the first check separates the two sources: VolumeStatus
  // comes from the binding, and the root status and error fields come from this row.
  ASSERT_FALSE(dao::VolumeRootStateDAO(db_.get()).Upsert(rs));
  auto r = svc_->ListSyncStatus(q);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->VolumeStatus, "active");
  EXPECT_EQ(r->RootStatus, "missing");
  EXPECT_EQ(r->ErrorCode, "root_missing");
  EXPECT_EQ(r->ErrorMessage, "gone");

  // The stored status is active but the volume is disabled, and the disabled flag must win.
  Bind("off", "/s/off", "", false, "active");
  q.VolumeID = "off";
  EXPECT_EQ(svc_->ListSyncStatus(q)->VolumeStatus, "not_enabled");

  // The runtime source, when installed, decides; its error fails the call.
  svc_->SetVolumeRuntimeProvider([](std::string_view vol) -> base::Result<rpc::VolumeSyncStatusResult> {
    if (vol == "off") return base::NewError("runtime: boom");
    rpc::VolumeSyncStatusResult st;
    st.Status = "syncing";
    st.RootStatus = "healthy";
    return st;
  });
  auto fails = svc_->ListSyncStatus(q);
  ASSERT_FALSE(fails.ok());
  EXPECT_EQ(fails.error().text(), "runtime: boom");
  // An error of the runtime source is passed on as it is and not turned into a parameter problem,
  // so a client is not told that its query was wrong.
  EXPECT_EQ(ParamText(fails.error()), "");
  q.VolumeID = "v";
  auto rt = svc_->ListSyncStatus(q);
  ASSERT_TRUE(rt.ok());
  EXPECT_EQ(rt->VolumeStatus, "syncing");
  EXPECT_EQ(rt->RootStatus, "healthy");
  // The ledger still holds root_missing for v. The empty code shows that the result of the runtime
  // source replaces the ledger's values as a whole and is not merged with them.
  EXPECT_EQ(rt->ErrorCode, "");
}

TEST_F(SyncStatusListTest, CursorChecks) {
  rpc::SyncStatusQuery vq;
  vq.VolumeID = "v";
  vq.Limit = 2;
  auto page = svc_->ListSyncStatus(vq);
  ASSERT_TRUE(page.ok());
  ASSERT_FALSE(page->NextCursor.empty());
  const std::string volCursor = page->NextCursor;

  rpc::SyncStatusQuery all;
  all.Limit = 2;
  const std::string allCursor = svc_->ListSyncStatus(all)->NextCursor;
  ASSERT_FALSE(allCursor.empty());

  // A legacy cursor has just the position of the last row and no query scope. The volume in it
  // belongs to that row, so it cannot prove that the query was about that volume; it is accepted
  // for all volumes and refused for v.
  const std::string legacy = B64(R"({"r":1,"u":99,"v":"v","p":"zzz"})");
  // Cursors of the file f3: an exact one fits whatever the recursive flag.
  dao::SyncStatusCursor fileCursor;
  // These values describe f3 as SetUp stored it: the update time is 10 + 3 = 13.
  fileCursor.ConflictRank = 1;
  fileCursor.UpdatedAt = 13;
  fileCursor.VolumeID = "v";
  fileCursor.LogicalPath = "f3";
  fileCursor.ScopePath = "f3";
  fileCursor.Recursive = true;
  fileCursor.PathOrder = true;
  fileCursor.QueryVolume = "v";
  // Encoded before Exact is set, so the two cursors differ in that one field. The table then shows
  // what it does: with Exact a changed recursive flag is accepted, since a single file has no
  // subtree, and without it the flag has to agree.
  const std::string inexactFile = EncodeSyncStatusCursor(fileCursor);
  fileCursor.Exact = true;
  const std::string exactFile = EncodeSyncStatusCursor(fileCursor);
  struct Case {
    const char* name;
    std::string volume, logical;
    std::optional<bool> recursive;
    std::string cursor;
    std::string want;  // "" = accepted
  };
  // Two kinds of refusal are kept apart: text that cannot be decoded is "invalid", while a
  // well-formed cursor for another query "does not match". Even an explicit recursive flag of true
  // refuses a cursor made without one. The scope fields come all together or not at all, so a
  // legacy cursor with one added, or a set that lacks one, is invalid.
  const Case cases[] = {
      {"own cursor", "v", "", {}, volCursor, ""},
      {"other volume", "w", "", {}, volCursor, "sync status cursor does not match query scope"},
      {"all-volume cursor on a volume", "v", "", {}, allCursor, "sync status cursor does not match query scope"},
      {"volume cursor with a path", "v", "f1", {}, volCursor, "sync status cursor does not match query scope"},
      {"volume cursor with recursive", "v", "", true, volCursor, "sync status cursor does not match query scope"},
      {"exact cursor, other recursive flag", "v", "f3", false, exactFile, ""},
      {"inexact cursor, other recursive flag", "v", "f3", false, inexactFile,
       "sync status cursor does not match query scope"},
      {"inexact cursor, same recursive flag", "v", "f3", true, inexactFile, ""},
      {"legacy on all volumes", "", "", {}, legacy, ""},
      {"legacy on a volume", "v", "", {}, legacy, "sync status cursor does not match query scope"},
      {"not base64", "", "", {}, "!!!", "invalid sync status cursor"},
      {"padded", "", "", {}, legacy + "==", "invalid sync status cursor"},
      {"not an object", "", "", {}, B64("[1]"), "invalid sync status cursor"},
      {"rank 2", "", "", {}, B64(R"({"r":2,"u":1,"v":"v","p":"a"})"), "invalid sync status cursor"},
      {"negative time", "", "", {}, B64(R"({"r":0,"u":-1,"v":"v","p":"a"})"), "invalid sync status cursor"},
      {"empty path", "", "", {}, B64(R"({"r":0,"u":1,"v":"v","p":""})"), "invalid sync status cursor"},
      {"legacy with o", "", "", {}, B64(R"({"r":0,"u":1,"v":"v","p":"a","o":false})"), "invalid sync status cursor"},
      {"s without q",
       "",
       "",
       {},
       B64(R"({"r":0,"u":1,"v":"v","p":"a","s":"","d":true,"o":false})"),
       "invalid sync status cursor"},
      {"wrong type", "", "", {}, B64(R"({"r":"0","u":1,"v":"v","p":"a"})"), "invalid sync status cursor"},
  };
  for (const auto& c : cases) {
    rpc::SyncStatusQuery q;
    q.VolumeID = c.volume;
    q.LogicalPath = c.logical;
    q.Recursive = c.recursive;
    q.Cursor = c.cursor;
    auto r = svc_->ListSyncStatus(q);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(ParamText(r.error()), c.want) << c.name;
    }
  }

  // A local-path query checks the key, and the cursor keeps it.
  rpc::SyncStatusQuery lq;
  lq.LocalPath = "/s/v";
  lq.Limit = 2;
  auto lp = svc_->ListSyncStatus(lq);
  ASSERT_TRUE(lp.ok());
  auto decoded = DecodeSyncStatusCursor(lp->NextCursor);
  ASSERT_TRUE(decoded.ok());
  // The key in the cursor ties it to the local path that was asked for. The cursor for /s/v
  // therefore works with /s/v again, but the same cursor with /s/v/f1 is refused although both
  // paths lie in volume v.
  EXPECT_EQ(decoded->LocalPathKey, LocalPathKey("/s/v"));
  EXPECT_TRUE(decoded->PathOrder);
  EXPECT_EQ(decoded->QueryVolume, "v");
  lq.Cursor = lp->NextCursor;
  EXPECT_TRUE(svc_->ListSyncStatus(lq).ok());
  lq.LocalPath = "/s/v/f1";
  auto mismatch = svc_->ListSyncStatus(lq);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(ParamText(mismatch.error()), "sync status cursor does not match query scope");
}

TEST(SyncStatusCursorTest, RoundTripAndForm) {
  dao::SyncStatusCursor c;
  c.ConflictRank = 1;
  c.UpdatedAt = 42;
  c.VolumeID = "v";
  c.LogicalPath = "a<b";
  c.ScopePath = "dir";
  c.Recursive = false;
  c.Exact = true;
  c.PathOrder = true;
  c.QueryVolume = "v";
  std::string text = EncodeSyncStatusCursor(c);
  auto raw = base::Base64URLDecode(text, false);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*raw, R"({"r":1,"u":42,"v":"v","p":"a\u003cb","s":"dir","d":false,"x":true,"o":true,"q":"v"})");
  auto back = DecodeSyncStatusCursor(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->LogicalPath, "a<b");
  EXPECT_TRUE(back->Exact);
  EXPECT_FALSE(back->Legacy);

  auto legacy = DecodeSyncStatusCursor(B64(R"({"r":0,"u":5,"v":"vol","p":"x"})"));
  ASSERT_TRUE(legacy.ok());
  EXPECT_TRUE(legacy->Legacy);
  EXPECT_TRUE(legacy->Recursive);
  // Decoding fills QueryVolume from the row's volume even for a legacy cursor. That value must not
  // be taken as proof of the query's scope; the Legacy flag is what tells the two forms apart.
  EXPECT_EQ(legacy->QueryVolume, "vol");
}

// ---- history and failures ------------------------------------------------

class HistoryListTest : public QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    Bind("v", "/s/v", "Docs");
  }
  base::Result<rpc::HistoryResult> List(const rpc::HistoryQuery& q) { return svc_->ListHistory(q); }
  base::Result<rpc::FailureResult> ListF(const rpc::FailureQuery& q) { return svc_->ListFailures(q); }
};

TEST_F(HistoryListTest, PagesAStableSnapshot) {
  for (int i = 0; i < 7; i++)
    AddHistory("upload:" + std::to_string(i), "v", "d/f" + std::to_string(i), "success", 100 + i);
  rpc::HistoryQuery q;
  q.VolumeID = "v";
  q.Limit = 3;
  auto first = List(q);
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_EQ(first->Items.size(), 3u);
  EXPECT_EQ(first->Items[0].HistoryID, "upload:6");  // newest first
  auto c = DecodeHistoryCursor(first->NextCursor);
  ASSERT_TRUE(c.ok());
  // The offset counts the items already delivered from the snapshot, so the next page starts at
  // index 3, which is upload:3.
  EXPECT_EQ(c->Offset, 3);
  EXPECT_EQ(c->VolumeID, "v");

  // Rows written while paging do not shift the pages.
  AddHistory("upload:late", "v", "d/late", "syncing", 500);
  q.Cursor = first->NextCursor;
  std::vector<std::string> rest = PageAll(q, [&](const rpc::HistoryQuery& x) { return List(x); });
  // The first page already held upload:6, upload:5 and upload:4. If the pages read the live table,
  // the late row would move everything down by one and upload:4 would appear again.
  std::vector<std::string> want{"upload:3", "upload:2", "upload:1", "upload:0"};
  EXPECT_EQ(rest, want);

  // The next listing without a cursor sees the new row.
  rpc::HistoryQuery fresh;
  fresh.VolumeID = "v";
  EXPECT_EQ(List(fresh)->Items.size(), 8u);
}

TEST_F(HistoryListTest, LimitsAndExactPages) {
  for (int i = 0; i < 205; i++)
    AddHistory("upload:" + std::to_string(i), "v", "f" + std::to_string(i), "success", i + 1);
  for (int64_t limit : {0, 500}) {
    rpc::HistoryQuery q;
    q.Limit = limit;
    auto r = List(q);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Items.size(), 200u) << limit;
    EXPECT_EQ(DecodeHistoryCursor(r->NextCursor)->Offset, 200) << limit;
  }
  rpc::HistoryQuery exact;
  // The limit equals the number of rows, so without the cap this would be one full page; the cap
  // still cuts it to 200.
  exact.Limit = 205;
  auto whole = List(exact);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->Items.size(), 200u) << "more than 200 is 200";

  rpc::HistoryQuery five;
  five.VolumeID = "v";
  // The files f30 to f39 exist too. A single row with no next page shows that a path scope does
  // not match by mere text prefix.
  five.LogicalPath = "f3";
  five.Limit = 1;
  auto one = List(five);
  ASSERT_TRUE(one.ok()) << one.error().text();
  ASSERT_EQ(one->Items.size(), 1u);
  EXPECT_TRUE(one->NextCursor.empty()) << "exactly limit rows: no next page";

  rpc::HistoryQuery nothing;
  nothing.VolumeID = "v";
  nothing.LogicalPath = "nope";
  auto empty = List(nothing);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Items.empty());
  EXPECT_TRUE(empty->NextCursor.empty());
}

TEST_F(HistoryListTest, ItemMappingAndCounts) {
  Bind("w", "/s/w", "");
  // The times passed in fall from 10 to 6, and the list is newest first, so the items come back in
  // the order of the calls and can be checked by index. The callback edits the row before it is
  // stored.
  auto row = [&](std::string task, std::string vol, std::string path, std::string status, int64_t at, auto&& edit) {
    auto h = History(task, vol, path, status, at);
    edit(h);
    ASSERT_FALSE(dao::SyncHistoryDAO(*db_).Upsert(h));
  };
  auto none = [](model::SyncHistory&) {};
  row("upload:1", "v", "a/b.txt", "succeeded", 10, [](model::SyncHistory& h) {
    h.BytesTotal = 100;
    h.BytesDone = 100;
    h.FinishedAt = 11;
  });
  row("apply:2", "w", "/lead.txt", "conflicted", 9, [](model::SyncHistory& h) {
    h.Direction = "download";
    h.ErrorCode = "version_conflict";
    h.ErrorMessage = "both changed";
  });
  row("upload:3", "x", "moved.txt", "queued", 8, [](model::SyncHistory& h) {
    h.Op = "move";
    h.FromLogicalPath = "old.txt";
  });
  row("apply:4", "v", "del.txt", "syncing", 7, [](model::SyncHistory& h) {
    h.Op = "delete";
    h.Direction = "download";
  });
  row("upload:5", "v", "", "running", 6, none);

  rpc::HistoryQuery q;
  auto r = List(q);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->Items.size(), 5u);
  const auto& up = r->Items[0];
  EXPECT_EQ(up.Status, "success");
  // The operation is worked out from two stored fields: a move becomes rename and a delete stays
  // delete even with direction download, so the stored Op wins; apply:2, which changes only the
  // direction, becomes download.
  EXPECT_EQ(up.Operation, "upload");
  EXPECT_EQ(up.Direction, "local_to_cloud");
  EXPECT_EQ(up.DisplayPath, "Docs/a/b.txt");
  EXPECT_EQ(up.BytesTotal, 100);
  EXPECT_EQ(up.FinishedAtMs, 11);
  const auto& conf = r->Items[1];
  EXPECT_EQ(conf.Status, "failed");
  EXPECT_EQ(conf.Operation, "download");
  EXPECT_EQ(conf.Direction, "cloud_to_local");
  EXPECT_EQ(conf.DisplayPath, "w/lead.txt") << "empty name: the volume id, one slash";
  EXPECT_EQ(conf.ErrorCode, "version_conflict");
  EXPECT_EQ(conf.FinishedAtMs, 0);
  const auto& mv = r->Items[2];
  EXPECT_EQ(mv.Operation, "rename");
  EXPECT_EQ(mv.FromLogicalPath, "old.txt");
  EXPECT_EQ(mv.DisplayPath, "x/moved.txt") << "no binding: the volume id";
  EXPECT_EQ(mv.Status, "queued");
  EXPECT_EQ(r->Items[3].Operation, "delete");
  // An empty path shows the volume name alone, without a slash after it.
  EXPECT_EQ(r->Items[4].DisplayPath, "Docs");
  EXPECT_EQ(r->Items[4].Status, "syncing");
  // The stored words are mapped before counting: queued gives one, syncing and running together
  // two, and the conflicted and succeeded rows one each.
  EXPECT_EQ(r->StatusCounts, (rpc::HistoryStatusCounts{1, 2, 1, 1}));

  // Counts are of the page, not of the snapshot.
  q.Limit = 2;
  // The two newest rows are upload:1 (success) and apply:2 (failed), so the first two counts drop
  // to zero.
  EXPECT_EQ(List(q)->StatusCounts, (rpc::HistoryStatusCounts{0, 0, 1, 1}));
}

TEST_F(HistoryListTest, StoredStatusMapping) {
  const std::pair<std::string, std::string> cases[] = {
      {"error", "failed"},       {"failed", "failed"},   {"conflict", "failed"},  {"conflicted", "failed"},
      {"queued", "queued"},      {"skipped", "success"}, {"success", "success"},  {"succeeded", "success"},
      {"superseded", "success"}, {"syncing", "syncing"}, {"retrying", "syncing"}, {"Success", "syncing"},
  };
  int64_t at = 1;
  // The stored status also serves as path and task id, so a result can be found by it. The last
  // pair, "Success", shows that matching respects letter case and that an unrecognised word is
  // reported as syncing, not as an error.
  for (const auto& [stored, _] : cases) AddHistory("upload:" + stored, "v", stored, stored, at++);
  rpc::HistoryQuery q;
  q.VolumeID = "v";
  auto r = List(q);
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::map<std::string, std::string> got;
  for (const auto& it : r->Items) got[it.LogicalPath] = it.Status;
  // A row missing from the listing also fails here, because the map then creates an empty status
  // that equals none of the wanted ones.
  for (const auto& [stored, want] : cases) EXPECT_EQ(got[stored], want) << stored;
}

TEST_F(HistoryListTest, HistoryCursorChecks) {
  for (int i = 0; i < 4; i++)
    AddHistory("upload:" + std::to_string(i), "v", "dir/f" + std::to_string(i), "success", 10 + i);
  rpc::HistoryQuery vq;
  vq.VolumeID = "v";
  vq.Limit = 1;
  auto page = List(vq);
  ASSERT_TRUE(page.ok());
  const std::string volCursor = page->NextCursor;
  auto decoded = DecodeHistoryCursor(volCursor);
  ASSERT_TRUE(decoded.ok());
  const std::string snap = decoded->SnapshotID;

  rpc::HistoryQuery lq;
  lq.LocalPath = "/s/v/dir";
  lq.Limit = 1;
  const std::string localCursor = List(lq)->NextCursor;
  ASSERT_FALSE(localCursor.empty());

  // Built around the id of a live snapshot, so only its form is old. The volume text in it names
  // no volume of the query and the cursor is still accepted: in this form that field has to be
  // present but is not compared.
  const std::string older = B64(R"({"s":")" + snap + R"(","o":2,"v":"ignored"})");
  struct Case {
    const char* name;
    std::string volume, logical, local;
    std::string cursor;
    std::string want;
  };
  // The cursor of a local-path query fits only a query by local path, even when volume v with path
  // dir covers the same rows; letter case does not matter, since the key is folded. Fields p and r
  // have to come as a pair. Offsets too large for a number and a leading byte-order mark are
  // invalid. An unknown snapshot id passes decoding and fails only on lookup, hence the different
  // text "expired".
  const Case cases[] = {
      {"own cursor", "v", "", "", volCursor, ""},
      {"older form s, o, v", "v", "", "", older, ""},
      {"volume-wide cursor with a path", "v", "dir", "", volCursor, "history cursor does not match query scope"},
      {"other volume", "w", "", "", volCursor, "history cursor does not match query scope"},
      {"all volumes", "", "", "", volCursor, "history cursor does not match query scope"},
      {"local cursor by volume", "v", "dir", "", localCursor, "history cursor does not match query scope"},
      {"local cursor, other local path", "", "", "/s/v/dir/f1", localCursor,
       "history cursor does not match query scope"},
      {"local cursor, same path other case", "", "", "/S/V/DIR", localCursor, ""},
      {"damaged base64", "v", "", "", volCursor.substr(0, volCursor.size() - 1) + "*", "invalid history cursor"},
      {"no s", "v", "", "", B64(R"({"o":1,"v":"v"})"), "invalid history cursor"},
      {"empty s", "v", "", "", B64(R"({"s":"","o":1,"v":"v"})"), "invalid history cursor"},
      {"o -1", "v", "", "", B64(R"({"s":"x","o":-1,"v":"v"})"), "invalid history cursor"},
      {"no v", "v", "", "", B64(R"({"s":"x","o":1})"), "invalid history cursor"},
      {"p without r", "v", "", "", B64(R"({"s":"x","o":1,"v":"v","p":""})"), "invalid history cursor"},
      {"r without p", "v", "", "", B64(R"({"s":"x","o":1,"v":"v","r":true})"), "invalid history cursor"},
      {"o beyond a double", "v", "", "", B64(R"({"s":"x","o":1e400,"v":"v"})"), "invalid history cursor"},
      {"o of 310 digits", "v", "", "", B64(R"({"s":"x","o":1)" + std::string(310, '0') + R"(,"v":"v"})"),
       "invalid history cursor"},
      {"byte-order mark", "v", "", "", B64("\xEF\xBB\xBF" R"({"s":"x","o":1,"v":"v"})"), "invalid history cursor"},
      {"unknown snapshot", "v", "", "", B64(R"({"s":"0123","o":1,"v":"v"})"), "history cursor expired"},
  };
  for (const auto& c : cases) {
    rpc::HistoryQuery q;
    q.VolumeID = c.volume;
    q.LogicalPath = c.logical;
    q.LocalPath = c.local;
    q.Limit = 1;
    q.Cursor = c.cursor;
    auto r = List(q);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(ParamText(r.error()), c.want) << c.name;
    }
  }
  // The older form reads the snapshot from its offset.
  rpc::HistoryQuery oq;
  oq.VolumeID = "v";
  oq.Limit = 1;
  oq.Cursor = older;
  // Offset 2 in the newest-first snapshot upload:3, upload:2, upload:1, upload:0 is upload:1.
  EXPECT_EQ(List(oq)->Items.at(0).HistoryID, "upload:1");

  // The recorded recursive flag must be the query's, unless the snapshot is
  // of a known file (exact).
  rpc::HistoryQuery flat = vq;
  flat.Recursive = false;
  flat.Cursor = volCursor;
  auto flatPage = List(flat);
  ASSERT_FALSE(flatPage.ok());
  EXPECT_EQ(ParamText(flatPage.error()), "history cursor does not match query scope");
  // The index row makes the path a known file, so the snapshot taken below is exact. The second
  // history row for the same path gives the listing another page, without which there would be no
  // cursor to try.
  Index("v", "dir/f1", "/s/v/dir/f1");
  AddHistory("upload:again", "v", "dir/f1", "success", 20);
  rpc::HistoryQuery fileQuery;
  fileQuery.VolumeID = "v";
  fileQuery.LogicalPath = "dir/f1";
  fileQuery.Limit = 1;
  auto filePage = List(fileQuery);
  ASSERT_TRUE(filePage.ok()) << filePage.error().text();
  ASSERT_FALSE(filePage->NextCursor.empty());
  fileQuery.Cursor = filePage->NextCursor;
  fileQuery.Recursive = false;
  auto fileNext = List(fileQuery);
  ASSERT_TRUE(fileNext.ok()) << fileNext.error().text();
  ASSERT_EQ(fileNext->Items.size(), 1u);
  EXPECT_EQ(fileNext->Items[0].HistoryID, "upload:1");

  // Ten minutes and one millisecond later the snapshot is gone.
  clock_.Advance(std::chrono::milliseconds(10 * 60 * 1000 + 1));
  // This cursor was accepted above as "own cursor", and only the fixture's clock has moved since,
  // so the age of the snapshot is the sole reason for the refusal. Keep this step last: the
  // advance ages the other snapshots of this test as well.
  vq.Cursor = volCursor;
  auto expired = List(vq);
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(ParamText(expired.error()), "history cursor expired");
}

TEST_F(HistoryListTest, FailureListing) {
  AddFailure("upload:a", "v", "a.txt", "network_unavailable", 30);
  AddFailure("upload:b", "v", "b.txt", "version_conflict", 20);
  AddFailure("apply:c", "v", "c.txt", "local_disk_full", 10);
  auto pool = sql();
  // AddFailure stores the state failed, so the row under retry is made by a direct update. This
  // has to happen before the first listing, which fixes the snapshot.
  MustExec(pool, "UPDATE sync_failures SET state = 'retrying' WHERE task_id = 'apply:c'");

  rpc::FailureQuery q;
  q.VolumeID = "v";
  q.Limit = 2;
  auto first = ListF(q);
  ASSERT_TRUE(first.ok()) << first.error().text();
  // The total covers the whole scope on both pages, unlike the status counts of history, which
  // cover just the page.
  EXPECT_EQ(first->TotalCount, 3);
  ASSERT_EQ(first->Items.size(), 2u);
  const auto& a = first->Items[0];
  EXPECT_EQ(a.HistoryID, "upload:a");
  EXPECT_EQ(a.Status, "failed");
  EXPECT_EQ(a.StartedAtMs, 29);
  EXPECT_EQ(a.FinishedAtMs, 30);
  EXPECT_EQ(a.DisplayPath, "Docs/a.txt");
  EXPECT_TRUE(a.Retryable);
  EXPECT_FALSE(a.Retrying);
  EXPECT_FALSE(first->Items[1].Retryable) << "version conflicts are not retryable";
  auto c = DecodeFailureCursor(first->NextCursor);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Offset, 2);

  q.Cursor = first->NextCursor;
  auto second = ListF(q);
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->Items.size(), 1u);
  EXPECT_TRUE(second->Items[0].Retrying);
  // A failure that is being retried is reported as retrying and not as retryable, so a client does
  // not offer a second retry for it.
  EXPECT_FALSE(second->Items[0].Retryable);
  EXPECT_EQ(second->TotalCount, 3);
  EXPECT_TRUE(second->NextCursor.empty());

  const std::string snap = c->SnapshotID;
  struct Case {
    const char* name;
    std::string volume;
    std::string cursor;
    std::string want;
  };
  // The older form carries no scope and is accepted with a live snapshot id. Once v or p is given
  // the other is required, so half a scope is invalid rather than ignored.
  const Case cases[] = {
      {"older form s, o", "v", B64(R"({"s":")" + snap + R"(","o":1})"), ""},
      {"v without p", "v", B64(R"({"s":")" + snap + R"(","o":1,"v":"v"})"), "invalid sync failure cursor"},
      {"p without v", "v", B64(R"({"s":")" + snap + R"(","o":1,"p":""})"), "invalid sync failure cursor"},
      {"o -1", "v", B64(R"({"s":")" + snap + R"(","o":-1})"), "invalid sync failure cursor"},
      {"other volume", "w", first->NextCursor, "sync failure cursor does not match query scope"},
      {"unknown snapshot", "v", B64(R"({"s":"feed","o":0})"), "sync failure cursor expired"},
  };
  for (const auto& k : cases) {
    rpc::FailureQuery fq;
    fq.VolumeID = k.volume;
    fq.Cursor = k.cursor;
    auto r = ListF(fq);
    if (k.want.empty()) {
      EXPECT_TRUE(r.ok()) << k.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.ok()) << k.name;
      EXPECT_EQ(ParamText(r.error()), k.want) << k.name;
    }
  }

  // A local version conflict is not retryable either.
  AddFailure("apply:d", "u", "d.txt", "local_version_conflict", 5);
  AddFailure("apply:e", "u", "e.txt", "conflict_pending", 4);
  rpc::FailureQuery uq;
  uq.VolumeID = "u";
  auto local = ListF(uq);
  ASSERT_TRUE(local.ok()) << local.error().text();
  ASSERT_EQ(local->Items.size(), 2u);
  EXPECT_FALSE(local->Items[0].Retryable);
  // The code conflict_pending stays retryable, so the rule goes by particular codes and not by the
  // word conflict. The times 5 and 4 put apply:d first and apply:e second.
  EXPECT_TRUE(local->Items[1].Retryable);

  // A wholesale removal of the volume's failures discards the snapshot.
  ASSERT_FALSE(dao::SyncFailureDAO(*db_).DeleteByVolume("v"));
  // The query still holds the cursor that gave the second page above. It must now fail as expired
  // rather than return failures that have been removed.
  auto gone = ListF(q);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(ParamText(gone.error()), "sync failure cursor expired");
}

TEST_F(HistoryListTest, DeletedFileFoundByLocalPath) {
  Index("v", "old/gone.txt", "/s/v/Old/Gone.txt", "deleted_local");
  AddHistory("upload:del", "v", "old/gone.txt", "success", 50);
  // The sibling in the same directory is newer, so if the scope grew to the whole directory it
  // would come first and the single-item check would fail.
  AddHistory("upload:other", "v", "old/other.txt", "success", 51);
  rpc::HistoryQuery q;
  // The spelling differs from the stored local path /s/v/Old/Gone.txt in letter case, and the
  // index row is a tombstone; the history of the deleted file has to be found all the same.
  q.LocalPath = "/s/v/old/gone.txt";
  auto r = List(q);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->Items.size(), 1u);
  EXPECT_EQ(r->Items[0].HistoryID, "upload:del");
}

}  // namespace
}  // namespace orveldrive::query
