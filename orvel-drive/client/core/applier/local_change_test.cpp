// Local writes that land while a download runs, or right after the
// download is moved into place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "base/failpoint.h"
#include "orvel-drive/client/core/applier/applier_test_util.h"
#include "orvel-drive/client/core/applier/internal.h"

namespace orveldrive::applier {
namespace {

using namespace std::chrono_literals;
using testutil::Row;
using testutil::Volume;

using testutil::kPlan;
const std::string kPlanBackup = "Conflict/Docs/docs/plan (conflict-7).txt";

model::PendingApply PlanUpsert() {
  auto r = Row("upsert", kPlan);
  r.ZorbVersionID = "v2";
  return r;
}

// Runs the row while the download stalls, does `meanwhile`, lets it go on.
Outcome ApplyWithStalledDownload(Volume& v, const model::PendingApply& row, const std::function<void()>& meanwhile) {
  Outcome out;
  std::thread t([&] { out = v.Build().ApplyContext(base::Context::Background(), row); });
  EXPECT_TRUE(v.fetcher().WaitStalled(1, 60s));
  meanwhile();
  v.fetcher().Release();
  t.join();
  return out;
}

TEST(LocalChangeDuringDownloadTest, IsPreservedBeforeTheReplace) {
  struct Case {
    std::string name;
    std::optional<std::string> before;   // local content when the row starts (none: absent)
    bool indexed;                        // a clean ledger row records `before`
    std::string during;                  // written while the download stalls
  };
  const std::vector<Case> cases = {
      {"clean target edited", "old", true, "edited meanwhile"},
      {"clean target absent, new file created", std::nullopt, true, "new local file"},
      {"no ledger row, no file, new file created", std::nullopt, false, "new local file"},
      {"no ledger row, equal content, then edited", "new", false, "edited meanwhile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    testutil::fs::create_directories(v.Local("docs"));
    if (c.before) testutil::WriteAll(v.Local(kPlan), *c.before);
    if (c.indexed) {
      v.Index(kPlan, "file", "clean", c.before.value_or("old"),
              c.before ? std::optional<int64_t>(testutil::MtimeNs(v.Local(kPlan))) : std::optional<int64_t>(1), "v1");
    }
    auto row = PlanUpsert();
    v.Pending(row);
    v.fetcher().Put(kPlan, {.content = "new", .stall = true});
    Outcome out = ApplyWithStalledDownload(v, row, [&] {
      testutil::WriteAll(v.Local(kPlan), c.during);
      // A time of its own, whatever the clock's granularity.
      struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123}};
      ::utimensat(AT_FDCWD, v.Local(kPlan).c_str(), times, 0);
    });
    ASSERT_FALSE(out.err) << out.err.text();
    EXPECT_EQ(out.result, (Result{.Done = true, .Conflict = true,
                                  .Reason = "local version backed up to Conflict, followed remote"}));
    EXPECT_EQ(testutil::ReadAll(v.Local(kPlan)), "new");
    EXPECT_EQ(testutil::ReadAll(v.sync_root() + "/" + kPlanBackup), c.during) << "the local write was lost";
  }
}

std::string g_edit_path;

void EditRightAfterRename(std::string_view name) {
  if (name != "applier.upsert.replaced" || g_edit_path.empty()) return;
  testutil::WriteAll(g_edit_path, "edited after the rename");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1800000000, 456}};
  ::utimensat(AT_FDCWD, g_edit_path.c_str(), times, 0);
}

TEST(LocalChangeDuringDownloadTest, EditRightAfterTheRenameIsNotRecordedAsOurs) {
  Volume v;
  auto row = PlanUpsert();
  v.Pending(row);
  v.fetcher().Put(kPlan, {.content = "new"});
  std::vector<int64_t> committed;
  Applier& a = v.Build();
  a.WithLocalWriteObserver(nullptr, [&](const std::string&, const std::string&, int64_t m) { committed.push_back(m); },
                           nullptr);
  g_edit_path = v.Local(kPlan);
  base::SetFailpointHook(EditRightAfterRename);
  Outcome out = a.ApplyContext(base::Context::Background(), row);
  base::SetFailpointHook(nullptr);
  g_edit_path.clear();
  ASSERT_FALSE(out.err) << out.err.text();
  const int64_t disk_mtime = testutil::MtimeNs(v.Local(kPlan));
  ASSERT_EQ(disk_mtime, int64_t(1800000000) * 1000000000 + 456);
  auto st = v.db().SQL().QueryRow("SELECT local_mtime_ns, local_hash FROM file_index WHERE logical_path = ?", {kPlan});
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_NE(st->Int64(0), disk_mtime) << "the edit would pass for the applier's own write";
  EXPECT_EQ(st->Text(1), base::Sha256Hex("new"));
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(committed[0], st->Int64(0));
}

// The conflict copies, the conflict root's owner marker left out.
std::multiset<std::string> ConflictContents(Volume& v) {
  std::multiset<std::string> out;
  const std::string root = v.sync_root() + "/Conflict";
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string content = testutil::ReadAll(e.path().string());
    if (!content.starts_with(kConflictRootMarkerHeader)) out.insert(std::move(content));
  }
  return out;
}

// A changed local file is copied to the conflict area before the remote
// version replaces it. A save that lands between the copy and the replace,
// or while the copy reads the file (an editor rewriting it in place, which
// would leave a copy of the old version's beginning only), is neither
// overwritten nor lost, nor copied torn: it stays in place, the apply fails
// and its retry keeps it as a conflict copy in turn. So does a second save
// landing between the replace's swap and its swap back, over the download:
// it is the newest version, not removed with the download's temp.
TEST(LocalChangeDuringDownloadTest, ASaveDuringTheConflictCopyOrBeforeTheReplaceStaysInPlace) {
  struct Case {
    std::string name;
    std::string mine;                           // the changed local version
    bool in_place;                              // the save rewrites the file itself (else: renamed over it)
    std::map<std::string, std::string> saves;   // failpoint -> the content saved there
    base::Error err;                            // what the first apply fails with
    std::string kept;                           // the local version after it
    std::multiset<std::string> copies;          // conflict copies after it
  };
  const std::string big(200 * 1024, 'm');  // more than the copy reads at once
  const std::vector<Case> cases = {
      {"saved between the copy and the replace", "mine", false, {{"applier.upsert.backed_up", "saved again"}},
       internal::ErrLocalChangedDuringReplace, "saved again", {"mine"}},
      {"rewritten in place while the copy reads it", big, true, {{"applier.copy.chunk_written", "saved again"}},
       ErrConflictSourceChanged, "saved again", {}},
      {"saved again between the swap and the swap back", "mine", false,
       {{"applier.upsert.backed_up", "saved again"}, {"applier.replace.exchanged", "saved last"}},
       internal::ErrLocalChangedDuringReplace, "saved last", {"mine"}},
  };
  // Contents as short texts for the messages.
  auto shown = [](const std::multiset<std::string>& in) {
    std::multiset<std::string> out;
    for (const auto& c : in) out.insert(c.size() > 40 ? std::to_string(c.size()) + " bytes" : c);
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    testutil::fs::create_directories(v.Local("docs"));
    testutil::WriteAll(v.Local(kPlan), c.mine);
    v.Index(kPlan, "file", "dirty", "base", testutil::MtimeNs(v.Local(kPlan)), "v1");
    auto row = PlanUpsert();
    v.Pending(row);
    v.fetcher().Put(kPlan, {.content = "theirs"});
    Applier& a = v.Build();
    Outcome out;
    {
      std::optional<testutil::SavesAtFailpoints> saves;
      std::optional<testutil::RewriteAtFailpoint> rewrite;
      if (c.in_place) {
        rewrite.emplace(c.saves.begin()->first, v.Local(kPlan), c.saves.begin()->second);
      } else {
        saves.emplace(v.Local(kPlan), c.saves);
      }
      out = a.ApplyContext(base::Context::Background(), row);
      if (rewrite) ASSERT_EQ(rewrite->hits(), 1);
    }
    EXPECT_TRUE(base::Is(out.err, c.err)) << out.err.text();
    EXPECT_FALSE(out.result.Done);
    EXPECT_EQ(testutil::ReadAll(v.Local(kPlan)), c.kept);
    EXPECT_EQ(shown(ConflictContents(v)), shown(c.copies));
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(v.Local("docs"))) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"plan.txt"}) << "no temp file is left";

    out = a.ApplyContext(base::Context::Background(), row);
    ASSERT_FALSE(out.err) << out.err.text();
    EXPECT_TRUE(out.result.Conflict);
    EXPECT_EQ(testutil::ReadAll(v.Local(kPlan)), "theirs");
    std::multiset<std::string> all = c.copies;
    all.insert(c.kept);
    EXPECT_EQ(shown(ConflictContents(v)), shown(all));
  }
}

// A save that lands after the look that allowed a removal or an overwrite,
// right before it, is neither removed nor overwritten: it stays in place,
// the apply fails and its retry keeps the save as a conflict copy.
TEST(LocalChangeDuringApplyTest, ASaveRightBeforeTheRemovalOrRenameStaysInPlace) {
  struct Case {
    std::string name;
    std::string op;
    std::optional<std::string> before;  // local content (none: absent)
    std::string state;                  // of the ledger row (empty: none)
    std::string failpoint;
    base::Error err;
    std::multiset<std::string> copies_after_first;
    std::optional<std::string> local_after_retry;  // none: gone
  };
  const std::vector<Case> cases = {
      {"delete of a clean file", "delete", "old", "clean", "applier.delete.verified",
       internal::ErrLocalChangedDuringDelete, {}, std::nullopt},
      {"delete of a changed file", "delete", "mine", "dirty", "applier.delete.backed_up",
       internal::ErrLocalChangedDuringDelete, {"mine"}, std::nullopt},
      {"download to a free name", "upsert", std::nullopt, "", "applier.upsert.target_checked",
       internal::ErrLocalChangedDuringReplace, {}, "theirs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    testutil::fs::create_directories(v.Local("docs"));
    if (c.before) testutil::WriteAll(v.Local(kPlan), *c.before);
    if (!c.state.empty()) {
      v.Index(kPlan, "file", c.state, c.state == "clean" ? c.before : std::optional<std::string>("base"),
              testutil::MtimeNs(v.Local(kPlan)), "v1");
    }
    auto row = c.op == "upsert" ? PlanUpsert() : Row("delete", kPlan);
    v.Pending(row);
    if (c.op == "upsert") v.fetcher().Put(kPlan, {.content = "theirs"});
    Applier& a = v.Build();
    Outcome out;
    {
      testutil::SaveAtFailpoint save(c.failpoint, v.Local(kPlan));
      out = a.ApplyContext(base::Context::Background(), row);
    }
    EXPECT_TRUE(base::Is(out.err, c.err)) << out.err.text();
    EXPECT_EQ(testutil::ReadAll(v.Local(kPlan)), "saved again") << "the save was lost";
    EXPECT_EQ(ConflictContents(v), c.copies_after_first);

    out = a.ApplyContext(base::Context::Background(), row);
    ASSERT_FALSE(out.err) << out.err.text();
    EXPECT_TRUE(out.result.Done && out.result.Conflict);
    if (c.local_after_retry) {
      EXPECT_EQ(testutil::ReadAll(v.Local(kPlan)), *c.local_after_retry);
    } else {
      EXPECT_FALSE(std::filesystem::exists(v.Local(kPlan)));
    }
    auto copies = c.copies_after_first;
    copies.insert("saved again");
    EXPECT_EQ(ConflictContents(v), copies);
    if (!c.local_after_retry) {
      EXPECT_EQ(v.Writes().back(), "abort Docs/docs/plan.txt") << "the file removed is no own write any more";
    }
    if (std::filesystem::exists(v.Local("docs"))) {
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(v.Local("docs")), {}), c.local_after_retry ? 1 : 0)
          << "no temp file is left";
    }
  }
}

// An editor that saves by moving the file aside and writing a new one
// can do so between the download's look at the target and its swap: the
// swap finds nothing, and the new file written right after must not be
// overwritten by the download taking the name.
std::string g_saved_path;

void MoveAsideThenSave(std::string_view name) {
  if (g_saved_path.empty()) return;
  if (name == "applier.upsert.target_checked") {
    std::filesystem::rename(g_saved_path, g_saved_path + "~");
  } else if (name == "applier.replace.target_gone") {
    testutil::WriteAll(g_saved_path, "saved again");
  }
}

TEST(LocalChangeDuringDownloadTest, ASaveAsANewFileRightAfterTheSwapFoundNothingStaysInPlace) {
  Volume v;
  testutil::fs::create_directories(v.Local("docs"));
  testutil::WriteAll(v.Local(kPlan), "old");
  v.Index(kPlan, "file", "clean", "old", testutil::MtimeNs(v.Local(kPlan)), "v1");
  auto row = PlanUpsert();
  v.Pending(row);
  v.fetcher().Put(kPlan, {.content = "theirs"});
  Applier& a = v.Build();
  g_saved_path = v.Local(kPlan);
  base::SetFailpointHook(MoveAsideThenSave);
  Outcome out = a.ApplyContext(base::Context::Background(), row);
  base::SetFailpointHook(nullptr);
  g_saved_path.clear();
  EXPECT_TRUE(base::Is(out.err, internal::ErrLocalChangedDuringReplace)) << out.err.text();
  EXPECT_EQ(testutil::ReadAll(v.Local(kPlan)), "saved again") << "the save was overwritten";

  out = a.ApplyContext(base::Context::Background(), row);
  ASSERT_FALSE(out.err) << out.err.text();
  EXPECT_EQ(testutil::ReadAll(v.Local(kPlan)), "theirs");
  EXPECT_EQ(ConflictContents(v), std::multiset<std::string>{"saved again"});
}

// An editor can also move the download aside between the swap that found
// a save at the target and the swap back: the save goes back to its name
// instead of being removed with the download's temp.
void SaveThenMoveAside(std::string_view name) {
  if (g_saved_path.empty()) return;
  if (name == "applier.upsert.backed_up") {
    testutil::WriteAll(g_saved_path + ".tmp", "saved again");
    std::filesystem::rename(g_saved_path + ".tmp", g_saved_path);
  } else if (name == "applier.replace.exchanged") {
    std::filesystem::rename(g_saved_path, g_saved_path + "~");
  }
}

TEST(LocalChangeDuringDownloadTest, ASaveWhoseSwapBackFindsTheTargetMovedAsideGoesBackInPlace) {
  Volume v;
  testutil::fs::create_directories(v.Local("docs"));
  testutil::WriteAll(v.Local(kPlan), "mine");
  v.Index(kPlan, "file", "dirty", "base", testutil::MtimeNs(v.Local(kPlan)), "v1");
  auto row = PlanUpsert();
  v.Pending(row);
  v.fetcher().Put(kPlan, {.content = "theirs"});
  Applier& a = v.Build();
  g_saved_path = v.Local(kPlan);
  base::SetFailpointHook(SaveThenMoveAside);
  Outcome out = a.ApplyContext(base::Context::Background(), row);
  base::SetFailpointHook(nullptr);
  g_saved_path.clear();
  EXPECT_TRUE(base::Is(out.err, internal::ErrLocalChangedDuringReplace)) << out.err.text();
  EXPECT_EQ(testutil::ReadAll(v.Local(kPlan)), "saved again") << "the save was lost";
  EXPECT_EQ(testutil::ReadAll(v.Local(kPlan) + "~"), "theirs");
  EXPECT_EQ(ConflictContents(v), std::multiset<std::string>{"mine"});

  out = a.ApplyContext(base::Context::Background(), row);
  ASSERT_FALSE(out.err) << out.err.text();
  EXPECT_TRUE(out.result.Conflict);
  EXPECT_EQ(testutil::ReadAll(v.Local(kPlan)), "theirs");
  EXPECT_EQ(ConflictContents(v), (std::multiset<std::string>{"mine", "saved again"}));
}

// A newer change of the path that the feed queued while the apply ran
// (its row took the applied row's place) stays queued when the apply
// commits, to be applied in turn: the commit removes the row it applied,
// not whatever stands under its id by then.
std::function<void()> g_queue_newer;
std::string g_queue_at;

void QueueNewerAt(std::string_view name) {
  if (g_queue_newer && name == g_queue_at) std::exchange(g_queue_newer, nullptr)();
}

TEST(LocalChangeDuringApplyTest, ANewerChangeQueuedWhileTheApplyRanStaysQueued) {
  struct Case {
    std::string name;
    std::string op;
    std::string failpoint;
  };
  const std::vector<Case> cases = {
      {"a download", "upsert", "applier.upsert.replaced"},
      {"a delete", "delete", "applier.delete.removed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    testutil::fs::create_directories(v.Local("docs"));
    testutil::WriteAll(v.Local(kPlan), "old");
    v.Index(kPlan, "file", "clean", "old", testutil::MtimeNs(v.Local(kPlan)), "v1");
    auto row = c.op == "upsert" ? PlanUpsert() : Row("delete", kPlan);
    v.Pending(row);
    v.fetcher().Put(kPlan, {.content = "theirs"});
    auto newer = PlanUpsert();
    newer.Seq = row.Seq + 10;
    newer.ZorbVersionID = "v3";
    Applier& a = v.Build();
    g_queue_at = c.failpoint;
    g_queue_newer = [&] { v.Pending(newer); };
    base::SetFailpointHook(QueueNewerAt);
    Outcome out = a.ApplyContext(base::Context::Background(), row);
    base::SetFailpointHook(nullptr);
    ASSERT_FALSE(g_queue_newer) << "the failpoint was not reached";
    ASSERT_FALSE(out.err) << out.err.text();
    auto left = v.db().SQL().QueryRow("SELECT seq FROM pending_applies WHERE apply_id = ?", {row.ApplyID});
    ASSERT_TRUE(left.ok()) << "the newer change was dropped with the applied one";
    EXPECT_EQ(left->Int64(0), newer.Seq);
  }
}

// A program that holds the changed file open goes on writing after the
// apply put the remote version (or nothing) at its path: what it writes
// lands in the conflict copy, not in a removed file.
TEST(LocalChangeDuringApplyTest, WritesThroughAHandleOpenBeforeTheApplyLandInTheConflictCopy) {
  struct Case {
    std::string name;
    model::PendingApply row;
    std::optional<std::string> local_after;  // at docs/plan.txt (none: gone)
  };
  auto move = Row("move", "docs/moved.txt");
  move.FromLogicalPath = kPlan;
  move.ZorbVersionID = "v2";
  const std::vector<Case> cases = {
      {"an upsert over the changed file", PlanUpsert(), "theirs"},
      {"a delete over the changed file", Row("delete", kPlan), std::nullopt},
      {"a move that lets the changed file go", move, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    testutil::fs::create_directories(v.Local("docs"));
    testutil::WriteAll(v.Local(kPlan), "mine");
    v.Index(kPlan, "file", "dirty", "base", testutil::MtimeNs(v.Local(kPlan)), "v1");
    v.Pending(c.row);
    v.fetcher().Put(c.row.LogicalPath, {.content = "theirs"});
    const int fd = ::open(v.Local(kPlan).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Outcome out = v.Build().ApplyContext(base::Context::Background(), c.row);
    const std::string more = ", written on";
    EXPECT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    ::close(fd);
    ASSERT_FALSE(out.err) << out.err.text();
    EXPECT_TRUE(out.result.Done && out.result.Conflict) << out.result.Reason;
    if (c.local_after) {
      EXPECT_EQ(testutil::ReadAll(v.Local(kPlan)), *c.local_after);
    } else {
      EXPECT_FALSE(std::filesystem::exists(v.Local(kPlan)));
    }
    EXPECT_EQ(ConflictContents(v), (std::multiset<std::string>{"mine, written on"})) << "the later write was lost";
    std::set<std::string> names;  // the folder goes with its last file
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(v.Local("docs"), ec)) names.insert(e.path().filename());
    EXPECT_EQ(names, c.local_after ? std::set<std::string>{"plan.txt"}
                     : c.row.Op == "move" ? std::set<std::string>{"moved.txt"}
                                          : std::set<std::string>{})
        << "no temp file is left";
  }
}

}  // namespace
}  // namespace orveldrive::applier
