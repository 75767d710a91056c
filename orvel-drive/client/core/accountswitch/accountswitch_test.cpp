/*
 * Runs the guard and the record functions against a real temporary directory, with a file layer
 * that records its calls and can fail a chosen one, and a writer that captures the log. MakeGuard
 * builds a new Guard over the shared path and file layer, so what one run passes to the next is
 * the record on disk, as after a restart. The tests check the record's text, the order of calls,
 * the log lines and what remains after a failure.
 */
#include "orvel-drive/client/core/accountswitch/accountswitch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/io.h"
#include "orvel-drive/client/internal/logs/logs.h"

namespace orveldrive::accountswitch {
namespace {

namespace fs = std::filesystem;

class Capture : public base::Writer {
 public:
  base::Error Write(std::string_view p) override {
    std::lock_guard lock(mu);
    text += p;
    return {};
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

// The disk, with every call recorded and one operation made to fail.
class RecordingOps : public FileOps {
 public:
  base::Error MkdirAll(const std::string& dir) override { return Do("mkdir " + dir, [&] { return DiskFileOps().MkdirAll(dir); }); }
  base::Error WriteSynced(const std::string& path, std::string_view data) override {
    return Do("write+fsync " + path, [&] { return DiskFileOps().WriteSynced(path, data); });
  }
  base::Error Rename(const std::string& from, const std::string& to) override {
    return Do("rename " + from + " " + to, [&] { return DiskFileOps().Rename(from, to); });
  }
  // Recorded as fsync while WriteSynced is recorded as write+fsync, so the prefix fsync fails the
  // directory flush alone.
  base::Error SyncDir(const std::string& dir) override { return Do("fsync " + dir, [&] { return DiskFileOps().SyncDir(dir); }); }
  void Remove(const std::string& path) override {
    calls.push_back("remove " + path);
    DiskFileOps().Remove(path);
  }

  std::string fail_prefix;  // the operation whose name starts with this fails
  std::vector<std::string> calls;

 private:
  // Records the call before deciding whether to fail it, so failed operations show up in calls
  // too. An empty prefix fails nothing.
  base::Error Do(std::string call, const std::function<base::Error()>& real) {
    calls.push_back(call);
    if (!fail_prefix.empty() && call.rfind(fail_prefix, 0) == 0) {
      // The real result is dropped: the write happens but is reported as failed, so
      // SaveLastAccount has a temporary file to clean up.
      if (call.rfind("write", 0) == 0) (void)real();  // the temporary file exists, half written
      return base::ErrnoError("injected", EIO);
    }
    return real();
  }
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AccountSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart; the directory is cleared first in
    // case an earlier run left one.
    dir_ = fs::temp_directory_path() / ("accountswitch-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // The orvel-drive directory is not created here, so the first save has to make it.
    path_ = (dir_ / "orvel-drive" / "last_sync_account.json").string();
    capture_ = std::make_shared<Capture>();
    logs::SetOutput(capture_);
  }
  void TearDown() override {
    // StderrWriter gives a reference to an object this shared_ptr does not own, hence the deleter
    // that does nothing.
    logs::SetOutput(std::shared_ptr<base::Writer>(&base::StderrWriter(), [](base::Writer*) {}));
    fs::remove_all(dir_);
  }

  Guard MakeGuard(int64_t user, int64_t account, int64_t now = 1000) {
    return Guard(path_, user, account, [now] { return now; }, ops_);
  }

  fs::path dir_;
  std::string path_;
  std::shared_ptr<Capture> capture_;
  RecordingOps ops_;
};

TEST_F(AccountSwitchTest, FirstRunWritesRecordCrashSafelyWithoutLogLine) {
  ASSERT_FALSE(MakeGuard(12, 34).EnsureAccount(base::Context::Background()));
  EXPECT_EQ(ReadFile(path_), R"({"user_id":12,"account_id":34,"updated_at_ms":1000})");
  std::string d = (dir_ / "orvel-drive").string();
  // Compares the whole sequence: the data must be on disk before the rename, and the directory is
  // flushed after it so that the rename lasts.
  EXPECT_EQ(ops_.calls, (std::vector<std::string>{"mkdir " + d, "write+fsync " + path_ + ".tmp",
                                                  "rename " + path_ + ".tmp " + path_, "fsync " + d}));
  EXPECT_EQ(capture_->Text().find("[accountswitch]"), std::string::npos);
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

TEST_F(AccountSwitchTest, SameIdentityWritesNothingAndSwitchRewrites) {
  ASSERT_FALSE(MakeGuard(12, 34).EnsureAccount(base::Context::Background()));
  ops_.calls.clear();
  ASSERT_FALSE(MakeGuard(12, 34, 2000).EnsureAccount(base::Context::Background()));
  // A save would have recorded at least a mkdir, so an empty list shows that the record was left
  // alone and still holds the time 1000.
  EXPECT_TRUE(ops_.calls.empty());
  // Only the account differs, 34 against 35, and that alone counts as a switch.
  ASSERT_FALSE(MakeGuard(12, 35, 3000).EnsureAccount(base::Context::Background()));
  EXPECT_EQ(ReadFile(path_), R"({"user_id":12,"account_id":35,"updated_at_ms":3000})");
  EXPECT_NE(capture_->Text().find(
                "[accountswitch] account switched 12_34 -> 12_35: preserving local directories and account ledgers"),
            std::string::npos)
      << capture_->Text();
}

TEST_F(AccountSwitchTest, IncompleteIdentitySkips) {
  ASSERT_FALSE(MakeGuard(0, 34).EnsureAccount(base::Context::Background()));
  EXPECT_TRUE(ops_.calls.empty());
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_NE(capture_->Text().find(
                "[accountswitch] skip: current identity incomplete (user_id=0), not touching any account"),
            std::string::npos);
}

TEST_F(AccountSwitchTest, UnreadableRecordFailsClosedAndStaysUnchanged) {
  fs::create_directories(fs::path(path_).parent_path());
  std::ofstream(path_) << "not json";
  // The stream above is a temporary, closed at the end of its statement, so the guard reads the
  // complete text.
  base::Error err = MakeGuard(12, 34).EnsureAccount(base::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("accountswitch: load last account: accountswitch: parse \"" + path_ + "\": ", 0), 0u)
      << err.text();
  EXPECT_EQ(ReadFile(path_), "not json");
  // Not even mkdir was called, because the load error returned before the save began.
  EXPECT_TRUE(ops_.calls.empty());

  fs::remove(path_);
  fs::create_directories(path_);  // a directory where the record belongs: a read error
  err = MakeGuard(12, 34).EnsureAccount(base::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("accountswitch: load last account: accountswitch: read \"" + path_ + "\": ", 0), 0u)
      << err.text();
}

TEST_F(AccountSwitchTest, FailedSaveKeepsOldRecordAndLeavesNoTemporaryFile) {
  ASSERT_FALSE(MakeGuard(12, 34).EnsureAccount(base::Context::Background()));
  const std::string old = ReadFile(path_);
  struct Case {
    std::string fail;
    std::string prefix;
    bool replaced;
  };
  const Case cases[] = {
      {"write", "accountswitch: write \"" + path_ + ".tmp\": injected: ", false},
      {"rename", "accountswitch: rename \"" + path_ + "\": injected: ", false},
      {"fsync", "accountswitch: sync dir for \"" + path_ + "\": injected: ", true},
      {"mkdir", "accountswitch: mkdir for \"" + path_ + "\": injected: ", false},
  };
  for (const Case& c : cases) {
    // Puts the first record back for each case. The fsync case leaves 12_99 on disk, and without
    // this reset the mkdir case would find its own identity there, return without saving and never
    // meet the injected error.
    std::ofstream(path_, std::ios::trunc) << old;
    ops_.fail_prefix = c.fail;
    base::Error err = MakeGuard(12, 99, 5000).EnsureAccount(base::Context::Background());
    ASSERT_TRUE(err) << c.fail;
    EXPECT_EQ(err.text().rfind(c.prefix, 0), 0u) << err.text();
    // Of the four operations only the directory flush comes after the rename, so only that case
    // returns an error with the new record in place.
    EXPECT_EQ(ReadFile(path_) != old, c.replaced) << c.fail;
    EXPECT_FALSE(fs::exists(path_ + ".tmp")) << c.fail;
  }
}

TEST_F(AccountSwitchTest, RecordReading) {
  EXPECT_EQ(*LoadLastAccount(path_), std::nullopt);
  fs::create_directories(fs::path(path_).parent_path());
  std::ofstream(path_ + ".tmp") << "{\"user_id\":";  // a torn temporary file of an interrupted save
  std::ofstream(path_) << R"({"account_id":7,"extra":"x"})";
  // The first star unwraps the Result and the second the optional. The absent user_id reads as 0,
  // the extra member is ignored, and the torn temporary file plays no part in loading.
  EXPECT_EQ(**LoadLastAccount(path_), (LastAccount{0, 7, 0}));
  // A number in quotes is rejected, not converted.
  std::ofstream(path_, std::ios::trunc) << R"({"user_id":"12"})";
  EXPECT_FALSE(LoadLastAccount(path_).ok());
  // The next save replaces the torn temporary file.
  ASSERT_FALSE(SaveLastAccount(path_, LastAccount{1, 2, 3}));
  EXPECT_EQ(**LoadLastAccount(path_), (LastAccount{1, 2, 3}));
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

}  // namespace
}  // namespace orveldrive::accountswitch
