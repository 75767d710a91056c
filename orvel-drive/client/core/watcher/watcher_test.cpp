/*
 * Drives the watcher with scripted events on a fake clock and checks which scan rows reach its
 * queue, first an in-memory queue, then the real ledger database. A test calls Build, adjusts
 * hooks or the scripted source, calls Start, then alternates Push and Advance; both wait until the
 * loop has caught up, so checks see a settled state. Timing is exact: a row falls due 500 ms after
 * the last event of its path and a flush comes every 100 ms, which is why so many tests advance
 * 600 ms. The source state is shared between the test and the running loop and is touched under
 * its mutex.
 */
#include "orvel-drive/client/core/watcher/watcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "orvel-drive/client/core/watcher/watcher_test_util.h"
#include "orvel-drive/client/internal/store/dao/pending_scan.h"
#include "orvel-drive/client/internal/store/db.h"

namespace orveldrive::watcher {
namespace {

namespace fs = std::filesystem;
using namespace testutil;
using std::chrono::milliseconds;

// A watcher over a scripted source, run on its own thread on a fake clock.
class WatcherTest : public ::testing::Test {
 protected:
  // The directory is canonicalized because expected paths are compared as exact strings with those
  // the watcher reports; a symlinked /tmp would otherwise make the two differ.
  void SetUp() override {
    char tmpl[] = "/tmp/orvel-watcher-XXXXXX";
    base_ = fs::canonical(mkdtemp(tmpl)).string();
    root_ = base_ + "/root";
    fs::create_directories(root_);
    t0_ = base::UnixMillis(clock_.Now());
  }
  // The order matters: the run uses the watcher, and the watcher's hooks use members of this
  // fixture. The counters, id_mu_ and identities_ are declared after run_, so plain member
  // destruction would take them away while the loop could still call a hook.
  void TearDown() override {
    run_.reset();
    w_.reset();
    fs::remove_all(base_);
  }

  // Makes a new watcher and a new source state each time, so own-write records and scripted events
  // do not carry over between the cases of a table. The clock, queue_, identities_ and the
  // counters do carry over, and the test resets those it depends on. Call it before Start; a
  // CurrentIdentity or Root given in cfg is kept.
  void Build(Config cfg = {}, ScanQueue* queue = nullptr) {
    cfg.VolumeID = "vol";
    if (cfg.Root.empty()) cfg.Root = root_;
    if (!cfg.CurrentIdentity) {
      cfg.CurrentIdentity = [this](const std::string& p) {
        std::lock_guard<std::mutex> lock(id_mu_);
        auto it = identities_.find(p);
        // A path with no scripted identity yields an empty one, with no file id.
        return it == identities_.end() ? Identity{} : it->second;
      };
    }
    // The test keeps a share of the state that the fake source inside the watcher reads, which
    // lets it feed events and read counters such as closes while the watcher owns the source.
    source_ = std::make_shared<FakeSource::State>();
    w_ = Watcher::NewWithSource(cfg, queue ? *queue : queue_, &clock_, std::make_unique<FakeSource>(source_));
    w_->SetOnScanEnqueued([this] { ++wakes_; });
    w_->SetOnDestructiveEvent([this] { ++destructive_; });
    w_->SetOnRootChanged([this] { ++root_changed_; });
  }
  // Returns once the loop sleeps on the clock, so the first Advance finds a timer to fire.
  void Start() {
    run_ = std::make_unique<RunHarness>(*w_);
    WaitIdle();
  }
  // Waits until the loop has taken everything and sleeps on the clock.
  void WaitIdle() {
    // Empty queues alone do not suffice, since the loop may have taken an event and still be
    // working on it; a pending timer shows that it went back to sleep. A finished run has no
    // timer, so Done ends the wait too.
    ASSERT_TRUE(Eventually([&] {
      if (run_->Done()) return true;
      std::lock_guard<std::mutex> lock(source_->mu);
      return source_->events.empty() && source_->errors.empty() && !source_->overflow_signal &&
             clock_.PendingTimers() >= 1;
    }));
  }
  // The event is handled at the current fake time, because the call returns only after the loop is
  // idle again. The inner block releases the mutex before Notify and WaitIdle: the loop needs it
  // to take the event, and WaitIdle locks it itself.
  void Push(const std::string& path, EventMask mask, bool recursive = false, bool candidate = false) {
    {
      std::lock_guard<std::mutex> lock(source_->mu);
      source_->events.push_back(NormalizedEvent{path, mask, recursive, candidate});
    }
    source_->arrivals.Notify();
    WaitIdle();
  }
  // Moves the clock in one jump and lets the loop finish the flush this causes, so rows can be
  // checked right after.
  void Advance(int64_t ms) {
    clock_.Advance(milliseconds(ms));
    WaitIdle();
  }
  // Stands in for a change of the file on disk: the watcher compares what it reads here with the
  // id and time given at commit. The lock is needed because the loop reads the map from its own
  // thread.
  void SetIdentity(const std::string& path, std::string id, int64_t mtime) {
    std::lock_guard<std::mutex> lock(id_mu_);
    identities_[path] = Identity{std::move(id), mtime};
  }
  int64_t Now() { return base::UnixMillis(clock_.Now()); }

  std::string base_, root_;
  base::FakeClock clock_;
  int64_t t0_ = 0;
  MemoryQueue queue_;
  std::shared_ptr<FakeSource::State> source_;
  std::unique_ptr<Watcher> w_;
  std::unique_ptr<RunHarness> run_;
  // Atomic because the hooks add to them on the run's thread while the test reads them.
  std::atomic<int> wakes_{0}, destructive_{0}, root_changed_{0};
  std::mutex id_mu_;
  std::map<std::string, Identity> identities_;
};

// The own-write registry, step by step. Each step acts at the current
// fake time; "tick" advances the clock (a flush runs every 100 ms), "rows"
// checks how many rows the path has produced so far.
TEST_F(WatcherTest, OwnWritesHoldBackAndDropTheirEchoes) {
  enum Op { kBegin, kCommit, kCommitDir, kAbort, kEvent, kTick, kIdentity, kRows };
  struct Step {
    // The meaning of arg and id depends on op; a step that needs neither leaves both at their
    // defaults.
    Op op;
    int64_t arg = 0;  // ms for kTick, row count for kRows, mtime for kCommit and kIdentity
    std::string id = {};
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool symlinked_root = false;
  };
  // In the first case events come at 0 and 5600 ms; the row is still held at 10000 ms and is out
  // by 10200 ms. In the second, the time goes from 7 to 8, so the event passes as row 1 and the
  // record ends; setting the time back to 7 then no longer hides anything, and the next event
  // makes row 2. Row counts are totals since the case began. Cases that depend on an identity set
  // it first, because identities outlive a case.
  const std::vector<Case> cases = {
      {"begin without commit holds rows back for 10 s, then the row keeps its times",
       {{kBegin}, {kEvent}, {kTick, 600}, {kRows, 0}, {kTick, 5000}, {kEvent}, {kTick, 4400}, {kRows, 0},
        {kTick, 200}, {kRows, 1}}},
      {"commit drops echoes while the identity holds; the user's edit passes and ends the record",
       {{kIdentity, 7, "vol:1"}, {kBegin}, {kEvent}, {kCommit, 7, "vol:1"}, {kTick, 600}, {kRows, 0},
        {kEvent}, {kTick, 600}, {kRows, 0}, {kIdentity, 8, "vol:1"}, {kEvent}, {kTick, 600}, {kRows, 1},
        {kIdentity, 7, "vol:1"}, {kEvent}, {kTick, 600}, {kRows, 2}}},
      {"a new file id is a mismatch too",
       {{kIdentity, 7, "vol:2"}, {kCommit, 7, "vol:1"}, {kEvent}, {kTick, 600}, {kRows, 1}}},
      {"commit with no id and no time is an abort",
       {{kBegin}, {kCommit, 0, ""}, {kEvent}, {kTick, 600}, {kRows, 1}}},
      {"directory commit with no id is an abort",
       {{kBegin}, {kCommitDir, 0, ""}, {kEvent}, {kTick, 600}, {kRows, 1}}},
      {"a directory committed with its id is dropped whatever its time",
       {{kIdentity, 111, "vol:9"}, {kCommitDir, 0, "vol:9"}, {kEvent}, {kTick, 600}, {kIdentity, 222, "vol:9"},
        {kEvent}, {kTick, 600}, {kRows, 0}}},
      {"abort lets rows pass", {{kBegin}, {kEvent}, {kAbort}, {kTick, 600}, {kRows, 1}}},
      {"a commit expires after 10 s",
       {{kIdentity, 7, "vol:1"}, {kCommit, 7, "vol:1"}, {kTick, 10001}, {kEvent}, {kTick, 600}, {kRows, 1}}},
      {"a commit under the configured symlinked root matches events under the resolved one",
       {{kIdentity, 7, "vol:1"}, {kCommit, 7, "vol:1"}, {kEvent}, {kTick, 600}, {kRows, 0}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base_ + "/link");
    fs::create_directory_symlink(root_, base_ + "/link");
    // Rows are counted from the start of the case, so those of the case before must go.
    queue_.Clear();
    Config cfg;
    cfg.Root = c.symlinked_root ? base_ + "/link" : root_;
    Build(cfg);
    Start();
    // Events arrive under the resolved root, as a source reports them, while the own-write calls
    // use the configured path. With a symlinked root the two strings differ and the watcher has to
    // bring them together, or the echo would pass as a row.
    const std::string file = root_ + "/f";
    const std::string hook_path = (c.symlinked_root ? base_ + "/link" : root_) + "/f";
    const std::string row_path = hook_path;  // rows carry the configured root
    for (const Step& s : c.steps) {
      switch (s.op) {
        case kBegin: w_->BeginOwnWrite(hook_path); break;
        case kCommit: w_->CommitOwnWrite(hook_path, s.id, s.arg); break;
        case kCommitDir: w_->CommitOwnDirectoryWrite(hook_path, s.id); break;
        case kAbort: w_->AbortOwnWrite(hook_path); break;
        case kEvent: Push(file, kMaskWrite); break;
        case kTick: Advance(s.arg); break;
        case kIdentity: SetIdentity(fs::path(hook_path).lexically_normal().string(), s.id, s.arg); break;
        case kRows: EXPECT_EQ(queue_.RowsOf(row_path).size(), static_cast<size_t>(s.arg)); break;
      }
    }
    // Ends the run before the next case removes and remakes the link that the root may go through.
    run_.reset();
    w_.reset();
  }
}

// A folder the applier made is its own write, but what appeared in it or
// left it before its watch existed has no event of its own: while the
// folder holds an entry, or the ledger records one below it, its rescan
// (the recursive row) is not dropped as an echo.
TEST_F(WatcherTest, OwnFolderWriteKeepsTheRescanOfWhatItHolds) {
  struct Case {
    const char* name;
    bool user_entry;    // an entry made in the folder before its watch
    bool ledger_entry;  // the ledger records an entry below the folder
    EventMask mask;     // the event of the folder
    size_t want_rows;   // rows of the folder
  };
  const Case cases[] = {
      {"an empty new folder is the echo of the write", false, false, kMaskCreate, 0},
      {"a new folder holding an entry is rescanned", true, false, kMaskCreate, 1},
      {"a moved-in folder holding an entry is rescanned", true, false, kMaskRename, 1},
      {"a plain event of a folder holding an entry is still an echo", true, false, kMaskAttribute, 0},
      {"an empty new folder the ledger records an entry below is rescanned", false, true, kMaskCreate, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue_.Clear();
    fs::remove_all(root_ + "/made");
    Config cfg;
    // Plays the ledger: it claims an entry below the new folder although the folder may be empty
    // on disk, as when an entry left before the watch existed.
    cfg.LedgerHoldsBelow = [&](const std::string& path) { return c.ledger_entry && path == root_ + "/made"; };
    Build(cfg);
    source_->descendants = false;  // as inotify: a new folder is rescanned whole
    Start();
    const std::string dir = root_ + "/made";
    fs::create_directory(dir);
    // Made on disk without a Push, so the folder's own event is the only sign the watcher gets of
    // it.
    if (c.user_entry) fs::create_directory(dir + "/users");
    SetIdentity(dir, "vol:5", 0);
    // The id matches the one set just before, so the folder's event counts as an echo; only what
    // the folder holds, or the ledger records below it, can let the row through.
    w_->CommitOwnDirectoryWrite(dir, "vol:5");
    Push(dir, c.mask);
    Advance(1600);
    auto rows = queue_.RowsOf(dir);
    ASSERT_EQ(rows.size(), c.want_rows);
    // Push left recursive at false, so the flag on the row comes from the watcher itself.
    if (!rows.empty()) EXPECT_TRUE(rows[0].Recursive);
    run_.reset();
    w_.reset();
  }
}

// Holding a row back must not shift its times to the moment of release. The events come at 0 and
// 3000 ms and the release after 10100 ms, yet the row says 0 and 3000 and carries both masks.
TEST_F(WatcherTest, HeldBackRowKeepsTheTimesOfItsFirstAndLastEvents) {
  Build();
  Start();
  w_->BeginOwnWrite(root_ + "/f");
  const int64_t first = Now();
  Push(root_ + "/f", kMaskCreate);
  Advance(3000);
  const int64_t last = Now();
  Push(root_ + "/f", kMaskWrite);
  Advance(7100);  // the record expired at first + 10000
  auto rows = queue_.RowsOf(root_ + "/f");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].FirstSeenAt, first);
  EXPECT_EQ(rows[0].LastSeenAt, last);
  EXPECT_EQ(rows[0].EventMask, kMaskCreate | kMaskWrite);
}

// Covers a write announced while a flush is already under way. Both rows have passed the hold-back
// test when the lookup for /a begins a write of /b; the row of /b, an event from before that
// write, still goes out and takes the record with it.
TEST_F(WatcherTest, RecordFoundPendingAtReleaseIsRemovedAndTheRowPasses) {
  Config cfg;
  bool begun = false;
  // The hint lookup of the first row announces a write of the second one,
  // between the hold-back test and the release of the second row.
  cfg.ResolveLogicalPath = [&](const std::string& p) -> std::optional<std::string> {
    // The flag limits this to the first lookup of /a, so that no later one can create a second
    // record.
    if (p == root_ + "/a" && !begun) {
      begun = true;
      w_->BeginOwnWrite(root_ + "/b");
    }
    return std::nullopt;
  };
  Build(cfg);
  Start();
  Push(root_ + "/a", kMaskWrite);
  Push(root_ + "/b", kMaskWrite);
  Advance(600);
  EXPECT_EQ(queue_.Rows().size(), 2u);
  Push(root_ + "/b", kMaskWrite);  // no record any more: not held back
  Advance(600);
  // A record left behind would hold this row for 10 s, and the count would stay at 1.
  EXPECT_EQ(queue_.RowsOf(root_ + "/b").size(), 2u);
}

// Ten events go in and five rows come out. The excluded repository, the reserved directory in
// either letter case, the path outside the root and the relative path give none; the last two are
// logged as well.
TEST_F(WatcherTest, EventsBecomeRowsWithHintsAndHooks) {
  ScopedLogCapture logs;
  Config cfg;
  cfg.ResolveLogicalPath = [&](const std::string& p) -> std::optional<std::string> {
    if (p == root_ + "/known") return std::string("Ledger/Name");
    return std::nullopt;
  };
  cfg.ExcludedLogicalPath = [](const std::string& logical) { return logical.starts_with("repo"); };
  Build(cfg);
  Start();
  Push(root_ + "/a/file", kMaskCreate | kMaskWrite);
  Push(root_ + "/known", kMaskWrite);
  Push(root_ + "/gone", kMaskRemove);
  Push(root_ + "/moved", kMaskRename, false, true);
  Push(root_ + "/repo/src/x", kMaskWrite);  // excluded git root
  Push(root_ + "/.orvel-drive/state", kMaskWrite);
  Push(root_ + "/.ORVEL-DRIVE", kMaskCreate);
  Push(base_ + "/elsewhere", kMaskWrite);
  Push("relative/path", kMaskWrite);
  Push(root_, kMaskAttribute);
  // Checked before the clock moves: the removal and the rename are reported when their events
  // arrive, not when their rows are flushed.
  EXPECT_EQ(destructive_, 2);
  Advance(600);

  std::map<std::string, model::PendingScan> rows;
  for (auto& r : queue_.Rows()) rows[r.LocalPath] = r;
  ASSERT_EQ(rows.size(), 5u) << logs->Text();
  EXPECT_EQ(rows[root_ + "/a/file"].EventMask, 3);
  EXPECT_EQ(rows[root_ + "/a/file"].LogicalPathHint, "a/file");
  EXPECT_EQ(rows[root_ + "/known"].LogicalPathHint, "Ledger/Name");
  EXPECT_EQ(rows[root_ + "/gone"].EventMask, kMaskRemove);
  const auto& moved = rows[root_ + "/moved"];
  EXPECT_EQ(moved.EventMask, kMaskRename | kMaskDirectoryCandidate);
  // The extra second is a field of the row, not a delay in storing it: the row is already in the
  // queue after 600 ms, with a scan time 1000 ms after its last event.
  EXPECT_EQ(moved.ScanAfterAt, moved.LastSeenAt + 1000);
  // The root has no path relative to itself, so its row carries no hint.
  EXPECT_FALSE(rows[root_].LogicalPathHint.has_value());
  for (auto& [p, r] : rows) {
    EXPECT_EQ(r.Reason, "fs_event");
    EXPECT_EQ(r.Status, "pending");
    EXPECT_EQ(r.VolumeID, "vol");
  }
  // The five rows were stored as one batch, and the wake hook fires per stored batch, not per row.
  EXPECT_EQ(wakes_, 1);
  EXPECT_EQ(logs->Count("[watcher] ignore event outside volume root volume=vol root=\"" + root_ + "\" path=\"" +
                        base_ + "/elsewhere\""),
            1);
  EXPECT_EQ(logs->Count("[watcher] ignore event outside volume root volume=vol root=\"" + root_ +
                        "\" path=\"relative/path\""),
            1);
}

// The clock does not move after /pending is pushed, so its row is still waiting when the root
// event arrives. The run must drop it: with the root gone or elsewhere, a scan of paths below it
// would mislead. The source is closed once and the root hook called once.
TEST_F(WatcherTest, RootRemovedOrRenamedStopsTheRunWithoutRows) {
  for (EventMask mask : {kMaskRename, kMaskRemove}) {
    ScopedLogCapture logs;
    queue_.Clear();
    destructive_ = 0;
    root_changed_ = 0;
    Build();
    Start();
    Push(root_ + "/pending", kMaskWrite);
    {
      std::lock_guard<std::mutex> lock(source_->mu);
      source_->events.push_back(NormalizedEvent{root_, mask, false, false});
    }
    source_->arrivals.Notify();
    base::Error err = run_->WaitDone();
    EXPECT_TRUE(base::Is(err, ErrRootChanged)) << err.text();
    EXPECT_EQ(err.text(), "watcher: volume root changed");
    EXPECT_EQ(destructive_, 1);
    EXPECT_EQ(root_changed_, 1);
    EXPECT_EQ(logs->Count("[watcher] volume=vol root changed, stop before detector: \"" + root_ + "\""), 1);
    EXPECT_TRUE(queue_.Rows().empty());
    EXPECT_EQ(source_->closes, 1);
    run_.reset();
    w_.reset();
  }
}

// Links below the root that lead back to it are not the root: the removal
// of one, processed when a new one stands at its place, must not stop the
// volume, and its creation must not rescan the whole volume.
TEST_F(WatcherTest, EventsOfLinksToTheRootAreNotTheRoots) {
  fs::create_directories(root_ + "/sub");
  fs::create_symlink("..", root_ + "/sub/up");
  fs::create_symlink(".", root_ + "/self");
  Build();
  Start();
  // The link is still on disk when its removal is handled, so resolving the path leads to the
  // root. Taking that for an event of the root would end the run as in the test above.
  Push(root_ + "/sub/up", kMaskRemove);
  Push(root_ + "/sub/up", kMaskCreate);
  Push(root_ + "/self", kMaskCreate | kMaskRename);
  Push(root_ + "/sub/file", kMaskWrite);
  Advance(600);
  EXPECT_FALSE(run_->Done());
  EXPECT_EQ(root_changed_, 0);
  std::vector<std::string> paths;
  for (auto& r : queue_.Rows()) paths.push_back(r.LocalPath);
  // The events of both links leave no rows, while the ordinary file next to them is still
  // delivered.
  EXPECT_EQ(paths, std::vector<std::string>{root_ + "/sub/file"});
}

TEST_F(WatcherTest, WatchingFiresOnceTheRootIsWatched) {
  Build();
  EXPECT_FALSE(w_->Watching().Fired()) << "nothing is watched before Run";
  Start();
  // An error converts to true, so ASSERT_FALSE here means that the wait ended because the root was
  // watched.
  ASSERT_FALSE(w_->Watching().Wait(base::Context::Background()));
  std::lock_guard<std::mutex> lock(source_->mu);
  EXPECT_EQ(source_->added, std::vector<std::string>{root_});
}

// Lost detail has two forms: an overflow batch marked false, which carries no events, and a
// recursive event from a source that covers the whole tree. With the hook set, the hook is called
// and no row is made. Without it, a recursive row takes its place, for the root after an overflow
// and for the event's own path otherwise.
TEST_F(WatcherTest, LostDetailAsksForTheRecoveryWalkOrRescansTheRoot) {
  struct Case {
    const char* name;
    bool hook;
    bool descendants;
    std::function<void(FakeSource::State&)> feed;
    int want_hook_calls;
    std::vector<std::pair<std::string, bool>> want_rows;  // path, recursive
  };
  const std::vector<Case> cases = {
      {"overflow loss with the hook", true, false,
       [](FakeSource::State& s) { s.overflow_batches.push_back({{}, false}); }, 1, {}},
      {"overflow loss without the hook rescans the root", false, false,
       [](FakeSource::State& s) { s.overflow_batches.push_back({{}, false}); }, 0, {{"", true}}},
      {"a recursive event from a source that covers the tree", true, true,
       [](FakeSource::State& s) { s.events.push_back({"/sub", kMaskWrite, true, false}); }, 1, {}},
      {"a recursive event without the hook is a recursive row", false, true,
       [](FakeSource::State& s) { s.events.push_back({"/sub", kMaskWrite, true, false}); }, 0, {{"/sub", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture logs;
    queue_.Clear();
    Build();
    source_->descendants = c.descendants;
    int calls = 0;
    if (c.hook) {
      w_->SetOnEventDetailLost([&] {
        ++calls;
        return base::Error();
      });
    }
    Start();
    {
      std::lock_guard<std::mutex> lock(source_->mu);
      c.feed(*source_);
      // The table writes paths relative to the root, whose name differs on each run; the prefix is
      // added under the lock, before the loop is notified and can take the events.
      for (auto& ev : source_->events) ev.AbsPath = root_ + ev.AbsPath;
      source_->overflow_signal = !source_->overflow_batches.empty();
    }
    source_->arrivals.Notify();
    WaitIdle();
    Advance(600);
    EXPECT_EQ(calls, c.want_hook_calls);
    auto rows = queue_.Rows();
    ASSERT_EQ(rows.size(), c.want_rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].LocalPath, root_ + c.want_rows[i].first);
      EXPECT_EQ(rows[i].Recursive, c.want_rows[i].second);
      EXPECT_EQ(rows[i].EventMask, kMaskWrite);
    }
    EXPECT_FALSE(run_->Done());
    // The hook counts into calls, a local of this iteration, so the run has to end before it goes
    // out of scope.
    run_.reset();
    w_.reset();
  }
}

// If the recovery walk cannot be requested, carrying on would leave the loss unrepaired, so the
// hook's error ends the run and comes back with its text unchanged.
TEST_F(WatcherTest, FailingDetailHookEndsTheRun) {
  Build();
  w_->SetOnEventDetailLost([] { return base::NewError("recovery: boom"); });
  Start();
  {
    std::lock_guard<std::mutex> lock(source_->mu);
    source_->overflow_batches.push_back({{}, false});
    source_->overflow_signal = true;
  }
  source_->arrivals.Notify();
  EXPECT_EQ(run_->WaitDone().text(), "recovery: boom");
}

// A long replay must not keep due rows waiting. With ticks 60 s apart, the only thing that can
// release /due is the flush forced in the course of the five batches.
TEST_F(WatcherTest, ReplayHandsAtMostFourBatchesBetweenFlushes) {
  ScopedLogCapture logs;
  Config cfg;
  cfg.FlushIntervalMs = 60000;  // no tick flushes during the test
  Build(cfg);
  Start();
  Push(root_ + "/due", kMaskWrite);
  Advance(600);  // due now, but no tick came
  EXPECT_TRUE(queue_.Rows().empty());
  {
    std::lock_guard<std::mutex> lock(source_->mu);
    for (int i = 0; i < 5; ++i) {
      // The true marks a batch whose events are all kept, unlike the empty ones marked false in
      // the tests above; it is replayed event by event and does not count as a loss.
      source_->overflow_batches.push_back({{NormalizedEvent{root_ + "/r" + std::to_string(i), kMaskWrite}}, true});
    }
    source_->overflow_signal = true;
  }
  source_->arrivals.Notify();
  WaitIdle();
  // The fourth batch forced a flush, which released the due row.
  EXPECT_EQ(queue_.RowsOf(root_ + "/due").size(), 1u);
  EXPECT_EQ(logs->Count("[watcher] handoff backpressure volume=vol channel_capacity=1024; replay exact batch "
                        "events=1"),
            5);
}

// An error from the source is not a loss of detail and not a change of the root: it is logged once
// and the loop keeps running.
TEST_F(WatcherTest, SourceErrorsAreLoggedAndTheRunGoesOn) {
  ScopedLogCapture logs;
  Build();
  Start();
  {
    std::lock_guard<std::mutex> lock(source_->mu);
    source_->errors.push_back(base::NewError("boom"));
  }
  source_->arrivals.Notify();
  WaitIdle();
  EXPECT_EQ(logs->Count("[watcher] event source error volume=vol: boom"), 1);
  EXPECT_FALSE(run_->Done());
}

// The queue here offers no batch call, so each row is stored by itself and brings its own wake:
// three rows, three wakes, where a batch queue would give one.
TEST_F(WatcherTest, QueueWithoutBatchesStoresRowsOneByOne) {
  SingleQueue single;
  Build({}, &single);
  Start();
  for (int i = 0; i < 3; ++i) Push(root_ + "/f" + std::to_string(i), kMaskWrite);
  Advance(600);
  EXPECT_EQ(single.inner.Rows().size(), 3u);
  EXPECT_EQ(wakes_, 3);
}

TEST_F(WatcherTest, TraceSwitchIsReadAtEveryTrace) {
  ScopedLogCapture logs;
  ::setenv("ORVEL_DRIVE_WATCHER_TRACE", " On ", 1);
  Build();
  Start();
  Push(root_ + "/traced", kMaskWrite);
  // The run ends before the environment changes, because setenv must not race with a getenv on
  // another thread.
  run_.reset();
  ::setenv("ORVEL_DRIVE_WATCHER_TRACE", "0", 1);
  Build();
  Start();
  Push(root_ + "/quiet", kMaskWrite);
  run_.reset();
  ::unsetenv("ORVEL_DRIVE_WATCHER_TRACE");
  // The value " On " switches tracing on despite its spaces and capital letter, and "0" switches
  // it off. The traced event appears once as it arrives and once as it is coalesced.
  EXPECT_EQ(logs->Count("[watcher trace] coalesce volume=vol path=\"" + root_ + "/traced\" mask=2 recursive=false"),
            1);
  EXPECT_EQ(logs->Count("[watcher trace] raw volume=vol path=\"" + root_ + "/traced\" mask=2 recursive=false"), 1);
  EXPECT_FALSE(logs->Has("/quiet"));
}

// The ledger's pending scan store behind the watcher, counting its batches
// and failing the ones asked for.
class CountingDAOQueue final : public BatchScanQueue {
 public:
  // The database must outlive this queue, whose DAO works on it.
  explicit CountingDAOQueue(store::DB& db) : dao_(dao::PendingScanDAO(db)) {}
  base::Result<int64_t> Enqueue(const model::PendingScan& s) override {
    // Counts attempts, refused ones included, so two refusals followed by a success make 3.
    ++singles;
    if (failing_singles > 0) {
      --failing_singles;
      return base::NewError("dao: database or disk is full");
    }
    return dao_.Enqueue(s);
  }
  base::Error EnqueueBatch(const std::vector<model::PendingScan>& s) override {
    ++calls;
    // Batch calls are numbered from 1, so the default fail_call of 0 refuses none. A refused batch
    // is missing from batches, although calls has counted it.
    if (calls == fail_call) return base::NewError("dao: batch refused");
    batches.push_back(s.size());
    return dao_.EnqueueBatch(s);
  }
  std::vector<size_t> batches;
  int calls = 0, singles = 0, fail_call = 0, failing_singles = 0;

 private:
  DAOScanQueue<dao::PendingScanDAO> dao_;
};

class WatcherLedgerTest : public WatcherTest {
 protected:
  void SetUp() override {
    WatcherTest::SetUp();
    db_path_ = base_ + "/core.db";
    auto db = store::DB::OpenWithOptions(db_path_, store::OpenOptions{1});
    ASSERT_TRUE(db.ok()) << db.error().text();
    db_ = std::move(*db);
    ledger_ = std::make_unique<CountingDAOQueue>(*db_);
  }
  // The ledger queue goes after the watcher that writes to it and before the database it writes
  // into. The base class comes last because it deletes the directory holding the database file.
  void TearDown() override {
    run_.reset();
    w_.reset();
    ledger_.reset();
    if (db_) (void)db_->Close();
    WatcherTest::TearDown();
  }
  std::string db_path_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<CountingDAOQueue> ledger_;
};

TEST_F(WatcherLedgerTest, DueRowsGoInTransactionsOf128WithOneWakeEach) {
  windowmetrics::Collector metrics(clock_);
  syncwork::Tracker work(clock_);
  Config cfg;
  cfg.Metrics = &metrics;
  cfg.SyncWorkMetrics = &work;
  Build(cfg, ledger_.get());
  Start();
  for (int i = 0; i < 300; ++i) {
    std::lock_guard<std::mutex> lock(source_->mu);
    // Counting from 1000 keeps the names equally long, so sorting them as text gives the same
    // order as the numbers: f1000 to f1299.
    source_->events.push_back(NormalizedEvent{root_ + "/f" + std::to_string(1000 + i), kMaskCreate | kMaskWrite});
  }
  source_->arrivals.Notify();
  WaitIdle();
  Advance(600);
  // 300 due rows are cut into 128 + 128 + 44. Each chunk is one transaction and is followed by one
  // wake, so scanning can begin before the last chunk is stored.
  EXPECT_EQ(ledger_->batches, (std::vector<size_t>{128, 128, 44}));
  EXPECT_EQ(ledger_->singles, 0);
  EXPECT_EQ(wakes_, 3);
  base::json rows = ReadScansWithCLI(db_path_);
  ASSERT_EQ(rows.size(), 300u);
  EXPECT_EQ(rows[0]["local_path"], root_ + "/f1000");
  EXPECT_EQ(rows[0]["logical_path_hint"], "f1000");
  EXPECT_EQ(rows[0]["event_mask"], 3);
  EXPECT_EQ(rows[0]["recursive"], 0);
  EXPECT_EQ(rows[0]["reason"], "fs_event");
  EXPECT_EQ(rows[0]["status"], "pending");

  auto snap = metrics.TakeAt(0);
  ASSERT_TRUE(snap.ok());
  int64_t enqueued = 0;
  for (const auto& e : snap->Entries) {
    if (e.Key.Operation == windowmetrics::Operation::kScanEnqueueWatcher) enqueued += e.RequestCount;
  }
  // The metrics count rows, not transactions: 300, although the ledger was called three times.
  EXPECT_EQ(enqueued, 300);
  for (const auto& w : work.Cumulative(0).Works) {
    if (w.Kind == syncwork::Kind::kScan && w.Source == syncwork::Source::kWatcher) EXPECT_EQ(w.Enqueued, 300);
  }
}

// One refused chunk must not cost the others their batch. The second call fails, so its 128 rows
// go in one at a time with a wake each, while the chunks of 128 and 44 stay whole: 2 + 128 = 130
// wakes, and all 300 rows are stored.
TEST_F(WatcherLedgerTest, FailingBatchFallsBackToSingleRowsForThatChunkOnly) {
  ScopedLogCapture logs;
  ledger_->fail_call = 2;
  Build({}, ledger_.get());
  Start();
  for (int i = 0; i < 300; ++i) {
    std::lock_guard<std::mutex> lock(source_->mu);
    source_->events.push_back(NormalizedEvent{root_ + "/f" + std::to_string(1000 + i), kMaskWrite});
  }
  source_->arrivals.Notify();
  WaitIdle();
  Advance(600);
  EXPECT_EQ(ledger_->batches, (std::vector<size_t>{128, 44}));
  EXPECT_EQ(ledger_->singles, 128);
  EXPECT_EQ(wakes_, 2 + 128);
  EXPECT_EQ(logs->Count("[watcher] enqueue scan batch volume=vol count=128: dao: batch refused"), 1);
  EXPECT_EQ(ReadScansWithCLI(db_path_).size(), 300u);
}

// A row the ledger could not take (its disk full a moment) is offered
// again once due, not dropped: a new folder has no other way in.
TEST_F(WatcherLedgerTest, ARowTheLedgerRefusedIsOfferedAgain) {
  ScopedLogCapture logs;
  // A flush with a single due row uses Enqueue rather than a batch, so it is the single calls that
  // have to fail here.
  ledger_->failing_singles = 2;
  Build({}, ledger_.get());
  Start();
  Push(root_ + "/new folder", kMaskCreate, /*recursive=*/true);
  const std::string refused = "[watcher] enqueue scan \"" + root_ + "/new folder\": dao: database or disk is full";
  Advance(600);
  EXPECT_EQ(logs->Count(refused), 1);
  EXPECT_TRUE(ReadScansWithCLI(db_path_).empty());
  // Each further 600 ms brings exactly one new attempt: two are refused, the third is stored.
  Advance(600);
  EXPECT_EQ(logs->Count(refused), 2);
  Advance(600);
  auto rows = ReadScansWithCLI(db_path_);
  ASSERT_EQ(rows.size(), 1u) << "the refused row was dropped";
  EXPECT_EQ(ledger_->singles, 3);
}

// Cancelling runs one last flush, but only for rows already due. /due was last seen at 0 ms and is
// due at exactly 500; /later is touched again at 500, which moves it to 1000, so it is not
// written.
TEST_F(WatcherLedgerTest, CancellingFlushesDueRowsOnceMore) {
  Config cfg;
  cfg.FlushIntervalMs = 60000;
  Build(cfg, ledger_.get());
  Start();
  Push(root_ + "/due", kMaskWrite);
  Push(root_ + "/later", kMaskWrite);
  Advance(500);  // /due is due; no tick came
  Push(root_ + "/later", kMaskWrite);  // pushed out again
  base::Error err = run_->Stop();
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.text();
  base::json rows = ReadScansWithCLI(db_path_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["local_path"], root_ + "/due");
}

}  // namespace
}  // namespace orveldrive::watcher
