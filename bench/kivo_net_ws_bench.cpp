// Sequential 1 KiB echo round trips against the same python3-websockets echo
// server: through the library's C interface (KivoNet_WsClient_send, then
// on_server_push) and through a bare synchronous Boost.Beast client. Compare
// items_per_second of the two (the library should reach at least half).
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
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

void BM_BareBeastEcho(benchmark::State& state) {
  namespace bws = boost::beast::websocket;
  using tcp = boost::asio::ip::tcp;
  boost::asio::io_context ioc;
  bws::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), Server().port()));
  ws.handshake("127.0.0.1", "/");
  ws.binary(true);
  const std::string payload(kPayload, 'p');
  boost::beast::flat_buffer buf;
  for (auto _ : state) {
    ws.write(boost::asio::buffer(payload));
    buf.clear();
    ws.read(buf);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  ws.close(bws::close_code::normal);
}
BENCHMARK(BM_BareBeastEcho)->UseRealTime();

struct Echoes {
  std::mutex mu;
  std::condition_variable cv;
  int64_t pushes = 0;
  bool connected = false;
};
void OnPush(void* ud, const uint8_t*, uint32_t) {
  auto* e = static_cast<Echoes*>(ud);
  std::lock_guard l(e->mu);
  ++e->pushes;
  e->cv.notify_all();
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

void RunKivoNetEcho(benchmark::State& state, const std::string& url) {
  InitLibrary();
  Echoes echoes;
  WsConfig config{};
  config.url = url.c_str();
  config.ignore_offline_state = 1;
  WsCallbacks cb{&echoes, &OnPush, &OnChanged, nullptr, nullptr, nullptr};
  KivoNetWsClient* client = KivoNet_WsClient_create(&config, &cb);
  KivoNet_Error_free(KivoNet_WsClient_launch(client));
  {
    std::unique_lock l(echoes.mu);
    echoes.cv.wait(l, [&] { return echoes.connected; });
  }
  const std::string payload(kPayload, 'p');
  int64_t want = 0;
  for (auto _ : state) {
    char* err = KivoNet_WsClient_send(client, reinterpret_cast<const uint8_t*>(payload.data()), kPayload);
    if (err) {
      state.SkipWithError(err);
      KivoNet_Error_free(err);
      break;
    }
    ++want;
    std::unique_lock l(echoes.mu);
    echoes.cv.wait(l, [&] { return echoes.pushes >= want; });
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  KivoNet_Error_free(KivoNet_WsClient_close(client));
  KivoNet_WsClient_destroy(client);
}
void BM_KivoNetWsEcho(benchmark::State& state) { RunKivoNetEcho(state, Server().Url()); }
BENCHMARK(BM_KivoNetWsEcho)->UseRealTime();

// The library's own share: the engine stand-in echoes without a network.
void BM_KivoNetWsEchoNoNetwork(benchmark::State& state) {
  HalvaneTest_ws_script("state 4\necho");
  RunKivoNetEcho(state, "ws://scripted.invalid/");
}
BENCHMARK(BM_KivoNetWsEchoNoNetwork)->UseRealTime();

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
  std::lock_guard l(EchoOf(d)->mu);
  ++EchoOf(d)->messages;
  EchoOf(d)->cv.notify_all();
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
