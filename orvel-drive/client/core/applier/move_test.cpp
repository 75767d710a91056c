// Remote moves on a temporary sync root with a real ledger.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "orvel-drive/client/core/applier/applier_test_util.h"
#include "orvel-drive/client/core/applier/internal.h"
#include "orvel-drive/client/internal/store/test_util.h"

namespace orveldrive::applier {
namespace {

using testutil::Row;
using testutil::Volume;
using Disk = std::map<std::string, std::string>;
using Index = std::map<std::string, std::string>;

model::PendingApply Move(std::string from, std::string to, std::optional<std::string> etag = "e1") {
  auto r = Row("move", std::move(to));
  r.FromLogicalPath = std::move(from);
  r.ZorbVersionID = "v2";
  r.RemoteEtag = std::move(etag);
  return r;
}

// The store's move of a folder's marker from `from` to `to`.
model::PendingApply DirectoryMove(std::string from, std::string to) {
  auto r = Row("move", std::move(to));
  r.Kind = "directory";
  r.DirectoryMarker = true;
  r.FromLogicalPath = std::move(from);
  return r;
}

// A clean ledger row of a file whose recorded content is `content`.
void CleanFile(Volume& v, const std::string& path, const std::string& content, std::optional<std::string> etag = "e1") {
  testutil::WriteAll(v.Local(path), content);
  v.Index(path, "file", "clean", content, testutil::MtimeNs(v.Local(path)), "v1");
  if (etag) ASSERT_TRUE(v.db().SQL().Exec("UPDATE file_index SET remote_etag = ? WHERE logical_path = ?", {etag, path}).ok());
}

struct MoveCase {
  std::string name;
  std::function<void(Volume&)> setup;
  model::PendingApply row;
  std::function<void(Volume&)> in_fence;
  std::string save_at;  // a failpoint at which a save replaces b.txt
  Result want;
  Disk want_disk;  // below the volume folder; conflict copies are counted apart
  Index want_index;
  int want_fetches = 0;
  int want_conflict_files = 0;  // files in the conflict area
  int want_uploads = 0;
};

// The move as this device heard of it at `ms`.
model::PendingApply HeardAt(model::PendingApply pa, int64_t ms) {
  pa.CreatedAt = pa.UpdatedAt = ms;
  return pa;
}

int64_t NowMs() { return base::UnixMillis(base::SystemClock().Now()); }

std::vector<MoveCase> MoveCases() {
  const Result renamed{.Done = true, .Reason = "move applied (local rename)"};
  const Result downloaded{.Done = true, .Reason = "upsert applied"};
  const Result backed_up{.Done = true, .Conflict = true, .Reason = "local version backed up to Conflict, followed remote"};
  const Result downloaded_with_copy{.Done = true, .Conflict = true, .Reason = "upsert applied"};
  return {
      {.name = "clean source, nothing at the target: renamed, empty parent of the source removed",
       .setup = [](Volume& v) { CleanFile(v, "old/a.txt", "same"); },
       .row = Move("old/a.txt", "new/a.txt"),
       .want = renamed,
       .want_disk = {{"new/a.txt", "same"}},
       .want_index = {{"new", "directory clean"}, {"new/a.txt", "file clean"}}},
      // The remote no longer has the source: a copy left there would
      // never be synced again.
      {.name = "source edited locally: the target is downloaded, the edit kept in Conflict, the source gone",
       .setup =
           [](Volume& v) {
             CleanFile(v, "a.txt", "same");
             testutil::WriteAll(v.Local("a.txt"), "edited");
           },
       .row = Move("a.txt", "b.txt"),
       .want = downloaded_with_copy,
       .want_disk = {{"b.txt", "remote"}},
       .want_index = {{"b.txt", "file clean"}},
       .want_fetches = 1,
       .want_conflict_files = 1},
      {.name = "source marked dirty in the ledger: its upload is dropped, the edit kept in Conflict",
       .setup =
           [](Volume& v) {
             testutil::WriteAll(v.Local("a.txt"), "edited");
             v.Index("a.txt", "file", "dirty", "same", testutil::MtimeNs(v.Local("a.txt")), "v1");
             v.Upload("a.txt");
           },
       .row = Move("a.txt", "b.txt"),
       .want = downloaded_with_copy,
       .want_disk = {{"b.txt", "remote"}},
       .want_index = {{"b.txt", "file clean"}},
       .want_fetches = 1,
       .want_conflict_files = 1},
      // The store took the edit's upload before a kill cut off its record,
      // and another device then moved the file: the edit comes down.
      {.name = "source edited to just the moved content, its upload queued: downloaded, no copy kept",
       .setup =
           [](Volume& v) {
             testutil::WriteAll(v.Local("a.txt"), "remote");
             v.Index("a.txt", "file", "dirty", "same", testutil::MtimeNs(v.Local("a.txt")), "v1");
             v.Upload("a.txt");
           },
       .row = Move("a.txt", "b.txt"),
       .want = downloaded,
       .want_disk = {{"b.txt", "remote"}},
       .want_index = {{"b.txt", "file clean"}},
       .want_fetches = 1},
      // Another device moved the file away and back; the move back came
      // here first (its source gone here, it found the file in place and
      // recorded that change), and the move away comes after it.
      {.name = "source recorded at a later change than the move: kept, the target comes down as the store holds it",
       .setup =
           [](Volume& v) {
             CleanFile(v, "a.txt", "same");
             ASSERT_TRUE(v.db().SQL().Exec("UPDATE file_index SET last_seq = 20 WHERE logical_path = 'a.txt'").ok());
           },
       .row = Move("a.txt", "b.txt"),
       .want = downloaded,
       .want_disk = {{"a.txt", "same"}, {"b.txt", "remote"}},
       .want_index = {{"a.txt", "file clean"}, {"b.txt", "file clean"}},
       .want_fetches = 1},
      {.name = "a file the ledger never knew at the source is the user's: left alone",
       .setup = [](Volume& v) { testutil::WriteAll(v.Local("a.txt"), "new here"); },
       .row = Move("a.txt", "b.txt"),
       .want = downloaded,
       .want_disk = {{"a.txt", "new here"}, {"b.txt", "remote"}},
       .want_index = {{"b.txt", "file clean"}},
       .want_fetches = 1},
      // The store took the source's queued upload before a kill cut off its
      // record, and another device then moved it.
      {.name = "a file the ledger never knew, holding the moved content with its upload queued: goes with it",
       .setup =
           [](Volume& v) {
             testutil::WriteAll(v.Local("a.txt"), "remote");
             v.Upload("a.txt");
           },
       .row = HeardAt(Move("a.txt", "b.txt"), NowMs() + 60'000),
       .want = downloaded,
       .want_disk = {{"b.txt", "remote"}},
       .want_index = {{"b.txt", "file clean"}},
       .want_fetches = 1},
      // A file of the moved content that the user put there after the move
      // (a copy), before this device heard of it: its upload was not tried.
      {.name = "the same, its upload queued in this run and not yet tried: a new file, kept",
       .setup =
           [](Volume& v) {
             testutil::WriteAll(v.Local("a.txt"), "remote");
             v.UploadQueuedAt("a.txt", NowMs() + 30'000);
           },
       .row = HeardAt(Move("a.txt", "b.txt"), NowMs() + 60'000),
       .want = downloaded,
       .want_disk = {{"a.txt", "remote"}, {"b.txt", "remote"}},
       .want_index = {{"b.txt", "file clean"}},
       .want_fetches = 1,
       .want_uploads = 1},
      {.name = "the same, its upload queued in this run and tried already: goes with it",
       .setup =
           [](Volume& v) {
             testutil::WriteAll(v.Local("a.txt"), "remote");
             v.UploadQueuedAt("a.txt", NowMs() + 30'000, 1);
           },
       .row = HeardAt(Move("a.txt", "b.txt"), NowMs() + 60'000),
       .want = downloaded,
       .want_disk = {{"b.txt", "remote"}},
       .want_index = {{"b.txt", "file clean"}},
       .want_fetches = 1},
      {.name = "the same, written there after this device heard of the move: a new file, kept",
       .setup =
           [](Volume& v) {
             testutil::WriteAll(v.Local("a.txt"), "remote");
             v.Upload("a.txt");
           },
       .row = HeardAt(Move("a.txt", "b.txt"), NowMs() - 60'000),
       .want = downloaded,
       .want_disk = {{"a.txt", "remote"}, {"b.txt", "remote"}},
       .want_index = {{"b.txt", "file clean"}},
       .want_fetches = 1,
       .want_uploads = 1},
      {.name = "a file the ledger never knew, holding the moved content with no upload queued: left alone",
       .setup = [](Volume& v) { testutil::WriteAll(v.Local("a.txt"), "remote"); },
       .row = Move("a.txt", "b.txt"),
       .want = downloaded,
       .want_disk = {{"a.txt", "remote"}, {"b.txt", "remote"}},
       .want_index = {{"b.txt", "file clean"}},
       .want_fetches = 1},
      {.name = "a file the ledger never knew, with its upload queued but other content: left alone",
       .setup =
           [](Volume& v) {
             testutil::WriteAll(v.Local("a.txt"), "new here");
             v.Upload("a.txt");
           },
       .row = Move("a.txt", "b.txt"),
       .want = downloaded,
       .want_disk = {{"a.txt", "new here"}, {"b.txt", "remote"}},
       .want_index = {{"b.txt", "file clean"}},
       .want_fetches = 1,
       .want_uploads = 1},
      {.name = "row without an etag: downloaded, the unchanged source removed",
       .setup = [](Volume& v) { CleanFile(v, "a.txt", "same"); },
       .row = Move("a.txt", "b.txt", std::nullopt),
       .want = downloaded,
       .want_disk = {{"b.txt", "remote"}},
       .want_index = {{"b.txt", "file clean"}},
       .want_fetches = 1},
      {.name = "row etag differs from the source's: downloaded, the unchanged source removed",
       .setup = [](Volume& v) { CleanFile(v, "a.txt", "same", "e0"); },
       .row = Move("a.txt", "b.txt"),
       .want = downloaded,
       .want_disk = {{"b.txt", "remote"}},
       .want_index = {{"b.txt", "file clean"}},
       .want_fetches = 1},
      {.name = "unindexed file at the target: downloaded, the local file backed up",
       .setup =
           [](Volume& v) {
             CleanFile(v, "a.txt", "same");
             testutil::WriteAll(v.Local("b.txt"), "user's");
           },
       .row = Move("a.txt", "b.txt"),
       .want = backed_up,
       .want_disk = {{"b.txt", "remote"}},
       .want_index = {{"b.txt", "file clean"}},
       .want_fetches = 1,
       .want_conflict_files = 1},
      {.name = "clean unchanged file at the target: the rename overwrites it",
       .setup =
           [](Volume& v) {
             CleanFile(v, "a.txt", "same");
             CleanFile(v, "b.txt", "older");
           },
       .row = Move("a.txt", "b.txt"),
       .want = renamed,
       .want_disk = {{"b.txt", "same"}},
       .want_index = {{"b.txt", "file clean"}}},
      {.name = "source vanishes before the rename: downloaded",
       .setup = [](Volume& v) { CleanFile(v, "a.txt", "same"); },
       .row = Move("a.txt", "b.txt"),
       .in_fence = [](Volume& v) { testutil::fs::remove(v.Local("a.txt")); },
       .want = downloaded,
       .want_disk = {{"b.txt", "remote"}},
       .want_index = {{"b.txt", "file clean"}},
       .want_fetches = 1},
      // The store no longer holds the source there: the row goes, and the
      // local move, which can then no longer commit, goes up as a new file.
      {.name = "source moved away here, its move queued: the source's row goes, the move stays queued",
       .setup =
           [](Volume& v) {
             CleanFile(v, "a.txt", "same");
             testutil::fs::rename(v.Local("a.txt"), v.Local("c.txt"));
             v.Queue("move", "c.txt", "a.txt");
           },
       .row = Move("a.txt", "b.txt"),
       .want = downloaded,
       .want_disk = {{"b.txt", "remote"}, {"c.txt", "same"}},
       .want_index = {{"b.txt", "file clean"}},
       .want_fetches = 1,
       .want_uploads = 1},
      {.name = "source deleted here, its delete queued: the row and the delete go",
       .setup =
           [](Volume& v) {
             CleanFile(v, "old/a.txt", "same");
             testutil::fs::remove(v.Local("old/a.txt"));
             v.Queue("delete", "old/a.txt");
           },
       .row = Move("old/a.txt", "b.txt"),
       .want = downloaded,
       .want_disk = {{"b.txt", "remote"}},
       .want_index = {{"b.txt", "file clean"}},
       .want_fetches = 1},
      {.name = "a file created at a verified-absent target before the rename is kept in Conflict",
       .setup = [](Volume& v) { CleanFile(v, "a.txt", "same"); },
       .row = Move("a.txt", "b.txt"),
       .in_fence = [](Volume& v) { testutil::WriteAll(v.Local("b.txt"), "created meanwhile"); },
       .want = backed_up,
       .want_disk = {{"b.txt", "remote"}},
       .want_index = {{"b.txt", "file clean"}},
       .want_fetches = 1,
       .want_conflict_files = 1},
      // Names the user gave that the folder mapping would escape.
      {.name = "a user's name moved into another folder keeps that name",
       .setup = [](Volume& v) { CleanFile(v, "10:30 at 50%.txt", "same"); },
       .row = Move("10:30 at 50%.txt", "old/10:30 at 50%.txt"),
       .want = renamed,
       .want_disk = {{"old/10:30 at 50%.txt", "same"}},
       .want_index = {{"old", "directory clean"}, {"old/10:30 at 50%.txt", "file clean"}}},
      {.name = "a user's name renamed elsewhere takes the folder form of the new name",
       .setup = [](Volume& v) { CleanFile(v, "10:30.txt", "same"); },
       .row = Move("10:30.txt", "11:30.txt"),
       .want = renamed,
       .want_disk = {{"11%3A30.txt", "same"}},
       .want_index = {{"11:30.txt", "file clean"}}},
      {.name = "a user's name inside a user's folder name moves out of it",
       .setup = [](Volume& v) { CleanFile(v, "what?/a|b.txt", "same"); },
       .row = Move("what?/a|b.txt", "a|b.txt"),
       .want = renamed,
       .want_disk = {{"a|b.txt", "same"}},
       .want_index = {{"a|b.txt", "file clean"}}},
      {.name = "a user's name whose source was edited comes down under that name",
       .setup =
           [](Volume& v) {
             CleanFile(v, "x:y.txt", "same");
             testutil::WriteAll(v.Local("x:y.txt"), "edited");
           },
       .row = Move("x:y.txt", "in/x:y.txt"),
       .want = downloaded_with_copy,
       .want_disk = {{"in/x:y.txt", "remote"}},
       .want_index = {{"in", "directory clean"}, {"in/x:y.txt", "file clean"}},
       .want_fetches = 1,
       .want_conflict_files = 1},
      {.name = "a clean target edited before the rename is kept in Conflict",
       .setup =
           [](Volume& v) {
             CleanFile(v, "a.txt", "same");
             CleanFile(v, "b.txt", "older");
           },
       .row = Move("a.txt", "b.txt"),
       .in_fence = [](Volume& v) { testutil::WriteAll(v.Local("b.txt"), "edited meanwhile"); },
       .want = backed_up,
       .want_disk = {{"b.txt", "remote"}},
       .want_index = {{"b.txt", "file clean"}},
       .want_fetches = 1,
       .want_conflict_files = 1},
      {.name = "a clean target saved over after its check is kept in Conflict",
       .setup =
           [](Volume& v) {
             CleanFile(v, "a.txt", "same");
             CleanFile(v, "b.txt", "older");
           },
       .row = Move("a.txt", "b.txt"),
       .save_at = "applier.move.target_verified",
       .want = backed_up,
       .want_disk = {{"b.txt", "remote"}},
       .want_index = {{"b.txt", "file clean"}},
       .want_fetches = 1,
       .want_conflict_files = 1},
  };
}


// Files and directories below the volume folder, and the number of files
// in the conflict area.
std::pair<Disk, int> Observe(Volume& v) {
  Disk vol;
  int conflict = 0;
  for (const auto& [rel, content] : v.Disk()) {
    if (rel.starts_with("Docs/")) {
      const std::string path = rel.substr(5);
      // Only the leaves: a directory with something below it is implied.
      vol[path] = content;
    } else if (rel.starts_with("Conflict") && content != "<dir>") {
      ++conflict;
    }
  }
  for (auto it = vol.begin(); it != vol.end();) {
    auto next = std::next(it);
    if (it->second == "<dir>" && next != vol.end() && next->first.starts_with(it->first + "/")) {
      it = vol.erase(it);
    } else {
      it = next;
    }
  }
  return {vol, conflict};
}

TEST(ApplierMoveTest, FileMoves) {
  for (const MoveCase& c : MoveCases()) {
    SCOPED_TRACE(c.name);
    Volume v;
    c.setup(v);
    v.fetcher().Put(c.row.LogicalPath, {"remote"});
    v.Pending(c.row);
    Volume::Options o;
    o.keep_local_names = true;
    if (c.in_fence) {
      o.in_fence = [&v, done = std::make_shared<bool>(false), f = c.in_fence] {
        if (!std::exchange(*done, true)) f(v);
      };
    }
    Outcome out;
    {
      std::optional<testutil::SaveAtFailpoint> save;
      if (!c.save_at.empty()) save.emplace(c.save_at, v.Local("b.txt"));
      out = v.Build(o).ApplyContext(base::Context::Background(), c.row);
    }
    ASSERT_FALSE(out.err) << out.err.text();
    EXPECT_EQ(out.result, c.want) << out.result.Reason;
    auto [disk, conflict] = Observe(v);
    EXPECT_EQ(disk, c.want_disk);
    EXPECT_EQ(conflict, c.want_conflict_files);
    EXPECT_EQ(v.Index(), c.want_index);
    EXPECT_EQ(v.fetcher().Fetches(c.row.LogicalPath), c.want_fetches);
    EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM pending_applies"), 0);
    EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM pending_uploads"), c.want_uploads);
  }
}

// A save over an unchanged source after its check, right before the source
// is let go, stays; the retry keeps it as a conflict copy.
TEST(ApplierMoveTest, ASaveOverTheSourceAfterItsCheckStays) {
  Volume v;
  CleanFile(v, "a.txt", "same");
  auto row = Move("a.txt", "b.txt", std::nullopt);
  v.fetcher().Put(row.LogicalPath, {"remote"});
  v.Pending(row);
  Applier& a = v.Build();
  Outcome out;
  {
    testutil::SaveAtFailpoint save("applier.move.source_verified", v.Local("a.txt"));
    out = a.ApplyContext(base::Context::Background(), row);
  }
  EXPECT_TRUE(base::Is(out.err, internal::ErrLocalChangedDuringDelete)) << out.err.text();
  EXPECT_EQ(Observe(v), (std::pair<Disk, int>{{{"a.txt", "saved again"}}, 0}));

  out = a.ApplyContext(base::Context::Background(), row);
  ASSERT_FALSE(out.err) << out.err.text();
  EXPECT_TRUE(out.result.Done && out.result.Conflict) << out.result.Reason;
  EXPECT_EQ(Observe(v), (std::pair<Disk, int>{{{"b.txt", "remote"}}, 1}));
  EXPECT_EQ(v.Index(), (Index{{"b.txt", "file clean"}}));
}

TEST(ApplierMoveTest, RenamedTargetCarriesTheSourceMeasurementsAndTheRowVersion) {
  Volume v;
  CleanFile(v, "a.txt", "same");
  auto row = Move("a.txt", "b.txt");
  v.Pending(row);
  Outcome out = v.Build().ApplyContext(base::Context::Background(), row);
  ASSERT_FALSE(out.err) << out.err.text();
  auto st = v.db().SQL().QueryRow(
      "SELECT size, local_hash, remote_version_id, remote_etag, last_seq, local_mtime_ns, platform_file_id "
      "FROM file_index WHERE logical_path = 'b.txt'");
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(st->Int64(0), 4);
  EXPECT_EQ(st->Text(1), base::Sha256Hex("same"));
  EXPECT_EQ(st->Text(2), "v2");
  EXPECT_EQ(st->Text(3), "e1");
  EXPECT_EQ(st->Int64(4), 10);
  EXPECT_EQ(st->Int64(5), testutil::MtimeNs(v.Local("b.txt")));
  EXPECT_EQ(st->Text(6), NewOSLocalFS(v.sync_root())->PlatformFileID(v.Local("b.txt")));
  // A rename is not announced as the applier's own write; what the applier
  // wrote at the source is forgotten, so the same file moved back there is
  // reported as the user's move.
  EXPECT_EQ(v.Writes(), std::vector<std::string>{"abort Docs/a.txt"});
}

// The store moved a.txt (etag e1) to b.txt, then this device wrote a.txt
// again (the ledger's etag e0), and the move is applied only now.
TEST(ApplierMoveTest, SourceWrittenAgainAfterTheMove) {
  struct Case {
    std::string name;
    bool dirty;                          // the ledger row is dirty with an upload queued
    std::optional<std::string> held;     // what the store holds at a.txt now
    Disk want_disk;
    Index want_index;
    int want_uploads = 0;
  };
  for (const Case& c : std::vector<Case>{
           {"the store still holds the ledger's version: the source stays", false, "\"e0\"",
            {{"a.txt", "same"}, {"b.txt", "remote"}},
            {{"a.txt", "file clean"}, {"b.txt", "file clean"}}},
           {"an edit of that version waiting for its upload stays with its upload", true, "e0",
            {{"a.txt", "edited"}, {"b.txt", "remote"}},
            {{"a.txt", "file dirty"}, {"b.txt", "file clean"}},
            1},
           {"the store holds nothing there: the unchanged source is released", false, std::nullopt,
            {{"b.txt", "remote"}},
            {{"b.txt", "file clean"}}},
           {"the store holds another version there: the unchanged source is released", false, "e9",
            {{"b.txt", "remote"}},
            {{"b.txt", "file clean"}}},
       }) {
    SCOPED_TRACE(c.name);
    Volume v;
    CleanFile(v, "a.txt", "same", "e0");
    if (c.dirty) {
      testutil::WriteAll(v.Local("a.txt"), "edited");
      ASSERT_TRUE(v.db().SQL().Exec("UPDATE file_index SET state = 'dirty' WHERE logical_path = 'a.txt'").ok());
      v.Upload("a.txt");
    }
    auto row = Move("a.txt", "b.txt");
    v.fetcher().Put(row.LogicalPath, {"remote"});
    v.Pending(row);
    std::vector<std::string> asked;
    Applier& a = v.Build({.remote_object = testutil::RecordingRemoteObject(asked, c.held)});
    Outcome out = a.ApplyContext(base::Context::Background(), row);
    ASSERT_FALSE(out.err) << out.err.text();
    EXPECT_TRUE(out.result.Done) << out.result.Reason;
    EXPECT_EQ(asked, std::vector<std::string>{"a.txt"});
    auto [disk, conflict] = Observe(v);
    EXPECT_EQ(disk, c.want_disk);
    EXPECT_EQ(conflict, 0);
    EXPECT_EQ(v.Index(), c.want_index);
    EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM pending_applies"), 0);
    EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM pending_uploads"), c.want_uploads);
  }
}

// A ledger row of this device's own write (no feed seq) at either end of
// another device's move a.txt -> b.txt (etag e1), applied only after that
// write committed here; the store is asked what it holds there now.
// - At b.txt (etag e0): this device wrote b.txt after the move.
// - At a.txt, with the very content that moved (etag e1): this device
//   wrote that content at a.txt again after the move, or the move took
//   this device's write away.
TEST(ApplierMoveTest, OwnWriteAtEitherEndOfTheMove) {
  const Result renamed{.Done = true, .Reason = "move applied (local rename)"};
  struct Case {
    std::string name;
    std::string own;                  // the path whose row is this device's write
    std::optional<std::string> held;  // what the store holds at it now
    Result want;
    Disk want_disk;
    Index want_index;
    int want_fetches = 0;
    std::vector<std::string> want_asked;
  };
  for (const Case& c : std::vector<Case>{
           {"target held: this device's write stays, the source is released", "b.txt", "\"e0\"",
            {.Done = true, .NoOp = true, .Reason = "remote write made before this device's write of the path"},
            {{"b.txt", "mine"}},
            {{"b.txt", "file clean"}},
            0,
            {"b.txt", "b.txt"}},
           {"another version at the target: the source is renamed over it", "b.txt", "e9", renamed,
            {{"b.txt", "same"}},
            {{"b.txt", "file clean"}},
            0,
            {"b.txt"}},
           {"source held again: it stays, the target comes down", "a.txt", "e1",
            {.Done = true, .Reason = "upsert applied"},
            {{"a.txt", "same"}, {"b.txt", "remote"}},
            {{"a.txt", "file clean"}, {"b.txt", "file clean"}},
            1,
            {"a.txt", "a.txt"}},
           {"nothing at the source: it is renamed", "a.txt", std::nullopt, renamed,
            {{"b.txt", "same"}},
            {{"b.txt", "file clean"}},
            0,
            {"a.txt"}},
       }) {
    SCOPED_TRACE(c.name);
    Volume v;
    CleanFile(v, "a.txt", "same");
    if (c.own == "b.txt") CleanFile(v, "b.txt", "mine", "e0");
    ASSERT_TRUE(v.db().SQL().Exec("UPDATE file_index SET last_seq = NULL WHERE logical_path = ?", {c.own}).ok());
    auto row = Move("a.txt", "b.txt");
    v.fetcher().Put(row.LogicalPath, {"remote"});
    v.Pending(row);
    std::vector<std::string> asked;
    // The store holds the moved version at the target, unless the row
    // there is this device's own write.
    Applier& a = v.Build({.remote_object = [&](const base::Context&, const std::string& path)
                              -> base::Result<std::optional<std::string>> {
      asked.push_back(path);
      return path == c.own ? c.held : std::optional<std::string>("e1");
    }});
    Outcome out = a.ApplyContext(base::Context::Background(), row);
    ASSERT_FALSE(out.err) << out.err.text();
    EXPECT_EQ(out.result, c.want) << out.result.Reason;
    EXPECT_EQ(asked, c.want_asked);
    EXPECT_EQ(Observe(v), (std::pair<Disk, int>{c.want_disk, 0}));
    EXPECT_EQ(v.Index(), c.want_index);
    EXPECT_EQ(v.fetcher().Fetches(row.LogicalPath), c.want_fetches);
    EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM pending_applies"), 0);
  }
}

// The store moved the file on from the target (b.txt -> c.txt) or removed
// it after the move a.txt -> b.txt. The later change is named by its own
// path, so it can be applied while this move waits (its first try failed,
// or it was set aside): then this move asks the store about both its ends,
// releases the source and makes nothing. A move taken in its turn comes before the later change, whose
// row follows it here, and is renamed without asking the store.
TEST(ApplierMoveTest, AMoveThatWaitedAsksWhetherTheStoreStillHoldsItsTarget) {
  struct Case {
    std::string name;
    int64_t retries;
    std::string state;
    std::vector<std::string> want_asked;
    Disk want_disk;
    Index want_index;
  };
  for (const Case& c : std::vector<Case>{
           {"tried before: released, nothing made", 1, "pending", {"a.txt", "b.txt"}, {}, {}},
           {"set aside: released, nothing made", 0, "deferred", {"a.txt", "b.txt"}, {}, {}},
           {"in its turn: renamed", 0, "pending", {}, {{"b.txt", "same"}}, {{"b.txt", "file clean"}}},
       }) {
    SCOPED_TRACE(c.name);
    Volume v;
    CleanFile(v, "a.txt", "same");
    auto row = Move("a.txt", "b.txt");
    v.Pending(row);
    row.RetryCount = c.retries;
    row.State = c.state;
    std::vector<std::string> asked;
    Applier& a = v.Build({.remote_object = testutil::RecordingRemoteObject(asked, std::optional<std::string>())});
    Outcome out = a.ApplyContext(base::Context::Background(), row);
    ASSERT_FALSE(out.err) << out.err.text();
    EXPECT_TRUE(out.result.Done) << out.result.Reason;
    EXPECT_EQ(asked, c.want_asked);
    EXPECT_EQ(Observe(v), (std::pair<Disk, int>{c.want_disk, 0}));
    EXPECT_EQ(v.Index(), c.want_index);
    EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM pending_applies"), 0);
  }
}

// The store moved a.txt to b.txt, then back again (or the same content was
// written at a.txt). The move back found the file in place while the
// first move waited (its first try failed), so nothing recorded the
// later change at a.txt. Released by the first move, the source's
// record would be lost: a local delete of a.txt, still to go up, would
// never reach the store, which keeps the file the folder no longer has.
TEST(ApplierMoveTest, AWaitingMoveWhoseSourceTheStoreHoldsAgainKeepsTheSource) {
  struct Case {
    std::string name;
    bool deleted_here;  // the source was deleted here since
    Disk want_disk;
  };
  for (const Case& c : std::vector<Case>{
           {"source in place: it stays", false, {{"a.txt", "same"}}},
           {"source deleted here: its record stays for the delete to go up", true, {}},
       }) {
    SCOPED_TRACE(c.name);
    Volume v;
    CleanFile(v, "a.txt", "same");
    if (c.deleted_here) std::filesystem::remove(v.Local("a.txt"));
    auto row = Move("a.txt", "b.txt");
    v.Pending(row);
    row.RetryCount = 1;
    std::vector<std::string> asked;
    Applier& a = v.Build({.remote_object = [&](const base::Context&, const std::string& path)
                              -> base::Result<std::optional<std::string>> {
      asked.push_back(path);
      if (path == "a.txt") return std::optional<std::string>("\"e1\"");
      return std::optional<std::string>();
    }});
    Outcome out = a.ApplyContext(base::Context::Background(), row);
    ASSERT_FALSE(out.err) << out.err.text();
    EXPECT_TRUE(out.result.Done) << out.result.Reason;
    EXPECT_EQ(asked.front(), "a.txt");
    EXPECT_EQ(Observe(v), (std::pair<Disk, int>{c.want_disk, 0}));
    EXPECT_EQ(v.Index(), (Index{{"a.txt", "file clean"}}));
    EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM pending_applies"), 0);
  }
}

TEST(ApplierMoveTest, SourceLookUpFailureLeavesEverythingInPlace) {
  Volume v;
  CleanFile(v, "a.txt", "same", "e0");
  auto row = Move("a.txt", "b.txt");
  v.fetcher().Put(row.LogicalPath, {"remote"});
  v.Pending(row);
  Applier& a = v.Build({.remote_object = [](const base::Context&, const std::string&)
                            -> base::Result<std::optional<std::string>> { return base::NewError("head: 503"); }});
  Outcome out = a.ApplyContext(base::Context::Background(), row);
  EXPECT_EQ(out.err.text(), "head: 503");
  EXPECT_FALSE(out.result.Done);
  EXPECT_EQ(Observe(v).first, (Disk{{"a.txt", "same"}}));
  EXPECT_EQ(v.Index(), (Index{{"a.txt", "file clean"}}));
  EXPECT_EQ(v.fetcher().Fetches(row.LogicalPath), 0);
  EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM pending_applies"), 1);
}

// A source whose ledger row is the version that moved is not looked up: an
// edit of it is kept in Conflict as before.
TEST(ApplierMoveTest, SourceOfTheMovedVersionIsNotLookedUp) {
  Volume v;
  CleanFile(v, "a.txt", "same");
  testutil::WriteAll(v.Local("a.txt"), "edited");
  auto row = Move("a.txt", "b.txt");
  v.fetcher().Put(row.LogicalPath, {"remote"});
  v.Pending(row);
  int asked = 0;
  Applier& a = v.Build({.remote_object = [&](const base::Context&, const std::string&)
                            -> base::Result<std::optional<std::string>> {
    ++asked;
    return std::optional<std::string>("e1");
  }});
  Outcome out = a.ApplyContext(base::Context::Background(), row);
  ASSERT_FALSE(out.err) << out.err.text();
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(Observe(v), (std::pair<Disk, int>{{{"b.txt", "remote"}}, 1}));
}

TEST(ApplierMoveTest, FileMoveOntoADirectory) {
  Volume v;
  CleanFile(v, "a.txt", "same");
  testutil::WriteAll(v.Local("b.txt/inner"), "x");
  auto row = Move("a.txt", "b.txt");
  v.Pending(row);
  Outcome out = v.Build().ApplyContext(base::Context::Background(), row);
  EXPECT_EQ(out.err.text(), "applier: file target is a directory");
  EXPECT_EQ(testutil::ReadAll(v.Local("b.txt/inner")), "x");
  EXPECT_EQ(testutil::ReadAll(v.Local("a.txt")), "same");
}

TEST(ApplierMoveTest, DirectoryMoves) {
  using Keys = std::vector<std::string>;
  struct Case {
    std::string name;
    bool marker;
    bool left_inside;  // an entry still below the source, which moves by its own row
    Keys held;         // the markers the store holds now
    Keys want_asked;
    Index want_index;
    bool want_old;
    bool want_new = true;
    std::string want_reason = "directory move marker applied";
  };
  for (const Case& c : std::vector<Case>{
           {"marker: the target is made, the source marker's row dropped, the empty source removed", true, false,
            {"new/"}, {"old/", "new/"}, {{"new", "directory clean marker"}}, false},
           {"marker with an entry still inside: the source stays, without a marker, for that entry's own move",
            true, true, {"new/"}, {"old/", "new/"}, {{"old", "directory clean"}, {"new", "directory clean marker"}},
            true},
           {"implicit source: only the target is upserted", false, false, {"new/"}, {"new/"},
            {{"old", "directory clean"}, {"new", "directory clean marker"}}, true, true, "directory upsert applied"},
           // This device's own move of the folder may have taken the marker.
           {"implicit source, the target's marker gone from the store: nothing is made", false, false, {}, {"new/"},
            {{"old", "directory clean"}}, true, false, "directory marker gone from the store"},
           // This device's own later move of the folder may have taken the
           // marker on from the target, and the feed never hands it back here.
           {"marker, the target's marker gone from the store: the source goes, nothing is made", true, false, {},
            {"old/", "new/"}, {}, false, false, "directory move target gone from the store"},
           {"the same with an entry still inside: the source stays, without a marker, for that entry's own move",
            true, true, {}, {"old/", "new/"}, {{"old", "directory clean"}}, true, false,
            "directory move target gone from the store"},
           {"marker written again at the source after the move: the source and its row stay", true, false,
            {"old/", "new/"}, {"old/", "new/"}, {{"old", "directory clean marker"}, {"new", "directory clean marker"}},
            true},
           {"marker written again at the source and none at the target: the move was undone, nothing is made", true,
            false, {"old/"}, {"old/", "new/"}, {{"old", "directory clean marker"}}, true, false,
            "directory move undone in the store since"},
       }) {
    SCOPED_TRACE(c.name);
    Volume v;
    testutil::fs::create_directories(v.Local("old"));
    if (c.left_inside) testutil::fs::create_directories(v.Local("old/sub"));
    v.Index("old", "directory", "clean", std::nullopt, std::nullopt, std::nullopt, c.marker);
    auto row = DirectoryMove("old", "new");
    v.Pending(row);
    Keys asked;
    Outcome out = v.Build({.remote_object = [&](const base::Context&, const std::string& key)
                                -> base::Result<std::optional<std::string>> {
                     asked.push_back(key);
                     if (std::find(c.held.begin(), c.held.end(), key) != c.held.end()) {
                       return std::optional<std::string>("e0");
                     }
                     return std::optional<std::string>();
                   }})
                      .ApplyContext(base::Context::Background(), row);
    ASSERT_FALSE(out.err) << out.err.text();
    EXPECT_EQ(asked, c.want_asked);
    EXPECT_TRUE(out.result.Done);
    EXPECT_FALSE(out.result.Conflict);
    EXPECT_EQ(out.result.Reason, c.want_reason);
    EXPECT_EQ(testutil::fs::is_directory(v.Local("new")), c.want_new);
    EXPECT_EQ(testutil::fs::is_directory(v.Local("old")), c.want_old);
    EXPECT_EQ(v.Index(), c.want_index);
    EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM pending_applies"), 0);
  }
}

// A marker moved away from a folder that this user cannot look at (the
// folder above it cannot be searched) waits for its next try: taken for
// gone, the folder's row would go while the folder stays here. Run as the
// unprivileged user, to whom permissions apply.
TEST(ApplierMoveTest, AMarkerMovedFromAFolderThatCannotBeLookedAtWaits) {
  auto run = store::testutil::RunUnprivileged([]() -> std::string {
    Volume v;
    testutil::fs::create_directories(v.Local("p/old"));
    v.Index("p", "directory", "clean", std::nullopt, std::nullopt, std::nullopt, true);
    v.Index("p/old", "directory", "clean", std::nullopt, std::nullopt, std::nullopt, true);
    auto row = DirectoryMove("p/old", "new");
    v.Pending(row);
    ::chmod(v.Local("p").c_str(), 0);
    Outcome out = v.Build({.remote_object = [](const base::Context&, const std::string& key)
                               -> base::Result<std::optional<std::string>> {
                    return key == "new/" ? std::optional<std::string>("e0") : std::optional<std::string>();
                  }})
                      .ApplyContext(base::Context::Background(), row);
    ::chmod(v.Local("p").c_str(), 0755);
    std::string text = out.err ? "failed: " + out.err.text() : "done: " + out.result.Reason;
    for (const auto& [path, what] : v.Index()) text += "\n" + path + " " + what;
    text += "\npending " + std::to_string(testutil::Count(v.db(), "SELECT count(*) FROM pending_applies"));
    return text;
  });
  if (run.status == 2) GTEST_SKIP() << "cannot drop to an unprivileged user";
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(run.out.starts_with("failed: applier: inspect directory move source: ")) << run.out;
  EXPECT_NE(run.out.find("\np/old directory clean marker\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\npending 1"), std::string::npos) << run.out;
}

// The folder of a moved marker may already be gone here (the user removed
// it, its delete not yet sent): nothing of it is left to move out, so the
// folder above it, which stood here only for it, goes now if it is empty.
TEST(ApplierMoveTest, MarkerMovedFromAFolderGoneHereTakesItsEmptiedImplicitFolder) {
  struct Case {
    std::string name;
    bool sibling;  // another entry is left in the folder above
    Index want_index;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing else in it: the folder above goes with its row", false, {{"new", "directory clean marker"}}},
           {"another entry in it: the folder above stays", true,
            {{"top", "directory clean"}, {"new", "directory clean marker"}}},
       }) {
    SCOPED_TRACE(c.name);
    Volume v;
    testutil::fs::create_directories(v.Local("top"));
    if (c.sibling) testutil::fs::create_directories(v.Local("top/other"));
    v.Index("top", "directory", "clean", std::nullopt, std::nullopt, std::nullopt, false);
    v.Index("top/old", "directory", "clean", std::nullopt, std::nullopt, std::nullopt, true);
    auto row = DirectoryMove("top/old", "new");
    v.Pending(row);
    Outcome out = v.Build({.remote_object = [](const base::Context&, const std::string& key)
                               -> base::Result<std::optional<std::string>> {
                     if (key == "new/") return std::optional<std::string>("e0");
                     return std::optional<std::string>();
                   }})
                      .ApplyContext(base::Context::Background(), row);
    ASSERT_FALSE(out.err) << out.err.text();
    EXPECT_EQ(out.result.Reason, "directory move marker applied");
    EXPECT_TRUE(testutil::fs::is_directory(v.Local("new")));
    EXPECT_EQ(testutil::fs::is_directory(v.Local("top")), c.sibling);
    EXPECT_EQ(v.Index(), c.want_index);
  }
}

}  // namespace
}  // namespace orveldrive::applier
