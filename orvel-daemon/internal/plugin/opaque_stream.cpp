// The opaque stream manager: start records, terminal claims, the two
// watchers of every stream and the cleanup.
#include "orvel-daemon/internal/plugin/opaque_stream.h"

#include <vector>

#include "base/text.h"
#include "orvel-daemon/internal/mcp/manager.h"

namespace orveldaemon::plugin {

namespace {

// The recovery handler is empty, so whatever it catches is neither logged nor passed on here.
void GoOpaque(std::function<void()> fn) { base::GoRecovering(std::move(fn), [](const base::PanicInfo&) {}); }

bool IsOpaqueBarrier(const base::Error& err) { return err && base::Is(err, mcp::ErrCleanupBarrierFailed); }

// Reduces two errors to the bare barrier error or nil. A time-out paired with an ordinary wait
// error gives nil; if either wraps the barrier error, the result is ErrCleanupBarrierFailed alone.
base::Error OpaqueBarrierOf(const base::Error& a, const base::Error& b) {
  return IsOpaqueBarrier(a) || IsOpaqueBarrier(b) ? mcp::ErrCleanupBarrierFailed : base::Error();
}

// How Claim gets the process stopped: by force at once, gracefully on a background task, or not at
// all because it has already finished.
enum class CleanupKind { kAbort, kClose, kNone };

}  // namespace

// Zero selects the default; both limits themselves are accepted.
base::Result<base::Duration> EffectiveInactivityTimeout(base::Duration d) {
  if (d == base::Duration::zero()) return kDefaultInactivityTimeout;
  if (d < kMinInactivityTimeout || d > kMaxInactivityTimeout) {
    return base::Errorf("{}: inactivity timeout must be between {} and {}", ErrInvalidStreamOptions,
                        base::FormatDuration(kMinInactivityTimeout), base::FormatDuration(kMaxInactivityTimeout));
  }
  return d;
}

// One Open in progress.
struct OpaqueStreamManager::Start {
  base::Context ctx = base::Context::Background();
  base::CancelCauseFunc cancel;
  // Fires once the record has left starting_, whether the stream was committed or the open failed.
  // Close waits on it.
  base::DoneSignal done;

  // ErrStreamManagerClosed when the manager closed meanwhile, else the
  // Open context's error (nil while it runs).
  base::Error Err() const {
    if (!ctx.Done()) return {};
    if (base::Is(ctx.Cause(), ErrStreamManagerClosed)) return ErrStreamManagerClosed;
    return ctx.Err();
  }
};

// State of one stream, shared by its handles and both watchers. A stream ends once: stopping bars
// any other ending, closing means the cause is settled. Then cleanup_ready and watcher_done fire,
// and WatchProcess fires done last.
struct OpaqueStream::Entry : std::enable_shared_from_this<Entry> {
  std::shared_ptr<OpaqueStreamManager> manager;  // kept alive while any handle or task needs it
  base::Clock* clock = nullptr;
  base::Duration close_timeout{0};
  InstanceKey key;
  std::shared_ptr<OpaqueStdioProcess> process;
  std::shared_ptr<InstanceReservation> reservation;
  base::Duration inactivity{0};
  base::Context ctx = base::Context::Background();  // the lifetime scope
  base::CancelCauseFunc cancel;
  base::DoneSignal watcher_done;  // the inactivity watcher has ended
  base::WakeSignal wake;          // activity marks and timer firings
  base::DoneSignal cleanup_ready;
  base::Error cleanup_result;  // written once, before cleanup_ready fires
  base::DoneSignal done;

  // Guards the fields below. When both locks are needed, the manager's mu_ is taken first, as in
  // WatchProcess.
  std::mutex mu;
  base::Time last_active;
  bool stopping = false;
  bool closing = false;
  // Stays nil after a graceful Close, which is why Wait then reports success.
  base::Error cause;
  base::Error cleanup_err;

  // Must run once per stream; the closing flag ensures that. The result is stored before the
  // signal, so WatchProcess can read it without the lock.
  void PutCleanup(base::Error err) {
    cleanup_result = std::move(err);
    cleanup_ready.Fire();
  }

  // The one place a stream ends; false when it had ended already.
  bool Claim(base::Error c, CleanupKind kind) {
    // The scope needs a non-nil reason to be cancelled with, while cause below keeps the nil of a
    // graceful end.
    base::Error stop = c ? c : ErrStreamClosed;
    {
      std::lock_guard lock(mu);
      // Test and set share one locked step, so of two racing endings one wins. If the process
      // exits just before Close is called, the exit remains the cause and Close merely waits.
      if (stopping || closing) return false;
      stopping = closing = true;
      cause = c;
      cancel(stop);
    }
    // The process is called with mu released, so Touch and the watchers are not held up by a slow
    // stop.
    switch (kind) {
      case CleanupKind::kAbort:
        process->Abort(stop);
        PutCleanup({});
        break;
      case CleanupKind::kClose:
        // Runs in the background under the manager's close time-out, not the caller's context. A
        // caller of Close may give up while the cleanup goes on; the captured pointer keeps the
        // entry alive for it.
        GoOpaque([self = shared_from_this()] {
          auto [cctx, release] = base::WithTimeout(base::Context::Background(), self->close_timeout);
          base::Error err = self->process->Close(cctx);
          release();
          self->PutCleanup(std::move(err));
        });
        break;
      case CleanupKind::kNone:
        PutCleanup({});
        break;
    }
    return true;
  }

  // The manager has marked the stream stopping and aborted the process.
  void ClaimAfterStop(base::Error c) {
    {
      std::lock_guard lock(mu);
      if (closing) return;
      stopping = closing = true;
      cause = c;
      cancel(c ? c : ErrStreamClosed);
    }
    PutCleanup({});
  }

  // Marks the stream stopping, then aborts it with c; false when it was
  // stopping or terminal already.
  bool StopByForce(const base::Error& c) {
    {
      std::lock_guard lock(mu);
      if (stopping || closing) return false;
      // Set before the abort, because the abort makes WatchProcess wake up. Its Claim then fails
      // on this flag instead of recording ErrInstanceExited, and it waits for cleanup_ready until
      // ClaimAfterStop has stored the real cause c.
      stopping = true;
      cancel(c);
    }
    process->Abort(c);
    ClaimAfterStop(c);
    return true;
  }
};

// OpaqueStream

base::ByteReader* OpaqueStream::Stdout() const { return entry_ ? entry_->process->Stdout() : nullptr; }
base::ByteWriter* OpaqueStream::Stdin() const { return entry_ ? entry_->process->Stdin() : nullptr; }

void OpaqueStream::Touch() const {
  if (!entry_) return;
  {
    std::lock_guard lock(entry_->mu);
    if (entry_->stopping || entry_->closing) return;
    entry_->last_active = entry_->clock->Now();
  }
  // Wakes WatchInactivity to work out its deadline again from the new last_active.
  entry_->wake.Notify();
}

// Does not wait for the process to end. A nil cause becomes ErrStreamClosed, so Wait never takes
// an abort for a graceful end.
void OpaqueStream::Abort(base::Error cause) const {
  if (entry_) entry_->Claim(cause ? std::move(cause) : ErrStreamClosed, CleanupKind::kAbort);
}

base::Error OpaqueStream::Close(const base::Context& ctx) const {
  if (!entry_) return ErrStreamNotFound;
  // The outcome is ignored: if the stream has already ended some other way, this call just waits
  // for that cleanup.
  entry_->Claim({}, CleanupKind::kClose);
  // Fired() is asked first so that a finished stream gives its result even when ctx has ended.
  if (!entry_->done.Fired() && entry_->done.Wait(ctx)) return ctx.Err();
  std::lock_guard lock(entry_->mu);
  // Reports cleanup failures alone; the cause of the ending is left to Wait.
  return entry_->cleanup_err;
}

const base::DoneSignal& OpaqueStream::Done() const {
  // An empty handle counts as finished. The signal is never deleted, so the returned reference
  // stays valid for the life of the process.
  static base::DoneSignal* const fired = [] {
    auto* s = new base::DoneSignal;
    s->Fire();
    return s;
  }();
  return entry_ ? entry_->done : *fired;
}

base::Error OpaqueStream::Wait(const base::Context& ctx) const {
  if (!entry_) return ErrStreamNotFound;
  if (!entry_->done.Fired() && entry_->done.Wait(ctx)) return ctx.Err();
  std::lock_guard lock(entry_->mu);
  // A cleanup failure outranks the cause. After Abort(x), Wait gives x if the cleanup succeeded
  // and the barrier error if it did not.
  return entry_->cleanup_err ? entry_->cleanup_err : entry_->cause;
}

// OpaqueStreamManager

OpaqueStreamManager::OpaqueStreamManager(OpaqueStreamManagerOptions o)
    : backend_(std::move(o.backend)),
      quota_(std::move(o.quota)),
      close_timeout_(o.close_timeout == base::Duration::zero() ? kDefaultStreamCloseTimeout : o.close_timeout),
      clock_(o.clock ? *o.clock : base::SystemClock()) {}

base::Result<std::shared_ptr<OpaqueStreamManager>> OpaqueStreamManager::New(OpaqueStreamManagerOptions o) {
  if (!o.backend) return base::Errorf("{}: backend is required", ErrInvalidStreamOptions);
  if (!o.quota) return base::Errorf("{}: quota is required", ErrInvalidStreamOptions);
  if (o.close_timeout < base::Duration::zero()) {
    return base::Errorf("{}: close timeout must not be negative", ErrInvalidStreamOptions);
  }
  return std::shared_ptr<OpaqueStreamManager>(new OpaqueStreamManager(std::move(o)));
}

size_t OpaqueStreamManager::StreamCount() const {
  std::lock_guard lock(mu_);
  // A commit moves an ID between the maps under one lock, so a stream is not counted twice or
  // missed.
  return starting_.size() + streams_.size();
}

// Needs mu_ held. Keeps the first error and joins a barrier failure once at most, so the result
// does not grow with each failing stream.
void OpaqueStreamManager::RecordCloseErrorLocked(const base::Error& err) {
  if (!err) return;
  if (!close_err_) {
    close_err_ = err;
  } else if (IsOpaqueBarrier(err) && !IsOpaqueBarrier(close_err_)) {
    close_err_ = base::Join({close_err_, mcp::ErrCleanupBarrierFailed});
  }
}

base::Result<OpaqueStream> OpaqueStreamManager::Open(const base::Context& ctx, std::string_view stream_id,
                                                     const StdioLaunch& launch, const StreamOpenOptions& options) {
  if (base::Error err = ctx.Err()) return err;
  if (stream_id.empty()) return base::Errorf("{}: stream ID is empty", ErrInvalidInstanceKey);
  if (base::Error err = launch.Validate()) return err;
  const std::string id(stream_id);
  InstanceKey key{id, launch.PluginRoot(), launch.ServerName()};
  if (base::Error err = key.Validate()) return err;
  BASE_TRY(base::Duration inactivity, EffectiveInactivityTimeout(options.inactivity_timeout));

  auto start = std::make_shared<Start>();
  {
    std::lock_guard lock(mu_);
    // The closed check and the insertion share one locked step: either Close finds this start and
    // cancels it, or the open is refused here.
    if (closed_) return ErrStreamManagerClosed;
    if (starting_.contains(id) || streams_.contains(id)) return ErrInstanceConflict;
    std::tie(start->ctx, start->cancel) = base::WithCancelCause(ctx);
    starting_.emplace(id, start);
  }
  auto result = OpenStarted(id, start, key, launch, inactivity);
  // Frees the start's context. A committed stream is unaffected, since its own scope does not
  // derive from this one.
  start->cancel({});
  {
    std::lock_guard lock(mu_);
    auto it = starting_.find(id);
    // The pointer is compared as well as the ID: after a commit the stream may already have ended
    // and another Open may have registered a new start under the same ID.
    if (it != starting_.end() && it->second == start) {
      starting_.erase(it);
      start->done.Fire();
    }
  }
  return result;
}

base::Result<OpaqueStream> OpaqueStreamManager::OpenStarted(const std::string& id, const std::shared_ptr<Start>& start,
                                                            const InstanceKey& key, const StdioLaunch& launch,
                                                            base::Duration inactivity) {
  // Once reserved, the slot must be finished on every path: by the failure branches below or,
  // after a commit, by WatchProcess.
  BASE_TRY(std::shared_ptr<InstanceReservation> reservation, quota_->Reserve(launch.PluginRoot()));
  auto permit = reservation->AcquireStart(start->ctx);
  if (!permit.ok()) {
    reservation->Finish({});
    if (base::Error err = start->Err()) return err;
    return permit.error();
  }
  // Returns the start permit on every way out, which for a refused stream is after its process has
  // been cleaned up.
  struct Releaser {
    StartPermit& p;
    ~Releaser() { p.Release(); }
  } releaser{**permit};

  const StdioLaunch copy = launch;  // values: every list is copied
  auto started = backend_->Start(start->ctx, key, copy);
  if (!started.ok()) {
    base::Error err = started.error();
    reservation->Finish(err);
    base::Error barrier = OpaqueBarrierOf(err, {});
    // Kept for Close as well, since the failed start leaves no stream behind that could report it.
    if (barrier) {
      std::lock_guard lock(mu_);
      RecordCloseErrorLocked(barrier);
    }
    if (start->Err() == ErrStreamManagerClosed) return base::Join({ErrStreamManagerClosed, barrier});
    return err;
  }
  if (!*started) {
    reservation->Finish({});
    return base::NewError("plugin: stream backend returned a nil process");
  }

  auto e = std::make_shared<OpaqueStream::Entry>();
  // Forms a cycle with streams_ that lasts until WatchProcess erases the entry. It also keeps the
  // manager alive for the raw this captured by the watcher tasks.
  e->manager = shared_from_this();
  e->clock = &clock_;
  e->close_timeout = close_timeout_;
  e->key = key;
  e->process = *started;
  e->reservation = reservation;
  e->inactivity = inactivity;
  // Derived from the background context, so the stream outlives the context passed to Open.
  std::tie(e->ctx, e->cancel) = base::WithCancelCause(base::Context::Background());
  e->last_active = clock_.Now();

  base::Error refused;
  {
    std::lock_guard lock(mu_);
    // The commit point. Close sets closed_ and cancels starts under the same lock, so this start
    // is either already cancelled and refused, or sits in streams_ where Close will find it.
    refused = start->Err();
    if (!refused) {
      starting_.erase(id);
      streams_.emplace(id, e);
      start->done.Fire();
    }
  }
  if (refused) {
    // Not committed: the process is cleaned up here, within the close
    // time-out, and waited for.
    e->cancel(refused);
    auto [cctx, release] = base::WithTimeout(base::Context::Background(), close_timeout_);
    base::Error close_err = e->process->Close(cctx);
    release();
    // Waits without a limit, so the quota slot is not given back before the process is finished.
    base::Error wait_err = e->process->Wait(base::Context::Background());
    base::Error barrier = OpaqueBarrierOf(close_err, wait_err);
    reservation->Finish(barrier);
    {
      std::lock_guard lock(mu_);
      RecordCloseErrorLocked(barrier);
    }
    return base::Join({refused, barrier});
  }
  GoOpaque([this, e] { WatchInactivity(e); });
  GoOpaque([this, e] { WatchProcess(e); });
  return OpaqueStream(e);
}

void OpaqueStreamManager::WatchInactivity(std::shared_ptr<OpaqueStream::Entry> e) {
  // Fires on every return; WatchProcess waits for it before it finishes the stream.
  struct Finished {
    OpaqueStream::Entry& e;
    ~Finished() { e.watcher_done.Fire(); }
  } finished{*e};
  std::shared_ptr<base::Timer> timer;
  auto stop_timer = [&timer] {
    if (timer) timer->Stop();
    timer.reset();
  };
  for (;;) {
    base::Duration left;
    {
      std::lock_guard lock(e->mu);
      if (e->stopping || e->closing) return;
      // With a 60 s limit and a touch at 40 s, the wake-up finds 60 s left and the timer is set
      // for 100 s.
      left = e->last_active + e->inactivity - clock_.Now();
    }
    if (left <= base::Duration::zero()) {
      // The expiry check: activity may have come after the deadline was read.
      {
        std::lock_guard lock(e->mu);
        if (e->stopping || e->closing) return;
        if (clock_.Now() < e->last_active + e->inactivity) continue;
      }
      e->StopByForce(ErrStreamInactivityTimeout);
      return;
    }
    // Each wake-up sets a new timer, so the old one is stopped first to keep one pending at most.
    stop_timer();
    // Holds the entry weakly, so a pending timer does not prolong its life.
    timer = clock_.AfterFunc(left, [weak = std::weak_ptr<OpaqueStream::Entry>(e)] {
      if (auto entry = weak.lock()) entry->wake.Notify();
    });
    // An error here means that the stream's scope was cancelled, so somebody else has ended it.
    if (e->wake.Wait(e->ctx)) {
      stop_timer();
      return;
    }
  }
}

void OpaqueStreamManager::WatchProcess(std::shared_ptr<OpaqueStream::Entry> e) {
  const auto bg = base::Context::Background();
  // Every ending passes through here, forced, graceful or by itself, because each leads to the
  // process finishing.
  base::Error wait_err = e->process->Wait(bg);
  e->Claim(base::Join({ErrInstanceExited, wait_err}), CleanupKind::kNone);
  (void)e->cleanup_ready.Wait(bg);
  (void)e->watcher_done.Wait(bg);
  base::Error cleanup_err = OpaqueBarrierOf(e->cleanup_result, wait_err);
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(e->key.stream_id);
    // Erasing, finishing the reservation and recording the error share one locked step, so an Open
    // that finds the ID free also finds the quota slot returned.
    if (it != streams_.end() && it->second == e) streams_.erase(it);
    e->reservation->Finish(cleanup_err);
    RecordCloseErrorLocked(cleanup_err);
    {
      std::lock_guard entry_lock(e->mu);
      e->cleanup_err = cleanup_err;
    }
    // Comes last: whoever waits for done goes on to read cleanup_err, and Close reads close_err_.
    e->done.Fire();
  }
}

base::Error OpaqueStreamManager::Close(const base::Context& ctx) {
  std::vector<std::shared_ptr<Start>> starts;
  std::vector<std::shared_ptr<OpaqueStream::Entry>> entries;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, s] : starting_) {
      s->cancel(ErrStreamManagerClosed);
      starts.push_back(s);
    }
    // Copied so that the streams can be stopped without mu_, which WatchProcess needs to finish
    // them.
    for (auto& [id, e] : streams_) entries.push_back(e);
  }
  // All streams are aborted before the first wait, so they are stopped even if ctx has already
  // ended. A later call waits for whatever is left and returns the same recorded error.
  for (auto& e : entries) e->StopByForce(ErrStreamManagerClosed);
  for (auto& s : starts) {
    if (s->done.Wait(ctx)) return ctx.Err();
  }
  for (auto& e : entries) {
    if (!e->done.Fired() && e->done.Wait(ctx)) return ctx.Err();
  }
  std::lock_guard lock(mu_);
  return close_err_;
}

}  // namespace orveldaemon::plugin
