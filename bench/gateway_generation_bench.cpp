// 16 MiB JSON-RPC notifications through a bound message-channel generation
// (encode, compress when it pays, split, hash) and the velmora transport
// into an in-process Beast server that drains them, against the same
// message's bytes written by a plain Beast client in 1 MiB binary messages
// to the same kind of server, with the websocket settings the daemon's own
// client uses (masked, uncompressed, unfragmented, the same write buffer).
// The two alternate message by message in one run, so that both meet the
// same load of the machine.
// BM_GenerationVersusBareBeast16MiB sends through a transport bound
// directly; BM_ConnVersusBareBeast16MiB through a dialled `Conn` (key
// exchange, the websocket with its first ping, the payload envelope)
// against a peer that also answers the key request.
// Counters: generation_bytes_per_s and bare_bytes_per_s (message bytes,
// the bytes the caller hands over) and ratio (generation / bare).
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "base/crypto.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/transport/conn.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/transport/generation.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/transport/settings.h"
#include "orvel-daemon/internal/velmora/transport.h"
#include "orvel-daemon/internal/websocket/conn.h"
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

// A plain Beast client that writes a message's bytes in 1 MiB binary
// messages. It masks through a write buffer as large as the daemon's
// websocket does: Beast's default of 4 KiB would make it a send call per
// 4 KiB and flatter the path it is compared with.
class BareClient {
 public:
  explicit BareClient(uint16_t port) : ws_(ioc_) {
    namespace bws = boost::beast::websocket;
    using tcp = boost::asio::ip::tcp;
    ws_.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    ws_.set_option(bws::stream_base::decorator([](bws::request_type& req) {
      req.set(boost::beast::http::field::sec_websocket_protocol, "pbbp2");
    }));
    ws_.handshake("127.0.0.1", "/ws");
    ws_.binary(true);
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(websocket::kWriteBufferBytes);
  }
  ~BareClient() { ws_.close(boost::beast::websocket::close_code::normal); }
  void Write(const std::string& message) {
    for (size_t off = 0; off < message.size(); off += kChunk) {
      ws_.write(boost::asio::buffer(message.data() + off, std::min(kChunk, message.size() - off)));
    }
  }

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Alternates one bare write and one send of the same 16 MiB notification
// through a generation bound with the default limits under protocol
// version 2, each fragment handed to send.
void Alternate(benchmark::State& state, std::function<base::Error(const base::Context&, std::string_view)> send) {
  beast_ws_peer::Peer bare_peer(beast_ws_peer::Mode::kSink, "pbbp2");
  BareClient bare(bare_peer.port());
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
  double bare_s = 0, gen_s = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bare.Write(message);
    bare_s += Seconds(start);
    start = std::chrono::steady_clock::now();
    Check((*gen)->Send(base::Context::Background(), message));
    gen_s += Seconds(start);
  }
  const double bytes = double(state.iterations()) * double(message.size());
  state.counters["bare_bytes_per_s"] = bytes / bare_s;
  state.counters["generation_bytes_per_s"] = bytes / gen_s;
  state.counters["ratio"] = bare_s / gen_s;
  (void)(*gen)->Close(base::Context::Background());
}

void BM_GenerationVersusBareBeast16MiB(benchmark::State& state) {
  beast_ws_peer::Peer peer(beast_ws_peer::Mode::kSink, "pbbp2");
  velmora::Options o;
  o.url = peer.Url();
  o.envelope = transport::VelmoraEnvelope();
  o.max_frame_bytes = 1 << 20;
  auto t = velmora::Transport::Create(o);
  Check(t->Start());
  Alternate(state, [t](const base::Context& ctx, std::string_view f) { return t->SendPayloadContext(ctx, f); });
  (void)t->Stop("done");
}
BENCHMARK(BM_GenerationVersusBareBeast16MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_ConnVersusBareBeast16MiB(benchmark::State& state) {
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
  Alternate(state, [c](const base::Context& ctx, std::string_view f) { return c->SendPayloadContext(ctx, f); });
  (void)c->Close("done");
}
BENCHMARK(BM_ConnVersusBareBeast16MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
