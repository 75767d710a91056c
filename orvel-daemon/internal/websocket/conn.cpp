/*
 * Offers blocking calls on top of an asynchronous Beast websocket. Dial creates a State with its
 * own io_context, starts one background task that runs it, and connects there, through a CONNECT
 * proxy and TLS where needed. From then on a Conn method posts its operation to that I/O thread
 * and waits on a promise, which is why locals can be handed over by reference. A write, ping or
 * close handshake that misses its deadline closes the socket and so ends the whole connection.
 * Close refuses further work, closes the socket and waits for the I/O task to finish.
 */
#include "orvel-daemon/internal/websocket/conn.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <mutex>
#include <variant>

#include "base/crypto.h"
#include "base/sentinel.h"
#include "base/task.h"
#include "base/text.h"
#include "orvel-daemon/internal/websocket/url.h"

namespace orveldaemon::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

const base::Error ErrTimeout = base::NewSentinel("websocket: i/o timeout");
const base::Error ErrClosed = base::NewSentinel("websocket: use of closed connection");
const base::Error ErrCloseSent = base::NewSentinel("websocket: close sent");
const base::Error ErrReadLimit = base::NewSentinel("websocket: read limit exceeded");

namespace {

// Code 1001 with the reason "going" gives "websocket: close 1001: going". Without a reason the
// second colon is left out.
std::string CloseText(int code, const std::string& reason) {
  std::string t = "websocket: close " + std::to_string(code);
  if (!reason.empty()) t += ": " + reason;
  return t;
}

using PlainWs = bws::stream<tcp::socket>;
using TlsWs = bws::stream<ssl::stream<tcp::socket>>;

// Turns a wall-clock deadline into a span for the steady timer. A deadline that has passed becomes
// zero, so the timer fires at once.
std::chrono::steady_clock::duration Until(base::Time deadline) {
  auto d = deadline - base::SystemClock().Now();
  if (d < base::Duration::zero()) d = base::Duration::zero();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

// Expects the address without brackets: "::1" is a literal here, "[::1]" is not.
bool IsIPLiteral(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

// The base is built before the members, so CloseText still reads the full reason before it is
// moved into reason_.
CloseError::CloseError(int code, std::string reason)
    : base::ErrorNode(CloseText(code, reason), "", {}), code_(code), reason_(std::move(reason)) {}

HandshakeError::HandshakeError(int status, base::HeaderMap headers)
    : base::ErrorNode("websocket: bad handshake", "", {}), status_(status), headers_(std::move(headers)) {}

// Shared by the Conn, the I/O task and pending handlers. Members are destroyed in reverse order,
// so the stream goes before the TLS context it uses, and both before the io_context.
struct Conn::State : std::enable_shared_from_this<State> {
  asio::io_context ioc{1};
  // Keeps run() from returning while no operation is pending. Close releases it.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::unique_ptr<ssl::context> tls;
  // Empty until Dial has chosen a stream type, and again once the I/O task has freed the stream.
  std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  base::HeaderMap response_headers;
  std::string subprotocol;
  std::function<void(Control, std::string_view)> on_control;

  // Guards closed and close_result, and fixes the order of posted work against Close.
  std::mutex mu;
  bool closed = false;  // Close was called: nothing new is posted
  // Shared, so that repeated or concurrent calls of Close all get the result of the one real
  // close.
  std::shared_future<error_code> close_result;
  // Raised by the I/O thread once it has run its last handler and freed
  // the stream and its TLS session. Close waits for it, so no OpenSSL
  // object outlives Close on a thread nobody waits for (it could be freed
  // while the process exits, racing the library's own clean-up).
  std::shared_ptr<base::DoneSignal> io_done = std::make_shared<base::DoneSignal>();

  // The TCP socket lies one layer below a plain websocket and two below a TLS one. The stream must
  // exist, since std::get throws on the empty state.
  tcp::socket& Lowest() {
    if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&ws)) return (*p)->next_layer();
    return std::get<std::unique_ptr<TlsWs>>(ws)->next_layer().next_layer();
  }
  // On the I/O thread: closes the socket, ending every operation.
  error_code CloseSocket() {
    error_code ec;
    tcp::socket& s = Lowest();
    // A second call finds the socket closed and reports success.
    if (s.is_open()) s.close(ec);
    return ec;
  }
  template <class F>
  void Visit(F&& f) {
    // f is compiled for both stream types, so callers pass a generic lambda.
    if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&ws)) {
      f(**p);
    } else {
      f(*std::get<std::unique_ptr<TlsWs>>(ws));
    }
  }
  // Posts fn to the I/O thread unless the connection was closed.
  template <class F>
  bool Post(F&& fn) {
    // The check and the post share one lock, so accepted work is queued ahead of the handler that
    // Close posts. Its operation is therefore started before the socket closes and its promise
    // gets a value. After false, fn never runs, and waiting for its result would hang.
    std::lock_guard l(mu);
    if (closed) return false;
    asio::post(ioc, std::forward<F>(fn));
    return true;
  }
  // Arms a timer that closes the socket at deadline; *fired tells whether it did.
  std::shared_ptr<asio::steady_timer> Deadline(base::Time deadline, std::shared_ptr<bool> fired) {
    auto timer = std::make_shared<asio::steady_timer>(ioc, Until(deadline));
    timer->async_wait([self = shared_from_this(), fired](error_code ec) {
      // A cancelled timer arrives here with an error, which means that the operation finished
      // first.
      if (ec) return;
      *fired = true;
      self->CloseSocket();
    });
    return timer;
  }
  base::Error Map(error_code ec, bool timed_out, const bws::close_reason& cr = {}) {
    if (!ec) return {};
    // Must come before the other checks: the deadline timer ends an operation by closing the
    // socket, and the resulting abort would otherwise be reported as ErrClosed.
    if (timed_out) return ErrTimeout;
    if (ec == bws::error::closed) {
      // A close frame without a code is reported as 1005, the number the protocol reserves for
      // that.
      int code = cr.code == bws::close_code::none ? 1005 : static_cast<int>(cr.code);
      return base::MakeError<CloseError>(code, std::string(cr.reason.data(), cr.reason.size()));
    }
    if (ec == bws::error::message_too_big || ec == bws::error::buffer_overflow) return ErrReadLimit;
    // The stream ended without a close frame, for TLS also without its own closing message. 1006
    // stands for such an abnormal end.
    if (ec == asio::error::eof || ec == http::error::end_of_stream || ec == ssl::error::stream_truncated) {
      return base::MakeError<CloseError>(1006, "unexpected EOF");
    }
    // This side closed the socket while the operation was pending, or before it began.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return ErrClosed;
    return base::Errorf("websocket: {}", ec.message());
  }
};

Conn::Conn(std::shared_ptr<State> st) : st_(std::move(st)) {}
// Blocks until the I/O task has ended, so the last reference must not be dropped on the I/O
// thread, for example in a control handler: it would wait for itself.
Conn::~Conn() { Close(); }

const base::HeaderMap& Conn::ResponseHeaders() const { return st_->response_headers; }
const std::string& Conn::Subprotocol() const { return st_->subprotocol; }

// Stored without a lock and called on the I/O thread while frames are read, so set it before the
// first read. The handler must not call the blocking methods of this Conn, which need that same
// thread.
void Conn::SetControlHandler(std::function<void(Control, std::string_view)> fn) { st_->on_control = std::move(fn); }

// Waits for one whole message without a deadline; closing the connection from another thread ends
// the wait. On an error, data and binary are left as they were.
base::Error Conn::Read(std::string* data, bool* binary) {
  std::promise<error_code> done;
  beast::flat_buffer buf;
  bool got_binary = false;
  bws::close_reason cr;
  State* st = st_.get();
  bool posted = st->Post([st, &buf, &done, &got_binary, &cr] {
    st->Visit([&](auto& w) {
      w.async_read(buf, [&w, &done, &got_binary, &cr](error_code ec, size_t) {
        got_binary = w.got_binary();
        // The stream holds the peer's code and reason, so they are copied here on its own thread,
        // for Map to use later.
        if (ec == bws::error::closed) cr = w.reason();
        done.set_value(ec);
      });
    });
  });
  // Nothing was posted, so the promise would never be set.
  if (!posted) return ErrClosed;
  error_code ec = done.get_future().get();
  if (ec) return st->Map(ec, false, cr);
  auto bytes = buf.data();
  data->assign(static_cast<const char*>(bytes.data()), bytes.size());
  *binary = got_binary;
  return {};
}

// Hands out a message in pieces of at most n bytes: ten bytes with n = 4 may come as 4, 4 and 2,
// with message_done true on the last. On an error both outputs are zero and false.
base::Error Conn::ReadSome(char* out, size_t n, size_t* got, bool* message_done) {
  std::promise<error_code> done;
  size_t bytes = 0;
  bool fin = false;
  bws::close_reason cr;
  State* st = st_.get();
  bool posted = st->Post([st, out, n, &bytes, &fin, &done, &cr] {
    st->Visit([&](auto& w) {
      w.async_read_some(asio::buffer(out, n), [&w, &done, &bytes, &fin, &cr](error_code ec, size_t b) {
        bytes = b;
        fin = !ec && w.is_message_done();
        if (ec == bws::error::closed) cr = w.reason();
        done.set_value(ec);
      });
    });
  });
  *got = 0;
  *message_done = false;
  if (!posted) return ErrClosed;
  error_code ec = done.get_future().get();
  if (ec) return st->Map(ec, false, cr);
  *got = bytes;
  *message_done = fin;
  return {};
}

base::Error Conn::Write(std::string_view data, bool binary, base::Time deadline) {
  return Write(std::span<const std::string_view>(&data, 1), binary, deadline);
}

// Sends the parts as one message. They are not joined or copied here, so their memory must stay
// valid until the call returns. Beast allows one write at a time on a stream, so callers have to
// take turns.
base::Error Conn::Write(std::span<const std::string_view> parts, bool binary, base::Time deadline) {
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(parts.size());
  for (std::string_view part : parts) buffers.emplace_back(part.data(), part.size());
  std::promise<error_code> done;
  // On the heap because the timer's handler shares it and may still run after this call has
  // returned.
  auto fired = std::make_shared<bool>(false);
  State* st = st_.get();
  bool posted = st->Post([st, &buffers, binary, deadline, fired, &done] {
    // The deadline is a point in time, so a wait in the I/O thread's queue counts against it.
    auto timer = st->Deadline(deadline, fired);
    st->Visit([&](auto& w) {
      w.binary(binary);
      // Holding the timer in the handler keeps it alive for the length of the write. Destroying it
      // earlier would cancel the deadline.
      w.async_write(buffers, [timer, &done](error_code ec, size_t) {
        timer->cancel();
        done.set_value(ec);
      });
    });
  });
  if (!posted) return ErrClosed;
  error_code ec = done.get_future().get();
  // After ErrTimeout the socket is closed, so the connection cannot be used for another try.
  return st->Map(ec, *fired);
}

base::Error Conn::Ping(std::string_view data, base::Time deadline) {
  std::promise<error_code> done;
  auto fired = std::make_shared<bool>(false);
  State* st = st_.get();
  // Control frames carry at most 125 bytes, so longer data is cut without an error.
  bws::ping_data payload(data.data(), std::min<size_t>(data.size(), 125));
  bool posted = st->Post([st, &payload, deadline, fired, &done] {
    auto timer = st->Deadline(deadline, fired);
    st->Visit([&](auto& w) {
      w.async_ping(payload, [timer, &done](error_code ec) {
        timer->cancel();
        done.set_value(ec);
      });
    });
  });
  if (!posted) return ErrClosed;
  error_code ec = done.get_future().get();
  // Caught before Map, which would turn it into a CloseError as if the peer's close frame had been
  // read.
  if (ec == bws::error::closed) return ErrCloseSent;
  return st->Map(ec, *fired);
}

base::Error Conn::WriteClose(uint16_t code, std::string_view reason, base::Time deadline) {
  std::promise<error_code> done;
  auto fired = std::make_shared<bool>(false);
  State* st = st_.get();
  bws::close_reason cr(code);
  // Two of the 125 bytes are taken by the code, which leaves 123 for the reason.
  cr.reason.assign(reason.data(), std::min<size_t>(reason.size(), 123));
  bool posted = st->Post([st, &cr, deadline, fired, &done] {
    auto timer = st->Deadline(deadline, fired);
    st->Visit([&](auto& w) {
      // Beast completes this after the closing handshake, so the deadline covers the wait for the
      // peer's answer as well as the write.
      w.async_close(cr, [timer, &done](error_code ec) {
        timer->cancel();
        done.set_value(ec);
      });
    });
  });
  if (!posted) return ErrClosed;
  error_code ec = done.get_future().get();
  return st->Map(ec, *fired);
}

base::Error Conn::Close() {
  std::shared_future<error_code> result;
  {
    std::lock_guard l(st_->mu);
    if (!st_->closed) {
      st_->closed = true;
      auto p = std::make_shared<std::promise<error_code>>();
      st_->close_result = p->get_future().share();
      // Posted directly, because Post would lock mu a second time and would now refuse anyway.
      asio::post(st_->ioc, [st = st_, p] {
        p->set_value(st->CloseSocket());
        // With the guard gone, run() returns as soon as the aborted operations have run their
        // handlers.
        st->work.reset();
      });
    }
    result = st_->close_result;
  }
  // Waits outside the lock, so other threads get ErrClosed from their calls instead of blocking on
  // mu.
  error_code ec = result.get();
  (void)st_->io_done->Wait(base::Context::Background());
  if (ec) return base::Errorf("websocket: close: {}", ec.message());
  return {};
}

namespace {

// Filled by the dial coroutine on the I/O thread and read by Dial after the coroutine has ended,
// so it needs no lock.
struct DialOutcome {
  error_code ec;
  bool timed_out = false;
  bool canceled = false;
  bool handshake_answered = false;
  int status = 0;
  base::HeaderMap headers;
  std::string proxy_failure;
};

template <class Ws>
void Prepare(Ws& w, const DialOptions& opts) {
  // Turns off Beast's own time-outs and idle pings. Time limits come from the timers in State and
  // Dial instead.
  w.set_option(bws::stream_base::timeout{bws::stream_base::none(), bws::stream_base::none(), false});
  w.read_message_max(opts.read_limit);
  // One message goes out as one frame, however large it is.
  w.auto_fragment(false);
  w.write_buffer_bytes(kWriteBufferBytes);
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, values] : opts.headers) {
    for (const auto& v : values) headers.emplace_back(name, v);
  }
  std::string protocols;
  for (const auto& p : opts.subprotocols) protocols += (protocols.empty() ? "" : ", ") + p;
  // The decorator stays in the stream after Dial returns, so it holds copies and no reference to
  // opts.
  w.set_option(bws::stream_base::decorator([headers, protocols](bws::request_type& req) {
    // insert keeps several values of one name, where set would leave just the last.
    for (const auto& [name, v] : headers) req.insert(name, v);
    if (!protocols.empty()) req.set(http::field::sec_websocket_protocol, protocols);
  }));
}

template <class Ws>
asio::awaitable<void> Upgrade(Ws& w, const URL& u, DialOutcome* out) {
  bws::response_type res;
  error_code ec;
  co_await w.async_handshake(res, u.HostPort(), u.RequestTarget(), asio::redirect_error(asio::use_awaitable, ec));
  for (const auto& f : res) {
    // Names are brought to one spelling, which the lookup of the subprotocol in Dial relies on.
    out->headers[base::CanonicalHeaderKey(std::string(f.name_string()))].emplace_back(f.value());
  }
  // Compares the category, not the single code, so other websocket handshake errors, such as a
  // missing accept header, also count as an answer. Socket and parse errors have other categories.
  if (ec && ec.category() == bws::make_error_code(bws::error::upgrade_declined).category()) {
    out->handshake_answered = true;
    out->status = static_cast<int>(res.result_int());
  }
  out->ec = ec;
}

// The URLs and options are taken by value because the coroutine outlives the handler that starts
// it. out points into Dial's frame, which waits for the end.
asio::awaitable<void> DialCo(std::shared_ptr<Conn::State> st, URL u, std::optional<URL> proxy, DialOptions opts,
                             DialOutcome* out) {
  error_code ec;
  tcp::socket& sock = st->Lowest();
  tcp::resolver resolver(st->ioc);
  // With a proxy, its name is the one resolved here. The target's name goes into the CONNECT
  // request, for the proxy to resolve.
  const URL& first = proxy ? *proxy : u;
  auto eps = co_await resolver.async_resolve(first.host, first.PortOrDefault(),
                                             asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_await asio::async_connect(sock, eps, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    out->ec = ec;
    co_return;
  }
  if (proxy) {
    // An IPv6 host needs brackets before the port: ::1 with port 8443 becomes "[::1]:8443".
    std::string hp = u.host.find(':') != std::string::npos ? "[" + u.host + "]:" + u.PortOrDefault()
                                                            : u.host + ":" + u.PortOrDefault();
    std::string req = "CONNECT " + hp + " HTTP/1.1\r\nHost: " + hp + "\r\n";
    if (!proxy->userinfo.empty()) {
      auto user = base::PercentDecode(proxy->userinfo, false);
      req += "Proxy-Authorization: Basic " + base::Base64Encode(user.value_or(proxy->userinfo)) + "\r\n";
    }
    req += "\r\n";
    co_await asio::async_write(sock, asio::buffer(req), asio::redirect_error(asio::use_awaitable, ec));
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    // A successful CONNECT answer has no body, so the parser must be done after the header and not
    // wait for more.
    parser.skip(true);
    if (!ec) co_await http::async_read_header(sock, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      out->ec = ec;
      co_return;
    }
    if (parser.get().result_int() != 200) {
      out->proxy_failure = "proxy refused CONNECT: HTTP " + std::to_string(parser.get().result_int());
      co_return;
    }
    // These bytes have left the socket already, and the TLS or websocket handshake would never see
    // them, so the dial fails.
    if (buf.size() != 0) {
      out->proxy_failure = "proxy sent bytes after its CONNECT answer";
      co_return;
    }
  }
  if (auto* tls = std::get_if<std::unique_ptr<TlsWs>>(&st->ws)) {
    auto& stream = (*tls)->next_layer();
    // The server name extension carries host names and must not hold an IP address.
    if (!IsIPLiteral(u.host)) SSL_set_tlsext_host_name(stream.native_handle(), u.host.c_str());
    stream.set_verify_mode(ssl::verify_peer);
    // Checks the certificate against the target host, also when the connection runs through a
    // proxy. It has to be set before the handshake starts.
    stream.set_verify_callback(ssl::host_name_verification(u.host));
    co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      out->ec = ec;
      co_return;
    }
    co_await Upgrade(**tls, u, out);
  } else {
    co_await Upgrade(*std::get<std::unique_ptr<PlainWs>>(st->ws), u, out);
  }
}

}  // namespace

base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, const DialOptions& opts) {
  auto parsed = ParseURL(opts.url);
  if (!parsed) return base::Errorf("websocket: malformed URL: {}", parsed.error());
  URL u = std::move(*parsed);
  bool secure = u.scheme == "wss";
  if ((!secure && u.scheme != "ws") || u.host.empty()) return base::NewError("websocket: bad scheme or host");
  auto proxy = opts.direct ? base::Result<std::optional<URL>>(std::optional<URL>()) : ProxyFromEnvironment(u);
  if (!proxy) return base::Errorf("websocket: {}", proxy.error());

  auto st = std::make_shared<Conn::State>();
  if (secure) {
    st->tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    error_code ec;
    st->tls->set_default_verify_paths(ec);
    // Added to the system's default certificates, not used in place of them.
    if (!opts.extra_ca_pem.empty() && !ec) st->tls->add_certificate_authority(asio::buffer(opts.extra_ca_pem), ec);
    if (ec) return base::Errorf("websocket: TLS setup: {}", ec.message());
    st->ws = std::make_unique<TlsWs>(st->ioc, *st->tls);
  } else {
    st->ws = std::make_unique<PlainWs>(st->ioc);
  }
  st->Visit([&](auto& w) {
    Prepare(w, opts);
    // The stream lives inside the State, so a shared pointer in its own callback would keep both
    // alive for ever.
    std::weak_ptr<Conn::State> weak = st;
    w.control_callback([weak](bws::frame_type kind, beast::string_view payload) {
      auto s = weak.lock();
      if (!s || !s->on_control) return;
      Control c = kind == bws::frame_type::ping ? Control::kPing
                  : kind == bws::frame_type::pong ? Control::kPong
                                                  : Control::kClose;
      s->on_control(c, std::string_view(payload.data(), payload.size()));
    });
  });
  base::GoRecovering(
      [st, done = st->io_done]() mutable {
        st->ioc.run();
        // Frees the stream before the context and both before the signal, so Close returns after
        // the OpenSSL objects are gone.
        st->ws = std::monostate{};
        st->tls.reset();
        st.reset();
        done->Fire();
      },
      [done = st->io_done](const base::PanicInfo&) { done->Fire(); });
  // From here on the I/O task is running, so each failure path below closes conn to end it. The
  // earlier returns had no task to stop.
  auto conn = std::shared_ptr<Conn>(new Conn(st));

  // Zero or a negative value means 15 s. The one timer covers name lookup, connection, proxy, TLS
  // and upgrade together.
  base::Duration timeout = opts.timeout > base::Duration::zero() ? opts.timeout : base::seconds(15);
  DialOutcome out;
  std::promise<void> finished;
  // Atomic because cancellation can come from another thread. timed_out is set on the I/O thread.
  auto canceled = std::make_shared<std::atomic<bool>>(false);
  auto timed_out = std::make_shared<bool>(false);
  std::unique_ptr<base::CancelHook> hook;
  hook.reset(new base::CancelHook(ctx.OnCancel([st, canceled] {
    canceled->store(true);
    st->Post([st] { st->CloseSocket(); });
  })));
  st->Post([st, u, proxy = *proxy, opts, timeout, timed_out, &out, &finished] {
    auto timer = std::make_shared<asio::steady_timer>(st->ioc, timeout);
    timer->async_wait([st, timed_out](error_code ec) {
      if (ec) return;
      *timed_out = true;
      st->CloseSocket();
    });
    asio::co_spawn(st->ioc, DialCo(st, u, proxy, opts, &out), [timer, &finished](std::exception_ptr) {
      timer->cancel();
      finished.set_value();
    });
  });
  // Waits even after a cancel, because the coroutine still writes to out and finished on this
  // stack. The closed socket makes it end.
  finished.get_future().wait();
  // The hook's callback closes the socket, so it must not outlast the dial, or a later cancel of
  // ctx would end a working connection.
  hook.reset();

  // Comes first because a refused upgrade sets out.ec too, and the caller should get the status
  // and headers.
  if (out.handshake_answered) {
    conn->Close();
    base::Error cause = base::MakeError<HandshakeError>(out.status, out.headers);
    return cause;
  }
  if (!out.proxy_failure.empty()) {
    conn->Close();
    return base::Errorf("websocket: {}", out.proxy_failure);
  }
  if (out.ec || *timed_out || canceled->load()) {
    conn->Close();
    // A cancel or time-out works by closing the socket, so out.ec would merely tell of an aborted
    // operation. The real cause is named first.
    if (canceled->load() && ctx.Err()) return base::Errorf("websocket: dial: {}", ctx.Err());
    if (*timed_out) return base::Errorf("websocket: dial: {}", ErrTimeout);
    return base::Errorf("websocket: dial: {}", out.ec.message());
  }
  // Written before the caller gets conn and not changed afterwards, so the accessors read it
  // without a lock.
  st->response_headers = std::move(out.headers);
  if (auto it = st->response_headers.find("Sec-Websocket-Protocol"); it != st->response_headers.end()) {
    if (!it->second.empty()) st->subprotocol = it->second.front();
  }
  return conn;
}

}  // namespace orveldaemon::websocket
