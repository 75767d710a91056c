// StdioBackend: the production Backend. Each Start runs one plugin MCP
// server as a sandboxed child (the launch's process with a private copy of
// its sandbox policy), connects the daemon's own MCP client to it through a
// process manager of its own (process id "plugin"), and loads its tool
// list; the start is complete once the handshake is done and the tools are
// loaded. The connection then forwards "ping", "initialize" (answered from
// the negotiated result, without traffic), "tools/call" and "tools/list";
// a server-side JSON-RPC error is a result, not a failure.
//
// A background task per connection reloads the tools on
// "notifications/tools/list_changed" (one pending mark at most; a failed
// reload keeps the list), and reports the process's end on the done queue.
//
// Thread safety: Start and every Connection operation may be called from
// any thread.
#pragma once

#include <memory>
#include <optional>

#include "orvel-daemon/internal/mcp/manager.h"
#include "orvel-daemon/internal/plugin/hosting.h"

namespace orveldaemon::plugin {

inline constexpr base::Duration kToolRefreshTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kStartCleanupTimeout = std::chrono::seconds(5);

struct StdioBackendOptions {
  mcp::protocol::Implementation client_info;  // name and version required
  base::Duration probe_timeout{0};            // 0: the process manager's default; negative refused
  std::optional<subprocess::FileRef> stderr_file;  // the servers' standard error; nullopt: the daemon's own
  // Timing hooks (0: the defaults above): the limit of one tool reload,
  // and of closing a connection whose tool loading failed.
  base::Duration refresh_timeout{0};
  base::Duration start_cleanup_timeout{0};
};

class StdioBackend final : public Backend {
 public:
  static base::Result<std::shared_ptr<StdioBackend>> New(StdioBackendOptions options);
  base::Result<std::shared_ptr<Connection>> Start(const base::Context& ctx, const InstanceKey& key,
                                                  const StdioLaunch& launch) override;

 private:
  explicit StdioBackend(StdioBackendOptions o) : options_(std::move(o)) {}
  const StdioBackendOptions options_;
};

}  // namespace orveldaemon::plugin
