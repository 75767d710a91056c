// A raw HTTP/1.1 client for tests and benchmarks of the endpoint: writes
// request bytes as given and reads the answers.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace orveldrive::rpc::testutil {

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string content_type;
  std::string body;
  bool keep_alive = false;
};

// Writes request to 127.0.0.1:port and reads count answers.
inline std::vector<HttpAnswer> ExchangeMany(int port, std::string_view request, int count) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.connect({asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
  std::vector<HttpAnswer> out;
  if (ec) return out;
  asio::write(sock, asio::buffer(request.data(), request.size()), ec);
  boost::beast::flat_buffer buf;
  for (int i = 0; i < count; ++i) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    http::read(sock, buf, parser, ec);
    if (ec) break;
    auto& res = parser.get();
    HttpAnswer a;
    a.status = res.result_int();
    a.content_type = std::string(res[http::field::content_type]);
    a.body = res.body();
    a.keep_alive = res.keep_alive();
    out.push_back(std::move(a));
  }
  return out;
}

inline HttpAnswer Exchange(int port, std::string_view request) {
  std::vector<HttpAnswer> answers = ExchangeMany(port, request, 1);
  return answers.empty() ? HttpAnswer{} : answers.front();
}

inline std::string PostRequest(std::string_view body, std::string_view host = "127.0.0.1") {
  std::string req = "POST /rpc HTTP/1.1\r\nHost: " + std::string(host) +
                    "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n";
  req += body;
  return req;
}

// One JSON-RPC POST on a fresh connection.
inline HttpAnswer Post(int port, std::string_view body) { return Exchange(port, PostRequest(body)); }

}  // namespace orveldrive::rpc::testutil
