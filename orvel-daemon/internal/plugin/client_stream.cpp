// The client stream manager, its quota wrapper and the call tasks.
#include "orvel-daemon/internal/plugin/client_stream.h"

#include <charconv>
#include <condition_variable>
#include <vector>

#include "base/crypto.h"
#include "base/jsontoken.h"
#include "orvel-daemon/internal/mcp/manager.h"

namespace orveldaemon::plugin {

namespace {

void GoClientTask(std::function<void()> fn) { base::GoRecovering(std::move(fn), [](const base::PanicInfo&) {}); }

// Reduces an error to what the quota is told: a failed cleanup barrier is passed on, while any
// other error counts as a finished cleanup and gives an empty result.
base::Error CleanupResultOf(const base::Error& err) {
  return err && base::Is(err, mcp::ErrCleanupBarrierFailed) ? mcp::ErrCleanupBarrierFailed : base::Error();
}

// A connection whose close finishes its quota reservation once.
class QuotaConnection final : public Connection {
 public:
  QuotaConnection(std::shared_ptr<Connection> inner, std::shared_ptr<InstanceReservation> r)
      : inner_(std::move(inner)), reservation_(std::move(r)) {}
  std::shared_ptr<ConnectionEvents> Events() override { return inner_->Events(); }
  base::Result<MessageResult> Message(const base::Context& ctx, std::string_view method,
                                      std::string_view params) override {
    return inner_->Message(ctx, method, params);
  }
  std::vector<ToolSummary> Tools() override { return inner_->Tools(); }
  base::Error Close(const base::Context& ctx) override {
    // The inner connection is closed before the reservation is finished, so the quota is not told
    // of the end while the close is still running. Later calls still reach the inner Close, but
    // the result of the first one settles the reservation.
    base::Error err = inner_->Close(ctx);
    std::call_once(once_, [&] { reservation_->Finish(CleanupResultOf(err)); });
    return err;
  }

 private:
  const std::shared_ptr<Connection> inner_;
  const std::shared_ptr<InstanceReservation> reservation_;
  std::once_flag once_;
};

// Counts every instance start against the quota.
class QuotaBackend final : public Backend {
 public:
  QuotaBackend(std::shared_ptr<Backend> inner, std::shared_ptr<InstanceQuota> quota)
      : inner_(std::move(inner)), quota_(std::move(quota)) {}
  base::Result<std::shared_ptr<Connection>> Start(const base::Context& ctx, const InstanceKey& key,
                                                  const StdioLaunch& launch) override {
    // From here on each failing path must finish the reservation itself; on success that duty
    // passes to the QuotaConnection. A failed Reserve returns at once with nothing to finish.
    BASE_TRY(std::shared_ptr<InstanceReservation> reservation, quota_->Reserve(key.plugin_root));
    auto permit = reservation->AcquireStart(ctx);
    if (!permit.ok()) {
      reservation->Finish({});
      return permit.error();
    }
    // The permit covers just the start itself. It is released before the result is examined, so
    // that a success and a failure both give it back.
    auto started = inner_->Start(ctx, key, launch);
    (*permit)->Release();
    if (!started.ok()) {
      reservation->Finish(CleanupResultOf(started.error()));
      return started.error();
    }
    if (!*started) {
      reservation->Finish({});
      return base::NewError("plugin: backend returned a nil connection");
    }
    return std::shared_ptr<Connection>(std::make_shared<QuotaConnection>(std::move(*started), reservation));
  }

 private:
  const std::shared_ptr<Backend> inner_;
  const std::shared_ptr<InstanceQuota> quota_;
};

base::Error InvalidMessage(std::string_view why) { return base::Errorf("{}: {}", ErrInvalidStreamMessage, why); }

// The logical form of an identifier given as JSON text, numbers as their
// literal text.
base::Result<std::string> LogicalRequestIDFromJSON(std::string_view raw) {
  // Yields the same forms as LogicalRequestID, which lets a cancellation find the call it names.
  // The prefix keeps the types apart: the number 7 becomes "n:7" and the string "7" becomes "s:7".
  base::jsontoken::Reader r(raw);
  auto t = r.Next();
  if (!t.ok()) return InvalidMessage("invalid request ID");
  if (t->kind == base::jsontoken::Kind::kString) return "s:" + t->str;
  if (t->kind == base::jsontoken::Kind::kNumber) {
    std::string_view text = raw;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
    // The whole text must be consumed: for 1.0 the parse stops at the dot and is refused, as is a
    // value outside the int64 range.
    if (ec != std::errc() || end != text.data() + text.size()) {
      return InvalidMessage("request ID " + std::string(text) + " is not an integer");
    }
    return "n:" + std::to_string(v);
  }
  return InvalidMessage("invalid request ID type");
}

}  // namespace

base::Result<std::string> ClientSessionID(const StdioLaunch& launch, const StreamOpenOptions& o) {
  if (o.target_device_id.empty() || o.reuse_kind.empty() || o.reuse_id.empty()) {
    return base::Errorf("{}: session reuse identity is incomplete", ErrInvalidStreamOptions);
  }
  std::string parts;
  for (const std::string* p : {&o.target_device_id, &launch.PluginRoot(), &launch.ServerName(), &launch.PluginData(),
                               &o.reuse_kind, &o.reuse_id}) {
    // The zero byte after each part keeps the boundaries in the hash, so "ab" and "c" do not give
    // the same text as "a" and "bc". Streams for which all these values agree get the same session
    // and share its instance.
    parts += *p;
    parts.push_back('\0');
  }
  parts += std::to_string(static_cast<int>(launch.SandboxPolicy().filesystem.mode));
  return "mcp-client:" + base::Sha256Hex(parts);
}

base::Result<std::string> LogicalRequestID(const jsonrpc2::ID& id) {
  if (const int64_t* n = id.AsInt64()) return "n:" + std::to_string(*n);
  if (const std::string* s = id.AsString()) return "s:" + *s;
  return InvalidMessage("invalid request ID type");
}

// The state of one open stream. The manager's mu_ guards the map of streams, while mu here guards
// closed, calls, next_call and running. The functions below take the two locks one after the
// other, not nested.
struct ClientStreamManager::Stream {
  std::string id;
  InstanceKey key;
  StdioLaunch launch;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::mutex mu;
  std::condition_variable_any idle;  // running fell to 0
  bool closed = false;
  struct Call {
    uint64_t seq;  // tells a call from a later one with the same identifier
    base::CancelFunc cancel;
  };
  std::map<std::string, Call> calls;
  uint64_t next_call = 0;
  // Counts call tasks up to their very end, including delivery of the answer. It can be above 0
  // while calls is empty, because an identifier is freed before its answer is sent.
  int running = 0;

  // False when it was stopped already.
  bool Stop() {
    std::vector<base::CancelFunc> cancels;
    {
      std::lock_guard lock(mu);
      // Just one caller gets true. FailStream relies on this to report the end of a stream at most
      // once, and not at all once CloseStream has stopped it.
      if (closed) return false;
      closed = true;
      for (auto& [id, c] : calls) cancels.push_back(c.cancel);
    }
    // The cancel functions run after mu is released, so the tasks they wake can take it in
    // EndCall. Entries stay in calls until their own tasks remove them.
    cancel();
    for (auto& c : cancels) c();
    return true;
  }
  // Ends the call's scope and frees its identifier; idempotent.
  void EndCall(const std::string& logical, uint64_t seq) {
    base::CancelFunc cancel;
    {
      std::lock_guard lock(mu);
      auto it = calls.find(logical);
      // Each task ends its call twice, before delivery and after RunCall. If the client reuses
      // identifier 7 in between, the entry has a newer seq, and the second attempt must leave it
      // alone.
      if (it == calls.end() || it->second.seq != seq) return;
      cancel = it->second.cancel;
      calls.erase(it);
    }
    cancel();
  }
  base::Error WaitCalls(const base::Context& wait_ctx) {
    std::unique_lock lock(mu);
    if (!base::WaitUntil(wait_ctx, idle, lock, [&] { return running == 0; })) return wait_ctx.Err();
    return {};
  }
};

// Expects options that New has checked. A call start timeout of zero or less selects the default.
ClientStreamManager::ClientStreamManager(std::shared_ptr<Manager> coordinator, ClientStreamManagerOptions o)
    : coordinator_(std::move(coordinator)),
      sink_(std::move(o.sink)),
      max_message_bytes_(o.max_message_bytes),
      call_start_timeout_(o.call_start_timeout > base::Duration::zero() ? o.call_start_timeout : kCallStartTimeout) {}

base::Result<std::shared_ptr<ClientStreamManager>> ClientStreamManager::New(ClientStreamManagerOptions o) {
  if (!o.backend) return base::Errorf("{}: backend is required", ErrInvalidStreamOptions);
  if (!o.sink) return base::Errorf("{}: sink is required", ErrInvalidStreamOptions);
  if (!o.quota) return base::Errorf("{}: quota is required", ErrInvalidStreamOptions);
  if (o.max_message_bytes <= 0) return base::Errorf("{}: max message bytes must be positive", ErrInvalidStreamOptions);
  // The backend is wrapped before the coordinator gets it, so each start the coordinator makes
  // goes through the quota.
  BASE_TRY(std::shared_ptr<Manager> coordinator,
           Manager::New({.backend = std::make_shared<QuotaBackend>(o.backend, o.quota), .idle_timeout = o.idle_timeout}));
  return std::shared_ptr<ClientStreamManager>(new ClientStreamManager(std::move(coordinator), std::move(o)));
}

base::Result<bool> ClientStreamManager::OpenShared(const base::Context& ctx, std::string_view stream_id,
                                                   const StdioLaunch& launch, const StreamOpenOptions& options) {
  if (base::Error err = ctx.Err()) return err;
  if (stream_id.empty()) return base::Errorf("{}: stream ID is empty", ErrInvalidInstanceKey);
  if (base::Error err = launch.Validate()) return err;
  if (auto t = EffectiveInactivityTimeout(options.inactivity_timeout); !t.ok()) return t.error();
  BASE_TRY(std::string session, ClientSessionID(launch, options));
  // The session takes the place of the stream in the key, not stream_id. This is what lets several
  // streams use one instance.
  InstanceKey key{session, launch.PluginRoot(), launch.ServerName()};

  // Opens run one at a time; waiting for the turn observes ctx.
  if (base::Error err = open_turn_.Take(ctx)) return err;
  // Gives the turn back on each return below. It is declared after Take has succeeded, so a failed
  // wait gives back nothing.
  struct Giver {
    base::Turn& t;
    ~Giver() { t.Give(); }
  } giver{open_turn_};
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrStreamManagerClosed;
    if (streams_.contains(stream_id)) return ErrInstanceConflict;
  }
  // The listing must come before Ensure, which would itself put an instance there. The turn keeps
  // other opens out in between, so of two opens with the same identity the first reports false and
  // the second true, as long as the first instance still runs.
  BASE_TRY(auto listed, coordinator_->ListInstances(session));
  const bool reused = !listed.empty();
  if (base::Error err = coordinator_->Ensure(ctx, key, launch)) return err;

  auto s = std::make_shared<Stream>();
  s->id = std::string(stream_id);
  s->key = key;
  s->launch = launch;
  // The scope is not derived from ctx, because the stream goes on after the opening request has
  // ended.
  std::tie(s->ctx, s->cancel) = base::WithCancel(base::Context::Background());
  {
    std::lock_guard lock(mu_);
    // Close does not wait for the turn, so it may have run during Ensure. A stream added now would
    // be absent from the list Close took and would not be stopped. The identifier needs no second
    // check, since adding streams happens under the turn.
    if (closed_) {
      s->cancel();
      return ErrStreamManagerClosed;
    }
    streams_.emplace(s->id, s);
  }
  return reused;
}

base::Error ClientStreamManager::Open(const base::Context& ctx, std::string_view stream_id, const StdioLaunch& launch,
                                      const StreamOpenOptions& options) {
  auto r = OpenShared(ctx, stream_id, launch, options);
  return r.ok() ? base::Error() : r.error();
}

base::Error ClientStreamManager::WriteMessage(const base::Context& ctx, std::string_view stream_id,
                                              const jsonrpc2::Message& message) {
  if (base::Error err = ctx.Err()) return err;
  const auto* req = std::get_if<jsonrpc2::Request>(&message);
  if (!req) return InvalidMessage("only requests and notifications are accepted");
  std::shared_ptr<Stream> s;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(stream_id);
    if (closed_ || it == streams_.end()) return ErrStreamNotFound;
    s = it->second;
  }
  // A notification is handled on the caller's thread and gets no answer. Calls continue below in a
  // task of their own, so a nil error from here says only that the call was accepted.
  if (!req->IsCall()) return HandleNotification(s, *req);
  BASE_TRY(std::string logical, LogicalRequestID(req->id));
  base::Context call_ctx = base::Context::Background();
  uint64_t seq = 0;
  {
    std::lock_guard lock(s->mu);
    // The closed check, the new entry and the raised count share one critical section. A call
    // therefore either is refused or is seen by both Stop and WaitCalls.
    if (s->closed) return ErrStreamClosed;
    if (s->calls.contains(logical)) return ErrRequestConflict;
    base::CancelFunc cancel;
    std::tie(call_ctx, cancel) = base::WithCancel(s->ctx);
    seq = ++s->next_call;
    s->calls.emplace(logical, Stream::Call{seq, cancel});
    ++s->running;
  }
  GoClientTask([self = shared_from_this(), s, call_ctx, logical, seq, copy = *req]() mutable {
    // The task holds references to the manager and the stream, so both outlive their removal from
    // the map.
    self->RunCall(s, call_ctx, [&] { s->EndCall(logical, seq); }, std::move(copy));
    s->EndCall(logical, seq);
    std::lock_guard lock(s->mu);
    // Counted down last, after RunCall has sent what it had to send, so a finished WaitCalls means
    // that no task of the stream is still delivering.
    if (--s->running == 0) s->idle.notify_all();
  });
  return {};
}

base::Error ClientStreamManager::HandleNotification(const std::shared_ptr<Stream>& s, const jsonrpc2::Request& req) {
  if (req.method != "notifications/cancelled") return {};  // accepted and dropped
  std::optional<std::string> raw_id;
  // Empty params are read as an empty object and end in the "names no request" error. If requestId
  // is repeated, the last one counts.
  base::jsontoken::Reader r(req.params.empty() ? std::string_view("{}") : std::string_view(req.params));
  auto first = r.Next();
  if (!first.ok() || first->kind != base::jsontoken::Kind::kBeginObject) return InvalidMessage("invalid cancellation params");
  while (r.More()) {
    auto key = r.Next();
    auto value = r.ReadValue();
    if (!key.ok() || !value.ok()) return InvalidMessage("invalid cancellation params");
    if (key->str == "requestId") raw_id = std::string(*value);
  }
  if (!raw_id) return InvalidMessage("cancellation names no request");
  BASE_TRY(std::string logical, LogicalRequestIDFromJSON(*raw_id));
  base::CancelFunc cancel;
  {
    std::lock_guard lock(s->mu);
    auto it = s->calls.find(logical);
    // Not an error: the call may have been answered while the cancellation was on its way.
    if (it == s->calls.end()) return {};
    cancel = it->second.cancel;
  }
  // The entry stays in calls until the task ends it, so the identifier cannot be reused right
  // after the cancellation.
  cancel();
  return {};
}

// Carries one call from start to delivery. Errors about the request itself become answers; other
// failures end the whole stream. A call that fails after its scope was cancelled ends silently,
// with neither an answer nor a report.
void ClientStreamManager::RunCall(const std::shared_ptr<Stream>& s, const base::Context& call_ctx,
                                  const std::function<void()>& end_call, jsonrpc2::Request req) {
  {
    // The call scope has no deadline: a start made here is bounded.
    auto [ensure_ctx, release] = base::WithTimeout(call_ctx, call_start_timeout_);
    base::Error err = coordinator_->Ensure(ensure_ctx, s->key, s->launch);
    release();
    if (err) {
      // The timeout ends ensure_ctx but not call_ctx, so a start that takes too long fails the
      // stream, while a cancelled call does not.
      if (!call_ctx.Done()) FailStream(s, err);
      return;
    }
  }
  // Streams sharing a session may both send a request with identifier 1. The counter gives each
  // call its own name towards the coordinator, and the client's identifier goes back into the
  // response.
  const std::string coordinator_id = "mcp-client/" + std::to_string(++call_seq_);
  auto outcome = coordinator_->MessageConcurrent(call_ctx, s->key.stream_id, coordinator_id, req.method, req.params);
  jsonrpc2::Response response;
  response.id = req.id;
  if (!outcome.ok()) {
    // These two kinds of error concern one request, so the client gets an answer and the stream
    // stays open.
    if (base::Is(outcome.error(), ErrUnsupportedMethod)) {
      response.error = jsonrpc2::NewWireError(-32601, "Method not found");
    } else if (base::Is(outcome.error(), ErrInvalidRequest)) {
      response.error = jsonrpc2::NewWireError(-32602, "Invalid params");
    } else {
      if (!call_ctx.Done()) FailStream(s, outcome.error());
      return;
    }
  } else if (outcome->error) {
    // An error answered by the server is passed on as an answer too and does not end the stream.
    response.error = jsonrpc2::NewWireError(outcome->error->code, outcome->error->message, outcome->error->data.value_or(""));
  } else {
    // The result is JSON text, so a missing one is sent as the literal null.
    response.result = outcome->result.value_or("null");
  }
  auto encoded = jsonrpc2::EncodeMessage(response);
  if (!encoded.ok()) return FailStream(s, encoded.error());
  // The encoding is made to check and measure the answer; the sink is handed the response itself.
  // A size equal to the limit is still accepted.
  if (static_cast<int64_t>(encoded->size()) > max_message_bytes_) {
    return FailStream(s, base::Errorf("{}: answer of {} bytes is above the limit of {}", ErrStreamDeliveryFailed,
                                      encoded->size(), max_message_bytes_));
  }
  // Answered: the remote side may use the identifier again at once.
  end_call();
  // The delivery scope starts from the background because end_call has just cancelled call_ctx. A
  // scope derived from that one would be over before the send began.
  auto [dctx, release] = base::WithTimeout(base::Context::Background(), kStreamDeliveryTimeout);
  base::Error err = sink_->SendMessage(dctx, s->id, response);
  release();
  if (err) FailStream(s, base::Join({ErrStreamDeliveryFailed, err}));
}

void ClientStreamManager::FailStream(const std::shared_ptr<Stream>& s, base::Error cause) {
  // Whoever stops the stream first decides how it ends; a later failure of another call returns
  // here without a second report.
  if (!s->Stop()) return;
  {
    std::lock_guard lock(mu_);
    // The pointer is compared as well as the identifier. CloseStream removes the entry before it
    // stops the stream, so a new stream may already be open under the same identifier and must
    // stay.
    if (auto it = streams_.find(s->id); it != streams_.end() && it->second == s) streams_.erase(it);
  }
  auto [ctx, release] = base::WithTimeout(base::Context::Background(), kStreamDeliveryTimeout);
  (void)sink_->SendTerminal(ctx, s->id, cause);
  release();
}

base::Error ClientStreamManager::CloseStream(const base::Context& ctx, std::string_view stream_id) {
  std::shared_ptr<Stream> s;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return ErrStreamNotFound;
    s = it->second;
    // Removing the entry first makes new messages fail with ErrStreamNotFound. If ctx ends during
    // the wait below, its error is returned, but the stream is already gone and its calls are
    // cancelled. The shared instance is not closed here.
    streams_.erase(it);
  }
  s->Stop();
  return s->WaitCalls(ctx);
}

base::Error ClientStreamManager::Close(const base::Context& ctx) {
  // The first caller starts the shutdown and the others join it. It runs in a task of its own, so
  // a ctx that ends early abandons the wait and not the shutdown, and a later Close can still
  // collect the result.
  std::call_once(close_once_, [&] {
    std::vector<std::shared_ptr<Stream>> all;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      for (auto& [id, s] : streams_) all.push_back(s);
      streams_.clear();
    }
    // Not under the open turn: a start in progress is ended by the
    // coordinator's close instead of holding this close up.
    GoClientTask([self = shared_from_this(), all = std::move(all)] {
      const auto bg = base::Context::Background();
      // Stopping the streams first keeps the errors caused by the coordinator's close from being
      // reported as stream failures. The calls are waited for last, since that close is what ends
      // those still inside the coordinator.
      for (const auto& s : all) s->Stop();
      base::Error err = self->coordinator_->Close(bg);
      for (const auto& s : all) (void)s->WaitCalls(bg);
      // Must be set before Fire, because callers read it as soon as their wait returns.
      self->close_err_ = err;
      self->close_done_.Fire();
    });
  });
  if (close_done_.Wait(ctx)) return ctx.Err();
  return close_err_;
}

}  // namespace orveldaemon::plugin
