// A process killed between the steps of an apply: the retry after the
// restart completes the row and no user byte is lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "base/failpoint.h"
#include "orvel-drive/client/core/applier/applier_test_util.h"

namespace orveldrive::applier {
namespace {

using testutil::Row;
using testutil::Volume;

using testutil::kPlan;

std::string g_stop;
int g_report = -1;

// Tells the parent where it stopped, then waits for the kill.
void StopHere(std::string_view name) {
  if (name != g_stop) return;
  char c = 'h';
  (void)!::write(g_report, &c, 1);
  for (;;) ::pause();
}

struct Scenario {
  std::string name;
  std::string stop;             // failpoint at which the child is killed
  std::string state;            // ledger state of the path before
  model::PendingApply row;
  std::string want_path;        // content at the path after the retry ("" : absent)
  Result want_retry;
  bool created_here = false;    // the local file is new here: no recorded version, its upsert a create
};

model::PendingApply Upsert() {
  auto r = Row("upsert", kPlan);
  r.ZorbVersionID = "v2";
  return r;
}

// The local version "mine" over a ledger that recorded "base".
void Prepare(const std::string& base, const Scenario& s) {
  Volume v(base);
  testutil::WriteAll(v.Local(kPlan), "mine");
  if (s.created_here) {
    v.Index(kPlan, "file", s.state, std::nullopt, std::nullopt, std::nullopt);
  } else {
    v.Index(kPlan, "file", s.state, "base", 1, "v1");
  }
  v.Upload(kPlan);
  v.Pending(s.row);
}

// Every content under the sync root (state folders left out).
std::multiset<std::string> Contents(Volume& v) {
  std::multiset<std::string> out;
  for (const auto& [path, content] : v.Disk()) {
    if (content != "<dir>") out.insert(content);
  }
  return out;
}

std::vector<Scenario> Scenarios() {
  return {
      {"upsert over a dirty file, killed after the backup", "applier.upsert.backed_up", "dirty", Upsert(), "new",
       {.Done = true, .Conflict = true, .Reason = "local version backed up to Conflict, followed remote"}},
      {"upsert over a dirty file, killed between replace and commit", "applier.upsert.replaced", "dirty", Upsert(),
       "new", {.Done = true, .Conflict = true, .Reason = "local version backed up to Conflict, followed remote"}},
      {"delete over a dirty file, killed after the backup", "applier.delete.backed_up", "dirty",
       Row("delete", kPlan), "",
       {.Done = true, .Conflict = true, .Reason = "local version backed up to Conflict, followed remote delete"}},
      {"delete over a dirty file, killed between removal and commit", "applier.delete.removed", "dirty",
       Row("delete", kPlan), "",
       {.Done = true, .Conflict = true, .Reason = "local version backed up to Conflict, followed remote delete"}},
      {"delete over an edited clean file, killed between removal and commit", "applier.delete.removed", "clean",
       Row("delete", kPlan), "", {.Done = true, .Reason = "delete applied (physical)"}},
      // The create stays queued: its write may still land at the path the
      // delete freed, and the upload stage looks for it.
      {"delete over a file new here, killed between removal and commit", "applier.delete.removed", "dirty",
       Row("delete", kPlan), "",
       {.Done = true, .Conflict = true, .Reason = "local version backed up to Conflict, followed remote delete"},
       true},
  };
}

constexpr const char* kChildEnv = "ORVEL_APPLIER_CRASH_CHILD";

// The child: a fresh process (started through exec, so no task or lock of
// the parent's threads is inherited) that applies the scenario's row until
// it is killed at the scenario's failpoint. Skipped when not started so.
TEST(ApplierCrashTest, ChildProcess) {
  const char* env = std::getenv(kChildEnv);
  if (env == nullptr) GTEST_SKIP() << "runs only as the child of RetryAfterKillCompletesWithoutLoss";
  std::string spec = env;  // "<report fd> <scenario index> <base dir>"
  size_t a = spec.find(' '), b = spec.find(' ', a + 1);
  g_report = std::stoi(spec.substr(0, a));
  const Scenario s = Scenarios()[std::stoul(spec.substr(a + 1, b - a - 1))];
  const std::string base = spec.substr(b + 1);
  g_stop = s.stop;
  base::SetFailpointHook(StopHere);
  Volume v(base);
  v.fetcher().Put(kPlan, {"new"});
  Outcome out = v.Build().ApplyContext(base::Context::Background(), s.row);
  char c = out.err ? 'e' : 'd';
  (void)!::write(g_report, &c, 1);
  ::_exit(0);
}

TEST(ApplierCrashTest, RetryAfterKillCompletesWithoutLoss) {
  const std::vector<Scenario> scenarios = Scenarios();
  for (size_t i = 0; i < scenarios.size(); ++i) {
    const Scenario& s = scenarios[i];
    SCOPED_TRACE(s.name);
    const std::string base = Volume::NewBase();
    Prepare(base, s);

    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // Everything the child needs is made before the fork: between fork and
    // exec it only calls what is safe there.
    const std::string var = std::string(kChildEnv) + "=" + std::to_string(report[1]) + " " + std::to_string(i) + " " + base;
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(const_cast<char*>(var.c_str()));
    envp.push_back(nullptr);
    char arg0[] = "drive_applier_test";
    char arg1[] = "--gtest_filter=ApplierCrashTest.ChildProcess";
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
    EXPECT_EQ(::read(report[0], &c, 1), 1) << "the child died before it reported";
    ::close(report[0]);
    EXPECT_EQ(c, 'h') << "the child never reached " << s.stop;
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    {
      Volume v(base);
      v.fetcher().Put(kPlan, {"new"});
      EXPECT_TRUE(Contents(v).count("mine")) << "the local version is gone after the kill";
      Outcome out = v.Build().ApplyContext(base::Context::Background(), s.row);
      ASSERT_FALSE(out.err) << out.err.text();
      EXPECT_EQ(out.result, s.want_retry) << out.result.Reason;
      EXPECT_EQ(testutil::fs::exists(v.Local(kPlan)) ? testutil::ReadAll(v.Local(kPlan)) : "", s.want_path);
      EXPECT_TRUE(Contents(v).count("mine")) << "the local version was lost";
      EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM pending_applies"), 0);
      EXPECT_EQ(testutil::Count(v.db(), "SELECT count(*) FROM pending_uploads"),
                s.state == "dirty" && !s.created_here ? 0 : 1);
      EXPECT_TRUE(!testutil::fs::exists(v.TmpDir()) || testutil::fs::is_empty(v.TmpDir()));
    }
    Volume cleanup(base, true);
  }
}

}  // namespace
}  // namespace orveldrive::applier
