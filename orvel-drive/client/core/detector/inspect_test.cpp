// Inspect over a real volume root and a real ledger: one row per situation,
// each checking what the ledger holds afterwards (pending_uploads,
// file_index, pending_move_sources) by SQL.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "orvel-drive/client/core/detector/detector_test_util.h"

namespace orveldrive::detector {
namespace {

using testutil::DetectorTest;
using testutil::kT0;
using Kind = ChangeKind;

// RunCase turns each step into one Inspect call, in list order, so a later step sees the ledger
// and the detector as the earlier ones left them. Changes to the disk between two scans belong in
// before.
struct Step {
  std::string path;
  // Added to kT0 and handed to Inspect as its time, so no step waits for real. A source detected
  // at +0 expires at +10000, and a step at exactly 10000 already finds it expired: the end of the
  // window is not part of it.
  int64_t at;  // ms after kT0
  Kind want;
  // Compared on each step, not just when set: left empty, it demands that Inspect return no error.
  // The kind is checked as well when an error is expected, as in the closed-window row, which
  // wants kMoved together with a diagnostic.
  std::string diagnostic = {};  // FailureDiagnostic of the expected failure
  std::function<void(DetectorTest&)> before = {};
};

// The table fills this aggregate by position, so the order of the fields is part of the row
// format. A new field goes last with a default; put in the middle, it would shift the values of
// the rows below it. Rows that need a late field spell out the ones before it, as in "-1, {}, {},
// true".
struct Case {
  // Also the source of the test's name. CaseName turns punctuation and spaces into underscores, so
  // two names that differ only in those would clash.
  std::string name;
  std::function<void(DetectorTest&)> arrange;
  std::vector<Step> steps;
  // The complete expected content of pending_uploads after the last step, compared as a whole and
  // in order. An empty list is thus a real expectation: nothing may be queued, and an intent that
  // arrange queued must be gone.
  std::vector<std::string> uploads;
  // Likewise the complete file_index. id(x) names the identity recorded for the path x, and it
  // stays with the entry: a folder row moved from d to e reads "e directory clean id=id(d)".
  std::vector<std::string> index;
  // Both times are printed as milliseconds after kT0, and the window is 10000 long, so a path
  // found missing at +100 reads "detected=+100 expires=+10100".
  std::vector<std::string> sources;
  // Summed over all steps but not over arrange, because RunCase clears the counter in between. 0
  // is a strict demand that nothing be read; a negative value switches the check off.
  int hashes = -1;  // HashFile calls, when checked
  std::string log_has = {};
  std::string log_lacks = {};
  // RunCase does not look at this. InspectCaseTest passes it to the probe, and FoldCases uses it
  // to pick the rows that run again on a mounted case-folding volume.
  bool fold_case = false;  // the volume ignores letter case
};

// GoogleTest prints a parameter through this operator; without it, a failure would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

// A clean file "a.txt" ("hello") that the ledger knows.
void KnownA(DetectorTest& t) {
  // The file has to exist before Index, so that the row agrees with what is on disk. The rows that
  // expect "unchanged" with 0 hashes depend on that agreement.
  t.Write("a.txt", "hello");
  t.Index("a.txt");
}

// The same, renamed to b.txt.
void KnownAMovedToB(DetectorTest& t) {
  // A rename keeps the inode, so b.txt still carries the identity that the row of a.txt recorded.
  // That is what lets Inspect pair the two paths.
  KnownA(t);
  t.Rename("a.txt", "b.txt");
}

// Another version comes down at a.txt: a new file there, recorded in the
// ledger row of the path in place of the entry it recorded.
void RemoteVersionAtA(DetectorTest& t) {
  // The old file has moved to b.txt by the time this runs, so the write creates a separate file
  // instead of changing the old one. From here on id(a.txt) in the expectations means this new
  // file.
  t.Write("a.txt", "remote version");
  auto pool = t.db_->SQL();
  store::testutil::MustExec(pool, "DELETE FROM file_index WHERE logical_path = 'a.txt'");
  t.Index("a.txt");
}

// A folder with its marker, recorded at d, renamed to e.
void MarkedDMovedToE(DetectorTest& t) {
  t.Mkdir("d");
  // The marker decides how the folder moves: with it a move intent is queued, without it only the
  // ledger row changes its path.
  t.Index("d", {.marker = true});
  t.Rename("d", "e");
}

// Both suites draw on this one table. A function-local static is built on the first call, so no
// order of static initialization between the suites matters.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      // --- classification ---------------------------------------------------
      {"created file",
       [](DetectorTest& t) { t.Write("a.txt", "hello"); },
       {{"a.txt", 0, Kind::kCreated}},
       {"upsert file a.txt state=dirty tmne=1 fu=- hash=sha(hello) size=5"},
       {},
       {}},
      {"created empty directory",
       [](DetectorTest& t) { t.Mkdir("d"); },
       {{"d", 0, Kind::kCreated}},
       {"upsert directory d state=dirty tmne=1 fu=- hash=\"\""},
       {},
       {},
       0},
      {"modified file",
       [](DetectorTest& t) {
         // The intent gets the new hash and size, while the row only turns dirty and keeps its
         // version as base.
         KnownA(t);
         t.Write("a.txt", "hello world");
       },
       {{"a.txt", 0, Kind::kModified}},
       {"upsert file a.txt state=dirty tmne=0 fu=- hash=sha(hello world) size=11"},
       {"a.txt file dirty base=v:a.txt id=id(a.txt)"},
       {}},
      {"file of a row marked deleted_local is modified",
       [](DetectorTest& t) {
         // The content equals what the row recorded, yet it goes up: the row says the file is gone
         // locally, so matching size and mtime must not end in "unchanged".
         t.Write("a.txt", "hello");
         t.Index("a.txt", {.state = "deleted_local"});
       },
       {{"a.txt", 0, Kind::kModified}},
       {"upsert file a.txt state=dirty tmne=0 fu=- hash=sha(hello) size=5"},
       {"a.txt file dirty base=v:a.txt id=id(a.txt)"},
       {}},
      {"new mtime, same content: unchanged after hashing",
       [](DetectorTest& t) {
         // Only the mtime differs, which is enough to force a read but not an upload: one hash is
         // taken, it equals the recorded one, and the row stays clean.
         KnownA(t);
         t.SetMtime("a.txt", 1'600'000'000'000'000'000);
       },
       {{"a.txt", 0, Kind::kUnchanged}},
       {},
       {"a.txt file clean id=id(a.txt)"},
       {},
       1},
      {"same size and mtime: unchanged without reading, even after an edit in place",
       [](DetectorTest& t) {
         // The mtime is saved before the edit and put back after it, "jello" is as long as
         // "hello", and writing in place keeps the inode. Size, mtime and identity all match the
         // row, so Inspect does not read the file and the edit stays unseen.
         KnownA(t);
         int64_t mtime = t.Probe("a.txt").MtimeNs;
         t.Write("a.txt", "jello");
         t.SetMtime("a.txt", mtime);
       },
       {{"a.txt", 0, Kind::kUnchanged}},
       {},
       {"a.txt file clean id=id(a.txt)"},
       {},
       0},
      {"same size and mtime, but another file in its place (a restore): read, and modified",
       [](DetectorTest& t) {
         // The replacement is written beside a.txt and renamed over it. Both files exist for a
         // moment, so they cannot share an inode number; removing a.txt first could hand its
         // number to the new file and turn this into the in-place case above.
         KnownA(t);
         int64_t mtime = t.Probe("a.txt").MtimeNs;
         t.Write("a.txt.new", "jello");
         t.Rename("a.txt.new", "a.txt");
         t.SetMtime("a.txt", mtime);
       },
       {{"a.txt", 0, Kind::kModified}},
       {"upsert file a.txt state=dirty tmne=0 fu=- hash=sha(jello) size=5"},
       {"a.txt file dirty base=v:a.txt id=id(a.txt)"},
       {},
       1},
      {"same size and mtime, another file of the same content in its place: unchanged after reading",
       [](DetectorTest& t) {
         // The identity differs again, so the file is read once, but the hash decides: the same
         // content queues nothing.
         KnownA(t);
         int64_t mtime = t.Probe("a.txt").MtimeNs;
         t.Write("a.txt.new", "hello");
         t.Rename("a.txt.new", "a.txt");
         t.SetMtime("a.txt", mtime);
       },
       {{"a.txt", 0, Kind::kUnchanged}},
       {},
       {"a.txt file clean id=id(a.txt)"},
       {},
       1},
      {"a file in place of a ledger directory is modified",
       [](DetectorTest& t) {
         // With no identity in the row, it makes no difference whether the new file gets the
         // folder's freed inode number. The row still says directory afterwards: Inspect marks it
         // dirty and leaves the new kind to the intent.
         t.Mkdir("d");
         t.Index("d", {.identity = false});
         t.Remove("d");
         t.Write("d", "x");
       },
       {{"d", 0, Kind::kModified}},
       {"upsert file d state=dirty tmne=0 fu=- hash=sha(x) size=1"},
       {"d directory dirty base=v:d id=null"},
       {}},
      {"a folder in place of a ledger file is an upsert of the folder",
       [](DetectorTest& t) {
         // The mirror image of the row above: the intent is for a directory, while the ledger row
         // remains that of the file being replaced.
         KnownA(t);
         t.Remove("a.txt");
         t.Mkdir("a.txt");
       },
       {{"a.txt", 0, Kind::kModified}},
       {"upsert directory a.txt state=dirty tmne=0 fu=- hash=\"\""},
       {"a.txt file dirty base=v:a.txt id=id(a.txt)"},
       {}},
      {"a known directory is unchanged whatever its state",
       [](DetectorTest& t) {
         // A dirty row leads to no new intent for a folder that is still there, and Inspect does
         // not reset the state to clean either.
         t.Mkdir("d");
         t.Index("d", {.state = "dirty"});
       },
       {{"d", 0, Kind::kUnchanged}},
       {},
       {"d directory dirty id=id(d)"},
       {}},
      {"size equal to the limit passes",
       [](DetectorTest& t) {
         // The limit is inclusive: 5 bytes pass a limit of 5, and the next row shows the same 5
         // bytes stopped by a limit of 4.
         t.SetLimit(5);
         t.Write("a.txt", "hello");
       },
       {{"a.txt", 0, Kind::kCreated}},
       {"upsert file a.txt state=dirty tmne=1 fu=- hash=sha(hello) size=5"},
       {},
       {}},
      // A new file keeps the guard of a created one: once a raised limit
      // lets it go, it must not go over a file another device put there.
      {"one byte over the limit: file_too_large without reading, guarded as new",
       [](DetectorTest& t) {
         t.SetLimit(4);
         t.Write("a.txt", "hello");
       },
       {{"a.txt", 0, Kind::kTooLarge}},
       {"upsert file a.txt state=file_too_large tmne=1 fu=- hash=null size=5"},
       {},
       {},
       0},
      {"limit 0 blocks every file and marks its row",
       [](DetectorTest& t) {
         // Zero is a limit like others, not a switch for "no limit": 2 bytes are over it. The file
         // is indexed as "h" and then rewritten as "hi", so that it differs from its row and gets
         // as far as the limit. With a row present, the row takes the state too.
         t.SetLimit(0);
         t.Write("a.txt", "h");
         t.Index("a.txt");
         t.Write("a.txt", "hi");
       },
       {{"a.txt", 0, Kind::kTooLarge}},
       {"upsert file a.txt state=file_too_large tmne=0 fu=- hash=null size=2"},
       {"a.txt file file_too_large base=v:a.txt id=id(a.txt)"},
       {},
       0},
      {"busy on stat: deferred",
       [](DetectorTest& t) {
         // EBUSY here and EAGAIN while hashing in the next row have the same outcome: neither an
         // intent nor a ledger row is written, so a later look starts afresh.
         t.Write("a.txt", "hello");
         t.probe_->stat_errors[t.Local("a.txt")] = EBUSY;
       },
       {{"a.txt", 0, Kind::kDeferred}},
       {},
       {},
       {}},
      {"busy while hashing: deferred",
       [](DetectorTest& t) {
         t.Write("a.txt", "hello");
         t.probe_->hash_errors[t.Local("a.txt")] = EAGAIN;
       },
       {{"a.txt", 0, Kind::kDeferred}},
       {},
       {},
       {}},
      {"a symbolic link drops the path's intents",
       [](DetectorTest& t) {
         // The intent is queued first, so that the empty upload list shows it was removed and not
         // merely that none was added. The link points to a folder, which must not make ln count
         // as one.
         t.Mkdir("d");
         t.Queue("ln");
         std::filesystem::create_directory_symlink(t.Local("d"), t.Local("ln"));
       },
       {{"ln", 0, Kind::kUnchanged}},
       {},
       {},
       {},
       0,
       "[detector] ignored local symlink volume=vol path=ln"},
      {"a named pipe drops the path's intents and does not fail the scan",
       [](DetectorTest& t) {
         // One HashFile call is expected, unlike for the symbolic link, so a pipe gets as far as
         // the hashing step before it is ignored.
         t.Queue("p");
         // A fatal assertion in a lambda returns from the lambda only. If mkfifo fails, the test
         // is marked failed but RunCase still goes on with the steps.
         ASSERT_EQ(mkfifo(t.Local("p").c_str(), 0644), 0);
       },
       {{"p", 0, Kind::kUnchanged}},
       {},
       {},
       {},
       1,
       "[detector] ignored unsupported local file volume=vol path=p"},
      {"a name-excluded file drops the path's intents",
       [](DetectorTest& t) {
         // Both names queue an intent and both intents must go. The log check covers just the
         // second one, through its rule office_lock.
         t.Write("x/.DS_Store", "meta");
         t.Write("x/~$report.docx", "lock");
         t.Queue("x/.DS_Store");
         t.Queue("x/~$report.docx");
       },
       {{"x/.DS_Store", 0, Kind::kUnchanged}, {"x/~$report.docx", 0, Kind::kUnchanged}},
       {},
       {},
       {},
       0,
       "[cloud-drive-exclude] skipped direction=upload entry=detector volume=vol rule=office_lock"},
      {"a pending remote change defers before anything is compared",
       [](DetectorTest& t) {
         // Without the pending change, this missing clean file would be held as a move source.
         // Here the source list stays empty, which shows that the pending change is looked at
         // before the file's absence.
         KnownA(t);
         t.Remove("a.txt");
         t.PendingApply("a.txt");
       },
       {{"a.txt", 0, Kind::kDeferred}},
       {},
       {"a.txt file clean id=id(a.txt)"},
       {}},
      {"a remote change in state error does not defer",
       [](DetectorTest& t) {
         // The state "error" is the point of this row: such a change no longer blocks the path,
         // and the local file is handled as if nothing were pending.
         t.Write("a.txt", "hello");
         t.PendingApply("a.txt", "error");
       },
       {{"a.txt", 0, Kind::kCreated}},
       {"upsert file a.txt state=dirty tmne=1 fu=- hash=sha(hello) size=5"},
       {},
       {}},
      {"a remote change below a directory defers it",
       [](DetectorTest& t) {
         // The pending path is d/x.txt, not d itself: a folder has to wait for changes to what
         // lies below it.
         t.Mkdir("d");
         t.PendingApply("d/x.txt");
       },
       {{"d", 0, Kind::kDeferred}},
       {},
       {},
       {}},
      {"a deleted file without identity queues a delete at once",
       [](DetectorTest& t) {
         // Without a recorded identity the file could not be recognized under another name, so
         // there is no point in holding it for the length of a window.
         t.Write("a.txt", "hello");
         t.Index("a.txt", {.identity = false});
         t.Remove("a.txt");
       },
       {{"a.txt", 0, Kind::kDeleted}},
       {"delete file a.txt state=deleted_local tmne=0 fu=- hash=null size=null"},
       {"a.txt file deleted_local base=v:a.txt id=null"},
       {}},
      {"a deleted dirty file queues a delete at once",
       [](DetectorTest& t) {
         // This row has an identity, but being dirty is enough to rule out holding it. Only the
         // combination in the next row, clean and with an identity, waits.
         t.Write("a.txt", "hello");
         t.Index("a.txt", {.state = "dirty"});
         t.Remove("a.txt");
       },
       {{"a.txt", 0, Kind::kDeleted}},
       {"delete file a.txt state=deleted_local tmne=0 fu=- hash=null size=null"},
       {"a.txt file deleted_local base=v:a.txt id=id(a.txt)"},
       {}},
      {"a deleted clean file with identity is held as a move source",
       [](DetectorTest& t) {
         // The window runs from the scan that found the file missing: +0 gives +10000, and the log
         // prints it as an absolute time, 1700000010000. Until then no delete is queued and the
         // row stays clean.
         KnownA(t);
         t.Remove("a.txt");
       },
       {{"a.txt", 0, Kind::kDeleted}},
       {},
       {"a.txt file clean id=id(a.txt)"},
       {"a.txt file id(a.txt) detected=+0 expires=+10000"},
       -1,
       "[detector] volume=vol path=a.txt -> possible move source (expires_at=1700000010000)"},
      {"a deleted implicit directory loses its row",
       [](DetectorTest& t) {
         // The folder has neither marker nor identity, so there is nothing to delete in the store
         // and nothing to recognize later: the row is simply dropped.
         t.Mkdir("d");
         t.Index("d", {.identity = false});
         t.Remove("d");
       },
       {{"d", 0, Kind::kDeleted}},
       {},
       {},
       {}},
      {"a deleted marked directory queues a delete",
       [](DetectorTest& t) {
         // The marker makes the difference from the row above: the store holds something for the
         // folder itself, so a delete goes up and the row stays as deleted_local.
         t.Mkdir("d");
         t.Index("d", {.marker = true, .identity = false});
         t.Remove("d");
       },
       {{"d", 0, Kind::kDeleted}},
       {"delete directory d state=deleted_local tmne=0 fu=- hash=null"},
       {"d directory deleted_local base=v:d id=null"},
       {}},
      {"an absent unknown path loses its leftover upsert",
       [](DetectorTest& t) { t.Queue("gone.txt", "upsert", kT0); },
       {{"gone.txt", 0, Kind::kUnchanged}},
       {},
       {},
       {}},
      // An attempt may have landed (an earlier run may have ended between
      // its write and the commit): the upload stage, finding the file gone,
      // looks for it in the store.
      {"an absent unknown path keeps an upsert of an earlier run",
       [](DetectorTest& t) { t.Queue("gone.txt", "upsert", kT0 - 500); },
       {{"gone.txt", 0, Kind::kUnchanged}},
       {"upsert file gone.txt state=dirty tmne=0 fu=- hash=null size=null"},
       {},
       {},
       -1,
       "[detector] volume=vol path=gone.txt -> gone; its upload queued by an earlier run or retried is left"},
      {"an absent unknown path keeps a retried upsert",
       [](DetectorTest& t) { t.Queue("gone.txt", "upsert", kT0, 1); },
       {{"gone.txt", 0, Kind::kUnchanged}},
       {"upsert file gone.txt state=dirty tmne=0 fu=- hash=null size=null"},
       {},
       {},
       -1,
       "[detector] volume=vol path=gone.txt -> gone; its upload queued by an earlier run or retried is left"},
      // This run's upsert that took the place of an earlier run's (the
      // target's upsert of a refused move that had replaced it).
      {"an absent unknown path keeps an upsert that took the place of an earlier run's",
       [](DetectorTest& t) { t.Queue("gone.txt", "upsert", kT0, 0, kT0 - 500); },
       {{"gone.txt", 0, Kind::kUnchanged}},
       {"upsert file gone.txt state=dirty tmne=0 fu=- hash=null size=null"},
       {},
       {},
       -1,
       "[detector] volume=vol path=gone.txt -> gone; its upload queued by an earlier run or retried is left"},
      {"an absent unknown path keeps a queued delete",
       [](DetectorTest& t) { t.Queue("gone.txt", "delete"); },
       {{"gone.txt", 0, Kind::kUnchanged}},
       {"delete file gone.txt state=dirty tmne=0 fu=- hash=null size=null"},
       {},
       {}},

      // --- moves --------------------------------------------------------------
      {"rename, old path scanned first",
       KnownAMovedToB,
       {{"a.txt", 0, Kind::kDeleted}, {"b.txt", 100, Kind::kMoved}},
       {"move file b.txt from=a.txt state=dirty tmne=1 fu=- hash=sha(hello) size=5"},
       {"a.txt file clean id=id(a.txt)"},
       {},
       -1,
       "[detector] volume=vol move=a.txt -> b.txt followup="},
      {"rename, new path scanned first",
       KnownAMovedToB,
       {{"b.txt", 0, Kind::kMoved}, {"a.txt", 100, Kind::kDeleted}},
       {"move file b.txt from=a.txt state=dirty tmne=1 fu=- hash=sha(hello) size=5"},
       {"a.txt file clean id=id(a.txt)"},
       {}},
      // The remote version came down at a.txt while the entry that left it
      // was still held there (the ledger row is now that version's); the
      // move queued from the held source is of the entry that left, so the
      // version gone from a.txt afterwards is held on its own: once its
      // window ends, its delete goes up.
      {"a move queued from a path whose row is now another entry's does not account for that entry",
       KnownAMovedToB,
       {{"a.txt", 0, Kind::kDeleted},
        {"b.txt", 100, Kind::kMoved, "", RemoteVersionAtA},
        {"a.txt", 200, Kind::kDeleted, "", [](DetectorTest& t) { t.Remove("a.txt"); }}},
       {"move file b.txt from=a.txt state=dirty tmne=1 fu=- hash=sha(hello) size=5"},
       {"a.txt file clean id=id(a.txt)"},
       {"a.txt file id(a.txt) detected=+200 expires=+10200"},
       -1,
       "[detector] volume=vol path=a.txt -> possible move source (expires_at=1700000010200)"},
      // The same, the version that came down then moved on here as well:
      // its move takes the source, and the move of the entry that left
      // gives way to the upload of what it moved, which stands at its
      // target.
      {"a move of another entry from the same source leaves the earlier move's target to go up",
       KnownAMovedToB,
       {{"a.txt", 0, Kind::kDeleted},
        {"b.txt", 100, Kind::kMoved, "", RemoteVersionAtA},
        {"a.txt", 200, Kind::kDeleted, "", [](DetectorTest& t) { t.Rename("a.txt", "c.txt"); }},
        {"c.txt", 300, Kind::kMoved}},
       {"upsert file b.txt state=dirty tmne=1 fu=- hash=sha(hello) size=5",
        "move file c.txt from=a.txt state=dirty tmne=1 fu=- hash=sha(remote version) size=14"},
       {"a.txt file clean id=id(a.txt)"},
       {}},
      {"rename plus edit: follow-up upsert with the new hash",
       [](DetectorTest& t) {
         // Writing b.txt after the rename keeps its identity, so it still pairs with a.txt. The
         // content no longer matches the row, so the move carries fu=upsert with the new hash and
         // size.
         KnownA(t);
         t.Rename("a.txt", "b.txt");
         t.Write("b.txt", "hello again");
       },
       {{"a.txt", 0, Kind::kDeleted}, {"b.txt", 100, Kind::kMoved}},
       {"move file b.txt from=a.txt state=dirty tmne=1 fu=upsert hash=sha(hello again) size=11"},
       {"a.txt file clean id=id(a.txt)"},
       {}},
      // The upload stage finds the other file when it sends the move and
      // uploads it after the move; an upsert in the move's place would
      // leave a.txt, gone from here, in the store.
      {"a file put in place of a queued move's target leaves the move queued",
       KnownAMovedToB,
       {{"a.txt", 0, Kind::kDeleted},
        {"b.txt", 100, Kind::kMoved},
        {"b.txt", 200, Kind::kUnchanged, "",
         [](DetectorTest& t) {
           // new.txt is made while b.txt still exists, so it is sure to have another identity. The
           // queued move must keep the hash of "hello", not take that of the file now at b.txt.
           t.Write("new.txt", "written again");
           t.Rename("new.txt", "b.txt");
         }}},
       {"move file b.txt from=a.txt state=dirty tmne=1 fu=- hash=sha(hello) size=5"},
       {"a.txt file clean id=id(a.txt)"},
       {}},
      // The file put there waited for that move; moved on, the entry's move
      // leaves it, and it goes up as a new file.
      {"a queued move that moves on leaves the file put in place of its old target to go up",
       KnownAMovedToB,
       {{"a.txt", 0, Kind::kDeleted},
        {"b.txt", 100, Kind::kMoved},
        {"b.txt", 200, Kind::kUnchanged, "",
         [](DetectorTest& t) {
           // The entry goes on to c.txt before another file is written at b.txt. The scan of b.txt
           // at +200 changes nothing yet; the one of c.txt at +300 retargets the move, still from
           // a.txt, and only then does b.txt get its own upsert.
           t.Rename("b.txt", "c.txt");
           t.Write("b.txt", "written again");
         }},
        {"c.txt", 300, Kind::kMoved}},
       {"upsert file b.txt state=dirty tmne=1 fu=- hash=sha(written again) size=13",
        "move file c.txt from=a.txt state=dirty tmne=1 fu=- hash=sha(hello) size=5"},
       {"a.txt file clean id=id(a.txt)"},
       {}},
      {"a folder put in place of a queued folder move's target leaves the move queued",
       MarkedDMovedToE,
       {{"d", 0, Kind::kDeleted},
        {"e", 100, Kind::kMoved},
        {"e", 200, Kind::kUnchanged, "",
         [](DetectorTest& t) {
           // f is created while e still exists, so the two folders cannot share an inode number.
           // Removing e first could give the new folder the identity of the moved one.
           t.Mkdir("f");
           t.Remove("e");
           t.Rename("f", "e");
         }}},
       {"move directory e from=d state=dirty tmne=1 fu=- hash=null"},
       {"d directory clean id=id(d)"},
       {},
       0},
      {"rename onto a clean file: the target's ETag and identity guard the move",
       [](DetectorTest& t) {
         // b.txt is indexed before it is overwritten, so the ledger has a clean row for the file
         // that the rename replaced. The move takes its guards from that row, tetag=e:b.txt and
         // tfid=id(b.txt), with tmne=0.
         KnownA(t);
         t.Write("b.txt", "other file");
         t.Index("b.txt");
         t.Rename("a.txt", "b.txt");
       },
       {{"b.txt", 0, Kind::kMoved}, {"a.txt", 100, Kind::kDeleted}},
       {"move file b.txt from=a.txt state=dirty tmne=0 fu=- hash=sha(hello) size=5 tetag=e:b.txt tfid=id(b.txt)"},
       {"a.txt file clean id=id(a.txt)", "b.txt file clean id=id(b.txt)"},
       {}},
      {"a dirty target prevents the move",
       [](DetectorTest& t) {
         // The setup differs from the one above only in the state of the target's row. b.txt now
         // goes up as a modified file with its own base, and a.txt, scanned at +100, is held on
         // its own until +10100.
         KnownA(t);
         t.Write("b.txt", "other file");
         t.Index("b.txt", {.state = "dirty"});
         t.Rename("a.txt", "b.txt");
       },
       {{"b.txt", 0, Kind::kModified}, {"a.txt", 100, Kind::kDeleted}},
       {"upsert file b.txt state=dirty tmne=0 fu=- hash=sha(hello) size=5"},
       {"a.txt file clean id=id(a.txt)", "b.txt file dirty base=v:b.txt id=id(b.txt)"},
       {"a.txt file id(a.txt) detected=+100 expires=+10100"}},
      {"a target with a conflict copy prevents the move",
       [](DetectorTest& t) {
         // A clean row is not enough for a move target: a recorded conflict copy rules it out too.
         // a.txt is never scanned here, which is why no source is held.
         KnownA(t);
         t.Write("b.txt", "other file");
         t.Index("b.txt", {.conflict_copy = "/c/b (conflict).txt"});
         t.Rename("a.txt", "b.txt");
       },
       {{"b.txt", 0, Kind::kModified}},
       {"upsert file b.txt state=dirty tmne=0 fu=- hash=sha(hello) size=5"},
       {"a.txt file clean id=id(a.txt)", "b.txt file dirty base=v:b.txt id=id(b.txt)"},
       {}},
      {"a hard link is no move",
       [](DetectorTest& t) {
         // Both names have the same identity, as after a rename, but a.txt is still in place. An
         // identity match counts as a move only if the old path is gone.
         KnownA(t);
         std::filesystem::create_hard_link(t.Local("a.txt"), t.Local("b.txt"));
       },
       {{"b.txt", 0, Kind::kCreated}},
       {"upsert file b.txt state=dirty tmne=1 fu=- hash=sha(hello) size=5"},
       {"a.txt file clean id=id(a.txt)"},
       {}},
      {"an oversized move is parked as file_too_large without hash",
       [](DetectorTest& t) {
         // The limit is lowered after indexing, so the ledger knows a file that is now too large.
         // The move is still recorded, with its size but without a hash, since the file must not
         // be read.
         KnownA(t);
         t.SetLimit(4);
         t.Rename("a.txt", "b.txt");
       },
       {{"b.txt", 0, Kind::kMoved}},
       {"move file b.txt from=a.txt state=file_too_large tmne=1 fu=- hash=null size=5"},
       {"a.txt file clean id=id(a.txt)"},
       {},
       0},
      {"a marked directory moves with a move intent",
       MarkedDMovedToE,
       {{"d", 0, Kind::kDeleted}, {"e", 100, Kind::kMoved}},
       {"move directory e from=d state=dirty tmne=1 fu=- hash=null"},
       {"d directory clean id=id(d)"},
       {},
       0,
       "[detector] volume=vol directory move=d -> e"},
      {"a folder move's target emptied of a new file keeps the move",
       MarkedDMovedToE,
       {{"d", 0, Kind::kDeleted},
        {"e", 100, Kind::kMoved},
        {"e/new.txt", 200, Kind::kCreated, "", [](DetectorTest& t) { t.Write("e/new.txt", "new"); }},
        {"e/new.txt", 300, Kind::kUnchanged, "", [](DetectorTest& t) { t.Remove("e/new.txt"); }}},
       {"move directory e from=d state=dirty tmne=1 fu=- hash=null"},
       {"d directory clean id=id(d)"},
       {},
       -1,
       "",
       "folder kept after its last entry left"},
      // The upload stage, having committed the delete of the last file of a
      // folder that the store held only through it, has the deleted path
      // looked at: the folder, empty here, is kept.
      {"a deleted path the ledger no longer knows keeps the folder it was the last entry of",
       [](DetectorTest& t) {
         // Nothing was ever written or indexed at Gamma/a.txt; scanning it stands for the look
         // after a committed delete. The folder has no marker, so an upsert of the folder itself
         // is what keeps it.
         t.Mkdir("Gamma");
         t.Index("Gamma");
       },
       {{"Gamma/a.txt", 0, Kind::kUnchanged}},
       {"upsert directory Gamma state=dirty tmne=1 fu=- hash=\"\""},
       {"Gamma directory clean id=id(Gamma)"},
       {},
       -1,
       "folder kept after its last entry left"},
      // Unreadable a moment when its last entry left (its permissions
      // taken away), the folder is kept on its own next look.
      {"a folder that could not be read when its last entry left is kept when it is next looked at",
       [](DetectorTest& t) {
         // The failed read queues nothing and is not reported as an error, just logged with
         // stage=read_local. The upsert comes from the second look, and the next row shows that
         // such a look alone would queue none: the detector has to remember the failure between
         // the scans.
         t.Mkdir("Gamma");
         t.Index("Gamma");
         t.probe_->dir_errors[t.Local("Gamma")] = EACCES;
       },
       {{"Gamma/a.txt", 0, Kind::kUnchanged},
        {"Gamma", 100, Kind::kUnchanged, "", [](DetectorTest& t) { t.probe_->dir_errors.clear(); }}},
       {"upsert directory Gamma state=dirty tmne=1 fu=- hash=\"\""},
       {"Gamma directory clean id=id(Gamma)"},
       {},
       -1,
       "stage=read_local"},
      {"an empty folder the store holds through its entries is left as it is by its own look",
       [](DetectorTest& t) {
         t.Mkdir("Gamma");
         t.Index("Gamma");
       },
       {{"Gamma", 0, Kind::kUnchanged}},
       {},
       {"Gamma directory clean id=id(Gamma)"},
       {},
       -1,
       "",
       "folder kept"},
      // The row of d stands for the folder that moved until the move is
      // committed: the new d is looked at afterwards, when it has no row.
      {"a folder made at the name a queued folder move leaves waits for that move",
       MarkedDMovedToE,
       {{"d", 0, Kind::kDeleted},
        {"e", 100, Kind::kMoved},
        {"d", 200, Kind::kDeferred, "", [](DetectorTest& t) { t.Mkdir("d"); }}},
       {"move directory e from=d state=dirty tmne=1 fu=- hash=null"},
       {"d directory clean id=id(d)"},
       {},
       0},
      {"an implicit directory moves only its ledger row",
       [](DetectorTest& t) {
         // The subfolder keeps e from being empty. An empty folder moved the same way would also
         // get an upsert for itself, as the next two rows show.
         t.Mkdir("d/sub");
         t.Index("d");
         t.Rename("d", "e");
       },
       {{"e", 0, Kind::kMoved}},
       {},
       {"e directory clean id=id(d)"},
       {},
       0,
       "[detector] volume=vol moved implicit directory ledger=d -> e"},
      {"an implicit directory held first moves onto its clean target row, empty so marked there",
       [](DetectorTest& t) {
         // e is indexed and then removed, which leaves a clean row without a folder at the target.
         // The move takes the place of that row: a single row for e remains, with the identity of
         // d.
         t.Mkdir("d");
         t.Index("d");
         t.Mkdir("e");
         t.Index("e");
         t.Remove("e");
         t.Rename("d", "e");
       },
       {{"d", 0, Kind::kDeleted}, {"e", 100, Kind::kMoved}},
       {"upsert directory e state=dirty tmne=1 fu=- hash=\"\""},
       {"e directory clean id=id(d)"},
       {}},
      {"an empty implicit directory moved gets a marker under its new name",
       [](DetectorTest& t) {
         // The names differ only in letter case, but fold_case is not set, so this is an ordinary
         // rename between two distinct names. The row moves at once and the empty folder gets its
         // own upsert.
         t.Mkdir("Gamma");
         t.Index("Gamma");
         t.Rename("Gamma", "gamma");
       },
       {{"gamma", 0, Kind::kMoved}},
       {"upsert directory gamma state=dirty tmne=1 fu=- hash=\"\""},
       {"gamma directory clean id=id(Gamma)"},
       {},
       0,
       "[detector] volume=vol moved implicit directory ledger=Gamma -> gamma"},
      {"rescans of a vanished path never extend its window",
       [](DetectorTest& t) {
         // The second scan at +5000 reports Deleted again but leaves the entry alone. If it
         // restarted the window, the source would expire at +15000, and regular rescans could put
         // off the delete for good.
         KnownA(t);
         t.Remove("a.txt");
       },
       {{"a.txt", 0, Kind::kDeleted}, {"a.txt", 5000, Kind::kDeleted}},
       {},
       {"a.txt file clean id=id(a.txt)"},
       {"a.txt file id(a.txt) detected=+0 expires=+10000"}},
      {"a source in an excluded root is never used",
       [](DetectorTest& t) {
         // The exclusion is installed after a.txt is in the ledger. The missing file is still held
         // as a source, but b.txt may not pair with it and goes up as new.
         KnownA(t);
         t.det_->WithExcludedPath([](const std::string& p) { return p == "a.txt"; });
         t.Rename("a.txt", "b.txt");
       },
       {{"a.txt", 0, Kind::kDeleted}, {"b.txt", 100, Kind::kCreated}},
       {"upsert file b.txt state=dirty tmne=1 fu=- hash=sha(hello) size=5"},
       {"a.txt file clean id=id(a.txt)"},
       {"a.txt file id(a.txt) detected=+0 expires=+10000"}},
      {"a ledger row in an excluded root is never used",
       [](DetectorTest& t) {
         // Same setup, but a.txt is not scanned first, so no source is held and the match could
         // come only from the ledger row. Both ways of finding a source have to respect the
         // exclusion.
         KnownA(t);
         t.det_->WithExcludedPath([](const std::string& p) { return p == "a.txt"; });
         t.Rename("a.txt", "b.txt");
       },
       {{"b.txt", 0, Kind::kCreated}},
       {"upsert file b.txt state=dirty tmne=1 fu=- hash=sha(hello) size=5"},
       {"a.txt file clean id=id(a.txt)"},
       {}},
      {"the new path after the window closed fails to promote",
       KnownAMovedToB,
       {{"a.txt", 0, Kind::kDeleted},
        {"b.txt", 10000, Kind::kMoved,
         "operation=promote_file_move source_staged_before_attempt=true source_directory=false source_marker=false "
         "target_indexed=false target_directory=false target_clean=false target_marker=false "
         "dao_operation=move_source_missing_replaced_or_expired error_kind=not_found"}},
       {},
       {"a.txt file clean id=id(a.txt)"},
       {"a.txt file id(a.txt) detected=+0 expires=+10000"}},
      // ext4 and tmpfs hand a freed inode number to the next new file at
      // once, so a delete and an unrelated create can share an identity.
      // The pair becomes a move whose follow-up uploads the new content.
      {"a reused identity pairs as a move with a follow-up upsert",
       [](DetectorTest& t) {
         // identity_of records the identity of c.txt in the row of a.txt. That produces the shared
         // identity on any file system, without counting on a freed inode number being handed out
         // again.
         t.Write("a.txt", "hello");
         t.Write("c.txt", "unrelated");
         t.Index("a.txt", {.identity_of = "c.txt"});
         t.Remove("a.txt");
       },
       {{"a.txt", 0, Kind::kDeleted}, {"c.txt", 100, Kind::kMoved}},
       {"move file c.txt from=a.txt state=dirty tmne=1 fu=upsert hash=sha(unrelated) size=9"},
       {"a.txt file clean id=id(a.txt)"},
       {}},

      // A rename never changes an entry's kind: an identity handed on from a
      // file to a new folder, or from a folder to a new file, is no move.
      {"a folder with the identity a deleted file had is new",
       [](DetectorTest& t) {
         // The row is a file's and d is a folder, so the equal identity is not accepted as a move.
         // The held source is not used up and can still pair with a file until +10000.
         t.Write("a.txt", "hello");
         t.Mkdir("d");
         t.Index("a.txt", {.identity_of = "d"});
         t.Remove("a.txt");
       },
       {{"a.txt", 0, Kind::kDeleted}, {"d", 100, Kind::kCreated}},
       {"upsert directory d state=dirty tmne=1 fu=- hash=\"\""},
       {"a.txt file clean id=id(a.txt)"},
       {"a.txt file id(a.txt) detected=+0 expires=+10000"}},
      {"a file with the identity a deleted folder had is new",
       [](DetectorTest& t) {
         // The marked folder has an identity here and is therefore held for a window, where the
         // marked folder without one got its delete at once.
         t.Mkdir("d");
         t.Write("c.txt", "unrelated");
         t.Index("d", {.marker = true, .identity_of = "c.txt"});
         t.Remove("d");
       },
       {{"d", 0, Kind::kDeleted}, {"c.txt", 100, Kind::kCreated}},
       {"upsert file c.txt state=dirty tmne=1 fu=- hash=sha(unrelated) size=9"},
       {"d directory clean id=id(d)"},
       {"d directory id(d) detected=+0 expires=+10000"}},

      // --- letter case (a volume that ignores it) ---------------------------
      {"a case-only rename is a move",
       [](DetectorTest& t) {
         // On a folding volume a lookup of Report.txt still succeeds after the rename, so
         // existence alone cannot show that the old name is gone. The second scan must report
         // Unchanged: the entry is there, and its move is already queued.
         t.Write("Report.txt", "hello");
         t.Index("Report.txt");
         t.Rename("Report.txt", "report.txt");
       },
       {{"report.txt", 0, Kind::kMoved}, {"Report.txt", 100, Kind::kUnchanged}},
       {"move file report.txt from=Report.txt state=dirty tmne=1 fu=- hash=sha(hello) size=5"},
       {"Report.txt file clean id=id(Report.txt)"},
       {},
       -1,
       {},
       {},
       true},
      {"an entry still at its exact recorded name is no move source",
       [](DetectorTest& t) {
         // The hard link gives copy.txt the same identity as Report.txt. Together with the row
         // above, this fixes the test for "gone": the exact spelling in the directory counts, not
         // whether a lookup that ignores case succeeds.
         t.Write("Report.txt", "hello");
         t.Index("Report.txt");
         std::filesystem::create_hard_link(t.Local("Report.txt"), t.Local("copy.txt"));
       },
       {{"copy.txt", 0, Kind::kCreated}},
       {"upsert file copy.txt state=dirty tmne=1 fu=- hash=sha(hello) size=5"},
       {"Report.txt file clean id=id(Report.txt)"},
       {},
       -1,
       {},
       {},
       true},

      // --- logical path hints ---------------------------------------------------
      {"a hint that contradicts the ledger is ignored with a warning",
       [](DetectorTest& t) {
         // RunCase passes the hint "hinted/a.txt", while the ledger has this file as a.txt. The
         // intent must go under the ledger's path, and the log must mention the hint.
         KnownA(t);
         t.det_->WithLogicalPathResolver(LiveLogicalPathResolver(dao::FileIndexDAO(*t.db_), testutil::kVolume));
         t.Write("a.txt", "hello world");
       },
       {{"a.txt", 0, Kind::kModified}},
       {"upsert file a.txt state=dirty tmne=0 fu=- hash=sha(hello world) size=11"},
       {"a.txt file dirty base=v:a.txt id=id(a.txt)"},
       {},
       -1,
       "[detector] ignore stale logical path hint volume=vol local="},
      {"a hint without a ledger match is ignored silently",
       [](DetectorTest& t) {
         // The ledger has no row for new.txt, so nothing contradicts the hint and no warning is
         // due. The hint still has no say: the intent is for new.txt, not hinted/new.txt.
         t.det_->WithLogicalPathResolver(LiveLogicalPathResolver(dao::FileIndexDAO(*t.db_), testutil::kVolume));
         t.Write("new.txt", "n");
       },
       {{"new.txt", 0, Kind::kCreated}},
       {"upsert file new.txt state=dirty tmne=1 fu=- hash=sha(n) size=1"},
       {},
       {},
       -1,
       {},
       "stale logical path hint"},
  };
  return cases;
}

// Runs the case's scans on t and checks the ledger afterwards.
void RunCase(DetectorTest& t, const Case& c) {
  c.arrange(t);
  // Cleared after arrange, so that whatever the setup itself hashed does not count toward the
  // expected number.
  t.probe_->hashes = 0;
  for (const Step& s : c.steps) {
    // Calling an empty std::function throws, and most steps leave before unset.
    if (s.before) s.before(t);
    // Every scan carries a hint; only the ledger's path may decide.
    InspectResult r = t.det_->Inspect(t.Scan(s.path, "hinted/" + s.path), kT0 + s.at);
    // A non-fatal check: after a wrong kind the remaining steps and the ledger checks still run,
    // so one failure shows the whole outcome.
    EXPECT_EQ(String(r.kind), String(s.want)) << s.path << " at +" << s.at << ": " << r.err.text();
    // The diagnostic is built only if there is an error; no error compares as an empty text.
    EXPECT_EQ(r.err ? FailureDiagnostic(r.err) : "", s.diagnostic) << s.path;
  }
  // The ledger is compared once, after the last step. A state that matters between two scans has
  // to be pinned by the kinds or needs a row of its own.
  EXPECT_EQ(t.Uploads(), c.uploads);
  EXPECT_EQ(t.IndexRows(), c.index);
  EXPECT_EQ(t.Sources(), c.sources);
  if (c.hashes >= 0) {
    EXPECT_EQ(t.probe_->hashes, c.hashes);
  }
  if (!c.log_has.empty()) {
    EXPECT_NE(t.Log().find(c.log_has), std::string::npos) << t.Log();
  }
  if (!c.log_lacks.empty()) {
    EXPECT_EQ(t.Log().find(c.log_lacks), std::string::npos) << t.Log();
  }
}

// GoogleTest accepts only letters, digits and underscores here, and no duplicates: "limit 0 blocks
// every file" becomes limit_0_blocks_every_file. The cast matters because isalnum is undefined for
// negative char values.
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string out;
  for (char ch : info.param.name) out += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return out;
}

// On ext4 (case-sensitive), with probes that fold letter case where a case
// is marked so.
class InspectCaseTest : public DetectorTest, public ::testing::WithParamInterface<Case> {};

TEST_P(InspectCaseTest, LedgerAfterwards) {
  // Set before RunCase, since arrange already works through the probe.
  probe_->fold_case = GetParam().fold_case;
  RunCase(*this, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, InspectCaseTest, ::testing::ValuesIn(Cases()), CaseName);

// A kind change of a path keeps the ledger's ETag as the intent's base, so
// that the store removes exactly what the new kind replaces; a file whose
// size and mtime happen to equal the folder row's is still read.
TEST_F(DetectorTest, KindChangesAreBasedOnTheReplacedEntry) {
  // Hides the outer Case inside this test. These rows check the base ETag, which the table above
  // does not show for an upsert.
  struct Case {
    std::string what;
    std::string path;
    // Takes the path because both rows run on the same volume and ledger: p1 and p2 keep them
    // apart.
    std::function<void(DetectorTest&, const std::string&)> arrange;
    std::string want;  // op, kind, base ETag, target_must_not_exist, hash present
  };
  const std::vector<Case> cases = {
      {"folder over file", "p1",
       [](DetectorTest& t, const std::string& p) {
         t.Write(p, "file first");
         t.Index(p);
         t.Remove(p);
         t.Mkdir(p);
       },
       "upsert directory e:p1 0 1"},
      {"file over folder with the folder row's size and mtime", "p2",
       [](DetectorTest& t, const std::string& p) {
         // The folder is indexed first, so that the row is a directory's with the ETag e:p2, which
         // the intent must carry as its base.
         t.Mkdir(p);
         t.Index(p);
         t.Remove(p);
         t.Write(p, "file now");
         const StatResult st = t.Probe(p);
         auto pool = t.db_->SQL();
         // Gives the folder's row the size and mtime of the new file. A comparison of just these
         // two would now call the path unchanged; the kind has to be compared as well, and the
         // final 1 in the expected text shows that the file was hashed.
         store::testutil::MustExec(pool, "UPDATE file_index SET size = ?, local_mtime_ns = ? WHERE logical_path = ?",
                  {st.Size, st.MtimeNs, p});
       },
       "upsert file e:p2 0 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange(*this, c.path);
    InspectResult r = Inspect(c.path);
    // Fatal, so a failure in the first row ends the test before the second one runs; SCOPED_TRACE
    // names the row in the message.
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.kind, Kind::kModified);
    auto pool = db_->SQL();
    // In SQL, joining NULL to a text yields NULL, hence the COALESCE around the ETag. The
    // parentheses around the hash test are needed too: || binds tighter than IS NOT NULL, which
    // would otherwise apply to the whole joined text.
    auto st = pool.QueryRow(
        "SELECT op || ' ' || kind || ' ' || COALESCE(base_etag, '-') || ' ' || target_must_not_exist || ' ' || "
        "(local_hash IS NOT NULL) FROM pending_uploads WHERE logical_path = ?",
        {c.path});
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(st->Text(0), c.want);
  }
}

// The letter-case rows again on a real case-insensitive file system: an
// ext4 image with case folding, loop-mounted. Needs root and a kernel with
// ext4 case folding; skipped otherwise.
class CasefoldVolume {
 public:
  // A missing precondition or a failed command is reported through why_not instead of an
  // exception, so that the test can skip.
  explicit CasefoldVolume(const std::string& dir) : mnt_(dir + "/mnt") {
    if (::geteuid() != 0 || ::access("/sys/fs/ext4/features/casefold", F_OK) != 0) {
      why_ = "needs root and ext4 case folding";
      return;
    }
    std::string img = dir + "/casefold.img";
    std::filesystem::create_directories(mnt_);
    std::ofstream(img).close();
    // Sets the image to 32 << 20 bytes, that is 32 MiB. resize_file needs an existing file, which
    // is why an empty one is created just before.
    std::filesystem::resize_file(img, 32 << 20);
    // The mount is tried only if mkfs succeeded. The casefold feature merely allows folding on
    // this file system; it takes effect per directory, through the flag set below.
    if (std::system(("mkfs.ext4 -q -O casefold -E encoding=utf8 " + img + " >/dev/null 2>&1").c_str()) != 0 ||
        std::system(("mount -o loop " + img + " " + mnt_ + " >/dev/null 2>&1").c_str()) != 0) {
      why_ = "cannot make or mount a case-folding ext4 image";
      return;
    }
    // Set as soon as the mount stands, so that the destructor unmounts even if chattr fails
    // afterwards.
    mounted_ = true;
    std::filesystem::create_directory(mnt_ + "/vol");
    // ext4 accepts this flag only on an empty directory, and new subdirectories inherit it. It
    // therefore has to be set before a case writes anything, and on a folder of its own, since the
    // root of a new ext4 holds lost+found.
    if (std::system(("chattr +F " + mnt_ + "/vol").c_str()) != 0) why_ = "chattr +F failed";
  }
  ~CasefoldVolume() {
    // The negation uses the result of system, because with GCC a plain cast to void does not
    // silence the warning about an ignored one. A failed unmount goes unreported.
    if (mounted_) (void)!std::system(("umount " + mnt_).c_str());
  }
  // Empty means that the volume is ready; root() is of use only then.
  const std::string& why_not() const { return why_; }
  std::string root() const { return mnt_ + "/vol"; }

 private:
  std::string mnt_;
  std::string why_;
  bool mounted_ = false;
};

class CasefoldCaseTest : public DetectorTest, public ::testing::WithParamInterface<Case> {
 protected:
  // The order matters: umount refuses a file system that is still in use, so the detector goes
  // first, then the volume, and the base class cleans up last, as the image and mount point lie
  // under its directory. After a skip this runs as well.
  void TearDown() override {
    det_.reset();
    volume_.reset();
    DetectorTest::TearDown();
  }
  std::unique_ptr<CasefoldVolume> volume_;
};

TEST_P(CasefoldCaseTest, LedgerAfterwards) {
  // Each case makes and mounts an image of its own, so no files carry over from one to the next.
  volume_ = std::make_unique<CasefoldVolume>(dir_.path());
  if (!volume_->why_not().empty()) GTEST_SKIP() << volume_->why_not();
  // Moves the fixture onto the mounted folder. The probe's fold_case is left alone here, because
  // the file system does the folding.
  Open(volume_->root());
  RunCase(*this, GetParam());
}

// Copies the marked rows out of the shared table, currently the case-only rename and the hard
// link, so a new row with fold_case set joins this suite by itself.
std::vector<Case> FoldCases() {
  std::vector<Case> out;
  for (const Case& c : Cases()) {
    if (c.fold_case) out.push_back(c);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Casefold, CasefoldCaseTest, ::testing::ValuesIn(FoldCases()), CaseName);

}  // namespace
}  // namespace orveldrive::detector
