#include "orvel-drive/client/proxy/s3/host.h"

#include <sys/socket.h>

#include <condition_variable>
#include <tuple>
#include <map>
#include <mutex>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/clock.h"
#include "base/text.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/safego/safego.h"
#include "base/sentinel.h"

namespace orveldrive::s3 {

const base::Error ErrNotLoopback = base::NewSentinel("s3: host binds loopback addresses only");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Request bodies a handler left unread are drained up to this much to keep
// the connection; beyond it the connection closes.
constexpr size_t kMaxDrain = 1 << 20;

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

base::Error NetError(std::string_view what, const beast::error_code& ec) {
  return base::Errorf("s3 host: {}: {}", what, ec.message());
}

bool NoBodyStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

struct Exchange;

// The request body as the handler reads it: a body of declared length is
// received straight into the handler's buffer (after what the header read
// left in the connection's buffer), a chunked one is pulled through the
// parser.
class ConnBody final : public base::Body {
 public:
  explicit ConnBody(Exchange& x) : x_(x) {}
  base::IOResult Read(char* p, size_t len) override;
  int64_t Remaining() const override;

 private:
  base::IOResult ReadDeclared(char* p, size_t len);
  base::IOResult ReadChunked(char* p, size_t len);

  Exchange& x_;
};

class ConnWriter final : public ResponseWriter {
 public:
  explicit ConnWriter(Exchange& x) : x_(x) {}
  ResponseHeader& Header() override { return header_; }
  void WriteHeader(int status) override;
  base::Error Write(std::string_view p) override;

  // Ends the answer; false when the connection cannot carry another one.
  bool Finish();
  bool sent() const { return sent_; }
  void set_head() { head_ = true; }

 private:
  Exchange& x_;
  ResponseHeader header_;
  bool sent_ = false;
  bool head_ = false;
  bool no_body_ = false;
  bool chunked_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  base::Error failed_;
};

struct Exchange {
  tcp::socket& sock;
  beast::flat_buffer& buf;
  http::request_parser<http::buffer_body>& parser;
  bool expect_continue = false;
  bool continue_sent = false;
  bool keep_alive = true;
  bool body_failed = false;
  // Bytes of a declared-length body still to come; -1 for a chunked body,
  // which the parser frames.
  int64_t declared_left = -1;
  ConnWriter* writer = nullptr;

  bool BodyDone() const { return declared_left >= 0 ? declared_left == 0 : parser.is_done(); }
};

base::IOResult ConnBody::Read(char* p, size_t len) {
  if (len == 0) return {};
  if (x_.BodyDone()) return {0, base::ErrEOF};
  if (x_.body_failed) return {0, base::ErrUnexpectedEOF};
  // The answer went out without "100 Continue": the client sends no body.
  if (x_.expect_continue && !x_.continue_sent && x_.writer && x_.writer->sent()) return {0, base::ErrUnexpectedEOF};
  if (x_.expect_continue && !x_.continue_sent) {
    beast::error_code ec;
    asio::write(x_.sock, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
    x_.continue_sent = true;
    if (ec) {
      x_.body_failed = true;
      return {0, NetError("write 100-continue", ec)};
    }
  }
  return x_.declared_left >= 0 ? ReadDeclared(p, len) : ReadChunked(p, len);
}

base::IOResult ConnBody::ReadDeclared(char* p, size_t len) {
  const size_t want = static_cast<size_t>(std::min<uint64_t>(len, static_cast<uint64_t>(x_.declared_left)));
  size_t n = 0;
  if (x_.buf.size() > 0) {
    // Body bytes that came with the header; anything past the body is the
    // next request and stays.
    n = asio::buffer_copy(asio::buffer(p, want), x_.buf.data());
    x_.buf.consume(n);
  } else {
    // One receive takes whatever has arrived, up to the caller's room.
    beast::error_code ec;
    n = x_.sock.read_some(asio::buffer(p, want), ec);
    if (ec) {
      x_.body_failed = true;
      x_.declared_left -= static_cast<int64_t>(n);
      return {n, ec == asio::error::eof ? base::ErrUnexpectedEOF : NetError("read body", ec)};
    }
  }
  x_.declared_left -= static_cast<int64_t>(n);
  return {n, {}};
}

base::IOResult ConnBody::ReadChunked(char* p, size_t len) {
  auto& parser = x_.parser;
  auto read_some = [&](char* at, size_t room, size_t* n) -> base::Error {
    parser.get().body().data = at;
    parser.get().body().size = room;
    beast::error_code ec;
    http::read_some(x_.sock, x_.buf, parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    *n = room - parser.get().body().size;
    if (!ec) return {};
    x_.body_failed = true;
    return ec == http::error::end_of_stream || ec == asio::error::eof ? base::ErrUnexpectedEOF
                                                                      : NetError("read body", ec);
  };
  size_t n = 0;
  while (n == 0) {
    if (base::Error err = read_some(p, len, &n)) return {n, err};
    if (n == 0 && parser.is_done()) return {0, base::ErrEOF};
  }
  // Whatever else has already arrived goes into the same read, so that the
  // handler passes on large pieces instead of one per network packet.
  while (n < len && !parser.is_done()) {
    beast::error_code ec;
    if (x_.buf.size() == 0 && x_.sock.available(ec) == 0) break;
    if (ec) break;
    size_t more = 0;
    if (base::Error err = read_some(p + n, len - n, &more)) {
      x_.body_failed = false;  // reported by the next read
      return {n + more, {}};
    }
    if (more == 0) break;
    n += more;
  }
  return {n, {}};
}

int64_t ConnBody::Remaining() const {
  if (x_.BodyDone()) return 0;
  if (x_.declared_left >= 0) return x_.declared_left;
  if (auto left = x_.parser.content_length_remaining()) return static_cast<int64_t>(*left);
  return -1;
}

void ConnWriter::WriteHeader(int status) {
  if (sent_) return;
  sent_ = true;
  if (status < 100 || status > 999) status = 500;
  http::response<http::empty_body> res{static_cast<http::status>(status), 11};
  for (const auto& [name, values] : header_.All()) {
    if (base::EqualFoldASCII(name, "Transfer-Encoding") || base::EqualFoldASCII(name, "Connection") ||
        base::EqualFoldASCII(name, "Content-Length")) {
      continue;
    }
    for (const auto& v : values) res.insert(name, v);
  }
  if (!header_.Has("Date")) res.set(http::field::date, base::FormatHTTPDate(base::SystemClock().Now()));
  no_body_ = head_ || NoBodyStatus(status);
  std::string length = header_.Get("Content-Length");
  if (!length.empty()) {
    auto n = base::ParseInt64(length);
    if (n && *n >= 0) declared_ = *n;
  }
  if (declared_ >= 0 && status != 204 && !(status >= 100 && status < 200)) {
    res.set(http::field::content_length, std::to_string(declared_));
  } else if (!no_body_) {
    chunked_ = true;
    res.set(http::field::transfer_encoding, "chunked");
  }
  // A body the handler left unread after refusing "Expect: 100-continue"
  // was never sent: the client cannot reuse this connection.
  if (x_.expect_continue && !x_.continue_sent && !x_.BodyDone()) x_.keep_alive = false;
  if (!x_.keep_alive) res.set(http::field::connection, "close");
  http::response_serializer<http::empty_body> sr{res};
  beast::error_code ec;
  http::write_header(x_.sock, sr, ec);
  if (ec) failed_ = NetError("write header", ec);
}

base::Error ConnWriter::Write(std::string_view p) {
  if (!sent_) WriteHeader(200);
  if (failed_) return failed_;
  if (no_body_ || p.empty()) return {};
  beast::error_code ec;
  if (chunked_) {
    char line[24];
    int k = std::snprintf(line, sizeof line, "%zx\r\n", p.size());
    std::array<asio::const_buffer, 3> bufs{asio::buffer(line, static_cast<size_t>(k)), asio::buffer(p.data(), p.size()),
                                           asio::buffer("\r\n", 2)};
    asio::write(x_.sock, bufs, ec);
  } else {
    if (written_ + static_cast<int64_t>(p.size()) > declared_) {
      failed_ = base::NewError("s3 host: body longer than its Content-Length");
      return failed_;
    }
    asio::write(x_.sock, asio::buffer(p.data(), p.size()), ec);
  }
  if (ec) {
    failed_ = NetError("write body", ec);
    return failed_;
  }
  written_ += static_cast<int64_t>(p.size());
  return {};
}

bool ConnWriter::Finish() {
  if (!sent_) WriteHeader(200);
  if (failed_) return false;
  if (chunked_) {
    beast::error_code ec;
    asio::write(x_.sock, asio::buffer(std::string_view("0\r\n\r\n")), ec);
    if (ec) return false;
  } else if (!no_body_ && declared_ >= 0 && written_ != declared_) {
    // A short body cannot be mended; the client sees the connection end.
    return false;
  }
  return true;
}

void WritePlain(tcp::socket& sock, int status, std::string_view reason) {
  std::string text = fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", status, reason);
  beast::error_code ec;
  asio::write(sock, asio::buffer(text), ec);
}

// Splits an origin-form or absolute-form target into path and query.
bool SplitTarget(std::string_view target, std::string& path, std::string& query) {
  if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
    size_t scheme = target.find("://") + 3;
    size_t slash = target.find_first_of("/?", scheme);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (!target.empty() && target.front() == '?') {
      path = "/";
      query = std::string(target.substr(1));
      return true;
    }
  }
  if (target.empty() || target.front() != '/') return false;
  size_t q = target.find('?');
  path = std::string(target.substr(0, q));
  query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  return true;
}

std::string RemoteAddress(const tcp::socket& sock) {
  beast::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return {};
  auto addr = ep.address();
  return addr.is_v6() ? "[" + addr.to_string() + "]:" + std::to_string(ep.port())
                      : addr.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

struct Host::State {
  std::shared_ptr<Handler> handler;
  HostOptions options;
  // Every request's context; Stop cancels it, so that handlers waiting on
  // storage give up.
  base::Context root = base::Context::Background();
  base::CancelFunc cancel_root;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  bool v6 = false;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  // The accept task and the connection tasks still running. They hold no
  // reference to this state, so once Stop has seen none left, the host's
  // destructor frees the state, the handler and what it holds (storage
  // pools, TLS contexts) on its own thread, never on a task that outlives
  // the host.
  int tasks = 0;
  uint64_t next_id = 0;
  std::map<uint64_t, int> open;  // connection id -> socket descriptor

  void Accept();
  void Serve(tcp::socket& sock);
  void TaskDone() {
    std::lock_guard lock(mu);
    --tasks;
    cv.notify_all();
  }
};

void Host::State::Accept() {
  while (true) {
    tcp::socket sock(io);
    beast::error_code ec;
    acceptor.accept(sock, ec);
    std::unique_lock lock(mu);
    if (stopping) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::invalid_argument ||
          ec == asio::error::bad_descriptor) {
        break;
      }
      continue;  // a connection that failed before it was accepted
    }
    sock.set_option(tcp::no_delay(true), ec);
    uint64_t id = ++next_id;
    open[id] = sock.native_handle();
    ++tasks;
    lock.unlock();
    auto* conn = new tcp::socket(std::move(sock));
    safego::Go(base::Context::Background(), [this, id, conn] {
      Serve(*conn);
      {
        // Forgotten before it is closed, so that Stop never shuts down a
        // descriptor number the process has given to something else.
        std::lock_guard forget(mu);
        open.erase(id);
      }
      beast::error_code ignored;
      conn->close(ignored);
      delete conn;
      TaskDone();
    });
  }
}

void Host::State::Serve(tcp::socket& sock) {
  beast::flat_buffer buf;
  while (true) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
    parser.body_limit(boost::none);
    beast::error_code ec;
    http::read_header(sock, buf, parser, ec);
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
          ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor && ec != asio::error::shut_down &&
          buf.size() > 0) {
        WritePlain(sock, 400, "Bad Request");
      }
      return;
    }
    auto& head = parser.get();
    Request r;
    std::string query;
    if (!SplitTarget(View(head.target()), r.raw_path, query)) return WritePlain(sock, 400, "Bad Request");
    auto decoded = base::PercentDecode(r.raw_path, false);
    if (!decoded) return WritePlain(sock, 400, "Bad Request");
    r.path = std::move(*decoded);
    r.query = Query::Parse(query);
    r.method = std::string(View(head.method_string()));
    r.host = std::string(View(head[http::field::host]));
    r.remote_addr = RemoteAddress(sock);
    for (const auto& f : head) {
      std::string_view name = View(f.name_string());
      if (base::EqualFoldASCII(name, "Host")) continue;
      if (base::EqualFoldASCII(name, "Transfer-Encoding")) {
        std::string_view v = View(f.value());
        while (!v.empty()) {
          size_t comma = v.find(',');
          std::string_view item = base::TrimSpace(v.substr(0, comma));
          if (!item.empty()) r.transfer_encoding.push_back(base::LowerASCII(item));
          v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
        }
        continue;
      }
      r.header.Add(name, std::string(View(f.value())));
    }
    if (auto n = parser.content_length()) {
      r.content_length = static_cast<int64_t>(*n);
    } else if (!parser.chunked()) {
      r.content_length = 0;  // no body at all
    }
    Exchange x{sock, buf, parser};
    if (r.content_length >= 0) x.declared_left = r.content_length;
    x.keep_alive = head.keep_alive();
    x.expect_continue = base::EqualFoldASCII(View(head[http::field::expect]), "100-continue") && !parser.is_done();
    ConnBody body(x);
    ConnWriter w(x);
    if (r.method == "HEAD") w.set_head();
    x.writer = &w;
    r.body = &body;
    r.ctx = root;
    safego::RunRecovered(base::Context::Background(), [&] { handler->ServeHTTP(w, r); });
    bool reusable = w.Finish() && x.keep_alive;
    if (reusable && !x.BodyDone()) {
      // The rest of the body stands between this request and the next.
      std::unique_ptr<char[]> scratch(new char[64 << 10]);
      size_t drained = 0;
      while (!x.BodyDone() && drained <= kMaxDrain) {
        base::IOResult rd = body.Read(scratch.get(), 64 << 10);
        drained += rd.n;
        if (rd.err) break;
      }
      reusable = x.BodyDone();
    }
    if (!reusable) {
      beast::error_code ignored;
      sock.shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
  }
}

Host::Host(std::shared_ptr<State> state) : state_(std::move(state)) {}

Host::~Host() { Stop(); }

base::Result<std::unique_ptr<Host>> Host::Start(std::shared_ptr<Handler> handler, HostOptions options) {
  beast::error_code ec;
  auto addr = asio::ip::make_address(options.address, ec);
  if (ec) return base::Errorf("s3 host: address {}: {}", base::Quote(options.address), ec.message());
  if (!addr.is_loopback()) return ErrNotLoopback;
  auto st = std::make_shared<State>();
  st->handler = std::move(handler);
  st->options = options;
  std::tie(st->root, st->cancel_root) = base::WithCancel(base::Context::Background());
  tcp::endpoint ep(addr, options.port);
  st->acceptor.open(ep.protocol(), ec);
  if (!ec) st->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) st->acceptor.bind(ep, ec);
  if (!ec) st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Errorf("s3 host: listen on {}: {}", options.address, ec.message());
  st->port = st->acceptor.local_endpoint().port();
  st->v6 = addr.is_v6();
  st->tasks = 1;
  safego::Go(base::Context::Background(), [raw = st.get()] {
    raw->Accept();
    raw->TaskDone();
  });
  return std::unique_ptr<Host>(new Host(st));
}

void Host::Stop() {
  std::unique_lock lock(state_->mu);
  if (!state_->stopping) {
    state_->stopping = true;
    state_->cancel_root();
    // Wakes the blocked accept and every connection's read.
    ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
    for (const auto& [id, fd] : state_->open) ::shutdown(fd, SHUT_RDWR);
  }
  state_->cv.wait(lock, [&] { return state_->tasks == 0; });
}

uint16_t Host::port() const { return state_->port; }

std::string Host::BaseURL() const {
  return state_->v6 ? fmt::format("http://[{}]:{}", state_->options.address, state_->port)
                    : fmt::format("http://{}:{}", state_->options.address, state_->port);
}

}  // namespace orveldrive::s3
