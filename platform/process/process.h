// Child processes on Linux, in place of the macOS facilities the daemon's
// process layer was designed around (posix_spawn with a new session, kqueue
// NOTE_EXIT, the sysctl process-group listing).
//
// - `Spawn` starts a program with posix_spawnp: optionally in a new session
//   or process group, with an empty signal mask and every signal at its
//   default (the daemon blocks SIGINT/SIGTERM, and a blocked mask would
//   survive exec), with exactly the three given descriptors as 0-2 and
//   every other descriptor closed. The program is looked up in the daemon's
//   own PATH, never in the child's environment.
// - `ExitWatch` tells when a child has exited without reaping it: a pidfd
//   (still readable for a zombie) registered with the one shared epoll
//   thread of the process.
// - `Reap` waits for one pid only (waitid P_PID). Nothing here waits for
//   "any child": an unreaped root keeps its pid and group id reserved.
// - `ListGroup` reads /proc/<pid>/stat for the live members of a group.
//
// Everything here is safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/context.h"
#include "base/task.h"

namespace platform::process {

// An open descriptor shared by its holders and closed once. The daemon's
// own standard files (`Std`) are never closed.
class File {
 public:
  // Takes ownership of fd.
  explicit File(int fd) : fd_(fd), owned_(true) {}
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // The daemon's own stdin (0), stdout (1) or stderr (2).
  static std::shared_ptr<File> Std(int index);

  // The descriptor; -1 once closed.
  int fd() const { return fd_.load(std::memory_order_acquire); }
  // Closes the descriptor; base::ErrClosed when it was closed before.
  base::Error Close();

 private:
  File(int fd, bool owned) : fd_(fd), owned_(owned) {}
  std::atomic<int> fd_;
  bool owned_;
};
using FileRef = std::shared_ptr<File>;

// Opens path with flags (O_CLOEXEC is always added) and mode.
base::Result<FileRef> OpenFile(const std::string& path, int flags, mode_t mode = 0);

struct SpawnRequest {
  std::vector<std::string> argv;  // argv[0] is the program
  // The whole environment of the child; nullopt: the daemon's own.
  std::optional<std::vector<std::string>> env;
  std::string dir;  // working directory; empty: the daemon's own
  // The descriptors that become the child's 0, 1 and 2.
  std::array<int, 3> stdio{0, 1, 2};
  bool new_session = false;  // setsid: leader of a new session and group
  bool new_group = false;    // setpgid(0, group) when not new_session
  pid_t group = 0;           // 0: a group whose id is the child's pid
};

// The process environment as it is now, as key=value entries.
std::vector<std::string> Environ();

// Starts the program; the child's pid.
base::Result<pid_t> Spawn(const SpawnRequest& req);

// The first executable regular file named name in the directories of
// PATH (a name holding '/' is checked as it is; empty entries are skipped),
// as the shell would find it. Errors name the program.
base::Result<std::string> LookPath(const std::string& name);

// A child that ran and ended unsuccessfully: its wait status (waitpid(2)
// form). Text "exit status N" or "signal: <name>".
class ExitStatusError : public base::ErrorNode {
 public:
  ExitStatusError(int status, base::Error cause);
  int status() const { return status_; }

 private:
  int status_;
};

// Runs req to its end with its standard input on /dev/null and its
// standard output and error into one pipe (req.stdio is ignored): what the
// child wrote. A start failure is the spawn error; a non-zero exit an
// ExitStatusError. When ctx ends first the child is killed (through its
// pidfd) and the error, an ExitStatusError, wraps ctx's error.
base::Result<std::string> CombinedOutput(const base::Context& ctx, SpawnRequest req);
// The same, keeping what the child wrote in *output also when it failed
// (empty when it did not start).
base::Error RunCombined(const base::Context& ctx, SpawnRequest req, std::string* output);

// The exit of one child, seen without reaping it.
class ExitWatch {
 public:
  // Errors carry the errno (base::ErrnoOf): ESRCH when the pid was already
  // reaped (by this process or, under an ignored SIGCHLD, by the kernel).
  static base::Result<std::shared_ptr<ExitWatch>> Open(pid_t pid);
  ~ExitWatch();
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;

  // Fires once the process has exited; it may still be an unreaped zombie.
  const base::DoneSignal& exited() const;
  // Sends sig to this process through its pidfd, so never to a process
  // that took over its pid: ESRCH once the process has been reaped.
  base::Error Signal(int sig) const;

  struct State;

 private:
  explicit ExitWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Starts the shared exit observer now (it otherwise starts with the first
// watch): its epoll descriptor and thread live as long as the process.
void StartExitObserver();

// Reaps pid, waiting for its exit: its wait status in the form of
// waitpid(2) (exit code << 8, or the signal number with 0x80 for a core).
// Errors carry the errno: ECHILD when there is no such child to reap.
base::Result<int> Reap(pid_t pid);

// Whether SIGCHLD is ignored: SIG_IGN or SA_NOCLDWAIT, under which the
// kernel reaps exited children by itself.
bool SigchldIgnored();

// kill(2) of one process (pid > 0) or of a group (pid < 0); the errno is
// kept in the error.
base::Error SendSignal(pid_t pid, int sig);

// Command names of up to limit live members of group pgid (zombies and dead
// ones left out), skipping the pid skip (-1: none), in pid order. A member
// that vanishes while it is read is left out; any other read failure is an
// error.
base::Result<std::vector<std::string>> ListGroup(pid_t pgid, size_t limit, pid_t skip);


// One line of /proc/<pid>/stat, parsed: the command name (up to the last
// ')'), the state letter, the parent and the process group. nullopt when
// malformed.
struct StatLine {
  std::string comm;
  char state = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
};
std::optional<StatLine> ParseStatLine(std::string_view line);

// The parsed stat line of every process, in pid order (for audits).
base::Result<std::vector<std::pair<pid_t, StatLine>>> ListProcesses();

}  // namespace platform::process
