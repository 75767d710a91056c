// The MCP stdio client of plugin servers: a Runtime starts one server as a
// child process under the stdio supervisor, connects the MCP client library
// to the child's standard input and output through the single-use line
// transport and the call registry's tracking connection, and negotiates the
// protocol revision with a start-up probe.
//
// The probe tries the modern discovery handshake ("2026-07-28") in one
// process within the probe time limit. Only a server that has shown itself
// to be a legacy one (discovery not understood, or a discovery answer that
// lists only legacy revisions the library speaks) is started again, in a
// fresh process once the first one is gone, and connected with
// "initialize" ("2025-11-25"). A server that speaks discovery but refuses
// the revision, gives an unusable answer or a message the validator
// rejects, and every first attempt that runs out of probe time, fails the
// start. No child survives a failed Start.
//
// A Process owns the child, its stream, the library's session and the
// registry, and reports the end of all of them together: Done fires once
// the child has finished and the session has ended, and Wait then gives the
// exit status with the supervisor's and the session's errors; errors that
// only the owner's own Close or Abort caused ("connection closed", a
// closed process) are left out.
//
// New installs two sending middlewares on the client (the probe's, then
// the tracked-call one of session/tracked.h, which runs first), so one
// client serves one runtime.
//
// Thread safety: a Runtime and a Process may be used from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/task.h"
#include "orvel-daemon/internal/mcp/sdk/client.h"
#include "orvel-daemon/internal/mcp/session/pending.h"
#include "orvel-daemon/internal/mcp/transport/transport.h"
#include "orvel-daemon/internal/stdioproc/stdioproc.h"

namespace orveldaemon::mcp::stdioclient {

// The supervisor's "stdioproc: process is closed" and "stdioproc: process
// cleanup barrier failed".
extern const base::Error& ErrClosed;
extern const base::Error& ErrCleanupBarrierFailed;
// "mcp stdio client: legacy handshake required"
extern const base::Error ErrLegacyHandshakeRequired;
// "mcp stdio client: server advertises no mutually supported modern
// protocol version"
extern const base::Error ErrNoModernVersion;
// "mcp stdio client: current probe attempted initialize without a
// legacy-compatible discovery result"
extern const base::Error ErrUnexpectedInitialize;

inline constexpr base::Duration kDefaultProbeTimeout = std::chrono::seconds(5);

using ExitStatus = subprocess::ExitStatus;

struct Options {
  sdk::Client* client = nullptr;  // required; must outlive the runtime
  transport::Options transport;
  base::Duration probe_timeout{0};  // 0: kDefaultProbeTimeout; negative refused
  base::Duration close_grace{0};    // the supervisor's exit grace; 0: its default
};

struct Spec {
  std::vector<std::string> argv;  // argv[0] required
  std::optional<std::vector<std::string>> env;  // nullopt: the daemon's own
  std::string dir;
  std::string windows_command_line;
  std::optional<subprocess::FileRef> stderr_file;  // nullopt: the daemon's own
  stdioproc::StartFunc start;                      // empty: the supervisor's default
  session::IncomingValidator validate_incoming;    // optional
};

// A started server process as its users (the request pool) see it.
class ServerProcess {
 public:
  virtual ~ServerProcess() = default;
  virtual const std::shared_ptr<sdk::ClientSession>& Session() const = 0;
  // The registry of the session's connection, for tracked calls.
  virtual const std::shared_ptr<session::Calls>& Calls() const = 0;
  // The child has exited.
  virtual const base::DoneSignal& Exited() const = 0;
  // Everything has finished.
  virtual const base::DoneSignal& Done() const = 0;
  // The exit status and the errors once done; {-1, 0} and ctx's error if
  // ctx ends first.
  virtual std::pair<ExitStatus, base::Error> Wait(const base::Context& ctx) const = 0;
  // Graceful close, forced when ctx ends; the stored error once done.
  virtual base::Error Close(const base::Context& ctx) = 0;
  // Forced close with cause (nil: ErrClosed).
  virtual void Abort(base::Error cause) = 0;
};

class ProcessStream;

class Process final : public ServerProcess {
 public:
  struct Parts;
  explicit Process(Parts parts);
  ~Process() override;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  const std::shared_ptr<sdk::ClientSession>& Session() const override { return session_; }
  const std::shared_ptr<session::Calls>& Calls() const override { return calls_; }
  const base::DoneSignal& Exited() const override;
  const base::DoneSignal& Done() const override { return done_; }
  std::pair<ExitStatus, base::Error> Wait(const base::Context& ctx) const override;
  base::Error Close(const base::Context& ctx) override;
  void Abort(base::Error cause) override;

 private:
  friend class Runtime;
  void Watch();

  std::shared_ptr<stdioproc::Process> child_;
  std::shared_ptr<ProcessStream> stream_;
  std::shared_ptr<sdk::ClientSession> session_;
  std::shared_ptr<session::Calls> calls_;
  base::DoneSignal done_;
  std::atomic<bool> closing_{false};
  // Written before done_ fires.
  ExitStatus status_;
  base::Error wait_err_;
};

class Runtime {
 public:
  static base::Result<std::shared_ptr<Runtime>> New(Options options);

  base::Result<std::shared_ptr<Process>> Start(const base::Context& ctx, const Spec& spec);

 private:
  struct Attempt;
  explicit Runtime(Options options);
  base::Result<Attempt> StartAttempt(const base::Context& ctx, const Spec& spec, std::string_view version);
  base::Result<std::shared_ptr<Process>> Publish(const base::Context& ctx, Attempt attempt);

  sdk::Client* client_;
  transport::Options transport_;
  base::Duration probe_timeout_;
  base::Duration close_grace_;
};

}  // namespace orveldaemon::mcp::stdioclient
