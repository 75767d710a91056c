// The engine's websocket client as objects an asynchronous owner drives.
//
// `WithExecutor` creates one engine websocket client with its delegate, a
// send queue (room for 3 payloads) and an event queue (unbounded); it gives
// the `Sender` (copies share the queue; it ends with the last copy) and the
// `Driver`, which owns the engine objects. `Driver::Run` is the connection's
// task: it starts the engine connection, hands queued payloads to the
// engine and engine events to the `Handle`, and ends when the send queue
// ends (after sending everything queued before), when the handle answers
// stop, or when the event queue ends; then it stops the engine connection
// and releases the driver (remove delegate, free its context, destroy the
// delegate, destroy the client) and then the handle.
//
// Threads: the delegate callbacks run on the engine executor's thread and
// only copy into the event queue; `Run` is the only reader of both queues
// and the only caller of the handle. Senders may be used from any thread
// except the library runtime's workers (blocking there is refused by the
// websocket client).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/result.h"
#include "kivo_net/engine/chan.h"
#include "platform/halvane/halvane.h"

namespace kivo_net::engine::websocket {

// Owns one engine connection-parameters object.
class ConnectionParams {
 public:
  explicit ConnectionParams(Cronet_WSClientConnectionParamsPtr p) : p_(p) {}
  ConnectionParams(ConnectionParams&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ConnectionParams& operator=(ConnectionParams&&) = delete;
  ~ConnectionParams() { Destroy(); }

  void AddUrls(const char* url);
  void SetMode(int32_t mode);
  // One element of the engine's flat header list (a header is two: name,
  // then value).
  void AddCustomHeader(const char* element);
  Cronet_WSClientConnectionParamsPtr get() const { return p_; }
  void Destroy();

 private:
  Cronet_WSClientConnectionParamsPtr p_;
};

// A new parameters object with shared connection off.
ConnectionParams CreateWebsocketConfig();

struct StateChanged {
  int32_t state;
  std::string url;
};
struct Message {
  std::string bytes;
};
struct ConnectionError {
  int32_t state;
  std::string url;
  std::string error;
};
struct FeedbackLog {
  std::string text;
};
struct TrafficChanged {
  uint32_t sent;
  uint32_t received;
};
using Event = std::variant<StateChanged, Message, ConnectionError, FeedbackLog, TrafficChanged>;

enum class Answer { kContinue, kStop };

// What the owner of a driver implements. An error answer ends the run like
// stop (the error is dropped).
class Handle {
 public:
  virtual ~Handle() = default;
  virtual base::Result<Answer> OnStateChanged(int32_t state, std::string_view url) = 0;
  virtual base::Result<Answer> OnMessage(std::string bytes) = 0;
  virtual base::Result<Answer> OnError(int32_t state, std::string_view url, std::string_view error) = 0;
  virtual void Feedback(std::string text) = 0;
  virtual void TrafficChanged(uint32_t sent, uint32_t received) = 0;
};

inline constexpr size_t kSendQueueCapacity = 3;

class Sender {
 public:
  explicit Sender(Chan<std::string>::Sender tx) : tx_(std::move(tx)) {}
  // Waits on the calling thread while the queue is full; the payload comes
  // back when the queue has ended.
  std::optional<std::string> BlockingSendBytes(std::string payload) { return tx_.BlockingSend(std::move(payload)); }
  // Queues without waiting when there is room; the payload stays with the
  // caller unless queued.
  Chan<std::string>::Sender::TryStatus TrySendBytes(std::string& payload) { return tx_.TrySend(payload); }

 private:
  Chan<std::string>::Sender tx_;
};

class Driver {
 public:
  Driver(Cronet_WSClientDelegatePtr delegate, Cronet_WSClientPtr client, Chan<std::string>::Receiver sends,
         Chan<Event>::Receiver events)
      : delegate_(delegate), client_(client), sends_(std::move(sends)), events_(std::move(events)) {}
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  ~Driver();  // the release sequence

  void SetMode(int32_t mode);
  // Runs the connection to its end; releases the driver, then the handle.
  static boost::asio::awaitable<void> Run(std::unique_ptr<Driver> driver, std::unique_ptr<Handle> handle);

 private:
  Cronet_WSClientDelegatePtr delegate_;
  Cronet_WSClientPtr client_;
  Chan<std::string>::Receiver sends_;
  Chan<Event>::Receiver events_;
};

// Cannot fail. The parameters stay with the caller.
std::pair<Sender, std::unique_ptr<Driver>> WithExecutor(Cronet_ExecutorPtr executor, const ConnectionParams& params);

// The engine's Destroy of each object, and nothing else.
void CronetWsClientDestroy(Cronet_WSClientPtr client);
void CronetWsClientConnectionParamsDestroy(Cronet_WSClientConnectionParamsPtr params);
void CronetWsClientDelegateDestroy(Cronet_WSClientDelegatePtr delegate);

}  // namespace kivo_net::engine::websocket
