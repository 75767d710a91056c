#include "base/taskstacks.h"

#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/panic.h"

namespace base {
namespace {

constexpr int kMaxFrames = 64;

enum SlotState : uint64_t { kIdle = 0, kRequested = 1, kWriting = 2, kDone = 3, kWithdrawn = 4 };

// A slot's state word: the capture's number above the state, so that a
// signal of an earlier capture never takes a slot of a later one.
uint64_t Word(uint64_t capture, SlotState s) { return capture << 8 | s; }
SlotState StateOf(uint64_t word) { return static_cast<SlotState>(word & 0xff); }

// One thread's answer. Written only by that thread's signal handler, and
// only after it moved the slot from kRequested to kWriting.
struct Slot {
  std::atomic<uint64_t> state{kIdle};
  int depth = 0;
  void* pc = nullptr;
  void* frames[kMaxFrames];
};

// The slot tables live for the whole process: a late signal may still
// look at a table after its capture ended, so tables are never freed
// (a larger one is added when a capture needs more slots).
struct Tables {
  std::mutex mu;  // one capture at a time
  std::vector<std::unique_ptr<Slot[]>> all;
  size_t capacity = 0;
  uint64_t capture = 0;
  bool installed = false;
};
Tables& tables() {
  static Tables* t = new Tables();  // never destroyed: handlers may run at exit
  return *t;
}

std::atomic<Slot*> g_slots{nullptr};
std::atomic<int> g_slot_count{0};
sem_t g_answered;

int DumpSignal() { return SIGRTMIN + 5; }

void* InterruptedPC(void* uc) {
  if (uc == nullptr) return nullptr;
  auto* ctx = static_cast<ucontext_t*>(uc);
#if defined(__x86_64__)
  return reinterpret_cast<void*>(ctx->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<void*>(ctx->uc_mcontext.pc);
#else
  (void)ctx;
  return nullptr;
#endif
}

// Async-signal context: atomics, backtrace (loaded beforehand) and
// sem_post only.
void OnDumpSignal(int, siginfo_t* info, void* uc) {
  const int saved = errno;
  Slot* slots = g_slots.load(std::memory_order_acquire);
  const uint64_t value = info ? reinterpret_cast<uintptr_t>(info->si_value.sival_ptr) : 0;
  const uint64_t capture = value >> 32;
  const int64_t idx = static_cast<int64_t>(value & 0xffffffffu);
  if (slots != nullptr && idx < g_slot_count.load(std::memory_order_acquire)) {
    Slot& s = slots[idx];
    uint64_t expected = Word(capture, kRequested);
    if (s.state.compare_exchange_strong(expected, Word(capture, kWriting), std::memory_order_acq_rel)) {
      s.depth = backtrace(s.frames, kMaxFrames);
      s.pc = InterruptedPC(uc);
      s.state.store(Word(capture, kDone), std::memory_order_release);
      sem_post(&g_answered);
    }
  }
  errno = saved;
}

Error Install(Tables& t) {
  if (t.installed) return {};
  void* warm[4];
  (void)backtrace(warm, 4);  // loads the unwinder outside any handler
  if (sem_init(&g_answered, 0, 0) != 0) return Errorf("task stacks: sem_init: {}", std::strerror(errno));
  struct sigaction sa {};
  sa.sa_sigaction = OnDumpSignal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(DumpSignal(), &sa, nullptr) != 0) {
    return Errorf("task stacks: sigaction: {}", std::strerror(errno));
  }
  t.installed = true;
  return {};
}

Result<std::vector<pid_t>> ListThreads() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return Errorf("task stacks: list threads: {}", std::strerror(errno));
  std::vector<pid_t> out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    out.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  closedir(dir);
  return out;
}

// Whether the thread blocks sig (its "SigBlk:" mask); such a thread would
// never answer.
bool Blocks(pid_t tid, int sig) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigBlk:", 0) != 0) continue;
    try {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return sig - 1 < 64 && (mask >> (sig - 1) & 1) != 0;
    } catch (...) {
      return false;
    }
  }
  return false;
}

bool Signal(pid_t tid, uint64_t capture, int idx) {
  siginfo_t info{};
  info.si_signo = DumpSignal();
  info.si_code = SI_QUEUE;
  info.si_pid = getpid();
  info.si_uid = getuid();
  info.si_value.sival_ptr = reinterpret_cast<void*>(static_cast<uintptr_t>(capture << 32 | static_cast<uint32_t>(idx)));
  return syscall(SYS_rt_tgsigqueueinfo, getpid(), tid, DumpSignal(), &info) == 0;
}

// The frames from the interrupted instruction outwards (the handler and
// the signal trampoline dropped).
std::vector<void*> Trim(const Slot& s) {
  int from = std::min(s.depth, 1);
  for (int i = 0; i < s.depth; ++i) {
    if (s.pc != nullptr && s.frames[i] == s.pc) {
      from = i;
      break;
    }
  }
  return std::vector<void*>(s.frames + from, s.frames + s.depth);
}

void WaitForAnswers(Slot* slots, int n, uint64_t capture, Duration wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  auto pending = [&] {
    return std::any_of(slots, slots + n, [](const Slot& s) {
      const SlotState st = StateOf(s.state.load(std::memory_order_acquire));
      return st == kRequested || st == kWriting;
    });
  };
  while (pending()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t ns = ts.tv_nsec + left.count() % 1'000'000'000;
    ts.tv_sec += static_cast<time_t>(left.count() / 1'000'000'000 + ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    (void)sem_clockwait(&g_answered, CLOCK_MONOTONIC, &ts);  // a wake-up; answers are counted in the slots
  }
  // Withdraw what did not answer; a handler already writing is waited for.
  for (int i = 0; i < n; ++i) {
    uint64_t expected = Word(capture, kRequested);
    if (slots[i].state.compare_exchange_strong(expected, Word(capture, kWithdrawn), std::memory_order_acq_rel)) {
      continue;
    }
    while (StateOf(slots[i].state.load(std::memory_order_acquire)) == kWriting) std::this_thread::yield();
  }
}

// The first frame of a stack taken by backtrace() in CaptureTaskStacks: its
// first entry is that function's own frame, unless a sanitizer's
// interceptor of backtrace() stands before it in the sanitizer's runtime
// library.
int FirstOwnFrame(void* const* frames, int depth) {
  Dl_info self{};
  if (dladdr(reinterpret_cast<const void*>(&CaptureTaskStacks), &self) == 0) return 0;
  for (int i = 0; i < depth; ++i) {
    Dl_info info{};
    if (dladdr(frames[i], &info) != 0 && info.dli_fbase == self.dli_fbase) return i;
  }
  return 0;
}

}  // namespace

int ProcessThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      try {
        return std::max(1, std::stoi(line.substr(8)));
      } catch (...) {
        return 1;
      }
    }
  }
  return 1;
}

Result<TaskStackDump> CaptureTaskStacks(Duration wait) {
  Tables& t = tables();
  std::lock_guard lock(t.mu);
  BASE_RETURN_IF_ERROR(Install(t));
  BASE_TRY(std::vector<pid_t> tids, ListThreads());
  const int n = static_cast<int>(tids.size());
  if (t.capacity < tids.size()) {
    // The old table stays (reachable) for any late signal.
    t.capacity = std::max<size_t>(tids.size() * 2, 64);
    t.all.push_back(std::make_unique<Slot[]>(t.capacity));
  }
  Slot* slots = t.all.back().get();
  const uint64_t capture = ++t.capture & 0xffffffu;
  for (int i = 0; i < n; ++i) {
    slots[i].state.store(Word(capture, kIdle), std::memory_order_relaxed);
    slots[i].depth = 0;
    slots[i].pc = nullptr;
  }
  g_slot_count.store(n, std::memory_order_release);
  g_slots.store(slots, std::memory_order_release);
  while (sem_trywait(&g_answered) == 0) {
  }

  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  std::vector<void*> own;
  int blocked = 0;
  for (int i = 0; i < n; ++i) {
    if (tids[i] == self) {
      void* frames[kMaxFrames];
      const int depth = backtrace(frames, kMaxFrames);
      own.assign(frames + FirstOwnFrame(frames, depth), frames + depth);
      slots[i].state.store(Word(capture, kWithdrawn), std::memory_order_release);
      continue;
    }
    if (Blocks(tids[i], DumpSignal())) {
      ++blocked;
      slots[i].state.store(Word(capture, kWithdrawn), std::memory_order_release);
      continue;
    }
    slots[i].state.store(Word(capture, kRequested), std::memory_order_release);
    if (!Signal(tids[i], capture, i)) {
      uint64_t expected = Word(capture, kRequested);  // the thread is gone
      slots[i].state.compare_exchange_strong(expected, Word(capture, kWithdrawn), std::memory_order_acq_rel);
    }
  }
  WaitForAnswers(slots, n, capture, wait);
  g_slots.store(nullptr, std::memory_order_release);

  TaskStackDump dump;
  dump.tasks = n;
  dump.blocked = blocked;
  std::map<std::vector<void*>, size_t> index;
  auto add = [&](std::vector<void*> frames) {
    ++dump.captured;
    auto [it, inserted] = index.try_emplace(frames, dump.groups.size());
    if (inserted) dump.groups.push_back({std::move(frames), 0});
    ++dump.groups[it->second].count;
  };
  if (!own.empty()) add(std::move(own));
  for (int i = 0; i < n; ++i) {
    if (StateOf(slots[i].state.load(std::memory_order_acquire)) == kDone) add(Trim(slots[i]));
  }
  std::stable_sort(dump.groups.begin(), dump.groups.end(),
                   [](const TaskStackGroup& a, const TaskStackGroup& b) { return a.count > b.count; });
  return dump;
}

Error WriteTaskStacks(Writer& out, const TaskStackDump& dump) {
  BASE_RETURN_IF_ERROR(out.Write("tasks: " + std::to_string(dump.tasks) + " captured: " +
                                 std::to_string(dump.captured) + " blocking: " + std::to_string(dump.blocked) +
                                 " stacks: " + std::to_string(dump.groups.size()) + "\n"));
  for (const TaskStackGroup& g : dump.groups) {
    std::string text = "\n" + std::to_string(g.count) + (g.count == 1 ? " task @" : " tasks @");
    char addr[24];
    for (void* f : g.frames) {
      std::snprintf(addr, sizeof addr, " %p", f);
      text += addr;
    }
    text += '\n';
    const std::string frames = FormatStack(g.frames.data(), static_cast<int>(g.frames.size()));
    size_t start = 0;
    while (start < frames.size()) {
      size_t end = frames.find('\n', start);
      if (end == std::string::npos) end = frames.size();
      text += "#  ";
      text.append(frames, start, end - start);
      text += '\n';
      start = end + 1;
    }
    BASE_RETURN_IF_ERROR(out.Write(text));
  }
  return {};
}

}  // namespace base
