// The MCP stream service of the gateway: live MCP sessions of a remote
// agent with a local plugin's server, as mcp/open, mcp/frame and
// mcp/close, in front of the plugin client stream manager (the owner).
//
// Every stream is bound to the gateway connection generation it was
// opened on; the server's messages go back to the agent as numbered
// "mcp/frame" notifications on the stream's return route, ending with one
// terminal event. A stream id serves once per generation, at most 4,096
// ids per generation (the next one retires the connection). Frames of one
// stream reach the owner in the order the gateway delivered them.
//
// Once a detached generation's streams are cleaned up, their routes are
// dropped, so a later generation may use the same stream ids.
//
// Thread safety: every operation may be called from any thread. Locks: a
// route's send mutex before the service mutex, never after; the service
// mutex is never held while waiting or calling the owner.
#pragma once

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
#include "base/result.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/dispatch/dispatch.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/mcp/request_service.h"
#include "orvel-daemon/internal/jsonrpc2/messages.h"
#include "orvel-daemon/internal/plugin/client_stream.h"
#include "orvel-daemon/internal/plugin/quota.h"

namespace orveldaemon::mcpservice {

inline constexpr int64_t kMaxStreamMessageBytes = 11'534'336;
inline constexpr size_t kMaxStreamIDsPerGeneration = 4096;

// The stream manager as the service uses it.
class StreamOwner {
 public:
  virtual ~StreamOwner() = default;
  virtual base::Error Close(const base::Context& ctx) = 0;
  virtual base::Error CloseStream(const base::Context& ctx, const std::string& stream_id) = 0;
  // Whether the stream joined an instance that was running already.
  virtual base::Result<bool> Open(const base::Context& ctx, const std::string& stream_id,
                                  const plugin::StdioLaunch& launch, const plugin::StreamOpenOptions& options) = 0;
  virtual base::Error WriteMessage(const base::Context& ctx, const std::string& stream_id,
                                   const jsonrpc2::Message& message) = 0;
};

// The client stream manager seen as a StreamOwner (OpenShared).
std::shared_ptr<StreamOwner> OwnerOf(std::shared_ptr<plugin::ClientStreamManager> manager);

// Decodes one MCP message of a frame: not empty, at most 11 MiB, one line.
base::Result<jsonrpc2::Message> DecodeMCPMessage(std::string_view bytes);

struct StreamServiceOptions {
  // Required unless built by NewWithQuota; the sink the owner sends to is
  // Sink().
  std::shared_ptr<StreamOwner> owner;
  FilesystemModeFunc filesystem_mode;   // empty: workspace-write for every root
  HostEnvFunc host_env;                 // empty: the daemon's own environment
  // Test hooks.
  PackageLoader load_package;           // empty: plugin::Load
  std::optional<std::string> home_dir;  // nullopt: the user's home directory
  base::Clock* clock = nullptr;
};

class StreamService : public std::enable_shared_from_this<StreamService> {
 public:
  // The daemon's: the client stream manager over the plugin stdio backend
  // and the shared quota, sending to this service.
  static base::Result<std::shared_ptr<StreamService>> NewWithQuota(std::shared_ptr<plugin::InstanceQuota> quota,
                                                                   FilesystemModeFunc filesystem_mode,
                                                                   HostEnvFunc host_env);
  // Over a given owner (tests); its events go to Sink().
  static std::shared_ptr<StreamService> New(StreamServiceOptions options);
  ~StreamService();
  StreamService(const StreamService&) = delete;
  StreamService& operator=(const StreamService&) = delete;

  // What the owner sends the server's messages and the streams' ends to.
  std::shared_ptr<plugin::StreamSink> Sink();

  base::Error Register(dispatch::Dispatcher* dispatcher);
  // retire closes the generation's gateway connection.
  base::Error AttachGeneration(const std::string& source, std::shared_ptr<dispatch::Sender> sender,
                               std::function<void()> retire);
  base::Error DetachGeneration(const base::Context& ctx, const std::string& source);
  base::Error Close(const base::Context& ctx);

  base::Result<dispatch::Value> Open(const base::Context& ctx, const dispatch::Message& request);
  base::Result<dispatch::Value> Frame(const base::Context& ctx, const dispatch::Message& request);
  base::Result<dispatch::Value> CloseRequest(const base::Context& ctx, const dispatch::Message& request);

  base::Error SendMessage(const base::Context& ctx, const std::string& stream_id, const jsonrpc2::Message& message);
  base::Error SendTerminal(const base::Context& ctx, const std::string& stream_id, const base::Error& cause);

  // Routes in the service-wide table, for tests.
  size_t RouteCount() const;

  struct Generation;
  struct Route;

 private:
  explicit StreamService(StreamServiceOptions options);
  base::Result<std::shared_ptr<Generation>> RequestGeneration(const base::Context& ctx);
  void StopGenerationLocked(const std::shared_ptr<Generation>& gen);
  void RetireLocked(const std::shared_ptr<Generation>& gen);
  void StartCleanupLocked(const std::shared_ptr<Route>& route);
  bool FinishOpen(const std::shared_ptr<Route>& route, bool active);
  void RemoveLocked(const std::shared_ptr<Route>& route);
  void DropIfDetachedLocked(const std::shared_ptr<Route>& route);
  base::Error WaitCleanup(const base::Context& ctx, const std::shared_ptr<Route>& route);
  base::Error SendEvent(const base::Context& ctx, const std::string& stream_id, dispatch::Value::Object event,
                        bool terminal);
  int DecideMode(const std::string& root, const std::string& requested) const;

  StreamServiceOptions options_;
  base::Clock& clock_;
  std::string home_dir_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Generation>> generations_;
  std::map<std::string, std::shared_ptr<Route>> streams_;
  bool closed_ = false;
};

}  // namespace orveldaemon::mcpservice
