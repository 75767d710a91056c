// Start-up of the real program: each fatal step made to fail ends it with
// its one error line and status 1; the warning steps let it start; the run
// mode is "core-only" only when spelled exactly so; every drive method is
// served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "orvel-drive/client/cmd/orveldrive-core/program_test_util.h"
#include "orvel-drive/client/cmd/orveldrive-core/proxy_setup.h"
#include "orvel-drive/client/internal/store/test_util.h"
#include "testing/fake_backend/proxy_routes.h"
#include "testing/fake_heartbeat/fake_heartbeat.h"

namespace orveldrive::corecmd {
namespace {

namespace fs = std::filesystem;
using programtest::CoreProcess;
using programtest::Messages;

// Starts the real binary against a temporary folder and a fake backend, then judges it by its exit
// status, its log and the files it leaves.
class StartupProgramTest : public ::testing::Test {
 protected:
  // The environment of a core-only start on a fresh data folder.
  CoreProcess::Env BaseEnv() const {
    // Returned by value, so a case can change or erase entries without affecting the next one.
    // Port 0 leaves the choice to the system, which avoids clashes between runs.
    return {{"CWD", dir_.path()},
            {"DEFAULT_WORKSPACE", dir_.File("ws")},
            {"USER_ID", "12"},
            {"ACCOUNT_ID", "34"},
            {"ORVEL_DRIVE_MODE", "core-only"},
            {"ORVEL_DRIVE_PORT", "0"},
            {"ORVEL_DRIVE_QUON_BASE_URL", backend_.BaseURL()},
            {"HOME", dir_.path()},
            {"PATH", "/usr/bin:/bin"}};
  }
  // The log goes to core.log in the temporary folder; a non-empty wrapper is a command that
  // launches the program, as used below to drop privileges.
  bool Start(const CoreProcess::Env& env, const std::vector<std::string>& wrapper = {}) {
    return core_.Start(ORVELDRIVE_CORE_BIN, env, dir_.File("core.log"), wrapper);
  }
  std::string SyncRoot() const { return dir_.File("ws") + "/Drive"; }

  // Declared first and so destroyed last: the process object and the backend go before the folder
  // they were given paths in or served.
  store::testutil::TempDir dir_;
  fake_heartbeat::Server backend_;
  CoreProcess core_;
};

// A listening socket on a free loopback port, closed with the object.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The address was zeroed, so bind asks for port 0 and the kernel picks a free one, which
    // getsockname then reads back. If a call fails, port_ stays 0, and the test asserts against
    // that.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~TakenPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(StartupProgramTest, AFailingFatalStepEndsTheProcessWithItsOneErrorLine) {
  TakenPort taken;
  ASSERT_NE(taken.port(), 0);
  const std::string port = std::to_string(taken.port());
  struct Case {
    std::string name;
    std::function<void(CoreProcess::Env&)> arrange;
    std::string error;    // the one error line's message
    std::string warning;  // the start of a warning before it, if any
    bool unprivileged = false;  // run as an unprivileged user when root
  };
  // The ledger folder is named after the user and account ids of BaseEnv, 12 and 34.
  const std::string accounts = dir_.path() + "/orvel-drive/accounts/12_34";
  const std::vector<Case> cases = {
      {"the ledger folder cannot be made",
       [&](CoreProcess::Env&) { std::ofstream(dir_.File("orvel-drive")) << "a file, not a folder"; },
       "[core] open local ledger failed: store: init schema: unable to open database file",
       "[core] mkdir db dir failed: "},
      {"the ledger folder is not writable",
       [&](CoreProcess::Env&) {
         // The folder has to exist before its write permission is taken away. Mode 0555 still lets
         // the program enter it but not create core.db, while 0755 on the temporary folder lets
         // another user pass through.
         fs::create_directories(accounts);
         fs::permissions(dir_.path(), fs::perms(0755));
         fs::permissions(accounts, fs::perms(0555));
       },
       "[core] open local ledger failed: store: init schema: unable to open database file", "", true},
      {"the ledger is not a database",
       [&](CoreProcess::Env&) {
         // The file exists and can be opened, but it does not begin with the SQLite header, so the
         // failure comes from reading the schema rather than from opening the file.
         fs::create_directories(accounts);
         std::ofstream(accounts + "/core.db") << std::string(8192, 'x');
       },
       "[core] open local ledger failed: store: init schema: file is not a database"},
      {"the port is taken", [&](CoreProcess::Env& env) { env["ORVEL_DRIVE_PORT"] = port; },
       "[core] start rpc server failed: rpc: listen 127.0.0.1:" + port + ": listen tcp 127.0.0.1:" + port +
           ": bind: Address already in use"},
      {"the coordinator cannot start: the backend refuses the volume list",
       [&](CoreProcess::Env& env) {
         // Full mode is needed because a core-only start uses local volume bindings and would not
         // ask the backend for the list.
         env["ORVEL_DRIVE_MODE"] = "full";
         backend_.backend().Handle(std::string(fake_backend::kVolumesListPath),
                                   [](const fake_backend::Recorded&) { return fake_backend::Answer::Status(403); });
       },
       "[core] start coordinator failed: coordinator: list volumes: coordinator: remote access denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case leaves this folder at 0555, where an ordinary user could not delete entries.
    // When orvel-drive is a plain file, as after the first case, the path does not exist and the
    // call is skipped.
    if (fs::exists(accounts)) fs::permissions(accounts, fs::perms(0755));
    fs::remove_all(dir_.File("orvel-drive"));
    fs::remove(dir_.File("orvel-drive"));
    // Without the old log, the count of error lines below covers this run alone.
    fs::remove(dir_.File("core.log"));
    CoreProcess::Env env = BaseEnv();
    c.arrange(env);
    // Root ignores permissions: the unprivileged run drops to nobody.
    std::vector<std::string> wrapper;
    // A test already running without root privileges is stopped by the folder's mode as it is and
    // needs no wrapper.
    if (c.unprivileged && ::geteuid() == 0) {
      wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    ASSERT_TRUE(Start(env, wrapper));
    EXPECT_EQ(core_.WaitExit(), 1) << core_.Log();
    const std::vector<std::string> errors = Messages(core_.Log(), "ERROR");
    ASSERT_FALSE(errors.empty()) << core_.Log();
    // Together with the size check this demands exactly one error line; comparing the last one
    // first gives the more useful message when there are several.
    EXPECT_EQ(errors.back(), c.error) << core_.Log();
    EXPECT_EQ(errors.size(), 1u) << core_.Log();
    // A fatal step must end the program before it ever reports itself ready.
    EXPECT_EQ(core_.Log().find("initialized and ready"), std::string::npos);
    if (!c.warning.empty()) {
      const std::vector<std::string> warnings = Messages(core_.Log(), "WARN");
      // rfind with position 0 matches only at the start of the message, so the path and system
      // error that follow the fixed prefix need not be spelled out.
      EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                              [&](const std::string& w) { return w.rfind(c.warning, 0) == 0; }))
          << core_.Log();
    }
  }
}

// Each case must still reach the ready line, log the listed warnings, create its ledger in the
// expected place and stop with status 0. Further warnings are tolerated, errors are not.
TEST_F(StartupProgramTest, WarningStepsLetStartUpGoOn) {
  struct Case {
    std::string name;
    std::function<void(CoreProcess::Env&)> arrange;
    std::vector<std::string> warnings;  // messages, each whole
    std::string ledger;                 // where the ledger is then
  };
  const std::string own_ledger = dir_.path() + "/orvel-drive/accounts/12_34/core.db";
  const std::vector<Case> cases = {
      {"no CWD", [](CoreProcess::Env& env) { env.erase("CWD"); },
       {"[core] CWD not set, account store falls back under sync root (debug only)"},
       SyncRoot() + "/orvel-drive/accounts/12_34/core.db"},
      {"the sync root cannot be made",
       [&](CoreProcess::Env& env) {
         // A plain file stands where the workspace folder should be, so creating or opening Drive
         // below it fails with "Not a directory". Two steps meet this, hence two warnings.
         std::ofstream(dir_.File("plain")) << "a file";
         env["DEFAULT_WORKSPACE"] = dir_.File("plain");
       },
       {"[core] initial sync root prepare failed; coordinator will hold sync safely: mkdir " + dir_.File("plain") +
            "/Drive: Not a directory",
        "[core] reserve conflict root failed; conflict backups unavailable: applier: open local fs root \"" +
            dir_.File("plain") + "/Drive\": open " + dir_.File("plain") + "/Drive: Not a directory"},
       own_ledger},
      {"every conflict folder name is taken",
       [&](CoreProcess::Env&) {
         // Occupies "Conflict" and "Conflict (1)" to "Conflict (99)", 100 names in all, so the
         // search for a free folder name runs out.
         fs::create_directories(SyncRoot());
         std::ofstream(SyncRoot() + "/Conflict") << "x";
         for (int i = 1; i <= 99; ++i) std::ofstream(SyncRoot() + "/Conflict (" + std::to_string(i) + ")") << "x";
       },
       {"[core] reserve conflict root failed; conflict backups unavailable: no safe conflict backup directory "
        "available"},
       own_ledger},
      {"bad environment values",
       [](CoreProcess::Env& env) {
         // The leading space makes the user id invalid. It is ignored and counts as 0, while the
         // account id stays valid, which is why this case expects its ledger under 0_34.
         env["USER_ID"] = " 12";
         env["ORVEL_DRIVE_PORT"] = "abc";
         // This value and the three after it are well-formed numbers or durations, so they show
         // that the range is checked as well as the syntax.
         env["ORVEL_DRIVE_SQLITE_READ_POOL_SIZE"] = "5";
         env["ORVEL_DRIVE_SYNC_HISTORY_RETENTION_MAX_PER_VOLUME"] = "0";
         env["ORVEL_DRIVE_SYNC_HISTORY_RETENTION_MAX_AGE"] = "-1h";
         env["ORVEL_DRIVE_AUDIT_INTERVAL"] = "-5s";
       },
       {"[core] invalid USER_ID=\" 12\", ignoring", "[core] invalid ORVEL_DRIVE_PORT=\"abc\", fallback to system-assigned port",
        "[core] invalid ORVEL_DRIVE_SQLITE_READ_POOL_SIZE=\"5\"; keeping default SQLite reader count=1",
        "[core] invalid ORVEL_DRIVE_SYNC_HISTORY_RETENTION_MAX_PER_VOLUME=\"0\"; using default 10000",
        "[core] invalid ORVEL_DRIVE_SYNC_HISTORY_RETENTION_MAX_AGE=\"-1h\"; using default 24h0m0s",
        "[core] invalid ORVEL_DRIVE_AUDIT_INTERVAL=\"-5s\", ignoring"},
       dir_.path() + "/orvel-drive/accounts/0_34/core.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.File("orvel-drive"));
    // Needed between cases: the names taken in the conflict case would otherwise make the next
    // start fail to reserve its folder too.
    fs::remove_all(dir_.File("ws"));
    fs::remove(dir_.File("plain"));
    fs::remove(dir_.File("core.log"));
    CoreProcess::Env env = BaseEnv();
    c.arrange(env);
    ASSERT_TRUE(Start(env));
    ASSERT_TRUE(core_.WaitForLog("[core] initialized and ready")) << core_.Log();
    const std::vector<std::string> warnings = Messages(core_.Log(), "WARN");
    for (const std::string& w : c.warnings) {
      EXPECT_NE(std::find(warnings.begin(), warnings.end(), w), warnings.end()) << w << "\n" << core_.Log();
    }
    // The ledger folders were removed before the start, so a file found here was made by this run.
    EXPECT_TRUE(fs::exists(c.ledger)) << c.ledger;
    // Stopping comes before the error check, so errors logged during shutdown are caught as well.
    EXPECT_EQ(core_.Terminate(), 0) << core_.Log();
    EXPECT_TRUE(Messages(core_.Log(), "ERROR").empty()) << core_.Log();
  }
}

// Any other spelling, including different case, a leading space or an empty value, selects full
// mode rather than being refused.
TEST_F(StartupProgramTest, OnlyTheExactWordSelectsCoreOnly) {
  struct Case {
    std::string value;
    bool core_only;
  };
  for (const Case& c : std::vector<Case>{{"core-only", true}, {"Core-Only", false}, {"CORE-ONLY", false},
                                         {" core-only", false}, {"", false}}) {
    SCOPED_TRACE("ORVEL_DRIVE_MODE=\"" + c.value + "\"");
    fs::remove(dir_.File("core.log"));
    CoreProcess::Env env = BaseEnv();
    env["ORVEL_DRIVE_MODE"] = c.value;
    // Full mode starts the proxy, whose configuration does not validate with an empty device id.
    env["DEVICE_ID"] = "dev-1";
    ASSERT_TRUE(Start(env));
    ASSERT_TRUE(core_.WaitForLog("[core] initialized and ready")) << core_.Log();
    const std::string log = core_.Log();
    const std::string mode = c.core_only ? "core-only" : "full";
    // The space before "mode=" and the " rpc=" after the value pin the whole word, so a longer
    // mode name would not match.
    EXPECT_NE(log.find(" mode=" + mode + " rpc="), std::string::npos) << log;
    EXPECT_NE(log.find(c.core_only ? "proxy_enabled=false" : "proxy_enabled=true"), std::string::npos) << log;
    // Comparing two booleans checks both directions at once: the line must appear in core-only
    // mode and must be missing in full mode.
    EXPECT_EQ(log.find("[core] ORVEL_DRIVE_MODE=core-only: backend proxy and heartbeat disabled") != std::string::npos,
              c.core_only)
        << log;
    EXPECT_EQ(log.find("[core] ORVEL_DRIVE_MODE=core-only: using local volume bindings (debug only)") !=
                  std::string::npos,
              c.core_only)
        << log;
    // The opposite of the two checks above: the subscription gate belongs to full mode only.
    EXPECT_EQ(log.find("[core] device subscription gate enabled") != std::string::npos, !c.core_only) << log;
    EXPECT_EQ(core_.Terminate(), 0) << core_.Log();
  }
}

TEST_F(StartupProgramTest, EveryDriveMethodIsServed) {
  if (!programtest::HasTool("curl")) GTEST_SKIP() << "needs curl";
  ASSERT_TRUE(Start(BaseEnv()));
  ASSERT_TRUE(core_.WaitForLog("[core] initialized and ready")) << core_.Log();
  // drive.shutdown is left out of this list because it ends the process; it is called last, on its
  // own.
  for (const char* method :
       {"drive.healthCheck", "drive.getVolumeStatus", "drive.getFileSyncStatus", "drive.listFileSyncStatus",
        "drive.listSyncStatus", "drive.listSyncHistory", "drive.listSyncFailures", "drive.getConflictInfo",
        "drive.updateSession", "drive.getDeviceSyncStatus", "drive.setDeviceSync", "drive.getVolumeSyncStatus",
        "drive.batchGetVolumeSyncStatus", "drive.setVolumeSync", "drive.batchSetVolumeSync",
        "drive.retrySyncFailures", "drive.listVolumeArchives", "drive.deleteVolumeArchive"}) {
    SCOPED_TRACE(method);
    const std::string answer = core_.Call(method);
    EXPECT_FALSE(answer.empty());
    // -32601 is the JSON-RPC code for an unknown method. The calls carry no parameters, so another
    // error, such as one about a missing argument, still proves that the method is registered.
    EXPECT_EQ(answer.find("-32601"), std::string::npos) << answer;
  }
  // The conflict folder reserved at start-up.
  EXPECT_EQ(core_.Call("drive.getConflictInfo"),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"conflictPath\":\"" + SyncRoot() + "/Conflict\"}}\n");
  EXPECT_TRUE(fs::is_directory(SyncRoot() + "/Conflict"));
  // The request must be answered before the process goes, and the exit status must then be 0, as
  // for a normal stop.
  EXPECT_NE(core_.Call("drive.shutdown", "{\"reason\":\"test\"}").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(core_.WaitExit(), 0) << core_.Log();
}

// The program has no way to hand the proxy an unusable configuration (the
// base URL has a default, the device id is resolved first, upstream
// headers are dropped), so the validation is shown on the start routine.
TEST(StartProxyTest, AConfigurationThatFailsValidationIsTheError) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Result<std::shared_ptr<proxy::Proxy>> started = StartProxy(ctx, ProxyStartConfig{.device_id = ""});
  ASSERT_FALSE(started.ok());
  // The text begins with the proxy's own prefix, so the start routine hands the validation error
  // on without adding words of its own.
  EXPECT_EQ(started.error().text(), "proxy: DeviceID required (ORVELDRIVE_DEVICE_ID): 设备 ID 需由宿主注入");
  cancel();
}

}  // namespace
}  // namespace orveldrive::corecmd
