#include "kivo_net/engine/websocket.h"

#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <random>

#include "kivo_net/engine/executor.h"

namespace kivo_net::engine::websocket {
namespace {

// The context attached to the delegate: the event queue's sending end.
struct DelegateContext {
  Chan<Event>::Sender events;
};

DelegateContext* ContextOf(Cronet_WSClientDelegatePtr self) {
  return static_cast<DelegateContext*>(Cronet_WSClientDelegate_GetClientContext(self));
}

void Push(Cronet_WSClientDelegatePtr self, Event ev) {
  if (DelegateContext* ctx = ContextOf(self)) ctx->events.Send(std::move(ev));  // dropped once the reader is gone
}

void OnConnectionStateChanged(Cronet_WSClientDelegatePtr self, int32_t state, Cronet_String url) {
  KIVO_ENGINE_ASSERT_NOT_NULL(self, "!self_.is_null()");
  KIVO_ENGINE_ASSERT_NOT_NULL(url, "!url.is_null()");
  Push(self, StateChanged{state, url});
}
void OnConnectionError(Cronet_WSClientDelegatePtr self, int32_t state, Cronet_String url, Cronet_String error) {
  KIVO_ENGINE_ASSERT_NOT_NULL(self, "!self_.is_null()");
  KIVO_ENGINE_ASSERT_NOT_NULL(url, "!url.is_null()");
  KIVO_ENGINE_ASSERT_NOT_NULL(error, "!error.is_null()");
  Push(self, ConnectionError{state, url, error});
}
void OnMessageReceived(Cronet_WSClientDelegatePtr self, const char* data, size_t length) {
  KIVO_ENGINE_ASSERT_NOT_NULL(self, "!self_.is_null()");
  Push(self, Message{length == 0 ? std::string() : std::string(data, length)});
}
void OnFeedbackLog(Cronet_WSClientDelegatePtr self, Cronet_String log) {
  KIVO_ENGINE_ASSERT_NOT_NULL(self, "!self_.is_null()");
  KIVO_ENGINE_ASSERT_NOT_NULL(log, "!log.is_null()");
  Push(self, FeedbackLog{log});
}
void OnTrafficChanged(Cronet_WSClientDelegatePtr self, int64_t, uint32_t sent, uint32_t received) {
  KIVO_ENGINE_ASSERT_NOT_NULL(self, "!self_.is_null()");
  Push(self, TrafficChanged{sent, received});
}

bool CoinFlip() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return (rng() & 1) != 0;
}

// Stops the engine connection when the run ends, however it ends.
struct ClientStop {
  Cronet_WSClientPtr client;
  ~ClientStop() { Cronet_WSClient_StopConnection(client); }
};

}  // namespace

void ConnectionParams::AddUrls(const char* url) { Cronet_WSClientConnectionParams_urls_add(p_, url); }
void ConnectionParams::SetMode(int32_t mode) { Cronet_WSClientConnectionParams_mode_set(p_, mode); }
void ConnectionParams::AddCustomHeader(const char* element) {
  Cronet_WSClientConnectionParams_customHeaders_add(p_, element);
}
void ConnectionParams::Destroy() {
  if (p_) CronetWsClientConnectionParamsDestroy(std::exchange(p_, nullptr));
}

ConnectionParams CreateWebsocketConfig() {
  Cronet_WSClientConnectionParamsPtr p = Cronet_WSClientConnectionParams_Create();
  Cronet_WSClientConnectionParams_sharedConnection_set(p, false);
  return ConnectionParams(p);
}

void CronetWsClientDestroy(Cronet_WSClientPtr client) { Cronet_WSClient_Destroy(client); }
void CronetWsClientConnectionParamsDestroy(Cronet_WSClientConnectionParamsPtr params) {
  Cronet_WSClientConnectionParams_Destroy(params);
}
void CronetWsClientDelegateDestroy(Cronet_WSClientDelegatePtr delegate) { Cronet_WSClientDelegate_Destroy(delegate); }

std::pair<Sender, std::unique_ptr<Driver>> WithExecutor(Cronet_ExecutorPtr executor, const ConnectionParams& params) {
  Cronet_WSClientPtr client = Cronet_WSClient_Create();
  auto [send_tx, send_rx] = Chan<std::string>::Make(kSendQueueCapacity);
  auto [event_tx, event_rx] = Chan<Event>::Make();
  auto* ctx = new DelegateContext{std::move(event_tx)};
  Cronet_WSClientDelegatePtr delegate = Cronet_WSClientDelegate_CreateWith(
      &OnConnectionStateChanged, &OnConnectionError, &OnMessageReceived, &OnFeedbackLog, &OnTrafficChanged);
  Cronet_WSClientDelegate_SetClientContext(delegate, ctx);
  Cronet_WSClient_ConfigConnection(client, params.get());
  Cronet_WSClient_AddDelegate(client, delegate, executor);
  return {Sender(std::move(send_tx)),
          std::make_unique<Driver>(delegate, client, std::move(send_rx), std::move(event_rx))};
}

void Driver::SetMode(int32_t mode) { Cronet_WSClient_SetupMode(client_, mode); }

Driver::~Driver() {
  Cronet_WSClient_RemoveDelegate(client_, delegate_);
  delete ContextOf(delegate_);
  CronetWsClientDelegateDestroy(delegate_);
  CronetWsClientDestroy(client_);
  sends_.Close();
  events_.Close();
}

boost::asio::awaitable<void> Driver::Run(std::unique_ptr<Driver> d, std::unique_ptr<Handle> handle) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto notify = std::make_shared<AsyncNotify>(executor);
  d->sends_.SetWaker(AsyncNotify::Waker(notify));
  d->events_.SetWaker(AsyncNotify::Waker(notify));
  {
    Cronet_WSClient_StartConnection(d->client_);
    ClientStop stop{d->client_};
    bool done = false;
    while (!done) {
      bool progressed = false;
      // Sends: false when the send queue has ended.
      auto take_send = [&]() -> bool {
        std::optional<std::string> payload;
        switch (d->sends_.TryRecv(payload)) {
          case Chan<std::string>::Status::kItem:
            Cronet_WSClient_AsyncSendBinary(d->client_, payload->data(), static_cast<uint32_t>(payload->size()));
            progressed = true;
            return true;
          case Chan<std::string>::Status::kEmpty:
            return true;
          case Chan<std::string>::Status::kEnded:
            return false;
        }
        return true;
      };
      // Events: false when the run must end.
      auto take_event = [&]() -> bool {
        std::optional<Event> ev;
        switch (d->events_.TryRecv(ev)) {
          case Chan<Event>::Status::kEmpty:
            return true;
          case Chan<Event>::Status::kEnded:
            return false;
          case Chan<Event>::Status::kItem:
            break;
        }
        progressed = true;
        base::Result<Answer> answer = Answer::kContinue;
        if (auto* e = std::get_if<StateChanged>(&*ev)) {
          answer = handle->OnStateChanged(e->state, e->url);
        } else if (auto* e = std::get_if<Message>(&*ev)) {
          answer = handle->OnMessage(std::move(e->bytes));
        } else if (auto* e = std::get_if<ConnectionError>(&*ev)) {
          answer = handle->OnError(e->state, e->url, e->error);
        } else if (auto* e = std::get_if<FeedbackLog>(&*ev)) {
          handle->Feedback(std::move(e->text));
        } else if (auto* e = std::get_if<TrafficChanged>(&*ev)) {
          handle->TrafficChanged(e->sent, e->received);
        }
        return answer.ok() && *answer == Answer::kContinue;
      };
      if (CoinFlip()) {
        done = !take_send() || !take_event();
      } else {
        done = !take_event() || !take_send();
      }
      if (!done && !progressed) co_await notify->Wait();
    }
  }
  d.reset();
  handle.reset();
}

}  // namespace kivo_net::engine::websocket
