// The MCP request service of the gateway: mcp/ensure, mcp/call_tool,
// mcp/cancel_call and mcp/list_tools over the plugin request pool.
//
// Every request names either a pool instance ("instanceId") or a plugin
// target ("plugin": root, data directory, server name), which the service
// turns into a launch through the plugin package layer before it hands the
// work to the pool. Running tool calls are kept in a registry per gateway
// connection generation, so mcp/cancel_call finds a call by the id of its
// mcp/call_tool request and a connection that ends cancels its calls.
// Failures are answered with the wire errors of wire_errors.h.
//
// Thread safety: every operation may be called from any thread. The
// registry's one mutex is held across the pool's call start (so a start,
// a cancel and a detach never interleave) and never while waiting.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/signal.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/dispatch/dispatch.h"
#include "orvel-daemon/internal/plugin/plugin.h"
#include "orvel-daemon/internal/plugin/requestpool/requestpool.h"

namespace orveldaemon::mcpservice {

namespace rp = plugin::requestpool;

// "mcp: request call was explicitly canceled"
extern const base::Error ErrRequestCallCanceled;
// "mcp: request generation is detached"
extern const base::Error ErrRequestGenerationGone;
// "mcp: request registry is closed"
extern const base::Error ErrRequestRegistryClosed;
// "mcp: request id is already active"
extern const base::Error ErrRequestCallDuplicate;

// One started pool call as the service uses it.
class PoolCall {
 public:
  virtual ~PoolCall() = default;
  virtual std::pair<rp::CallResult, base::Error> Await(const base::Context& ctx) = 0;
  virtual base::OneShot Done() = 0;
  virtual bool TryCancel(const std::string& reason) = 0;
};

// The request pool as the service uses it.
class RequestPool {
 public:
  virtual ~RequestPool() = default;
  virtual base::Error Close(const base::Context& ctx) = 0;
  virtual std::pair<rp::EnsureResult, base::Error> Ensure(const base::Context& ctx, const plugin::StdioLaunch& launch,
                                                          const rp::EnsureOptions& options) = 0;
  virtual base::Result<rp::ProfileSelection> SelectProfile(const base::Context& ctx, const rp::CallTarget& target,
                                                           const rp::ProfileOptions& options) = 0;
  virtual base::Result<std::shared_ptr<PoolCall>> StartCallTool(const base::Context& ctx, const rp::CallTarget& target,
                                                                const rp::CallParams& params,
                                                                const rp::CallOptions& options) = 0;
  virtual rp::Stats GetStats() = 0;
};

// The pool manager seen as a RequestPool.
std::shared_ptr<RequestPool> PoolOf(std::shared_ptr<rp::Manager> manager);

// A loaded plugin package.
class PackagePreparer {
 public:
  virtual ~PackagePreparer() = default;
  virtual base::Result<plugin::StdioLaunch> PrepareStdio(const plugin::PrepareOptions& options) const = 0;
};
using PackageLoader = std::function<base::Result<std::shared_ptr<const PackagePreparer>>(const std::string& root)>;
// plugin::Load.
PackageLoader DefaultPackageLoader();

// Plugin root to its default sandbox filesystem mode (1 workspace-write,
// 2 full-access).
using FilesystemModeFunc = std::function<int(const std::string& plugin_root)>;
using HostEnvFunc = std::function<std::vector<std::string>()>;

struct RequestServiceOptions {
  std::shared_ptr<RequestPool> pool;  // required
  FilesystemModeFunc filesystem_mode;  // empty: workspace-write for every root
  HostEnvFunc host_env;                // empty: the daemon's own environment
  // Test hooks.
  PackageLoader load_package;          // empty: plugin::Load
  std::optional<std::string> home_dir;  // nullopt: the user's home directory
  base::Clock* clock = nullptr;         // nullptr: the system clock
};

class RequestService : public std::enable_shared_from_this<RequestService> {
 public:
  // "mcp: request pool manager is required" without a pool.
  static base::Result<std::shared_ptr<RequestService>> New(RequestServiceOptions options);
  // The daemon's: over the pool manager.
  static base::Result<std::shared_ptr<RequestService>> New(std::shared_ptr<rp::Manager> manager,
                                                           FilesystemModeFunc filesystem_mode, HostEnvFunc host_env);
  RequestService(const RequestService&) = delete;
  RequestService& operator=(const RequestService&) = delete;

  base::Error Register(dispatch::Dispatcher* dispatcher);
  base::Error AttachGeneration(const std::string& source);
  // Cancels the generation's calls and waits for them within ctx.
  base::Error DetachGeneration(const base::Context& ctx, const std::string& source);
  // Refuses further requests and closes the pool.
  base::Error Close(const base::Context& ctx);

  // The handlers, each given the whole request message.
  base::Result<dispatch::Value> CallTool(const base::Context& ctx, const dispatch::Message& request);
  base::Result<dispatch::Value> CancelCall(const base::Context& ctx, const dispatch::Message& request);
  base::Result<dispatch::Value> ListTools(const base::Context& ctx, const dispatch::Message& request);
  base::Result<dispatch::Value> Ensure(const base::Context& ctx, const dispatch::Message& request);

  // Calls registered and not yet finished, for tests.
  size_t ActiveCalls() const;

  struct Call;
  struct Preparation {
    plugin::StdioLaunch launch;
    base::Error err;
  };
  struct PreparationQueue;

 private:
  explicit RequestService(RequestServiceOptions options);

  base::Result<std::string> Source(const base::Context& ctx);
  base::Result<std::shared_ptr<Call>> RegisterCall(const base::Context& ctx, const std::string& source,
                                                   const std::string& id);
  base::Result<std::shared_ptr<PoolCall>> StartCall(const std::shared_ptr<Call>& call,
                                                    const std::function<base::Result<std::shared_ptr<PoolCall>>()>& fn);
  void Finish(const std::shared_ptr<Call>& call);
  void FinishLocked(const std::shared_ptr<Call>& call);
  bool Cancel(const std::string& source, const std::string& id, const std::string& reason);
  int DecideMode(const std::string& root, const std::string& requested) const;
  std::shared_ptr<PreparationQueue> Prepare(const base::Context& ctx, const std::string& root, const std::string& data,
                                            const std::string& server, const std::string& requested,
                                            const std::vector<std::string>& host_env) const;
  void LogCompletion(std::string_view method, base::Time start, const base::Result<dispatch::Value>& answer,
                     nlohmann::json extra);
  void LogCleanupBarrier(std::string_view method, const base::Error& err);

  const RequestServiceOptions options_;
  base::Clock& clock_;
  std::string home_dir_;

  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::shared_ptr<Call>>> generations_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Call>> calls_;
  bool closed_ = false;
};

}  // namespace orveldaemon::mcpservice
