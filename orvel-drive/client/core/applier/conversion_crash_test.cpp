// A process killed between the durable steps of a file-over-directory
// conversion or of a local move: after the restart, recovery rolls each
// record forward or back, the retry completes the row, and the user's
// directory is found whole, in place or in the conflict area.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "base/failpoint.h"
#include "orvel-drive/client/core/applier/applier_test_util.h"
#include "orvel-drive/client/internal/store/dao/dao.h"

namespace orveldrive::applier {
namespace conversion_crash {
namespace {

using testutil::Row;
using testutil::Volume;

// Set only in the child, before the hook is installed; the parent installs no hook, so its
// recovery and retry never stop here.
std::string g_stop;
int g_report = -1;

// On a match this never returns: the process stays frozen at the failpoint, so the disk and ledger
// keep the state of that step until SIGKILL. Other failpoints pass through.
void StopHere(std::string_view name) {
  if (name != g_stop) return;
  char c = 'h';
  (void)!::write(g_report, &c, 1);
  for (;;) ::pause();
}

struct Scenario {
  std::string name;
  std::string stop;
  bool move = false;
  // After the restart: records left before recovery, rows left after it.
  int want_records = 0;
  int want_rows_after_recovery = 1;
  // Whether recovery itself finishes the row and logs the write "recovered docs", leaving nothing
  // for the retry.
  bool want_recovered_commit = false;
};

// Parent and child each build this list and share only an index into it, so it must come out the
// same, in the same order, in both processes.
std::vector<Scenario> Scenarios() {
  return {
      {"killed before the record", "applier.conversion.deciding", false, 0, 1},
      {"killed after the record", "applier.conversion.recorded", false, 1, 1},
      {"killed after the directory moved", "applier.conversion.moved", false, 1, 1},
      {"killed after the rows were cleaned", "applier.conversion.cleaned", false, 1, 1},
      {"killed after the file was installed", "applier.conversion.installed", false, 1, 0, true},
      {"killed after the commit", "applier.conversion.committed", false, 0, 0},
      {"move killed between rename and commit", "applier.move.renamed", true, 0, 1},
  };
}

model::PendingApply ConversionRow() {
  auto r = Row("upsert", "docs");
  r.ZorbVersionID = "v2";
  return r;
}
// The ETag equals the one Prepare stores in the ledger for old/a.txt, and the content there equals
// what Apply serves for new/a.txt.
model::PendingApply MoveRow() {
  auto r = Row("move", "new/a.txt");
  r.FromLogicalPath = "old/a.txt";
  r.ZorbVersionID = "v2";
  r.RemoteEtag = "e1";
  return r;
}

// Checksums of the user's directory "docs".
const std::map<std::string, std::string> kUserTree = {{"a.txt", base::Sha256Hex("alpha")},
                                                      {"sub/b.txt", base::Sha256Hex("beta")}};

// Keys are relative to dir, so a tree gives the same map after it was moved elsewhere. Empty
// directories leave no entry.
std::map<std::string, std::string> Checksums(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : testutil::fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) {
      out[testutil::fs::relative(e.path(), dir).string()] = base::Sha256Hex(testutil::ReadAll(e.path()));
    }
  }
  return out;
}

// Whether the user's tree is found whole somewhere under the sync root.
bool UserTreeWhole(Volume& v) {
  // The directory test comes first because the iterator throws on a regular file, which is what
  // "docs" is once the conversion installed it.
  if (testutil::fs::is_directory(v.Local("docs")) && Checksums(v.Local("docs")) == kUserTree) return true;
  const std::string conflict = v.sync_root() + "/Conflict";
  if (!testutil::fs::exists(conflict)) return false;
  // Each directory is tried because the name of the conflict copy is not assumed. The maps must be
  // equal, so a missing, extra or altered file fails, and so does a parent of the copy, whose keys
  // carry a longer prefix.
  for (auto& e : testutil::fs::recursive_directory_iterator(conflict)) {
    if (e.is_directory() && Checksums(e.path()) == kUserTree) return true;
  }
  return false;
}

void Prepare(const std::string& base, const Scenario& s) {
  Volume v(base);
  if (s.move) {
    testutil::WriteAll(v.Local("old/a.txt"), "same");
    v.Index("old/a.txt", "file", "clean", "same", testutil::MtimeNs(v.Local("old/a.txt")), "v1");
    ASSERT_TRUE(v.db().SQL().Exec("UPDATE file_index SET remote_etag = 'e1'").ok());
    v.Pending(MoveRow());
  } else {
    testutil::WriteAll(v.Local("docs/a.txt"), "alpha");
    testutil::WriteAll(v.Local("docs/sub/b.txt"), "beta");
    v.Pending(ConversionRow());
  }
}

RemoteDirectoryFunc NoRemoteDirectory() {
  return [](const base::Context&, const std::string&) -> base::Result<bool> { return false; };
}

// Shared by the child and the retry, so both apply the same row with the same remote content. The
// content is put again each time because each caller has its own Volume.
Outcome Apply(Volume& v, const Scenario& s) {
  v.fetcher().Put(s.move ? "new/a.txt" : "docs", {s.move ? "same" : "remote file"});
  Applier& a = v.Build({.remote_directory = NoRemoteDirectory()});
  return a.ApplyContext(Applier::WithSubtreeConversion(base::Context::Background()), s.move ? MoveRow() : ConversionRow());
}

constexpr const char* kChildEnv = "ORVEL_CONVERSION_CRASH_CHILD";

TEST(ConversionCrashTest, ChildProcess) {
  const char* env = std::getenv(kChildEnv);
  if (env == nullptr) GTEST_SKIP() << "runs only as the child of RecoveryAfterKillLosesNothing";
  std::string spec = env;
  // Only the first two spaces split, so the base path may hold spaces itself: "5 3 /tmp/a b" gives
  // descriptor 5, scenario 3 and base "/tmp/a b".
  size_t a = spec.find(' '), b = spec.find(' ', a + 1);
  g_report = std::stoi(spec.substr(0, a));
  const Scenario s = Scenarios()[std::stoul(spec.substr(a + 1, b - a - 1))];
  const std::string base = spec.substr(b + 1);
  g_stop = s.stop;
  base::SetFailpointHook(StopHere);
  Volume v(base);
  Outcome out = Apply(v, s);
  // Reached only when the failpoint was never hit; either letter differs from the 'h' the parent
  // expects and fails the scenario.
  char c = out.err ? 'e' : 'd';
  (void)!::write(g_report, &c, 1);
  ::_exit(0);
}

TEST(ConversionCrashTest, RecoveryAfterKillLosesNothing) {
  const std::vector<Scenario> scenarios = Scenarios();
  for (size_t i = 0; i < scenarios.size(); ++i) {
    const Scenario& s = scenarios[i];
    SCOPED_TRACE(s.name);
    const std::string base = Volume::NewBase();
    Prepare(base, s);

    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // The pipe's write end is not close-on-exec, so its number still names the same pipe in the
    // child after execve.
    const std::string var =
        std::string(kChildEnv) + "=" + std::to_string(report[1]) + " " + std::to_string(i) + " " + base;
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(const_cast<char*>(var.c_str()));
    envp.push_back(nullptr);
    char arg0[] = "drive_applier_test";
    char arg1[] = "--gtest_filter=ConversionCrashTest.ChildProcess";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      ::execve("/proc/self/exe", argv, envp.data());
      ::_exit(127);
    }
    ::close(report[1]);
    char c = 0;
    // Blocks until the child reports or dies. The parent has closed its own write end, so a dead
    // child gives end of file, a return of 0, instead of a hang.
    EXPECT_EQ(::read(report[0], &c, 1), 1) << "the child died before it reported";
    ::close(report[0]);
    EXPECT_EQ(c, 'h') << "the child never reached " << s.stop;
    ::kill(child, SIGKILL);
    // Waiting for the killed child ensures that it has released its files and locks before the
    // volume is opened again.
    int status = 0;
    ::waitpid(child, &status, 0);

    {
      Volume v(base);
      const base::Context bg = base::Context::Background();
      dao::PendingApplyDAO applies(v.db());
      auto records = applies.DirectoryConversions(bg, "7");
      ASSERT_TRUE(records.ok()) << records.error().text();
      EXPECT_EQ(int(records->size()), s.want_records);
      Applier& a = v.Build({.remote_directory = NoRemoteDirectory()});
      // Runs zero times where no record was left, as after a kill at "deciding"; the row then
      // waits for the retry below.
      for (const auto& rec : *records) {
        base::Error err = a.RecoverDirectoryConversion(bg, rec);
        EXPECT_FALSE(err) << err.text();
      }
      EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM directory_file_conversions"), 0);
      EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM pending_applies"), s.want_rows_after_recovery);
      const auto writes = v.Writes();
      EXPECT_EQ(std::count(writes.begin(), writes.end(), "recovered docs"), s.want_recovered_commit ? 1 : 0);
      if (!s.move) EXPECT_TRUE(UserTreeWhole(v)) << "the user's directory is not whole after the restart";

      // With no row left, the commit happened before the kill or during recovery, and the checks
      // below must hold without a retry.
      if (s.want_rows_after_recovery > 0) {
        Outcome out = Apply(v, s);
        ASSERT_FALSE(out.err) << out.err.text();
        EXPECT_TRUE(out.result.Done) << out.result.Reason;
      }
      EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM pending_applies"), 0);
      EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM directory_file_conversions"), 0);
      if (s.move) {
        EXPECT_EQ(testutil::ReadAll(v.Local("new/a.txt")), "same");
        EXPECT_EQ(v.Index()["new/a.txt"], "file clean");
      } else {
        EXPECT_EQ(testutil::ReadAll(v.Local("docs")), "remote file");
        EXPECT_EQ(v.Index()["docs"], "file clean");
        // "docs" is a file by now, so the tree can only be found under Conflict.
        EXPECT_TRUE(UserTreeWhole(v)) << "the user's directory was lost";
      }
    }
    Volume cleanup(base, true);
  }
}

}  // namespace
}  // namespace conversion_crash
}  // namespace orveldrive::applier
