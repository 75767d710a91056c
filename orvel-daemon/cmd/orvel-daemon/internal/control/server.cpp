#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <map>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/io.h"
#include "base/panic.h"
#include "base/task.h"
#include "base/text.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/control/control.h"
#include "platform/loopback_peer.h"
#include "orvel-daemon/internal/jsonx/jsonx.h"

namespace orveldaemon::control {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr size_t kMaxBody = 1 << 20;
constexpr auto kHeaderTimeout = std::chrono::seconds(5);
constexpr auto kReadTimeout = std::chrono::seconds(10);
constexpr auto kIdleTimeout = std::chrono::seconds(30);

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Splits "host:port" / "[v6]:port"; nullopt when there is no valid port
// part.
std::optional<std::string> SplitHostPort(std::string_view hp) {
  if (!hp.empty() && hp.front() == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 >= hp.size() || hp[end + 1] != ':') return std::nullopt;
    return std::string(hp.substr(1, end - 1));
  }
  size_t colon = hp.find(':');
  if (colon == std::string_view::npos || hp.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  return std::string(hp.substr(0, colon));
}

bool IsLoopbackName(std::string_view host) {
  if (Lower(host) == "localhost") return true;
  boost::system::error_code ec;
  asio::ip::address addr = asio::ip::make_address(std::string(host), ec);
  return !ec && addr.is_loopback();
}

bool IsLoopbackHost(std::string_view host_header) {
  std::string host = SplitHostPort(host_header).value_or(std::string(host_header));
  return IsLoopbackName(host);
}

// An Origin header names a page's scheme://host[:port]; a missing header
// (no browser) passes. Web pages send "null" or an http or https origin:
// those pass only for a loopback host. Other schemes are the desktop
// host's own pages (app://…, file://) and pass.
bool IsAllowedOrigin(std::string_view origin) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string scheme = Lower(origin.substr(0, sep));
  if (scheme != "http" && scheme != "https") return true;
  std::string_view hp = origin.substr(sep + 3);
  if (hp.empty() || hp.find('/') != std::string_view::npos) return false;
  if (hp.front() == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 != hp.size() && hp[end + 1] != ':') return false;
    return IsLoopbackName(hp.substr(1, end - 1));
  }
  return IsLoopbackName(hp.substr(0, hp.find(':')));
}

// The id as the endpoint echoes it: numbers go through a double and are
// written in shortest form.
std::string EncodeID(const base::ordered_json* id) {
  if (id == nullptr || id->is_null()) return "null";
  if (id->is_number()) {
    double v = id->get<double>();
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e21) return fmt::format("{:.0f}", v);
    return fmt::format("{}", v);
  }
  return base::MarshalJSON(*id);
}

struct RPCReply {
  std::string body;  // one JSON object and a line feed
  bool stop = false;
  std::string stop_reason;
};

std::string ReplyText(const std::string& id, const base::ordered_json* result, int code, std::string_view msg) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":" + id;
  if (result != nullptr) {
    out += ",\"result\":" + base::MarshalJSON(*result);
  } else {
    base::ordered_json err = base::ordered_json::object();
    err["code"] = code;
    err["message"] = std::string(msg);
    out += ",\"error\":" + base::MarshalJSON(err);
  }
  return out + "}\n";
}

// Members matched by name regardless of letter case; a later duplicate
// wins.
const base::ordered_json* Member(const base::ordered_json& obj, std::string_view name) {
  const base::ordered_json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (Lower(it.key()) == name) found = &it.value();
  }
  return found;
}

}  // namespace

struct Server::Impl {
  explicit Impl(Server* s) : owner(s) {}
  Server* owner;
  std::mutex mu;
  std::condition_variable_any cv;
  std::map<void*, std::function<void()>> idle_closers;  // session -> close if idle
  int active = 0;
  int lookups = 0;  // peer lookups running on other threads

  bool closing = false;
  std::once_flag stop_once;
  asio::io_context ioc{1};
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;

  RPCReply Handle(std::string_view body);
  void Accept();
  tcp::endpoint accept_peer;  // written by the pending accept
  std::optional<uid_t> PeerUID(uint32_t server_addr, uint16_t server_port, uint32_t client_addr,
                               uint16_t client_port) const {
    const auto& lookup = owner->cfg_.peer_uid;
    if (lookup) return lookup(server_addr, server_port, client_addr, client_port);
    return platform::LoopbackPeerUID(server_addr, server_port, client_addr, client_port);
  }
  void RunStop(const std::string& reason) {
    std::call_once(stop_once, [&] {
      if (owner->cfg_.stop) owner->cfg_.stop(reason);
    });
  }
};

RPCReply Server::Impl::Handle(std::string_view body) {
  RPCReply r;
  base::Result<base::ordered_json> parsed = base::ParseOrderedJSON(body);
  if (!parsed.ok() || !parsed->is_object()) {
    r.body = ReplyText("null", nullptr, -32700, "invalid json");
    return r;
  }
  const base::ordered_json& req = *parsed;
  const base::ordered_json* jsonrpc = Member(req, "jsonrpc");
  const base::ordered_json* method = Member(req, "method");
  const base::ordered_json* id = Member(req, "id");
  const base::ordered_json* params = Member(req, "params");
  if ((jsonrpc && !jsonrpc->is_string() && !jsonrpc->is_null()) ||
      (method && !method->is_string() && !method->is_null())) {
    r.body = ReplyText("null", nullptr, -32700, "invalid json");
    return r;
  }
  std::string idtext = EncodeID(id);
  std::string m = method && method->is_string() ? method->get<std::string>() : "";
  if (!jsonrpc || !jsonrpc->is_string() || jsonrpc->get<std::string>() != "2.0" || m.empty() || id == nullptr) {
    r.body = ReplyText(idtext, nullptr, -32600, "invalid request");
    return r;
  }
  static const base::ordered_json kNoParams = base::ordered_json::object();
  const base::ordered_json& p = params != nullptr && !params->is_null() ? *params : kNoParams;
  auto invalid = [&](std::string_view msg = "invalid params") {
    r.body = ReplyText(idtext, nullptr, -32602, msg);
    return r;
  };
  auto ok = [&](const base::ordered_json& result) {
    r.body = ReplyText(idtext, &result, 0, "");
    return r;
  };
  auto text_member = [&](std::string_view name, std::optional<std::string>& out) {
    const base::ordered_json* v = Member(p, name);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  };
  if (m == "daemon.healthCheck") {
    if (!p.is_object()) return invalid();
    return ok(ToJSON(owner->cfg_.state->GetSnapshot()));
  }
  if (m == "daemon.updateSession") {
    SessionUpdate u;
    if (!p.is_object() || !text_member("token", u.token) || !text_member("accountid", u.account_id)) return invalid();
    if (!u.token && !u.account_id) return invalid();
    if (!owner->cfg_.update_session) {
      r.body = ReplyText(idtext, nullptr, -32000, "update session is unavailable");
      return r;
    }
    if (owner->cfg_.update_session(u)) {
      r.body = ReplyText(idtext, nullptr, -32000, "update session failed");
      return r;
    }
    return ok({{"ok", true}});
  }
  if (m == "daemon.stop") {
    std::optional<std::string> reason;
    if (!p.is_object() || !text_member("reason", reason)) return invalid();
    int64_t expected = 0;
    if (const base::ordered_json* v = Member(p, "expectedpid"); v != nullptr && !v->is_null()) {
      if (!v->is_number_integer()) return invalid();
      expected = v->get<int64_t>();
    }
    if (expected != owner->cfg_.state->GetSnapshot().pid) return invalid("expectedPid does not match daemon");
    r.stop_reason = reason.value_or("");
    if (r.stop_reason.empty()) r.stop_reason = "local stop requested";
    owner->cfg_.state->BeginStopping();
    r.stop = true;
    return ok({{"ok", true}});
  }
  r.body = ReplyText(idtext, nullptr, -32601, "method not found");
  return r;
}

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl& impl) : stream_(std::move(socket)), impl_(impl) {}
  ~Session() {
    std::lock_guard lock(impl_.mu);
    impl_.idle_closers.erase(this);
    --impl_.active;
    impl_.cv.notify_all();
  }

  // Looks the peer's user up on a pooled thread (the one I/O thread serves
  // every connection and waits for no kernel query), then reads the first
  // request.
  void Start(const tcp::endpoint& local, const tcp::endpoint& peer) {
    {
      std::lock_guard lock(impl_.mu);
      ++impl_.active;
      ++impl_.lookups;
    }
    base::GoRecovering(
        [self = shared_from_this(), local, peer]() mutable {
          Server::Impl& impl = self->impl_;
          bool own = false;  // also when the lookup crashes
          (void)base::RunRecovering([&] { own = self->PeerIsOwnUser(local, peer); });
          asio::post(impl.ioc, [self = std::move(self), own] {
            self->own_user_ = own;
            self->ReadHeader();
          });
          std::lock_guard lock(impl.mu);
          --impl.lookups;
          impl.cv.notify_all();
        },
        nullptr);
  }

 private:
  // Whether the client end of the connection belongs to this process's
  // user; unknown counts as another user.
  bool PeerIsOwnUser(const tcp::endpoint& local, const tcp::endpoint& peer) {
    if (!local.address().is_v4() || !peer.address().is_v4()) return false;
    const uint32_t server_addr = htonl(local.address().to_v4().to_uint());
    const uint32_t client_addr = htonl(peer.address().to_v4().to_uint());
    std::optional<uid_t> uid = impl_.PeerUID(server_addr, local.port(), client_addr, peer.port());
    return uid && *uid == ::geteuid();
  }
  void SetIdle(bool idle) {
    std::lock_guard lock(impl_.mu);
    if (!idle) {
      impl_.idle_closers.erase(this);
      return;
    }
    std::weak_ptr<Session> weak = shared_from_this();
    impl_.idle_closers[this] = [weak] {
      if (auto s = weak.lock()) s->stream_.socket().close();
    };
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->body_limit(boost::none);  // the limit applies once the header is checked
    stream_.expires_after(first_ ? std::chrono::duration_cast<std::chrono::seconds>(kHeaderTimeout) : kIdleTimeout);
    SetIdle(!first_);
    http::async_read_header(stream_, buf_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    SetIdle(false);
    first_ = false;
    if (ec) return Close();
    auto& req = parser_->get();
    if (req.count(http::field::host) > 1) {
      return Plain(http::status::bad_request, "400 Bad Request: too many Host headers", true);
    }
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    if (path != "/rpc") return Plain(http::status::not_found, "404 page not found\n", true);
    if (req.method() != http::verb::post) return Plain(http::status::method_not_allowed, "method not allowed\n", true);
    auto host = req.find(http::field::host);
    if (host == req.end() || !IsLoopbackHost(std::string_view(host->value().data(), host->value().size()))) {
      return Plain(http::status::forbidden, "forbidden host\n", true);
    }
    if (auto origin = req.find(http::field::origin); origin != req.end()) {
      if (!IsAllowedOrigin(std::string_view(origin->value().data(), origin->value().size()))) {
        return Plain(http::status::forbidden, "forbidden origin\n", true);
      }
    }
    if (!own_user_) return Plain(http::status::forbidden, "forbidden peer\n", true);
    std::string ct;
    if (auto it = req.find(http::field::content_type); it != req.end()) ct = std::string(it->value());
    ct = Lower(base::TrimSpace(std::string_view(ct).substr(0, ct.find(';'))));
    if (ct != "application/json") {
      return Plain(http::status::unsupported_media_type, "content type must be application/json\n", true);
    }
    if (auto len = parser_->content_length(); len && *len > kMaxBody) return BadBody();
    parser_->body_limit(kMaxBody);
    stream_.expires_after(kReadTimeout);
    http::async_read(stream_, buf_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
  }

  void OnBody(beast::error_code ec) {
    if (ec) return BadBody();
    RPCReply reply = impl_.Handle(parser_->get().body());
    stop_ = reply.stop;
    stop_reason_ = std::move(reply.stop_reason);
    res_ = {};
    res_.body() = std::move(reply.body);
    Write("application/json", !parser_->get().keep_alive());
  }

  // Too long or unreadable: answer, then close the connection.
  void BadBody() {
    res_ = {};
    res_.body() = ReplyText("null", nullptr, -32700, "invalid request body");
    Write("application/json", true);
  }

  void Plain(http::status status, std::string body, bool close) {
    res_ = {};
    res_.result(status);
    res_.body() = std::move(body);
    Write("text/plain; charset=utf-8", close);
  }

  void Write(const char* content_type, bool close) {
    {
      std::lock_guard lock(impl_.mu);
      if (impl_.closing) close = true;
    }
    close_ = close;
    res_.version(11);
    if (res_.result_int() == 0) res_.result(http::status::ok);
    res_.set(http::field::content_type, content_type);
    res_.keep_alive(!close);
    res_.prepare_payload();
    stream_.expires_never();
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) { self->OnWrite(ec); });
  }

  void OnWrite(beast::error_code ec) {
    // An accepted stop has already moved the status to "stopping"; it is
    // carried out even when the caller is gone and the answer was lost.
    if (stop_) {
      stop_ = false;
      impl_.RunStop(stop_reason_);
    }
    if (ec) return Close();
    if (close_) return Linger();
    ReadHeader();
  }

  // Closes after the peer has read the answer: stop sending, drop what it
  // still sends for a short while, then close.
  void Linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(2));
    stream_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->Linger();
    });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  Server::Impl& impl_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  bool own_user_ = false;
  bool first_ = true;
  bool close_ = false;
  bool stop_ = false;
  std::string stop_reason_;
  char drain_[4096];
};

}  // namespace

void Server::Impl::Accept() {
  // The client's address comes from the accept itself, so it is known even
  // when the client has already gone.
  acceptor->async_accept(accept_peer, [this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // closed
    std::make_shared<Session>(std::move(socket), *this)->Start(acceptor->local_endpoint(ec), accept_peer);
    Accept();
  });
}

Server::Server(ServerConfig cfg) : cfg_(std::move(cfg)), impl_(std::make_unique<Impl>(this)) {
  if (!cfg_.state) cfg_.state = NewState();
}

Server::~Server() { (void)Close(); }

base::Error Server::Listen() {
  boost::system::error_code ec;
  tcp::acceptor acc(impl_->ioc);
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(cfg_.port));
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Errorf("control listen: {}", base::NewError("listen tcp " + ep.address().to_string() + ":" +
                                                                   std::to_string(cfg_.port) + ": " + ec.message()));
  port_ = acc.local_endpoint().port();
  impl_->acceptor.emplace(std::move(acc));
  return {};
}

base::Error Server::Publish() {
  if (!impl_->acceptor) return base::NewError("control listener is not initialized");
  if (base::Error err = WriteRuntime(cfg_.runtime_file, Runtime{port_})) {
    return base::Errorf("publish control runtime: {}", err);
  }
  served_ = true;
  impl_->Accept();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
  return {};
}

base::Error Server::Shutdown(const base::Context& ctx) {
  base::Error first;
  std::call_once(shutdown_once_, [&] {
    if (served_) {
      {
        std::lock_guard lock(impl_->mu);
        impl_->closing = true;
      }
      asio::post(impl_->ioc, [this] {
        boost::system::error_code ec;
        if (impl_->acceptor) impl_->acceptor->close(ec);
        std::lock_guard lock(impl_->mu);
        for (auto& [_, close] : impl_->idle_closers) close();
      });
      std::unique_lock lock(impl_->mu);
      bool drained = base::WaitUntil(ctx, impl_->cv, lock, [&] { return impl_->active == 0; });
      lock.unlock();
      if (!drained) first = ctx.Err();
      impl_->ioc.stop();
      if (impl_->thread.joinable()) impl_->thread.join();
      // The posted close may not have run before the stop.
      boost::system::error_code ec;
      if (impl_->acceptor) impl_->acceptor->close(ec);
    } else if (impl_->acceptor) {
      boost::system::error_code ec;
      impl_->acceptor->close(ec);
    }
    base::Result<Runtime> rt = ReadRuntime(cfg_.runtime_file);
    if (!rt.ok()) {
      if (base::ErrnoOf(rt.error()) != ENOENT && !first) first = rt.error();
    } else if (rt->port == port_) {
      if (base::Error err = ClearRuntime(cfg_.runtime_file); err && !first) first = err;
    }
  });
  return first;
}

std::string Server::HandleBody(std::string_view body) { return impl_->Handle(body).body; }

base::Error Server::Close() {
  {
    // A lookup still running refers to the server; it ends quickly.
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return impl_->lookups == 0; });
  }
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->acceptor) {
    boost::system::error_code ec;
    impl_->acceptor->close(ec);
  }
  return {};
}

}  // namespace orveldaemon::control
