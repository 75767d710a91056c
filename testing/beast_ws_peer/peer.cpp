/*
 * Runs a small blocking WebSocket server on the loopback address that counts what clients send and
 * answers plain HTTP requests with a preset body. One thread accepts connections and starts a
 * serving thread for each. Shutdown stops the accept thread first and then joins the serving
 * threads, so clients must close their connections for it to return.
 */
#include "testing/beast_ws_peer/peer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <thread>
#include <vector>

namespace beast_ws_peer {

namespace asio = boost::asio;
namespace bws = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// mu guards stopping and http_body, and threads while the accept loop runs. The counters are
// atomic because serving threads update them while callers read.
struct Peer::Impl {
  Mode mode;
  std::string subprotocol;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread accept_thread;
  std::mutex mu;
  bool stopping = false;
  std::vector<std::thread> threads;
  std::string http_body;  // under mu
  uint16_t port = 0;
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> messages{0};

  void Serve(std::shared_ptr<tcp::socket> sock) {
    boost::system::error_code ec;
    bws::stream<tcp::socket&> ws(*sock);
    ws.set_option(bws::stream_base::decorator([this](bws::response_type& res) {
      if (!subprotocol.empty()) res.set(boost::beast::http::field::sec_websocket_protocol, subprotocol);
    }));
    // Zero lifts the limit on message size.
    ws.read_message_max(0);
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    // The request is read as plain HTTP first, to tell an upgrade from an ordinary request.
    http::read(*sock, buf, req, ec);
    if (ec) return;
    if (!bws::is_upgrade(req)) {
      std::string body;
      {
        std::lock_guard l(mu);
        body = http_body;
      }
      // With no body set the answer is 404, otherwise 200 with that body.
      http::response<http::string_body> res(body.empty() ? http::status::not_found : http::status::ok, req.version());
      res.set(http::field::content_type, "application/json");
      res.keep_alive(false);
      res.body() = std::move(body);
      res.prepare_payload();
      http::write(*sock, res, ec);
      sock->shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    // Takes the request already read, since it is no longer on the socket.
    ws.accept(req, ec);
    if (ec) return;
    buf.consume(buf.size());
    for (;;) {
      ws.read(buf, ec);
      if (ec) return;
      bytes += buf.size();
      ++messages;
      // Emptying the buffer keeps the count right: messages of 5 and 3 bytes add 8, whereas
      // without this the second would count as 8 and the total would be 13.
      buf.consume(buf.size());
      if (mode == Mode::kDropAfterFirst) {
        // Ends the connection without a WebSocket close frame.
        sock->shutdown(tcp::socket::shutdown_both, ec);
        return;
      }
    }
  }

  void AcceptLoop() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(ioc);
      boost::system::error_code ec;
      acceptor.accept(*sock, ec);
      std::lock_guard l(mu);
      // Tested before ec and before a thread is started, so the connection made by Shutdown is
      // dropped and not served.
      if (stopping) return;
      if (ec) continue;
      threads.emplace_back([this, sock] { Serve(sock); });
    }
  }
};

Peer::Peer(Mode mode, std::string subprotocol) : impl_(std::make_unique<Impl>()) {
  impl_->mode = mode;
  impl_->subprotocol = std::move(subprotocol);
  // Port 0 lets the system choose a free port, which is read back after the bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Started last, when the acceptor listens and mode, subprotocol and port are set.
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->AcceptLoop(); });
}

Peer::~Peer() { Shutdown(); }

void Peer::Shutdown() {
  {
    std::lock_guard l(impl_->mu);
    // Makes a second call return at once, as when the destructor follows an explicit Shutdown.
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  // Wake the accept call with a connection of our own.
  {
    boost::system::error_code ec;
    tcp::socket s(impl_->ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
    impl_->accept_thread.join();
  }
  // Connections end when their clients close them (Beast closes the socket
  // on the serving thread, so nothing else touches it).
  for (auto& t : impl_->threads) t.join();
}

// Applies to plain requests answered from now on; Serve copies the body under the same lock.
void Peer::AnswerHttp(std::string json_body) {
  std::lock_guard l(impl_->mu);
  impl_->http_body = std::move(json_body);
}

uint16_t Peer::port() const { return impl_->port; }
std::string Peer::Url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/ws"; }
uint64_t Peer::BytesRead() const { return impl_->bytes.load(); }
uint64_t Peer::MessagesRead() const { return impl_->messages.load(); }

}  // namespace beast_ws_peer
