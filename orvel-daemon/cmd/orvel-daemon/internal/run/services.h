// The long-lived services the daemon shares with every gateway connection,
// as the start-up and the session loop use them: the MCP stream service
// (attached per connection generation), the MCP request service (its
// generation registry), the reverse tunnels (detached per generation) and
// the plugin raw stream manager behind them.
//
// The MCP services (mcp_services.h) and the reverse tunnels (tunnels.h)
// are built for real. Stand-ins remain for tests: they register no methods
// (the gateway gets -32601 for them), keep the set of attached generations
// and follow an optional script, so tests can make any step fail or hang.
//
// Thread safety: implementations are safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/dispatch/dispatch.h"

namespace orveldaemon::run {

class StreamService {
 public:
  virtual ~StreamService() = default;
  virtual base::Error Register(dispatch::Dispatcher& d) = 0;
  // retire closes the generation's connection.
  virtual base::Error AttachGeneration(const std::string& source, std::shared_ptr<dispatch::Sender> sender,
                                       std::function<void()> retire) = 0;
  virtual base::Error DetachGeneration(const base::Context& ctx, const std::string& source) = 0;
  virtual base::Error Close(const base::Context& ctx) = 0;
};

class RequestService {
 public:
  virtual ~RequestService() = default;
  virtual base::Error Register(dispatch::Dispatcher& d) = 0;
  virtual base::Error AttachGeneration(const std::string& source) = 0;
  virtual base::Error DetachGeneration(const base::Context& ctx, const std::string& source) = 0;
  virtual base::Error Close(const base::Context& ctx) = 0;
};

class TunnelService {
 public:
  virtual ~TunnelService() = default;
  virtual base::Error Register(dispatch::Dispatcher& d) = 0;
  // The channel types the hello advertises, in order.
  virtual std::vector<std::string> ChannelTypes() const = 0;
  // Aborts the tunnels opened by requests of that generation.
  virtual base::Error DetachGeneration(const base::Context& ctx, const std::string& source) = 0;
  // The tunnel manager: aborts every tunnel.
  virtual base::Error Close(const base::Context& ctx) = 0;
  // The plugin raw stream manager the tunnels share.
  virtual base::Error CloseRawStreams(const base::Context& ctx) = 0;
};

// What a stand-in does at each step; everything succeeds at once by
// default. A hanging step waits until its context ends and returns the
// context's error.
struct StandInScript {
  base::Error build;
  base::Error register_methods;
  base::Error attach;
  base::Error detach;
  base::Error close;
  bool hang_detach = false;
  bool hang_close = false;
  // Hears "<name> <step>" for every step taken (attach, detach, close,
  // close raw streams).
  std::function<void(const std::string&)> record;
};

class StandInService final : public StreamService, public RequestService, public TunnelService {
 public:
  StandInService(std::string name, StandInScript script = {}, std::vector<std::string> channel_types = {});

  base::Error Register(dispatch::Dispatcher& d) override;
  base::Error AttachGeneration(const std::string& source, std::shared_ptr<dispatch::Sender> sender,
                               std::function<void()> retire) override;
  base::Error AttachGeneration(const std::string& source) override;
  base::Error DetachGeneration(const base::Context& ctx, const std::string& source) override;
  base::Error Close(const base::Context& ctx) override;
  std::vector<std::string> ChannelTypes() const override { return channel_types_; }
  base::Error CloseRawStreams(const base::Context& ctx) override;

  // Generations attached and not yet detached.
  std::set<std::string> Attached() const;

 private:
  base::Error Step(const base::Context& ctx, const std::string& step, bool hang, const base::Error& err);

  const std::string name_;
  const StandInScript script_;
  const std::vector<std::string> channel_types_;
  mutable std::mutex mu_;
  std::set<std::string> attached_;
  bool closed_ = false;
};

// The advertised channel types of the reverse tunnels.
inline const std::vector<std::string> kTunnelChannelTypes = {"daemon.socket.tcp", "daemon.socket.unix"};

}  // namespace orveldaemon::run
