// The C interface of the websocket client: the host's callbacks wrapped as
// the client's handle, and the six exports.
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "kivo_net/ffi/guard.h"
#include "kivo_net/ffi/runtime.h"
#include "kivo_net/kivo_net.h"
#include "kivo_net/ws/capi.h"
#include "kivo_net/ws/client.h"

namespace kivo_net::ws {
namespace {

// The client's handle over the host's callbacks. Once stopped, no callback
// starts; Stop waits for the ones under way, except on a thread that is
// inside one of this handle's callbacks (it would wait for itself).
class HandleWrapper : public WsHandle {
 public:
  explicit HandleWrapper(const WsCallbacks& cb) : cb_(cb) {}

  Outcome HandleServerPush(std::string payload) override {
    if (cb_.on_server_push == nullptr) return {};
    Call([&] {
      cb_.on_server_push(cb_.user_data, reinterpret_cast<const uint8_t*>(payload.data()),
                         static_cast<uint32_t>(payload.size()));
    });
    return {};
  }
  void Log(std::string text) override {
    if (cb_.log == nullptr) return;
    Call([&] { cb_.log(cb_.user_data, text.c_str()); });
  }
  void OnConnectionChanged(int32_t state) override {
    if (cb_.on_connection_changed == nullptr) return;
    Call([&] { cb_.on_connection_changed(cb_.user_data, state); });
  }
  void OnTraffic(uint32_t sent, uint32_t received) override {
    if (cb_.on_traffic == nullptr) return;
    Call([&] { cb_.on_traffic(cb_.user_data, sent, received); });
  }
  bool WantsTraffic() const override { return cb_.on_traffic != nullptr; }
  std::optional<base::Duration> RetryUntil(const Outcome& outcome) override {
    if (cb_.retry_until == nullptr) return std::nullopt;
    std::optional<std::string> text;
    if (outcome) {
      text = outcome->Text();
      if (text->find('\0') != std::string::npos) text->clear();
    }
    int32_t ms = 0;
    if (!Call([&] { ms = cb_.retry_until(cb_.user_data, text ? text->c_str() : nullptr); })) return std::nullopt;
    if (ms <= 0) return std::nullopt;
    return std::chrono::milliseconds(ms);
  }

  void Stop() {
    std::unique_lock lock(mu_);
    stopped_ = true;
    if (t_inside_ == this) return;
    idle_.wait(lock, [&] { return in_flight_ == 0; });
  }

 private:
  // Calls the host unless stopped; false when it did not.
  template <class F>
  bool Call(F&& f) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return false;
      ++in_flight_;
    }
    const HandleWrapper* outer = t_inside_;
    t_inside_ = this;
    struct Leave {
      HandleWrapper* w;
      const HandleWrapper* outer;
      ~Leave() {
        t_inside_ = outer;
        std::lock_guard lock(w->mu_);
        if (--w->in_flight_ == 0) w->idle_.notify_all();
      }
    } leave{this, outer};
    f();
    return true;
  }

  static thread_local const HandleWrapper* t_inside_;
  const WsCallbacks cb_;
  std::mutex mu_;
  std::condition_variable idle_;
  bool stopped_ = false;
  int in_flight_ = 0;
};
thread_local const HandleWrapper* HandleWrapper::t_inside_ = nullptr;

// Starts tasks on the library runtime; without one they are dropped.
void SpawnOnRuntime(Task task) {
  if (auto* rt = ffi::GlobalRuntime().Get()) (*rt)->Spawn(std::move(task));
}

}  // namespace

ConnectionParamsBuilder BuilderFromC(const WsConfig& c) {
  auto b = ConnectionParamsBuilder::New(c.url);
  b.bypass_proxy = c.bypass_proxy != 0;
  b.shared_connection = c.shared_connection != 0;
  b.ignore_offline_state = c.ignore_offline_state != 0;
  if (c.timeout != 0) b.timeout = c.timeout;
  if (c.velmora != nullptr) {
    velmora::Config id;
    id.fpid = c.velmora->fpid;
    id.app_id = c.velmora->appId;
    id.device_id = c.velmora->deviceId;
    id.app_key = c.velmora->appKey ? c.velmora->appKey : "";
    if (c.velmora->installId != 0) id.install_id = c.velmora->installId;
    id.app_state_report_enabled = c.velmora->appStateReportEnabled;
    if (c.velmora->appVersion != 0) id.app_version = c.velmora->appVersion;
    b.identity = std::move(id);
  }
  if (c.headers != nullptr && c.header_count != 0) {
    for (uint32_t i = 0; i < c.header_count; ++i) {
      // A pair with a NULL text breaks the host's contract: it is left out.
      if (c.headers[i].name == nullptr || c.headers[i].value == nullptr) continue;
      b.custom_headers.emplace_back(c.headers[i].name, c.headers[i].value);
    }
  }
  return b;
}

}  // namespace kivo_net::ws

// What the host's handle points to: one reference to the client.
struct KivoNetWsClient {
  std::shared_ptr<kivo_net::ws::WsClient> client;
  std::shared_ptr<kivo_net::ws::HandleWrapper> handle;
  std::atomic<bool> launched{false};
};

using kivo_net::ffi::ErrorText;
using kivo_net::ffi::GuardText;
using kivo_net::ffi::GuardVoid;
namespace ws = kivo_net::ws;

extern "C" {

KivoNetWsClient* KivoNet_WsClient_create(const WsConfig* config, const WsCallbacks* callbacks) {
  try {
    if (config == nullptr || config->url == nullptr || callbacks == nullptr) return nullptr;
    auto handle = std::make_shared<ws::HandleWrapper>(*callbacks);
    auto* out = new KivoNetWsClient;
    out->handle = handle;
    out->client = ws::WsClient::New(ws::BuilderFromC(*config), handle, &ws::SpawnOnRuntime);
    return out;
  } catch (...) {
    return nullptr;
  }
}

char* KivoNet_WsClient_launch(KivoNetWsClient* client) {
  return GuardText("_WsClient_launch", [&]() -> char* {
    if (client == nullptr) return ErrorText("client is null");
    auto* rt = kivo_net::ffi::GlobalRuntime().Get();
    if (rt == nullptr) return ErrorText("runtime not init");
    // One loop per client: a second would share the send slot.
    if (client->launched.exchange(true)) return ErrorText("client already launched");
    (*rt)->Spawn(ws::WsClient::Launch(client->client));
    return nullptr;
  });
}

char* KivoNet_WsClient_send(KivoNetWsClient* client, const uint8_t* data, uint32_t length) {
  return GuardText("_WsClient_send", [&]() -> char* {
    if (client == nullptr) return ErrorText("client is null");
    if (data == nullptr && length != 0) return ErrorText("data is null");
    std::string payload(reinterpret_cast<const char*>(data), length);
    if (!client->client->BlockingSend(std::move(payload))) return ErrorText("send failed");
    return nullptr;
  });
}

char* KivoNet_WsClient_close(KivoNetWsClient* client) {
  return GuardText("_WsClient_close", [&]() -> char* {
    if (client == nullptr) return ErrorText("client is null");
    client->client->Close();
    return nullptr;
  });
}

int32_t KivoNet_WsClient_is_online(KivoNetWsClient* client) {
  try {
    if (client == nullptr) return -1;
    return client->client->IsOnline() ? 1 : 0;
  } catch (...) {
    return -1;
  }
}

void KivoNet_WsClient_destroy(KivoNetWsClient* client) {
  GuardVoid("_WsClient_destroy", [&] {
    if (client == nullptr) return;
    client->handle->Stop();
    delete client;
  });
}

}  // extern "C"
