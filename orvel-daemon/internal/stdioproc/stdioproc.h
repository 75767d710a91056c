// Supervision of one child whose standard streams the daemon talks
// through, such as a plugin server speaking line-delimited JSON-RPC on its
// stdin and stdout, with an orderly end in every case:
//
// - graceful close: stdin is closed and the exit awaited for a grace;
// - after the exit, the output streams get one grace to drain;
// - force: every stream is stopped and the child's process group killed;
// - a cleanup barrier reports whether the group was killed and the root
//   reaped (ErrCleanupBarrierFailed otherwise).
//
// A child that closes its stdout is closed gracefully. The supervision
// ends only when every piped stream has finished, so callers read stdout
// and stderr pipes to their end, or close or abort the process.
//
// Thread safety: callers may use Stdin (any writers), Stdout and Stderr
// (one reader each) from their own threads while others call Close, Abort,
// Wait or CloseStdin. Nothing is logged here.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "base/task.h"
#include "orvel-daemon/internal/subprocess/managed.h"
#include "orvel-daemon/internal/subprocess/stdio.h"

namespace orveldaemon::stdioproc {

// "stdioproc: process is closed": the stop reason of closed streams and
// the default abort cause.
extern const base::Error ErrClosed;
// "stdioproc: process cleanup barrier failed"
extern const base::Error ErrCleanupBarrierFailed;

inline constexpr base::Duration kDefaultExitGrace = std::chrono::seconds(5);

// The child as the supervisor sees it. subprocess::ManagedProcess serves
// through the default start; a sandboxed process may serve as well.
class ManagedProcess {
 public:
  virtual ~ManagedProcess() = default;
  virtual base::Error Close() = 0;
  virtual int PID() = 0;
  virtual std::pair<subprocess::ExitStatus, base::Error> Wait() = 0;
  virtual base::Error WaitForExit() = 0;
};

// Offered optionally by a ManagedProcess; called once it has been waited
// for.
class ResourceReleaser {
 public:
  virtual ~ResourceReleaser() = default;
  virtual base::Error ReleaseResources() = 0;
};

// Starts the child; a process may come back together with an error (it is
// then rolled back too).
using StartFunc = std::function<std::pair<std::shared_ptr<ManagedProcess>, base::Error>(
    const base::Context&, const subprocess::ManagedSpec&)>;

// The start used when a Spec names none: subprocess::StartManaged.
std::pair<std::shared_ptr<ManagedProcess>, base::Error> StartManagedDefault(const base::Context& ctx,
                                                                            const subprocess::ManagedSpec& spec);

struct ShutdownPolicy {
  base::Duration exit_grace{0};  // 0: kDefaultExitGrace; negative refused
};

struct Spec {
  std::vector<std::string> argv;
  std::optional<std::vector<std::string>> env;  // nullopt: the daemon's own
  std::string dir;
  std::string windows_command_line;
  subprocess::Stream stdin_stream, stdout_stream, stderr_stream;
  ShutdownPolicy shutdown;
  StartFunc start;  // empty: subprocess::StartManaged
};

class StreamTracker;
class TrackedReader;
class TrackedWriter;

class Process : public std::enable_shared_from_this<Process> {
 public:
  static base::Result<std::shared_ptr<Process>> Start(const base::Context& ctx, const Spec& spec);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Closes the child's stdin: the first close's error, nil after that and
  // nil without a stdin pipe.
  base::Error CloseStdin();
  // Graceful close: the final error, or ctx's error if ctx ended first
  // (the child is then forced).
  base::Error Close(const base::Context& ctx);
  // Forced close with cause recorded (nil: ErrClosed); the first cause
  // wins, and nothing changes once supervision has ended.
  void Abort(base::Error cause = {});
  // The status and the final error once supervision has ended; {-1, 0}
  // and ctx's error if ctx ends first. Never forces.
  std::pair<subprocess::ExitStatus, base::Error> Wait(const base::Context& ctx);
  int PID() const;

  // The piped streams; null when the stream is not a pipe.
  base::ByteWriter* Stdin() const;
  base::ByteReader* Stdout() const;
  base::ByteReader* Stderr() const;

  // Fires when the root's exit is known.
  const base::DoneSignal& Exited() const { return exited_; }
  // Fires when supervision has ended.
  const base::DoneSignal& Done() const { return done_; }

 private:
  Process(std::shared_ptr<ManagedProcess> process, base::Duration grace);
  void Init(subprocess::Stdio& stdio);
  void Watch();
  void StartGracefulClose();
  void BoundDraining();
  void Force();
  void StartForceLocked();
  std::vector<StreamTracker*> Streams() const;
  void WaitStreamsFinished() const;

  std::shared_ptr<ManagedProcess> process_;
  std::unique_ptr<TrackedWriter> stdin_;
  std::unique_ptr<TrackedReader> stdout_, stderr_;
  base::Duration exit_grace_;
  base::DoneSignal exited_, done_, force_done_;
  std::once_flag graceful_once_, drain_once_;

  std::mutex state_mu_;
  bool force_start_ = false;
  bool finishing_ = false;
  base::Error abort_cause_;

  // Written before force_done_ / done_ fire, read after.
  base::Error force_err_;
  subprocess::ExitStatus status_;
  base::Error wait_err_;
};

}  // namespace orveldaemon::stdioproc
