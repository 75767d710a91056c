// Bytes through a reverse tunnel's TCP channel (a loopback socket, the
// bridge, the tunnel websocket) into an in-process Beast peer that drains
// them, next to the same websocket layer writing 64 KiB messages to that
// peer in a loop, in the same run. Each round moves 16 MiB; the two
// alternate round by round, so load changes meet both alike. Counters:
// direct_MBps, tunnel_MBps and ratio (tunnel / direct).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "orvel-daemon/cmd/orvel-daemon/internal/tunnel/tunnel.h"
#include "orvel-daemon/internal/tunnel/tunnel.h"
#include "testing/beast_ws_peer/peer.h"

namespace {

namespace tunnel = orveldaemon::tunnel;
namespace daemontunnel = orveldaemon::daemontunnel;
using Clock = std::chrono::steady_clock;

constexpr size_t kRoundBytes = 16 << 20;
constexpr size_t kChunk = 64 << 10;

[[noreturn]] void Fail(const std::string& what) {
  fprintf(stderr, "tunnel_bench: %s\n", what.c_str());
  abort();
}

std::shared_ptr<tunnel::Conn> DialPeer(beast_ws_peer::Peer& peer, const std::string& id) {
  tunnel::DialOptions o;
  o.url = peer.Url();
  o.tunnel_id = id;
  auto c = tunnel::Dial(base::Context::Background(), o);
  if (!c.ok()) Fail(c.error().text());
  return *c;
}

void WaitRead(beast_ws_peer::Peer& peer, uint64_t want) {
  while (peer.BytesRead() < want) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void BM_TunnelTCPChannelVsDirectWebsocket(benchmark::State& state) {
  beast_ws_peer::Peer peer(beast_ws_peer::Mode::kSink, std::string(tunnel::kSubprotocol));
  auto direct = DialPeer(peer, "direct");

  // The local application: a listener the TCP channel connects to.
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 1) != 0) Fail("listen");
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  daemontunnel::SocketTCPOpener opener;
  auto att = opener.OpenChannel(base::Context::Background(), "bench",
                                "{\"port\":" + std::to_string(ntohs(a.sin_port)) + "}");
  if (!att.ok()) Fail(att.error().text());
  int app = accept(lfd, nullptr, nullptr);
  if (app < 0) Fail("accept");
  auto remote = DialPeer(peer, "tunnel");
  std::thread bridge([&] { (void)(*att)->Run(base::Context::Background(), *remote); });

  const std::string chunk(kChunk, 't');
  uint64_t expected = 0;
  Clock::duration direct_t{}, tunnel_t{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (size_t sent = 0; sent < kRoundBytes; sent += kChunk) {
      if (base::Error err = direct->Write(chunk)) Fail(err.text());
    }
    expected += kRoundBytes;
    WaitRead(peer, expected);
    auto t1 = Clock::now();
    for (size_t sent = 0; sent < kRoundBytes;) {
      ssize_t n = write(app, chunk.data(), chunk.size());
      if (n <= 0) Fail("app write");
      sent += static_cast<size_t>(n);
    }
    expected += kRoundBytes;
    WaitRead(peer, expected);
    auto t2 = Clock::now();
    direct_t += t1 - t0;
    tunnel_t += t2 - t1;
  }
  double mib = static_cast<double>(kRoundBytes) * static_cast<double>(state.iterations()) / (1 << 20);
  state.counters["direct_MBps"] = mib / std::chrono::duration<double>(direct_t).count();
  state.counters["tunnel_MBps"] = mib / std::chrono::duration<double>(tunnel_t).count();
  state.counters["ratio"] = std::chrono::duration<double>(direct_t) / std::chrono::duration<double>(tunnel_t);
  close(app);
  bridge.join();
  (void)direct->Close();
  close(lfd);
  peer.Shutdown();
}
BENCHMARK(BM_TunnelTCPChannelVsDirectWebsocket)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
