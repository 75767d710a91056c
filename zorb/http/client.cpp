/*
 * Sends HTTP/1.1 requests over pooled TCP or TLS connections, running Asio and Beast operations to
 * their end on the calling thread. Client::Do validates the request, takes an idle connection or
 * dials one, writes the request and reads the answer's header. The connection then moves into the
 * response body, which returns it to the pool when read to its end. Each connection has its own
 * event loop; a time limit or the end of the context closes its socket, which ends the pending
 * operation. The pool's mutex guards the idle lists and counts, while a connection taken out
 * belongs to one exchange.
 */
#include "zorb/http/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "base/neterror.h"
#include "base/panic.h"
#include "base/task.h"
#include "base/text.h"

namespace zorb::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;

const base::ContextKey<std::shared_ptr<const ClientTrace>> kTraceKey;

// Accepts a null trace and an unset hook, so call sites need no checks. Hooks run on the thread
// making the request and hold it up while they run.
void Fire(const ClientTrace* t, std::function<void()> ClientTrace::*hook) {
  if (t != nullptr && t->*hook) (t->*hook)();
}

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

// Expects IPv6 without brackets: "::1" is a literal, "[::1]" is not. The 16 bytes are the size of
// an IPv6 address, the larger of the two.
bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// "host:port" or "[v6]:port" split; false when malformed.
bool SplitHostPort(std::string_view address, std::string* host, std::string* port) {
  // For "[::1]:443" the bracket is at 4, which gives host "::1" and port "443". "[::1]" alone is
  // refused, as the port is required.
  if (address.starts_with("[")) {
    size_t end = address.find(']');
    if (end == std::string_view::npos || end + 1 >= address.size() || address[end + 1] != ':') return false;
    *host = address.substr(1, end - 1);
    *port = address.substr(end + 2);
  } else {
    size_t colon = address.rfind(':');
    // More than one colon without brackets is refused, since "::1:80" could be split in several
    // ways.
    if (colon == std::string_view::npos || address.find(':') != colon) return false;
    *host = address.substr(0, colon);
    *port = address.substr(colon + 1);
  }
  // Five digits at most, and digits only, keep std::stoi from overflowing or throwing. "65536"
  // gets this far and fails the range check at the end. The output strings may already be written
  // when false is returned.
  if (port->empty() || port->size() > 5) return false;
  for (char c : *port)
    if (c < '0' || c > '9') return false;
  return std::stoi(*port) <= 65535;
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// The failure of a socket operation as an errno error where it is one.
base::Error CodeError(std::string_view op, const beast::error_code& ec) {
  if (ec.category() == asio::error::get_system_category()) return base::ErrnoError(op, ec.value());
  if (ec == asio::error::eof || ec == bhttp::error::end_of_stream) return base::ErrEOF;
  return base::NewError(ec.message());
}

// Runs the asynchronous operations of one socket on the caller's thread,
// one wait at a time, each bounded by its own limit, and watches the
// context of the current exchange: its cancellation, or the limit passing
// first, closes the socket, which ends whatever is pending.
class Loop {
 public:
  Loop() : sock_(ioc_), timer_(ioc_), wait_timer_(ioc_) {}
  // The context's callback captures this loop, so the hook is dropped before the members it uses
  // are destroyed.
  ~Loop() { Unwatch(); }

  tcp::socket& socket() { return sock_; }
  asio::io_context& ioc() { return ioc_; }

  enum class End { kDone, kTimedOut, kCanceled };

  // Runs handlers until *done; a positive limit passing first closes the
  // socket (kTimedOut). kCanceled when the watched context ended.
  //
  // One timer serves every wait: it stays armed at some deadline, and when
  // it fires it closes the socket only if the wait in progress is past its
  // own deadline, else it moves on to that one. A wait that ends leaves it
  // running, so a stream of short reads costs no timer calls.
  End Wait(const bool& done, base::Duration limit) {
    // A limit of zero or less means no deadline: waiting_ then stays null, and a timer left over
    // from an earlier wait fires without closing anything.
    expired_ = false;
    if (limit > base::Duration(0)) {
      deadline_ = Steady::now() + limit;
      waiting_ = &done;
      // Only an earlier deadline needs a new timer. If the timer is set for 5 s from now and this
      // wait may last 30 s, it fires at 5 s, finds the wait not yet due and re-arms for 30 s.
      if (!timer_armed_ || timer_at_ > deadline_) Arm(deadline_);
    }
    // Even after a time-out or cancellation this runs until done is set, by the handler of the
    // operation that closing the socket ended. Handlers capture the caller's locals by reference,
    // so returning earlier would leave them dangling.
    RunUntil(done);
    waiting_ = nullptr;
    // Cancellation is tested first, so it is reported even when the operation finished or timed
    // out as well.
    if (canceled_) return End::kCanceled;
    return expired_ ? End::kTimedOut : End::kDone;
  }

  // Runs handlers until pred() or the limit passes (which closes nothing);
  // true when pred() holds.
  template <class Pred>
  bool WaitFor(Pred pred, base::Duration limit) {
    bool timer_pending = true, expired = false;
    wait_timer_.expires_after(limit);
    wait_timer_.async_wait([&](const beast::error_code& ec) {
      timer_pending = false;
      if (!ec) expired = true;
    });
    RunUntil([&] { return pred() || expired; });
    wait_timer_.cancel();
    // The timer's handler refers to locals of this call, so after cancelling it the loop runs
    // until the handler has been called. More handlers may run meanwhile, hence the fresh pred()
    // in the return.
    RunUntil([&] { return !timer_pending; });
    return pred();
  }

  // Watches ctx until Unwatch: its cancellation closes the socket.
  void Watch(const base::Context& ctx) {
    Unwatch();
    // Connections are reused, so the result of an earlier exchange must not carry over.
    canceled_ = false;
    if (!ctx.CanEnd()) return;
    uint64_t gen = ++gen_;
    hook_.reset(new base::CancelHook(ctx.OnCancel([this, gen] {
      // The cancellation may come from another thread, while the socket and flags belong to the
      // loop's thread. Posting moves the work there and also wakes a waiting run_one. On a new
      // loop Watch sets gen_ to 2 and Unwatch to 3, so a handler still queued with gen 2 does
      // nothing.
      asio::post(ioc_, [this, gen] {
        if (gen != gen_) return;  // a later exchange's: not ours to end
        canceled_ = true;
        Close();
      });
    })));
  }
  void Unwatch() {
    hook_.reset();
    ++gen_;
  }
  bool canceled() const { return canceled_; }

  // Errors are ignored because the socket may already be closed or never have connected. Pending
  // operations are completed with an error, not forgotten, which is what lets Wait finish.
  void Close() {
    beast::error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
  }

 private:
  void RunUntil(const bool& flag) {
    RunUntil([&] { return flag; });
  }
  template <class Pred>
  void RunUntil(Pred pred) {
    // The caller must have started an operation whose handler makes pred true, as nothing else
    // ends this loop. An io_context that ran out of work is stopped and runs no handlers until
    // restarted.
    while (!pred()) {
      if (ioc_.stopped()) ioc_.restart();
      if (ioc_.run_one() == 0 && !pred()) ioc_.restart();
    }
  }

  void Arm(Steady::time_point at) {
    if (timer_armed_) timer_.cancel();  // its handler sees the new time and does nothing
    timer_armed_ = true;
    timer_at_ = at;
    timer_.expires_at(at);
    timer_.async_wait([this, at](const beast::error_code& ec) {
      // Cancelling does not reach a handler that is already queued with success; comparing the
      // time catches that one.
      if (ec || at != timer_at_) return;  // cancelled or moved
      timer_armed_ = false;
      if (waiting_ == nullptr || *waiting_) return;  // no wait in progress
      if (Steady::now() >= deadline_) {
        expired_ = true;
        Close();
      } else {
        Arm(deadline_);
      }
    });
  }

  // Declared first: destroyed last, after everything that uses it.
  asio::io_context ioc_{1};
  tcp::socket sock_;
  asio::steady_timer timer_;       // the deadlines of Wait
  asio::steady_timer wait_timer_;  // the limit of WaitFor
  bool timer_armed_ = false;
  Steady::time_point timer_at_;
  Steady::time_point deadline_;     // of the wait in progress
  const bool* waiting_ = nullptr;   // its flag, while one is in progress
  bool expired_ = false;
  std::unique_ptr<base::CancelHook> hook_;
  uint64_t gen_ = 0;
  bool canceled_ = false;
};

// One connection: its socket loop, TLS when the scheme asks, and the bytes
// read past the last parsed message.
struct Conn {
  Loop loop;
  // Refers to the loop's socket, so it is declared after loop and destroyed before it. For the
  // same reason a Conn stays at one address and is passed around by unique_ptr.
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
  // May hold the first bytes of a body that arrived together with the header; they must be used
  // before the socket is read again.
  beast::flat_buffer buf;
  std::string key;     // the pool's: "scheme://host:port"
  std::string remote;  // "addr:port" of the peer, for messages
  base::Time idle_since;  // on the pool's clock
  bool reused = false;

  // Lets one generic lambda serve both TLS and plain connections; it is compiled for each stream
  // type.
  template <class F>
  auto With(F&& f) {
    if (tls) return f(*tls);
    return f(loop.socket());
  }

  // Whether an idle connection can still carry a request: nothing arrived
  // on it (an end of stream or stray bytes make it unusable).
  bool StillIdle() {
    if (!loop.socket().is_open() || buf.size() > 0) return false;
    pollfd p{loop.socket().native_handle(), POLLIN, 0};
    // With a zero time-out poll returns 0 only when nothing is waiting. Data, an end of stream, a
    // hang-up and a failed poll all give another result and rule the connection out.
    return ::poll(&p, 1, 0) == 0;
  }
};

base::Error ReadTimeout(const Conn& c) {
  return base::NewNetOpError("read", "tcp", c.remote, base::NewTimeoutError("i/o timeout"));
}

}  // namespace

// Response bodies hold a shared_ptr to the pool, so it can outlive the Client until the last of
// them is gone.
struct Client::Pool : std::enable_shared_from_this<Client::Pool> {
  Options opt;
  std::shared_ptr<Dialer> dialer;
  std::optional<asio::ssl::context> ssl;
  // Kept until an https connection is made, which then fails with it; plain http requests are not
  // affected.
  base::Error ssl_err;  // a trust setting that could not be loaded
  base::Clock* clock = nullptr;

  struct Host {
    std::deque<std::unique_ptr<Conn>> idle;  // most recently used last
    // Counts idle connections, those in use and those being dialed. Each must be subtracted
    // exactly once when it goes, or the host's limit drifts and requests wait for room that never
    // comes.
    int open = 0;
  };
  std::mutex mu;
  std::condition_variable_any freed;
  std::map<std::string, Host> hosts;
  int idle_total = 0;
  std::shared_ptr<base::Timer> sweep;

  // An idle connection of key still fit for use, else null; counts a new
  // one as open when there is room, else waits for room.
  base::Result<std::unique_ptr<Conn>> Take(const base::Context& ctx, const std::string& key, bool* dial) {
    // Declared before the lock and so destroyed after it is released: sockets are closed without
    // holding up other requests.
    std::vector<std::unique_ptr<Conn>> dead;
    std::unique_lock lock(mu);
    // The reference stays valid across waits, because map entries do not move and none are erased
    // here.
    Host& h = hosts[key];
    for (;;) {
      while (!h.idle.empty()) {
        std::unique_ptr<Conn> c = std::move(h.idle.back());
        h.idle.pop_back();
        --idle_total;
        if (Expired(*c) || !c->StillIdle()) {
          --h.open;
          dead.push_back(std::move(c));
          continue;
        }
        c->reused = true;
        *dial = false;
        return c;
      }
      if (opt.max_conns_per_host <= 0 || h.open < opt.max_conns_per_host) {
        // The slot is reserved under the lock, before dialing: with a limit of 2 and one open, a
        // second caller arriving now finds 2 and waits. A caller told to dial must give the slot
        // back through Forget if dialing fails.
        ++h.open;
        *dial = true;
        return std::unique_ptr<Conn>();
      }
      // Waking is no promise of a usable connection, since the idle one may turn out dead; the
      // loop then frees its slot and dials. False means the context ended first.
      if (!base::WaitUntil(ctx, freed, lock, [&] {
            return !h.idle.empty() || h.open < opt.max_conns_per_host;
          })) {
        return ctx.Err();
      }
    }
  }

  bool Expired(const Conn& c) const {
    return opt.idle_conn_timeout > base::Duration(0) && clock->Now() - c.idle_since >= opt.idle_conn_timeout;
  }

  // A connection that is done with: kept idle when it can be, else closed.
  void Put(std::unique_ptr<Conn> c, bool reusable) {
    // Destroyed after the lock's scope ends, so the socket is closed outside the mutex.
    std::unique_ptr<Conn> drop;
    {
      std::lock_guard lock(mu);
      Host& h = hosts[c->key];
      // A total limit of zero or less means none, but the per-host limit is raised to at least 1,
      // so even a setting of 0 keeps one idle connection per host.
      bool room = (opt.max_idle_conns <= 0 || idle_total < opt.max_idle_conns) &&
                  int(h.idle.size()) < std::max(1, opt.max_idle_conns_per_host);
      if (reusable && room && c->loop.socket().is_open()) {
        // The finished request's context must no longer be able to close a connection that now
        // waits for another request.
        c->loop.Unwatch();
        c->idle_since = clock->Now();
        h.idle.push_back(std::move(c));
        ++idle_total;
        ArmSweep();
      } else {
        --h.open;
        drop = std::move(c);
      }
    }
    // Wakes all waiters because hosts share one condition variable; a single wake-up could go to a
    // request for another host and be lost.
    freed.notify_all();
  }

  // One open connection less (it failed before it could be used).
  void Forget(const std::string& key) {
    {
      std::lock_guard lock(mu);
      --hosts[key].open;
    }
    freed.notify_all();
  }

  // Closes idle connections past the idle limit, or all of them.
  void Sweep(bool all) {
    std::vector<std::unique_ptr<Conn>> dead;
    {
      std::lock_guard lock(mu);
      // Clears the timer slot first, otherwise ArmSweep below would take the sweep now running for
      // one still pending.
      sweep.reset();
      for (auto& [key, h] : hosts) {
        for (auto it = h.idle.begin(); it != h.idle.end();) {
          if (all || Expired(**it)) {
            dead.push_back(std::move(*it));
            it = h.idle.erase(it);
            --idle_total;
            --h.open;
          } else {
            ++it;
          }
        }
      }
      if (idle_total > 0) ArmSweep();
    }
    freed.notify_all();
  }

  // Under mu: a sweep after the idle limit unless one is pending.
  void ArmSweep() {
    if (sweep || opt.idle_conn_timeout <= base::Duration(0)) return;
    std::weak_ptr<Pool> weak = weak_from_this();
    // Each sweep comes a full idle limit after it is armed. With 90 s, armed at 0, a connection
    // idle since 1 s is 89 s old at the first sweep and is closed at 180 s. Take checks the age
    // itself, so it is not reused in between. The weak pointer keeps a pending timer from holding
    // the pool alive.
    sweep = clock->AfterFunc(opt.idle_conn_timeout, [weak] {
      if (auto p = weak.lock()) p->Sweep(false);
    });
  }

  base::Result<std::unique_ptr<Conn>> Connect(const base::Context& ctx, const std::string& scheme,
                                              const std::string& host, const std::string& port,
                                              const ClientTrace* trace);
};

namespace {

base::Error LoadTrust(asio::ssl::context& ssl, const TLSOptions& tls) {
  beast::error_code ec;
  // Given root authorities replace the system store, while extra ones are added to whichever is in
  // use.
  if (tls.root_cas.empty()) {
    ssl.set_default_verify_paths(ec);
    if (ec) return base::NewError("tls: system trust store: " + ec.message());
  }
  for (const auto* list : {&tls.root_cas, &tls.extra_cas}) {
    for (const std::string& pem : *list) {
      ssl.add_certificate_authority(asio::buffer(pem), ec);
      if (ec) return base::NewError("tls: bad authority certificate: " + ec.message());
    }
  }
  // OpenSSL fills a certificate's cache of decoded extensions on first use,
  // under the certificate's lock, but handshakes that find it filled read it
  // without one; the store's authorities are shared by every connection of
  // the client, so fill them now, before any handshake runs.
  X509_STORE* store = SSL_CTX_get_cert_store(ssl.native_handle());
  STACK_OF(X509_OBJECT)* objects = store != nullptr ? X509_STORE_get0_objects(store) : nullptr;
  for (int i = 0; objects != nullptr && i < sk_X509_OBJECT_num(objects); ++i) {
    // The store can also hold revocation lists, for which this returns null.
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) (void)X509_get_extension_flags(cert);
  }
  return {};
}

}  // namespace

// Runs with a slot already reserved by Take and does not release it on failure; Do does that. No
// lock is held, so a slow dial does not block other requests.
base::Result<std::unique_ptr<Conn>> Client::Pool::Connect(const base::Context& ctx, const std::string& scheme,
                                                          const std::string& host, const std::string& port,
                                                          const ClientTrace* trace) {
  std::string address = JoinHostPort(host, port);
  base::Result<int> fd = dialer->DialContext(ctx, "tcp", address);
  if (!fd) return fd.error();
  auto c = std::make_unique<Conn>();
  c->key = scheme + "://" + address;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Asio must be told the address family of a descriptor it did not open, so the socket is asked;
  // IPv4 is assumed if it cannot tell. The socket owns the descriptor once assign succeeds; until
  // then it has to be closed by hand.
  int family = ::getpeername(*fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 ? ss.ss_family : AF_INET;
  beast::error_code ec;
  c->loop.socket().assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return base::NewNetOpError("dial", "tcp", address, CodeError("assign", ec));
  }
  tcp::endpoint peer = c->loop.socket().remote_endpoint(ec);
  c->remote = ec ? address : JoinHostPort(peer.address().to_string(), std::to_string(peer.port()));
  if (scheme != "https") return c;

  if (ssl_err) return ssl_err;
  c->tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(c->loop.socket(), *ssl);
  SSL* h = c->tls->native_handle();
  bool ip = IsIPLiteral(host);
  // Server name indication carries host names only, so an address is not sent.
  if (!ip) SSL_set_tlsext_host_name(h, host.c_str());
  if (opt.tls.insecure_skip_verify) {
    c->tls->set_verify_mode(asio::ssl::verify_none);
  } else {
    c->tls->set_verify_mode(asio::ssl::verify_peer);
    // Ties the certificate to the host asked for, by address or by name. Checking the chain alone
    // would accept a valid certificate issued for some other host.
    X509_VERIFY_PARAM* param = SSL_get0_param(h);
    if (ip)
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    else
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  Fire(trace, &ClientTrace::tls_start);
  c->loop.Watch(ctx);
  bool done = false;
  c->tls->async_handshake(asio::ssl::stream_base::client, [&](const beast::error_code& e) {
    ec = e;
    done = true;
  });
  Loop::End end = c->loop.Wait(done, opt.tls_handshake_timeout);
  // The exchange that follows sets its own watch, so this one ends with the handshake.
  c->loop.Unwatch();
  if (end == Loop::End::kCanceled) return ctx.Err();
  if (end == Loop::End::kTimedOut) return base::NewTimeoutError("net/http: TLS handshake timeout");
  if (ec) {
    // When the certificate was refused, the verify result gives the reason, which the handshake's
    // own error code does not spell out.
    long verify = SSL_get_verify_result(h);
    if (verify != X509_V_OK)
      return base::NewError(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify));
    return base::NewNetOpError("remote error", "tcp", c->remote, base::NewError("tls: " + ec.message()));
  }
  Fire(trace, &ClientTrace::tls_done);
  return c;
}

namespace {

struct ParsedURL {
  std::string scheme, host, port, hostport, target;
};

base::Result<ParsedURL> ParseURL(std::string_view url) {
  ParsedURL u;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return base::NewError(fmt::format("parse {}: missing protocol scheme", base::Quote(url)));
  u.scheme = base::LowerASCII(url.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https")
    return base::NewError(fmt::format("unsupported protocol scheme {}", base::Quote(u.scheme)));
  std::string_view rest = url.substr(sep + 3);
  size_t slash = rest.find_first_of("/?");
  u.hostport = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (u.target.front() == '?') u.target.insert(0, "/");
  if (u.hostport.empty() || u.hostport.find('@') != std::string::npos)
    return base::NewError(fmt::format("parse {}: invalid host", base::Quote(url)));
  if (!SplitHostPort(u.hostport, &u.host, &u.port)) {
    bool bracketed = u.hostport.starts_with("[") && u.hostport.ends_with("]");
    u.host = bracketed ? u.hostport.substr(1, u.hostport.size() - 2) : u.hostport;
    if (!bracketed && u.host.find_first_of(":[]") != std::string::npos)
      return base::NewError(fmt::format("parse {}: invalid port", base::Quote(url)));
    u.port = u.scheme == "https" ? "443" : "80";
  }
  for (char c : u.target)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
      return base::NewError(fmt::format("parse {}: invalid character in the target", base::Quote(url)));
  return u;
}

// A line break would end the field early and turn the rest of the value into another header line.
bool ValidFieldValue(std::string_view v) {
  for (unsigned char c : v)
    if (c == '\r' || c == '\n' || c == 0) return false;
  return true;
}

bool ValidFieldName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n)
    if (!base::IsHTTPTokenChar(c)) return false;
  return true;
}

using Parser = bhttp::response_parser<bhttp::buffer_body>;

std::unique_ptr<Parser> NewParser(size_t header_limit, bool head) {
  auto p = std::make_unique<Parser>();
  // Beast takes a 32-bit limit, so a larger setting is clamped instead of wrapping to a small one.
  p->header_limit(uint32_t(std::min<size_t>(header_limit, UINT32_MAX)));
  // Bodies are streamed to the caller, and Beast's default limit would fail large downloads.
  p->body_limit(boost::none);
  // A HEAD answer may declare a Content-Length but sends no body; without this the parser would
  // wait for bytes that never come.
  if (head) p->skip(true);
  return p;
}

// A response body read straight from its connection, which goes back to
// the pool once the body has been read to its end.
class ConnBody final : public base::Body {
 public:
  ConnBody(std::shared_ptr<Client::Pool> pool, std::unique_ptr<Conn> conn, std::unique_ptr<Parser> parser,
           base::Context ctx, bool reusable)
      : pool_(std::move(pool)),
        conn_(std::move(conn)),
        parser_(std::move(parser)),
        ctx_(std::move(ctx)),
        reusable_(reusable) {
    // Stays at -1 for chunked and close-delimited bodies, which sends their reads through the
    // parser.
    if (auto n = parser_->content_length(); n && !parser_->chunked()) left_ = int64_t(*n);
  }

  // A body of known length goes straight from the connection into p; a
  // chunked or close-delimited one through the parser.
  base::IOResult Read(char* p, size_t len) override {
    if (err_) return {0, err_};
    if (!conn_) return {0, base::ErrEOF};
    if (len == 0) return {};
    if (left_ < 0) return ReadParsed(p, len);
    // Asking for no more than left_ keeps the read from running past the end of this body.
    size_t want = size_t(std::min<int64_t>(int64_t(len), left_));
    size_t n = 0;
    // Bytes that came with the header go first. With 10 bytes left, 4 buffered and len 8, this
    // call returns 4 and the next one reads the remaining 6 from the connection.
    if (conn_->buf.size() > 0) {
      n = asio::buffer_copy(asio::buffer(p, want), conn_->buf.data());
      conn_->buf.consume(n);
    } else {
      bool done = false;
      beast::error_code ec;
      conn_->With([&](auto& s) {
        s.async_read_some(asio::buffer(p, want), [&](const beast::error_code& e, size_t got) {
          ec = e;
          n = got;
          done = true;
        });
      });
      Loop::End end = conn_->loop.Wait(done, pool_->opt.read_timeout);
      if (end == Loop::End::kCanceled) return Fail(0, ctx_.Err());
      if (end == Loop::End::kTimedOut) return Fail(0, ReadTimeout(*conn_));
      // Bytes that came along with an error are delivered now, and the next read meets the error.
      // An end of stream here is always too early, because left_ is still above zero.
      if (ec && n == 0) {
        base::Error cause = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ? base::ErrUnexpectedEOF
                                                                                              : CodeError("read", ec);
        return Fail(0, base::NewNetOpError("read", "tcp", conn_->remote, cause));
      }
    }
    left_ -= int64_t(n);
    // The connection is given back with the last byte, without waiting for a further Read or
    // Close. The next Read finds conn_ null and returns ErrEOF.
    if (left_ == 0) Finish();
    return {n, {}};
  }
  ~ConnBody() override { Close(); }

  base::IOResult ReadParsed(char* p, size_t len) {
    for (;;) {
      auto& b = parser_->get().body();
      // The parser writes the decoded body straight into p and lowers size to the room left: of
      // 100 bytes with 60 left, 40 were read. need_buffer only says that p is full.
      b.data = p;
      b.size = len;
      bool done = false;
      beast::error_code ec;
      conn_->With([&](auto& s) {
        bhttp::async_read_some(s, conn_->buf, *parser_, [&](const beast::error_code& e, size_t) {
          ec = e;
          done = true;
        });
      });
      Loop::End end = conn_->loop.Wait(done, pool_->opt.read_timeout);
      size_t n = len - parser_->get().body().size;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (end == Loop::End::kCanceled) return Fail(n, ctx_.Err());
      if (end == Loop::End::kTimedOut) return Fail(n, ReadTimeout(*conn_));
      if (ec) {
        base::Error cause = ec == bhttp::error::partial_message || ec == asio::error::eof ? base::ErrUnexpectedEOF
                                                                                           : CodeError("read", ec);
        return Fail(n, base::NewNetOpError("read", "tcp", conn_->remote, cause));
      }
      if (parser_->is_done()) {
        Finish();
        return {n, n > 0 ? base::Error() : base::ErrEOF};
      }
      // A step may consume nothing but chunk framing; zero bytes without an error would tell the
      // caller nothing, so it goes round again.
      if (n > 0) return {n, {}};
    }
  }

  // Does nothing once the body has ended or failed. Closed early, the connection is dropped, since
  // unread bytes of this answer would otherwise be taken for the start of the next one.
  base::Error Close() override {
    if (conn_) {
      // Closed before its end: the connection goes with it.
      pool_->Put(std::move(conn_), false);
      if (!err_) err_ = base::ErrClosed;
    }
    return {};
  }

  // While open, the bytes left or -1 if unknown; 0 after a full read; -1 after a failure or an
  // early close.
  int64_t Remaining() const override { return conn_ ? left_ : (err_ ? -1 : 0); }

 private:
  base::IOResult Fail(size_t n, base::Error err) {
    // The error is kept, so later reads return it again. A connection that failed halfway through
    // a body is not reused.
    err_ = std::move(err);
    pool_->Put(std::move(conn_), false);
    return {n, err_};
  }
  void Finish() {
    // For a body of known length the parser has seen only the header, which is enough to tell
    // whether the server keeps the connection open.
    bool keep = reusable_ && parser_->get().keep_alive();
    pool_->Put(std::move(conn_), keep);
  }

  std::shared_ptr<Client::Pool> pool_;
  std::unique_ptr<Conn> conn_;  // null once finished or closed
  std::unique_ptr<Parser> parser_;
  base::Context ctx_;
  bool reusable_;
  int64_t left_ = -1;
  base::Error err_;
};

// Stands in when the answer was complete with its header. The connection is already back in the
// pool, so nothing is held until Close.
class EmptyBody final : public base::Body {
 public:
  base::IOResult Read(char*, size_t) override { return {0, base::ErrEOF}; }
  int64_t Remaining() const override { return 0; }
};

}  // namespace

Client::Client(Options options) : pool_(std::make_shared<Pool>()) {
  pool_->opt = std::move(options);
  pool_->dialer = pool_->opt.dialer ? pool_->opt.dialer : std::make_shared<NetDialer>();
  pool_->clock = pool_->opt.clock ? pool_->opt.clock : &base::SystemClock();
  pool_->ssl.emplace(asio::ssl::context::tls_client);
  // Leaves TLS 1.2 and later.
  pool_->ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                          asio::ssl::context::no_tlsv1_1 | asio::ssl::context::no_compression);
  // The protocol list has a length byte before each name: 8, then the eight letters of "http/1.1".
  // The terminating NUL is not part of it, so 9 bytes are passed.
  static const unsigned char kALPN[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(pool_->ssl->native_handle(), kALPN, sizeof kALPN - 1);
  pool_->ssl_err = LoadTrust(*pool_->ssl, pool_->opt.tls);
}

// Closes idle connections only; those held by unread bodies go on working.
Client::~Client() { pool_->Sweep(true); }

void Client::CloseIdleConnections() { pool_->Sweep(true); }

// Any HTTP status counts as success; errors are those of the request, the network or the context.
// The context also governs the returned body, so ending it early breaks off the download.
base::Result<Response> Client::Do(const base::Context& ctx, Request& req) {
  base::Result<ParsedURL> url = ParseURL(req.url);
  if (!url) return url.error();
  if (!ValidFieldName(req.method)) return base::NewError(fmt::format("net/http: invalid method {}", base::Quote(req.method)));
  for (const auto& [name, values] : req.header.All()) {
    if (!ValidFieldName(name)) return base::NewError(fmt::format("net/http: invalid header field name {}", base::Quote(name)));
    for (const std::string& v : values)
      if (!ValidFieldValue(v)) return base::NewError(fmt::format("net/http: invalid header field value for {}", base::Quote(name)));
  }
  if (ctx.Done()) return ctx.Err();
  const ClientTrace* trace = ClientTraceOf(ctx);
  const Options& opt = pool_->opt;
  const bool head = req.method == "HEAD";
  // A length of 0 means no body even if one is given, a positive length is exact, and a negative
  // one is unknown and sent chunked.
  const bool has_body = req.body != nullptr && req.content_length != 0;

  // The request header, written once per attempt.
  bhttp::request<bhttp::buffer_body> msg;
  msg.version(11);
  msg.method_string(req.method);
  msg.target(url->target);
  msg.set(bhttp::field::host, req.header.Has("Host") ? req.header.Get("Host") : url->hostport);
  for (const auto& [name, values] : req.header.All()) {
    // Host is set above, and the two framing fields are worked out below from the body; a copy
    // from the caller could contradict how the body is really sent.
    if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding") continue;
    for (const std::string& v : values) msg.insert(name, v);
  }
  if (has_body && req.content_length > 0) {
    msg.content_length(uint64_t(req.content_length));
  } else if (has_body) {
    msg.chunked(true);
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // An explicit zero tells the server that these methods carry no body here; other methods send
    // no length at all.
    msg.set(bhttp::field::content_length, "0");
  }
  const bool expect = has_body && base::EqualFoldASCII(req.header.Get("Expect"), "100-continue");

  // One try on conn; *replay tells a failure that may go again on a new
  // connection: a kept-alive one the server had closed, nothing of the
  // answer read and nothing of the body taken.
  auto attempt = [&](std::unique_ptr<Conn> conn, bool* replay) -> base::Result<Response> {
    int64_t body_taken = 0;
    auto fail = [&](base::Error err, bool replayable) -> base::Result<Response> {
      // This destroys the connection, so c is dead afterwards. Callers pass a finished error,
      // built while c.remote could still be read.
      pool_->Put(std::move(conn), false);
      *replay = replayable && body_taken == 0;
      return err;
    };
    Conn& c = *conn;
    c.loop.Watch(ctx);
    Fire(trace, &ClientTrace::got_conn);
    const bool reused = c.reused;
    auto op_error = [&](Loop::End end, const beast::error_code& ec, std::string_view op,
                        base::Error timeout) -> base::Error {
      if (end == Loop::End::kCanceled) return ctx.Err();
      if (end == Loop::End::kTimedOut) return timeout;
      return base::NewNetOpError(std::string(op), "tcp", c.remote, CodeError(op, ec));
    };
    const base::Error write_timeout = base::NewNetOpError("write", "tcp", c.remote, base::NewTimeoutError("i/o timeout"));

    // The message is shared by all tries, so its body fields are reset. No data with more set lets
    // the header go out alone, with the body pieces to follow.
    msg.body().data = nullptr;
    msg.body().size = 0;
    msg.body().more = has_body;
    bhttp::request_serializer<bhttp::buffer_body> sr(msg);
    beast::error_code ec;
    bool done = false;
    c.With([&](auto& s) {
      bhttp::async_write_header(s, sr, [&](const beast::error_code& e, size_t) {
        ec = e;
        done = true;
      });
    });
    Loop::End end = c.loop.Wait(done, opt.write_timeout);
    // Only a reused connection may be replayed here: the server may have closed it while idle. The
    // same failure on a new connection is a real one.
    if (end != Loop::End::kDone || ec) return fail(op_error(end, ec, "write", write_timeout), reused);

    // The answer's header may be read while the body still goes out (after
    // the wait for "100 Continue").
    std::unique_ptr<Parser> parser = NewParser(opt.max_response_header_bytes, head);
    bool header_pending = false, header_done = false;
    beast::error_code header_ec;
    // The pending read writes into *parser, so the parser must not be replaced until header_done
    // is set.
    auto read_header = [&] {
      header_pending = true;
      header_done = false;
      c.With([&](auto& s) {
        bhttp::async_read_header(s, c.buf, *parser, [&](const beast::error_code& e, size_t) {
          header_ec = e;
          header_done = true;
          header_pending = false;
        });
      });
    };
    bool send_body = has_body;
    bool reusable = true;
    if (expect) {
      read_header();
      // Running out of time closes nothing. The body is then sent without the go-ahead, while the
      // header read stays pending.
      c.loop.WaitFor([&] { return header_done; }, opt.expect_continue_timeout);
      if (header_done) {
        if (header_ec) return fail(op_error(Loop::End::kDone, header_ec, "read", {}), reused);
        if (int st = parser->get().result_int(); st >= 100 && st < 200) {
          parser = NewParser(opt.max_response_header_bytes, head);
          header_done = false;
        } else {
          // A final answer instead of the go-ahead: the body stays here, and
          // the connection cannot carry another request.
          send_body = false;
          reusable = false;
        }
      }
    }

    // A final answer that came while the body was still going out.
    auto answered_early = [&] {
      if (!header_done || header_ec) return false;
      int st = parser->get().result_int();
      return st < 100 || st >= 200;
    };
    if (send_body) {
      std::vector<char> piece(64 << 10);
      int64_t sent = 0;
      for (;;) {
        size_t want = piece.size();
        if (req.content_length > 0) {
          if (sent >= req.content_length) break;
          // A body of 100000 bytes is read as 65536 and then 34464. Anything beyond the declared
          // length is left unread.
          want = size_t(std::min<int64_t>(int64_t(want), req.content_length - sent));
        }
        base::IOResult r = req.body->Read(piece.data(), want);
        if (r.n > 0) {
          body_taken += int64_t(r.n);
          msg.body().data = piece.data();
          msg.body().size = r.n;
          msg.body().more = true;
          done = false;
          c.With([&](auto& s) {
            bhttp::async_write(s, sr, [&](const beast::error_code& e, size_t) {
              ec = e;
              done = true;
            });
          });
          end = c.loop.Wait(done, opt.write_timeout);
          // need_buffer means the piece has been written and the serializer wants the next one.
          // Any other error or a time-out ends the sending.
          if (ec == bhttp::error::need_buffer) ec = {};
          if (end != Loop::End::kDone || ec) {
            if (answered_early()) break;  // the server answered and stopped reading
            return fail(op_error(end, ec, "write", write_timeout), false);
          }
          sent += int64_t(r.n);
        }
        // Looked at after the bytes are sent, because a Read may return its last bytes together
        // with the end of the body.
        if (r.err) {
          if (base::Is(r.err, base::ErrEOF)) break;
          return fail(r.err, false);
        }
      }
      // The server would go on waiting for the missing bytes, so the connection is given up.
      if (req.content_length > 0 && sent < req.content_length)
        return fail(base::NewError(fmt::format("http: ContentLength={} with Body length {}", req.content_length, sent)),
                    false);
      if (answered_early()) {
        // The request was not finished, so the server could take the start of another one for the
        // rest of this body.
        reusable = false;
      } else {
        msg.body().data = nullptr;
        msg.body().size = 0;
        // Ends the message; for a chunked body this writes the closing empty chunk.
        msg.body().more = false;
        done = false;
        c.With([&](auto& s) {
          bhttp::async_write(s, sr, [&](const beast::error_code& e, size_t) {
            ec = e;
            done = true;
          });
        });
        end = c.loop.Wait(done, opt.write_timeout);
        if (end != Loop::End::kDone || ec) return fail(op_error(end, ec, "write", write_timeout), false);
      }
    }
    Fire(trace, &ClientTrace::wrote_request);

    // The final header, 1xx answers skipped.
    const base::Error header_timeout = base::NewTimeoutError("net/http: timeout awaiting response headers");
    // Fixed once, outside the loop, so a run of 1xx answers cannot push the limit back.
    const Steady::time_point header_deadline = Steady::now() + opt.response_header_timeout;
    for (;;) {
      if (!header_pending && !header_done) read_header();
      base::Duration limit = opt.read_timeout;
      base::Error timeout_err = ReadTimeout(c);
      if (opt.response_header_timeout > base::Duration(0)) {
        // Never zero or negative, because Wait takes that as no limit at all.
        base::Duration left = std::max<base::Duration>(header_deadline - Steady::now(), std::chrono::nanoseconds(1));
        // The shorter limit wins and brings its own error: with a read limit of 30 s and 10 s left
        // for the header, the wait is 10 s and reports the header time-out.
        if (limit <= base::Duration(0) || left <= limit) {
          limit = left;
          timeout_err = header_timeout;
        }
      }
      end = c.loop.Wait(header_done, limit);
      if (end != Loop::End::kDone || header_ec) {
        // An end or reset before any byte of the answer is how a stale kept-alive connection shows
        // itself. A time-out is not replayed, since the server may be working on the request.
        bool nothing_came = c.buf.size() == 0 && (header_ec == asio::error::eof || header_ec == bhttp::error::end_of_stream ||
                                                  header_ec == asio::error::connection_reset);
        return fail(op_error(end, header_ec, "read", timeout_err), reused && nothing_came && end == Loop::End::kDone);
      }
      int status = parser->get().result_int();
      // 101 is treated as final: after it the connection no longer speaks plain HTTP, so no
      // further header would follow.
      if (status >= 100 && status < 200 && status != 101) {
        parser = NewParser(opt.max_response_header_bytes, head);
        header_done = false;
        continue;
      }
      break;
    }
    Fire(trace, &ClientTrace::first_byte);

    Response resp;
    resp.status_code = parser->get().result_int();
    resp.status = std::string(View(parser->get().reason()));
    for (const auto& f : parser->get()) resp.header.Add(View(f.name_string()), std::string(View(f.value())));
    if (auto n = parser->content_length(); n && !parser->chunked() && !head) resp.content_length = int64_t(*n);
    // For HEAD the length is that of the body a GET would return, though none is sent.
    if (head) {
      if (auto n = parser->content_length()) resp.content_length = int64_t(*n);
    }
    // True for HEAD, for statuses without a body and for a length of 0. The response was filled in
    // before the connection is given back.
    if (parser->is_done()) {
      bool keep = reusable && parser->get().keep_alive();
      pool_->Put(std::move(conn), keep);
      resp.body = std::make_unique<EmptyBody>();
      if (resp.content_length < 0 && !head) resp.content_length = 0;
    } else {
      // The connection moves into the body with its watch on ctx still set and with any body bytes
      // already buffered.
      resp.body = std::make_unique<ConnBody>(pool_, std::move(conn), std::move(parser), ctx, reusable);
    }
    return resp;
  };

  // Ends because a replay needs a reused connection and each one uses that connection up: after
  // three stale ones the fourth try may dial, and a new connection is not replayed.
  for (;;) {
    bool dial = false;
    base::Result<std::unique_ptr<Conn>> conn = pool_->Take(ctx, url->scheme + "://" + url->hostport, &dial);
    if (!conn) return conn.error();
    if (dial) {
      std::string key = url->scheme + "://" + url->hostport;
      conn = pool_->Connect(ctx, url->scheme, url->host, url->port, trace);
      if (!conn) {
        pool_->Forget(key);
        return conn.error();
      }
      (*conn)->key = key;
    }
    bool replay = false;
    base::Result<Response> r = attempt(std::move(*conn), &replay);
    if (!r && replay) continue;
    return r;
  }
}

base::Context WithClientTrace(const base::Context& ctx, std::shared_ptr<const ClientTrace> trace) {
  return base::WithValue(ctx, kTraceKey, std::move(trace));
}

// The pointer is borrowed from the context, which must stay alive while it is used.
const ClientTrace* ClientTraceOf(const base::Context& ctx) {
  const auto* p = ctx.Value(kTraceKey);
  return p != nullptr ? p->get() : nullptr;
}

// getaddrinfo blocks and cannot be cancelled, so it runs in a task of its own while this call
// waits for it or for the context. The shared state and the copied host keep a late lookup from
// writing into a call that has returned.
base::Result<std::vector<std::string>> LookupIP(const base::Context& ctx, std::string_view host_view) {
  std::string host(host_view);
  if (IsIPLiteral(host)) return std::vector<std::string>{host};
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    int rc = 0;
    std::vector<std::string> out;
  };
  auto st = std::make_shared<State>();
  base::GoRecovering(
      [st, host] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Asking for one socket type avoids a separate entry per type for the same address;
        // remaining duplicates are dropped below, with the order kept.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
        std::vector<std::string> out;
        for (addrinfo* a = res; rc == 0 && a != nullptr; a = a->ai_next) {
          char text[INET6_ADDRSTRLEN] = {};
          const void* src = a->ai_family == AF_INET6
                                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                                : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
          if (inet_ntop(a->ai_family, src, text, sizeof text) == nullptr) continue;
          if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
        }
        if (res != nullptr) ::freeaddrinfo(res);
        std::lock_guard lock(st->mu);
        st->rc = rc;
        st->out = std::move(out);
        st->done = true;
        st->cv.notify_all();
      },
      [st](const base::PanicInfo& p) {
        // Without this a panicking lookup would leave the caller waiting until its context ended.
        std::lock_guard lock(st->mu);
        st->rc = EAI_FAIL;
        st->done = true;
        st->cv.notify_all();
        (void)p;
      });
  std::unique_lock lock(st->mu);
  if (!base::WaitUntil(ctx, st->cv, lock, [&] { return st->done; })) return base::NewDNSError(host, ctx.Err());
  if (st->rc == EAI_NONAME || (st->rc == 0 && st->out.empty())) return base::NewDNSError(host, base::NewError("no such host"));
  if (st->rc != 0) return base::NewDNSError(host, base::NewError(gai_strerror(st->rc)));
  return std::move(st->out);
}

// Tries the addresses in turn and returns the first connected descriptor, which the caller owns
// and must close. A refused address leads to the next one, while cancellation or the time limit
// ends the dial.
base::Result<int> DialTCP(const base::Context& ctx, std::string_view address, base::Duration timeout,
                          base::Duration keep_alive) {
  std::string host, port;
  if (!SplitHostPort(address, &host, &port))
    return base::NewNetOpError("dial", "tcp", std::string(address), base::NewError("missing or bad port in address"));
  const ClientTrace* trace = ClientTraceOf(ctx);
  // Taken before the lookup and shared by all addresses: with 30 s and a lookup of 4 s, 26 s
  // remain for connecting. It is used only when timeout is positive.
  const Steady::time_point deadline = Steady::now() + timeout;
  std::vector<std::string> addrs;
  if (IsIPLiteral(host)) {
    addrs.push_back(host);
  } else {
    Fire(trace, &ClientTrace::dns_start);
    base::Result<std::vector<std::string>> got = LookupIP(ctx, host);
    Fire(trace, &ClientTrace::dns_done);
    if (!got) return base::NewNetOpError("dial", "tcp", std::string(address), got.error());
    addrs = std::move(*got);
  }
  base::Error last;
  for (const std::string& a : addrs) {
    if (ctx.Done()) return ctx.Err();
    beast::error_code ec;
    asio::ip::address ip = asio::ip::make_address(a, ec);
    if (ec) continue;
    std::string text = JoinHostPort(a, port);
    // A new loop and socket for each address, since a failed connect leaves its socket unfit for
    // another.
    Loop loop;
    Fire(trace, &ClientTrace::connect_start);
    loop.socket().open(ip.is_v6() ? tcp::v6() : tcp::v4(), ec);
    if (ec) {
      last = base::NewNetOpError("dial", "tcp", text, CodeError("socket", ec));
      continue;
    }
    loop.Watch(ctx);
    bool done = false;
    loop.socket().async_connect(tcp::endpoint(ip, uint16_t(std::stoi(port))), [&](const beast::error_code& e) {
      ec = e;
      done = true;
    });
    base::Duration limit{0};
    if (timeout > base::Duration(0)) limit = std::max<base::Duration>(deadline - Steady::now(), std::chrono::nanoseconds(1));
    Loop::End end = loop.Wait(done, limit);
    loop.Unwatch();
    Fire(trace, &ClientTrace::connect_done);
    if (end == Loop::End::kCanceled) return ctx.Err();
    if (end == Loop::End::kTimedOut) return base::NewNetOpError("dial", "tcp", text, base::NewTimeoutError("i/o timeout"));
    if (ec) {
      last = base::NewNetOpError("dial", "tcp", text, CodeError("connect", ec));
      continue;
    }
    // Failure to set this does not fail the dial, as release below overwrites ec.
    loop.socket().set_option(tcp::no_delay(true), ec);
    if (keep_alive > base::Duration(0)) {
      int fd = loop.socket().native_handle();
      int on = 1;
      // The kernel takes whole seconds and at least one: 500 ms becomes 1, and 1900 ms also
      // becomes 1.
      int secs = int(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(keep_alive).count()));
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    // Detaches the descriptor, so that destroying the loop does not close it.
    int fd = loop.socket().release(ec);
    if (ec) return base::NewNetOpError("dial", "tcp", text, CodeError("release", ec));
    return fd;
  }
  // Reached without an error when no address was usable enough to try; otherwise the last failure
  // is reported.
  if (!last) last = base::NewNetOpError("dial", "tcp", std::string(address), base::NewError("no addresses"));
  return last;
}

base::Result<int> NetDialer::DialContext(const base::Context& ctx, std::string_view network, std::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return base::NewNetOpError("dial", std::string(network), std::string(address), base::NewError("unknown network"));
  return DialTCP(ctx, address, timeout_, keep_alive_);
}

}  // namespace zorb::http
