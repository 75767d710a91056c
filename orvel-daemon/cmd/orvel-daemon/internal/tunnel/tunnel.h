// Reverse tunnels: the gateway's "tunnel/open" connects a local endpoint
// (a loopback TCP port, a Unix socket, or a plugin MCP server's standard
// streams) to the tunnel service. The daemon opens the local side first,
// then dials the tunnel websocket back, commits the tunnel and bridges the
// two until either side ends.
//
// `Manager` admits, opens, tracks and ends tunnels. Each tunnel belongs to
// the gateway connection generation (the request's frame source) it was
// opened on; detaching a generation aborts its tunnels and refuses its
// later commits. At most 64 opens are pending and 256 tunnels active at
// once. `Service` answers "tunnel/open" over a manager. The openers of the
// three channel types and the reverse dialer live beside them.
//
// Tunnel logs carry the SHA-256 of the tunnel id, never the id.
//
// A TCP channel never reaches the daemon's own endpoints: a port named by
// the daemon's control runtime file or by either desktop runtime file (the
// drive core's endpoint) is refused before any connection is made, since a
// tunnel could otherwise call their local-only methods.
//
// Thread safety: everything here is safe for concurrent use; the manager's
// one lock is never held while a channel is opened, dialled or aborted.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_header.h"
#include "base/result.h"
#include "base/task.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/dispatch/dispatch.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/logging/logging.h"
#include "orvel-daemon/internal/daemonprotocol/methods.h"
#include "orvel-daemon/internal/tunnel/tunnel.h"

namespace orveldaemon::plugin {
class OpaqueStreamManager;
class StdioLaunch;
struct StreamOpenOptions;
struct PrepareOptions;
}  // namespace orveldaemon::plugin

namespace orveldaemon::daemontunnel {

using GenerationRef = std::string;

// "daemon tunnel: tunnel manager is closed" (no code).
extern const base::Error ErrTunnelManagerClosed;

// The tunnel connection as the manager and the attachments see it.
using TunnelConn = tunnel::Endpoint;

class ChannelAttachment {
 public:
  virtual ~ChannelAttachment() = default;
  // Ends the local side at once; harmless when repeated.
  virtual void Abort() = 0;
  // Bridges the local side and the connection until the tunnel ends.
  virtual base::Error Run(const base::Context& ctx, TunnelConn& conn) = 0;
};

class ChannelOpener {
 public:
  virtual ~ChannelOpener() = default;
  virtual std::string ChannelType() const = 0;
  // Extra time the opening may need beyond the manager's 30 s.
  virtual base::Duration HandshakeBudget(const daemonprotocol::RawJSON& params) const = 0;
  virtual base::Result<std::shared_ptr<ChannelAttachment>> OpenChannel(const base::Context& ctx,
                                                                       const std::string& tunnel_id,
                                                                       const daemonprotocol::RawJSON& params) = 0;
};

class WSSDialer {
 public:
  virtual ~WSSDialer() = default;
  // log_id is empty when there is none to send.
  virtual base::Result<std::shared_ptr<TunnelConn>> DialTunnel(const base::Context& ctx, const std::string& tunnel_id,
                                                               const std::string& log_id) = 0;
};

struct ManagerOptions {
  std::vector<std::shared_ptr<ChannelOpener>> openers;
  std::vector<std::string> advertised_channel_types;
  std::shared_ptr<WSSDialer> dialer;
  std::shared_ptr<logging::Logger> logger;  // null: the process logger
  base::Clock* clock = nullptr;             // expiry checks; null: the system clock
};

inline constexpr size_t kMaxPendingOpens = 64;
inline constexpr size_t kMaxActiveTunnels = 256;
inline constexpr size_t kRememberedDetached = 1024;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  static base::Result<std::shared_ptr<Manager>> New(ManagerOptions options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  std::vector<std::string> ChannelTypes() const { return advertised_; }
  base::Result<daemonprotocol::TunnelOpenResult> Open(const base::Context& ctx, const GenerationRef& generation,
                                                      const daemonprotocol::TunnelOpenParams& params);
  // Aborts the generation's tunnels, refuses its later commits and waits
  // for its tunnels within ctx.
  base::Error DetachGeneration(const base::Context& ctx, const GenerationRef& generation);
  // Refuses later opens, aborts every tunnel and waits within ctx.
  base::Error Close(const base::Context& ctx);

  // For diagnostics and tests.
  size_t ActiveCount() const;
  size_t PendingCount() const;
  bool GenerationDetached(const GenerationRef& g) const;
  void LogEvent(std::string_view level, std::string_view msg, nlohmann::json fields,
                const daemonprotocol::TunnelOpenParams& params) const;

 private:
  struct Entry;
  explicit Manager(ManagerOptions options);
  base::Error AdmitPending();
  void ReleasePending();
  base::Result<std::shared_ptr<Entry>> Commit(const GenerationRef& generation,
                                              std::shared_ptr<ChannelAttachment> attachment,
                                              std::shared_ptr<TunnelConn> conn);
  void RunTunnelWith(std::shared_ptr<Entry> e, std::shared_ptr<TunnelConn> conn,
                     std::shared_ptr<ChannelAttachment> attachment);
  void RemoveLocked(const std::shared_ptr<Entry>& e);
  void RememberDetachedLocked(const GenerationRef& g);
  static base::Error WaitFor(const base::Context& ctx, const std::vector<std::shared_ptr<Entry>>& entries);

  std::map<std::string, std::shared_ptr<ChannelOpener>> openers_;
  std::vector<std::string> advertised_;
  std::shared_ptr<WSSDialer> dialer_;
  std::shared_ptr<logging::Logger> logger_;
  base::Clock& clock_;
  const base::Duration timeout_ = std::chrono::seconds(30);

  mutable std::mutex mu_;
  bool closed_ = false;
  size_t pending_ = 0;
  std::set<std::shared_ptr<Entry>> tunnels_;
  std::map<GenerationRef, std::set<std::shared_ptr<Entry>>> by_generation_;
  std::set<GenerationRef> detached_;
  std::deque<GenerationRef> detached_order_;
};

// Answers "tunnel/open" over a manager.
class Service {
 public:
  static base::Result<std::shared_ptr<Service>> New(std::shared_ptr<Manager> manager);
  base::Error Register(dispatch::Dispatcher* dispatcher);
  base::Result<dispatch::Value> HandleOpen(const base::Context& ctx, const dispatch::Message& msg);
  base::Error DetachGeneration(const base::Context& ctx, const std::string& frame_source);
  base::Error Close(const base::Context& ctx);
  const std::shared_ptr<Manager>& manager() const { return manager_; }

 private:
  explicit Service(std::shared_ptr<Manager> m) : manager_(std::move(m)) {}
  std::shared_ptr<Manager> manager_;
};

// --- The reverse dialer --------------------------------------------------

struct WSSDialerOptions {
  std::string base_url;  // the tunnel HTTP origin, https only
  base::HeaderMap extra_headers;
  std::string extra_ca_pem;  // beside the default verify paths (tests)
  tunnel::Timing timing;
};

class ReverseWSSDialer final : public WSSDialer {
 public:
  static base::Result<std::shared_ptr<ReverseWSSDialer>> New(WSSDialerOptions options);
  base::Result<std::shared_ptr<TunnelConn>> DialTunnel(const base::Context& ctx, const std::string& tunnel_id,
                                                       const std::string& log_id) override;
  const std::string& url() const { return url_; }
  const base::HeaderMap& headers() const { return header_; }

 private:
  ReverseWSSDialer() = default;
  std::string url_;
  base::HeaderMap header_;
  std::string extra_ca_pem_;
  tunnel::Timing timing_;
};

// The routing headers of the environment flag: "x-kelvo-env" with the
// flag and "x-use-ppe" "1" unless it begins with "vorn_"; none when empty.
base::HeaderMap RoutingHeaders(const std::string& env_flag);

// --- Channels --------------------------------------------------------------

// The TCP ports a tunnel must not reach (the daemon's own endpoints), read
// when each TCP channel opens.
using ProtectedPorts = std::function<std::vector<int>(const base::Context& ctx)>;

// The ports named by the daemon's control runtime file and by the two
// desktop runtime files; a file that cannot be read names none.
ProtectedPorts RuntimeFilePorts(std::string daemon_runtime_file, std::vector<std::string> desktop_runtime_files);

// "daemon.socket.tcp": 127.0.0.1 at the port.
class SocketTCPOpener final : public ChannelOpener {
 public:
  explicit SocketTCPOpener(ProtectedPorts protected_ports = {}) : protected_(std::move(protected_ports)) {}
  std::string ChannelType() const override { return "daemon.socket.tcp"; }
  base::Duration HandshakeBudget(const daemonprotocol::RawJSON&) const override { return base::Duration::zero(); }
  base::Result<std::shared_ptr<ChannelAttachment>> OpenChannel(const base::Context& ctx, const std::string& tunnel_id,
                                                               const daemonprotocol::RawJSON& params) override;

 private:
  ProtectedPorts protected_;
};

// "daemon.socket.unix": a path, or "@name" in the abstract namespace.
class SocketUnixOpener final : public ChannelOpener {
 public:
  std::string ChannelType() const override { return "daemon.socket.unix"; }
  base::Duration HandshakeBudget(const daemonprotocol::RawJSON&) const override { return base::Duration::zero(); }
  base::Result<std::shared_ptr<ChannelAttachment>> OpenChannel(const base::Context& ctx, const std::string& tunnel_id,
                                                               const daemonprotocol::RawJSON& params) override;
};

// One plugin server process's standard streams, as the MCP stdio channel
// moves them.
class MCPStdioProcess {
 public:
  virtual ~MCPStdioProcess() = default;
  virtual void Abort(base::Error cause) = 0;
  virtual base::ByteWriter* Stdin() = 0;
  virtual base::ByteReader* Stdout() = 0;
  virtual void Touch() = 0;
};

class MCPStdioOwner {
 public:
  virtual ~MCPStdioOwner() = default;
  virtual base::Result<std::shared_ptr<MCPStdioProcess>> Open(const base::Context& ctx, const std::string& stream_id,
                                                              const plugin::StdioLaunch& launch,
                                                              const plugin::StreamOpenOptions& options) = 0;
};

class MCPPluginPackage {
 public:
  virtual ~MCPPluginPackage() = default;
  virtual base::Result<plugin::StdioLaunch> PrepareStdio(const plugin::PrepareOptions& options) const = 0;
};

struct MCPStdioOpenerOptions {
  std::shared_ptr<MCPStdioOwner> owner;  // required
  // null: the plugin module's Load.
  std::function<base::Result<std::shared_ptr<MCPPluginPackage>>(const std::string& plugin_root)> load_package;
  // Plugin root to sandbox filesystem mode (1 workspace write, 2 full); null: 1.
  std::function<int(const std::string& plugin_root)> filesystem_mode;
  // null: the daemon's own environment.
  std::function<std::vector<std::string>()> host_env;
};

inline constexpr int kMaxPreparations = 64;

// "daemon.mcp.stdio": a freshly started plugin MCP server.
class MCPStdioOpener final : public ChannelOpener {
 public:
  static base::Result<std::shared_ptr<MCPStdioOpener>> New(MCPStdioOpenerOptions options);
  std::string ChannelType() const override { return "daemon.mcp.stdio"; }
  base::Duration HandshakeBudget(const daemonprotocol::RawJSON& params) const override;
  base::Result<std::shared_ptr<ChannelAttachment>> OpenChannel(const base::Context& ctx, const std::string& tunnel_id,
                                                               const daemonprotocol::RawJSON& params) override;

 private:
  explicit MCPStdioOpener(MCPStdioOpenerOptions o) : options_(std::move(o)) {}
  MCPStdioOpenerOptions options_;
  std::shared_ptr<std::atomic<int>> preparing_ = std::make_shared<std::atomic<int>>(0);
};

// An MCPStdioOwner over the opaque stream manager.
std::shared_ptr<MCPStdioOwner> NewOpaqueOwnerAdapter(std::shared_ptr<plugin::OpaqueStreamManager> manager);

}  // namespace orveldaemon::daemontunnel
