/*
 * Drives an applier through remote changes on scratch volumes and checks what became of the disk,
 * the ledger (file_index) and the pending_applies and pending_uploads queues. A typical test
 * writes local files first and ledger rows after them, because the rows take their mtime from the
 * files, then queues the change, builds the applier and passes the same row to ApplyContext. Two
 * fakes play the store: the fetcher holds content to download, and a remote_object probe tells
 * which etag stands at a path. An applied or dropped change must leave its queue; a failed or
 * deferred one must stay in it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "orvel-drive/client/core/applier/applier_test_util.h"
#include "orvel-drive/client/core/applier/internal.h"

namespace orveldrive::applier {
namespace {

using testutil::Row;
using testutil::Volume;
using Disk = std::map<std::string, std::string>;
using Index = std::map<std::string, std::string>;

const std::string kBackup = "Conflict/Docs/docs/plan (conflict-7).txt";

// One file_index row to seed. The defaults describe a file in step with the ledger: clean, at v1,
// with the mtime the file has on disk. A case names just the fields in which its row departs from
// that.
struct LedgerRow {
  std::string path;
  std::string kind = "file";
  std::string state = "clean";
  // Differs from the disk content where a case wants a local change, such as "old" recorded
  // against "edited" on disk. Without it the ledger has no hash to compare with, and a clean row's
  // file is then replaced without a backup.
  std::optional<std::string> recorded;  // content whose size and hash the ledger holds
  // A stale mtime makes the file look touched since it was recorded, so the outcome turns on its
  // content: "old" against "old" is replaced without a backup, "edited" against "old" is backed up
  // first. With the mtime left in step, an edit still shows by its size, 6 bytes against 3.
  bool mtime_from_disk = true;          // else a stale mtime (1) or none without recorded content
  // One version behind the v2 that Upsert announces, so an upsert has work to do by default. A
  // clean row set to v2 is already at the target, and the change is dropped without a download.
  std::optional<std::string> version = "v1";
  bool marker = false;
};

// One scenario: what the disk, ledger, queues and store hold beforehand, the change to apply, and
// what must hold afterwards. The table fills it with designated initializers, which C++ accepts
// only in the order of declaration, so moving a field here means moving it in the cases that name
// it.
struct Case {
  std::string name;
  Disk disk;                   // below the sync root; "<dir>" makes an empty directory
  std::vector<LedgerRow> ledger;
  // Paths with a queued upload before the apply. A case that lists one and leaves want_uploads at
  // 0 thereby demands that the apply discards it.
  std::vector<std::string> uploads;
  // Goes into the pending queue and to ApplyContext alike; the two can differ only when setup
  // queues a newer change of the same path over it.
  model::PendingApply row;
  // A path missing here is one the store no longer has: an upsert that comes to download it finds
  // the object gone and is dropped.
  std::map<std::string, std::string> remote;  // logical path -> content
  Volume::Options options;
  // Runs after the fields above are seeded and before the applier is built, so it can alter seeded
  // ledger rows, plant files under Conflict or queue a newer change.
  std::function<void(Volume&)> setup;
  // Left out, it stands for a default Result: not done, no flags, no reason. That is what the
  // cases expect where the apply is refused with an error alone, as for a file upsert over a local
  // directory.
  Result want;
  std::string want_err;  // exact error text; empty: none
  Disk want_disk;        // files and empty directories; reserved folders left out
  // Logical path to "kind state", with " marker" added for a directory that has one, as in
  // "directory clean marker". The comparison is exact, so leaving it out demands an empty ledger.
  Index want_index;
  // The change is gone once it is applied or dropped. The cases that want an error, a deferral or
  // a hold because of the ledger state want 1 here, since the change has to be there for the next
  // try.
  int want_pending = 0;
  int want_uploads = 0;
  int want_fetches = -1;  // -1: not checked
  // Unset means the own writes are not checked, while an empty list demands that there were none.
  // The difference matters for binding an identical file or finding a folder already made, where
  // announcing a write would be wrong.
  std::optional<std::vector<std::string>> want_writes;
};

// Takes the row by value and returns the changed copy, so that a case can adjust a field or two
// inside its initializer without a named variable.
model::PendingApply With(model::PendingApply r, const std::function<void(model::PendingApply&)>& f) {
  f(r);
  return r;
}
// The default version is newer than the v1 a LedgerRow starts with and the v0 the later tests
// record, so the change counts as not yet applied unless a test passes the recorded version.
model::PendingApply Upsert(std::string path, std::string version = "v2") {
  auto r = Row("upsert", std::move(path));
  r.ZorbVersionID = std::move(version);
  return r;
}
// A file write this device reported itself, at version v2 with etag e2.
model::PendingApply OwnWrite(std::string path) {
  auto r = Upsert(std::move(path));
  r.SourceReporterID = "device-1";
  // The quotes belong to the test: the store answers with a bare e2 in one case and a quoted one
  // in another, and both must count as the version this row reports.
  r.RemoteEtag = "\"e2\"";
  return r;
}
// The store's file probe: holds etag (nullopt: nothing) at every path, or
// fails the test when asked.
RemoteObjectFunc Holds(std::optional<std::string> etag) {
  // The etag is captured by copy because the returned function is called during the apply, long
  // after the parameter is gone. An empty optional is a successful answer saying that nothing
  // stands there, which is not the same as an error.
  return [etag](const base::Context&, const std::string&) -> base::Result<std::optional<std::string>> {
    return etag;
  };
}
RemoteObjectFunc NeverAsked() {
  return [](const base::Context&, const std::string& path) -> base::Result<std::optional<std::string>> {
    // A non-fatal failure, since gtest's fatal assertions return without a value and so do not
    // compile in a function that has to return one. The apply runs on and the other checks of the
    // case still report.
    ADD_FAILURE() << "the store was asked about " << path;
    return std::nullopt;
  };
}
// The marker flag decides what a delete does: with it an empty folder is removed and a filled one
// is kept as an implicit container, without it the delete is ignored. The upsert cases leave it
// off and expect a row without a marker.
model::PendingApply Directory(std::string op, std::string path, bool marker = false) {
  auto r = Row(std::move(op), std::move(path));
  r.Kind = "directory";
  r.DirectoryMarker = marker;
  return r;
}

// Prepares the conflict root ahead of the apply, so that files a case plants under Conflict lie in
// the folder the apply will use. Passed directly as setup, it shows that a root nothing is copied
// into stays empty.
void ClaimConflictRoot(Volume& v) {
  auto root = PrepareConflictRoot(v.sync_root(), pathmap::ConflictRootCandidates(v.sync_root(), 100));
  // A fatal assertion leaves just this helper, not the test that called it; the case goes on and
  // the failure is reported with it.
  ASSERT_TRUE(root.ok()) << root.error().text();
}

// A health check that finds the volume root missing. Its text ends up wrapped, so the cases expect
// "applier: volume root unavailable: gone". An excluded path is dropped in spite of it, while a
// change this device reported itself has to wait.
base::Error RootGone() { return base::NewError("gone"); }

// Builds the table in three groups: upserts, deletes, and the checks framing both. To read a case,
// take the clean row edited locally: the ledger holds "old" with a stale mtime, the disk "edited",
// the store "new". The content differs from the record, so "edited" goes to kBackup, "new" is
// written, the queued upload is discarded and the result carries Conflict. Had the disk held
// "old", the same change would have been applied without a copy.
std::vector<Case> Cases() {
  // Announced by one change as the hash of its remote content, to show that a local file can be
  // matched against the announcement alone.
  const std::string sha_same = base::Sha256Hex("same");
  return {
      // ---- upserts ----
      {.name = "clean row at the target version: dropped, nothing downloaded",
       .disk = {{"Docs/docs/plan.txt", "old"}},
       .ledger = {{.path = "docs/plan.txt", .recorded = "old", .version = "v2"}},
       .row = Upsert("docs/plan.txt"),
       .remote = {{"docs/plan.txt", "new"}},
       .want = {.Done = true, .NoOp = true, .Reason = "already at target version"},
       .want_disk = {{"Docs/docs/plan.txt", "old"}},
       .want_index = {{"docs/plan.txt", "file clean"}},
       .want_fetches = 0},
      {.name = "clean row edited locally: backed up, replaced, pending uploads discarded",
       .disk = {{"Docs/docs/plan.txt", "edited"}},
       .ledger = {{.path = "docs/plan.txt", .recorded = "old", .mtime_from_disk = false}},
       .uploads = {"docs/plan.txt"},
       .row = Upsert("docs/plan.txt"),
       .remote = {{"docs/plan.txt", "new"}},
       .want = {.Done = true, .Conflict = true, .Reason = "local version backed up to Conflict, followed remote"},
       .want_disk = {{"Docs/docs/plan.txt", "new"}, {kBackup, "edited"}},
       .want_index = {{"docs", "directory clean"}, {"docs/plan.txt", "file clean"}},
       .want_writes = std::vector<std::string>{"begin Docs/docs/plan.txt", "commit Docs/docs/plan.txt"}},
      {.name = "clean row with a new mtime but the recorded content: replaced without backup",
       .disk = {{"Docs/docs/plan.txt", "old"}},
       .ledger = {{.path = "docs/plan.txt", .recorded = "old", .mtime_from_disk = false}},
       .row = Upsert("docs/plan.txt"),
       .remote = {{"docs/plan.txt", "new"}},
       .want = {.Done = true, .Reason = "upsert applied"},
       .want_disk = {{"Docs/docs/plan.txt", "new"}},
       .want_index = {{"docs", "directory clean"}, {"docs/plan.txt", "file clean"}}},
      {.name = "clean row without a stored hash: no verification",
       .disk = {{"Docs/docs/plan.txt", "anything"}},
       .ledger = {{.path = "docs/plan.txt", .mtime_from_disk = false}},
       .row = Upsert("docs/plan.txt"),
       .remote = {{"docs/plan.txt", "new"}},
       .want = {.Done = true, .Reason = "upsert applied"},
       .want_disk = {{"Docs/docs/plan.txt", "new"}},
       .want_index = {{"docs", "directory clean"}, {"docs/plan.txt", "file clean"}}},
      {.name = "clean row whose file was deleted locally: written again",
       .disk = {{"Docs/docs", "<dir>"}},
       .ledger = {{.path = "docs/plan.txt", .recorded = "old", .mtime_from_disk = false}},
       .row = Upsert("docs/plan.txt"),
       .remote = {{"docs/plan.txt", "new"}},
       .want = {.Done = true, .Reason = "upsert applied"},
       .want_disk = {{"Docs/docs/plan.txt", "new"}},
       .want_index = {{"docs", "directory clean"}, {"docs/plan.txt", "file clean"}}},
      {.name = "unindexed file with the announced size and hash: bound without download",
       .disk = {{"Docs/docs/plan.txt", "same"}},
       .row = With(Upsert("docs/plan.txt"),
                   [&](auto& r) {
                     // The four bytes of "same". Size and hash both agree with the file on disk,
                     // so it is bound as clean with no fetch and no own write. In the next case
                     // neither is announced, and the same outcome costs one download.
                     r.Size = 4;
                     // Capturing sha_same by reference is fine here because With calls the
                     // function at once and does not keep it.
                     r.ContentHash = sha_same;
                   }),
       .remote = {{"docs/plan.txt", "same"}},
       .want = {.Done = true, .NoOp = true, .Reason = "local file identical to remote, bound as clean"},
       .want_disk = {{"Docs/docs/plan.txt", "same"}},
       .want_index = {{"docs", "directory clean"}, {"docs/plan.txt", "file clean"}},
       .want_fetches = 0,
       .want_writes = std::vector<std::string>{}},
      {.name = "unindexed file, no announced hash, equal content: downloaded then bound",
       .disk = {{"Docs/docs/plan.txt", "same"}},
       .row = Upsert("docs/plan.txt"),
       .remote = {{"docs/plan.txt", "same"}},
       .want = {.Done = true, .NoOp = true, .Reason = "local file identical to remote, bound as clean"},
       .want_disk = {{"Docs/docs/plan.txt", "same"}},
       .want_index = {{"docs", "directory clean"}, {"docs/plan.txt", "file clean"}},
       .want_fetches = 1},
      {.name = "unindexed file, no announced hash, other content: backed up and replaced",
       .disk = {{"Docs/docs/plan.txt", "mine"}},
       .row = Upsert("docs/plan.txt"),
       .remote = {{"docs/plan.txt", "theirs"}},
       .want = {.Done = true, .Conflict = true, .Reason = "local version backed up to Conflict, followed remote"},
       .want_disk = {{"Docs/docs/plan.txt", "theirs"}, {kBackup, "mine"}},
       .want_index = {{"docs", "directory clean"}, {"docs/plan.txt", "file clean"}}},
      {.name = "unindexed file of another announced size: backed up without hashing first",
       .disk = {{"Docs/docs/plan.txt", "mine"}},
       .row = With(Upsert("docs/plan.txt"), [](auto& r) { r.Size = 6; }),
       .remote = {{"docs/plan.txt", "theirs"}},
       .want = {.Done = true, .Conflict = true, .Reason = "local version backed up to Conflict, followed remote"},
       .want_disk = {{"Docs/docs/plan.txt", "theirs"}, {kBackup, "mine"}},
       .want_index = {{"docs", "directory clean"}, {"docs/plan.txt", "file clean"}}},
      {.name = "remote object gone: row dropped",
       .row = Upsert("docs/plan.txt"),
       .want = {.Done = true, .NoOp = true, .Reason = "remote object gone, obsolete change event dropped"},
       .want_disk = {{"Docs", "<dir>"}}},
      {.name = "download limit 0: deferred, nothing changes",
       .row = Upsert("docs/plan.txt"),
       .remote = {{"docs/plan.txt", "new"}},
       .options = {.paused = true},
       .want = {.Deferred = true, .Reason = "download paused"},
       .want_disk = {{"Docs", "<dir>"}},
       .want_pending = 1},
      {.name = "ledger state uploading: held back",
       .disk = {{"Docs/docs/plan.txt", "old"}},
       .ledger = {{.path = "docs/plan.txt", .state = "uploading"}},
       .row = Upsert("docs/plan.txt"),
       .remote = {{"docs/plan.txt", "new"}},
       .want = {.Conflict = true, .Reason = "local in conflict state: uploading"},
       .want_disk = {{"Docs/docs/plan.txt", "old"}},
       .want_index = {{"docs/plan.txt", "file uploading"}},
       .want_pending = 1},
      {.name = "implicit parents inserted only where missing",
       .disk = {{"Docs/a", "<dir>"}},
       .ledger = {{.path = "a", .kind = "directory", .marker = true}},
       .row = Upsert("a/b/c.txt"),
       .remote = {{"a/b/c.txt", "x"}},
       .want = {.Done = true, .Reason = "upsert applied"},
       .want_disk = {{"Docs/a/b/c.txt", "x"}},
       .want_index = {{"a", "directory clean marker"}, {"a/b", "directory clean"}, {"a/b/c.txt", "file clean"}}},
      {.name = "dirty row: backed up, replaced, pending uploads discarded",
       .disk = {{"Docs/docs/plan.txt", "local"}},
       .ledger = {{.path = "docs/plan.txt", .state = "dirty", .recorded = "base"}},
       .uploads = {"docs/plan.txt"},
       .row = Upsert("docs/plan.txt"),
       .remote = {{"docs/plan.txt", "new"}},
       .want = {.Done = true, .Conflict = true, .Reason = "local version backed up to Conflict, followed remote"},
       .want_disk = {{"Docs/docs/plan.txt", "new"}, {kBackup, "local"}},
       .want_index = {{"docs", "directory clean"}, {"docs/plan.txt", "file clean"}}},
      {.name = "dirty row whose file was deleted locally: the remote version written, nothing backed up, "
               "pending uploads discarded",
       .disk = {{"Docs/docs", "<dir>"}},
       .ledger = {{.path = "docs/plan.txt", .state = "dirty", .recorded = "base", .mtime_from_disk = false}},
       .uploads = {"docs/plan.txt"},
       .row = Upsert("docs/plan.txt"),
       .remote = {{"docs/plan.txt", "new"}},
       .want = {.Done = true, .Reason = "upsert applied"},
       .want_disk = {{"Docs/docs/plan.txt", "new"}},
       .want_index = {{"docs", "directory clean"}, {"docs/plan.txt", "file clean"}},
       .want_fetches = 1},
      // The ledger records the file deleted here (its delete queued); a file
      // written at the name since is a local change like a new file.
      {.name = "row deleted here with a new file written there since: backed up, replaced",
       .disk = {{"Docs/docs/plan.txt", "written again"}},
       .ledger = {{.path = "docs/plan.txt", .state = "deleted_local", .recorded = "old", .mtime_from_disk = false}},
       .row = Upsert("docs/plan.txt"),
       .remote = {{"docs/plan.txt", "new"}},
       .want = {.Done = true, .Conflict = true, .Reason = "local version backed up to Conflict, followed remote"},
       .want_disk = {{"Docs/docs/plan.txt", "new"}, {kBackup, "written again"}},
       .want_index = {{"docs", "directory clean"}, {"docs/plan.txt", "file clean"}}},
      // Sent after, the delete would take from the store what stands here.
      {.name = "row deleted here, nothing there: the remote version written, the queued delete gives way",
       .disk = {{"Docs/docs", "<dir>"}},
       .ledger = {{.path = "docs/plan.txt", .state = "deleted_local", .recorded = "old", .mtime_from_disk = false}},
       .row = Upsert("docs/plan.txt"),
       .remote = {{"docs/plan.txt", "new"}},
       .setup = [](Volume& v) { v.Queue("delete", "docs/plan.txt"); },
       .want = {.Done = true, .Reason = "upsert applied"},
       .want_disk = {{"Docs/docs/plan.txt", "new"}},
       .want_index = {{"docs", "directory clean"}, {"docs/plan.txt", "file clean"}}},
      {.name = "backup name taken by other content: the next name",
       .disk = {{"Docs/docs/plan.txt", "edited"}},
       .ledger = {{.path = "docs/plan.txt", .recorded = "old", .mtime_from_disk = false}},
       .row = Upsert("docs/plan.txt"),
       .remote = {{"docs/plan.txt", "new"}},
       .setup =
           [](Volume& v) {
             // Has to come before the write below, which puts its file into the claimed folder.
             ClaimConflictRoot(v);
             // "other" is not what is to be backed up, so the file must survive as it is and
             // "edited" must go to the next free name, the one ending in "(conflict-7-2)".
             testutil::WriteAll(v.sync_root() + "/" + kBackup, "other");
           },
       .want = {.Done = true, .Conflict = true, .Reason = "local version backed up to Conflict, followed remote"},
       .want_disk = {{"Docs/docs/plan.txt", "new"},
                     {kBackup, "other"},
                     {"Conflict/Docs/docs/plan (conflict-7-2).txt", "edited"}},
       .want_index = {{"docs", "directory clean"}, {"docs/plan.txt", "file clean"}}},
      {.name = "backup name taken by the same content: reused",
       .disk = {{"Docs/docs/plan.txt", "edited"}},
       .ledger = {{.path = "docs/plan.txt", .recorded = "old", .mtime_from_disk = false}},
       .row = Upsert("docs/plan.txt"),
       .remote = {{"docs/plan.txt", "new"}},
       .setup =
           [](Volume& v) {
             ClaimConflictRoot(v);
             // The very content that is to be backed up. The existing copy serves, and want_disk
             // lists a single file under Conflict, so a change applied again after a broken-off
             // try does not pile up copies.
             testutil::WriteAll(v.sync_root() + "/" + kBackup, "edited");
           },
       .want = {.Done = true, .Conflict = true, .Reason = "local version backed up to Conflict, followed remote"},
       .want_disk = {{"Docs/docs/plan.txt", "new"}, {kBackup, "edited"}},
       .want_index = {{"docs", "directory clean"}, {"docs/plan.txt", "file clean"}}},
      {.name = "directory upsert that creates the directory: own write begun and committed",
       .row = Directory("upsert", "docs/new"),
       .want = {.Done = true, .Reason = "directory upsert applied"},
       .want_disk = {{"Docs/docs/new", "<dir>"}},
       .want_index = {{"docs", "directory clean"}, {"docs/new", "directory clean"}},
       .want_writes = std::vector<std::string>{"begin Docs/docs/new", "commit-dir Docs/docs/new"}},
      {.name = "directory upsert over an existing directory: no own write",
       .disk = {{"Docs/docs/new", "<dir>"}},
       .row = Directory("upsert", "docs/new"),
       .want = {.Done = true, .Reason = "directory upsert applied"},
       .want_disk = {{"Docs/docs/new", "<dir>"}},
       .want_index = {{"docs", "directory clean"}, {"docs/new", "directory clean"}},
       .want_writes = std::vector<std::string>{}},
      {.name = "directory upsert over a folder the ledger records here, gone since: made again, reported to the scan",
       .ledger = {{.path = "docs/new", .kind = "directory", .marker = true}},
       .row = Directory("upsert", "docs/new"),
       .setup =
           [](Volume& v) {
             // Gives the row an identity that no folder at this path has: the recorded folder went
             // elsewhere. The folder is made again, but want_writes is empty, so the making is not
             // announced as an own write and stays visible to the scan. The next case has no
             // identity in its row, and there the making is announced.
             ASSERT_TRUE(v.db()
                             .SQL()
                             .Exec("UPDATE file_index SET platform_file_id = 'moved-away' WHERE logical_path = 'docs/new'")
                             .ok());
           },
       .want = {.Done = true, .Reason = "directory upsert applied"},
       .want_disk = {{"Docs/docs/new", "<dir>"}},
       .want_index = {{"docs", "directory clean"}, {"docs/new", "directory clean"}},
       .want_writes = std::vector<std::string>{}},
      {.name = "directory upsert over a ledger row without identity: the directory is made",
       .ledger = {{.path = "docs/new", .kind = "directory", .marker = true}},
       .row = Directory("upsert", "docs/new"),
       .want = {.Done = true, .Reason = "directory upsert applied"},
       .want_disk = {{"Docs/docs/new", "<dir>"}},
       .want_index = {{"docs", "directory clean"}, {"docs/new", "directory clean"}},
       .want_writes = std::vector<std::string>{"begin Docs/docs/new", "commit-dir Docs/docs/new"}},
      {.name = "directory upsert over a regular file: the file is backed up first",
       .disk = {{"Docs/docs/new", "file content"}},
       .uploads = {"docs/new"},
       .row = Directory("upsert", "docs/new"),
       .want = {.Done = true, .Conflict = true, .Reason = "directory upsert applied"},
       .want_disk = {{"Docs/docs/new", "<dir>"}, {"Conflict/Docs/docs/new (conflict-7)", "file content"}},
       .want_index = {{"docs", "directory clean"}, {"docs/new", "directory clean"}}},
      {.name = "file upsert over a local directory: refused until conversions exist",
       .disk = {{"Docs/docs/plan.txt/keep", "k"}},
       .row = Upsert("docs/plan.txt"),
       .remote = {{"docs/plan.txt", "new"}},
       .want_err = "applier: file target is a directory",
       .want_disk = {{"Docs/docs/plan.txt/keep", "k"}},
       .want_pending = 1},

      // ---- deletes ----
      {.name = "delete of an unchanged clean file: empty implicit parents go bottom-up",
       .disk = {{"Docs/docs/sub/plan.txt", "old"}},
       .ledger = {{.path = "docs", .kind = "directory"}, {.path = "docs/sub/plan.txt", .recorded = "old"}},
       .row = Row("delete", "docs/sub/plan.txt"),
       .want = {.Done = true, .Reason = "delete applied (physical)"},
       .want_disk = {{"Docs", "<dir>"}}},
      // The folder the store held only through the file goes, as after a
      // plain delete: kept, it would stay here alone, recorded in step.
      {.name = "delete of an edited clean file: backed up, removed, uploads discarded, emptied folder removed",
       .disk = {{"Docs/docs/plan.txt", "edited"}},
       .ledger = {{.path = "docs/plan.txt", .recorded = "old"}},
       .uploads = {"docs/plan.txt"},
       .row = Row("delete", "docs/plan.txt"),
       .want = {.Done = true, .Conflict = true, .Reason = "local version backed up to Conflict, followed remote delete"},
       .want_disk = {{"Docs", "<dir>"}, {kBackup, "edited"}}},
      {.name = "delete of an edited clean file beside another: backed up, removed, the folder kept",
       .disk = {{"Docs/docs/plan.txt", "edited"}, {"Docs/docs/other.txt", "other"}},
       .ledger = {{.path = "docs/plan.txt", .recorded = "old"}, {.path = "docs/other.txt", .recorded = "other"}},
       .row = Row("delete", "docs/plan.txt"),
       .want = {.Done = true, .Conflict = true, .Reason = "local version backed up to Conflict, followed remote delete"},
       .want_disk = {{"Docs/docs/other.txt", "other"}, {kBackup, "edited"}},
       .want_index = {{"docs/other.txt", "file clean"}}},
      {.name = "delete over a local change with the conflict root unavailable: nothing removed",
       .disk = {{"Docs/docs/plan.txt", "edited"}},
       .ledger = {{.path = "docs/plan.txt", .recorded = "old"}},
       .row = Row("delete", "docs/plan.txt"),
       .options = {.unavailable_conflict_root = true},
       .want = {.Reason = "apply local mutation: conflict backup directory is unavailable"},
       .want_err = "conflict backup directory is unavailable",
       .want_disk = {{"Docs/docs/plan.txt", "edited"}},
       .want_index = {{"docs/plan.txt", "file clean"}},
       .want_pending = 1},
      {.name = "delete of a dirty row whose file was deleted locally: no-op, the row and its uploads go",
       .disk = {{"Docs/docs", "<dir>"}},
       .ledger = {{.path = "docs/plan.txt", .state = "dirty", .recorded = "base", .mtime_from_disk = false}},
       .uploads = {"docs/plan.txt"},
       .row = Row("delete", "docs/plan.txt"),
       .setup = ClaimConflictRoot,  // as at start-up; it stays empty
       .want = {.Done = true, .NoOp = true, .Reason = "delete no-op (local file absent)"},
       .want_disk = {{"Docs/docs", "<dir>"}, {"Conflict", "<dir>"}}},
      // The create's write may still land at the freed path; the upload
      // stage looks for it.
      {.name = "delete of an unindexed absent path: no-op, a create queued there stays",
       .uploads = {"docs/plan.txt"},
       .row = Row("delete", "docs/plan.txt"),
       .want = {.Done = true, .NoOp = true, .Reason = "delete no-op (local file absent)"},
       .want_disk = {{"Docs", "<dir>"}},
       .want_uploads = 1},
      // The row records the file gone here (a tombstone holds no hash of
      // it): what stands at the name now was written since, and is a local
      // change like a new file.
      {.name = "delete over a row deleted here, a new file written there since: backed up, removed",
       .disk = {{"Docs/docs/plan.txt", "written again"}},
       .ledger = {{.path = "docs/plan.txt", .state = "deleted_local", .mtime_from_disk = false}},
       .row = Row("delete", "docs/plan.txt"),
       .want = {.Done = true, .Conflict = true, .Reason = "local version backed up to Conflict, followed remote delete"},
       .want_disk = {{"Docs", "<dir>"}, {kBackup, "written again"}}},
      {.name = "delete of an unindexed regular file: backed up, removed",
       .disk = {{"Docs/docs/plan.txt", "x"}},
       .row = Row("delete", "docs/plan.txt"),
       .want = {.Done = true, .Conflict = true, .Reason = "local version backed up to Conflict, followed remote delete"},
       .want_disk = {{"Docs", "<dir>"}, {kBackup, "x"}}},
      {.name = "directory marker delete of an empty directory",
       .disk = {{"Docs/docs/m", "<dir>"}},
       .ledger = {{.path = "docs/m", .kind = "directory", .marker = true}},
       .row = Directory("delete", "docs/m", true),
       .want = {.Done = true, .Reason = "directory marker deleted"},
       .want_disk = {{"Docs", "<dir>"}}},
      {.name = "directory marker delete of a non-empty directory: kept as implicit container",
       .disk = {{"Docs/docs/m/keep.txt", "k"}},
       .ledger = {{.path = "docs/m", .kind = "directory", .marker = true}},
       .row = Directory("delete", "docs/m", true),
       .want = {.Done = true, .NoOp = true, .Reason = "directory marker deleted"},
       .want_disk = {{"Docs/docs/m/keep.txt", "k"}},
       .want_index = {{"docs/m", "directory clean"}}},
      {.name = "directory delete without marker: ignored",
       .disk = {{"Docs/docs/m", "<dir>"}},
       .row = Directory("delete", "docs/m", false),
       .want = {.Done = true, .NoOp = true, .Reason = "non-marker directory delete ignored"},
       .want_disk = {{"Docs/docs/m", "<dir>"}}},
      {.name = "a marker parent stops the ancestor cleanup",
       .disk = {{"Docs/docs/plan.txt", "old"}},
       .ledger = {{.path = "docs", .kind = "directory", .marker = true}, {.path = "docs/plan.txt", .recorded = "old"}},
       .row = Row("delete", "docs/plan.txt"),
       .want = {.Done = true, .Reason = "delete applied (physical)"},
       .want_disk = {{"Docs/docs", "<dir>"}},
       .want_index = {{"docs", "directory clean marker"}}},
      {.name = "file delete over a local directory: the directory stays",
       .disk = {{"Docs/docs/plan.txt/keep", "k"}},
       .ledger = {{.path = "docs/plan.txt", .recorded = "old"}},
       .row = Row("delete", "docs/plan.txt"),
       .want = {.Done = true, .NoOp = true, .Reason = "file tombstone does not delete directory container"},
       .want_disk = {{"Docs/docs/plan.txt/keep", "k"}}},

      // ---- frame ----
      {.name = "excluded path dropped even while the root is unhealthy",
       .disk = {{"Docs/docs/plan.txt", "old"}},
       .row = Row("delete", "docs/plan.txt"),
       .options = {.root_health = RootGone, .excluded = [](const std::string&) { return true; }},
       .want = {.Done = true, .NoOp = true, .Reason = "path excluded from sync"},
       .want_disk = {{"Docs/docs/plan.txt", "old"}}},
      {.name = "self-reported row is not dropped while the root is unhealthy",
       .row = With(Upsert("docs/plan.txt"), [](auto& r) { r.SourceReporterID = "device-1"; }),
       .options = {.root_health = RootGone},
       .want = {.Reason = "volume root unavailable: applier: volume root unavailable: gone"},
       .want_err = "applier: volume root unavailable: gone",
       .want_disk = {{"Docs", "<dir>"}},
       .want_pending = 1},
      {.name = "self-reported row dropped",
       .row = With(Upsert("docs/plan.txt"), [](auto& r) { r.SourceReporterID = "device-1"; }),
       .want = {.Done = true, .NoOp = true, .Reason = "self-reported change, no-op"},
       .want_disk = {{"Docs", "<dir>"}},
       .want_fetches = 0},
      // A run can end between an upload's write and its commit: the store
      // then holds a file this device wrote that the ledger never recorded,
      // and the change feed reports it as this device's own.
      {.name = "own write the ledger records: dropped without asking the store",
       .disk = {{"Docs/docs/plan.txt", "mine"}},
       .ledger = {{.path = "docs/plan.txt", .recorded = "mine", .version = "v2"}},
       .row = OwnWrite("docs/plan.txt"),
       .options = {.remote_object = NeverAsked()},
       .want = {.Done = true, .NoOp = true, .Reason = "self-reported change, no-op"},
       .want_disk = {{"Docs/docs/plan.txt", "mine"}},
       .want_index = {{"docs/plan.txt", "file clean"}},
       .want_fetches = 0},
      {.name = "own write while an upload of its path is queued: waits for it",
       .disk = {{"Docs/docs/plan.txt", "mine"}},
       .uploads = {"docs/plan.txt"},
       .row = OwnWrite("docs/plan.txt"),
       .options = {.remote_object = NeverAsked()},
       .want = {.Deferred = true, .Reason = "own write waits for the queued upload of its path"},
       .want_disk = {{"Docs/docs/plan.txt", "mine"}},
       .want_pending = 1,
       .want_uploads = 1,
       .want_fetches = 0},
      {.name = "own write the store has replaced since: dropped",
       .disk = {{"Docs/docs/plan.txt", "mine"}},
       .row = OwnWrite("docs/plan.txt"),
       .remote = {{"docs/plan.txt", "theirs"}},
       .options = {.remote_object = Holds("\"e3\"")},
       .want = {.Done = true, .NoOp = true, .Reason = "self-reported change, no-op"},
       .want_disk = {{"Docs/docs/plan.txt", "mine"}},
       .want_fetches = 0},
      {.name = "own write the store no longer holds: dropped",
       .row = OwnWrite("docs/plan.txt"),
       .options = {.remote_object = Holds(std::nullopt)},
       .want = {.Done = true, .NoOp = true, .Reason = "self-reported change, no-op"},
       .want_disk = {{"Docs", "<dir>"}},
       .want_fetches = 0},
      {.name = "own new file the ledger never recorded, the local file changed since: "
               "applied, the local file kept as a conflict copy",
       .disk = {{"Docs/docs/plan.txt", "mine"}},
       .row = OwnWrite("docs/plan.txt"),
       .remote = {{"docs/plan.txt", "theirs"}},
       .options = {.remote_object = Holds("e2")},
       .want = {.Done = true, .Conflict = true, .Reason = "local version backed up to Conflict, followed remote"},
       .want_disk = {{"Docs/docs/plan.txt", "theirs"}, {kBackup, "mine"}},
       .want_index = {{"docs", "directory clean"}, {"docs/plan.txt", "file clean"}}},
      {.name = "own edit the ledger never recorded, the local file changed since: "
               "applied, the local file kept as a conflict copy",
       .disk = {{"Docs/docs/plan.txt", "mine"}},
       .ledger = {{.path = "docs/plan.txt", .recorded = "old", .mtime_from_disk = false}},
       .row = OwnWrite("docs/plan.txt"),
       .remote = {{"docs/plan.txt", "theirs"}},
       .options = {.remote_object = Holds("\"e2\"")},
       .want = {.Done = true, .Conflict = true, .Reason = "local version backed up to Conflict, followed remote"},
       .want_disk = {{"Docs/docs/plan.txt", "theirs"}, {kBackup, "mine"}},
       .want_index = {{"docs", "directory clean"}, {"docs/plan.txt", "file clean"}}},
      {.name = "own write and a failed look-up of the store: the apply fails and stays",
       .disk = {{"Docs/docs/plan.txt", "mine"}},
       .row = OwnWrite("docs/plan.txt"),
       .options = {.remote_object =
                       [](const base::Context&, const std::string&) -> base::Result<std::optional<std::string>> {
                         // An error must not be taken for an empty answer. "Nothing there" lets
                         // this device's own change be dropped, whereas a failed look-up settles
                         // nothing, so the change stays queued and the local file is left alone.
                         return base::NewError("store unreachable");
                       }},
       .want = {.Reason = "store unreachable"},
       .want_err = "store unreachable",
       .want_disk = {{"Docs/docs/plan.txt", "mine"}},
       .want_pending = 1,
       .want_fetches = 0},
      {.name = "unknown op",
       .row = Row("bogus", "docs/plan.txt"),
       .want = {.Reason = "unknown op: bogus"},
       .want_err = "applier: unknown op \"bogus\"",
       .want_disk = {{"Docs", "<dir>"}},
       .want_pending = 1},
      {.name = "an ancestor that is a local file blocks an upsert",
       .disk = {{"Docs/a/b", "file"}},
       .row = Upsert("a/b/c.txt"),
       .remote = {{"a/b/c.txt", "x"}},
       .want_err = "applier: ancestor is a file (not a directory): a/b",
       .want_disk = {{"Docs/a/b", "file"}},
       .want_pending = 1},
      {.name = "a row superseded before its mutation: the newer row stays",
       .disk = {{"Docs/docs/plan.txt", "old"}},
       .ledger = {{.path = "docs/plan.txt", .recorded = "old"}},
       .row = Row("delete", "docs/plan.txt"),
       .setup = [](Volume& v) { v.Pending(Row("delete", "docs/plan.txt", 20)); },
       .want = {.Done = true, .NoOp = true, .Reason = "apply superseded by newer pending state"},
       .want_disk = {{"Docs/docs/plan.txt", "old"}},
       .want_index = {{"docs/plan.txt", "file clean"}},
       .want_pending = 1},
      {.name = "guard on without a fence: nothing changes",
       .disk = {{"Docs/docs/plan.txt", "old"}},
       .ledger = {{.path = "docs/plan.txt", .recorded = "old"}},
       .row = Row("delete", "docs/plan.txt"),
       .options = {.unfenced = true},
       .want = {.Reason = "apply local mutation: applier: pending current guard requires mutation fence"},
       .want_err = "applier: pending current guard requires mutation fence",
       .want_disk = {{"Docs/docs/plan.txt", "old"}},
       .want_index = {{"docs/plan.txt", "file clean"}},
       .want_pending = 1},
  };
}

// Files and empty directories below the sync root.
Disk Leaves(const Disk& all) {
  // Reduces a listing to files and empty directories. The found and the wanted disk both go
  // through it, so a case need not spell out parent folders: Docs, Docs/docs and
  // Docs/docs/plan.txt come down to the last one.
  Disk out;
  for (auto it = all.begin(); it != all.end(); ++it) {
    // A file is a leaf whatever follows it; the test below is for directories.
    if (it->second != "<dir>") {
      out.insert(*it);
      continue;
    }
    // The map is sorted by path, so the entry after a directory tells whether something lies below
    // it. The added slash keeps a sibling such as "Docs2" from passing for a child of "Docs".
    auto next = std::next(it);
    if (next == all.end() || !next->first.starts_with(it->first + "/")) out.insert(*it);
  }
  return out;
}

// Runs each case of the table on a volume of its own: seed, apply once, then compare the result,
// the disk, the ledger and the queues.
TEST(ApplierScenarioTest, OutcomesOnDiskAndInTheLedger) {
  for (const Case& c : Cases()) {
    // One test body runs the whole table, so without this a failure would not tell which case it
    // came from.
    SCOPED_TRACE(c.name);
    // Made inside the loop, so files, ledger rows and queued work of one case cannot reach the
    // next.
    Volume v;
    // The disk comes before the ledger, because the rows seeded next read the mtime of these
    // files.
    for (const auto& [rel, content] : c.disk) {
      if (content == "<dir>") {
        testutil::fs::create_directories(v.sync_root() + "/" + rel);
      } else {
        testutil::WriteAll(v.sync_root() + "/" + rel, content);
      }
    }
    for (const LedgerRow& l : c.ledger) {
      // Stays empty when the row neither follows the disk nor has recorded content, as for a
      // tombstone that holds nothing about the file.
      std::optional<int64_t> mtime;
      if (l.mtime_from_disk) {
        mtime = testutil::MtimeNs(v.Local(l.path));
      } else if (l.recorded) {
        // A value that a file written a moment ago cannot have, so the row is bound to disagree
        // with the disk.
        mtime = 1;
      }
      v.Index(l.path, l.kind, l.state, l.recorded, mtime, l.version, l.marker);
    }
    for (const std::string& u : c.uploads) v.Upload(u);
    // The change must be in the queue as well as in the call below. If the queue holds a newer
    // change of the path by the time of the mutation, the apply gives way and reports itself
    // superseded.
    v.Pending(c.row);
    // Keyed by logical path, like the row, and not by the path on disk, which has "Docs/" in
    // front.
    for (const auto& [path, content] : c.remote) v.fetcher().Put(path, {content});
    if (c.setup) c.setup(v);
    Applier& a = v.Build(c.options);

    Outcome out = a.ApplyContext(base::Context::Background(), c.row);
    // The reason is printed too because it tells best which branch the apply took when the flags
    // are not the wanted ones.
    EXPECT_EQ(out.result, c.want) << "reason: " << out.result.Reason;
    // The text is compared in full, so a change in the wrapping of an error shows up here; an
    // absent error counts as an empty text.
    EXPECT_EQ(out.err ? out.err.text() : "", c.want_err);
    EXPECT_EQ(Leaves(v.Disk()), Leaves(c.want_disk));
    EXPECT_EQ(v.Index(), c.want_index);
    EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM pending_applies"), c.want_pending);
    EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM pending_uploads"), c.want_uploads);
    // Holds for each outcome, failures included: no record of a directory backup may be left
    // behind once the apply returns.
    EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM apply_directory_backups"), 0);
    // Fetches are counted for the changed path alone. The cases that want 0 show that the decision
    // was reached from the ledger, the disk or the probe, without a download.
    if (c.want_fetches >= 0) {
      EXPECT_EQ(v.fetcher().Fetches(c.row.LogicalPath), c.want_fetches);
    }
    // An engaged but empty list is compared as well, which is how a case asserts that no own write
    // was begun.
    if (c.want_writes) EXPECT_EQ(v.Writes(), *c.want_writes);
    // No temporary outlives its apply.
    EXPECT_TRUE(!testutil::fs::exists(v.TmpDir()) || testutil::fs::is_empty(v.TmpDir()));
    // A file the applier recorded as clean is recorded as it is on disk.
    if (c.row.Kind == "file" && out.result.Done) {
      // Compares the row with the file itself and not with the values of the case, so it catches a
      // size, hash or mtime taken from the announcement or from before the final write. A wrong
      // one would later make the file look changed here.
      auto st = v.db().SQL().QueryRow(
          "SELECT size, local_hash, local_mtime_ns FROM file_index WHERE volume_id = '7' AND logical_path = ?",
          {c.row.LogicalPath});
      // There is no row when the change was a delete or was dropped for a path the ledger does not
      // know, and then there is nothing to compare.
      if (st) {
        const std::string local = v.Local(c.row.LogicalPath);
        const std::string content = testutil::ReadAll(local);
        // The cast makes both sides signed, as the column is read as a signed number.
        EXPECT_EQ(st->Int64(0), int64_t(content.size()));
        EXPECT_EQ(st->Text(1), base::Sha256Hex(content));
        EXPECT_EQ(st->Int64(2), testutil::MtimeNs(local));
      }
    }
  }
}

// Queues and applies row with the store answering held to every look-up,
// and checks the error (none when want_err is empty) and the keys looked up.
Outcome ApplyAskingTheStore(Volume& v, const model::PendingApply& row,
                            const base::Result<std::optional<std::string>>& held, const std::string& want_err,
                            const std::vector<std::string>& want_asked) {
  v.Pending(row);
  // Filled by the probe while the apply runs and gone when this function returns. The applier
  // built here must therefore not be used for another apply; callers look at the volume and the
  // returned outcome.
  std::vector<std::string> asked;
  Applier& a = v.Build({.remote_object = testutil::RecordingRemoteObject(asked, held)});
  Outcome out = a.ApplyContext(base::Context::Background(), row);
  EXPECT_EQ(out.err ? out.err.text() : "", want_err);
  // The whole list is compared, so a second look-up of the same key or one of an unexpected key
  // fails the test as much as a missing one does.
  EXPECT_EQ(asked, want_asked);
  return out;
}

// Another device deleted a.txt; this device then created a file of that
// name, and its upload reached the store (the path was free) before the
// delete is applied here. Where the store still holds the file the ledger
// records the delete is older than it and leaves it, whatever the row's
// feed seq (an upload keeps the seq of the feed's last change of the path).
TEST(ApplierDeleteTest, RemoteDeleteOverAFileThisDeviceCreated) {
  // The ledger records the file as e0. Whatever else a case sets, an answer of e0 keeps the file,
  // and another etag or an empty answer lets the delete through. The feed flags vary last_seq to
  // show that it has no say in this.
  struct Case {
    std::string name;
    bool from_feed = false;   // the row's version came with a remote change (last_seq set)
    bool handed_over = false;  // last_seq 0: a remote file a refused upload handed over, written here since
    bool edited = false;      // changed again here, its upload queued
    // The probe's answer, one of three kinds: an etag, an empty optional when nothing stands
    // there, or an error when the look-up failed. The last must leave things as they are.
    base::Result<std::optional<std::string>> held;
    bool want_kept = false;
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {.name = "the store holds this device's file: kept", .held = std::optional<std::string>("\"e0\""),
       .want_kept = true},
      {.name = "edited again since: kept with its upload", .edited = true,
       .held = std::optional<std::string>("e0"), .want_kept = true},
      {.name = "a file handed over by a refused upload, then written here: kept", .handed_over = true,
       .held = std::optional<std::string>("e0"), .want_kept = true},
      {.name = "the store holds nothing there: deleted", .held = std::optional<std::string>()},
      {.name = "the store holds another file there: deleted", .held = std::optional<std::string>("e9")},
      {.name = "a file that came from the feed, written here since (the upload keeps the seq): kept",
       .from_feed = true, .held = std::optional<std::string>("e0"), .want_kept = true},
      {.name = "a row with a feed seq, the store holding another file there: deleted", .from_feed = true,
       .held = std::optional<std::string>("e9")},
      {.name = "the store cannot be asked: nothing changes", .held = base::NewError("head: 503"),
       .want_err = "head: 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    // Written first so that the ledger row can take over its mtime and the file counts as
    // unchanged.
    testutil::WriteAll(v.Local("a.txt"), "mine");
    // The row records "mine" even for an edited case, which rewrites the file further down. The
    // ledger then describes the version last in step with the store, and the state says that the
    // disk has moved on.
    v.Index("a.txt", "file", c.edited ? "dirty" : "clean", "mine", testutil::MtimeNs(v.Local("a.txt")), "v0");
    // Sets what Volume::Index was not given. The etag is stored with quotes and the probe answers
    // with or without them; both forms have to match. An unset last_seq, 0 and 3 stand for a row
    // made here, one handed over by a refused upload and one from the feed.
    ASSERT_TRUE(v.db()
                    .SQL()
                    .Exec("UPDATE file_index SET remote_etag = '\"e0\"', last_seq = ? WHERE logical_path = 'a.txt'",
                          {c.from_feed     ? std::optional<int64_t>(3)
                           : c.handed_over ? std::optional<int64_t>(0)
                                           : std::nullopt})
                    .ok());
    if (c.edited) {
      testutil::WriteAll(v.Local("a.txt"), "mine, edited");
      v.Upload("a.txt");
    }
    auto row = Row("delete", "a.txt", 20);
    // One look-up is expected in each case, the failing one included, under the plain logical
    // path.
    Outcome out = ApplyAskingTheStore(v, row, c.held, c.want_err, {"a.txt"});
    // After a failed look-up the file has to keep its content and the delete its place in the
    // queue, so that it can be decided once the store answers again.
    if (!c.want_err.empty()) {
      EXPECT_FALSE(out.result.Done);
      EXPECT_EQ(testutil::ReadAll(v.Local("a.txt")), c.edited ? "mine, edited" : "mine");
      EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM pending_applies"), 1);
      continue;
    }
    EXPECT_TRUE(out.result.Done) << out.result.Reason;
    EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM pending_applies"), 0);
    // A kept file is a no-op for the ledger too: the row keeps its state, dirty if edited, and the
    // queued upload of the edit stays to be sent. Losing either would strand the edit on this
    // device.
    if (c.want_kept) {
      EXPECT_TRUE(out.result.NoOp) << out.result.Reason;
      EXPECT_EQ(testutil::ReadAll(v.Local("a.txt")), c.edited ? "mine, edited" : "mine");
      EXPECT_EQ(v.Index(), (Index{{"a.txt", std::string("file ") + (c.edited ? "dirty" : "clean")}}));
      EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM pending_uploads"), c.edited ? 1 : 0);
    } else {
      // The file was in step with the ledger, so it is removed without a conflict copy being asked
      // for, and its row goes with it.
      EXPECT_FALSE(testutil::fs::exists(v.Local("a.txt")));
      EXPECT_TRUE(v.Index().empty());
    }
  }
}

// The same for a folder this device made and whose marker it uploaded:
// markers all share one ETag, so the store is asked whether it holds one
// at the folder now, and the folder stays, with its marker's row, when it
// does (whether it holds a new file of this device or not).
TEST(ApplierDeleteTest, RemoteDeleteOverAFolderThisDeviceMade) {
  // For a row without a feed seq it is enough that the store holds some marker at the folder. For
  // a row from the feed the answer must also be the version that the row records.
  struct Case {
    std::string name;
    bool from_feed = false;  // the marker's version came with a remote change
    bool holds_file = false;  // a new file of this device inside, its upload queued
    // For the feed cases the answer is a version and not an etag: v0 is the one recorded below, v1
    // another one.
    base::Result<std::optional<std::string>> held;
    bool want_asked = true;
    bool want_kept = false;
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {.name = "the store holds a marker there: kept", .held = std::optional<std::string>("e0"), .want_kept = true},
      {.name = "holding a new file, the store holds a marker there: kept as it is", .holds_file = true,
       .held = std::optional<std::string>("e0"), .want_kept = true},
      {.name = "the store holds no marker there: deleted", .held = std::optional<std::string>()},
      // This device's upload of a marker over a row that came with the feed
      // keeps the feed's seq: the store holding the version the row records
      // tells that it is this device's, written after the delete.
      {.name = "a row from the feed, the store holds another marker there: deleted", .from_feed = true,
       .held = std::optional<std::string>("v1")},
      {.name = "a row from the feed, the store holds the very marker it records: kept", .from_feed = true,
       .held = std::optional<std::string>("v0"), .want_kept = true},
      {.name = "the store cannot be asked: nothing changes", .held = base::NewError("head: 503"),
       .want_err = "head: 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    testutil::fs::create_directories(v.Local("box"));
    // With last_seq set, v0 is what the store's answer is measured against: v0 keeps the folder,
    // v1 deletes it. Without a seq, an answer of e0 keeps it although it equals nothing in this
    // row.
    v.Index("box", "directory", "clean", std::nullopt, std::nullopt, "v0", true);
    ASSERT_TRUE(v.db()
                    .SQL()
                    .Exec("UPDATE file_index SET last_seq = ? WHERE logical_path = 'box'",
                          {c.from_feed ? std::optional<int64_t>(3) : std::nullopt})
                    .ok());
    // The file gets an upload but no ledger row, as one created a moment ago. That is why the
    // ledger is expected to hold the folder alone in this case as well.
    if (c.holds_file) {
      testutil::WriteAll(v.Local("box/new.txt"), "new");
      v.Upload("box/new.txt");
    }
    auto row = Row("delete", "box", 20);
    row.Kind = "directory";
    row.DirectoryMarker = true;
    // A marker is looked up under the folder's path with a slash at the end, "box/", which sets it
    // apart from a file named box.
    Outcome out = ApplyAskingTheStore(v, row, c.held, c.want_err,
                                      c.want_asked ? std::vector<std::string>{"box/"} : std::vector<std::string>{});
    // A kept folder and a failed look-up leave the same disk and ledger behind. They differ in the
    // queue: keeping settles the delete and removes it, while a failure leaves it waiting.
    if (!c.want_err.empty() || c.want_kept) {
      EXPECT_TRUE(testutil::fs::is_directory(v.Local("box")));
      EXPECT_EQ(v.Index(), (Index{{"box", "directory clean marker"}}));
      EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM pending_applies"), c.want_kept ? 0 : 1);
      if (c.want_kept) EXPECT_TRUE(out.result.NoOp) << out.result.Reason;
      continue;
    }
    EXPECT_TRUE(out.result.Done) << out.result.Reason;
    // The folder is empty in the cases that get here, so removing it loses no local file.
    EXPECT_FALSE(testutil::fs::exists(v.Local("box")));
    EXPECT_TRUE(v.Index().empty());
  }
}

// Another device deleted a.txt while this device's change of it waited for
// its upload, and the store holds a file there again by the time the
// delete is applied: this device's upload, which a kill cut off before its
// record (the store took it after the delete), or a later write. The
// delete is older than that file and leaves the local change to its
// upload; only with an upload queued is the store asked.
TEST(ApplierDeleteTest, RemoteDeleteOverAChangeWaitingForItsUpload) {
  // The delete meets a local change that is not in the store as far as the ledger knows. With its
  // upload queued, a file of whatever etag in the store keeps the change. An empty store sends it
  // to Conflict, and so does a missing upload, in which case the store is not asked.
  struct Case {
    std::string name;
    bool indexed = false;  // a dirty ledger row of a version from the feed; else a file the ledger never knew
    bool queued = true;
    base::Result<std::optional<std::string>> held;
    // The edit of a synced file takes two: the first answer is held against the recorded e0, and
    // since e9 is not that, the queued upload makes the apply ask again, where the presence of a
    // file is enough.
    int want_asks = 1;  // a ledger row is asked about first, then the queued upload
    bool want_kept = false;
    // A create's write can still reach the store after the delete, so its queue entry is not
    // dropped even though the file itself went to Conflict. The upload of an edit to a synced file
    // is dropped.
    bool want_create_stays = false;  // not kept, a create: its upsert stays queued
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {.name = "a new file whose upload the store holds: kept", .held = std::optional<std::string>("\"e5\""),
       .want_kept = true},
      {.name = "an edit of a synced file, the store holding a file there: kept", .indexed = true,
       .held = std::optional<std::string>("e9"), .want_asks = 2, .want_kept = true},
      {.name = "the store holds nothing there: the change goes to Conflict, the file away, its create stays",
       .held = std::optional<std::string>(), .want_create_stays = true},
      {.name = "an edit of a synced file, the store holding nothing there: to Conflict, the upload dropped",
       .indexed = true, .held = std::optional<std::string>(), .want_asks = 2},
      {.name = "no upload queued: not asked, the change goes to Conflict", .queued = false,
       .held = std::optional<std::string>("e5"), .want_asks = 0},
      {.name = "the store cannot be asked: nothing changes", .held = base::NewError("head: 503"),
       .want_err = "head: 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    testutil::WriteAll(v.Local("a.txt"), "mine");
    if (c.indexed) {
      // The ledger remembers "theirs" and the disk holds "mine", so this is an edit not yet
      // uploaded of a version that came from the feed.
      v.Index("a.txt", "file", "dirty", "theirs", testutil::MtimeNs(v.Local("a.txt")), "v0");
      // Needs no condition on the path, because the ledger holds a single row at this point.
      ASSERT_TRUE(v.db().SQL().Exec("UPDATE file_index SET remote_etag = '\"e0\"', last_seq = 3").ok());
    }
    if (c.queued) v.Upload("a.txt");
    auto row = Row("delete", "a.txt", 20);
    // The round brackets matter: they pick the constructor taking a count and a value, so 2 gives
    // the key twice and 0 gives an empty list.
    Outcome out = ApplyAskingTheStore(v, row, c.held, c.want_err, std::vector<std::string>(c.want_asks, "a.txt"));
    if (!c.want_err.empty()) {
      EXPECT_FALSE(out.result.Done);
      EXPECT_EQ(testutil::ReadAll(v.Local("a.txt")), "mine");
      EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM pending_applies"), 1);
      continue;
    }
    EXPECT_TRUE(out.result.Done) << out.result.Reason;
    EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM pending_applies"), 0);
    // The local change stays where it is and its upload stays queued, since the upload is what
    // will settle it with the file in the store.
    if (c.want_kept) {
      EXPECT_TRUE(out.result.NoOp) << out.result.Reason;
      EXPECT_EQ(testutil::ReadAll(v.Local("a.txt")), "mine");
      EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM pending_uploads"), 1);
    } else {
      // A change that cannot stay must be reported as a conflict: the file leaves its place, and
      // the flag shows that it was backed up and not just removed.
      EXPECT_TRUE(out.result.Conflict) << out.result.Reason;
      EXPECT_FALSE(testutil::fs::exists(v.Local("a.txt")));
      // Without a queued upload the count is 0 from the start; with one, it tells the create,
      // which stays, from the edit, which is discarded.
      EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM pending_uploads"), c.want_create_stays ? 1 : 0);
    }
  }
}

// Another device wrote a.txt; this device's write of it reached the store
// after that one (the store took it over the other device's version), and
// the other device's write comes down only once this device's committed
// here. The store is asked whenever the remote write is not the version
// the ledger records, whatever the row's feed seq (an upload keeps the seq
// of the feed's last change of the path), and where it still holds this
// device's write the remote write is older and leaves the file.
// The contents of the conflict copies on disk.
std::vector<std::string> ConflictCopyContents(Volume& v) {
  std::vector<std::string> copies;
  // Goes through the listing in path order. Directories appear in it as "<dir>" and are passed
  // over, so the folders mirrored below Conflict do not count as copies.
  for (const auto& [rel, content] : v.Disk()) {
    if (rel.starts_with("Conflict/") && content != "<dir>") copies.push_back(content);
  }
  return copies;
}

// Two etags are in play: e0 in the ledger for this device's version and e9 on the remote write. An
// answer of e0 means the remote write is the older one, and it is dropped; e9 or nothing lets it
// through. When the remote write itself carries e0, the store's e0 is that write, and it is
// applied.
TEST(ApplierUpsertTest, RemoteWriteOverAFileWhoseVersionThisDeviceWrote) {
  struct Case {
    std::string name;
    // Unset for a row made here, 0 for a file handed over by a refused upload, 3 for one from the
    // feed. The outcome must follow the store's answer and not this value.
    std::optional<int64_t> seq;  // the row's last_seq: set by a change of the feed
    bool edited = false;         // changed again here, its upload queued
    bool deleted = false;        // deleted here, its delete queued
    // When it equals the v0 recorded in the ledger there is nothing to decide, so the change is
    // dropped without a look-up.
    std::string version = "v2";  // of the remote write
    std::string etag = "e9";     // of the remote write
    base::Result<std::optional<std::string>> held;
    bool want_asked = true;
    Result want;
    std::string want_err;
    // Empty means that no file may stand there afterwards, which is the wanted end where a local
    // delete outlives an older remote write.
    std::string want_local;
    std::string want_copy;  // the conflict copy's content; empty: none
  };
  // Shared by the cases in which the local state wins. It is the same result for a file that
  // stands and for one deleted here.
  const Result kept{.Done = true, .NoOp = true, .Reason = "remote write made before this device's write of the path"};
  const Result applied{.Done = true, .Reason = "upsert applied"};
  const std::vector<Case> cases = {
      {.name = "the store holds this device's write: kept", .held = std::optional<std::string>("\"e0\""),
       .want = kept, .want_local = "mine"},
      {.name = "changed again since: kept with its upload", .edited = true,
       .held = std::optional<std::string>("e0"), .want = kept, .want_local = "mine, edited"},
      {.name = "a remote file a refused upload handed over (last_seq 0), then written here: kept", .seq = 0,
       .held = std::optional<std::string>("e0"), .want = kept, .want_local = "mine"},
      {.name = "the store holds the remote write: applied", .held = std::optional<std::string>("\"e9\""),
       .want = applied, .want_local = "theirs"},
      {.name = "changed again since and the store holds the remote write: the change kept as a conflict copy",
       .edited = true, .held = std::optional<std::string>("e9"),
       .want = {.Done = true, .Conflict = true, .Reason = "local version backed up to Conflict, followed remote"},
       .want_local = "theirs", .want_copy = "mine, edited"},
      {.name = "the store holds nothing there: applied", .held = std::optional<std::string>(), .want = applied,
       .want_local = "theirs"},
      {.name = "a file that came from the feed, written here since (the upload keeps the seq): kept", .seq = 3,
       .held = std::optional<std::string>("e0"), .want = kept, .want_local = "mine"},
      {.name = "a row with a feed seq, the store holding the remote write: applied", .seq = 3,
       .held = std::optional<std::string>("e9"), .want = applied, .want_local = "theirs"},
      {.name = "the change of the version the ledger records: not asked", .version = "v0",
       .held = std::optional<std::string>("e0"), .want_asked = false,
       .want = {.Done = true, .NoOp = true, .Reason = "already at target version"}, .want_local = "mine"},
      {.name = "the store cannot be asked: nothing changes, the apply stays", .held = base::NewError("head: 503"),
       .want = {.Reason = "head: 503"}, .want_err = "head: 503", .want_local = "mine"},
      // An older remote write does not bring back a file deleted here while
      // the store holds the version it was deleted over; a newer one does,
      // and the delete gives way.
      {.name = "deleted here, the store holds this device's write: nothing revived, the delete stays",
       .deleted = true, .held = std::optional<std::string>("\"e0\""), .want = kept},
      {.name = "deleted here, the store holds the remote write: revived, the delete gives way", .deleted = true,
       .held = std::optional<std::string>("\"e9\""), .want = applied, .want_local = "theirs"},
      {.name = "deleted here, a remote write of the content the store holds (renamed away and back): revived",
       .deleted = true, .etag = "e0", .held = std::optional<std::string>("\"e0\""), .want = applied,
       .want_local = "theirs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    testutil::WriteAll(v.Local("a.txt"), "mine");
    // Recorded while the file still holds "mine" and stands on disk. The edit or the removal comes
    // afterwards, so the row keeps the hash and mtime of the version the local change was made
    // over.
    v.Index("a.txt", "file", c.edited ? "dirty" : "clean", "mine", testutil::MtimeNs(v.Local("a.txt")), "v0");
    ASSERT_TRUE(v.db()
                    .SQL()
                    .Exec("UPDATE file_index SET remote_etag = '\"e0\"', last_seq = ? WHERE logical_path = 'a.txt'",
                          {c.seq})
                    .ok());
    if (c.edited) {
      testutil::WriteAll(v.Local("a.txt"), "mine, edited");
      v.Upload("a.txt");
    }
    // Plays a local delete not yet sent: the file is gone, the row remains as deleted_local with
    // the version it was deleted over, and the delete waits in the queue. That version is what the
    // store's e0 is compared with.
    if (c.deleted) {
      std::filesystem::remove(v.Local("a.txt"));
      ASSERT_TRUE(v.db().SQL().Exec("UPDATE file_index SET state = 'deleted_local' WHERE logical_path = 'a.txt'").ok());
      v.Queue("delete", "a.txt");
    }
    auto row = Upsert("a.txt", c.version);
    row.RemoteEtag = "\"" + c.etag + "\"";
    v.Pending(row);
    // Present in each case, so a fetch would succeed. Where the local state is to win, it is the
    // decision and not a missing object that keeps "theirs" off the disk.
    v.fetcher().Put("a.txt", {"theirs"});
    std::vector<std::string> asked;
    Applier& a = v.Build({.remote_object = testutil::RecordingRemoteObject(asked, c.held)});
    Outcome out = a.ApplyContext(base::Context::Background(), row);
    EXPECT_EQ(out.result, c.want) << out.result.Reason;
    EXPECT_EQ(out.err ? out.err.text() : "", c.want_err);
    EXPECT_EQ(asked, c.want_asked ? std::vector<std::string>{"a.txt"} : std::vector<std::string>{});
    // Checked apart from the content, because an empty expected text alone could not tell an
    // absent file from an empty one.
    EXPECT_EQ(std::filesystem::exists(v.Local("a.txt")), !c.want_local.empty());
    EXPECT_EQ(testutil::ReadAll(v.Local("a.txt")), c.want_local);
    EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM pending_applies"), c.want_err.empty() ? 0 : 1);
    // True when the local state was left as it was: kept, deleted, already at the target or after
    // a failed look-up. In the applied cases the file reads "theirs".
    const bool left = c.want_local != "theirs";
    // Applied means clean whatever the row was before, a revived delete included. Left alone, the
    // row keeps the state it was seeded with.
    const std::string state = !left ? "clean" : c.edited ? "dirty" : c.deleted ? "deleted_local" : "clean";
    EXPECT_EQ(v.Index(), (Index{{"a.txt", "file " + state}}));
    // A queued edit or delete survives just when the local state was left. Once the remote version
    // is written it has to go, as sending it later would undo what was just applied.
    EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM pending_uploads"), left && (c.edited || c.deleted) ? 1 : 0);
    if (left) {
      // The store is asked before anything is downloaded, so a remote write that loses must not
      // cost a fetch.
      EXPECT_EQ(v.fetcher().Fetches("a.txt"), 0);
    }
    const std::vector<std::string> copies = ConflictCopyContents(v);
    EXPECT_EQ(copies, c.want_copy.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want_copy});
  }
}

// A remote write over a file the ledger records as clean, where another
// file of the same size and time stands now (a restore put it there): it
// is read, and kept as a conflict copy when its content differs.
TEST(ApplierUpsertTest, ARemoteWriteOverAFileReplacedWithTheSameSizeAndTimeKeepsItsContent) {
  // Both texts are five bytes long, like the recorded "mine!", so size and time cannot tell them
  // apart. The first differs in content and must be copied; the second is the recorded content in
  // another file and must not be.
  for (const std::string& restored : {std::string("yours"), std::string("mine!")}) {
    SCOPED_TRACE(restored);
    Volume v;
    testutil::WriteAll(v.Local("a.txt"), "mine!");
    const int64_t mtime = testutil::MtimeNs(v.Local("a.txt"));
    v.Index("a.txt", "file", "clean", "mine!", mtime, "v0");
    // Taken while the original file stands. It is the one recorded value that will no longer fit
    // once another file is moved over the name.
    const std::string id = NewOSLocalFS(v.sync_root())->PlatformFileID(v.Local("a.txt"));
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(v.db().SQL().Exec("UPDATE file_index SET platform_file_id = ? WHERE logical_path = 'a.txt'", {id}).ok());
    const auto when = std::filesystem::last_write_time(v.Local("a.txt"));
    // Written beside the original and renamed over it, because rewriting the file in place could
    // leave its identity as it was and the case would not arise.
    testutil::WriteAll(v.Local("a.txt.restored"), restored);
    std::filesystem::rename(v.Local("a.txt.restored"), v.Local("a.txt"));
    // Must follow the write of the restored content, which sets a new time; the rename keeps the
    // time of the file it moves.
    std::filesystem::last_write_time(v.Local("a.txt"), when);
    // Guards the set-up: if the time did not come back to the nanosecond, the mtime alone would
    // give the change away and the test would pass without trying the identity.
    ASSERT_EQ(testutil::MtimeNs(v.Local("a.txt")), mtime);
    auto row = Upsert("a.txt", "v2");
    v.Pending(row);
    v.fetcher().Put("a.txt", {"theirs"});
    Applier& a = v.Build({});
    Outcome out = a.ApplyContext(base::Context::Background(), row);
    ASSERT_FALSE(out.err) << out.err.text();
    EXPECT_EQ(testutil::ReadAll(v.Local("a.txt")), "theirs");
    const std::vector<std::string> copies = ConflictCopyContents(v);
    // The same content as recorded is no local change.
    EXPECT_EQ(copies, restored == "mine!" ? std::vector<std::string>{} : std::vector<std::string>{restored});
  }
}

// A remote write over a file here keeps the permission bits the file had
// (a script stays executable), also when the file is kept as a conflict
// copy first; a new file comes down readable by this user only.
TEST(ApplierUpsertTest, ARemoteWriteKeepsThePermissionsOfTheFileItReplaces) {
  // The wanted bits are those the file had, or owner read and write for a file that was not there.
  // The edited case adds the path on which the old file is copied to Conflict before it is
  // replaced.
  struct Case {
    std::string name;
    std::optional<std::filesystem::perms> local;  // the file here; none: nothing here
    bool edited = false;                          // changed here since: a conflict copy first
    std::filesystem::perms want;
  };
  using std::filesystem::perms;
  // Spelled out it is 0755: all rights for the owner, read and execute for the group and for
  // others.
  const perms script = perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                       perms::others_exec;
  for (const Case& c : std::vector<Case>{
           {"an executable script", script, false, script},
           {"a file shared with the group", perms::owner_read | perms::owner_write | perms::group_read, false,
            perms::owner_read | perms::owner_write | perms::group_read},
           {"an executable changed here since", perms::owner_all, true, perms::owner_all},
           {"nothing here", std::nullopt, false, perms::owner_read | perms::owner_write},
       }) {
    SCOPED_TRACE(c.name);
    Volume v;
    if (c.local) {
      testutil::WriteAll(v.Local("run.sh"), "mine");
      std::filesystem::permissions(v.Local("run.sh"), *c.local);
      // The row stays clean for the edited case too; the edit shows by its size, 12 bytes against
      // the recorded 4.
      v.Index("run.sh", "file", "clean", "mine", testutil::MtimeNs(v.Local("run.sh")), "v0");
      if (c.edited) {
        testutil::WriteAll(v.Local("run.sh"), "mine, edited");
        v.Upload("run.sh");
      }
    }
    auto row = Upsert("run.sh", "v2");
    v.Pending(row);
    v.fetcher().Put("run.sh", {"theirs"});
    Applier& a = v.Build({});
    Outcome out = a.ApplyContext(base::Context::Background(), row);
    ASSERT_FALSE(out.err) << out.err.text();
    EXPECT_EQ(out.result.Conflict, c.edited) << out.result.Reason;
    EXPECT_EQ(testutil::ReadAll(v.Local("run.sh")), "theirs");
    // The mask leaves the nine read, write and execute bits and takes special ones such as
    // set-user-ID out of the comparison.
    EXPECT_EQ(std::filesystem::status(v.Local("run.sh")).permissions() & perms::all, c.want);
  }
}

// The remote file an apply was for is gone by the time it is fetched. A
// local change at the path stays, and the detector is asked to look at it
// again: its upload may have been dropped in favour of the apply (a create
// refused over that remote file), and nothing else would look at the file
// before the next reconcile walk.
TEST(ApplierUpsertTest, ALocalChangeWhoseRemoteFileWentIsLookedAtAgain) {
  // The path is not put into the fetcher, so each apply finds the object gone and is dropped with
  // the same reason. What varies is whether a local change is there that calls for a new look.
  struct Case {
    std::string name;
    std::optional<std::string> local;  // the file here; none: nothing here
    std::string state;                 // its ledger row; empty: none
    // The first case announces 4, the size of "mine". With no hash announced, size alone does not
    // prove the file identical, so the apply still has to go to the store. The 9 of the other
    // cases fits none of the local files.
    std::optional<int64_t> size;       // the size the change announced
    bool want_rescan;
  };
  for (const Case& c : std::vector<Case>{
           {"a file the ledger does not know, of the announced size", "mine", "", 4, true},
           {"a file the ledger does not know, of another size", "mine", "", 9, true},
           {"a changed file", "mine, edited", "dirty", 9, true},
           {"an unchanged file", "mine", "clean", 9, false},
           {"nothing here", std::nullopt, "", 9, false},
       }) {
    SCOPED_TRACE(c.name);
    Volume v;
    if (c.local) testutil::WriteAll(v.Local("a.txt"), *c.local);
    if (!c.state.empty()) {
      // The row records "mine" for the dirty case as well, whose file says "mine, edited"; for the
      // clean case the record and the disk agree, so no rescan is wanted.
      v.Index("a.txt", "file", c.state, "mine", c.local ? std::optional(testutil::MtimeNs(v.Local("a.txt"))) : 1,
              "v0");
    }
    auto row = Upsert("a.txt", "v2");
    row.Size = c.size;
    v.Pending(row);
    std::vector<std::pair<std::string, std::string>> rescans;
    // Collects the calls by reference in a list that lives until the end of this loop round, so it
    // outlasts the apply. The callback gets the logical path and the path on disk, and both are
    // checked.
    Applier& a = v.Build({.local_rescan = [&](const std::string& logical, const std::string& local) {
      rescans.emplace_back(logical, local);
    }});
    Outcome out = a.ApplyContext(base::Context::Background(), row);
    ASSERT_FALSE(out.err) << out.err.text();
    EXPECT_EQ(out.result.Reason, "remote object gone, obsolete change event dropped");
    EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM pending_applies"), 0);
    if (c.local) EXPECT_EQ(testutil::ReadAll(v.Local("a.txt")), *c.local);
    using Rescans = std::vector<std::pair<std::string, std::string>>;
    // At most one call is wanted, for the path of the change itself. An unchanged file and an
    // absent one need no second look.
    const Rescans want = c.want_rescan ? Rescans{{"a.txt", v.Local("a.txt")}} : Rescans{};
    EXPECT_EQ(rescans, want);
  }
}

// A folder deleted here, its delete queued, while another device writes or
// moves a file into it: the apply makes the folder again, and the folder's
// delete gives way (the store would delete the folder with the file in
// it); the deletes of what the folder held besides stay queued.
TEST(ApplierUpsertTest, AFolderDeletedHereComesBackWithARemoteChangeBelowIt) {
  // The folders are named from the top down, each with a ledger row in deleted_local and a queued
  // delete. Those above the changed file must come back as clean, while Gamma/old.txt must stay
  // deleted.
  struct Case {
    std::string name;
    std::vector<std::string> deleted_folders;  // rows deleted_local, their deletes queued
    model::PendingApply row;
    std::function<void(Volume&)> setup;
    Index want_index;
  };
  const std::vector<Case> cases = {
      {.name = "a file written into it",
       .deleted_folders = {"Gamma"},
       .row = Upsert("Gamma/photo.jpg"),
       .want_index = {{"Gamma", "directory clean marker"},
                      {"Gamma/old.txt", "file deleted_local"},
                      {"Gamma/photo.jpg", "file clean"}}},
      {.name = "a file written two folders below",
       .deleted_folders = {"Gamma", "Gamma/Alpha"},
       .row = Upsert("Gamma/Alpha/Budget.csv"),
       .want_index = {{"Gamma", "directory clean marker"},
                      {"Gamma/Alpha", "directory clean marker"},
                      {"Gamma/Alpha/Budget.csv", "file clean"},
                      {"Gamma/old.txt", "file deleted_local"}}},
      {.name = "a file moved into it",
       .deleted_folders = {"Gamma"},
       .row = With(Row("move", "Gamma/a.txt"),
                   [](model::PendingApply& r) {
                     // The move starts from the a.txt that setup puts on disk and into the ledger.
                     // Its etag e1 is the one recorded there, so the move carries the content
                     // known here.
                     r.FromLogicalPath = "a.txt";
                     r.ZorbVersionID = "v2";
                     r.RemoteEtag = "e1";
                   }),
       .setup =
           [](Volume& v) {
             // The source stands at the top, outside the deleted folder, and in step with the
             // ledger. After the move its row is to be found under Gamma/a.txt and no longer under
             // a.txt.
             testutil::WriteAll(v.Local("a.txt"), "moved");
             v.Index("a.txt", "file", "clean", "moved", testutil::MtimeNs(v.Local("a.txt")), "v1");
             ASSERT_TRUE(v.db().SQL().Exec("UPDATE file_index SET remote_etag = 'e1' WHERE logical_path = 'a.txt'").ok());
           },
       .want_index = {{"Gamma", "directory clean marker"},
                      {"Gamma/a.txt", "file clean"},
                      {"Gamma/old.txt", "file deleted_local"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    // Queues a delete with its fields filled in by hand, since the test needs the kind and the
    // identity of what was deleted, and an op id it can recognise at the end.
    auto queue_delete = [&](const std::string& path, const std::string& kind) {
      model::PendingUpload u;
      // Built from the path, so that the check of the queue can name the one delete that has to
      // remain.
      u.OpID = "delete-" + path;
      u.ClientOpID = u.OpID;
      u.VolumeID = "7";
      u.Op = "delete";
      u.Kind = kind;
      u.LogicalPath = path;
      u.State = "deleted_local";
      u.PlatformFileID = "the-deleted-folder";
      u.CreatedAt = u.UpdatedAt = 1;
      // The call returns an error, so false is success here. A failure ends just this lambda, and
      // the test carries on.
      ASSERT_FALSE(dao::PendingUploadDAO(v.db()).Upsert(u));
    };
    for (const std::string& dir : c.deleted_folders) {
      // Seeded with a marker, which must survive: the row comes back as "directory clean marker"
      // and not as a bare implicit parent.
      v.Index(dir, "directory", "deleted_local", std::nullopt, std::nullopt, "v0", true);
      // An identity that no folder on disk has. The comparison at the end can therefore succeed
      // only if the apply recorded the folder it made; with the old identity left in place, the
      // new folder would look like a different one.
      ASSERT_TRUE(
          v.db().SQL().Exec("UPDATE file_index SET platform_file_id = 'the-deleted-folder' WHERE logical_path = ?", {dir}).ok());
      queue_delete(dir, "directory");
    }
    // A file the deleted folder held: its own delete stays.
    v.Index("Gamma/old.txt", "file", "deleted_local", "old", std::nullopt, "v0");
    queue_delete("Gamma/old.txt", "file");
    if (c.setup) c.setup(v);
    v.Pending(c.row);
    // Put at the target path of the change, for the move as well as for the two writes.
    v.fetcher().Put(c.row.LogicalPath, {"the other device's"});
    Applier& a = v.Build();
    Outcome out = a.ApplyContext(base::Context::Background(), c.row);
    ASSERT_FALSE(out.err) << out.err.text();
    EXPECT_TRUE(out.result.Done) << out.result.Reason;
    EXPECT_EQ(v.Index(), c.want_index);
    auto fsys = NewOSLocalFS(v.sync_root());
    for (const std::string& dir : c.deleted_folders) {
      auto st = v.db().SQL().QueryRow("SELECT platform_file_id FROM file_index WHERE logical_path = ?", {dir});
      ASSERT_TRUE(st.ok());
      // Asked of the file system afresh for each folder, the nested one included, so a repair that
      // stops at the nearest parent would be noticed.
      EXPECT_EQ(st->Text(0), fsys->PlatformFileID(v.Local(dir))) << dir << " is recorded as it now stands";
    }
    // Joins the ids that are left into one text. A single expected id thus also proves the number:
    // with the folder's delete still queued the text would hold two ids and a comma.
    auto queued = v.db().SQL().QueryRow("SELECT group_concat(op_id) FROM pending_uploads");
    ASSERT_TRUE(queued.ok());
    EXPECT_EQ(queued->Text(0), "delete-Gamma/old.txt");
  }
}

// Follows the table's case of a folder taking the place of a file, and looks at two records the
// table does not check: the repair of the path and where the file's content went.
TEST(ApplierScenarioTest, DirectoryOverFileRecordsTheRepair) {
  Volume v;
  testutil::WriteAll(v.Local("docs/new"), "file content");
  v.Upload("docs/new");
  auto row = Directory("upsert", "docs/new");
  v.Pending(row);
  Outcome out = v.Build().ApplyContext(base::Context::Background(), row);
  ASSERT_FALSE(out.err) << out.err.text();
  // RepairedAncestor reads this table, as the last test shows: a later change below docs/new can
  // learn from it that the path was turned from a file into a folder.
  EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM repaired_directories WHERE logical_path = 'docs/new'"), 1);
  // The copy's place is recorded on the folder's own row as a full path on disk, sync root
  // included, unlike the logical paths used elsewhere in the ledger.
  auto st = v.db().SQL().QueryRow("SELECT conflict_copy_path FROM file_index WHERE logical_path = 'docs/new'");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Text(0), v.sync_root() + "/Conflict/Docs/docs/new (conflict-7)");
}

// A save over the file after its copy, right before the file gives way to
// the folder, stays; the retry copies it too before the folder is made.
TEST(ApplierScenarioTest, DirectoryOverAFileSavedAfterItsCopyKeepsTheSave) {
  // The file is saved between its copy and its removal. The first try must notice this and fail
  // with the new content in place, and the second must copy that content too.
  Volume v;
  testutil::WriteAll(v.Local("docs/new"), "file content");
  v.Upload("docs/new");
  auto row = Directory("upsert", "docs/new");
  v.Pending(row);
  Applier& a = v.Build();
  Outcome out;
  {
    // The save happens inside the apply, at the named point after the file was verified. The inner
    // block ends the object before the retry, which has to run without another save.
    testutil::SaveAtFailpoint save("applier.directory_target.verified", v.Local("docs/new"));
    out = a.ApplyContext(base::Context::Background(), row);
  }
  // Compared by identity through base::Is and not by text, so wrapping the error on its way up
  // does not matter.
  EXPECT_TRUE(base::Is(out.err, internal::ErrLocalChangedDuringDelete)) << out.err.text();
  EXPECT_EQ(testutil::ReadAll(v.Local("docs/new")), "saved again");

  // The same row and the same applier again: the failed try must have left the change in a state
  // from which it can simply be repeated.
  out = a.ApplyContext(base::Context::Background(), row);
  ASSERT_FALSE(out.err) << out.err.text();
  EXPECT_TRUE(testutil::fs::is_directory(v.Local("docs/new")));
  // The order of a directory walk is not fixed, and a set would hide a content copied twice; a
  // multiset settles both.
  std::multiset<std::string> copies;
  for (const auto& e : testutil::fs::recursive_directory_iterator(v.sync_root() + "/Conflict")) {
    if (!e.is_regular_file()) continue;
    std::string content = testutil::ReadAll(e.path().string());
    // This walk sees the raw folder, in which the conflict root also has its own marker file. That
    // one is recognised by its header and left out, as it is not a copy.
    if (!content.starts_with(kConflictRootMarkerHeader)) copies.insert(std::move(content));
  }
  // The copy of the first try stays, though that try failed, and the retry adds the later save.
  // Neither version of the file is lost or stored twice.
  EXPECT_EQ(copies, (std::multiset<std::string>{"file content", "saved again"}));
}

}  // namespace
}  // namespace orveldrive::applier

namespace orveldrive::applier {
namespace {

// First asks which parent of the row's path is a file in the way, then, with folders in their
// place, which repaired folder counts for the row.
TEST(AncestorRepairTest, ValidateAndRepairedAncestor) {
  Volume v;
  testutil::WriteAll(v.Local("a/b"), "a file where a directory is wanted");
  Applier& a = v.Build();
  auto row = Upsert("a/b/c.txt");
  struct Case {
    std::string parent;
    bool want;
  };
  // Only a/b is both a parent of a/b/c.txt and a file. The others fail for one reason each: a is a
  // folder already, x is not on the path, and a/b/c.txt is the target and not a parent of it.
  for (const Case& c : std::vector<Case>{{"a/b", true}, {"a", false}, {"x", false}, {"a/b/c.txt", false}}) {
    SCOPED_TRACE(c.parent);
    // Two layers: ok() says that the check could be made, and the value is its answer. A parent
    // that needs no repair is an answer of false and not an error.
    auto ok = a.ValidateAncestorRepair(row, c.parent);
    ASSERT_TRUE(ok.ok()) << ok.error().text();
    EXPECT_EQ(*ok, c.want);
  }

  // Both a and a/b were repaired into directories after the row changed:
  // the nearest wins; a record older than the row, or of another
  // directory, does not count.
  testutil::fs::remove(v.Local("a/b"));
  testutil::fs::create_directories(v.Local("a/b"));
  auto fsys = NewOSLocalFS(v.sync_root());
  // Replaces an earlier record of the same path, which the later steps rely on: they write a or
  // a/b again with one value changed and expect the old record to be gone.
  auto record = [&](const std::string& path, const std::string& id, int64_t at) {
    ASSERT_TRUE(v.db()
                    .SQL()
                    .Exec("INSERT OR REPLACE INTO repaired_directories(volume_id, logical_path, file_id, repaired_at) "
                          "VALUES ('7', ?, ?, ?)",
                          {path, id, at})
                    .ok());
  };
  // Recorded with the identity the folder has now and a time after the row's 1000, so this record
  // and the next one both count.
  record("a", fsys->PlatformFileID(v.Local("a")), 2000);
  record("a/b", fsys->PlatformFileID(v.Local("a/b")), 2000);
  auto got = a.RepairedAncestor(base::Context::Background(), row);
  ASSERT_TRUE(got.ok()) << got.error().text();
  // With both records valid, the answer is the deeper folder, the one right above the changed
  // file.
  EXPECT_EQ(*got, "a/b");
  record("a/b", fsys->PlatformFileID(v.Local("a/b")), 500);  // before the row's UpdatedAt (1000)
  // At 500 the repair of a/b lies before the row's change and is passed over, so the search goes
  // on upwards and finds a with its 2000.
  EXPECT_EQ(*a.RepairedAncestor(base::Context::Background(), row), "a");
  record("a", "another-directory", 2000);
  // The time of a still fits, but the identity is no longer that of the folder standing there. No
  // record is left that counts, which is reported as an empty path and not as an error.
  EXPECT_EQ(*a.RepairedAncestor(base::Context::Background(), row), "");
}

}  // namespace
}  // namespace orveldrive::applier
