/*
 * Runs a small HTTP server on threads that make blocking calls. One thread accepts connections and
 * gives each its own worker, which reads a request, records it, writes the route's answer and
 * loops while the connection is kept. The mutex mu guards the recorded requests, the flags and the
 * counters of blocked and dripping writers, and cv wakes whoever waits for these to change. To
 * stop, a flag is set under mu, the sockets are shut down, the waiters are woken and the threads
 * are joined, in that order.
 */
#include "testing/loopback_http/server.h"

#include <errno.h>
#include <poll.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <list>
#include <set>
#include <mutex>
#include <thread>

#include <zlib.h>

namespace loopback_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Server::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  mutable std::mutex mu;
  std::condition_variable cv;
  // Not reset once set, so a /stall request that arrives after the first Release() does not wait.
  bool released = false;
  bool stopping = false;
  std::vector<RecordedRequest> requests;
  std::list<std::thread> workers;
  // Shared with the workers, so that the destructor can shut down a socket its worker is blocked
  // on. Entries stay until the server is destroyed.
  std::list<std::shared_ptr<tcp::socket>> sockets;
  // Atomic, so BytesSent() can read it without mu. It counts body bytes of /bytes only, not the
  // response heads.
  std::atomic<uint64_t> bytes_sent{0};
  std::set<int> blocked;    // sockets of /bytes writers waiting for room
  // A count and not a flag: a writer that got room and blocked again between two looks still
  // leaves a changed value behind.
  uint64_t unblocked = 0;   // times a blocked writer got room again
  uint64_t drips = 0;       // pieces that /bytes?drip=1 writers may send
  uint16_t port = 0;

  // Walks the "&"-separated pieces and returns the first match: in "/bytes?n=5&drip=1" the key
  // "drip" skips "n=5" and gives "1". Values are not percent-decoded, and a missing key looks the
  // same as an empty value.
  static std::string Query(const std::string& target, const std::string& key) {
    size_t q = target.find('?');
    if (q == std::string::npos) return "";
    std::string qs = target.substr(q + 1);
    size_t pos = 0;
    while (pos <= qs.size()) {
      size_t amp = qs.find('&', pos);
      std::string kv = qs.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      size_t eq = kv.find('=');
      // Without "=", eq is npos and the whole piece is compared as the key.
      if (kv.substr(0, eq) == key) return eq == std::string::npos ? "" : kv.substr(eq + 1);
      if (amp == std::string::npos) break;
      pos = amp + 1;
    }
    return "";
  }

  // Headers go out in list order and repeated names are kept, which /headers needs for its two
  // Set-Cookie lines.
  static std::string Head(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                      std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
    for (auto& [n, v] : headers) out += n + ": " + v + "\r\n";
    out += "\r\n";
    return out;
  }

  // The gzip form of text.
  static std::string Gzip(const std::string& text) {
    z_stream z{};
    // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer in place
    // of its own format.
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // The single deflate call with Z_FINISH completes only if the output fits, so the buffer
    // starts at the worst-case size and is cut to total_out afterwards.
    std::string out(deflateBound(&z, text.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }

  // Writes n bytes of the pattern without blocking in the write itself:
  // while the socket's buffers are full the writer is listed in `blocked`
  // and waits for room, which is how a stalled reader is recognised.
  // With drip, each piece waits for a Drip() first.
  bool SendPattern(tcp::socket& sock, uint64_t n, bool drip) {
    boost::system::error_code ec;
    // With this set, write_some reports would_block when the buffers are full, where it would
    // otherwise wait inside asio unseen.
    sock.non_blocking(true, ec);
    if (ec) return false;
    std::string piece(16384, 'a');
    uint64_t sent = 0;
    while (sent < n) {
      if (drip) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return drips > 0 || stopping; });
        if (stopping) return false;
        // The count is shared: one Drip() releases one piece of one writer, and calls made before
        // a writer waits are saved up for it.
        --drips;
      }
      // The last piece may be shorter: n=20000 goes out as 16384 and then 3616 bytes.
      size_t k = static_cast<size_t>(std::min<uint64_t>(piece.size(), n - sent));
      // The letter follows from the offset in the whole body, so the pattern runs on across
      // pieces: the second starts at 16384 % 26 = 4, an 'e'.
      for (size_t i = 0; i < k; ++i) piece[i] = static_cast<char>('a' + (sent + i) % 26);
      size_t off = 0;
      while (off < k) {
        size_t w = sock.write_some(asio::buffer(piece.data() + off, k - off), ec);
        if (ec == asio::error::would_block) {
          {
            std::lock_guard lock(mu);
            blocked.insert(sock.native_handle());
          }
          cv.notify_all();
          // (asio's own wait gives would_block at once on a non-blocking socket)
          pollfd p{sock.native_handle(), POLLOUT, 0};
          // There is no timeout. A reader that stays stopped holds the worker here until the
          // destructor shuts the socket down, which ends the poll and makes the next write fail.
          int rc = ::poll(&p, 1, -1);
          {
            std::lock_guard lock(mu);
            // Removed before rc is looked at, so that a writer leaving on an error is not still
            // listed as blocked.
            blocked.erase(sock.native_handle());
            ++unblocked;
          }
          cv.notify_all();
          if (rc < 0 && errno != EINTR) return false;
          continue;
        }
        if (ec) return false;
        off += w;
        bytes_sent += w;
      }
      sent += k;
    }
    // The next request on this connection is read with a blocking call, which would fail with
    // would_block if the socket stayed non-blocking.
    sock.non_blocking(false, ec);
    return !ec;
  }

  // True when the kernel has no room in any socket of `fds` (mu held).
  static bool NoneWritable(const std::set<int>& fds) {
    // A zero timeout makes poll a plain query. An error or hang-up also gives a nonzero result and
    // so counts as not full. An empty set yields true, so the caller checks for that first.
    for (int fd : fds) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 0) != 0) return false;
    }
    return true;
  }

  void Serve(std::shared_ptr<tcp::socket> sock) {
    // Lives outside the loop because a read may take in the start of the next request, which the
    // next round then parses from here.
    beast::flat_buffer buf;
    boost::system::error_code ec;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Raises Beast's default body limit to 1 GiB, so that large uploads to /echo are accepted.
      parser.body_limit(1ull << 30);
      http::read(*sock, buf, parser, ec);
      if (ec) return;
      auto& req = parser.get();
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      rec.body = req.body();
      rec.chunked = parser.chunked();
      {
        std::lock_guard lock(mu);
        // Recorded before the answer is written, so a client that has its response will find the
        // request in Requests().
        requests.push_back(rec);
      }
      std::string path = rec.target.substr(0, rec.target.find('?'));
      std::string out;
      auto write = [&](const std::string& s) {
        asio::write(*sock, asio::buffer(s), ec);
        return !ec;
      };
      if (path == "/hello") {
        out = Head(200, {{"Content-Length", "11"}, {"Content-Type", "text/plain"}}) + "hello world";
      } else if (path == "/bytes") {
        uint64_t n = std::stoull(Query(rec.target, "n").empty() ? "0" : Query(rec.target, "n"));
        if (std::string d = Query(rec.target, "delay_ms"); !d.empty()) {
          // A peer far away: the answer starts late.
          std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(d)));
        }
        if (!write(Head(200, {{"Content-Length", std::to_string(n)}}))) return;
        if (!SendPattern(*sock, n, Query(rec.target, "drip") == "1")) return;
        continue;
      } else if (path == "/chunked") {
        // Each chunk is its length in hex, then the data; the chunk of length 0 ends the body.
        out = Head(200, {{"Transfer-Encoding", "chunked"}}) + "3\r\none\r\n3\r\ntwo\r\n5\r\nthree\r\n0\r\n\r\n";
      } else if (path == "/empty") {
        out = Head(204, {});
      } else if (path == "/headers") {
        out = Head(200, {{"Content-Length", "0"},
                         {"Set-Cookie", "a=1"},
                         {"Set-Cookie", "b=2"},
                         {"X-Tabbed", "one\ttwo"}});
      } else if (path == "/redirect") {
        out = Head(302, {{"Location", "/hello"}, {"Content-Length", "0"}});
      } else if (path == "/request-headers") {
        std::string lines;
        for (auto& [n, v] : rec.headers) lines += n + ": " + v + "\n";
        out = Head(200, {{"Content-Length", std::to_string(lines.size())}}) + lines;
      } else if (path == "/redirect-chain") {
        int n = std::stoi(Query(rec.target, "n").empty() ? "0" : Query(rec.target, "n"));
        // n=3 leads to n=2, then n=1, then /hello, which makes three redirects in all.
        std::string next = n <= 1 ? "/hello" : "/redirect-chain?n=" + std::to_string(n - 1);
        out = Head(302, {{"Location", next}, {"Content-Length", "0"}});
      } else if (path == "/gzip" || path == "/gzip-upper") {
        std::string z = Gzip(kGzipText);
        out = Head(200, {{"Content-Length", std::to_string(z.size())},
                         {"Content-Encoding", path == "/gzip" ? "gzip" : "GZIP"}}) + z;
      } else if (path == "/redirect307") {
        out = Head(307, {{"Location", "/echo"}, {"Content-Length", "0"}});
      } else if (path == "/status") {
        int code = std::stoi(Query(rec.target, "code").empty() ? "200" : Query(rec.target, "code"));
        out = Head(code, {{"Content-Length", "0"}});
      } else if (path == "/echo") {
        auto cl = req.find(http::field::content_length);
        out = Head(200, {{"Content-Length", std::to_string(rec.body.size())},
                         {"x-echo-method", rec.method},
                         {"x-echo-length", std::to_string(rec.body.size())},
                         {"x-echo-chunked", rec.chunked ? "1" : "0"},
                         {"x-echo-content-length", cl == req.end() ? "-" : std::string(cl->value())}}) +
              rec.body;
      } else if (path == "/stall") {
        // The head is sent on its own before the wait, so the client has the headers while the
        // body is held back.
        if (!write(Head(200, {{"Content-Length", "5"}}))) return;
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return released || stopping; });
        // The body is written below without mu, since a slow client would otherwise hold up the
        // other threads.
        lock.unlock();
        out = "after";
      } else {
        out = Head(404, {{"Content-Length", "0"}});
      }
      if (!write(out)) return;
      if (!req.keep_alive()) return;
    }
  }
};

// The socket is already listening when the thread starts, so a client may connect as soon as the
// constructor returns. Port 0 lets the kernel choose, and the choice is read back for Url() and
// the destructor.
Server::Server() : impl_(std::make_unique<Impl>()) {
  auto& a = impl_->acceptor;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  a.open(ep.protocol());
  a.set_option(tcp::acceptor::reuse_address(true));
  a.bind(ep);
  a.listen();
  impl_->port = a.local_endpoint().port();
  impl_->accept_thread = std::thread([impl = impl_.get()] {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(impl->io);
      boost::system::error_code ec;
      impl->acceptor.accept(*sock, ec);
      // Held from the check of stopping to the push, so that a new socket is either in the list
      // when the destructor shuts them down or is dropped here.
      std::lock_guard lock(impl->mu);
      if (ec || impl->stopping) return;
      impl->sockets.push_back(sock);
      impl->workers.emplace_back([impl, sock] { impl->Serve(sock); });
    }
  });
}

// Shutting the sockets down ends blocked reads and writes, and the notify ends waits on cv;
// without both, the joins below could hang.
Server::~Server() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    for (auto& s : impl_->sockets) {
      boost::system::error_code ec;
      s->shutdown(tcp::socket::shutdown_both, ec);
    }
  }
  impl_->cv.notify_all();
  boost::system::error_code ec;
  {
    // Wakes the accepting thread, which then sees `stopping`.
    tcp::socket s(impl_->io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
  }
  impl_->accept_thread.join();
  impl_->acceptor.close(ec);
  // Read without mu: only the accept thread adds workers, and it has been joined.
  for (auto& w : impl_->workers) w.join();
}

uint16_t Server::port() const { return impl_->port; }

std::string Server::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

std::vector<RecordedRequest> Server::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

void Server::Release() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->released = true;
  }
  impl_->cv.notify_all();
}

void Server::Drip() {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->drips;
  }
  impl_->cv.notify_all();
}

uint64_t Server::BytesSent() const { return impl_->bytes_sent.load(); }

// Each round waits for a blocked writer, then watches `unblocked` for `quiet`. With quiet at 100
// ms, a writer that gets room after 60 ms starts a new round. The limit is not applied to the
// inner wait, so the call may overrun it by up to one `quiet`.
uint64_t Server::SettledBytesSent(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) const {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(impl_->mu);
  for (;;) {
    if (!impl_->cv.wait_until(lock, give_up, [&] { return !impl_->blocked.empty() || impl_->stopping; })) break;
    if (impl_->stopping) break;
    // Settled: no writer got room again for `quiet`, and the kernel agrees
    // that there is none (a writer that got room may not have run yet).
    uint64_t seen = impl_->unblocked;
    bool moved = impl_->cv.wait_for(lock, quiet, [&] { return impl_->unblocked != seen || impl_->stopping; });
    if (!moved && !impl_->blocked.empty() && Impl::NoneWritable(impl_->blocked)) break;
    if (std::chrono::steady_clock::now() >= give_up) break;
  }
  return BytesSent();
}

}  // namespace loopback_http
