// The engine's websocket client over Boost.Beast: one I/O thread for every
// connection of the process, each connection a coroutine on it. Delegate
// calls go through the delegates' executors as runnables; a runnable checks,
// under the client's call lock, that its delegate is still attached, so
// RemoveDelegate waits for a call under way and none starts after it.
//
// The test hook (testhooks.h) replaces the network with scripted
// connections and records the callers' calls.
#include <arpa/inet.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/container/small_vector.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/halvane/internal.h"
#include "platform/halvane/testhooks.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// Plain values filled by the setters below. WsClient::Config copies the whole struct, so the
// caller may change or destroy its object once ConfigConnection has returned.
struct Cronet_WSClientConnectionParams {
  // Config takes the first entry as the connection's address; later entries are copied but not
  // tried.
  std::vector<std::string> urls;
  std::vector<std::string> headers;  // flat: name, value, name, value, ...
  int32_t mode = 0;
  int32_t load_flags = 0;
  // Zero or less selects 30000 ms in NetConnection::Run.
  int32_t timeout_ms = 0;
  bool ignore_offline_state = false;
  bool shared_connection = false;
};

// A callback left null is skipped by WsClient's EmitState, EmitError and similar helpers. The
// null_* script steps call theirs without that check.
struct Cronet_WSClientDelegate {
  Cronet_WSClientDelegate_OnConnectionStateChangedFunc on_state = nullptr;
  Cronet_WSClientDelegate_OnConnectionErrorFunc on_error = nullptr;
  Cronet_WSClientDelegate_OnMessageReceivedFunc on_message = nullptr;
  Cronet_WSClientDelegate_OnFeedbackLogFunc on_feedback = nullptr;
  Cronet_WSClientDelegate_OnTrafficChangedFunc on_traffic = nullptr;
  Cronet_ClientContext context = nullptr;
};

namespace platform::halvane {
namespace {

// ---- The test hook's state ----

class ScriptedConnection;
// The mutex guards the containers and strings; the atomics are read and changed without it.
struct WsHookState {
  std::mutex mu;
  // From the first reset or script on; read without the lock by calls made
  // on every message.
  std::atomic<bool> recording{false};
  // Weak, so a script paused at "hold" does not keep its connection alive. Oldest first, the order
  // in which HalvaneTest_ws_resume takes them.
  std::deque<std::weak_ptr<ScriptedConnection>> held;
  std::string calls;
  // The copy handed out by HalvaneTest_ws_calls. Calls recorded later grow `calls` and leave this
  // text, and the pointer into it, alone.
  std::string scratch;
  std::deque<std::string> scripts;
  // One count for three kinds of object: clients, delegates and parameter objects.
  std::atomic<int64_t> live{0};
  std::atomic<int64_t> connections{0};
};
WsHookState& Hook() {
  static auto* s = new WsHookState;  // outlives every client
  return *s;
}
// Counts a network connection from its construction until the last of its
// members (socket, TLS state) is gone: declared first, destroyed last.
struct ConnectionCount {
  ConnectionCount() { ++Hook().connections; }
  ~ConnectionCount() { --Hook().connections; }
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;
};
bool Recording() { return Hook().recording.load(std::memory_order_acquire); }
// Returns before touching the mutex when no test has switched recording on, so ordinary callers do
// not contend for it.
void Call(std::string_view line) {
  if (!Recording()) return;
  std::lock_guard l(Hook().mu);
  Hook().calls.append(line).append("\n");
}
// No script queued is nullopt. A queued empty script is still a script: it replaces the network
// and plays no steps.
std::optional<std::string> TakeScript() {
  std::lock_guard l(Hook().mu);
  if (Hook().scripts.empty()) return std::nullopt;
  std::string s = std::move(Hook().scripts.front());
  Hook().scripts.pop_front();
  return s;
}
std::string Hex(const void* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Unsigned, so that a byte of 0x80 or more gives an index from 0 to 15. The bytes 0x0a 0xff
  // become "0aff".
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// The I/O thread below outlives main, and a connection may still be torn
// down there while the process exits. OpenSSL's clean-up at exit would free
// its shared state under it, so OpenSSL is told, as this library loads and
// before anything has initialised it, to leave that state to the end of
// the process.
[[gnu::constructor]] void KeepOpenSSLUntilTheProcessEnds() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

// The I/O thread of every websocket connection; it lives as long as the
// process.
asio::io_context& Io() {
  // The initialiser runs once, on first use, even when several threads arrive together. The
  // context is never deleted, because the detached thread goes on using it.
  static asio::io_context* io = [] {
    // The hint of 1 says that one thread runs this context. The connections rely on that: their
    // handlers never overlap, so most of their fields need no lock.
    auto* ctx = new asio::io_context(1);
    // Without the guard run() would return as soon as no connection had work pending, and later
    // connections would never progress.
    static auto* guard = new asio::executor_work_guard<asio::io_context::executor_type>(ctx->get_executor());
    (void)guard;
    std::thread([ctx] {
      pthread_setname_np(pthread_self(), "halvane-ws");
      ctx->run();
    }).detach();
    return ctx;
  }();
  return *io;
}

// The runnable passes to the executor, which runs and destroys it. std::function needs a copyable
// body, so callers capture shared pointers instead of move-only values.
void PostRunnable(Cronet_ExecutorPtr executor, std::function<void()> body) {
  auto* r = new Cronet_Runnable;
  r->body = std::move(body);
  Cronet_Executor_Execute(executor, r);
}

struct Url {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;  // path and query
  std::string host_header;
};
std::optional<Url> ParseUrl(const std::string& url) {
  Url u;
  size_t rest;
  if (url.rfind("ws://", 0) == 0) {
    rest = 5;
  } else if (url.rfind("wss://", 0) == 0) {
    u.tls = true;
    rest = 6;
  } else {
    return std::nullopt;
  }
  // A query may follow the authority directly, so '?' ends it as well as '/'.
  size_t slash = url.find_first_of("/?", rest);
  std::string authority = url.substr(rest, slash == std::string::npos ? std::string::npos : slash - rest);
  u.target = slash == std::string::npos ? "/" : url.substr(slash);
  // An HTTP request target has to begin with a slash.
  if (u.target[0] == '?') u.target = "/" + u.target;
  // User information before the host ("user@host") is refused, not stripped.
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
  u.host_header = authority;
  // Brackets are handled before the search for a colon, since an IPv6 address contains colons
  // itself.
  if (authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      u.port = authority.substr(close + 2);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string::npos) {
    u.host = authority.substr(0, colon);
    u.port = authority.substr(colon + 1);
  } else {
    u.host = authority;
  }
  if (u.host.empty()) return std::nullopt;
  if (u.port.empty()) u.port = u.tls ? "443" : "80";
  // The resolver would accept service names such as "http" too; only digits are let through to it.
  for (char c : u.port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return u;
}

// Tells addresses from names for the TLS server name, which may carry only a DNS name.
bool IsIpLiteral(const std::string& host) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

class WsConnection;

// The shared state of one Cronet_WSClient.
class WsClient : public std::enable_shared_from_this<WsClient> {
 public:
  WsClient() {
    // Ids are unique in the process and start at 1; on_traffic_changed passes them to the
    // delegate.
    static std::atomic<int64_t> next{1};
    id_ = next++;
  }

  // Posts one delegate call to every attached delegate, in order.
  template <class Fn>
  void Emit(Fn fn) {
    // Held while posting, so that a delegate removed meanwhile has its
    // executor kept alive until the post is done (its owner may destroy it as
    // soon as RemoveDelegate returns).
    std::lock_guard post(post_mu_);
    boost::container::small_vector<std::pair<Cronet_WSClientDelegatePtr, Cronet_ExecutorPtr>, 2> targets;
    {
      std::lock_guard l(mu_);
      // Copied so that mu_ is free while the executors are called. An executor that runs its task
      // inline comes straight back into Deliver, which locks mu_.
      targets.assign(delegates_.begin(), delegates_.end());
    }
    if (targets.empty()) return;
    // One shared call for all delegates: a runnable is one allocation for
    // its body and one for itself.
    auto call = std::make_shared<const Fn>(std::move(fn));
    // Each posted runnable holds the client, so it can still be delivered after the caller has
    // destroyed its handle.
    auto self = shared_from_this();
    for (auto& [d, ex] : targets) {
      auto delegate = d;  // a lambda cannot capture a structured binding (clang 14)
      // The raw delegate pointer may be stale when the runnable runs. Deliver compares it with the
      // attached list before anything reads through it.
      PostRunnable(ex, [self, delegate, call] { self->Deliver(delegate, *call); });
    }
  }
  void EmitState(int32_t state) {
    // The closure carries its own copy of the url, because the runnable runs later on another
    // thread. The delegate gets a pointer into that copy, good for the length of the call.
    Emit([state, url = url_](Cronet_WSClientDelegatePtr d) {
      if (d->on_state) d->on_state(d, state, url.c_str());
    });
  }
  void EmitError(int32_t state, const std::string& msg) {
    Emit([state, url = url_, msg](Cronet_WSClientDelegatePtr d) {
      if (d->on_error) d->on_error(d, state, url.c_str(), msg.c_str());
    });
  }
  // The bytes are moved in: the read buffer is not copied again.
  void EmitMessage(std::string bytes) {
    Emit([data = std::move(bytes)](Cronet_WSClientDelegatePtr d) {
      if (d->on_message) d->on_message(d, data.data(), data.size());
    });
  }
  // A received message and the traffic counters after it, in one runnable
  // per delegate: the executor's thread wakes once for the two calls.
  void EmitMessageAndTraffic(std::string bytes, uint32_t sent, uint32_t received) {
    Emit([data = std::move(bytes), id = id_, sent, received](Cronet_WSClientDelegatePtr d) {
      if (d->on_message) d->on_message(d, data.data(), data.size());
      if (d->on_traffic) d->on_traffic(d, id, sent, received);
    });
  }
  void EmitFeedback(const std::string& text) {
    Emit([text](Cronet_WSClientDelegatePtr d) {
      if (d->on_feedback) d->on_feedback(d, text.c_str());
    });
  }
  void EmitTraffic(uint32_t sent, uint32_t received) {
    Emit([id = id_, sent, received](Cronet_WSClientDelegatePtr d) {
      if (d->on_traffic) d->on_traffic(d, id, sent, received);
    });
  }

  // Duplicates are not merged: a delegate added twice gets two calls per event, and one
  // RemoveDelegate drops both entries.
  void AddDelegate(Cronet_WSClientDelegatePtr d, Cronet_ExecutorPtr ex) {
    std::lock_guard l(mu_);
    delegates_.emplace_back(d, ex);
  }
  // Works in three steps: wait for a delegate call under way, erase the entry, then wait for a
  // post under way. Runnables already queued stay queued and find in Deliver that their delegate
  // is gone.
  void RemoveDelegate(Cronet_WSClientDelegatePtr d) {
    // Inside a delegate call on this thread the call lock is ours already.
    std::unique_lock<std::mutex> call(call_mu_, std::defer_lock);
    // If on_message removes its own delegate, Deliver already holds call_mu_ on this thread, and
    // locking it again would deadlock. calling_ equals this thread's id only in that case, so the
    // comparison is reliable although call_mu_ is not held.
    if (calling_.load() != std::this_thread::get_id()) call.lock();
    {
      std::lock_guard l(mu_);
      std::erase_if(delegates_, [d](const auto& e) { return e.first == d; });
    }
    // Released before post_mu_ is taken. With an inline executor Emit holds post_mu_ and then
    // wants call_mu_; holding them here in the opposite order could deadlock.
    if (call.owns_lock()) call.unlock();
    // Waits out a post to its executor that began before the removal.
    std::lock_guard post(post_mu_);
  }

  // May be repeated until the start, the last call winning. It is refused afterwards because the
  // running connection reads url_ and params_ without the lock.
  Cronet_RESULT Config(const Cronet_WSClientConnectionParams& p) {
    std::lock_guard l(mu_);
    if (started_) return Cronet_RESULT_ILLEGAL_STATE;
    params_ = p;
    // An empty list is accepted here. Unless a script is queued, Start then reports an invalid url
    // through the delegates.
    url_ = p.urls.empty() ? std::string() : p.urls.front();
    configured_ = true;
    return Cronet_RESULT_SUCCESS;
  }
  Cronet_RESULT Start();
  void Stop();
  // Stops the connection and lets go of it (the client is being destroyed).
  void Release();
  Cronet_RESULT Send(std::shared_ptr<const std::string> payload);
  void SetMode(int32_t mode) {
    std::lock_guard l(mu_);
    mode_ = mode;
  }

  int64_t id() const { return id_; }
  const std::string& url() const { return url_; }  // fixed once started
  const Cronet_WSClientConnectionParams& params() const { return params_; }

 private:
  template <class Fn>
  void Deliver(Cronet_WSClientDelegatePtr d, const Fn& fn) {
    // Held through the callback, so calls of one client never overlap, even when its delegates use
    // different executors.
    std::lock_guard call(call_mu_);
    {
      std::lock_guard l(mu_);
      // Checked when the runnable runs and not when it was posted, as the delegate may have been
      // removed in between.
      bool attached = false;
      for (auto& e : delegates_) attached = attached || e.first == d;
      if (!attached) return;
    }
    // mu_ is free again by now, so the callback can call back into the client. The thread id lets
    // RemoveDelegate recognise such a call.
    calling_.store(std::this_thread::get_id());
    fn(d);
    // A default id matches no running thread.
    calling_.store(std::thread::id());
  }

  int64_t id_;
  std::mutex call_mu_;  // held across each delegate call
  // The thread inside a delegate call, or the default id when there is none. Written only with
  // call_mu_ held.
  std::atomic<std::thread::id> calling_{};
  // Held across posting to the delegates' executors; recursive for an
  // executor that runs its task inline, whose delegate may remove itself.
  std::recursive_mutex post_mu_;
  // Guards the fields below. It is not recursive, and Emit takes it, so no event may be emitted
  // while it is held.
  std::mutex mu_;
  std::vector<std::pair<Cronet_WSClientDelegatePtr, Cronet_ExecutorPtr>> delegates_;
  Cronet_WSClientConnectionParams params_;
  std::string url_;
  int32_t mode_ = 0;
  bool configured_ = false;
  bool started_ = false;
  // The connection holds the client as well, which makes a cycle; Release breaks it by moving this
  // pointer out.
  std::shared_ptr<WsConnection> conn_;
};

// One started connection: over the network or from a script.
class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  virtual ~WsConnection() = default;
  // Called once, with the client's mutex free, since an implementation may emit events at once.
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // The payload is the caller's copy, shared with the write under way.
  virtual Cronet_RESULT Send(std::shared_ptr<const std::string> payload) = 0;
};

namespace {

using PlainWs = bws::stream<tcp::socket>;
using TlsWs = bws::stream<ssl::stream<tcp::socket>>;

// The read buffer a connection keeps between messages at most.
constexpr size_t kKeptReadBuffer = 64 * 1024;

// The raw socket under the websocket layer, and under TLS where there is one. It lets the one Run
// template connect and close both kinds.
tcp::socket& Lowest(PlainWs& ws) { return ws.next_layer(); }
tcp::socket& Lowest(TlsWs& ws) { return ws.next_layer().next_layer(); }

// Start, Stop and Send may be called from any thread and hand their work to the I/O thread. Run
// drives the connection there, from name lookup to the final state event.
class NetConnection final : public WsConnection {
 public:
  NetConnection(std::shared_ptr<WsClient> client, Url url)
      : client_(std::move(client)), url_(std::move(url)), timer_(Io()) {}

  void Start() override {
    auto self = std::static_pointer_cast<NetConnection>(shared_from_this());
    if (url_.tls) {
      tls_ = std::make_unique<ssl::context>(ssl::context::tls_client);
      // Without this a client context would accept any certificate chain.
      tls_->set_verify_mode(ssl::verify_peer);
      // Roots from the hook replace the system's default ones; they are not added to them.
      std::string pem = hooks::NewestTrustRoots();
      error_code ec;
      if (pem.empty()) {
        tls_->set_default_verify_paths(ec);
      } else {
        tls_->add_certificate_authority(asio::buffer(pem), ec);
      }
      asio::co_spawn(Io(), self->Run(std::make_shared<TlsWs>(Io(), *tls_)), asio::detached);
    } else {
      asio::co_spawn(Io(), self->Run(std::make_shared<PlainWs>(Io())), asio::detached);
    }
  }

  // Returns before the connection has ended; the delegates learn of the end from state 5. A second
  // stop does nothing.
  void Stop() override {
    auto self = std::static_pointer_cast<NetConnection>(shared_from_this());
    asio::post(Io(), [self] {
      if (self->stopping_) return;
      self->stopping_ = true;
      // Empty until Run has begun and again after it has finished. In the first case Run sees
      // stopping_ at its start.
      if (self->close_) self->close_();
    });
  }

  // Success means that the payload was accepted for the queue, not that it was written. ended_ is
  // the one piece of connection state read off the I/O thread, hence its lock.
  Cronet_RESULT Send(std::shared_ptr<const std::string> payload) override {
    auto self = std::static_pointer_cast<NetConnection>(shared_from_this());
    {
      std::lock_guard l(mu_);
      if (ended_) return Cronet_RESULT_ILLEGAL_STATE;
    }
    asio::post(Io(), [self, data = std::move(payload)]() mutable {
      if (self->stopping_) return;  // sent after the stop: the close frame may be out
      self->out_.push_back(std::move(data));
      // Before the connection is open there is no pump_: the payload waits in out_ until Run calls
      // pump_ for the first time.
      if (self->pump_) self->pump_();
    });
    return Cronet_RESULT_SUCCESS;
  }

 private:
  // The whole life of one connection. The states it emits are 1 at the start, 2 for the TLS
  // handshake, 3 for the websocket handshake, 4 once open, then 5 for an end by stop or close, or
  // 6 for a failure. Each wait may let a Stop in, so stopping_ is checked again after every step
  // of the opening.
  template <class Ws>
  asio::awaitable<void> Run(std::shared_ptr<Ws> ws) {
    auto self = shared_from_this();  // alive while the coroutine runs
    const std::string url = client_->url();
    // A reference is enough, as Config refuses changes once the client has started.
    const auto& params = client_->params();
    error_code ec;
    // The phase reached so far; an error is reported with this number.
    int32_t state = 1;
    // Shared with the timer's handler, which can still run after this coroutine's frame is gone.
    auto timed_out = std::make_shared<bool>(false);
    // Until open, ending means closing the socket; once open, a close frame.
    close_ = [ws] {
      error_code ignored;
      // Closing the socket makes the pending operation complete with an error, which resumes the
      // coroutine and lets it finish.
      Lowest(*ws).close(ignored);
    };
    auto finish = [&](std::optional<std::string> failure) {
      // Dropping both functions releases their hold on the stream and turns Stop or Send tasks
      // still queued into no-ops.
      close_ = nullptr;
      pump_ = nullptr;
      {
        std::lock_guard l(mu_);
        // Set before the last events go out, so a delegate that answers them with a send gets
        // ILLEGAL_STATE.
        ended_ = true;
      }
      // After a stop the error is only the result of our own closing, so the failure text is
      // dropped and the end counts as orderly.
      if (failure && !stopping_) {
        client_->EmitError(state, *failure);
        client_->EmitFeedback("failed " + *failure);
        client_->EmitState(6);
      } else {
        client_->EmitState(5);
      }
    };
    // The stop came before the coroutine first ran: the delegates get state 5 with no state 1
    // before it.
    if (stopping_) {
      finish(std::nullopt);
      co_return;
    }
    client_->EmitState(1);
    client_->EmitFeedback("connecting " + url);
    // One deadline for lookup, connect and both handshakes together: a timeout_ms of 5000 allows
    // five seconds in all, not per step.
    timer_.expires_after(std::chrono::milliseconds(params.timeout_ms > 0 ? params.timeout_ms : 30000));
    timer_.async_wait([timed_out, ws](error_code e) {
      // An error here means that the timer was cancelled or set anew, not that it expired.
      if (e) return;
      *timed_out = true;
      error_code ignored;
      Lowest(*ws).close(ignored);
    });
    auto failed = [&](const std::string& what) -> std::string {
      // A timeout shows up in ec as the error of the closed socket; this gives the real cause
      // instead. ec is captured by reference, so the text is that of the latest step.
      if (*timed_out) return "timed out";
      return what + ": " + ec.message();
    };

    tcp::resolver resolver(Io());
    // redirect_error puts a failure in ec; without it the co_await would throw out of the
    // coroutine.
    auto endpoints = co_await resolver.async_resolve(url_.host, url_.port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || stopping_) {
      timer_.cancel();
      finish(failed("name not resolved"));
      co_return;
    }
    // Tries the resolved addresses in turn until one accepts.
    co_await asio::async_connect(Lowest(*ws), endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || stopping_) {
      timer_.cancel();
      finish(failed("connect failed"));
      co_return;
    }
    {
      // Messages go out as they are written, as in browsers' engines.
      error_code ignored;
      Lowest(*ws).set_option(tcp::no_delay(true), ignored);
    }
    // Decided at compile time, because the plain stream has no TLS layer for this code to name.
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      state = 2;
      client_->EmitState(2);
      auto& stream = ws->next_layer();
      // Lets a server with several names on one address pick the right certificate; it must be set
      // before the handshake.
      if (!IsIpLiteral(url_.host)) SSL_set_tlsext_host_name(stream.native_handle(), url_.host.c_str());
      // verify_peer alone checks only the chain. This also requires the certificate to be issued
      // for the host in the url.
      stream.set_verify_callback(ssl::host_name_verification(url_.host));
      co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || stopping_) {
        timer_.cancel();
        finish(failed("TLS handshake failed"));
        co_return;
      }
    }
    state = 3;
    client_->EmitState(3);
    std::vector<std::string> headers = params.headers;
    ws->set_option(bws::stream_base::decorator([headers](bws::request_type& req) {
      // Pairs of name and value; a last name without a value is left out: with three entries only
      // i = 0 passes the test. insert keeps repeated names as separate headers.
      for (size_t i = 0; i + 1 < headers.size(); i += 2) req.insert(headers[i], headers[i + 1]);
    }));
    bws::response_type res;
    co_await ws->async_handshake(res, url_.host_header, url_.target, asio::redirect_error(asio::use_awaitable, ec));
    // The deadline covers the opening only; an open connection may stay idle for any length of
    // time.
    timer_.cancel();
    if (ec || stopping_) {
      // The server did answer, but with a status other than 101, so the status is more useful than
      // the error text: a 403 reads "handshake declined: HTTP 403".
      if (ec == bws::error::upgrade_declined && !*timed_out) {
        finish("handshake declined: HTTP " + std::to_string(res.result_int()));
      } else {
        finish(failed("websocket handshake failed"));
      }
      co_return;
    }
    state = 4;
    // Beast sends text frames by default, and those must hold valid UTF-8.
    ws->binary(true);
    client_->EmitState(4);
    client_->EmitFeedback("connected " + url);

    // A peer that never reads or never answers the close frame loses the
    // socket after a while.
    auto cut_after = [this, ws](std::chrono::seconds d) {
      // Setting a new expiry cancels the earlier wait, whose handler then returns on its error.
      // Each call thus replaces the time limit before it.
      timer_.expires_after(d);
      timer_.async_wait([ws](error_code e) {
        if (e) return;
        error_code ignored;
        Lowest(*ws).close(ignored);
      });
    };
    // The close frame goes out once the payloads queued before the stop are
    // written.
    pump_ = [this, ws, cut_after] {
      // Beast allows one write at a time on a stream. With A and B queued, A is written first, and
      // its completion handler calls pump_ again for B.
      if (writing_) return;
      if (out_.empty()) {
        // Reached only with an empty queue and no write under way. close_sent_ keeps a later call
        // from starting a second close.
        if (close_wanted_ && !close_sent_) {
          close_sent_ = true;
          ws->async_close(bws::close_code::normal, [ws](error_code) {});
          cut_after(std::chrono::seconds(2));
        }
        return;
      }
      writing_ = true;
      std::shared_ptr<const std::string> msg = std::move(out_.front());
      out_.pop_front();
      auto self = shared_from_this();
      // The handler holds msg because the buffer only points at its bytes, which must last until
      // the write completes.
      ws->async_write(asio::buffer(*msg), [this, self, msg](error_code e, size_t) {
        writing_ = false;
        // Nothing more is written after a failure; ending the connection is left to the read loop.
        if (e) return;
        // Counts payload bytes without frame headers, since the connection began: payloads of 10
        // and 5 bytes report 10, then 15.
        sent_ += static_cast<uint32_t>(msg->size());
        client_->EmitTraffic(sent_, received_);
        // finish may have cleared pump_ while this write was under way.
        if (pump_) pump_();
      });
    };
    // Replaces the function that cut the socket: from here on a stop lets the queue drain and
    // closes with a handshake.
    close_ = [this, cut_after] {
      close_wanted_ = true;
      cut_after(std::chrono::seconds(2));  // for the queued writes; the close frame gets its own
      if (pump_) pump_();
    };
    if (stopping_) close_();
    // Sends what was queued while the connection was still opening.
    pump_();
    // One read buffer for the connection; each message leaves it as the
    // one copy the delegate calls share.
    beast::flat_buffer buf;
    for (;;) {
      // Completes with a whole message, however many frames it came in. Beast also answers pings
      // and the peer's close frame during a read, so one has to be pending while the connection is
      // open.
      co_await ws->async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // Counted before the event, so the traffic figures delivered with a message include that
      // message.
      received_ += static_cast<uint32_t>(buf.size());
      auto bytes = buf.data();
      client_->EmitMessageAndTraffic(std::string(static_cast<const char*>(bytes.data()), bytes.size()), sent_,
                                     received_);
      // async_read appends to the buffer; left uncleared, the next message would start with this
      // one's bytes.
      buf.clear();
      if (buf.capacity() > kKeptReadBuffer) buf.shrink_to_fit();  // not held after a large message
    }
    timer_.cancel();
    // The closing handshake was completed, whichever side began it: not an error, so it ends in
    // state 5.
    if (ec == bws::error::closed) {
      client_->EmitFeedback("closed " + std::to_string(ws->reason().code) + " " + std::string(ws->reason().reason.data(), ws->reason().reason.size()));
      finish(std::nullopt);
    } else {
      // Any other end of the read. If a stop caused it, finish ignores the text and reports state
      // 5.
      finish(failed("connection lost"));
    }
    error_code ignored;
    Lowest(*ws).close(ignored);
  }

  ConnectionCount count_;
  std::shared_ptr<WsClient> client_;
  Url url_;
  std::unique_ptr<ssl::context> tls_;
  asio::steady_timer timer_;
  // I/O thread only:
  bool stopping_ = false;
  bool writing_ = false;
  bool close_wanted_ = false;  // once open: close after the queued writes
  bool close_sent_ = false;
  // How to end the connection in its present phase; empty before Run and after finish.
  std::function<void()> close_;
  // Set only while the connection is open: writes the next payload, or the close frame when one is
  // due.
  std::function<void()> pump_;
  std::deque<std::shared_ptr<const std::string>> out_;
  uint32_t sent_ = 0;
  uint32_t received_ = 0;
  std::mutex mu_;
  bool ended_ = false;  // guarded by mu_
};

// A connection that plays a test script.
class ScriptedConnection final : public WsConnection {
 public:
  ScriptedConnection(std::shared_ptr<WsClient> client, std::string script)
      : client_(std::move(client)), script_(std::move(script)) {}

  void Start() override { PlayFrom(0); }
  // Plays the steps after a "hold".
  void Resume() { PlayFrom(held_at_); }
  // Emits state 5 once. States played by the script do not set ended_, so a stop after a scripted
  // "state 6" still adds a state 5.
  void Stop() override {
    std::lock_guard l(mu_);
    if (ended_) return;
    ended_ = true;
    client_->EmitState(5);
  }
  Cronet_RESULT Send(std::shared_ptr<const std::string> payload) override {
    std::lock_guard l(mu_);
    if (ended_) return Cronet_RESULT_ILLEGAL_STATE;
    // The payload comes back as a message alone, without the traffic event that a network
    // connection adds.
    if (echo_) client_->EmitMessage(*payload);
    return Cronet_RESULT_SUCCESS;
  }

 private:
  // Splits a step at its first space: "error 3 no route" gives op "error" and arg "3 no route",
  // which becomes state 3 with the text "no route". An unknown op is ignored. The numeric steps
  // need a number, as std::stoi throws without one.
  void Play(const std::string& line) {
    size_t sp = line.find(' ');
    std::string op = line.substr(0, sp);
    std::string arg = sp == std::string::npos ? std::string() : line.substr(sp + 1);
    const std::string url = client_->url();
    if (op == "state") {
      client_->EmitState(std::stoi(arg));
    } else if (op == "message") {
      client_->EmitMessage(arg);
    } else if (op == "error") {
      size_t s2 = arg.find(' ');
      client_->EmitError(std::stoi(arg.substr(0, s2)), s2 == std::string::npos ? "" : arg.substr(s2 + 1));
    } else if (op == "feedback") {
      client_->EmitFeedback(arg);
    } else if (op == "traffic") {
      size_t s2 = arg.find(' ');
      client_->EmitTraffic(static_cast<uint32_t>(std::stoul(arg.substr(0, s2))),
                           static_cast<uint32_t>(std::stoul(arg.substr(s2 + 1))));
    } else if (op == "echo") {
      std::lock_guard l(mu_);
      echo_ = true;
    } else if (op == "null_url") {
      // Goes through Emit directly because EmitState always supplies a url. The delegate must have
      // this callback set.
      client_->Emit([](Cronet_WSClientDelegatePtr d) { d->on_state(d, 1, nullptr); });
    } else if (op == "null_error") {
      client_->Emit([url](Cronet_WSClientDelegatePtr d) { d->on_error(d, 3, url.c_str(), nullptr); });
    } else if (op == "null_log") {
      client_->Emit([](Cronet_WSClientDelegatePtr d) { d->on_feedback(d, nullptr); });
    }
  }

  // With "state 1\nhold\nstate 4" the first line ends at 7, so pos becomes 8; "hold" ends at 12,
  // so held_at_ becomes 13, and Resume carries on with "state 4". A last line without a newline
  // ends at the script's size.
  void PlayFrom(size_t pos) {
    while (pos < script_.size()) {
      size_t nl = script_.find('\n', pos);
      if (nl == std::string::npos) nl = script_.size();
      std::string line = script_.substr(pos, nl - pos);
      pos = nl + 1;
      if (line == "hold") {
        // Stored before the connection is put in the held list, since another thread may resume it
        // from the moment it is there.
        held_at_ = pos;
        std::lock_guard l(Hook().mu);
        Hook().held.push_back(std::static_pointer_cast<ScriptedConnection>(shared_from_this()));
        return;
      }
      Play(line);
    }
  }

  std::shared_ptr<WsClient> client_;
  std::string script_;
  size_t held_at_ = 0;
  std::mutex mu_;
  bool echo_ = false;
  bool ended_ = false;
};

}  // namespace

// Works once per client, and only after Config. A url that cannot be parsed still returns success:
// the failure arrives as error and state events, as a network failure would.
Cronet_RESULT WsClient::Start() {
  std::shared_ptr<WsConnection> conn;
  {
    std::lock_guard l(mu_);
    if (started_ || !configured_) return Cronet_RESULT_ILLEGAL_STATE;
    started_ = true;
    // A queued script is taken before the url is looked at, so a scripted test may use any url
    // text.
    if (auto script = TakeScript()) {
      conn = std::make_shared<ScriptedConnection>(shared_from_this(), std::move(*script));
    } else if (auto u = ParseUrl(url_)) {
      conn = std::make_shared<NetConnection>(shared_from_this(), std::move(*u));
    }
    conn_ = conn;
  }
  if (!conn) {
    // State 0, as no phase of a connection had begun. Emitted after the lock is released, because
    // Emit locks mu_ itself.
    EmitError(0, "invalid url");
    EmitState(6);
    return Cronet_RESULT_SUCCESS;
  }
  conn->Start();
  return Cronet_RESULT_SUCCESS;
}

// Does nothing before a start. conn_ is kept, so that a later Send reaches the connection and is
// refused there.
void WsClient::Stop() {
  std::shared_ptr<WsConnection> conn;
  {
    std::lock_guard l(mu_);
    conn = conn_;
  }
  if (conn) conn->Stop();
}

void WsClient::Release() {
  std::shared_ptr<WsConnection> conn;
  {
    std::lock_guard l(mu_);
    // Moved out rather than copied, so the client no longer holds the connection that holds it.
    conn = std::move(conn_);
  }
  // A running connection holds the client until it has ended.
  if (conn) conn->Stop();
}

Cronet_RESULT WsClient::Send(std::shared_ptr<const std::string> payload) {
  std::shared_ptr<WsConnection> conn;
  {
    std::lock_guard l(mu_);
    conn = conn_;
  }
  if (!conn) return Cronet_RESULT_ILLEGAL_STATE;
  return conn->Send(std::move(payload));
}

}  // namespace platform::halvane

// The handle callers own. Connections and posted runnables share impl, which can therefore outlive
// the handle.
struct Cronet_WSClient {
  std::shared_ptr<platform::halvane::WsClient> impl;
};

namespace hw = platform::halvane;
using platform::halvane::Str;

extern "C" {

Cronet_WSClientConnectionParamsPtr Cronet_WSClientConnectionParams_Create(void) {
  hw::Call("Params_Create");
  ++hw::Hook().live;
  return new Cronet_WSClientConnectionParams;
}
void Cronet_WSClientConnectionParams_Destroy(Cronet_WSClientConnectionParamsPtr self) {
  if (!self) return;
  hw::Call("Params_Destroy");
  --hw::Hook().live;
  delete self;
}
void Cronet_WSClientConnectionParams_urls_add(Cronet_WSClientConnectionParamsPtr self, Cronet_String url) {
  hw::Call("urls_add=" + Str(url));
  if (self) self->urls.push_back(Str(url));
}
void Cronet_WSClientConnectionParams_mode_set(Cronet_WSClientConnectionParamsPtr self, int32_t mode) {
  hw::Call("mode_set=" + std::to_string(mode));
  if (self) self->mode = mode;
}
// Names and values arrive by separate calls in turn: adding "x-a" and then "1" makes the header
// "x-a: 1".
void Cronet_WSClientConnectionParams_customHeaders_add(Cronet_WSClientConnectionParamsPtr self,
                                                      Cronet_String element) {
  hw::Call("customHeaders_add=" + Str(element));
  if (self) self->headers.push_back(Str(element));
}
void Cronet_WSClientConnectionParams_ignoreOfflineState_set(Cronet_WSClientConnectionParamsPtr self, bool value) {
  hw::Call(std::string("ignoreOfflineState_set=") + (value ? "true" : "false"));
  if (self) self->ignore_offline_state = value;
}
void Cronet_WSClientConnectionParams_load_flags_set(Cronet_WSClientConnectionParamsPtr self, int32_t flags) {
  hw::Call("load_flags_set=" + std::to_string(flags));
  if (self) self->load_flags = flags;
}
void Cronet_WSClientConnectionParams_timeout_set(Cronet_WSClientConnectionParamsPtr self, int32_t timeout_ms) {
  hw::Call("timeout_set=" + std::to_string(timeout_ms));
  if (self) self->timeout_ms = timeout_ms;
}
void Cronet_WSClientConnectionParams_sharedConnection_set(Cronet_WSClientConnectionParamsPtr self, bool value) {
  hw::Call(std::string("sharedConnection_set=") + (value ? "true" : "false"));
  if (self) self->shared_connection = value;
}
// The gateway identity is recorded, not acted on.
void Cronet_WSClientConnectionParams_fpid_set(Cronet_WSClientConnectionParamsPtr, int32_t value) {
  hw::Call("fpid_set=" + std::to_string(value));
}
void Cronet_WSClientConnectionParams_appId_set(Cronet_WSClientConnectionParamsPtr, int32_t value) {
  hw::Call("appId_set=" + std::to_string(value));
}
void Cronet_WSClientConnectionParams_deviceId_set(Cronet_WSClientConnectionParamsPtr, int64_t value) {
  hw::Call("deviceId_set=" + std::to_string(value));
}
void Cronet_WSClientConnectionParams_appKey_set(Cronet_WSClientConnectionParamsPtr, Cronet_String value) {
  hw::Call("appKey_set=" + Str(value));
}
void Cronet_WSClientConnectionParams_installId_set(Cronet_WSClientConnectionParamsPtr, int64_t value) {
  hw::Call("installId_set=" + std::to_string(value));
}
void Cronet_WSClientConnectionParams_appStateReportEnabled_set(Cronet_WSClientConnectionParamsPtr, bool value) {
  hw::Call(std::string("appStateReportEnabled_set=") + (value ? "true" : "false"));
}
void Cronet_WSClientConnectionParams_appVersion_set(Cronet_WSClientConnectionParamsPtr, int32_t value) {
  hw::Call("appVersion_set=" + std::to_string(value));
}

Cronet_WSClientDelegatePtr Cronet_WSClientDelegate_CreateWith(
    Cronet_WSClientDelegate_OnConnectionStateChangedFunc on_connection_state_changed,
    Cronet_WSClientDelegate_OnConnectionErrorFunc on_connection_error,
    Cronet_WSClientDelegate_OnMessageReceivedFunc on_message_received,
    Cronet_WSClientDelegate_OnFeedbackLogFunc on_feedback_log,
    Cronet_WSClientDelegate_OnTrafficChangedFunc on_traffic_changed) {
  ++hw::Hook().live;
  auto* d = new Cronet_WSClientDelegate;
  d->on_state = on_connection_state_changed;
  d->on_error = on_connection_error;
  d->on_message = on_message_received;
  d->on_feedback = on_feedback_log;
  d->on_traffic = on_traffic_changed;
  return d;
}
// The delegate must first be removed from its client: once RemoveDelegate has returned, no call
// reads it any more.
void Cronet_WSClientDelegate_Destroy(Cronet_WSClientDelegatePtr self) {
  if (!self) return;
  hw::Call("Delegate_Destroy");
  --hw::Hook().live;
  delete self;
}
// A plain write without a lock, so it belongs before AddDelegate, after which callbacks may read
// the context.
void Cronet_WSClientDelegate_SetClientContext(Cronet_WSClientDelegatePtr self, Cronet_ClientContext ctx) {
  if (self) self->context = ctx;
}
Cronet_ClientContext Cronet_WSClientDelegate_GetClientContext(Cronet_WSClientDelegatePtr self) {
  hw::Call("Delegate_GetClientContext");
  return self ? self->context : nullptr;
}

Cronet_WSClientPtr Cronet_WSClient_Create(void) {
  hw::Call("Create");
  ++hw::Hook().live;
  auto* c = new Cronet_WSClient;
  c->impl = std::make_shared<hw::WsClient>();
  return c;
}
// Does not wait for the connection to end. Delegates still attached can get further events, so
// remove them before destroying them.
void Cronet_WSClient_Destroy(Cronet_WSClientPtr self) {
  if (!self) return;
  hw::Call("Destroy");
  self->impl->Release();
  --hw::Hook().live;
  delete self;
}
Cronet_RESULT Cronet_WSClient_ConfigConnection(Cronet_WSClientPtr self, Cronet_WSClientConnectionParamsPtr params) {
  hw::Call("ConfigConnection");
  if (!self || !params) return Cronet_RESULT_NULL_POINTER;
  return self->impl->Config(*params);
}
void Cronet_WSClient_AddDelegate(Cronet_WSClientPtr self, Cronet_WSClientDelegatePtr delegate,
                                 Cronet_ExecutorPtr executor) {
  hw::Call("AddDelegate");
  if (self && delegate && executor) self->impl->AddDelegate(delegate, executor);
}
void Cronet_WSClient_RemoveDelegate(Cronet_WSClientPtr self, Cronet_WSClientDelegatePtr delegate) {
  // Recorded once done: a call under way may still read its context.
  if (self && delegate) self->impl->RemoveDelegate(delegate);
  hw::Call("RemoveDelegate");
}
void Cronet_WSClient_SetupMode(Cronet_WSClientPtr self, int32_t mode) {
  hw::Call("SetupMode=" + std::to_string(mode));
  if (self) self->impl->SetMode(mode);
}
Cronet_RESULT Cronet_WSClient_StartConnection(Cronet_WSClientPtr self) {
  hw::Call("StartConnection");
  if (!self) return Cronet_RESULT_NULL_POINTER;
  return self->impl->Start();
}
void Cronet_WSClient_StopConnection(Cronet_WSClientPtr self) {
  hw::Call("StopConnection");
  if (self) self->impl->Stop();
}
Cronet_RESULT Cronet_WSClient_AsyncSendBinary(Cronet_WSClientPtr self, const void* data, uint32_t length) {
  if (!self || (!data && length > 0)) return Cronet_RESULT_NULL_POINTER;
  // Tested here as well as in Call, to spare the hex conversion of each payload when nothing is
  // recorded.
  if (hw::Recording()) hw::Call("AsyncSendBinary=" + hw::Hex(data, length));
  // Copies the bytes, so the caller may reuse its buffer at once. The length is explicit, so zero
  // bytes inside the payload are kept.
  return self->impl->Send(std::make_shared<const std::string>(static_cast<const char*>(data), length));
}

void HalvaneTest_ws_script(const char* script) {
  std::lock_guard l(hw::Hook().mu);
  hw::Hook().recording.store(true, std::memory_order_release);
  hw::Hook().scripts.push_back(Str(script));
}
const char* HalvaneTest_ws_calls(void) {
  std::lock_guard l(hw::Hook().mu);
  hw::Hook().scratch = hw::Hook().calls;
  return hw::Hook().scratch.c_str();
}
// Forgets recorded calls, unused scripts and held connections, which then can no longer be
// resumed. The live counts stay, as their objects still exist.
void HalvaneTest_ws_reset(void) {
  std::lock_guard l(hw::Hook().mu);
  hw::Hook().recording.store(true, std::memory_order_release);
  hw::Hook().calls.clear();
  hw::Hook().scripts.clear();
  hw::Hook().held.clear();
}
int64_t HalvaneTest_ws_live_objects(void) { return hw::Hook().live.load(); }
int64_t HalvaneTest_ws_live_connections(void) { return hw::Hook().connections.load(); }
bool HalvaneTest_ws_resume(void) {
  std::shared_ptr<hw::ScriptedConnection> conn;
  {
    std::lock_guard l(hw::Hook().mu);
    // Passes over entries whose connection has been destroyed since it was held.
    while (!conn && !hw::Hook().held.empty()) {
      conn = hw::Hook().held.front().lock();
      hw::Hook().held.pop_front();
    }
  }
  if (!conn) return false;
  // Called with the hook's mutex released, because a further "hold" in the script locks it again.
  conn->Resume();
  return true;
}

}  // extern "C"
