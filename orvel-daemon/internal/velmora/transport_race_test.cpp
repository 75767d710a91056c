#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "orvel-daemon/internal/velmora/transport.h"
#include "testing/beast_ws_peer/peer.h"

namespace orveldaemon::velmora {
namespace {

// Counts the disconnect notifications of one transport.
struct Runs {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  std::vector<std::string> reasons;
  bool WaitAtLeastOne() {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(60), [&] { return count > 0; });
  }
};

// A read error (the peer drops the link after the first frame), a
// keepalive time-out (a fake clock moved on), failed sends and Stop race
// on one websocket: exactly one of them retires it, and each handler runs
// once.
TEST(TransportRaceTest, RetirementsRaceAndEachHandlerRunsOnce) {
  beast_ws_peer::Peer peer(beast_ws_peer::Mode::kDropAfterFirst, "pbbp2");
  constexpr int kRounds = 1000;
  std::vector<std::shared_ptr<Runs>> all;
  std::map<std::string, int> winners;
  std::vector<std::weak_ptr<Transport>> made;
  // Keepalive tasks may still be leaving their wait on a round's clock.
  std::vector<std::unique_ptr<base::FakeClock>> clocks;
  for (int round = 0; round < kRounds; ++round) {
    clocks.push_back(std::make_unique<base::FakeClock>());
    base::FakeClock& clock = *clocks.back();
    Options o;
    o.url = peer.Url();
    o.envelope = DaemonEnvelope();
    o.keepalive = {std::chrono::seconds(1), std::chrono::seconds(1)};
    o.clock = &clock;
    auto t = Transport::Create(o);
    made.push_back(t);
    auto runs = std::make_shared<Runs>();
    all.push_back(runs);
    for (int h = 0; h < 2; ++h) {
      t->OnDisconnect([runs, h](const Disconnect& d) {
        std::lock_guard l(runs->mu);
        ++runs->count;
        if (h == 0) runs->reasons.push_back(d.reason);
        runs->cv.notify_all();
      });
    }
    ASSERT_FALSE(t->Start()) << "round " << round;
    std::thread sender([&] {
      for (int i = 0; i < 3; ++i) (void)t->SendPayload("x");
    });
    std::thread stopper([&] { (void)t->Stop("stop"); });
    std::thread ticker([&] {
      for (int i = 0; i < 3; ++i) clock.Advance(std::chrono::seconds(1));
    });
    sender.join();
    stopper.join();
    ticker.join();
    ASSERT_TRUE(runs->WaitAtLeastOne()) << "round " << round;
    EXPECT_FALSE(t->IsConnected());
    EXPECT_EQ(t->SendPayload("after"), ErrNotConnected);
    std::lock_guard l(runs->mu);
    if (!runs->reasons.empty()) winners[runs->reasons.front().substr(0, 24)]++;
  }
  // Late runs would show up here, once every task has ended.
  for (auto& w : made) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!w.expired() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(w.expired()) << "a transport task is still running";
  }
  for (size_t i = 0; i < all.size(); ++i) {
    std::lock_guard l(all[i]->mu);
    EXPECT_EQ(all[i]->count, 2) << "round " << i;
    EXPECT_EQ(all[i]->reasons.size(), 1u) << "round " << i;
  }
  for (const auto& [reason, n] : winners) std::printf("retired by %s…: %d\n", reason.c_str(), n);
}

// A context that ends while its frame is written: a send reports success
// exactly when the whole frame went out, so the peer reads as many
// messages as sends succeeded.
TEST(TransportRaceTest, SendResultMatchesDeliveryWhenTheContextEndsMidWrite) {
  beast_ws_peer::Peer peer(beast_ws_peer::Mode::kSink, "pbbp2");
  Options o;
  o.url = peer.Url();
  o.envelope = DaemonEnvelope();
  o.max_frame_bytes = 1 << 20;
  const std::string payload(256 * 1024, 'q');
  int succeeded = 0;
  int failed = 0;
  std::vector<std::weak_ptr<Transport>> made;
  for (int round = 0; round < 200; ++round) {
    auto t = Transport::Create(o);
    made.push_back(t);
    ASSERT_FALSE(t->Start()) << "round " << round;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread canceller([&, cancel = cancel] {
      for (int i = 0; i < round % 50; ++i) std::this_thread::yield();
      cancel();
    });
    base::Error err = t->SendPayloadContext(ctx, payload);
    canceller.join();
    if (!err) {
      ++succeeded;
    } else {
      ++failed;
      EXPECT_EQ(err, base::Canceled) << err.text();
    }
    (void)t->Stop("round over");
  }
  for (auto& w : made) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!w.expired() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  peer.Shutdown();
  EXPECT_EQ(peer.MessagesRead(), static_cast<uint64_t>(succeeded)) << failed << " sends failed";
}

}  // namespace
}  // namespace orveldaemon::velmora
