// Plugin MCP server processes: a Manager starts a server as a child with
// piped standard streams under the stdio supervisor, negotiates an MCP
// session with it (first the modern handshake, bounded by the probe
// time-out; when the server needs the legacy one, again on a second, fresh
// child, the first one gone by then), and keeps the negotiated Process
// under its caller-chosen id until the child ends. StartRawProcess starts
// the same kind of child without any negotiation.
//
// While a child negotiates, closing its session's streams kills it; once
// negotiated, closing the session leaves it running and only closing the
// Process (or the manager) stops it. A child whose cleanup could not be
// confirmed (ErrCleanupBarrierFailed) keeps its id reserved.
//
// Thread safety: every operation may be called from any thread. The table
// lock is never held while a child is started, negotiated or waited for;
// every Start holds the launch lock shared, Close holds it exclusively.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/task.h"
#include "orvel-daemon/internal/mcp/protocol/protocol.h"
#include "orvel-daemon/internal/stdioproc/stdioproc.h"

namespace orveldaemon::mcp {

// "mcp: manager is closed"
extern const base::Error ErrManagerClosed;
// "mcp: process already exists"
extern const base::Error ErrProcessExists;
// "mcp: process not found"
extern const base::Error ErrProcessNotFound;
// The supervisor's values, and the MCP client library's "connection closed".
extern const base::Error& ErrCleanupBarrierFailed;
extern const base::Error& ErrRawProcessClosed;
extern const base::Error& ErrConnectionClosed;

inline constexpr base::Duration kDefaultProbeTimeout = std::chrono::seconds(5);

using ExitStatus = subprocess::ExitStatus;
using ManagedProcess = stdioproc::ManagedProcess;
// Starts the child (for example inside the sandbox).
using ProcessStarter = std::function<base::Result<std::shared_ptr<ManagedProcess>>(
    const base::Context&, const subprocess::ManagedSpec&)>;

struct Options {
  protocol::Implementation client_info;
  base::Duration probe_timeout{0};  // 0: kDefaultProbeTimeout; negative refused
};

struct Spec {
  std::string id;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::vector<std::string>> env;  // nullopt: the daemon's own
  std::string dir;
  std::optional<subprocess::FileRef> stderr_file;  // nullopt: the daemon's own
  std::function<void(const std::string& method)> on_notification;
  ProcessStarter start_process;  // empty: the supervisor's default
};

struct RawProcessOptions {
  base::Duration close_grace{0};  // 0: the supervisor's default; negative refused
};

class Manager;

// A negotiated server process.
class Process {
 public:
  struct Private;
  Process(Private, std::string id, std::shared_ptr<protocol::ClientSession> session,
          std::shared_ptr<stdioproc::Process> child);

  const std::string& ID() const { return id_; }
  int PID() const { return child_->PID(); }
  const std::shared_ptr<protocol::ClientSession>& Session() const { return session_; }
  // The child has exited.
  const base::DoneSignal& Exited() const { return child_->Exited(); }
  // The child has exited, its streams are drained and the session closed.
  const base::DoneSignal& Done() const { return done_; }
  // The exit status and the combined wait error once done; {-1, 0} and
  // ctx's error when ctx ends first.
  std::pair<ExitStatus, base::Error> Wait(const base::Context& ctx) const;
  // Graceful close (stdin closed, the exit awaited, then forced); waits
  // for done or ctx.
  base::Error Close(const base::Context& ctx);

 private:
  friend class Manager;
  void Watch(std::function<void(const Process*, const base::Error& wait_err)> remove);

  std::string id_;
  std::shared_ptr<protocol::ClientSession> session_;
  std::shared_ptr<stdioproc::Process> child_;
  base::DoneSignal done_;
  // Written before done_ fires.
  ExitStatus status_;
  base::Error combined_err_;
};

// A server process without negotiation: its streams as they are.
class RawProcess {
 public:
  RawProcess(std::string id, std::shared_ptr<stdioproc::Process> child)
      : id_(std::move(id)), child_(std::move(child)) {}
  const std::string& ID() const { return id_; }
  int PID() const { return child_->PID(); }
  base::ByteReader* Stdout() const { return child_->Stdout(); }
  base::ByteWriter* Stdin() const { return child_->Stdin(); }
  const base::DoneSignal& Exited() const { return child_->Exited(); }
  const base::DoneSignal& Done() const { return child_->Done(); }
  std::pair<ExitStatus, base::Error> Wait(const base::Context& ctx) { return child_->Wait(ctx); }
  base::Error Close(const base::Context& ctx) { return child_->Close(ctx); }
  // Forced close; an empty cause means ErrRawProcessClosed.
  void Abort(base::Error cause = {}) { child_->Abort(std::move(cause)); }

 private:
  std::string id_;
  std::shared_ptr<stdioproc::Process> child_;
};

base::Result<std::shared_ptr<RawProcess>> StartRawProcess(const base::Context& ctx, const Spec& spec,
                                                          RawProcessOptions options);

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  static base::Result<std::shared_ptr<Manager>> New(Options options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts and negotiates one server; returns once the session is ready,
  // or the start has failed and its child is gone.
  base::Result<std::shared_ptr<Process>> Start(const base::Context& ctx, const Spec& spec);
  // Refuses further starts, cancels running ones, closes every process
  // and waits for them; later calls give the first call's result.
  base::Error Close();

 private:
  struct Entry;
  struct Attempt;
  explicit Manager(Options options);
  base::Result<Attempt> StartAndNegotiate(const base::Context& ctx, const Spec& spec, bool modern,
                                          base::Duration bound);
  base::Error FailStart(const std::string& id, const std::shared_ptr<Entry>& entry, base::Error err);

  protocol::Implementation client_info_;
  base::Duration probe_timeout_;
  std::shared_mutex launch_mu_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;  // under mu_
  bool closed_ = false;                                     // under mu_
  base::Error close_err_;                                   // written before close_done_ fires
  base::DoneSignal close_done_;
};

}  // namespace orveldaemon::mcp
