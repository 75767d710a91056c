// The endpoint under concurrent requests and during its graceful shutdown.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "orvel-drive/client/core/rpc/rpc.h"
#include "orvel-drive/client/core/rpc/rpc_test_util.h"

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

}  // namespace
}  // namespace orveldrive::rpc
