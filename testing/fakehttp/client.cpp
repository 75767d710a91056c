#include "testing/fakehttp/client.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/text.h"
#include "testing/fakehttp/server.h"

namespace fakehttp {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string ClientResponse::Header(std::string_view name) const {
  auto v = FindHeader(headers, name);
  return v ? std::string(*v) : std::string();
}

// Members are destroyed last to first, so both streams go before the io_context they are bound to;
// io has to stay first.
struct Client::Impl {
  asio::io_context io;
  std::unique_ptr<ssl::context> ctx;
  std::unique_ptr<tcp::socket> plain;
  std::unique_ptr<ssl::stream<tcp::socket>> secure;
  // Kept across calls: bytes read beyond one response are the start of the next, and a buffer
  // local to Exchange would lose them.
  beast::flat_buffer buf;
  uint16_t port = 0;

  template <class Stream>
  base::Result<ClientResponse> Exchange(Stream& s, const ClientRequest& req) {
    std::string out = req.method + " " + req.target + " HTTP/1.1\r\n";
    bool has_host = FindHeader(req.headers, "Host").has_value();
    // Transfer-Encoding counts as a length too, since a chunked body must not also carry a
    // Content-Length.
    bool has_length = FindHeader(req.headers, "Content-Length").has_value() ||
                      FindHeader(req.headers, "Transfer-Encoding").has_value();
    if (req.add_host && !has_host) out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& [n, v] : req.headers) out += n + ": " + v + "\r\n";
    // A POST or PUT with an empty body still says "Content-Length: 0"; a GET without a body says
    // nothing.
    bool sends_length = !req.body.empty() || req.method == "PUT" || req.method == "POST";
    if (!has_length && sends_length) out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
    out += "\r\n";
    out += req.body;
    boost::system::error_code ec;
    asio::write(s, asio::buffer(out), ec);
    if (ec) return base::Errorf("fakehttp client: write: {}", ec.message());
    for (;;) {
      http::response_parser<http::string_body> parser;
      // 16 GiB, in place of Beast's far smaller default. The cast comes before the shift because
      // the result does not fit 32 bits.
      parser.body_limit(uint64_t(16) << 30);
      // An answer to HEAD may name a Content-Length with no body following; without skip the read
      // would wait for bytes that never come.
      if (req.method == "HEAD") parser.skip(true);
      http::read(s, buf, parser, ec);
      if (ec) return base::Errorf("fakehttp client: read: {}", ec.message());
      auto& msg = parser.get();
      if (msg.result_int() == 100) continue;  // the interim answer to Expect
      ClientResponse resp;
      resp.status = int(msg.result_int());
      for (const auto& f : msg) {
        resp.headers.emplace_back(std::string(f.name_string().data(), f.name_string().size()),
                                  std::string(f.value().data(), f.value().size()));
      }
      resp.body = std::move(msg.body());
      return resp;
    }
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

base::Result<std::unique_ptr<Client>> Client::Connect(uint16_t port, bool tls, const std::string& ca_pem,
                                                      const std::string& server_name) {
  auto impl = std::make_unique<Impl>();
  impl->port = port;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  boost::system::error_code ec;
  if (!tls) {
    impl->plain = std::make_unique<tcp::socket>(impl->io);
    impl->plain->connect(ep, ec);
    if (ec) return base::Errorf("fakehttp client: connect: {}", ec.message());
  } else {
    impl->ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    impl->ctx->add_certificate_authority(asio::buffer(ca_pem), ec);
    if (ec) return base::Errorf("fakehttp client: CA: {}", ec.message());
    impl->ctx->set_verify_mode(ssl::verify_peer);
    impl->secure = std::make_unique<ssl::stream<tcp::socket>>(impl->io, *impl->ctx);
    // Both uses of server_name must come before the handshake: this callback checks the
    // certificate against it, and the next call sends it to the server as the requested name.
    impl->secure->set_verify_callback(ssl::host_name_verification(server_name));
    SSL_set_tlsext_host_name(impl->secure->native_handle(), server_name.c_str());
    impl->secure->lowest_layer().connect(ep, ec);
    if (ec) return base::Errorf("fakehttp client: connect: {}", ec.message());
    impl->secure->handshake(ssl::stream_base::client, ec);
    if (ec) return base::Errorf("fakehttp client: handshake: {}", ec.message());
  }
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

base::Result<ClientResponse> Client::Send(const ClientRequest& request) {
  if (impl_->secure) return impl_->Exchange(*impl_->secure, request);
  return impl_->Exchange(*impl_->plain, request);
}

base::Result<ClientResponse> RoundTrip(uint16_t port, const ClientRequest& request, bool tls, const std::string& ca_pem) {
  BASE_TRY(auto client, Client::Connect(port, tls, ca_pem));
  return client->Send(request);
}

}  // namespace fakehttp
