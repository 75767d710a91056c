/*
 * Serves HTTP/1.1 on real sockets, one blocking thread per connection, and bends the answers as
 * fault rules ask. Start opens the listener and runs AcceptLoop, which hands a new socket to
 * RunConnection and so to Serve. Serve reads a request, asks the fault script for a rule, gets a
 * Response from Answer, logs it and passes it to WriteResponse. Impl holds the state these threads
 * share with the public methods, guarded mostly by mu. Stop sets stopping, wakes what blocks, then
 * joins the accept thread before the connection threads.
 */
#include "testing/fakehttp/server.h"

#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <list>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/io.h"
#include "base/text.h"
#include "testing/fakehttp/tls.h"
#include "testing/fakehttp/url.h"

namespace fakehttp {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The view points into headers, so it lasts until the list or that entry changes. Names match in
// any letter case, and the first match wins.
std::optional<std::string_view> FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (base::EqualFoldASCII(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void RemoveHeader(Headers& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return base::EqualFoldASCII(h.first, name); });
}

// Replaces the first match in place and drops later ones: setting A on A:1, B:2, a:3 leaves A with
// the new value, then B:2. Without a match the header goes to the end.
void SetHeader(Headers& headers, std::string_view name, std::string value) {
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (base::EqualFoldASCII(it->first, name)) {
      it->second = std::move(value);
      headers.erase(std::remove_if(it + 1, headers.end(),
                                   [&](const auto& h) { return base::EqualFoldASCII(h.first, name); }),
                    headers.end());
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

std::string_view Request::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
  std::string_view t = target;
  size_t q = t.find('?');
  // Splits at the first '?', so "/a?b?c" gives "b?c".
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

namespace {

std::string_view View(beast::string_view s) { return std::string_view(s.data(), s.size()); }

bool HasNoBody(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

std::string StatusLine(int status) {
  beast::string_view reason = http::obsolete_reason(http::int_to_status(unsigned(status)));
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(View(reason)) + "\r\n";
}

// Makes closing the socket reset the connection instead of ending it in
// order, once what was written has left (a reset drops unsent bytes). The
// connection's thread closes it (under the server's lock).
void ArmReset(tcp::socket& s) {
  // SIOCOUTQ counts bytes the peer has not acknowledged yet. Polling ends when none remain, or
  // after 2000 rounds of 1 ms, about two seconds, so a client that stops reading cannot hold the
  // thread for good.
  for (int i = 0; i < 2000; ++i) {
    int queued = 0;
    if (::ioctl(s.native_handle(), SIOCOUTQ, &queued) != 0 || queued == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  boost::system::error_code ec;
  s.set_option(asio::socket_base::linger(true, 0), ec);
}

}  // namespace

struct Server::Impl {
  Options opt;
  Handler handler;
  base::Clock* clock = nullptr;
  asio::io_context io;
  std::unique_ptr<ssl::context> tls;
  TestCertificates certs;
  std::string temp_dir;
  uint16_t port = 0;
  FaultScript faults;

  mutable std::mutex mu;
  mutable std::condition_variable changed;  // log, held count, acceptor state
  std::condition_variable_any hold_cv;
  bool stopping = false;
  bool refusing = false;
  uint64_t release_gen = 0;
  size_t held = 0;
  std::vector<LoggedRequest> log;
  uint64_t seq = 0;
  uint64_t accepted = 0;
  std::shared_ptr<tcp::acceptor> acceptor;  // null while refusing
  std::shared_ptr<base::Timer> accept_timer;

  struct Conn {
    int fd = -1;  // -1 once closed; read and written under mu
    std::thread thread;
    // Set under mu as the thread's last step; it tells AcceptLoop that joining will not wait for
    // long.
    bool done = false;
  };
  std::list<std::shared_ptr<Conn>> conns;
  std::thread accept_thread;
  base::Context stop_ctx = base::Context::Background();
  base::CancelFunc stop_cancel;

  // Opens the listening socket on `port` (any port when 0). Under mu.
  base::Error OpenAcceptor() {
    auto a = std::make_shared<tcp::acceptor>(io);
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address(opt.address, ec), port);
    if (ec) return base::Errorf("fakehttp: listen on {}: {}", opt.address, ec.message());
    a->open(ep.protocol(), ec);
    if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a->bind(ep, ec);
    if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::Errorf("fakehttp: listen on {} port {}: {}", opt.address, port, ec.message());
    // Reads back the port the system chose when it was 0, so that a later reopening binds the same
    // one.
    port = a->local_endpoint().port();
    acceptor = std::move(a);
    changed.notify_all();
    return nullptr;
  }

  // Stops listening at once: the socket leaves the listening state, so new
  // connections are refused, and the accepting thread wakes. Under mu.
  void CloseAcceptor() {
    if (!acceptor) return;
    ::shutdown(acceptor->native_handle(), SHUT_RDWR);
    // Drops this reference; AcceptLoop keeps its own copy, so the object outlives the blocked
    // accept.
    acceptor.reset();
  }

  // Listens again on the same port after RefuseConnections.
  void Accept() {
    std::lock_guard lock(mu);
    // Nothing is reopened unless refusing is set, so a timer that fires after a manual
    // AcceptConnections has no effect.
    if (stopping || !refusing) return;
    refusing = false;
    // The port was ours a moment ago; binding it again can fail only while
    // the old socket is being torn down, so try for a short while.
    for (int i = 0; i < 200 && OpenAcceptor(); ++i) {
      // OpenAcceptor returned an error. There are at most 200 tries 5 ms apart, about a second,
      // with mu held throughout.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void AcceptLoop() {
    for (;;) {
      std::shared_ptr<tcp::acceptor> a;
      {
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return stopping || acceptor != nullptr; });
        if (stopping) return;
        // A copy taken under mu, because accept runs without the lock and RefuseConnections may
        // drop the member meanwhile.
        a = acceptor;
      }
      tcp::socket sock(io);
      boost::system::error_code ec;
      a->accept(sock, ec);
      std::unique_lock lock(mu);
      if (stopping) return;
      if (ec) {
        // CloseAcceptor shut it down (and dropped it), or a passing
        // failure such as too many open files: then try again shortly.
        if (acceptor == a) {
          lock.unlock();
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        continue;
      }
      // The listener was closed or replaced while this connection was being accepted, so it is
      // reset and not counted.
      if (acceptor != a) {
        ArmReset(sock);
        continue;
      }
      ++accepted;
      uint64_t number = accepted;
      // Reap the threads of finished connections.
      for (auto it = conns.begin(); it != conns.end();) {
        // Joining under mu cannot deadlock: done is seen here only after the thread has released
        // mu for the last time.
        if ((*it)->done) {
          (*it)->thread.join();
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      // The entry is listed and its thread started within one hold of mu, so Stop sees either both
      // or neither.
      auto conn = std::make_shared<Conn>();
      conn->fd = sock.native_handle();
      conns.push_back(conn);
      auto s = std::make_shared<tcp::socket>(std::move(sock));
      conn->thread = std::thread([this, conn, s, number] {
        RunConnection(*conn, *s, number);
        std::lock_guard l(mu);
        conn->done = true;
      });
    }
  }

  void RunConnection(Conn& conn, tcp::socket& sock, uint64_t number) {
    boost::system::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    if (tls) {
      ssl::stream<tcp::socket> stream(std::move(sock), *tls);
      stream.handshake(ssl::stream_base::server, ec);
      if (!ec) Serve(stream, number, true);
      std::lock_guard lock(mu);
      // Clearing fd and closing happen under one lock; otherwise Stop could shut down a descriptor
      // number already reused elsewhere.
      conn.fd = -1;
      stream.lowest_layer().close(ec);
    } else {
      Serve(sock, number, false);
      std::lock_guard lock(mu);
      conn.fd = -1;
      sock.close(ec);
    }
  }

  // Waits out a delay; false when the server stops first.
  bool Pause(const Delay& d) {
    if (d.hold) {
      std::unique_lock lock(mu);
      // Comparing generations lets a release end the present holds and leave later ones waiting.
      // If release_gen is 3 here, ReleaseHeld makes it 4 and this wait ends; a hold begun after
      // that starts from 4 and waits for 5.
      uint64_t gen = release_gen;
      ++held;
      changed.notify_all();
      hold_cv.wait(lock, [&] { return stopping || release_gen != gen; });
      --held;
      changed.notify_all();
      return !stopping;
    }
    if (d.wait <= base::Duration(0)) return true;
    return !base::Sleep(stop_ctx, d.wait, *clock);
  }

  // Serve logs before writing the answer, so a test that has received that response can already
  // see the entry. Serve passes status 0 for an exchange dropped without a response.
  uint64_t Log(const Request& req, int status, int rule) {
    std::lock_guard lock(mu);
    LoggedRequest e;
    e.seq = ++seq;
    e.connection = req.connection;
    e.method = req.method;
    e.target = req.target;
    e.headers = req.headers;
    e.body_length = req.body_length;
    e.status = status;
    e.rule = rule;
    log.push_back(std::move(e));
    changed.notify_all();
    return seq;
  }

  std::string Subject(const Request& req) {
    if (opt.fault_subject) return opt.fault_subject(req);
    // A path whose percent-encoding cannot be decoded is matched as it came.
    return PercentDecode(req.path(), false).value_or(std::string(req.path()));
  }

  // The order decides who wins: the rule's status or the handler first, then decorate, then Date
  // if still absent, then the rule's headers, and removal last. So a rule can replace the Date
  // added here or take it off.
  Response Answer(Request& req, const std::optional<std::pair<int, Rule>>& rule) {
    Response resp;
    if (rule && rule->second.status) {
      resp.status = *rule->second.status;
      resp.headers = rule->second.headers;
      if (!rule->second.body.empty()) resp.SetBody(rule->second.body);
    } else {
      try {
        resp = handler(req);
      } catch (const std::exception& e) {
        // Starts again from a fresh Response. An exception leaving the connection's thread would
        // end the whole process.
        resp = Response{};
        resp.status = 500;
        resp.SetBody(std::string("fakehttp: handler failed: ") + e.what());
      }
    }
    if (opt.decorate) opt.decorate(req, resp);
    if (!FindHeader(resp.headers, "Date")) resp.headers.emplace_back("Date", base::FormatHTTPDate(clock->Now()));
    if (rule) {
      const Rule& r = rule->second;
      // A rule with a status had its headers copied above, repeats included; SetHeader would fold
      // those repeats into one.
      if (!r.status) {
        for (const auto& [n, v] : r.headers) resp.SetHeader(n, v);
      }
      for (const std::string& n : r.remove_headers) RemoveHeader(resp.headers, n);
    }
    return resp;
  }

  template <class Stream>
  bool WriteAll(Stream& s, std::string_view data) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

  template <class Stream>
  void Serve(Stream& s, uint64_t number, bool is_tls) {
    tcp::socket& sock = beast::get_lowest_layer(s);
    // Outlives the loop rounds, because bytes read past one request begin the next.
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(1 << 20);
      parser.body_limit(opt.max_body);
      boost::system::error_code ec;
      http::read_header(s, buf, parser, ec);
      // A declared Content-Length over max_body fails here, before a rule counts the request or
      // the log records it.
      if (ec == http::error::body_limit) {
        WriteAll(s, StatusLine(413) + "Content-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
      if (ec) {
        // An ordinary end of the connection gets no answer; the 400 is for other errors with
        // received bytes still in buf.
        if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
            ec != ssl::error::stream_truncated && buf.size() > 0) {
          WriteAll(s, StatusLine(400) + "Content-Length: 0\r\nConnection: close\r\n\r\n");
        }
        return;
      }
      Request req;
      {
        auto& h = parser.get();
        req.method = std::string(View(h.method_string()));
        req.target = std::string(View(h.target()));
        for (const auto& f : h) req.headers.emplace_back(std::string(View(f.name_string())), std::string(View(f.value())));
        req.connection = number;
        req.tls = is_tls;
      }
      // Called once per request, since each call counts a match; the later steps reuse this
      // result.
      auto rule = faults.Next(req.method, Subject(req), req.query());
      const Rule* r = rule ? &rule->second : nullptr;
      int rule_index = rule ? rule->first : -1;
      if (r && r->reset_at_once) {
        Log(req, 0, rule_index);
        ArmReset(sock);
        return;
      }
      // A false Pause means the server is stopping: the connection ends with no answer and no log
      // entry.
      if (r && !Pause(r->before_headers)) return;
      // Read now, because ReadIntoSink may move the parser's contents away.
      bool keep_alive = parser.keep_alive();
      if (r && r->status && r->early) {
        Response resp = Answer(req, rule);
        Log(req, resp.status, rule_index);
        // The null rule leaves out pacing, stalls and resets here. The connection must close, as
        // an unread body would otherwise be parsed as the next request.
        WriteResponse(s, req, resp, nullptr, true);
        CloseGracefully(sock);
        return;
      }
      auto expect = req.Header("Expect");
      if (expect && base::EqualFoldASCII(*expect, "100-continue") && !(r && r->no_continue) && !parser.is_done()) {
        if (!WriteAll(s, "HTTP/1.1 100 Continue\r\n\r\n")) return;
      }
      if (!parser.is_done() && opt.body_sink) req.sink = opt.body_sink(req);
      if (req.sink) {
        ec = ReadIntoSink(s, buf, parser, req);
      } else if (!parser.is_done()) {
        http::read(s, buf, parser, ec);
      }
      // Chunked bodies can hit the limit here, as their size shows only while reading.
      if (ec == http::error::body_limit) {
        Log(req, 413, rule_index);
        WriteAll(s, StatusLine(413) + "Content-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
      if (ec) {
        Log(req, 0, rule_index);
        return;
      }
      if (!req.sink) {
        req.body = std::move(parser.get().body());
        req.body_length = req.body.size();
      }
      if (r && !Pause(r->after_body)) return;
      Response resp = Answer(req, rule);
      Log(req, resp.status, rule_index);
      if (!WriteResponse(s, req, resp, r, !keep_alive)) return;
      if (!keep_alive) {
        CloseGracefully(sock);
        return;
      }
    }
  }

  // Reads the rest of the body into the request's sink, in pieces.
  template <class Stream>
  boost::system::error_code ReadIntoSink(Stream& s, beast::flat_buffer& buf,
                                         http::request_parser<http::string_body>& header, Request& req) {
    std::string chunk(size_t(1) << 20, '\0');
    boost::system::error_code ec;
    auto deliver = [&](const char* data, size_t n) {
      req.sink->Write(std::string_view(data, n));
      req.body_length += n;
    };
    if (auto length = header.content_length(); length && !header.chunked()) {
      // A body of known length goes straight from the socket to the sink,
      // after what was read with the headers.
      if (*length > opt.max_body) return http::error::body_limit;
      uint64_t left = *length;
      // Takes no more than the body: with 1000 bytes due and 1300 buffered, 1000 are delivered and
      // 300 stay for the next request.
      size_t buffered = size_t(std::min<uint64_t>(buf.size(), left));
      deliver(static_cast<const char*>(buf.data().data()), buffered);
      buf.consume(buffered);
      left -= buffered;
      while (left > 0) {
        size_t want = size_t(std::min<uint64_t>(chunk.size(), left));
        // A sink that offers room is filled in place and told the count through Received; on null
        // the bytes pass through chunk and Write.
        char* room = req.sink->Space(want);
        size_t n = s.read_some(asio::buffer(room ? room : chunk.data(), want), ec);
        if (ec) return ec;
        if (room) {
          req.sink->Received(n);
          req.body_length += n;
        } else {
          deliver(chunk.data(), n);
        }
        left -= n;
      }
      return ec;
    }
    // Carries the parsed header over to a parser that decodes the chunks into memory given piece
    // by piece, so this function need not hold the whole body.
    http::request_parser<http::buffer_body> parser(std::move(header));
    parser.body_limit(opt.max_body);
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      http::read(s, buf, parser, ec);
      // need_buffer means the chunk is full, not that reading failed.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return ec;
      // The parser leaves in size the room still unused: 1048576 minus 1048000 left delivers 576
      // bytes.
      deliver(chunk.data(), chunk.size() - parser.get().body().size);
    }
    return ec;
  }

  // Writes one answer; false when the connection must end (write failed,
  // reset, server stopping).
  template <class Stream>
  bool WriteResponse(Stream& s, const Request& req, const Response& resp, const Rule* r, bool closing) {
    tcp::socket& sock = beast::get_lowest_layer(s);
    bool head = base::EqualFoldASCII(req.method, "HEAD");
    bool no_body = HasNoBody(resp.status);
    uint64_t length = resp.body ? resp.body->size() : 0;
    std::string out = StatusLine(resp.status);
    for (const auto& [n, v] : resp.headers) {
      // Framing headers set by the handler or a rule are dropped; the lines below write them from
      // the real body length and closing.
      if (base::EqualFoldASCII(n, "Content-Length") || base::EqualFoldASCII(n, "Connection") ||
          base::EqualFoldASCII(n, "Transfer-Encoding")) {
        continue;
      }
      out += n + ": " + v + "\r\n";
    }
    if (!no_body) out += "Content-Length: " + std::to_string(length) + "\r\n";
    if (closing) out += "Connection: close\r\n";
    out += "\r\n";
    if (!WriteAll(s, out)) return false;
    // Zeroed after the headers went out, so an answer to HEAD still names the length of the body
    // it leaves out.
    if (head || no_body) length = 0;

    uint64_t sent = 0;
    bool stalled = false;
    auto before_bytes = [&]() -> bool {  // at a byte boundary: stall or reset here?
      if (r && r->reset_after && sent >= *r->reset_after) return false;
      if (r && r->stall_after && !stalled && sent >= *r->stall_after) {
        stalled = true;
        if (!Pause(r->stall)) return false;
      }
      return true;
    };
    auto sink = [&](std::string_view piece) -> bool {
      while (!piece.empty()) {
        if (!before_bytes()) return false;
        size_t n = piece.size();
        if (r && r->slow_chunk > 0) {
          n = std::min(n, r->slow_chunk);
          if (!Pause(Delay::For(r->slow_interval))) return false;
        }
        // Cuts the piece to end exactly on the limit, where before_bytes acts in the next round.
        // With reset_after = 5 and a piece of 8, five bytes go out and then the loop stops. The
        // subtraction cannot wrap, since before_bytes returned true only for a smaller sent.
        if (r && r->reset_after) n = size_t(std::min<uint64_t>(n, *r->reset_after - sent));
        if (r && r->stall_after && !stalled) n = size_t(std::min<uint64_t>(n, *r->stall_after - sent));
        if (!WriteAll(s, piece.substr(0, n))) return false;
        sent += n;
        piece.remove_prefix(n);
      }
      return true;
    };
    bool ok = length == 0 || resp.body->Read(0, length, sink);
    if (r && r->reset_after) {
      // Cut off here, or, when the body was shorter, right after it.
      ArmReset(sock);
      return false;
    }
    return ok;
  }

  // Half-closes and drains what the client still sends (a body we did not
  // read) for a moment, so that closing does not reset the connection
  // before the client has read our answer.
  void CloseGracefully(tcp::socket& sock) {
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    // One second per recv; with at most 4096 reads of 16 KiB, the drain also stops after 64 MiB.
    timeval tv{1, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char scratch[16384];
    for (int i = 0; i < 4096; ++i) {
      ssize_t n = ::recv(sock.native_handle(), scratch, sizeof scratch, 0);
      if (n <= 0) break;
    }
  }
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<Server>> Server::Start(Options options, Handler handler) {
  auto impl = std::make_shared<Impl>();
  impl->opt = std::move(options);
  impl->handler = std::move(handler);
  impl->clock = impl->opt.clock ? impl->opt.clock : &base::SystemClock();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Set before any thread starts, because Pause reads stop_ctx without a lock.
  impl->stop_ctx = ctx;
  impl->stop_cancel = cancel;
  if (impl->opt.tls) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fakehttp-tls-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return base::ErrnoError("fakehttp: mkdtemp", errno);
    impl->temp_dir = tmpl;
    if (base::Error err = MakeTestCertificates(tmpl, impl->opt.dns_names, &impl->certs)) {
      std::error_code rm;
      std::filesystem::remove_all(tmpl, rm);
      return err;
    }
    impl->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    boost::system::error_code ec;
    impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3, ec);
    impl->tls->use_certificate_chain_file(impl->certs.cert_file, ec);
    if (!ec) impl->tls->use_private_key_file(impl->certs.key_file, ssl::context::pem, ec);
    if (ec) {
      std::error_code rm;
      std::filesystem::remove_all(tmpl, rm);
      return base::Errorf("fakehttp: load test certificate: {}", ec.message());
    }
  }
  {
    std::lock_guard lock(impl->mu);
    impl->port = impl->opt.port;
    if (base::Error err = impl->OpenAcceptor()) return err;
  }
  Impl* p = impl.get();
  impl->accept_thread = std::thread([p] { p->AcceptLoop(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() { Stop(); }

// The order matters. stopping is set first, so that a woken wait sees it. The accept thread is
// joined before conns is taken, so no connection can be added afterwards, and the connection
// threads are joined without mu, which they need to close and finish.
void Server::Stop() {
  Impl& m = *impl_;
  std::list<std::shared_ptr<Impl::Conn>> conns;
  std::shared_ptr<base::Timer> timer;
  {
    std::lock_guard lock(m.mu);
    // A second call, such as the destructor's after an explicit Stop, returns here.
    if (m.stopping) return;
    m.stopping = true;
    m.CloseAcceptor();
    for (auto& c : m.conns) {
      // shutdown wakes a blocked read or write but leaves closing the descriptor to the
      // connection's thread.
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    timer = std::move(m.accept_timer);
    m.changed.notify_all();
  }
  // Done outside mu, because the timer's callback takes mu in Accept.
  if (timer) timer->Stop();
  m.hold_cv.notify_all();
  m.stop_cancel();
  if (m.accept_thread.joinable()) m.accept_thread.join();
  {
    std::lock_guard lock(m.mu);
    conns.swap(m.conns);
  }
  for (auto& c : conns) c->thread.join();
  if (!m.temp_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(m.temp_dir, ec);
  }
}

uint16_t Server::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

std::string Server::BaseUrl() const {
  const std::string& a = impl_->opt.address;
  // An IPv6 address needs brackets in a URL: ::1 becomes [::1].
  std::string host = a.find(':') != std::string::npos ? "[" + a + "]" : a;
  return std::string(impl_->tls ? "https" : "http") + "://" + host + ":" + std::to_string(port());
}

const std::string& Server::ca_pem() const { return impl_->certs.ca_pem; }
const std::string& Server::ca_file() const { return impl_->certs.ca_file; }

FaultScript& Server::faults() { return impl_->faults; }

std::vector<LoggedRequest> Server::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

// seq and accepted run on, while WaitForRequests counts from the emptied log.
void Server::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

uint64_t Server::AcceptedConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

bool Server::WaitForRequests(size_t n, base::Duration limit) const {
  std::unique_lock lock(impl_->mu);
  // Waits in real time, not on opt.clock, so the limit passes even if that clock stands still. The
  // result is false when it passes first.
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->log.size() >= n; });
}

size_t Server::Held() const {
  std::lock_guard lock(impl_->mu);
  return impl_->held;
}

bool Server::WaitForHeld(size_t n, base::Duration limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->held >= n; });
}

void Server::ReleaseHeld() {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->release_gen;
  }
  impl_->hold_cv.notify_all();
}

void Server::RefuseConnections() {
  std::lock_guard lock(impl_->mu);
  if (impl_->stopping) return;
  impl_->refusing = true;
  impl_->CloseAcceptor();
}

void Server::RefuseConnectionsFor(base::Duration d) {
  RefuseConnections();
  // A weak pointer, so a pending timer neither keeps Impl alive nor touches it once it is gone.
  std::weak_ptr<Impl> weak = impl_;
  auto timer = impl_->clock->AfterFunc(d, [weak] {
    if (auto impl = weak.lock()) impl->Accept();
  });
  std::shared_ptr<base::Timer> old;
  {
    // The newest timer replaces the earlier one, which is stopped after mu is released, since its
    // callback locks mu.
    std::lock_guard lock(impl_->mu);
    old = std::move(impl_->accept_timer);
    impl_->accept_timer = std::move(timer);
  }
  if (old) old->Stop();
}

void Server::AcceptConnections() { impl_->Accept(); }

}  // namespace fakehttp
