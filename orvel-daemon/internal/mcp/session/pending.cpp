/*
 * Tracks outgoing requests from before they are written until something takes them out of a map
 * guarded by mu_. The entry of an ordinary request carries a Retirement, which lets the context
 * watch and the remover compete for one Finish; the entry of a tracked call carries the call
 * instead. PendingConnection fills the map from Write and empties it from Read. A full close keeps
 * a fixed order: BeginClose bars new entries, the delegate closes, and RetireAndWait blocks until
 * the count of ordinary retirements is zero.
 */
#include "orvel-daemon/internal/mcp/session/pending.h"

#include <optional>

#include "base/panic.h"
#include "base/sentinel.h"
#include "base/task.h"

namespace orveldaemon::mcp::session {

const base::Error& ErrConnectionClosed = sdk::ErrConnectionClosed;
const base::Error ErrIncomingRejected = base::NewSentinel("mcp session: incoming message rejected");
const base::Error ErrDuplicatePhysicalCallID = base::NewSentinel("mcp session: physical request ID is already outstanding");
const base::Error ErrPendingRequiresCall = base::NewSentinel("mcp session: pending invocation must write a JSON-RPC call");

namespace {

const base::Error kPendingContextNil = base::NewSentinel("mcp session: pending context is nil");

const sdk::ID* CallID(const sdk::Message& msg) {
  const auto* req = std::get_if<sdk::Request>(&msg);
  return req && req->id.IsValid() ? &req->id : nullptr;
}

}  // namespace

transport::WriteResult ClassifyWrite(const base::Error& err) {
  if (!err) return {transport::WriteOutcomeCommitted, {}};
  if (base::Is(err, transport::ErrWriteOutcomeUncertain)) return {transport::WriteOutcomeUncertain, err};
  return {transport::WriteOutcomePreWrite, err};
}

// The retirement of an ordinary entry: by its context watch or by whoever
// removed it, exactly once.
struct Retirement {
  base::DoneSignal ready;  // the watch is installed
  base::DoneSignal done;   // retired
  std::once_flag stop_once, finish_once;
  // 0 armed, 1 the watch fired, 2 stopped before it could.
  std::atomic<int> watch{0};
  std::unique_ptr<base::CancelHook> hook;
  std::function<void()> on_finish;

  // Wakes the waiters before on_finish lowers the count, so a StopAndWait that has returned does
  // not yet prove that nobody is using Calls; the wait in RetireAndWait does.
  void Finish() {
    std::call_once(finish_once, [&] {
      done.Fire();
      on_finish();
    });
  }
  // Must not be called with the registry's mu_ held: a watch that has fired needs mu_ to erase its
  // entry before it finishes, and this would wait for it forever. Waiting for ready first keeps a
  // taker on another thread from retiring an entry whose hook is still being assigned.
  void StopAndWait() {
    const base::Context bg = base::Context::Background();
    (void)ready.Wait(bg);
    std::call_once(stop_once, [&] {
      int armed = 0;
      // Losing the exchange means the watch went first and armed is now 1; the watch's own Finish
      // then ends the wait below.
      if (watch.compare_exchange_strong(armed, 2)) Finish();
    });
    (void)done.Wait(bg);
  }
};

// Holds one of the two: RegisterOutgoing sets retirement, Add sets pending.
struct Calls::Entry {
  std::shared_ptr<TrackedCall> pending;
  std::unique_ptr<Retirement> retirement;
};

bool Calls::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t Calls::size() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void Calls::CountDown() {
  std::lock_guard lock(count_mu_);
  if (--ordinary_retirements_ == 0) count_cv_.notify_all();
}

// The entry is published before its watch exists, so another thread may take it while this method
// is still running. The local shared_ptr keeps the entry, and with it the raw pointer r, alive
// until the return.
base::Result<Calls::EntryPtr> Calls::RegisterOutgoing(const base::Context& ctx, const sdk::ID& id) {
  if (!id.IsValid()) return ErrPendingRequiresCall;
  auto entry = std::make_shared<Entry>();
  entry->retirement = std::make_unique<Retirement>();
  Retirement* r = entry->retirement.get();
  r->on_finish = [this] { CountDown(); };
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrConnectionClosed;
    if (requests_.count(id)) return ErrDuplicatePhysicalCallID;
    {
      // Counted while mu_ is held, so BeginClose either finds the entry already counted or has
      // closed the registry and the entry is refused. Counting after mu_ is released would let a
      // fast Take bring the count below zero.
      std::lock_guard count_lock(count_mu_);
      ++ordinary_retirements_;
    }
    requests_.emplace(id, entry);
  }
  // A context that can never end needs no watch.
  if (!ctx.CanEnd()) {
    r->ready.Fire();
    return entry;
  }
  // A strong pointer here would make a cycle: the entry owns the hook, whose callback would own
  // the entry.
  std::weak_ptr<Entry> weak = entry;
  r->hook.reset(new base::CancelHook(ctx.OnCancel([this, weak, id] {
    auto e = weak.lock();
    if (!e) return;
    int armed = 0;
    if (!e->retirement->watch.compare_exchange_strong(armed, 1)) return;
    {
      std::lock_guard lock(mu_);
      auto it = requests_.find(id);
      // A response may have taken this entry and the id may have been registered again since, so
      // only this very entry may be erased.
      if (it != requests_.end() && it->second == e) requests_.erase(it);
    }
    e->retirement->Finish();
  })));
  r->ready.Fire();
  return entry;
}

// Tracked entries have no retirement and are not counted: the end of a context does not remove
// them, and RetireAndWait does not wait for them.
base::Result<Calls::EntryPtr> Calls::Add(const sdk::ID& id, std::shared_ptr<TrackedCall> call) {
  if (!id.IsValid()) return ErrPendingRequiresCall;
  auto entry = std::make_shared<Entry>();
  entry->pending = std::move(call);
  std::lock_guard lock(mu_);
  if (closed_) return ErrConnectionClosed;
  if (requests_.count(id)) return ErrDuplicatePhysicalCallID;
  requests_.emplace(id, entry);
  return entry;
}

// The comparison keeps a call from removing a later holder of its id. An ordinary entry has a null
// pending, so a null call matches it, and then there is a retirement to stop.
void Calls::Remove(const sdk::ID& id, const TrackedCall* call) {
  EntryPtr removed;
  {
    std::lock_guard lock(mu_);
    auto it = requests_.find(id);
    if (it == requests_.end() || it->second->pending.get() != call) return;
    removed = std::move(it->second);
    requests_.erase(it);
  }
  if (removed->retirement) removed->retirement->StopAndWait();
}

// Finding another entry or none means that a response, the watch or a close took this one first,
// and its retirement is left to that side.
void Calls::RemoveOutgoing(const sdk::ID& id, const EntryPtr& entry) {
  {
    std::lock_guard lock(mu_);
    auto it = requests_.find(id);
    if (it == requests_.end() || it->second != entry) return;
    requests_.erase(it);
  }
  if (entry->retirement) entry->retirement->StopAndWait();
}

// Gives {null, false} for an unknown id and {null, true} for an ordinary request, so a null call
// alone does not mean that nothing matched.
std::pair<std::shared_ptr<TrackedCall>, bool> Calls::Take(const sdk::ID& id) {
  EntryPtr taken;
  {
    std::lock_guard lock(mu_);
    auto it = requests_.find(id);
    if (it == requests_.end()) return {nullptr, false};
    taken = std::move(it->second);
    requests_.erase(it);
    // Claimed in the same critical section as the removal: a thread that later finds the id
    // missing under mu_ can already see the claim.
    if (taken->pending) taken->pending->ClaimByResponse();
  }
  if (taken->retirement) taken->retirement->StopAndWait();
  return {taken->pending, true};
}

// A second close gets an empty list, since the first one emptied the map under the same lock that
// set closed_.
std::vector<Calls::EntryPtr> Calls::BeginClose() {
  std::vector<EntryPtr> out;
  std::lock_guard lock(mu_);
  closed_ = true;
  out.reserve(requests_.size());
  for (auto& [id, e] : requests_) out.push_back(std::move(e));
  requests_.clear();
  return out;
}

void Calls::RetireAndWait(std::vector<EntryPtr> entries) {
  for (const EntryPtr& e : entries) {
    if (e->retirement) e->retirement->StopAndWait();
  }
  // Also waits for context watches running right now.
  std::unique_lock lock(count_mu_);
  // The list lacks entries that a concurrent Take or watch removed before the close; the count
  // still covers them.
  count_cv_.wait(lock, [&] { return ordinary_retirements_ == 0; });
}

namespace {

class PendingConnection final : public sdk::Connection {
 public:
  PendingConnection(std::shared_ptr<sdk::Connection> delegate, std::shared_ptr<Calls> calls,
                    IncomingValidator validate)
      : delegate_(std::move(delegate)), calls_(std::move(calls)), validate_(std::move(validate)) {}

  base::Result<sdk::Message> Read(const base::Context& ctx) override {
    // Must come before the blocking read; otherwise the previous call would be told only once
    // another message arrives.
    TellHandedOver();
    auto msg = delegate_->Read(ctx);
    // The context being done is not enough to keep the registry open: a stream failure that
    // arrives just as ctx ends carries a different error and still closes it.
    if (!msg.ok()) {
      // Only a read that ended because its own context did leaves the
      // registry open.
      if (!ctx.Done() || !base::Is(msg.error(), ctx.Err())) calls_->CloseAndRetire();
      return msg.error();
    }
    bool found = false;
    std::shared_ptr<TrackedCall> pending;
    if (const auto* resp = std::get_if<sdk::Response>(&*msg); resp && resp->id.IsValid()) {
      std::tie(pending, found) = calls_->Take(resp->id);
      if (pending) pending->ObserveResponse();
    }
    if (pending) {
      std::lock_guard lock(handed_mu_);
      handed_over_ = pending;
    }
    if (validate_) {
      if (base::Error err = validate_(IncomingMessage{*msg, found, pending != nullptr})) {
        // The registry closes before the delegate, so no request can register on a connection that
        // is going away.
        auto entries = calls_->BeginClose();
        base::Error close_err = delegate_->Close();
        calls_->RetireAndWait(std::move(entries));
        return base::Join({base::Errorf("{}: {}", ErrIncomingRejected, err), close_err});
      }
    }
    return msg;
  }

  base::Error Write(const base::Context& ctx, const sdk::Message& msg) override {
    if (const auto* attempt = ctx.Value(kCancellationContextKey); attempt && *attempt) {
      BASE_RETURN_IF_ERROR((*attempt)->Begin(*calls_, msg));
      base::Error err = DelegateWrite(ctx, msg);
      (*attempt)->Finish(ClassifyWrite(err));
      return err;
    }
    if (const auto* record = ctx.Value(kPendingCallContextKey); record && *record) {
      TrackedCall& call = **record;
      if (call.ShouldSuppressAutoCancellation(msg)) return {};
      BASE_RETURN_IF_ERROR(call.BeginPhysicalCall(*calls_, msg));
      // The write is governed by the physical context alone; the values
      // are the writer's.
      base::Error err = DelegateWrite(base::WithCancelFrom(ctx, call.PhysicalContext()), msg);
      // Called after a successful write as well as a failed one; its answer matters only when err
      // is set.
      bool preserve = call.FinishPhysicalWrite(ClassifyWrite(err));
      return err && preserve ? base::Error() : err;
    }
    const sdk::ID* id = CallID(msg);
    if (!id) return DelegateWrite(ctx, msg);
    if (base::Error err = ctx.Err()) return err;
    // Registered before the write, because the response can be read on another thread before Write
    // returns. A closed registry lands in the same branch as a duplicate id, and both close the
    // connection.
    auto entry = calls_->RegisterOutgoing(ctx, *id);
    if (!entry.ok()) return base::Join({entry.error(), Close()});
    base::Error err = DelegateWrite(ctx, msg);
    // After an uncertain write DelegateWrite has already emptied the registry, so this finds
    // nothing to remove.
    if (err) calls_->RemoveOutgoing(*id, *entry);
    return err;
  }

  base::Error Close() override {
    auto entries = calls_->BeginClose();
    base::Error err = delegate_->Close();
    calls_->RetireAndWait(std::move(entries));
    TellHandedOver();
    return err;
  }

  std::string SessionID() override { return delegate_->SessionID(); }

 private:
  // Moving the pointer out under the lock means that when a Read and a Close coincide, only one of
  // them tells the call. The hook itself runs unlocked.
  void TellHandedOver() {
    std::shared_ptr<TrackedCall> call;
    {
      std::lock_guard lock(handed_mu_);
      call = std::move(handed_over_);
    }
    if (call) call->ResponseHandedOver();
  }

  base::Error DelegateWrite(const base::Context& ctx, const sdk::Message& msg) {
    base::Error err = delegate_->Write(ctx, msg);
    if (base::Is(err, transport::ErrWriteOutcomeUncertain)) calls_->CloseAndRetire();
    return err;
  }

  std::shared_ptr<sdk::Connection> delegate_;
  std::shared_ptr<Calls> calls_;
  IncomingValidator validate_;
  std::mutex handed_mu_;
  // The tracked call whose response the last read returned.
  std::shared_ptr<TrackedCall> handed_over_;
};

}  // namespace

PendingTransport::PendingTransport(std::shared_ptr<sdk::OwnedTransport> delegate, IncomingValidator validate)
    : delegate_(std::move(delegate)), calls_(std::make_shared<Calls>()), validate_(std::move(validate)) {}

base::Result<std::shared_ptr<PendingTransport>> PendingTransport::New(std::shared_ptr<sdk::OwnedTransport> delegate,
                                                                      IncomingValidator validate) {
  if (!delegate) return base::NewError("mcp session: bounded transport is nil");
  return std::shared_ptr<PendingTransport>(new PendingTransport(std::move(delegate), std::move(validate)));
}

// Connections made here share one registry, so once it has closed, a new connection from this
// transport can register no request.
base::Result<std::shared_ptr<sdk::Connection>> PendingTransport::Connect(const base::Context& ctx) {
  BASE_TRY(std::shared_ptr<sdk::Connection> conn, delegate_->Connect(ctx));
  return std::shared_ptr<sdk::Connection>(std::make_shared<PendingConnection>(std::move(conn), calls_, validate_));
}

base::Error PendingTransport::Close() {
  auto entries = calls_->BeginClose();
  base::Error err = delegate_->Close();
  calls_->RetireAndWait(std::move(entries));
  return err;
}

namespace {

// Written by the connect task and read by the waiter only after done has fired, which is why it
// needs no lock.
struct ConnectOutcome {
  base::DoneSignal done;
  std::shared_ptr<sdk::ClientSession> session;
  base::Error err;
};

base::Result<std::shared_ptr<sdk::ClientSession>> FinishConnect(const base::Context& ctx, sdk::OwnedTransport& transport,
                                                                ConnectOutcome& got, base::Error close_err) {
  auto close_session = [&] { return got.session ? got.session->Close() : base::Error(); };
  // Checked even when the connect succeeded: a session that arrives after ctx has ended is closed
  // and not returned.
  if (base::Error ctx_err = ctx.Err()) {
    base::Error terr = transport.Close();
    base::Error serr = close_session();
    return base::Join({ctx_err, got.err, close_err, terr, serr});
  }
  if (got.err) {
    base::Error serr = close_session();
    base::Error terr = transport.Close();
    return base::Join({got.err, close_err, terr, serr});
  }
  if (!got.session) {
    return base::Join({base::NewError("mcp session: SDK Connect returned a nil session"), close_err, transport.Close()});
  }
  return got.session;
}

}  // namespace

base::Result<std::shared_ptr<sdk::ClientSession>> ConnectClient(const base::Context& ctx, sdk::Client* client,
                                                                std::shared_ptr<sdk::OwnedTransport> transport,
                                                                std::string_view version) {
  if (!client) {
    base::Error err = base::NewError("mcp session: client is nil");
    return transport ? base::Join({err, transport->Close()}) : err;
  }
  if (!transport) return base::NewError("mcp session: transport is nil");
  if (base::Error err = ctx.Err()) return base::Join({err, transport->Close()});

  auto got = std::make_shared<ConnectOutcome>();
  // The library's connect does not see ctx end; the end reaches it through the closed transport
  // instead.
  base::Context values = base::WithoutCancel(ctx);
  std::string ver(version);
  // The raw client pointer stays usable because ConnectClient does not return before done has
  // fired. The crash handler fires it too, or the wait without a limit below would hang.
  base::GoRecovering(
      [got, client, transport, values, ver] {
        auto session = sdk::Connect(values, *client, *transport, ver);
        if (session.ok()) {
          got->session = std::move(*session);
        } else {
          got->err = session.error();
        }
        got->done.Fire();
      },
      [got](const base::PanicInfo& p) {
        got->err = base::NewError("mcp session: connect crashed: " + p.value);
        got->done.Fire();
      });
  base::Error close_err;
  if (got->done.Wait(ctx)) {
    // The closed transport makes the library's connect return promptly.
    close_err = transport->Close();
    (void)got->done.Wait(base::Context::Background());
  }
  return FinishConnect(ctx, *transport, *got, close_err);
}

}  // namespace orveldaemon::mcp::session
