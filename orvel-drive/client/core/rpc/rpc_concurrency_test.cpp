// The endpoint under concurrent requests and during its graceful shutdown.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <latch>
#include <thread>

#include "orvel-drive/client/core/rpc/rpc.h"
#include "orvel-drive/client/core/rpc/rpc_test_util.h"
#include "orvel-drive/client/core/rpc/worker_pool.h"

namespace orveldrive::rpc {
namespace {

using testutil::HttpAnswer;
using testutil::Post;

constexpr std::string_view kHealth = R"({"jsonrpc":"2.0","id":1,"method":"drive.healthCheck"})";
constexpr std::string_view kBlock = R"({"jsonrpc":"2.0","id":"b","method":"test.block"})";

class ConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>(Config{}, std::make_shared<StoreProbe>(base::SystemClock().Now(), nullptr));
    server_->Register("test.block", [this](std::string_view) -> HandlerResult {
      entered_.count_down();
      release_.wait();
      return base::ordered_json{{"done", true}};
    });
    ASSERT_FALSE(server_->Start());
    port_ = std::stoi(server_->Addr().substr(server_->Addr().rfind(':') + 1));
  }
  void TearDown() override { release_.count_down(); }

  std::future<HttpAnswer> StartBlocked() {
    auto f = std::async(std::launch::async, [this] { return Post(port_, kBlock); });
    entered_.wait();
    return f;
  }

  std::latch entered_{1};
  std::latch release_{1};
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(ConcurrencyTest, WaitingHandlerHoldsUpNoOtherRequest) {
  auto blocked = StartBlocked();
  std::vector<std::future<HttpAnswer>> checks;
  for (int i = 0; i < 8; ++i) checks.push_back(std::async(std::launch::async, [this] { return Post(port_, kHealth); }));
  for (auto& c : checks) EXPECT_NE(c.get().body.find("\"recovering\""), std::string::npos);
  EXPECT_EQ(blocked.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release_.count_down();
  EXPECT_EQ(blocked.get().body, "{\"jsonrpc\":\"2.0\",\"id\":\"b\",\"result\":{\"done\":true}}\n");
}

TEST_F(ConcurrencyTest, ShutdownWaitsForRequestInProgressAndRefusesNewOnes) {
  auto blocked = StartBlocked();
  std::atomic<bool> returned{false};
  auto shut = std::async(std::launch::async, [&] {
    base::Error err = server_->Shutdown(base::Context::Background());
    returned = true;
    return err;
  });
  // New connections are refused once the listener is closed.
  for (int i = 0; i < 200 && Post(port_, kHealth).status != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(Post(port_, kHealth).status, 0);
  EXPECT_FALSE(returned.load());
  release_.count_down();
  HttpAnswer a = blocked.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(a.keep_alive);
  EXPECT_FALSE(shut.get());
}

TEST_F(ConcurrencyTest, ShutdownGivesUpAtTheDeadline) {
  auto blocked = StartBlocked();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  base::Error err = server_->Shutdown(ctx);
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded)) << err.text();
  release_.count_down();
  EXPECT_EQ(blocked.get().status, 200);
}

TEST_F(ConcurrencyTest, IdleKeptAliveConnectionDoesNotHoldUpShutdown) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(port_)});
  std::string body(kHealth);
  std::string req = "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  asio::write(sock, asio::buffer(req));
  boost::beast::flat_buffer buf;
  boost::beast::http::response<boost::beast::http::string_body> res;
  boost::beast::http::read(sock, buf, res);
  ASSERT_TRUE(res.keep_alive());
  // An idle connection that has not sent anything yet is closed too.
  asio::ip::tcp::socket fresh(ioc);
  fresh.connect({asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(port_)});
  EXPECT_FALSE(server_->Shutdown(base::Context::Background()));
  char c;
  boost::system::error_code ec;
  sock.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  fresh.read_some(asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec);
}

// Callers that each wait for their task before giving the next, as
// kept-alive connections do: a task handed to a woken thread but taken by
// a finishing one must not make the pool lose count of its idle threads.
TEST(WorkerPoolTest, ThreadsStayNearTheConcurrencyInUse) {
  constexpr int kCallers = 8;
  constexpr int kRounds = 2000;
  WorkerPool pool(256);
  std::atomic<int> ran{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::promise<void> done;
        pool.Submit([&] {
          ran.fetch_add(1);
          done.set_value();
        });
        done.get_future().wait();
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(ran.load(), kCallers * kRounds);
  // A caller's next task may come while the thread of its last one is
  // still on its way back to waiting, which under load can take a while:
  // a few threads per caller, where a pool that loses count grows to its
  // cap.
  EXPECT_LE(pool.Threads(), size_t{4 * kCallers});
  pool.Stop();
}

TEST(WorkerPoolTest, AtTheCapTasksWaitForAFreeThreadAndStopRunsTheQueue) {
  WorkerPool pool(2);
  std::latch entered{2};
  std::latch release{1};
  std::atomic<int> ran{0};
  for (int i = 0; i < 2; ++i) {
    pool.Submit([&] {
      entered.count_down();
      release.wait();
      ran.fetch_add(1);
    });
  }
  entered.wait();
  for (int i = 0; i < 10; ++i) pool.Submit([&] { ran.fetch_add(1); });
  EXPECT_EQ(pool.Threads(), 2u);
  release.count_down();
  pool.Stop();
  EXPECT_EQ(ran.load(), 12);
  pool.Submit([&] { ran.fetch_add(1); });  // dropped after Stop
  EXPECT_EQ(ran.load(), 12);
}

size_t ProcessThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// After a burst of kept-alive clients the endpoint keeps about one thread
// per request in flight, and a health check is answered next to slow
// requests instead of waiting behind them.
TEST(ServerLoadTest, AfterABurstAHealthCheckDoesNotWaitForSlowRequests) {
  constexpr int kClients = 32;
  constexpr int kRequestsEach = 100;
  constexpr int kSlow = 4;
  std::latch entered{kSlow};
  std::latch release{1};
  Server server(Config{}, std::make_shared<StoreProbe>(base::SystemClock().Now(), nullptr));
  server.Register("test.block", [&](std::string_view) -> HandlerResult {
    entered.count_down();
    release.wait();
    return base::ordered_json{{"done", true}};
  });
  ASSERT_FALSE(server.Start());
  const int port = std::stoi(server.Addr().substr(server.Addr().rfind(':') + 1));
  const size_t before = ProcessThreads();

  std::string body(kHealth);
  std::string one = "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  std::string many;
  for (int i = 0; i < kRequestsEach; ++i) many += one;
  std::vector<std::future<size_t>> burst;
  for (int c = 0; c < kClients; ++c) {
    burst.push_back(std::async(std::launch::async, [&] { return testutil::ExchangeMany(port, many, kRequestsEach).size(); }));
  }
  for (auto& b : burst) EXPECT_EQ(b.get(), size_t{kRequestsEach});

  std::vector<std::future<HttpAnswer>> slow;
  // Released on every way out, so that a failed expectation does not hang.
  struct Releaser {
    std::latch& l;
    ~Releaser() {
      if (!l.try_wait()) l.count_down();
    }
  } releaser{release};
  for (int i = 0; i < kSlow; ++i) slow.push_back(std::async(std::launch::async, [&] { return Post(port, kBlock); }));
  entered.wait();
  auto health = std::async(std::launch::async, [&] { return Post(port, kHealth); });
  // Bounded only for the test's own sake; the answer does not depend on
  // the slow requests, which stay blocked until it is in.
  ASSERT_EQ(health.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_NE(health.get().body.find("\"result\""), std::string::npos);
  // The burst's own threads (the clients) have ended; what is left is the
  // pool, a few threads per request that was in flight at once (a pool
  // that loses count grows to its cap of 256).
  EXPECT_LE(ProcessThreads(), before + 4 * kClients);
  release.count_down();
  for (auto& f : slow) EXPECT_EQ(f.get().status, 200);
  EXPECT_FALSE(server.Shutdown(base::Context::Background()));
}

}  // namespace
}  // namespace orveldrive::rpc
