// Sequential 1 KiB echo round trips against the same python3-websockets echo
// server: through the library's C interface (KivoNet_WsClient_send, then
// on_server_push) and through a bare synchronous Boost.Beast client. Compare
// items_per_second of the two (the library should reach at least half).
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "kivo_net/kivo_net.h"
#include "platform/halvane/testhooks.h"
#include "testing/ws_peer/peer.h"

namespace {

constexpr size_t kPayload = 1024;

ws_peer::Peer& Server() {
  static auto* peer = [] {
    auto p = ws_peer::Peer::Start({});
    if (!p.ok()) std::abort();
    return p->release();
  }();
  return *peer;
}

// A bare synchronous Beast client on the echo server.
class BeastEcho {
 public:
  BeastEcho() : ws_(ioc_) {
    using tcp = boost::asio::ip::tcp;
    ws_.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), Server().port()));
    ws_.handshake("127.0.0.1", "/");
    ws_.binary(true);
  }
  ~BeastEcho() {
    boost::system::error_code ignored;
    ws_.close(boost::beast::websocket::close_code::normal, ignored);
  }
  void RoundTrip() {
    ws_.write(boost::asio::buffer(payload_));
    buf_.clear();
    ws_.read(buf_);
  }

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  const std::string payload_ = std::string(kPayload, 'p');
  boost::beast::flat_buffer buf_;
};

void BM_BareBeastEcho(benchmark::State& state) {
  BeastEcho echo;
  for (auto _ : state) echo.RoundTrip();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_BareBeastEcho)->UseRealTime();

struct Echoes {
  std::mutex mu;
  std::condition_variable cv;
  int64_t pushes = 0;
  bool connected = false;
};
// The waiting thread is woken after the lock is let go, so that it does not
// wake only to wait for the lock.
void OnPush(void* ud, const uint8_t*, uint32_t) {
  auto* e = static_cast<Echoes*>(ud);
  {
    std::lock_guard l(e->mu);
    ++e->pushes;
  }
  e->cv.notify_one();
}
void OnChanged(void* ud, int32_t state) {
  auto* e = static_cast<Echoes*>(ud);
  std::lock_guard l(e->mu);
  e->connected = state == 0;
  e->cv.notify_all();
}

void InitLibrary() {
  static bool once = [] {
    static std::string dir = (std::filesystem::temp_directory_path() / "kivo-ws-bench").string();
    std::filesystem::create_directories(dir);
    InitConfig c{};
    c.tarvex_params.domain_httpdns = "dns.invalid";
    c.tarvex_params.domain_netlog = "log.invalid";
    c.tarvex_params.app_id = "1";
    c.tarvex_params.device_id = "bench";
    c.tarvex_params.zelk_host_first = "";
    c.storage_path = dir.c_str();
    KivoNet_Error_free(KivoNet_init(nullptr, &c));
    return true;
  }();
  (void)once;
}

// The library's client through its C interface, connected on creation.
class KivoEcho {
 public:
  explicit KivoEcho(const std::string& url) {
    InitLibrary();
    WsConfig config{};
    config.url = url.c_str();
    config.ignore_offline_state = 1;
    WsCallbacks cb{&echoes_, &OnPush, &OnChanged, nullptr, nullptr, nullptr};
    client_ = KivoNet_WsClient_create(&config, &cb);
    KivoNet_Error_free(KivoNet_WsClient_launch(client_));
    std::unique_lock l(echoes_.mu);
    echoes_.cv.wait(l, [&] { return echoes_.connected; });
  }
  ~KivoEcho() {
    KivoNet_Error_free(KivoNet_WsClient_close(client_));
    KivoNet_WsClient_destroy(client_);
  }
  // False with the error text in err.
  bool RoundTrip(std::string& err) {
    char* e = KivoNet_WsClient_send(client_, reinterpret_cast<const uint8_t*>(payload_.data()), kPayload);
    if (e) {
      err = e;
      KivoNet_Error_free(e);
      return false;
    }
    ++want_;
    std::unique_lock l(echoes_.mu);
    echoes_.cv.wait(l, [&] { return echoes_.pushes >= want_; });
    return true;
  }

 private:
  Echoes echoes_;
  KivoNetWsClient* client_ = nullptr;
  const std::string payload_ = std::string(kPayload, 'p');
  int64_t want_ = 0;
};

void RunKivoNetEcho(benchmark::State& state, const std::string& url) {
  KivoEcho echo(url);
  std::string err;
  for (auto _ : state) {
    if (!echo.RoundTrip(err)) {
      state.SkipWithError(err.c_str());
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
void BM_KivoNetWsEcho(benchmark::State& state) { RunKivoNetEcho(state, Server().Url()); }
BENCHMARK(BM_KivoNetWsEcho)->UseRealTime();

// Both clients in alternating blocks of round trips, so that a load change on
// the machine hits both alike. vs_beast: the library's round trips per second
// over the bare client's (the bound is 0.5).
void BM_KivoNetVsBareBeast(benchmark::State& state) {
  using Steady = std::chrono::steady_clock;
  constexpr int kBlock = 32;
  BeastEcho beast;
  KivoEcho kivo(Server().Url());
  Steady::duration beast_time{}, kivo_time{};
  std::string err;
  for (auto _ : state) {
    auto t0 = Steady::now();
    for (int i = 0; i < kBlock; ++i) beast.RoundTrip();
    auto t1 = Steady::now();
    for (int i = 0; i < kBlock; ++i) {
      if (!kivo.RoundTrip(err)) {
        state.SkipWithError(err.c_str());
        return;
      }
    }
    auto t2 = Steady::now();
    beast_time += t1 - t0;
    kivo_time += t2 - t1;
  }
  state.counters["vs_beast"] =
      std::chrono::duration<double>(beast_time).count() / std::chrono::duration<double>(kivo_time).count();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2 * kBlock);
}
BENCHMARK(BM_KivoNetVsBareBeast)->UseRealTime();


}  // namespace

namespace {
// The engine alone: its websocket client with a delegate on an inline
// executor, no library layers.
struct EngineEcho {
  std::mutex mu;
  std::condition_variable cv;
  int64_t messages = 0;
  bool open = false;
};
void InlineExecute(Cronet_ExecutorPtr, Cronet_RunnablePtr r) {
  Cronet_Runnable_Run(r);
  Cronet_Runnable_Destroy(r);
}
EngineEcho* EchoOf(Cronet_WSClientDelegatePtr d) {
  return static_cast<EngineEcho*>(Cronet_WSClientDelegate_GetClientContext(d));
}
void EngineState(Cronet_WSClientDelegatePtr d, int32_t state, Cronet_String) {
  std::lock_guard l(EchoOf(d)->mu);
  EchoOf(d)->open = state == 4;
  EchoOf(d)->cv.notify_all();
}
void EngineError(Cronet_WSClientDelegatePtr, int32_t, Cronet_String, Cronet_String) {}
void EngineMessage(Cronet_WSClientDelegatePtr d, const char*, size_t) {
  {
    std::lock_guard l(EchoOf(d)->mu);
    ++EchoOf(d)->messages;
  }
  EchoOf(d)->cv.notify_one();
}
void EngineFeedback(Cronet_WSClientDelegatePtr, Cronet_String) {}
void EngineTraffic(Cronet_WSClientDelegatePtr, int64_t, uint32_t, uint32_t) {}

void BM_EngineWsEcho(benchmark::State& state) {
  EngineEcho echo;
  Cronet_ExecutorPtr ex = Cronet_Executor_CreateWith(&InlineExecute);
  Cronet_WSClientPtr client = Cronet_WSClient_Create();
  auto* d = Cronet_WSClientDelegate_CreateWith(&EngineState, &EngineError, &EngineMessage, &EngineFeedback,
                                               &EngineTraffic);
  Cronet_WSClientDelegate_SetClientContext(d, &echo);
  auto* p = Cronet_WSClientConnectionParams_Create();
  std::string url = Server().Url();
  Cronet_WSClientConnectionParams_urls_add(p, url.c_str());
  Cronet_WSClient_ConfigConnection(client, p);
  Cronet_WSClientConnectionParams_Destroy(p);
  Cronet_WSClient_AddDelegate(client, d, ex);
  Cronet_WSClient_StartConnection(client);
  {
    std::unique_lock l(echo.mu);
    echo.cv.wait(l, [&] { return echo.open; });
  }
  const std::string payload(kPayload, 'p');
  int64_t want = 0;
  for (auto _ : state) {
    Cronet_WSClient_AsyncSendBinary(client, payload.data(), kPayload);
    ++want;
    std::unique_lock l(echo.mu);
    echo.cv.wait(l, [&] { return echo.messages >= want; });
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  Cronet_WSClient_StopConnection(client);
  Cronet_WSClient_RemoveDelegate(client, d);
  Cronet_WSClientDelegate_Destroy(d);
  Cronet_WSClient_Destroy(client);
  Cronet_Executor_Destroy(ex);
}
BENCHMARK(BM_EngineWsEcho)->UseRealTime();
}  // namespace

namespace {
// The library's own share: the engine stand-in echoes without a network.
// Last: a script turns the stand-in's call log on for the rest of the run.
void BM_KivoNetWsEchoNoNetwork(benchmark::State& state) {
  HalvaneTest_ws_script("state 4\necho");
  RunKivoNetEcho(state, "ws://scripted.invalid/");
}
BENCHMARK(BM_KivoNetWsEchoNoNetwork)->UseRealTime();
}  // namespace
