// Changes of directory entries reach the disk before the ledger records
// them, and a failed backup copy leaves nothing at its final name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "base/failpoint.h"
#include "orvel-drive/client/core/applier/localfs.h"
#include "platform/fsops/fsops.h"

namespace orveldrive::applier {
namespace {

namespace fs = std::filesystem;

std::mutex g_synced_mu;
// The sync observer is a plain function without state of its own, so what it sees goes through
// this global; every access takes the mutex.
std::set<std::string> g_synced;

// Turns a descriptor back into a path through its link in /proc, which ties the test to Linux:
// descriptor 7 is looked up as /proc/self/fd/7.
void RecordSync(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[4096];
  ssize_t n = ::readlink(link, buf, sizeof buf);
  if (n <= 0) return;
  std::lock_guard lock(g_synced_mu);
  // readlink does not terminate the buffer, so the length has to come from n.
  g_synced.insert(std::string(buf, size_t(n)));
}

class DurabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvel-durable-XXXXXX";
    // The paths read from /proc have their links resolved. The root must be resolved too, or no
    // lookup would match where /tmp is itself a link.
    root_ = fs::canonical(::mkdtemp(tmpl)).string();
    fsys_ = NewOSLocalFS(root_);
    fs::create_directories(R("a"));
    std::ofstream(R("a/tmp")) << "content";
    std::ofstream(R("a/old")) << "old";
  }
  void TearDown() override {
    platform::fsops::SetSyncObserverForTest(nullptr);
    fs::remove_all(root_);
  }
  std::string R(const std::string& rel) { return root_ + "/" + rel; }
  // Returns the paths flushed while op ran. The observer is installed only around op, so the
  // setup's own writes do not count.
  std::set<std::string> Synced(const std::function<base::Error()>& op) {
    {
      std::lock_guard lock(g_synced_mu);
      g_synced.clear();
    }
    platform::fsops::SetSyncObserverForTest(RecordSync);
    base::Error err = op();
    platform::fsops::SetSyncObserverForTest(nullptr);
    EXPECT_FALSE(err) << err.text();
    std::lock_guard lock(g_synced_mu);
    return g_synced;
  }
  // An empty rel means the root itself; R would give it a trailing slash that no recorded path
  // has.
  bool Has(const std::set<std::string>& s, const std::string& rel) { return s.count(rel.empty() ? root_ : R(rel)) > 0; }

  std::string root_;
  std::shared_ptr<LocalFS> fsys_;
};

TEST_F(DurabilityTest, EveryChangedDirectoryIsFlushed) {
  struct Case {
    std::string name;
    std::function<base::Error()> op;
    std::vector<std::string> dirs;  // directories that must have been flushed
  };
  auto* installer = dynamic_cast<NoReplaceInstaller*>(fsys_.get());
  ASSERT_NE(installer, nullptr);
  // The cases run in order and build on each other: dst from the first is copied by the fourth,
  // and that copy is installed by the fifth. In the first, b/c gains dst, b gains c, the root
  // gains b and a loses tmp, so all four need a flush.
  const std::vector<Case> cases = {
      {"replace into new parents", [&] { return fsys_->AtomicReplace(R("a/tmp"), R("b/c/dst")); },
       {"b/c", "b", "", "a"}},
      {"rename within a directory", [&] { return fsys_->Rename(R("a/old"), R("a/moved")); }, {"a"}},
      {"remove", [&] { return fsys_->Remove(R("a/moved")); }, {"a"}},
      {"copy into a new directory", [&] { return fsys_->CopyFile(R("b/c/dst"), R("Conflict/x/copy")); },
       {"Conflict/x", "Conflict", ""}},
      {"install without replacing", [&] { return installer->InstallFileNoReplace(R("Conflict/x/copy"), R("a/in")); },
       {"a", "Conflict/x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto synced = Synced(c.op);
    // Only missing flushes fail; extra ones are allowed.
    for (const auto& d : c.dirs) EXPECT_TRUE(Has(synced, d)) << "not flushed: " << (d.empty() ? "<root>" : d);
  }
}

std::string g_conflict_dir;

// Takes the copy's temporary away before it is published, which forces the
// copy without hard link and makes it fail halfway.
void DropConflictTemp(std::string_view name) {
  if (name != "applier.copy_file.publish") return;
  for (const auto& e : fs::directory_iterator(g_conflict_dir)) {
    if (e.path().filename().string().starts_with(".conflict-")) fs::remove(e.path());
  }
}

TEST_F(DurabilityTest, FailedCopyLeavesNoBackupAtItsName) {
  g_conflict_dir = R("Conflict");
  fs::create_directories(g_conflict_dir);
  base::SetFailpointHook(DropConflictTemp);
  base::Error err = fsys_->CopyFile(R("a/old"), R("Conflict/old (conflict-1)"));
  // The hook goes before the ASSERT, so an early return cannot leave it installed and the retry
  // below runs undisturbed.
  base::SetFailpointHook(nullptr);
  ASSERT_TRUE(err);
  EXPECT_FALSE(fs::exists(R("Conflict/old (conflict-1)"))) << "a partial backup stayed at its final name";
  // Neither the temporary nor any other remnant may stay, not just the final name.
  EXPECT_TRUE(fs::is_empty(g_conflict_dir));
  // The name stays free for the next attempt, which succeeds.
  ASSERT_FALSE(fsys_->CopyFile(R("a/old"), R("Conflict/old (conflict-1)")));
  std::ifstream in(R("Conflict/old (conflict-1)"));
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "old");
}

}  // namespace
}  // namespace orveldrive::applier
