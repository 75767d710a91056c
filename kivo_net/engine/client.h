// The engine client: the started engine and its executor, and URL requests
// as asynchronous operations.
//
// `SendRaw` turns one callback-driven engine URL request into a `SendFuture`
// that yields the response head with a streaming body, and an optional
// one-shot receipt of how the request ended, with the engine's request log.
// Releasing the future before the response, or the response body after it,
// cancels the engine request.
//
// Threads: every engine callback runs on the executor thread (executor.h);
// the future, the body and the receipt are used on the caller's threads, one
// task at a time each.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/context.h"
#include "base/result.h"
#include "kivo_net/engine/body.h"
#include "kivo_net/engine/error.h"
#include "kivo_net/engine/executor.h"
#include "kivo_net/engine/http.h"
#include "kivo_net/engine/oneshot.h"
#include "kivo_net/engine/websocket.h"
#include "platform/halvane/halvane.h"

namespace kivo_net::engine {

struct Response {
  ResponseHead head;
  Body body;
};

// Keeps the engine request alive for its log text.
class RequestLog {
 public:
  explicit RequestLog(UrlRequestHandle request) : request_(std::move(request)) {}
  // The engine's log text (borrowed), or nothing when it has none.
  std::optional<std::string_view> Get() const;

 private:
  UrlRequestHandle request_;
};

// How a request ended: its HTTP status, or an error.
struct ReceiptValue {
  std::variant<uint16_t, base::Error> end;
  RequestLog log;
};
using LogReceipt = OneshotSender<ReceiptValue>;
using LogReceiptReceiver = OneshotReceiver<ReceiptValue>;
std::pair<LogReceipt, LogReceiptReceiver> PairLogReceipt();

class SendFuture {
 public:
  SendFuture(SendFuture&&) noexcept;
  SendFuture& operator=(SendFuture&&) = delete;
  ~SendFuture();

  // The response or an error once ready; nothing while pending (then
  // `waker` is called). The first poll starts the engine request. Polling
  // after a result was yielded is a programming error.
  std::optional<base::Result<Response>> Poll(const Waker& waker);
  // Polls until ready; ctx's end gives its error (the future stays pending).
  base::Result<Response> Wait(const base::Context& ctx);

 private:
  friend class Client;
  enum class State { kNotStarted, kStarted, kFinished };
  SendFuture() = default;
  void ReleaseUnstarted();

  State state_ = State::kNotStarted;
  UrlRequestHandle request_;
  OneshotReceiver<base::Result<Response>> receiver_;
  std::shared_ptr<std::atomic<bool>> canceled_;
  std::optional<RequestStarted> started_;
  // Owned here until the request starts; the engine's afterwards.
  Cronet_UrlRequestCallbackPtr callback_ = nullptr;
  Cronet_UploadDataProviderPtr provider_ = nullptr;
};

using InnerRequestInfoFn = std::function<void(std::string url, bool succ, int64_t duration, std::string request_log)>;
using InnerEventLogFn = std::function<void(std::string log_type, std::string content)>;

class Client {
 public:
  Client(Cronet_EnginePtr engine, Cronet_ExecutorPtr executor) : engine_(engine), executor_(executor) {}

  Cronet_EnginePtr engine() const { return engine_; }
  Cronet_ExecutorPtr executor() const { return executor_; }

  // Consumes `params` (destroyed before returning) and `body`.
  base::Result<SendFuture> SendRaw(const char* url, RequestParams params, bool follow_redirects, Body body,
                                   std::optional<LogReceipt> receipt);
  // A websocket driver on the client's executor, configured from `params`.
  std::pair<websocket::Sender, std::unique_ptr<websocket::Driver>> NewWebsocket(
      const websocket::ConnectionParams& params) {
    return websocket::WithExecutor(executor_, params);
  }
  void SetProxy(const char* config);
  void TriggerGetDomain(Cronet_TarvexParamsPtr params);
  // The engine's text for the registration (borrowed).
  const char* AddEventListener(const char* name, Cronet_EventListenerFunc func);
  // Installs the inner-request listeners once; a second call gives Msg
  // "already inited".
  base::Error InitInnerRequestInfoListener(InnerRequestInfoFn on_request, InnerEventLogFn on_event_log);

 private:
  Cronet_EnginePtr engine_;
  Cronet_ExecutorPtr executor_;
};

// The one client of the process, started once.
class GlobalClient {
 public:
  // Starts the engine with `params` and the executor thread; true when this
  // call set the client, false when it was set already. A failed start
  // leaves it unset.
  static base::Result<bool> Init(Cronet_EngineParamsPtr params, const ThreadBuilder& builder);
  static bool IsInitialized();
  static Client* TryGet();
  // Throws std::logic_error "Global client is not initialized" when unset.
  static Client& Get();
};

}  // namespace kivo_net::engine
