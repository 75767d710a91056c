/*
 * Checks the environment readers and the derived paths against the real process environment,
 * comparing both the returned value and the warning that was logged. The fixture swaps the
 * logger's output for an in-memory writer and remembers the names it touches, so that TearDown can
 * unset them. One test walks a table of single-variable cases, the other builds paths inside a
 * temporary directory. Environment, log output and current directory belong to the whole process,
 * so these tests cannot run in parallel with others in one process.
 */
#include "orvel-drive/client/cmd/orveldrive-core/env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/io.h"
#include "base/text.h"
#include "orvel-drive/client/cmd/orveldrive-core/app.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/db.h"

namespace orveldrive::corecmd {
namespace {

// Collects log output in memory. The mutex lets a writer on another thread append while the test
// takes the text.
class Capture : public base::Writer {
 public:
  base::Error Write(std::string_view p) override {
    std::lock_guard lock(mu_);
    text_ += p;
    return {};
  }
  std::string Take() {
    std::lock_guard lock(mu_);
    // Returns the text and empties the buffer in one step, so each Take sees only what was logged
    // since the previous one.
    return std::exchange(text_, "");
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Puts a fresh Capture behind the logger for each test and undoes both the redirection and the
// variables afterwards.
class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<Capture>();
    logs::SetOutput(capture_);
  }
  void TearDown() override {
    // The empty deleter is required: StderrWriter hands out an object this pointer does not own,
    // so it must not delete it.
    logs::SetOutput(std::shared_ptr<base::Writer>(&base::StderrWriter(), [](base::Writer*) {}));
    for (const std::string& name : set_) ::unsetenv(name.c_str());
  }
  // A nullopt unsets the variable, which is different from setting it to "".
  void Set(std::string_view name, std::optional<std::string> value) {
    // The name is recorded even when the call unsets it. Repeated names do no harm, because
    // unsetenv on a missing variable does nothing.
    set_.emplace_back(name);
    if (value) {
      ::setenv(std::string(name).c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(std::string(name).c_str());
    }
  }
  std::shared_ptr<Capture> capture_;
  std::vector<std::string> set_;
};

// The log text of a warning line, as the logger quotes it.
std::string WarnLine(std::string_view msg) { return "level=WARN msg=" + base::Quote(msg); }

// Each row holds one variable, its value, the reader to call, the result as text and the expected
// warning. Turning results into text lets integers, durations, flags and modes share one table.
TEST_F(EnvTest, ReadersTable) {
  struct Case {
    std::string_view name;
    std::optional<std::string> value;
    std::function<std::string()> read;
    std::string want;
    std::string warning;  // empty: none
  };
  // The outer lambda fixes the variable name and returns the reader. The inner one captures n by
  // value, since it runs after the outer call has returned.
  auto i64 = [](std::string_view n) { return [n] { return std::to_string(ReadInt64Env(n)); }; };
  auto dur = [](std::string_view n) { return [n] { return base::FormatDuration(ReadDurationEnv(n)); }; };
  auto port = [] { return std::to_string(ReadPortEnv()); };
  auto pool = [] { return std::to_string(ReadSQLiteReadPoolSizeEnv()); };
  auto per_volume = [] { return std::to_string(ReadHistoryRetentionEnv().MaxPerVolume); };
  auto max_age = [] { return base::FormatDuration(ReadHistoryRetentionEnv().MaxAge); };
  auto truthy = [] { return std::string(EnvTruthy(kEnvFakeUpload) ? "on" : "off"); };
  auto mode = [] { return RunMode(); };
  // The rows sit on the edges of the ranges: 65535 passes and 65536 fails for the port,
  // 9223372036854775808 is one above the int64_t maximum, and "0s" is valid for an audit interval
  // but not for the history age. Padded values show which readers trim: " 25 " is accepted as a
  // history limit, " 12" is refused as a user ID.
  const Case cases[] = {
      {kEnvUserID, "12", i64(kEnvUserID), "12", ""},
      {kEnvUserID, "-7", i64(kEnvUserID), "-7", ""},
      {kEnvUserID, std::nullopt, i64(kEnvUserID), "0", ""},
      {kEnvUserID, " 12", i64(kEnvUserID), "0", R"([core] invalid USER_ID=" 12", ignoring)"},
      {kEnvAccountID, "9223372036854775808", i64(kEnvAccountID), "0",
       R"([core] invalid ACCOUNT_ID="9223372036854775808", ignoring)"},
      {kEnvPort, "65535", port, "65535", ""},
      {kEnvPort, "65536", port, "0", R"([core] invalid ORVEL_DRIVE_PORT="65536", fallback to system-assigned port)"},
      {kEnvPort, "-1", port, "0", R"([core] invalid ORVEL_DRIVE_PORT="-1", fallback to system-assigned port)"},
      {kEnvPort, "abc", port, "0", R"([core] invalid ORVEL_DRIVE_PORT="abc", fallback to system-assigned port)"},
      {kEnvPort, std::nullopt, port, "0", "[core] ORVEL_DRIVE_PORT not set, fallback to system-assigned port (debug only)"},
      {kEnvReadPoolSize, " 0 ", pool, "0", ""},
      {kEnvReadPoolSize, std::nullopt, pool, "1", ""},
      {kEnvReadPoolSize, "5", pool, "1",
       R"([core] invalid ORVEL_DRIVE_SQLITE_READ_POOL_SIZE="5"; keeping default SQLite reader count=1)"},
      {kEnvHistoryMaxPerVolume, " 25 ", per_volume, "25", ""},
      {kEnvHistoryMaxPerVolume, "0", per_volume, "10000",
       R"([core] invalid ORVEL_DRIVE_SYNC_HISTORY_RETENTION_MAX_PER_VOLUME="0"; using default 10000)"},
      {kEnvHistoryMaxAge, "1h30m", max_age, "1h30m0s", ""},
      {kEnvHistoryMaxAge, "0s", max_age, "24h0m0s",
       R"([core] invalid ORVEL_DRIVE_SYNC_HISTORY_RETENTION_MAX_AGE="0s"; using default 24h0m0s)"},
      {kEnvHistoryMaxAge, "-1h", max_age, "24h0m0s",
       R"([core] invalid ORVEL_DRIVE_SYNC_HISTORY_RETENTION_MAX_AGE="-1h"; using default 24h0m0s)"},
      {kEnvAuditInterval, "0s", dur(kEnvAuditInterval), "0s", ""},
      {kEnvAuditInterval, "1.5s", dur(kEnvAuditInterval), "1.5s", ""},
      {kEnvAuditInterval, "-5s", dur(kEnvAuditInterval), "0s", R"([core] invalid ORVEL_DRIVE_AUDIT_INTERVAL="-5s", ignoring)"},
      {kEnvAuditCooldown, " 5s", dur(kEnvAuditCooldown), "0s", R"([core] invalid ORVEL_DRIVE_AUDIT_COOLDOWN=" 5s", ignoring)"},
      {kEnvFakeUpload, " TRUE ", truthy, "on", ""},
      {kEnvFakeUpload, "yes", truthy, "on", ""},
      {kEnvFakeUpload, "2", truthy, "off", ""},
      {kEnvMode, "core-only", mode, "core-only", ""},
      {kEnvMode, "Core-Only", mode, "full", ""},
      {kEnvMode, " core-only", mode, "full", ""},
      {kEnvMode, std::nullopt, mode, "full", ""},
  };
  for (const Case& c : cases) {
    Set(c.name, c.value);
    // The read happens here, once, so the log taken next holds just this row's output.
    EXPECT_EQ(c.read(), c.want) << c.name << "=" << c.value.value_or("<unset>");
    std::string log = capture_->Take();
    if (c.warning.empty()) {
      // An empty expectation means silence, so an unexpected warning on a valid value fails the
      // row.
      EXPECT_EQ(log, "") << c.name;
    } else {
      // A substring search, because the line may carry other fields around the level and message.
      EXPECT_NE(log.find(WarnLine(c.warning)), std::string::npos) << log;
    }
    // Clears the variable before the next row, so that a value cannot leak into a later case.
    Set(c.name, std::nullopt);
  }
}

// Follows the paths in the order they are derived, from sync root to store base to database file,
// and then checks the backend URL.
TEST_F(EnvTest, DerivedPaths) {
  namespace fs = std::filesystem;
  // The process ID in the name keeps test processes running at the same time apart, and remove_all
  // clears what an earlier run with the same ID left.
  fs::path tmp = fs::temp_directory_path() / ("corecmd-env-" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  fs::path old = fs::current_path();
  // The relative workspace "work" below resolves against the current directory, so that has to be
  // the temporary one.
  fs::current_path(tmp);

  Set(kEnvDefaultWorkspace, "work");
  EXPECT_EQ(*SyncRootPath(), (tmp / "work" / "Drive").string());
  Set(kEnvDefaultWorkspace, std::nullopt);
  Set("HOME", "/home/someone");
  EXPECT_EQ(*SyncRootPath(), "/home/someone/Orvel/Drive");
  EXPECT_NE(capture_->Take().find("DEFAULT_WORKSPACE not set, using default sync root (debug only)"), std::string::npos);
  // Set but empty, which must fail in the same way as a missing HOME.
  Set("HOME", "");
  base::Result<std::string> none = SyncRootPath();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "pathmap: resolve home dir: $HOME is not defined");

  const std::string root = (tmp / "Drive").string();
  Set(kEnvCWD, std::nullopt);
  std::string base = AccountStoreBaseDir(root);
  EXPECT_EQ(base, root);
  EXPECT_NE(capture_->Take().find("CWD not set, account store falls back under sync root (debug only)"), std::string::npos);
  EXPECT_EQ(DBPath(base, 12, 34), root + "/orvel-drive/accounts/12_34/core.db");
  // Shows that DBPath creates the directory as a side effect; core.db itself is not created by it.
  EXPECT_TRUE(fs::is_directory(root + "/orvel-drive/accounts/12_34"));
  EXPECT_EQ(AccountSwitchStatePath(base), root + "/orvel-drive/last_sync_account.json");
  // A directory that cannot be made is only a warning; the open then fails.
  std::ofstream((tmp / "file").string()) << "x";
  // Empties the capture, so the search below can match only the warning from the next DBPath call.
  capture_->Take();
  // The base is a regular file, so no directory can be made under it. The path still comes back in
  // full, and the warning names the first directory that failed, "file/orvel-drive", not the
  // deepest one.
  EXPECT_EQ(DBPath((tmp / "file").string(), 1, 2), (tmp / "file/orvel-drive/accounts/1_2/core.db").string());
  EXPECT_NE(capture_->Take().find(WarnLine("[core] mkdir db dir failed: mkdir " + (tmp / "file/orvel-drive").string() +
                                           ": Not a directory")),
            std::string::npos);
  Set(kEnvCWD, "/data");
  // With CWD set, the sync root argument is ignored.
  EXPECT_EQ(AccountStoreBaseDir(root), "/data");

  Set(kEnvBackendBaseURL, "  https://example.test/ ");
  EXPECT_EQ(BackendBaseURL(), "https://example.test/");
  Set(kEnvBackendBaseURL, "");
  EXPECT_EQ(BackendBaseURL(), kDefaultBackendBaseURL);

  // The old directory is restored before the temporary one is removed, so the process is not left
  // in a deleted directory.
  fs::current_path(old);
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace orveldrive::corecmd
