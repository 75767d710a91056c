// Stacks of every thread of the process, for diagnostics.
//
//   BASE_TRY(base::TaskStackDump dump, base::CaptureTaskStacks());
//   BASE_RETURN_IF_ERROR(base::WriteTaskStacks(out, dump));
//
// Nothing on Linux dumps the stacks of other threads, so each thread
// listed in /proc/self/task is sent a signal whose handler stores that
// thread's own return addresses (and the interrupted instruction) in a slot
// set aside for it beforehand; it does nothing else. The capturing thread
// waits (bounded) for the answers and symbolises the frames afterwards,
// the way CurrentStack does. Threads that block the signal are not asked;
// those and the ones that do not answer in time are not captured; a late answer finds its slot
// withdrawn and writes nothing.
//
// Identical stacks are grouped with their number of threads, the largest
// group first.
//
// A thread interrupted in a system call sees it restarted where the kernel
// allows; calls that never restart (timed waits, poll) may return early
// with EINTR, which well-behaved waits treat as a spurious wake-up.
//
// Thread safety: one capture runs at a time (others wait); any thread may
// capture.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/io.h"
#include "base/result.h"

namespace base {

// The number of threads of this process ("Threads:" of
// /proc/self/status); 1 when it cannot be read.
int ProcessThreadCount();

struct TaskStackGroup {
  std::vector<void*> frames;  // innermost first
  int count = 0;
};

struct TaskStackDump {
  int tasks = 0;      // threads listed when the capture began
  int captured = 0;   // of which answered with their stack
  int blocked = 0;    // of which block the signal (not asked)
  std::vector<TaskStackGroup> groups;
};

inline constexpr Duration kTaskStackWait = std::chrono::seconds(2);

// Errors: the thread list or the signal handler could not be set up.
Result<TaskStackDump> CaptureTaskStacks(Duration wait = kTaskStackWait);

// The text form: a header line, then per group its count and its
// symbolised frames, one per line.
//
//   tasks: 7 captured: 7 blocking: 0 stacks: 3
//
//   5 tasks @ 0x55d0c0de1234 0x55d0c0de2345 ...
//   #  ./prog(Worker::Park()+0x2c) [0x55d0c0de1234]
//   ...
Error WriteTaskStacks(Writer& out, const TaskStackDump& dump);

}  // namespace base
