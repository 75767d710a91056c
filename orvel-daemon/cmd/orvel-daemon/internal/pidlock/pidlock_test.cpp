#include "orvel-daemon/cmd/orvel-daemon/internal/pidlock/pidlock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/io.h"

namespace orveldaemon::pidlock {
namespace {

namespace fs = std::filesystem;

class FakeProbe final : public ProcessProbe {
 public:
  std::set<int> alive, daemons;
  bool IsAlive(int pid) override { return alive.count(pid) > 0; }
  bool IsDaemon(int pid) override { return daemons.count(pid) > 0; }
};

// Alive by signal 0, every live process counted as the daemon.
class LiveIsDaemon final : public ProcessProbe {
 public:
  bool IsAlive(int pid) override { return IsProcessAlive(pid); }
  bool IsDaemon(int pid) override { return IsProcessAlive(pid); }
};

class PIDLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pidlock-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    pid_file_ = (dir_ / "daemon" / "daemon.pid").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  void WritePID(const std::string& text) {
    fs::create_directories(fs::path(pid_file_).parent_path());
    std::ofstream(pid_file_) << text;
  }
  std::string ReadText(const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
  std::string pid_file_;
};

TEST_F(PIDLockTest, AcquireReplacesStaleOwners) {
  struct Case {
    const char* name;
    std::string content;  // empty: no file
    bool alive = false, daemon = false;
  };
  const Case cases[] = {
      {"no file", ""},
      {"dead process", "4242"},
      {"live non-daemon", "4242", true, false},
      {"own pid", "100"},
      {"letters", "abc"},
      {"zero", "0"},
      {"negative", "-5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    if (!c.content.empty()) WritePID(c.content);
    auto probe = std::make_shared<FakeProbe>();
    if (c.alive) probe->alive.insert(4242);
    if (c.daemon) probe->daemons.insert(4242);
    Lock lock{pid_file_, 100, probe};
    ASSERT_FALSE(lock.Acquire()) << c.name;
    EXPECT_TRUE(lock.held);
    EXPECT_EQ(ReadText(pid_file_), "100");
    EXPECT_FALSE(fs::exists(pid_file_ + ".lock"));
    EXPECT_EQ(fs::status(pid_file_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
}

TEST_F(PIDLockTest, LiveDaemonRefusesAndLeavesFilesAlone) {
  WritePID("4242\n");
  auto probe = std::make_shared<FakeProbe>();
  probe->alive = {4242};
  probe->daemons = {4242};
  Lock lock{pid_file_, 100, probe};
  base::Error err = lock.Acquire();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "orvel-daemon already running (pid 4242)");
  EXPECT_FALSE(lock.held);
  EXPECT_EQ(ReadText(pid_file_), "4242\n");
  EXPECT_FALSE(fs::exists(pid_file_ + ".lock"));
}

TEST_F(PIDLockTest, PIDFileThatIsALinkIsRefusedAndItsTargetKept) {
  fs::create_directories(fs::path(pid_file_).parent_path());
  const std::string target = (dir_ / "precious").string();
  std::ofstream(target) << "keep me";
  fs::create_symlink(target, pid_file_);
  Lock lock{pid_file_, 100, std::make_shared<FakeProbe>()};
  base::Error err = lock.Acquire();
  ASSERT_TRUE(err);
  EXPECT_EQ(base::ErrnoOf(err), ELOOP) << err.text();
  EXPECT_FALSE(lock.held);
  EXPECT_EQ(ReadText(target), "keep me");
  EXPECT_TRUE(fs::is_symlink(pid_file_));
  EXPECT_FALSE(fs::exists(pid_file_ + ".lock"));
}

TEST_F(PIDLockTest, ClaimFileHandling) {
  fs::create_directories(fs::path(pid_file_).parent_path());
  auto probe = std::make_shared<FakeProbe>();
  // A claim left by a dead process is removed and taken.
  std::ofstream(pid_file_ + ".lock") << "777";
  Lock lock{pid_file_, 100, probe};
  ASSERT_FALSE(lock.Acquire());
  EXPECT_FALSE(fs::exists(pid_file_ + ".lock"));

  // A claim held by a live process outlasts the attempts.
  std::ofstream(pid_file_ + ".lock") << "777";
  probe->alive = {777};
  Lock blocked{pid_file_, 101, probe, 3, std::chrono::milliseconds(1)};
  base::Error err = blocked.Acquire();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "failed to acquire claim lock: " + pid_file_ + ".lock");
}

TEST_F(PIDLockTest, ReadPIDFileForms) {
  WritePID("  123 \n");
  auto pid = ReadPIDFile(pid_file_);
  ASSERT_TRUE(pid.ok());
  EXPECT_EQ(*pid, 123);
  WritePID("12x");
  EXPECT_EQ(ReadPIDFile(pid_file_).error().text(), "invalid PID file " + pid_file_);
  auto missing = ReadPIDFile((dir_ / "nope").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST_F(PIDLockTest, ReleaseOnlyRemovesOwnFile) {
  auto probe = std::make_shared<FakeProbe>();
  Lock lock{pid_file_, 100, probe};
  ASSERT_FALSE(lock.Acquire());
  WritePID("200");  // another daemon took over
  EXPECT_FALSE(lock.Release());
  EXPECT_EQ(ReadText(pid_file_), "200");

  Lock own{pid_file_, 300, probe};
  ASSERT_FALSE(own.Acquire());
  EXPECT_FALSE(own.Release());
  EXPECT_FALSE(fs::exists(pid_file_));
  EXPECT_FALSE(own.Release());  // second release does nothing
}

// Children wait on a pipe so that they all start together; each reports
// whether it got the lock and then stays alive until killed.
struct Contender {
  pid_t pid;
  int report_fd;
};

Contender StartContender(const std::string& pid_file, int go_fd, int go_write_fd) {
  int report[2];
  EXPECT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    ::close(go_write_fd);
    char c;
    (void)::read(go_fd, &c, 1);
    Lock lock{pid_file, 0, std::make_shared<LiveIsDaemon>()};
    char verdict = lock.Acquire() ? 'n' : 'y';
    (void)::write(report[1], &verdict, 1);
    for (;;) ::pause();
  }
  ::close(report[1]);
  return {child, report[0]};
}

char Verdict(const Contender& c) {
  char v = '?';
  EXPECT_EQ(::read(c.report_fd, &v, 1), 1);
  return v;
}

void Kill(const Contender& c) {
  ::kill(c.pid, SIGKILL);
  ::waitpid(c.pid, nullptr, 0);
  ::close(c.report_fd);
}

TEST_F(PIDLockTest, TenProcessesExactlyOneWinsAndTakeoverAfterKill) {
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<Contender> contenders;
  for (int i = 0; i < 10; ++i) contenders.push_back(StartContender(pid_file_, go[0], go[1]));
  ::close(go[1]);  // release them all at once
  int winners = 0;
  pid_t winner = 0;
  for (const Contender& c : contenders) {
    if (Verdict(c) == 'y') {
      ++winners;
      winner = c.pid;
    }
  }
  EXPECT_EQ(winners, 1);
  auto owner = ReadPIDFile(pid_file_);
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(*owner, winner);
  EXPECT_FALSE(fs::exists(pid_file_ + ".lock"));

  // Everyone dies, the winner by SIGKILL: its PID file stays behind and
  // the next daemon takes it over.
  for (const Contender& c : contenders) Kill(c);
  ASSERT_TRUE(fs::exists(pid_file_));
  int go2[2];
  ASSERT_EQ(::pipe(go2), 0);
  Contender next = StartContender(pid_file_, go2[0], go2[1]);
  ::close(go2[1]);
  EXPECT_EQ(Verdict(next), 'y');
  owner = ReadPIDFile(pid_file_);
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(*owner, next.pid);
  Kill(next);
  ::close(go[0]);
  ::close(go2[0]);
}

// Liveness by signal 0, every live process counted as the daemon; a
// question about the dead owner of a stale claim or PID file is answered
// slowly, which widens the gaps between reading a file and acting on it.
class SlowOnStaleClaim final : public ProcessProbe {
 public:
  explicit SlowOnStaleClaim(int stale) : stale_(stale) {}
  bool IsAlive(int pid) override {
    if (pid == stale_) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    return IsProcessAlive(pid);
  }
  bool IsDaemon(int pid) override { return IsProcessAlive(pid); }

 private:
  int stale_;
};

// The pid of a process that has already ended and been reaped.
pid_t DeadPID() {
  pid_t p = ::fork();
  if (p == 0) _exit(0);
  ::waitpid(p, nullptr, 0);
  return p;
}

TEST_F(PIDLockTest, ContendersRacingOverAStaleClaimNeverBothWin) {
  fs::create_directories(fs::path(pid_file_).parent_path());
  constexpr int kRounds = 16;
  constexpr int kContenders = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t stale = DeadPID();
    // Both the claim and the PID file name the dead process.
    std::ofstream(pid_file_ + ".lock") << stale;
    std::ofstream(pid_file_) << stale;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<Contender> contenders;
    for (int i = 0; i < kContenders; ++i) {
      int report[2];
      ASSERT_EQ(::pipe(report), 0);
      pid_t child = ::fork();
      if (child == 0) {
        ::close(report[0]);
        ::close(go[1]);
        char c;
        (void)::read(go[0], &c, 1);
        Lock lock{pid_file_, 0, std::make_shared<SlowOnStaleClaim>(stale)};
        char verdict = lock.Acquire() ? 'n' : 'y';
        (void)::write(report[1], &verdict, 1);
        for (;;) ::pause();
      }
      ::close(report[1]);
      contenders.push_back({child, report[0]});
    }
    ::close(go[1]);
    int winners = 0;
    for (const Contender& c : contenders) winners += Verdict(c) == 'y';
    EXPECT_EQ(winners, 1);
    EXPECT_FALSE(fs::exists(pid_file_ + ".lock"));
    for (const Contender& c : contenders) Kill(c);
    ::close(go[0]);
    if (winners != 1) break;
  }
}

TEST(IdentityTest, StrictAndLenientTests) {
  // A process whose executable is named orvel-daemon, and one whose name
  // only contains it.
  fs::path dir = fs::temp_directory_path() / ("pidlock-ident-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::copy_file("/bin/sleep", dir / "orvel-daemon", fs::copy_options::overwrite_existing);
  fs::copy_file("/bin/sleep", dir / "orvel-daemon-helper", fs::copy_options::overwrite_existing);
  auto spawn = [](const fs::path& exe) {
    pid_t p = ::fork();
    if (p == 0) {
      ::execl(exe.c_str(), exe.c_str(), "30", nullptr);
      _exit(127);
    }
    return p;
  };
  pid_t daemon = spawn(dir / "orvel-daemon");
  pid_t helper = spawn(dir / "orvel-daemon-helper");
  pid_t other = spawn("/bin/sleep");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(IsProcessAlive(daemon));
  EXPECT_TRUE(IsDaemonProcess(daemon));
  EXPECT_FALSE(IsDaemonProcess(helper));
  EXPECT_FALSE(IsDaemonProcess(other));
  EXPECT_TRUE(MatchesDaemonProcess(daemon));
  EXPECT_TRUE(MatchesDaemonProcess(helper));
  EXPECT_FALSE(MatchesDaemonProcess(other));
  EXPECT_FALSE(IsProcessAlive(0));
  EXPECT_FALSE(IsDaemonProcess(-1));
  for (pid_t p : {daemon, helper, other}) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  EXPECT_FALSE(IsProcessAlive(daemon));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orveldaemon::pidlock
