// 16 MiB JSON-RPC notifications through a bound message-channel generation
// (encode, compress when it pays, split, hash) and the velmora transport
// into an in-process Beast server that drains them, against 1 MiB binary
// messages of the same total written by a plain Beast client to the same
// kind of server. Compare bytes_per_second of the two (message bytes for
// the first: the bytes the caller hands over). BM_ConnNotification16MiB
// does the same through a dialled `Conn` (key exchange, the websocket with
// its first ping, the payload envelope) against a peer that also answers
// the key request.
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "base/crypto.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/transport/conn.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/transport/generation.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/transport/settings.h"
#include "orvel-daemon/internal/velmora/transport.h"
#include "testing/beast_ws_peer/peer.h"

namespace {

using namespace orveldaemon;
constexpr size_t kMessage = 16 << 20;
constexpr size_t kChunk = 1 << 20;

void Check(const base::Error& err) {
  if (err) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    std::abort();
  }
}

// Base64 of random bytes: JSON-safe text that compresses little.
std::string Notification() {
  std::string blob = base::Base64Encode(*base::RandomBytes((kMessage - 128) / 4 * 3));
  return R"({"jsonrpc":"2.0","method":"bench/blob","params":{"b":")" + blob + "\"}}";
}

void BM_BareBeastWrite1MiB(benchmark::State& state) {
  namespace bws = boost::beast::websocket;
  using tcp = boost::asio::ip::tcp;
  beast_ws_peer::Peer peer(beast_ws_peer::Mode::kSink, "pbbp2");
  boost::asio::io_context ioc;
  bws::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), peer.port()));
  ws.set_option(bws::stream_base::decorator([](bws::request_type& req) {
    req.set(boost::beast::http::field::sec_websocket_protocol, "pbbp2");
  }));
  ws.handshake("127.0.0.1", "/ws");
  ws.binary(true);
  ws.auto_fragment(false);
  const std::string message = Notification();
  for (auto _ : state) {
    for (size_t off = 0; off < message.size(); off += kChunk) {
      ws.write(boost::asio::buffer(message.data() + off, std::min(kChunk, message.size() - off)));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
  ws.close(bws::close_code::normal);
}
BENCHMARK(BM_BareBeastWrite1MiB)->UseRealTime();

// Sends 16 MiB notifications through a generation bound with the default
// limits under protocol version 2, each fragment handed to send.
void SendNotifications(benchmark::State& state,
                       std::function<base::Error(const base::Context&, std::string_view)> send) {
  auto cfg = transport::MessageChannelConfigFrom(config::Config{});
  if (!cfg.ok()) Check(cfg.error());
  auto deps = transport::NewMessageChannelDeps(*cfg);
  if (!deps.ok()) Check(deps.error());
  auto gen = (*deps)->NewGeneration(
      {"orvel-daemon", "local", "bench"}, std::move(send),
      [](const base::Context&, const transport::MessageChannelSource&, std::string_view) { return base::Error(); });
  if (!gen.ok()) Check(gen.error());
  Check((*gen)->BindPeerReceiveLimits(messagechannel::kDefaultLimits, 2));
  const std::string message = Notification();
  for (auto _ : state) Check((*gen)->Send(base::Context::Background(), message));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
  (void)(*gen)->Close(base::Context::Background());
}

void BM_GenerationNotification16MiB(benchmark::State& state) {
  beast_ws_peer::Peer peer(beast_ws_peer::Mode::kSink, "pbbp2");
  velmora::Options o;
  o.url = peer.Url();
  o.envelope = transport::VelmoraEnvelope();
  o.max_frame_bytes = 1 << 20;
  auto t = velmora::Transport::Create(o);
  Check(t->Start());
  SendNotifications(state, [t](const base::Context& ctx, std::string_view f) { return t->SendPayloadContext(ctx, f); });
  (void)t->Stop("done");
}
BENCHMARK(BM_GenerationNotification16MiB)->UseRealTime();

void BM_ConnNotification16MiB(benchmark::State& state) {
  beast_ws_peer::Peer peer(beast_ws_peer::Mode::kSink, "pbbp2");
  peer.AnswerHttp(R"({"code":0,"data":{"access_key":"bench-key","device_id":"bench-device"}})");
  transport::Options o;
  o.private_code = "bench-code";
  o.handshake_url = "http://127.0.0.1:" + std::to_string(peer.port());
  o.velmora_url = peer.Url();
  o.max_frame_bytes = 1 << 20;
  auto conn = transport::Conn::Dial(base::Context::Background(), o);
  if (!conn.ok()) Check(conn.error());
  std::shared_ptr<transport::Conn> c = *conn;
  c->Start();
  SendNotifications(state, [c](const base::Context& ctx, std::string_view f) { return c->SendPayloadContext(ctx, f); });
  (void)c->Close("done");
}
BENCHMARK(BM_ConnNotification16MiB)->UseRealTime();

}  // namespace
