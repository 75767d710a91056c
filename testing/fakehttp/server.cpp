#include "testing/fakehttp/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <mutex>
#include <thread>

#include "base/text.h"

namespace fakehttp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

Headers Find(const Headers& headers, std::string_view name) {
  Headers out;
  for (const auto& h : headers) {
    if (base::EqualFoldASCII(h.first, name)) out.push_back(h);
  }
  return out;
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  Headers found = Find(headers, name);
  return found.empty() ? std::string() : found.front().second;
}

std::vector<std::string> Request::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& h : Find(headers, name)) out.push_back(h.second);
  return out;
}

bool Request::HasHeader(std::string_view name) const { return !Find(headers, name).empty(); }

struct Server::Impl {
  Handler handler;
  Options options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<ssl::context> tls;
  std::string ca_file;
  uint16_t port = 0;
  std::thread accept_thread;

  struct Conn {
    std::thread thread;
    int fd = -1;  // -1 once the serving thread has closed it
    bool done = false;
  };

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // requests arrive; stop
  bool stopping = false;
  std::vector<Request> requests;
  std::list<std::shared_ptr<Conn>> conns;
  uint64_t accepted = 0;

  void AcceptLoop() {
    for (;;) {
      tcp::socket sock(io);
      boost::system::error_code ec;
      acceptor.accept(sock, ec);
      std::lock_guard lock(mu);
      if (stopping) return;
      if (ec) continue;
      for (auto it = conns.begin(); it != conns.end();) {
        if ((*it)->done) {
          (*it)->thread.join();
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      auto conn = std::make_shared<Conn>();
      conn->fd = sock.native_handle();
      uint64_t id = ++accepted;
      conn->thread = std::thread([this, conn, id, s = std::move(sock)]() mutable {
        Serve(s, id);
        {
          std::lock_guard inner(mu);
          conn->fd = -1;
        }
        boost::system::error_code ignored;
        s.close(ignored);
        std::lock_guard inner(mu);
        conn->done = true;
      });
      conns.push_back(conn);
    }
  }

  void Serve(tcp::socket& sock, uint64_t id) {
    if (!tls) {
      ServeStream(sock, id);
      return;
    }
    ssl::stream<tcp::socket&> stream(sock, *tls);
    boost::system::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    ServeStream(stream, id);
    stream.shutdown(ec);
  }

  static std::string Head(const Response& res, bool with_length) {
    std::string reason(http::obsolete_reason(static_cast<http::status>(res.status)));
    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason + "\r\n";
    bool has_length = false;
    for (const auto& [n, v] : res.headers) {
      has_length = has_length || base::EqualFoldASCII(n, "Content-Length") ||
                   base::EqualFoldASCII(n, "Transfer-Encoding");
      out += n + ": " + v + "\r\n";
    }
    if (with_length && !has_length) out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    out += "\r\n";
    return out;
  }

  template <class Stream>
  void ServeStream(Stream& stream, uint64_t id) {
    beast::flat_buffer buf;
    for (;;) {
      boost::system::error_code ec;
      http::request_parser<http::string_body> parser;
      parser.body_limit(1ull << 30);
      parser.header_limit(1u << 20);
      http::read(stream, buf, parser, ec);
      if (ec) return;
      auto& msg = parser.get();
      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      req.path = req.target.substr(0, req.target.find('?'));
      for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.body = std::move(msg.body());
      req.connection = id;
      const bool keep_alive = msg.keep_alive();
      {
        std::lock_guard lock(mu);
        if (stopping) return;
        requests.push_back(req);
      }
      cv.notify_all();

      Response res;
      try {
        res = handler(req);
      } catch (const std::exception& e) {
        res = Response{.status = 500, .body = std::string("fakehttp: handler failed: ") + e.what()};
      }
      if (res.delay > base::Duration::zero()) {
        std::unique_lock lock(mu);
        if (cv.wait_for(lock, res.delay, [&] { return stopping; })) return;
      }
      if (res.drop) return;
      const bool head = req.method == "HEAD";
      std::string out = Head(res, true);
      size_t body_bytes = head ? 0 : res.body.size();
      bool cut = res.cut_after && !head && *res.cut_after < body_bytes;
      if (cut) body_bytes = *res.cut_after;
      out.append(res.body, 0, body_bytes);
      asio::write(stream, asio::buffer(out), ec);
      if (ec || cut || res.close || !keep_alive) return;
    }
  }
};

Server::Server(Handler handler, Options options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
  Impl& s = *impl_;
  if (s.options.tls) {
    std::vector<std::string> names = {"127.0.0.1", "localhost"};
    names.insert(names.end(), s.options.dns_names.begin(), s.options.dns_names.end());
    auto ca = TestCA::Make(names);
    if (!ca) {
      std::fprintf(stderr, "%s\n", ca.error().text().c_str());
      std::abort();
    }
    s.tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    s.tls->use_certificate_chain(asio::buffer(ca->cert_pem));
    s.tls->use_private_key(asio::buffer(ca->key_pem), ssl::context::pem);
    char tmpl[] = "/tmp/fakehttp-ca-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) std::abort();
    ::close(fd);
    s.ca_file = tmpl;
    std::ofstream(s.ca_file) << ca->ca_pem;
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(ep.protocol());
  s.acceptor.bind(ep);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  s.accept_thread = std::thread([&s] { s.AcceptLoop(); });
}

Server::~Server() { Stop(); }

void Server::Stop() {
  Impl& s = *impl_;
  std::list<std::shared_ptr<Impl::Conn>> conns;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping) return;
    s.stopping = true;
    // Wakes the blocked accept and every blocked read.
    ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
    for (auto& c : s.conns) {
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  s.cv.notify_all();
  s.accept_thread.join();
  {
    std::lock_guard lock(s.mu);
    conns.swap(s.conns);
  }
  for (auto& c : conns) c->thread.join();
  boost::system::error_code ec;
  s.acceptor.close(ec);
  if (!s.ca_file.empty()) ::unlink(s.ca_file.c_str());
}

uint16_t Server::port() const { return impl_->port; }

std::string Server::BaseURL() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

const std::string& Server::ca_file() const { return impl_->ca_file; }

std::vector<Request> Server::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t Server::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

bool Server::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

uint64_t Server::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

void Server::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

}  // namespace fakehttp
