// A process killed at any step of a preparation or of an archive deletion
// leaves every folder whole under one of its names, and the next health
// check answers a status, never an error.
//
// Each round forks a child that runs the operation with a failpoint hook:
// at the chosen failpoint the child reports and waits, and the test kills
// it with SIGKILL. The rounds are few and short (one per step).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/failpoint.h"
#include "orvel-drive/client/core/coordinator/archives.h"
#include "orvel-drive/client/core/coordinator/coordinator_test_util.h"

namespace orveldrive::coordinator {
namespace {

using testutil::TreeFiles;
using testutil::VolumeFolderTest;
using testutil::WriteFileText;
namespace fs = std::filesystem;

enum class Op { kPrepare, kDeleteArchive };

struct Scenario {
  const char* name;
  bool archiving;
  Op op;
  std::function<void(VolumeFolderTest&)> setup;
  // "name" or "name#n" (the n-th hit); "" runs to the end.
  std::vector<std::string> stops;
};

class RootCrashTest : public VolumeFolderTest {
 protected:
  // Runs op in a child stopped at stop; true when the child was killed there.
  bool RunChild(const Scenario& sc, const std::string& stop) {
    const char c = testutil::RunChildUntilFailpoint(stop, [&] {
      auto db = store::DB::OpenWithOptions(ledger_path_, store::OpenOptions{0});
      if (!db.ok()) return false;
      auto states = NewLedgerRootStateStore(db->get());
      auto bindings = NewLedgerBindingStore(db->get());
      base::Error err;
      if (sc.op == Op::kPrepare) {
        auto p = sc.archiving ? NewArchivingVolumeRootPreparer(sync_root_, bindings, states, {56, 0})
                              : NewVolumeRootPreparer(sync_root_, bindings, states);
        err = p->Prepare("1234", Root("Docs")).error();
      } else {
        err = DeleteVolumeArchive(sync_root_, 56, 0, "1234");
      }
      return !err;
    });
    EXPECT_NE(c, 0) << "the child died before reporting";
    EXPECT_NE(c, 'e') << "the operation failed without a crash";
    return c == 'h';
  }

  // Every non-empty top-level folder's files (the reserved directory left out).
  std::multiset<std::map<std::string, std::string>> Trees() {
    std::multiset<std::map<std::string, std::string>> out;
    for (const auto& e : fs::directory_iterator(sync_root_)) {
      auto files = TreeFiles(e.path().string());
      if (!files.empty()) out.insert(files);
    }
    return out;
  }
};

const std::vector<Scenario>& Scenarios() {
  static const std::vector<Scenario> scenarios = {
      {"new folder",
       false,
       Op::kPrepare,
       [](VolumeFolderTest&) {},
       {"coordinator.prepare.created_root", "fsops.create_file.written", "fsops.create_file.linked",
        "coordinator.prepare.marked", ""}},
      {"foreign folder out, own archive in",
       true,
       Op::kPrepare,
       [](VolumeFolderTest& t) {
         t.MakeFolder(t.Root("Docs"), "999_56_0", "foreign");
         WriteFileText(t.Root("Docs/sub/deep.txt"), "foreign deep");
         t.MakeFolder(t.Root(".Docs_56_0_1234.blk"), "1234_56_0", "own archive");
       },
       {"coordinator.prepare.archived", "coordinator.prepare.restored", ""}},
      {"foreign folder out, new folder in",
       true,
       Op::kPrepare,
       [](VolumeFolderTest& t) { t.MakeFolder(t.Root("Docs"), "999_56_0", "foreign"); },
       {"coordinator.prepare.archived", "coordinator.prepare.created_root", "fsops.create_file.written",
        "fsops.create_file.linked", "coordinator.prepare.marked", ""}},
      {"unmarked folder adopted, archive exposed",
       true,
       Op::kPrepare,
       [](VolumeFolderTest& t) {
         t.MakeFolder(t.Root("Docs"), "", "mine");
         t.MakeFolder(t.Root(".Docs_56_0_1234.blk"), "1234_56_0", "own archive");
       },
       {"coordinator.prepare.exposed", "fsops.create_file.written", "fsops.create_file.linked",
        "coordinator.prepare.marked", ""}},
      {"archive deletion",
       true,
       Op::kDeleteArchive,
       [](VolumeFolderTest& t) {
         t.MakeFolder(t.Root("Docs"), "1234_56_0", "own folder");
         t.MakeFolder(t.Root(".Docs_56_0_1234.blk"), "1234_56_0", "archive");
         WriteFileText(t.Root(".Docs_56_0_1234.blk/a/b/c.txt"), "c");
         WriteFileText(t.Root(".Docs_56_0_1234.blk/a/d.txt"), "d");
         fs::create_directory_symlink(t.base_ + "/outside", t.Root(".Docs_56_0_1234.blk/a/out"));
       },
       {"coordinator.archive_delete.renamed", "fsops.remove_all.entry#1", "fsops.remove_all.entry#4",
        "fsops.remove_all.entry#8", ""}},
  };
  return scenarios;
}

// One scenario per test, so that ctest spreads them over the cores.
class RootCrashStepsTest : public RootCrashTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(RootCrashStepsTest, EveryStepLeavesFoldersWholeAndHealthReadable) {
  const Scenario& sc = Scenarios()[GetParam()];
  {
    for (const std::string& stop : sc.stops) {
      SCOPED_TRACE(std::string(sc.name) + " / " + (stop.empty() ? "to the end" : stop));
      fs::remove_all(sync_root_);
      fs::remove_all(base_ + "/outside");
      fs::create_directories(sync_root_);
      WriteFileText(base_ + "/outside/keep.txt", "keep");
      ASSERT_FALSE(states_->Delete("1234"));
      sc.setup(*this);
      const auto before = Trees();
      const auto archive_before = TreeFiles(Root(".Docs_56_0_1234.blk"));

      const bool killed = RunChild(sc, stop);
      EXPECT_EQ(killed, !stop.empty()) << "the step was not reached";

      if (sc.op == Op::kPrepare) {
        EXPECT_EQ(Trees(), before) << "a folder is not whole under one of its names";
      } else {
        // The archive is whole under its name, or on its way out under the
        // deletion name, where it is no longer listed.
        auto now = TreeFiles(Root(".Docs_56_0_1234.blk"));
        EXPECT_TRUE(now == archive_before || now.empty());
        auto listed = ListVolumeArchives(sync_root_, -1, -1, "1234");
        ASSERT_TRUE(listed.ok());
        EXPECT_EQ(listed->size(), now.empty() ? 0u : 1u);
        EXPECT_EQ(TreeFiles(Root("Docs")).at("doc.txt"), "own folder");
        if (stop.empty()) {
          EXPECT_FALSE(fs::exists(fs::symlink_status(Root(".Docs_56_0_1234.blk.deleting"))));
        }
      }
      EXPECT_EQ(testutil::ReadFileText(base_ + "/outside/keep.txt"), "keep");

      auto p = sc.archiving ? Archiving() : Plain();
      base::Result<RootHealth> health = p->CheckHealth("1234", Root("Docs"));
      ASSERT_TRUE(health.ok()) << health.error().text();
      EXPECT_TRUE(health->Status == "healthy" || health->Status == "tampered") << health->Status;
      if (stop.empty()) {
        EXPECT_EQ(health->Status, "healthy");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, RootCrashStepsTest, ::testing::Range<size_t>(0, 5));

}  // namespace
}  // namespace orveldrive::coordinator
