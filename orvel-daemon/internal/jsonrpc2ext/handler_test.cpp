/*
 * Drives AsyncHandler through a Harness that writes raw JSON-RPC lines as the peer and reads back
 * the raw answers. Each test hands Async a lambda as the handler and checks one rule: an exception
 * becomes an error answer, excess calls are refused, notifications keep their order. Latches hold
 * handlers at a known point, so the tests wait for events and not for time to pass.
 */
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <string>
#include <thread>

#include "orvel-daemon/internal/jsonrpc2ext/jsonrpc2ext.h"
#include "testing/jsonrpc_peer/harness.h"

namespace orveldaemon::jsonrpc2ext {
namespace {

using jsonrpc2::Answer;
using jsonrpc2::Request;
using jsonrpc_peer::Harness;

const base::Context kBg = base::Context::Background();

// fn is wrapped once and shared by every bind, while AsyncHandler is built anew for each
// connection passed in.
jsonrpc_peer::Bind Async(std::function<Answer(const base::Context&, const Request&)> fn) {
  auto inner = std::make_shared<jsonrpc2::HandlerFunc>(std::move(fn));
  return [inner](jsonrpc2::Connection& c) { return AsyncHandler(c, inner); };
}

TEST(AsyncHandlerTest, ACrashingHandlerIsAnsweredWithAnInternalError) {
  Harness h(Async([](const base::Context&, const Request& req) -> Answer {
    if (req.method == "boom") throw std::runtime_error("kaboom");
    return {base::ordered_json(req.method), {}};
  }));
  testing::internal::CaptureStderr();
  h.PeerWrite(R"({"jsonrpc":"2.0","id":1,"method":"boom"})");
  EXPECT_EQ(h.PeerRead(),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Internal error","data":"internal error"}})");
  // Capture ends only after the answer was read, so the test also relies on the report being
  // written before the answer goes out.
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(report.starts_with("jsonrpc: handler panic: kaboom\n")) << report;
  EXPECT_TRUE(report.ends_with("\n\n")) << report;
  EXPECT_GT(report.size(), std::string("jsonrpc: handler panic: kaboom\n\n").size());  // the stack
  // A second call shows that the exception did not end the connection.
  h.PeerWrite(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(h.PeerRead(), R"({"jsonrpc":"2.0","id":2,"result":"ping"})");
}

TEST(AsyncHandlerTest, FloodRunsAtMostSixtyFourCallsAndAnswersEveryOne) {
  constexpr int kCalls = 10000;
  std::atomic<int> running{0}, most{0};
  std::latch flooded{1};
  Harness h(Async([&](const base::Context&, const Request& req) -> Answer {
    int now = ++running;
    // Raises most to now without losing a higher value: with now 5 and seen 3 it tries to store 5;
    // if another call stored 6 meanwhile, seen becomes 6 and the loop ends.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    flooded.wait();
    --running;
    return {base::ordered_json(true), {}};
  }));
  // A second task reads the answers, so they are drained while the batch is still being written.
  auto answers = std::async(std::launch::async, [&] {
    int ok = 0, refused = 0, other = 0;
    for (int i = 0; i < kCalls; ++i) {
      std::string line = h.PeerRead();
      if (line.find(R"("result":true)") != std::string::npos) {
        ++ok;
      } else if (line.find(R"("error":{"code":-32603,"message":"Internal error","data":"too many concurrent requests"})") !=
                 std::string::npos) {
        ++refused;
      } else {
        ++other;
      }
    }
    return std::tuple(ok, refused, other);
  });
  std::string batch;
  for (int i = 1; i <= kCalls; ++i) {
    batch += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"work"})" + "\n";
  }
  // The batch must end like the single messages given to PeerWrite, without a line feed of its
  // own.
  batch.pop_back();
  h.PeerWrite(batch);
  // The refusals come back while the first 64 still run.
  while (most.load() < kMaxConcurrentCalls) std::this_thread::yield();
  flooded.count_down();
  auto [ok, refused, other] = answers.get();
  EXPECT_EQ(most.load(), kMaxConcurrentCalls);
  EXPECT_EQ(ok + refused, kCalls);
  EXPECT_EQ(other, 0);
  // More than 64 may succeed, because a call that arrives after the latch opens can take a freed
  // slot.
  EXPECT_GE(ok, kMaxConcurrentCalls);
}

TEST(AsyncHandlerTest, ABlockedNotificationHoldsBackLaterOnesButNotRunningCalls) {
  std::latch call_gate{1}, note_gate{1}, note_entered{1};
  std::mutex mu;
  std::vector<std::string> order;
  auto record = [&](std::string what) {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(std::move(what));
  };
  Harness h(Async([&](const base::Context&, const Request& req) -> Answer {
    if (req.method == "slow-call") call_gate.wait();
    if (req.method == "slow-note") {
      note_entered.count_down();
      note_gate.wait();
    }
    // Recorded after the gates, so a handler that is still blocked does not show up in order.
    record(req.method);
    if (!req.IsCall()) return {};
    return {base::ordered_json(req.method), {}};
  }));
  h.PeerWrite(R"({"jsonrpc":"2.0","id":1,"method":"slow-call"})");
  h.PeerWrite(R"({"jsonrpc":"2.0","method":"slow-note"})");
  h.PeerWrite(R"({"jsonrpc":"2.0","method":"note-2"})");
  h.PeerWrite(R"({"jsonrpc":"2.0","id":2,"method":"call-2"})");
  note_entered.wait();
  call_gate.count_down();  // the call handed to its task finishes meanwhile
  EXPECT_EQ(h.PeerRead(), R"({"jsonrpc":"2.0","id":1,"result":"slow-call"})");
  {
    std::lock_guard<std::mutex> lock(mu);
    // note-2 and call-2 arrived behind the blocked notification, so only slow-call, on its own
    // task, can have got this far.
    EXPECT_EQ(order, std::vector<std::string>{"slow-call"});
  }
  note_gate.count_down();
  EXPECT_EQ(h.PeerRead(), R"({"jsonrpc":"2.0","id":2,"result":"call-2"})");
  std::lock_guard<std::mutex> lock(mu);
  // call-2 is handed out after note-2 has returned, so its answer proves that both notifications
  // are recorded.
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[1], "slow-note");
  EXPECT_EQ(order[2], "note-2");
}

}  // namespace
}  // namespace orveldaemon::jsonrpc2ext
