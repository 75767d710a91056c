#include "base/taskstacks.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace base {

// Outside the anonymous namespace: an exported name shows in the frames.
struct Parking;
void ParkHere(Parking& p);

namespace {

using namespace std::chrono_literals;

}  // namespace

// Threads parked on one condition until released. They tell of their
// arrival on another condition: a notice on the one they sleep on would
// wake those already parked, and a woken one that waits for the mutex
// again sleeps in the kernel at another place in the wait.
struct Parking {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable arrived;
  bool released = false;
  std::vector<pid_t> tids;
};

[[gnu::noinline]] void ParkHere(Parking& p) {
  std::unique_lock lock(p.mu);
  p.tids.push_back(static_cast<pid_t>(syscall(SYS_gettid)));
  p.arrived.notify_all();
  p.cv.wait(lock, [&] { return p.released; });
  asm volatile("" ::: "memory");  // no tail call: the frame stays on the stack
}

namespace {

char ThreadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

class ParkedThreads {
 public:
  explicit ParkedThreads(int n) {
    auto park = [this] { ParkHere(p_); };
    for (int i = 0; i < n; ++i) threads_.emplace_back(park);
    std::vector<pid_t> tids;
    {
      std::unique_lock lock(p_.mu);
      p_.arrived.wait(lock, [&] { return p_.tids.size() == static_cast<size_t>(n); });
      tids = p_.tids;
    }
    // Each one asleep in the kernel, not on its way there (bounded).
    for (pid_t tid : tids) {
      for (int i = 0; i < 60000 && ThreadState(tid) != 'S'; ++i) std::this_thread::sleep_for(1ms);
      EXPECT_EQ(ThreadState(tid), 'S') << tid;
    }
  }
  ~ParkedThreads() {
    {
      std::lock_guard lock(p_.mu);
      p_.released = true;
    }
    p_.cv.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  Parking p_;
  std::vector<std::thread> threads_;
};

class StringSink final : public Writer {
 public:
  Error Write(std::string_view p) override {
    text += p;
    return {};
  }
  std::string text;
};

TEST(TaskStacksTest, ThreadsParkedInOneFunctionShareOneStack) {
  ParkedThreads parked(5);
  auto dump = CaptureTaskStacks(60s);
  ASSERT_TRUE(dump.ok()) << dump.error().text();
  EXPECT_GE(dump->tasks, 6);
  EXPECT_EQ(dump->captured + dump->blocked, dump->tasks);  // a sanitizer's own thread blocks signals
  // The largest group first (threads other tests left behind may form
  // groups of their own, so the parked five need not lead).
  for (size_t i = 1; i < dump->groups.size(); ++i) EXPECT_GE(dump->groups[i - 1].count, dump->groups[i].count) << i;
  StringSink out;
  ASSERT_FALSE(WriteTaskStacks(out, *dump));
  EXPECT_EQ(out.text.rfind("tasks: " + std::to_string(dump->tasks) + " captured: " + std::to_string(dump->captured) +
                                " blocking: " + std::to_string(dump->blocked) + " stacks: ",
                            0),
            0u)
      << out.text;
  // The five parked threads form one group of exactly five.
  std::string five_text;
  for (size_t group = out.text.find("\n5 tasks @ "); group != std::string::npos;
       group = out.text.find("\n5 tasks @ ", group + 1)) {
    const size_t next = out.text.find("\n\n", group + 1);
    std::string text = out.text.substr(group, next == std::string::npos ? std::string::npos : next - group);
    if (text.find("ParkHere") != std::string::npos) five_text = std::move(text);
  }
  ASSERT_FALSE(five_text.empty()) << out.text;
  // The handler's own frames are not part of it.
  EXPECT_EQ(five_text.find("OnDumpSignal"), std::string::npos) << five_text;
  // The calling thread is there too, with its own stack.
  EXPECT_NE(out.text.find("CaptureTaskStacks"), std::string::npos);
}

TEST(TaskStacksTest, RepeatedCapturesAndTheThreadCount) {
  ParkedThreads parked(3);
  // A thread that blocks every signal is not asked, and not waited for.
  std::mutex mu;
  std::condition_variable cv;
  bool masked = false, done = false;
  std::thread deaf([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mu);
    masked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return masked; });
  }
  EXPECT_GE(ProcessThreadCount(), 4);
  for (int i = 0; i < 5; ++i) {
    auto dump = CaptureTaskStacks(60s);
    ASSERT_TRUE(dump.ok());
    int total = 0;
    for (const auto& g : dump->groups) total += g.count;
    EXPECT_EQ(total, dump->captured);
    EXPECT_EQ(dump->captured + dump->blocked, dump->tasks);
    EXPECT_GE(dump->blocked, 1);
  }
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  deaf.join();
}

}  // namespace
}  // namespace base
