#include "kivo_net/ws/client.h"

#include <algorithm>
#include <array>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <random>

#include "base/panic.h"
#include "kivo_net/engine/client.h"
#include "kivo_net/engine/oneshot.h"
#include "kivo_net/ffi/config.h"
#include "kivo_net/ffi/log.h"
#include "kivo_net/ffi/runtime.h"
#include "kivo_net/ffi/utf8.h"
#include "base/sentinel.h"

namespace kivo_net::ws {

const base::Error kNotInit = base::NewSentinel("not init");
const base::Error kUnexpectedMessage = base::NewSentinel("unexpected message before connected");
const base::Error kEndedBeforeConnected = base::NewSentinel("connection ended before connected");

namespace {

using engine::AsyncNotify;
using engine::Chan;
using engine::Latch;
using engine::websocket::Answer;
using ffi::Field;
using Traffic = std::pair<uint32_t, uint32_t>;

constexpr std::string_view kTarget = "kivo_net::ws";
constexpr int32_t kLoadFlagBypassProxy = 128;

// The handle that one attempt gives to its driver.
class ConnectionEventHandler : public engine::websocket::Handle {
 public:
  ConnectionEventHandler(engine::OneshotSender<WsError> errors, std::shared_ptr<Latch> connected,
                         Chan<std::string>::Sender messages, Chan<std::string>::Sender feedback,
                         Chan<Traffic>::Sender traffic)
      : errors_(std::move(errors)),
        connected_(std::move(connected)),
        messages_(std::move(messages)),
        feedback_(std::move(feedback)),
        traffic_(std::move(traffic)) {}

  base::Result<Answer> OnStateChanged(int32_t state, std::string_view url) override {
    ffi::Log(ffi::Level::kTrace, kTarget, "ws state changed", {Field::Str("url", url), Field::Int("state", state)});
    if (state >= 0 && state <= 3) return Answer::kContinue;
    if (state == 4) {
      connected_->Set();
      return Answer::kContinue;
    }
    return Answer::kStop;
  }
  base::Result<Answer> OnMessage(std::string bytes) override {
    ffi::Log(ffi::Level::kTrace, kTarget, "on message", {Field::Int("buf_size", static_cast<int64_t>(bytes.size()))});
    return messages_.Send(std::move(bytes)) ? Answer::kContinue : Answer::kStop;
  }
  base::Result<Answer> OnError(int32_t state, std::string_view url, std::string_view msg) override {
    ffi::Log(ffi::Level::kTrace, kTarget, "on error",
             {Field::Int("state", state), Field::Str("url", url), Field::Str("msg", msg)});
    if (errors_.valid()) errors_.Send(WsError::Engine(state, ffi::Utf8Lossy(url), ffi::Utf8Lossy(msg)));
    return Answer::kStop;
  }
  void Feedback(std::string text) override {
    ffi::Log(ffi::Level::kTrace, kTarget, "feedback", {Field::Str("msg", text)});
    feedback_.Send(std::move(text));
  }
  void TrafficChanged(uint32_t sent, uint32_t received) override {
    ffi::Log(ffi::Level::kTrace, kTarget, "traffic changed",
             {Field::Int("sent_bytes", sent), Field::Int("received_bytes", received)});
    traffic_.Send({sent, received});
  }

 private:
  engine::OneshotSender<WsError> errors_;
  std::shared_ptr<Latch> connected_;
  Chan<std::string>::Sender messages_;
  Chan<std::string>::Sender feedback_;
  Chan<Traffic>::Sender traffic_;
};

// Hands each item of the queue to fn until the queue ends.
template <class T, class F>
Task Forward(typename Chan<T>::Receiver rx, F fn) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto notify = std::make_shared<AsyncNotify>(executor);
  rx.SetWaker(AsyncNotify::Waker(notify));
  for (;;) {
    std::optional<T> item;
    auto st = rx.TryRecv(item);
    if (st == Chan<T>::Status::kItem) {
      fn(std::move(*item));
      continue;
    }
    if (st == Chan<T>::Status::kEnded) co_return;
    co_await notify->Wait();
  }
}

// The order in which a wait checks its sources when several are ready.
template <size_t N>
std::array<int, N> RandomOrder() {
  thread_local std::minstd_rand rng(std::random_device{}());
  std::array<int, N> order;
  for (size_t i = 0; i < N; ++i) order[i] = static_cast<int>(i);
  std::shuffle(order.begin(), order.end(), rng);
  return order;
}

}  // namespace

// ---- Parameters ----

void velmora::Config::Apply(Cronet_WSClientConnectionParamsPtr p) const {
  Cronet_WSClientConnectionParams_fpid_set(p, fpid);
  Cronet_WSClientConnectionParams_appId_set(p, app_id);
  Cronet_WSClientConnectionParams_deviceId_set(p, device_id);
  Cronet_WSClientConnectionParams_appKey_set(p, app_key.c_str());
  if (install_id) Cronet_WSClientConnectionParams_installId_set(p, *install_id);
  if (app_state_report_enabled) Cronet_WSClientConnectionParams_appStateReportEnabled_set(p, *app_state_report_enabled);
  if (app_version) Cronet_WSClientConnectionParams_appVersion_set(p, *app_version);
}

ConnectionParamsBuilder ConnectionParamsBuilder::New(std::string url) {
  ConnectionParamsBuilder b;
  b.url = std::move(url);
  b.custom_headers.emplace_back("x-tarvex-bypass-cookie", "0");
  return b;
}

engine::websocket::ConnectionParams ConnectionParamsBuilder::Build() const {
  auto p = engine::websocket::CreateWebsocketConfig();
  p.AddUrls(url.c_str());
  Cronet_WSClientConnectionParams_ignoreOfflineState_set(p.get(), ignore_offline_state);
  int32_t flags = 0;
  if (bypass_proxy) {
    flags = kLoadFlagBypassProxy;
  } else if (ffi::Config* config = ffi::GetConfig();
             config != nullptr && config->Proxy().kind == ffi::ProxyMode::Kind::kNone) {
    flags = kLoadFlagBypassProxy;
  }
  Cronet_WSClientConnectionParams_load_flags_set(p.get(), flags);
  if (timeout) Cronet_WSClientConnectionParams_timeout_set(p.get(), *timeout);
  Cronet_WSClientConnectionParams_sharedConnection_set(p.get(), shared_connection);
  for (const auto& [name, value] : custom_headers) {
    p.AddCustomHeader(name.c_str());
    p.AddCustomHeader(value.c_str());
  }
  if (identity) identity->Apply(p.get());
  p.SetMode(identity ? 0 : 1);
  return p;
}

// ---- Errors ----

WsError WsError::Custom(base::Error err) {
  WsError e;
  e.custom_ = std::move(err);
  return e;
}
WsError WsError::Engine(int32_t state, std::string url, std::string msg) {
  WsError e;
  e.state_ = state;
  e.url_ = std::move(url);
  e.msg_ = std::move(msg);
  return e;
}
std::string WsError::Text() const {
  if (custom_) return "custom error: '" + custom_->text() + "'";
  return "ws error state=" + std::to_string(state_) + ", msg=" + msg_;
}

// ---- Client ----

struct WsClient::Attempt {
  engine::websocket::Sender sender;
  Chan<std::string>::Receiver messages;
  engine::OneshotReceiver<WsError> errors;
  std::shared_ptr<AsyncNotify> notify;
  bool messages_ended = false;
  bool errors_closed = false;
};

std::shared_ptr<WsClient> WsClient::New(ConnectionParamsBuilder builder, std::shared_ptr<WsHandle> handle,
                                        Spawner spawner, base::Clock* clock) {
  return std::shared_ptr<WsClient>(
      new WsClient(std::move(builder), std::move(handle), std::move(spawner), clock ? clock : &base::SystemClock()));
}

std::optional<engine::websocket::Sender> WsClient::TakeSender() {
  std::optional<engine::websocket::Sender> taken;
  std::unique_lock lock(slot_mu_);
  taken.swap(slot_);
  return taken;  // released by the caller, outside the lock
}

void WsClient::Close() { TakeSender(); }

bool WsClient::IsOnline() const {
  std::shared_lock lock(slot_mu_);
  return slot_.has_value();
}

bool WsClient::BlockingSend(std::string payload) {
  if (ffi::Runtime::OnWorkerThread()) throw base::Panic("blocking send on a worker thread of the library runtime");
  using TryStatus = Chan<std::string>::Sender::TryStatus;
  std::optional<engine::websocket::Sender> sender;
  {
    std::shared_lock lock(slot_mu_);
    if (!slot_) return false;
    // With room in the queue the payload goes in at once, on the slot's own
    // sender; only a wait for room needs a sender of its own, outside the lock.
    switch (slot_->TrySendBytes(payload)) {
      case TryStatus::kQueued:
        return true;
      case TryStatus::kEnded:
        return false;
      case TryStatus::kFull:
        break;
    }
    sender = *slot_;
  }
  return !sender->BlockingSendBytes(std::move(payload)).has_value();
}

boost::asio::awaitable<std::pair<std::unique_ptr<WsClient::Attempt>, Outcome>> WsClient::Connect() {
  engine::Client* engine_client = engine::GlobalClient::TryGet();
  if (engine_client == nullptr) co_return std::pair{nullptr, WsError::Custom(kNotInit)};
  engine::websocket::ConnectionParams params = builder_.Build();
  auto [sender, driver] = engine_client->NewWebsocket(params);
  driver->SetMode(2);

  auto connected = std::make_shared<Latch>();
  auto [err_tx, err_rx] = engine::Oneshot<WsError>();
  auto [msg_tx, msg_rx] = Chan<std::string>::Make();
  auto [fb_tx, fb_rx] = Chan<std::string>::Make();
  auto [tr_tx, tr_rx] = Chan<Traffic>::Make();
  spawner_(Forward<std::string>(std::move(fb_rx), [h = handle_](std::string text) { h->Log(std::move(text)); }));
  if (handle_->WantsTraffic()) {
    spawner_(Forward<Traffic>(std::move(tr_rx), [h = handle_](Traffic t) { h->OnTraffic(t.first, t.second); }));
  } else {
    // Nothing to forward to: the counters are logged and dropped.
    tr_rx.Close();
  }
  spawner_(engine::websocket::Driver::Run(
      std::move(driver), std::make_unique<ConnectionEventHandler>(std::move(err_tx), connected, std::move(msg_tx),
                                                                  std::move(fb_tx), std::move(tr_tx))));

  // (gcc 12 mishandles co_await inside a braced initialiser)
  auto executor = co_await boost::asio::this_coro::executor;
  auto attempt = std::make_unique<Attempt>(Attempt{std::move(sender), std::move(msg_rx), std::move(err_rx),
                                                   std::make_shared<AsyncNotify>(executor)});
  engine::WakeFn wake = AsyncNotify::Waker(attempt->notify);
  connected->SetWaker(wake);
  attempt->messages.SetWaker(wake);
  Outcome failure;
  bool ok = false;
  while (!ok && !failure) {
    for (int source : RandomOrder<3>()) {
      if (ok || failure) break;
      if (source == 0) {
        ok = connected->IsSet();
      } else if (source == 1 && !attempt->messages_ended) {
        std::optional<std::string> dropped;
        auto st = attempt->messages.TryRecv(dropped);
        if (st == Chan<std::string>::Status::kItem) failure = WsError::Custom(kUnexpectedMessage);
        if (st == Chan<std::string>::Status::kEnded) attempt->messages_ended = true;
      } else if (source == 2 && !attempt->errors_closed) {
        std::optional<WsError> err;
        auto st = attempt->errors.Poll(wake, err);
        if (st == engine::RecvStatus::kReady) failure = std::move(*err);
        if (st == engine::RecvStatus::kClosed) attempt->errors_closed = true;
      }
    }
    if (ok || failure) break;
    // The driver ended before state 4 without an error: nothing is left
    // that could complete the wait.
    if (attempt->messages_ended && attempt->errors_closed) {
      if (connected->IsSet()) {
        ok = true;
      } else {
        failure = WsError::Custom(kEndedBeforeConnected);
      }
      break;
    }
    co_await attempt->notify->Wait();
  }
  connected->SetWaker(nullptr);
  params.Destroy();
  if (failure) co_return std::pair{nullptr, std::move(failure)};  // the attempt's links go with it
  co_return std::pair{std::move(attempt), Outcome()};
}

boost::asio::awaitable<Outcome> WsClient::EventLoop(std::unique_ptr<Attempt> a) {
  {
    std::optional<engine::websocket::Sender> previous;
    std::unique_lock lock(slot_mu_);
    previous.swap(slot_);
    slot_.emplace(std::move(a->sender));
    lock.unlock();
  }
  handle_->OnConnectionChanged(0);
  struct ExitGuard {
    WsClient* client;
    ~ExitGuard() {
      client->TakeSender();
      client->handle_->OnConnectionChanged(1);
    }
  } guard{this};
  engine::WakeFn wake = AsyncNotify::Waker(a->notify);
  for (;;) {
    bool progressed = false;
    for (int source : RandomOrder<2>()) {
      if (source == 0 && !a->messages_ended) {
        std::optional<std::string> payload;
        auto st = a->messages.TryRecv(payload);
        if (st == Chan<std::string>::Status::kItem) {
          progressed = true;
          if (Outcome err = handle_->HandleServerPush(std::move(*payload))) co_return err;
        }
        if (st == Chan<std::string>::Status::kEnded) a->messages_ended = true;
      } else if (source == 1 && !a->errors_closed) {
        std::optional<WsError> err;
        auto st = a->errors.Poll(wake, err);
        if (st == engine::RecvStatus::kReady) co_return std::move(*err);
        if (st == engine::RecvStatus::kClosed) a->errors_closed = true;
      }
    }
    if (a->messages_ended && a->errors_closed) co_return Outcome();
    if (!progressed) co_await a->notify->Wait();
  }
}

Task WsClient::Launch(std::shared_ptr<WsClient> self) {
  for (;;) {
    Outcome outcome;
    {
      auto connected = co_await self->Connect();
      if (connected.first) {
        outcome = co_await self->EventLoop(std::move(connected.first));
      } else {
        outcome = std::move(connected.second);
      }
    }
    self->TakeSender();
    std::optional<base::Duration> delay = self->handle_->RetryUntil(outcome);
    if (!delay) co_return;
    auto executor = co_await boost::asio::this_coro::executor;
  auto notify = std::make_shared<AsyncNotify>(executor);
    struct StopTimer {
      std::shared_ptr<base::Timer> timer;
      ~StopTimer() { timer->Stop(); }
    } stop{self->clock_->AfterFunc(*delay, AsyncNotify::Waker(notify))};
    co_await notify->Wait();
  }
}

}  // namespace kivo_net::ws
