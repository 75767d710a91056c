// A volume's core killed between an object write and its ledger commit:
// the next run finds the write by its client op id and commits it.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/failpoint.h"
#include "orvel-drive/client/core/wiring/pipeline.h"
#include "orvel-drive/client/internal/store/dao/file_index.h"
#include "orvel-drive/client/internal/store/test_util.h"
#include "testing/fake_object_service/fake_object_service.h"
#include "testing/selfexec/selfexec.h"

namespace orveldrive::wiring {
namespace {

namespace fs = std::filesystem;
using fake_object_service::FakeObjectService;

// Id 42 has to match the VolumeID "42" set in Open, and "vol" the bucket added there; any other id
// is answered as not found.
class OneMount final : public driveapi::VolumeNameResolver {
 public:
  std::pair<std::string, bool> VolumeName(int64_t id) override {
    if (id == 42) return {"vol", true};
    return {"", false};
  }
};

// The condition is tested before the clock, so one that already holds returns true without a
// sleep. The limit is looked at only between calls.
bool WaitFor(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Members are destroyed in reverse order, so this reference to the runner is dropped before the
// ledger that Deps hands over as a raw pointer.
struct Volume {
  std::unique_ptr<store::DB> db;
  std::shared_ptr<FakeObjectService> svc;
  std::shared_ptr<VolumeRunner> runner;
};

// The killed process and the recovering one both build their volume here. Given the same base they
// share core.db and objects.json, which carry the state across the kill.
Volume Open(const std::string& base) {
  Volume v;
  v.db = store::testutil::MustOpen(base + "/core.db");
  v.svc = std::make_shared<FakeObjectService>(base + "/objects.json");
  v.svc->AddBucket("vol");
  auto drive = driveapi::New();
  drive->BindVolumeNameResolver(std::make_shared<OneMount>());
  drive->Bind(v.svc);
  Deps d;
  d.DB = v.db.get();
  d.Drive = drive;
  d.Policy = runtimepolicy::NewStore();
  coordinator::VolumeInfo info;
  info.VolumeID = "42";
  info.VolumeName = "vol";
  info.LocalRoot = base + "/sync/vol";
  auto r = NewVolumeRunner(info, info.LocalRoot, d);
  EXPECT_TRUE(r.ok()) << r.error().text();
  if (r.ok()) v.runner = *r;
  return v;
}

// SIGKILL cannot be caught, so no destructor or exit handler gets to tidy the ledger. Other
// failpoints pass through untouched.
void KillAfterTransfer(std::string_view name) {
  if (name == "syncer.upload.transferred") ::kill(::getpid(), SIGKILL);
}

TEST(VolumeCrash, OwnWriteBeforeTheCommitIsRecoveredByItsOpID) {
  // Only the spawned process has this value; it reruns the same test and takes this branch, while
  // the parent goes on below.
  if (auto base = selfexec::ChildValue("ORVEL_WIRING_CRASH_BASE")) {
    Volume v = Open(*base);
    base::SetFailpointHook(&KillAfterTransfer);
    (void)v.runner->Run(base::Context::Background());
    // A normal exit makes WIFSIGNALED false in the parent, so a run that returns fails the test
    // there.
    _exit(3);  // never: the failpoint kills the process
  }
  char tmpl[] = "/tmp/orvel-wiring-crash-XXXXXX";
  const std::string base = mkdtemp(tmpl);
  const std::string root = base + "/sync/vol";
  fs::create_directories(root);
  std::ofstream(root + "/report.txt") << "quarterly numbers";
  auto pid = selfexec::SpawnCurrentTest({{"ORVEL_WIRING_CRASH_BASE", base}});
  ASSERT_TRUE(pid.ok()) << pid.error().text();
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

  {
    // The write landed; the ledger still holds the intent, no clean row.
    FakeObjectService after(base + "/objects.json");
    ASSERT_EQ(after.History("vol", "report.txt").size(), 1u);
    auto db = store::testutil::MustOpen(base + "/core.db");
    auto row = dao::FileIndexDAO(*db).Get("42", "report.txt");
    EXPECT_TRUE(!row.ok() || row->State != "clean");
    (void)db->Close();
  }

  Volume v = Open(base);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([&, ctx = ctx] { (void)v.runner->Run(ctx); });
  dao::FileIndexDAO index(*v.db);
  // The outcome is kept and asserted only after the join: an ASSERT returning here would destroy a
  // joinable thread, which terminates the process.
  const bool committed = WaitFor([&] {
    auto row = index.Get("42", "report.txt");
    return row.ok() && row->State == "clean";
  });
  cancel();
  t.join();
  ASSERT_TRUE(committed) << "the recovered upload was never committed";
  auto versions = v.svc->History("vol", "report.txt");
  ASSERT_EQ(versions.size(), 1u);  // no second object version
  // PutFile can finish without a put when its guard's Head shows this op id, the same 17 bytes of
  // length and, if the head carries one, an equal CRC-64.
  EXPECT_EQ(v.svc->CountCalls("put"), 0);
  auto row = index.Get("42", "report.txt");
  EXPECT_EQ(row->RemoteVersionID.value_or(""), versions[0].VersionID);
  // No conflict copy anywhere.
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(base + "/sync")) {
    // Whatever lies beneath a .orvel-drive folder is left out of the comparison.
    if (e.is_regular_file() && e.path().string().find("/.orvel-drive/") == std::string::npos) {
      files.push_back(fs::relative(e.path(), base + "/sync").string());
    }
  }
  EXPECT_EQ(files, std::vector<std::string>{"vol/report.txt"});
  (void)v.db->Close();
  fs::remove_all(base);
}

}  // namespace
}  // namespace orveldrive::wiring
