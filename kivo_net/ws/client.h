// The websocket client: one logical connection from the host to a server
// through the engine's websocket client, reconnecting for as long as its
// handle says so.
//
// `WsClient::Launch` is the client's long-running task: an attempt
// (`connect`: the engine objects, three forwarder and driver tasks, and the
// wait until the connection counts as connected at engine state 4), the
// connected phase (`event_loop`: pushes to the handle until the connection
// ends), then the handle's `RetryUntil` decides: a delay before the next
// attempt, or stop. There is no built-in back-off.
//
// The send slot holds the connection's Sender exactly while a connection is
// established; `BlockingSend` queues onto it (waiting while 3 payloads are
// queued), `Close` takes it out, which ends the connection once what was
// queued is sent.
//
// Threads: the tasks run on the executor behind the spawner (the library
// runtime); the handle's `HandleServerPush`, `OnConnectionChanged` and
// `RetryUntil` are called from the launch task, `Log` and `OnTraffic` from
// the current connection's two forwarder tasks (the traffic one only for a
// handle that wants traffic), so calls of one kind never overlap.
// `BlockingSend`, `Close` and `IsOnline` may be called from any host thread;
// `BlockingSend` refuses to block a library runtime worker (it throws
// base::Panic there).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "kivo_net/engine/websocket.h"

namespace kivo_net::ws {

namespace velmora {
// The identification the long-connection gateway expects from a client.
struct Config {
  int32_t fpid = 0;
  int32_t app_id = 0;
  int64_t device_id = 0;
  std::string app_key;
  std::optional<int64_t> install_id;
  std::optional<bool> app_state_report_enabled;
  std::optional<int32_t> app_version;

  // Writes the identity into engine connection parameters.
  void Apply(Cronet_WSClientConnectionParamsPtr params) const;
};
}  // namespace velmora

struct ConnectionParamsBuilder {
  // The defaults: no identity, the header x-tarvex-bypass-cookie "0", no
  // timeout, no proxy bypass, no shared connection, ignore offline state.
  static ConnectionParamsBuilder New(std::string url);

  std::optional<velmora::Config> identity;
  std::vector<std::pair<std::string, std::string>> custom_headers;
  std::optional<int32_t> timeout;
  std::string url;
  bool bypass_proxy = false;
  bool shared_connection = false;
  bool ignore_offline_state = true;

  // A new engine parameters object (the caller destroys it).
  engine::websocket::ConnectionParams Build() const;
};

// The outcome of a failed attempt or connection.
class WsError {
 public:
  // "custom error: '<text>'".
  static WsError Custom(base::Error err);
  // "ws error state=<state>, msg=<msg>" (the url is not in the text).
  static WsError Engine(int32_t state, std::string url, std::string msg);

  bool is_custom() const { return custom_.has_value(); }
  int32_t state() const { return state_; }
  const std::string& url() const { return url_; }
  const std::string& msg() const { return msg_; }
  std::string Text() const;

 private:
  std::optional<base::Error> custom_;
  int32_t state_ = 0;
  std::string url_;
  std::string msg_;
};
extern const base::Error kNotInit;                    // "not init"
extern const base::Error kUnexpectedMessage;          // "unexpected message before connected"
extern const base::Error kEndedBeforeConnected;       // "connection ended before connected"

// Success (nothing) or the error.
using Outcome = std::optional<WsError>;

class WsHandle {
 public:
  virtual ~WsHandle() = default;
  virtual Outcome HandleServerPush(std::string payload) = 0;
  virtual void Log(std::string text) = 0;
  // Nothing: stop; else the delay before the next attempt.
  virtual std::optional<base::Duration> RetryUntil(const Outcome& outcome) = 0;
  // 0: a connection is established; 1: it has ended.
  virtual void OnConnectionChanged(int32_t state) = 0;
  virtual void OnTraffic(uint32_t sent, uint32_t received) = 0;
  // False when OnTraffic does nothing: a connection then has no traffic
  // forwarder to wake for every counter change. Asked once per attempt.
  virtual bool WantsTraffic() const { return true; }
};

using Task = boost::asio::awaitable<void>;
// Takes a task and starts it, detached.
using Spawner = std::function<void(Task)>;

class WsClient : public std::enable_shared_from_this<WsClient> {
 public:
  static std::shared_ptr<WsClient> New(ConnectionParamsBuilder builder, std::shared_ptr<WsHandle> handle,
                                       Spawner spawner, base::Clock* clock = nullptr);

  // The launch loop; the task holds the client until the loop ends.
  static Task Launch(std::shared_ptr<WsClient> client);
  void Close();
  bool BlockingSend(std::string payload);
  bool IsOnline() const;

  const ConnectionParamsBuilder& builder() const { return builder_; }

 private:
  struct Attempt;
  WsClient(ConnectionParamsBuilder builder, std::shared_ptr<WsHandle> handle, Spawner spawner, base::Clock* clock)
      : builder_(std::move(builder)), handle_(std::move(handle)), spawner_(std::move(spawner)), clock_(clock) {}

  // An attempt: connected (the attempt's links) or its failure.
  boost::asio::awaitable<std::pair<std::unique_ptr<Attempt>, Outcome>> Connect();
  boost::asio::awaitable<Outcome> EventLoop(std::unique_ptr<Attempt> attempt);
  std::optional<engine::websocket::Sender> TakeSender();

  ConnectionParamsBuilder builder_;
  std::shared_ptr<WsHandle> handle_;
  Spawner spawner_;
  base::Clock* clock_;
  mutable std::shared_mutex slot_mu_;
  std::optional<engine::websocket::Sender> slot_;  // guarded by slot_mu_
};

}  // namespace kivo_net::ws
