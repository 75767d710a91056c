// Managed child processes: a child started as the leader of a new session,
// and so the root of a process group whose id is its pid, kept under
// control until the whole group has been cleaned up.
//
// The root's exit is observed without reaping it: an exited, unreaped root
// keeps its pid, and so the group id, reserved, so no unrelated process can
// take the group id over while the daemon may still signal it. `Wait` sends
// SIGKILL to the group before it reaps the root.
//
// Every operation of a handle may be called from any number of threads at
// once. Signals, close and group listings are serialised by one operation
// lock; the exit observation and the reaping run outside it. Exit
// observation, wait and close run once and then answer with their recorded
// results. Nothing here signals of its own accord: only Terminate, Kill,
// Close and Wait do.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "orvel-daemon/internal/subprocess/stdio.h"

namespace orveldaemon::subprocess {

// "subprocess: managed processes are unsupported on this platform"
extern const base::Error ErrManagedProcessUnsupported;
// "subprocess: Windows restricted token is unavailable"; never produced
// here, tested for by callers' error mapping.
extern const base::Error ErrManagedWindowsRestrictedTokenUnavailable;
// "subprocess: managed root identity was lost"
extern const base::Error ErrManagedRootIdentityLost;
// "subprocess: nil managed process"
extern const base::Error ErrNilManagedProcess;

struct ManagedSpec {
  std::vector<std::string> argv;  // argv[0] must be non-empty
  // The child's whole environment; nullopt: the daemon's own.
  std::optional<std::vector<std::string>> env;
  std::string dir;  // empty: the daemon's own
  // Become the child's 0, 1 and 2; required; never closed here.
  FileRef stdin_file, stdout_file, stderr_file;
  // For other platforms; must stay empty here.
  std::string windows_command_line;
  std::vector<FileRef> linux_extra_files;
  bool windows_restricted_token = false;
};

struct ExitStatus {
  int code = -1;   // exit status; -1 when ended by a signal or unknown
  int signal = 0;  // the ending signal, else 0
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// The ExitStatus of a waitpid(2) status; nullopt: no status at all.
ExitStatus ExitStatusOf(std::optional<int> wait_status);

// What a managed handle runs on; one implementation per platform.
class ManagedBackend {
 public:
  virtual ~ManagedBackend() = default;
  virtual base::Error Close() = 0;
  virtual std::pair<bool, base::Error> HasRunningProcesses() = 0;
  virtual base::Error Kill(const base::Context& ctx) = 0;
  virtual pid_t Pid() const = 0;
  virtual std::pair<std::vector<std::string>, base::Error> ResidualProcessNames() = 0;
  virtual base::Error Terminate(const base::Context& ctx) = 0;
  virtual std::pair<ExitStatus, base::Error> Wait() = 0;
  virtual base::Error WaitForExit() = 0;
};

// A handle; copies share one child. A default-constructed handle has no
// backend and answers at once: PID 0, Close nil, the rest
// ErrNilManagedProcess (HasRunningProcesses true with it).
class ManagedProcess {
 public:
  ManagedProcess() = default;
  explicit ManagedProcess(std::shared_ptr<ManagedBackend> backend) : backend_(std::move(backend)) {}

  explicit operator bool() const { return backend_ != nullptr; }

  pid_t PID() const;
  // Blocks until the root has exited; never reaps it.
  base::Error WaitForExit() const;
  // Blocks until the root has exited, sends SIGKILL to the group, reaps the
  // root.
  std::pair<ExitStatus, base::Error> Wait() const;
  // SIGTERM / SIGKILL to the whole group; ctx bounds the wait for the lock.
  base::Error Terminate(const base::Context& ctx) const;
  base::Error Kill(const base::Context& ctx) const;
  // Whether a member of the group, the root included, is alive (zombies do
  // not count); true with an error when it cannot be known.
  std::pair<bool, base::Error> HasRunningProcesses() const;
  // Command names of up to 4 live members other than the root.
  std::pair<std::vector<std::string>, base::Error> ResidualProcessNames() const;
  // SIGKILL to the whole group, once; neither waits nor reaps.
  base::Error Close() const;

 private:
  std::shared_ptr<ManagedBackend> backend_;
};

// Starts spec.argv as the root of a new session. ctx only gates the start;
// its end later does not touch the child.
base::Result<ManagedProcess> StartManaged(const base::Context& ctx, const ManagedSpec& spec);

}  // namespace orveldaemon::subprocess
