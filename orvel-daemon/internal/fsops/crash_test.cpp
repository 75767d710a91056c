// A process killed at any point of a write or an edit leaves the target
// with its old or its new content, never a mix.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "base/context.h"
#include "orvel-daemon/internal/fsops/fsops.h"
#include "testing/selfexec/selfexec.h"

namespace orveldaemon::fsops {
namespace {

namespace fs = std::filesystem;

constexpr size_t kFileBytes = 50 << 20;

std::string Content(char mark) {
  std::string block(4096, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + (i * 7) % 26);
  std::string s;
  s.reserve(kFileBytes);
  while (s.size() < kFileBytes) s += block;
  s.resize(kFileBytes);
  s.replace(s.size() - 7, 7, std::string("MARK-") + mark + "\n");
  return s;
}

std::string ReadBack(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[1 << 16];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The child: writes or edits the target back and forth until it is killed.
[[noreturn]] void RunUntilKilled(const std::string& target, const std::string& mode) {
  Commands c(pathguard::Resolver{"/", "/"}, [target] { return std::vector<std::string>{target}; });
  const std::string a = Content('A'), b = Content('B');
  std::ofstream(target + ".ready") << "1";
  for (bool to_b = true;; to_b = !to_b) {
    if (mode == "write") {
      c.Write(base::Context::Background(), WriteRequest{target, to_b ? b : a, ""});
    } else {
      c.Edit(base::Context::Background(),
             EditRequest{target, "replace_one", to_b ? "MARK-A" : "MARK-B", to_b ? "MARK-B" : "MARK-A", {}, ""});
    }
  }
}

TEST(CrashTest, KilledWritesAndEditsLeaveOldOrNewContent) {
  if (auto target = selfexec::ChildValue("FSOPS_CRASH_TARGET")) {
    RunUntilKilled(*target, selfexec::ChildValue("FSOPS_CRASH_MODE").value_or("write"));
  }
  // tmpfs where there is one: a kill, unlike a power loss, keeps what the
  // page cache holds, so the disk adds nothing but time.
  std::string parent = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string tmpl_s = parent + "/orvel-fsops-crash-XXXXXX";
  std::vector<char> tmpl(tmpl_s.begin(), tmpl_s.end());
  tmpl.push_back('\0');
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl.data();
  const std::string target = dir + "/target.txt";
  const std::string a = Content('A'), b = Content('B');
  std::ofstream(target, std::ios::binary) << a;

  std::mt19937 rng(std::random_device{}());
  int saw_a = 0, saw_b = 0;
  for (int round = 0; round < 200; ++round) {
    const char* mode = round % 2 ? "edit" : "write";
    fs::remove(target + ".ready");
    auto pid = selfexec::SpawnCurrentTest({{"FSOPS_CRASH_TARGET", target}, {"FSOPS_CRASH_MODE", mode}});
    ASSERT_TRUE(pid.ok()) << pid.error().text();
    // Until the child is in its loop (bounded generously for loaded machines).
    for (int i = 0; i < 120000 && !fs::exists(target + ".ready"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A random point inside the loop: the kill lands anywhere in a write,
    // a flush, a rename or between two commands.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 80000)(rng)));
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    const std::string now = ReadBack(target);
    const bool is_a = now == a, is_b = now == b;
    ASSERT_TRUE(is_a || is_b) << "round " << round << " (" << mode << "): " << now.size() << " bytes";
    saw_a += is_a;
    saw_b += is_b;
    // A killed command leaves its temporary behind; only the target counts.
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with(".fsops-")) fs::remove(e.path());
    }
  }
  fs::remove_all(dir);
  EXPECT_GT(saw_a + saw_b, 0);
}

}  // namespace
}  // namespace orveldaemon::fsops
