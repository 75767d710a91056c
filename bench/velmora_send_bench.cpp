// The velmora send path against a bare Beast write loop: 1 MiB payloads
// through Transport::SendPayloadContext (frame building, the write turn,
// the context watcher and the websocket's strand) and 1 MiB binary
// messages written by a plain Beast client, both to the same in-process
// Beast server that drains them. Compare bytes_per_second of the two.
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvel-daemon/internal/velmora/transport.h"
#include "testing/beast_ws_peer/peer.h"

namespace {

using namespace orveldaemon;
constexpr size_t kPayload = 1 << 20;

void BM_BareBeastWrite(benchmark::State& state) {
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
  const std::string payload(kPayload, 'p');
  for (auto _ : state) ws.write(boost::asio::buffer(payload));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
  ws.close(bws::close_code::normal);
}
BENCHMARK(BM_BareBeastWrite)->UseRealTime();

void BM_TransportSendPayloadContext(benchmark::State& state) {
  beast_ws_peer::Peer peer(beast_ws_peer::Mode::kSink, "pbbp2");
  velmora::Options o;
  o.url = peer.Url();
  o.envelope = velmora::DaemonEnvelope();
  o.max_frame_bytes = 2 << 20;
  auto t = velmora::Transport::Create(o);
  if (base::Error err = t->Start()) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    std::abort();
  }
  const std::string payload(kPayload, 'p');
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  for (auto _ : state) {
    if (base::Error err = t->SendPayloadContext(ctx, payload)) {
      std::fprintf(stderr, "%s\n", err.text().c_str());
      std::abort();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
  cancel();
  (void)t->Stop("done");
}
BENCHMARK(BM_TransportSendPayloadContext)->UseRealTime();

}  // namespace
