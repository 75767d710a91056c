// The daemon's loopback control endpoint: JSON-RPC 2.0 over HTTP POST
// "/rpc" on 127.0.0.1, with the methods "daemon.healthCheck",
// "daemon.updateSession" and "daemon.stop"; the status record State; the
// runtime file "runtime.json" that names the endpoint's port; and the
// caller side Client used by the status and stop commands.
//
// Besides the loopback binding, a request must name a loopback Host and,
// when it carries an Origin header (as every browser does for a
// cross-site POST), a loopback origin, so that a web page cannot reach
// the endpoint through the user's browser. Only connections from the
// daemon's own user are served (another user is refused with 403
// "forbidden peer"), so no other account on the machine can push a
// credential into the daemon or stop it.
//
// Thread safety: State and Server are safe for concurrent use; callbacks
// may be called from several request tasks at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <sys/types.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace orveldaemon::control {

using Status = std::string;
inline constexpr std::string_view kStatusStarting = "starting";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusStopping = "stopping";
inline constexpr std::string_view kStatusStopped = "stopped";

// {"status": ..., "pid": ...}; "pid" left out when 0.
struct Snapshot {
  Status status;
  int64_t pid = 0;
};
base::ordered_json ToJSON(const Snapshot& s);
base::Result<Snapshot> SnapshotFromJSON(const base::json& j);

class State {
 public:
  // Status "starting" and the process's own id (or pid when above 0).
  explicit State(int64_t pid = 0);

  uint64_t BeginGeneration();
  void MarkRunning(uint64_t generation);
  void MarkDisconnected(uint64_t generation);
  void MarkStartFailed(uint64_t generation);
  void BeginStopping();
  Snapshot GetSnapshot() const;

 private:
  void Mark(uint64_t generation, std::string_view status);
  mutable std::shared_mutex mu_;
  Status status_;
  uint64_t generation_ = 0;
  int64_t pid_ = 0;
};
std::shared_ptr<State> NewState();

// A new credential; absent members leave the current value unchanged.
struct SessionUpdate {
  std::optional<std::string> token;
  std::optional<std::string> account_id;
};

struct ServerConfig {
  int port = 0;  // 0: the system chooses
  std::string runtime_file;
  std::shared_ptr<State> state;  // null: a new State
  std::function<void(const std::string& reason)> stop;
  std::function<base::Error(const SessionUpdate&)> update_session;
  // The user owning the client end of a connection (server address and
  // port, client address and port; IPv4 in network byte order), or nullopt
  // when unknown. Only connections from the daemon's own user are served.
  // Null: looked up in the kernel's socket tables.
  std::function<std::optional<uid_t>(uint32_t, uint16_t, uint32_t, uint16_t)> peer_uid;
};

class Server {
 public:
  explicit Server(ServerConfig cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1:<port>; "control listen: %w" on failure.
  base::Error Listen();
  // Writes the runtime file, then serves in the background.
  base::Error Publish();
  // First call only: graceful stop until ctx ends, listener closed, the
  // runtime file removed when it names this server's port.
  base::Error Shutdown(const base::Context& ctx);
  // Immediate stop; leaves the runtime file alone.
  base::Error Close();

  int port() const { return port_; }
  const std::shared_ptr<State>& state() const { return cfg_.state; }
  // The answer to one request body as the endpoint writes it, without HTTP
  // (an accepted daemon.stop moves the state to "stopping" but stops
  // nothing): for in-process checks of the decoding, such as its fuzz
  // target.
  std::string HandleBody(std::string_view body);

  struct Impl;

 private:
  ServerConfig cfg_;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::once_flag shutdown_once_;
  std::atomic<bool> served_{false};
};

// The runtime file's content: {"port":N}.
struct Runtime {
  int port = 0;
};
// "runtime.json" in the directory of the PID file.
std::string RuntimeFile(const std::string& pid_file);
// A read error as it is; "decode runtime file: %w"; "runtime file contains
// an invalid port" outside 1..65535.
base::Result<Runtime> ReadRuntime(const std::string& path);
// The decoding of ReadRuntime, on the file's content.
base::Result<Runtime> DecodeRuntime(std::string_view data);
// Removes the file; a missing file is no error.
base::Error ClearRuntime(const std::string& path);
// Atomic write (temporary file ".runtime-*.json", mode 0600, fsync, rename).
base::Error WriteRuntime(const std::string& path, const Runtime& rt);

// An error answer of the endpoint: "control RPC error %d: %s".
class RemoteError : public base::ErrorNode {
 public:
  RemoteError(int64_t code, std::string message);
  int64_t code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  int64_t code_;
  std::string message_;
};

class Client {
 public:
  // Overall time-out of one exchange (besides the caller's deadline).
  base::Duration timeout = std::chrono::seconds(2);

  // One exchange with http://127.0.0.1:<port>/rpc; result, when given,
  // receives the decoded "result".
  base::Error Call(const base::Context& ctx, int port, const std::string& method, const base::json& params,
                   base::json* result) const;
};

}  // namespace orveldaemon::control
