#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/json.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/control/control.h"
#include "orvel-daemon/internal/jsonx/jsonx.h"

namespace orveldaemon::control {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

}  // namespace

RemoteError::RemoteError(int64_t code, std::string message)
    : base::ErrorNode(fmt::format("control RPC error {}: {}", code, message), std::string(), {}),
      code_(code),
      message_(std::move(message)) {}

base::Error Client::Call(const base::Context& ctx, int port, const std::string& method, const base::json& params,
                         base::json* result) const {
  base::ordered_json req = base::ordered_json::object();
  req["id"] = 1;
  req["jsonrpc"] = "2.0";
  req["method"] = method;
  req["params"] = base::ordered_json::parse(params.dump());
  std::string body = base::MarshalJSON(req);

  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (std::optional<base::Time> d = ctx.Deadline()) {
    auto left = *d - base::SystemClock().Now();
    deadline = std::min(deadline, std::chrono::steady_clock::now() +
                                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
  }
  if (base::Error err = ctx.Err()) return base::Errorf("call daemon control RPC: {}", err);

  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  http::request<http::string_body> hreq{http::verb::post, "/rpc", 11};
  hreq.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  hreq.set(http::field::content_type, "application/json");
  hreq.body() = body;
  hreq.prepare_payload();
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  beast::error_code failure;
  bool done = false;
  stream.expires_at(deadline);
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(port));
  stream.async_connect(ep, [&](beast::error_code ec) {
    if (ec) {
      failure = ec;
      done = true;
      return;
    }
    http::async_write(stream, hreq, [&](beast::error_code ec, size_t) {
      if (ec) {
        failure = ec;
        done = true;
        return;
      }
      http::async_read(stream, buf, res, [&](beast::error_code ec, size_t) {
        failure = ec;
        done = true;
      });
    });
  });
  while (!done && !ctx.Done()) ioc.run_for(std::chrono::milliseconds(50));
  if (!done) {
    stream.close();
    return base::Errorf("call daemon control RPC: {}", ctx.Err());
  }
  if (failure) {
    std::string what = failure == beast::error::timeout ? "deadline exceeded" : failure.message();
    return base::Errorf("call daemon control RPC: {}",
                        base::NewError("Post \"http://127.0.0.1:" + std::to_string(port) + "/rpc\": " + what));
  }
  if (res.result_int() != 200) {
    return base::Errorf("daemon control RPC returned HTTP {} {}", res.result_int(), std::string(res.reason()));
  }
  base::json j;
  if (base::Error err = jsonx::Unmarshal(res.body(), j)) return base::Errorf("decode daemon control response: {}", err);
  if (!j.is_object()) {
    return base::Errorf("decode daemon control response: {}", base::NewError("json: response is not an object"));
  }
  auto jr = j.find("jsonrpc");
  if (jr == j.end() || !jr->is_string() || jr->get<std::string>() != "2.0") {
    return base::NewError("invalid daemon control response");
  }
  if (auto e = j.find("error"); e != j.end() && !e->is_null()) {
    int64_t code = 0;
    std::string msg;
    if (e->is_object()) {
      if (auto c = e->find("code"); c != e->end() && c->is_number_integer()) code = c->get<int64_t>();
      if (auto m = e->find("message"); m != e->end() && m->is_string()) msg = m->get<std::string>();
    }
    return base::MakeError<RemoteError>(code, msg);
  }
  if (result != nullptr) {
    auto r = j.find("result");
    *result = r == j.end() ? base::json() : *r;
  }
  return {};
}

}  // namespace orveldaemon::control
