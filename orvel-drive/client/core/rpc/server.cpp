// The HTTP side of the endpoint: one I/O thread runs every connection;
// each request's JSON-RPC work runs on a worker thread of its own, so a
// handler that waits (for the ledger's writer, say) holds up no other
// request.
#include <arpa/inet.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/text.h"
#include "orvel-drive/client/core/rpc/rpc.h"
#include "orvel-drive/client/core/rpc/worker_pool.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/safego/safego.h"
#include "platform/loopback_peer.h"

namespace orveldrive::rpc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr size_t kMaxBody = 1 << 20;
constexpr size_t kMaxHeader = 1 << 20;
constexpr auto kHeaderTimeout = std::chrono::seconds(5);
constexpr auto kLinger = std::chrono::seconds(2);
constexpr size_t kMaxWorkers = 256;
constexpr size_t kKeptBodyCapacity = 64 << 10;
constexpr size_t kTrimAfterBytes = 4 << 20;

std::string_view View(beast::string_view s) { return std::string_view(s.data(), s.size()); }

using base::EqualFoldASCII;

// The raw JSON text of a value without insignificant white space, with <,
// > and & (and U+2028, U+2029) inside strings written as \u escapes; the
// text is otherwise copied byte for byte (numbers keep their form).
std::string CompactEscaped(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    if (c == '\\') {
      out += c;
      if (i + 1 < raw.size()) out += raw[++i];
      continue;
    }
    if (c == '"') in_string = false;
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string ResponseText(const std::optional<std::string>& id, const HandlerResult& r) {
  std::string out = "{\"jsonrpc\":\"2.0\"";
  if (id) {
    out += ",\"id\":";
    out += CompactEscaped(*id);
  }
  if (r.ok()) {
    out += ",\"result\":";
    out += base::MarshalJSON(r.result());
  } else {
    base::ordered_json err = base::ordered_json::object();
    err["code"] = r.error().code;
    err["message"] = r.error().message;
    out += ",\"error\":";
    out += base::MarshalJSON(err);
  }
  out += "}\n";
  return out;
}

// Whether the client end of a connection belongs to this process's user;
// unknown counts as another user.
bool PeerIsOwnUser(const tcp::endpoint& local, const tcp::endpoint& peer) {
  if (!local.address().is_v4() || !peer.address().is_v4()) return false;
  std::optional<uid_t> uid = platform::LoopbackPeerUID(htonl(local.address().to_v4().to_uint()), local.port(),
                                                       htonl(peer.address().to_v4().to_uint()), peer.port());
  return uid && *uid == ::geteuid();
}

std::string ErrorText(const std::optional<std::string>& id, int code, std::string message) {
  return ResponseText(id, HandlerResult(NewError(code, std::move(message))));
}

}  // namespace

struct Server::Impl {
  explicit Impl(Server* s) : owner(s) {}

  // Answers one request body.
  std::string Handle(std::string_view body);

  Server* owner;
  // Connection accounting for the graceful shutdown. Declared before the
  // I/O context: sessions that die with it still reach them.
  std::mutex mu;
  std::condition_variable_any cv;
  std::map<void*, std::function<void()>> idle;  // idle session -> closes it (run on the I/O thread)
  int busy = 0;
  bool closing = false;
  bool started = false;

  asio::io_context ioc{1};
  // Keeps the I/O thread running while handlers work with no I/O pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;
  std::string addr;
  std::thread io_thread;
  WorkerPool workers{kMaxWorkers};
  std::once_flag stopped;

  // Memory given back after bursts: the bytes of the bodies handled since
  // the heap was last trimmed.
  std::atomic<int> requests_in_flight{0};
  std::atomic<size_t> body_bytes_since_trim{0};
  // Called by a worker once a request is answered. When the last request
  // in flight ends a burst of large bodies, the heap's free pages go back
  // to the system (the allocator keeps them otherwise).
  void RequestDone(size_t body_bytes) {
    body_bytes_since_trim.fetch_add(body_bytes);
    if (requests_in_flight.fetch_sub(1) != 1 || body_bytes_since_trim.load() < kTrimAfterBytes) return;
    body_bytes_since_trim.store(0);
    ::malloc_trim(0);
  }

  void Accept();
  // Stops the I/O thread and the workers (waits for running handlers).
  void Stop() {
    std::call_once(stopped, [&] {
      ioc.stop();
      if (io_thread.joinable()) io_thread.join();
      workers.Stop();
    });
  }
};

namespace {

// The text of a member that must be a JSON string or null (as ""): nullopt
// for any other kind, told by its first byte, so a large value is not built.
std::optional<std::string> TextOrNull(std::string_view raw) {
  if (raw == "null") return std::string();
  if (raw.empty() || raw.front() != '"') return std::nullopt;
  base::Result<base::json> v = base::ParseJSON(raw);
  if (!v.ok() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

std::string Server::Impl::Handle(std::string_view body) {
  // One pass checks the whole body without building it; only the short
  // members are decoded here, the parameters by their handler.
  base::Result<std::vector<base::RawMember>> members = base::RawObjectMembers(body);
  if (!members.ok()) return ErrorText(std::nullopt, kCodeParseError, "invalid json");
  std::optional<std::string> id;
  std::string_view params, method_raw, version_raw;
  bool has_version = false;
  for (const base::RawMember& m : *members) {
    if (m.key == "id") id = std::string(m.raw);
    if (m.key == "params") params = m.raw;
    if (m.key == "method") method_raw = m.raw;
    if (m.key == "jsonrpc") {
      version_raw = m.raw;
      has_version = true;
    }
  }
  std::optional<std::string> method = method_raw.empty() ? std::string() : TextOrNull(method_raw);
  std::optional<std::string> version = has_version ? TextOrNull(version_raw) : std::string();
  if (!method || !version) return ErrorText(std::nullopt, kCodeParseError, "invalid json");
  if (*version != "2.0" || method->empty()) {
    return ErrorText(id, kCodeInvalidRequest, "invalid jsonrpc request");
  }
  auto it = owner->methods_.find(*method);
  if (it == owner->methods_.end()) return ErrorText(id, kCodeMethodNotFound, "method not found: " + *method);
  std::optional<HandlerResult> result;
  safego::RunRecovered(base::Context::Background(), [&] { result.emplace(it->second(params)); });
  if (!result) return ErrorText(id, kCodeServerError, "rpc: " + *method + " crashed");
  return ResponseText(id, *result);
}

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl& impl) : stream_(std::move(socket)), impl_(impl) {}

  ~Session() {
    std::lock_guard lock(impl_.mu);
    impl_.idle.erase(this);
    if (busy_) --impl_.busy;
    impl_.cv.notify_all();
  }

  void Start() {
    stream_.expires_after(kHeaderTimeout);  // the first request's header deadline counts from the accept
    WaitForRequest();
  }

 private:
  // Idle until the first byte of the next request arrives (no deadline
  // between requests on a kept-alive connection).
  void WaitForRequest() {
    if (buf_.size() > 0) return ReadHeader();
    if (!SetIdle(true)) return Close();
    stream_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->buf_.commit(n);
      if (!self->SetIdle(false) || ec) return self->Close();
      self->ReadHeader();
    });
  }

  // False when the server is closing: an idle connection is then closed.
  bool SetIdle(bool idle) {
    std::lock_guard lock(impl_.mu);
    if (idle) {
      if (busy_) {
        busy_ = false;
        --impl_.busy;
        impl_.cv.notify_all();
      }
      if (impl_.closing) return false;
      std::weak_ptr<Session> weak = shared_from_this();
      impl_.idle[this] = [weak] {
        if (auto s = weak.lock()) s->Close();
      };
      return true;
    }
    impl_.idle.erase(this);
    if (!busy_) {
      busy_ = true;
      ++impl_.busy;
    }
    return true;  // a request already arriving is served, also while closing
  }

  void ReadHeader() {
    if (!first_) stream_.expires_after(kHeaderTimeout);
    first_ = false;
    parser_.emplace();
    parser_->header_limit(kMaxHeader);
    parser_->body_limit(boost::none);  // the body is cut by hand at kMaxBody
    http::async_read_header(stream_, buf_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    stream_.expires_never();
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
      return Close();
    }
    if (ec) return Plain(http::status::bad_request, "400 Bad Request", true);
    auto& req = parser_->get();
    if (req.count(http::field::host) > 1) {
      return Plain(http::status::bad_request, "400 Bad Request: too many Host headers", true);
    }
    std::string_view target = View(req.target());
    std::string_view authority;
    // An absolute-form target names the host itself.
    for (std::string_view scheme : {"http://", "https://"}) {
      if (target.size() > scheme.size() && EqualFoldASCII(target.substr(0, scheme.size()), scheme)) {
        std::string_view rest = target.substr(scheme.size());
        size_t slash = rest.find('/');
        authority = rest.substr(0, slash);
        target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
      }
    }
    std::string_view path = target.substr(0, target.find_first_of("?#"));
    if (path != "/rpc") return Plain(http::status::not_found, "404 page not found\n", false);
    if (req.method() != http::verb::post || View(req.method_string()) != "POST") {
      return Plain(http::status::method_not_allowed, "method not allowed\n", false);
    }
    std::string_view host = authority;
    if (host.empty()) {
      if (auto it = req.find(http::field::host); it != req.end()) host = View(it->value());
    }
    if (!IsLoopbackHost(host)) {
      logs::Warnf("[rpc] reject non-loopback host: {}", base::Quote(logs::Redact(host)));
      return Plain(http::status::forbidden, "forbidden host\n", false);
    }
    if (auto it = req.find(http::field::origin); it != req.end() && !IsAllowedOrigin(View(it->value()))) {
      logs::Warnf("[rpc] reject non-loopback origin: {}", base::Quote(logs::Redact(View(it->value()))));
      return Plain(http::status::forbidden, "forbidden origin\n", false);
    }
    if (!own_user_) {
      // Asked on a worker: the I/O thread serves every connection and
      // waits for no kernel query.
      boost::system::error_code local_ec, peer_ec;
      tcp::endpoint local = stream_.socket().local_endpoint(local_ec);
      tcp::endpoint peer = stream_.socket().remote_endpoint(peer_ec);
      if (local_ec || peer_ec) {
        own_user_ = false;
        return CheckPeer();
      }
      impl_.workers.Submit([self = shared_from_this(), local, peer]() mutable {
        bool own = PeerIsOwnUser(local, peer);
        auto executor = self->stream_.get_executor();
        asio::post(executor, [self = std::move(self), own] {
          self->own_user_ = own;
          self->CheckPeer();
        });
      });
      return;
    }
    CheckPeer();
  }

  // The rest of the header checks, once the peer's user is known.
  void CheckPeer() {
    auto& req = parser_->get();
    if (!*own_user_) {
      logs::Warnf("[rpc] reject connection of another user");
      return Plain(http::status::forbidden, "forbidden peer\n", false);
    }
    if (auto it = req.find(http::field::expect); it != req.end() && req.version() == 11 &&
                                                 EqualFoldASCII(View(it->value()), "100-continue") &&
                                                 !parser_->is_done()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return Dispatch(false);
    auto& b = parser_->get().body();
    b.data = chunk_.data();
    b.size = chunk_.size();
    b.more = true;
    http::async_read_some(stream_, buf_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBodyPart(ec); });
  }

  void OnBodyPart(beast::error_code ec) {
    if (ec == http::error::need_buffer) ec = {};
    size_t got = chunk_.size() - parser_->get().body().size;
    size_t room = kMaxBody - body_.size();
    body_.append(chunk_.data(), std::min(got, room));
    if (ec) {
      close_ = true;
      return Dispatch(true);
    }
    if (got > room || (body_.size() == kMaxBody && !parser_->is_done())) {
      close_ = true;  // the rest of the body stays unread
      return Dispatch(false);
    }
    ReadBody();
  }

  void Dispatch(bool read_failed) {
    keep_alive_ = parser_->get().keep_alive();
    impl_.requests_in_flight.fetch_add(1);
    impl_.workers.Submit([self = shared_from_this(), read_failed] {
      std::string text = read_failed ? ErrorText(std::nullopt, kCodeParseError, "read body failed")
                                     : self->impl_.Handle(self->body_);
      // Released here, before the heap may be trimmed; the I/O thread does
      // not touch the body until the answer is posted.
      const size_t body_bytes = self->body_.size();
      self->ReleaseBody();
      self->impl_.RequestDone(body_bytes);
      asio::post(self->stream_.get_executor(),
                 [self, text = std::move(text)]() mutable { self->Answer(std::move(text)); });
    });
  }

  // Empties the body; a kept-alive connection does not hold on to a large
  // body's buffer.
  void ReleaseBody() {
    if (body_.capacity() > kKeptBodyCapacity) {
      std::string().swap(body_);
    } else {
      body_.clear();
    }
  }

  void Answer(std::string json_text) {
    json_ = true;
    res_ = {};
    res_.result(http::status::ok);
    res_.set(http::field::content_type, "application/json");
    res_.body() = std::move(json_text);
    Write(!keep_alive_ || close_);
  }

  // A plain-text answer; the connection is closed after it when the
  // request's body was not read or close is set.
  void Plain(http::status status, std::string body, bool close) {
    json_ = false;
    keep_alive_ = parser_ && parser_->is_header_done() && parser_->get().keep_alive();
    if (parser_ && parser_->is_header_done() && !parser_->is_done()) close = true;
    res_ = {};
    res_.result(status);
    res_.set(http::field::content_type, "text/plain; charset=utf-8");
    res_.set("X-Content-Type-Options", "nosniff");
    res_.body() = std::move(body);
    Write(close || !keep_alive_);
  }

  void Write(bool close) {
    {
      std::lock_guard lock(impl_.mu);
      if (impl_.closing) close = true;
    }
    close_ = close;
    res_.version(parser_ && parser_->is_header_done() ? parser_->get().version() : 11);
    res_.keep_alive(!close);
    res_.prepare_payload();
    if (parser_ && parser_->is_header_done() && parser_->get().method() == http::verb::head) {
      // The answer to HEAD has the headers alone; a body would be taken
      // for the start of the next answer on the connection.
      res_.body().clear();
    }
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) { self->OnWrite(ec); });
  }

  void OnWrite(beast::error_code ec) {
    if (ec) {
      if (json_) logs::Errorf("[rpc] encode response failed: {}", ec.message());
      return Close();
    }
    if (close_) return Linger();
    close_ = false;
    WaitForRequest();
  }

  // Closes once the peer has had the answer: stop sending, drop what it
  // still sends for a moment, then close (closing with unread input would
  // reset the connection under the answer).
  void Linger() {
    (void)SetIdle(true);
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (!lingering_) {
      lingering_ = true;
      stream_.expires_after(kLinger);
    }
    stream_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->Linger();
    });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  Server::Impl& impl_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::array<char, 64 * 1024> chunk_;
  std::string body_;
  http::response<http::string_body> res_;
  bool first_ = true;
  bool busy_ = false;
  bool close_ = false;
  bool keep_alive_ = true;
  bool json_ = false;
  bool lingering_ = false;
  std::optional<bool> own_user_;  // asked once per connection
  char drain_[4096];
};

}  // namespace

void Server::Impl::Accept() {
  acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      bool shut;
      {
        std::lock_guard lock(mu);
        shut = closing;
      }
      if (shut || ec == asio::error::operation_aborted) return;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
        // Out of descriptors: try again in a moment, as long as the server lives.
        auto timer = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(50));
        timer->async_wait([this, timer](beast::error_code) { Accept(); });
        return;
      }
      logs::Errorf("[rpc] serve exited: {}", ec.message());
      return;
    }
    std::make_shared<Session>(std::move(socket), *this)->Start();
    Accept();
  });
}

Server::Server(Config cfg, std::shared_ptr<HealthProbe> probe, base::Clock* clock)
    : cfg_(cfg),
      probe_(std::move(probe)),
      clock_(clock ? clock : &base::SystemClock()),
      impl_(std::make_unique<Impl>(this)) {
  Register("drive.healthCheck", [this](std::string_view) -> HandlerResult {
    std::string status = "recovering";
    int64_t uptime_ms = 0;
    if (probe_) {
      if (probe_->Ready()) status = probe_->Healthy() ? "ready" : "degraded";
      uptime_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now() - probe_->StartedAt()).count();
    }
    base::ordered_json out = base::ordered_json::object();
    out["status"] = status;
    out["uptimeMs"] = uptime_ms;
    out["version"] = Version();
    return out;
  });
}

Server::~Server() {
  if (impl_->acceptor) {
    asio::post(impl_->ioc, [impl = impl_.get()] {
      boost::system::error_code ec;
      impl->acceptor->close(ec);
    });
  }
  impl_->Stop();
}

void Server::Register(std::string method, Handler handler) { methods_[std::move(method)] = std::move(handler); }

bool Server::HasMethod(std::string_view method) const { return methods_.find(method) != methods_.end(); }

base::Error Server::Start() {
  if (impl_->started) return base::NewError("rpc: server already started");
  std::string addr = fmt::format("127.0.0.1:{}", cfg_.Port);
  auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    return base::Errorf("rpc: listen {}: {}", addr, base::NewError(fmt::format("listen tcp {}: {}: {}", addr, op, ec.message())));
  };
  if (cfg_.Port < 0 || cfg_.Port > 65535) {
    return base::Errorf("rpc: listen {}: {}", addr, base::NewError(fmt::format("listen tcp: address {}: invalid port", addr)));
  }
  boost::system::error_code ec;
  tcp::acceptor acc(impl_->ioc);
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(cfg_.Port));
  acc.open(ep.protocol(), ec);
  if (ec) return fail("socket", ec);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  acc.bind(ep, ec);
  if (ec) return fail("bind", ec);
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  impl_->addr = fmt::format("127.0.0.1:{}", acc.local_endpoint().port());
  impl_->acceptor.emplace(std::move(acc));
  impl_->started = true;
  impl_->work.emplace(impl_->ioc.get_executor());
  impl_->Accept();
  impl_->io_thread = std::thread([impl = impl_.get()] {
    safego::RunRecovered(base::Context::Background(), [impl] { impl->ioc.run(); });
  });
  logs::Infof("[rpc] listening on {}", impl_->addr);
  return {};
}

std::string Server::Addr() const { return impl_->addr; }

std::string Server::HandleBody(std::string_view body) { return impl_->Handle(body); }

base::Error Server::Shutdown(const base::Context& ctx) {
  if (!impl_->started) return {};
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closing && impl_->busy == 0) return {};
    impl_->closing = true;
  }
  asio::post(impl_->ioc, [impl = impl_.get()] {
    boost::system::error_code ec;
    impl->acceptor->close(ec);
    std::map<void*, std::function<void()>> idle;
    {
      std::lock_guard lock(impl->mu);
      idle = impl->idle;
    }
    for (auto& [_, close] : idle) close();
  });
  std::unique_lock lock(impl_->mu);
  if (!base::WaitUntil(ctx, impl_->cv, lock, [&] { return impl_->busy == 0; })) return ctx.Err();
  return {};
}

}  // namespace orveldrive::rpc
