// drive.healthCheck over loopback HTTP: requests per second from a small
// keep-alive client (one connection per benchmark thread), with the
// endpoint's probe pinging a ledger on disk, alone and while another thread
// keeps a long write transaction open on the ledger's writer connection
// (each health check then waits for the transaction to end).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "orvel-drive/client/core/rpc/rpc.h"
#include "orvel-drive/client/internal/store/db.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using orveldrive::store::DB;

constexpr std::string_view kBody = R"({"jsonrpc":"2.0","id":1,"method":"drive.healthCheck"})";

struct Endpoint {
  Endpoint() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rpc-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) abort();
    dir = tmpl;
    auto opened = DB::OpenWithOptions(dir + "/core.db", {1});
    if (!opened.ok()) abort();
    db = std::move(*opened);
    auto probe = std::make_shared<orveldrive::rpc::StoreProbe>(base::SystemClock().Now(), [this] { return db->Ping(); });
    probe->SetReady();
    server = std::make_unique<orveldrive::rpc::Server>(orveldrive::rpc::Config{}, probe);
    if (server->Start()) abort();
    port = std::stoi(server->Addr().substr(server->Addr().rfind(':') + 1));
  }
  ~Endpoint() {
    (void)server->Shutdown(base::Context::Background());
    server.reset();
    (void)db->Close();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<DB> db;
  std::unique_ptr<orveldrive::rpc::Server> server;
  int port = 0;
};

Endpoint& Shared() {
  static Endpoint* e = new Endpoint();
  return *e;
}

// One keep-alive connection.
class Client {
 public:
  explicit Client(int port) : sock_(ioc_) {
    sock_.connect({asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(port)});
    request_ = "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(kBody.size()) + "\r\n\r\n" + std::string(kBody);
  }
  bool Call() {
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(request_), ec);
    if (ec) return false;
    http::response<http::string_body> res;
    http::read(sock_, buf_, res, ec);
    return !ec && res.result_int() == 200;
  }

 private:
  asio::io_context ioc_;
  asio::ip::tcp::socket sock_;
  boost::beast::flat_buffer buf_;
  std::string request_;
};

void BM_HealthCheck(benchmark::State& state) {
  Client client(Shared().port);
  for (auto _ : state) {
    if (!client.Call()) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HealthCheck)->Threads(1)->Threads(4)->UseRealTime();

// A writer that holds the ledger's writer connection in one transaction
// for hold_ms at a time, with a short gap between transactions.
class LongWriter {
 public:
  LongWriter(DB& db, int hold_ms) {
    thread_ = std::thread([this, &db, hold_ms] {
      while (!stop_) {
        (void)db.WithTx([&](orveldrive::store::Tx& tx) {
          (void)tx.Exec(base::Context::Background(), "CREATE TABLE IF NOT EXISTS bench_hold(x INTEGER)");
          (void)tx.Exec(base::Context::Background(), "INSERT INTO bench_hold(x) VALUES (1)");
          std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
          return base::Error();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~LongWriter() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_HealthCheckDuringLongWrite(benchmark::State& state) {
  std::unique_ptr<LongWriter> writer;
  if (state.thread_index() == 0) writer = std::make_unique<LongWriter>(*Shared().db, static_cast<int>(state.range(0)));
  Client client(Shared().port);
  for (auto _ : state) {
    if (!client.Call()) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HealthCheckDuringLongWrite)->Arg(20)->Arg(200)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
