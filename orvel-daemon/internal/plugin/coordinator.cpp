// The instance coordinator: shared starts, request deduplication, the exit
// watcher, the idle sweep and the close of everything.
#include <algorithm>

#include "base/jsontoken.h"
#include "base/sentinel.h"
#include "base/text.h"
#include "orvel-daemon/internal/plugin/hosting.h"

namespace orveldaemon::plugin {

namespace {

// Dispatch joins this with ErrInstanceExited and closes the instance that returned such a result.
const base::Error errInvalidMessageResult = base::NewSentinel("plugin: invalid backend message result");

// A 0 in the options selects these defaults. The sweep interval has no fixed default: it is
// derived from the idle time-out, with kMaxSweepInterval as the cap.
constexpr int64_t kDefaultRecentResults = 32;
constexpr base::Duration kDefaultIdleTimeout = std::chrono::minutes(30);
constexpr base::Duration kMaxSweepInterval = std::chrono::seconds(60);
constexpr base::Duration kDefaultCloseTimeout = std::chrono::seconds(5);

void Go(std::function<void()> fn) {
  base::GoRecovering(std::move(fn), [](const base::PanicInfo&) {});
}

// The waiter context error: a deadline expiry is a request time-out.
base::Error WaiterError(const base::Context& ctx) {
  base::Error err = ctx.Err();
  // Only an expired deadline gets the time-out sentinel, with the original error still in the
  // text; a plain cancellation is passed on as it is.
  if (base::Is(err, base::DeadlineExceeded)) return base::Errorf("{}: {}", ErrRequestTimeout, err);
  return err;
}

// The whole name must match. Anything else, "resources/list" for example, is refused before an
// instance is even looked up.
bool ValidMethod(std::string_view m) {
  return m == "initialize" || m == "ping" || m == "tools/list" || m == "tools/call";
}

}  // namespace

// With both members empty or both set the two has_value() calls agree, so one comparison refuses
// either case. Error data may be absent, but if present it must be JSON too.
base::Error MessageResult::Validate() const {
  if (result.has_value() == error.has_value()) {
    return base::Errorf("{}: exactly one of result or error is required", errInvalidMessageResult);
  }
  if (result && base::jsontoken::Valid(*result)) {
    return base::Errorf("{}: result is not valid JSON", errInvalidMessageResult);
  }
  if (error && error->data && base::jsontoken::Valid(*error->data)) {
    return base::Errorf("{}: error data is not valid JSON", errInvalidMessageResult);
  }
  return {};
}

// ConnectionEvents

void ConnectionEvents::Mark() {
  {
    std::lock_guard lock(mu_);
    // Marks do not queue: several before the next read collapse into one kActivity event.
    if (activity_closed_ || mark_) return;
    mark_ = true;
  }
  cv_.notify_all();
}

void ConnectionEvents::Exit(base::Error err) {
  {
    std::lock_guard lock(mu_);
    // The first exit wins, and one reported after CloseDone is dropped.
    if (done_closed_ || exit_) return;
    exit_ = std::move(err);
  }
  cv_.notify_all();
}

void ConnectionEvents::CloseDone() {
  {
    std::lock_guard lock(mu_);
    // An exit recorded earlier survives this and is still delivered first by Next.
    done_closed_ = true;
  }
  cv_.notify_all();
}

void ConnectionEvents::CloseActivity() {
  {
    std::lock_guard lock(mu_);
    activity_closed_ = true;
  }
  cv_.notify_all();
}

// Blocks until a watched event is there or ctx ends. When several are pending the order is exit,
// done, activity, activity closed, so a busy connection cannot hide its own end.
ConnectionEvents::Event ConnectionEvents::Next(const base::Context& ctx, bool watch_activity, bool watch_done) {
  std::unique_lock lock(mu_);
  auto ready = [&] {
    if (watch_done && ((exit_ && !exit_sent_) || done_closed_)) return true;
    return watch_activity && (mark_ || activity_closed_);
  };
  if (!base::WaitUntil(ctx, cv_, lock, ready)) return {Kind::kCanceled, ctx.Err()};
  if (watch_done && exit_ && !exit_sent_) {
    // The exit is handed out once; after that only the closed done side keeps this part ready.
    exit_sent_ = true;
    return {Kind::kExited, *exit_};
  }
  if (watch_done && done_closed_) return {Kind::kDoneClosed, {}};
  if (mark_) {
    mark_ = false;
    return {Kind::kActivity, {}};
  }
  return {Kind::kActivityClosed, {}};
}

// Records

enum class InstanceState : uint8_t { kStarting = 0, kReady = 1, kClosing = 2 };

// One call under its identifier, shared by the caller that runs it and by those that repeat it.
// After done fires the record no longer changes, so waiters read it without a lock.
struct Manager::Request {
  std::string id;
  std::array<uint8_t, 32> fingerprint{};
  base::DoneSignal done;
  // Written before done fires.
  std::optional<MessageResult> result;
  base::Error err;
};

// The record of one server instance, from the reservation of its slot to its removal. The state
// only moves forward, from starting to ready or closing and from ready to closing; a new start
// gets a new record.
struct Manager::Instance {
  InstanceKey key;
  InstanceState state = InstanceState::kStarting;  // under the manager lock
  // Each fires once something is final: the start's outcome, the begin of closing, the last
  // counted request after that, the watcher's end and the removal from the map. Cleanup waits for
  // the start, the requests and the watcher, so each path must fire all three or close_done never
  // comes.
  base::DoneSignal start_done, closing, requests_done, watch_done, close_done;
  base::CancelCauseFunc start_cancel;
  base::Context life_ctx = base::Context::Background();
  base::CancelCauseFunc life_cancel;
  // Under the manager lock; the published values are written before their
  // signal fires.
  std::shared_ptr<Connection> connection;
  base::Error start_err;
  base::Error close_cause;
  base::Error close_err;
  base::Time last_active;
  // Counts callers inside MessageConcurrent, those waiting on another's request included. The
  // sweep leaves an instance alone while it is above 0.
  int64_t in_flight = 0;

  std::mutex request_mu;  // after the manager lock
  std::map<std::string, std::shared_ptr<Request>, std::less<>> requests;
  // Finished requests, oldest first. Each is also in requests, from which Complete removes it when
  // it falls out of this list.
  std::deque<std::shared_ptr<Request>> recent;
};

// Construction

base::Result<std::shared_ptr<Manager>> Manager::New(ManagerOptions o) {
  if (!o.backend) return base::NewError("plugin: backend is required");
  if (o.max_instances_per_plugin_root < 0 || o.idle_timeout.count() < 0 || o.recent_results < 0 ||
      o.sweep_interval.count() < 0 || o.close_timeout.count() < 0) {
    return base::NewError("plugin: coordinator options must not be negative");
  }
  if (o.max_instances_per_plugin_root > kDefaultMaxInstancesPerPluginRoot) {
    return base::NewError(fmt::format("plugin: max instances per plugin root cannot exceed {}",
                                      kDefaultMaxInstancesPerPluginRoot));
  }
  std::shared_ptr<Manager> m(new Manager(std::move(o)));
  // Armed here, so the first sweep is one interval after New returns
  // however late the task runs.
  auto ticker = std::make_shared<base::Ticker>(m->sweep_interval_, m->clock_);
  // The task holds only a weak reference, since a strong one would keep the manager alive for as
  // long as the sweeper runs. The stop context and the done signal are passed separately because
  // they must outlast it.
  Go([weak = std::weak_ptr<Manager>(m), stop = m->sweep_ctx_, ticker, done = m->sweep_done_] {
    if (auto self = weak.lock()) self->sweeper_thread_ = std::this_thread::get_id();
    Sweeper(weak, stop, ticker, done);
  });
  return m;
}

namespace {
// Half the idle time-out, at most 60 s: 30 min gives 15 min and so 60 s, while 1 s gives 500 ms. A
// single tick halves to 0 and falls back to the whole time-out, so the ticker never gets a zero
// interval. An interval given explicitly is not capped.
base::Duration SweepIntervalFor(base::Duration given, base::Duration idle) {
  if (given.count() > 0) return given;
  base::Duration d = idle / 2;
  if (d.count() == 0) d = idle;
  return std::min(d, kMaxSweepInterval);
}
}  // namespace

Manager::Manager(ManagerOptions o)
    : backend_(std::move(o.backend)),
      limit_(o.max_instances_per_plugin_root == 0 ? kDefaultMaxInstancesPerPluginRoot : o.max_instances_per_plugin_root),
      idle_timeout_(o.idle_timeout.count() == 0 ? kDefaultIdleTimeout : o.idle_timeout),
      recent_results_(o.recent_results == 0 ? kDefaultRecentResults : o.recent_results),
      sweep_interval_(SweepIntervalFor(o.sweep_interval, idle_timeout_)),
      close_timeout_(o.close_timeout.count() == 0 ? kDefaultCloseTimeout : o.close_timeout),
      clock_(o.clock ? *o.clock : base::SystemClock()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  sweep_ctx_ = ctx;
  stop_sweep_ = cancel;
}

Manager::~Manager() {
  stop_sweep_();
  // The sweeper uses the clock; wait for it unless this is its own thread
  // dropping the last reference.
  if (sweeper_thread_.load() != std::this_thread::get_id()) (void)sweep_done_->Wait(base::Context::Background());
}

size_t Manager::InstanceCount() const {
  std::lock_guard lock(mu_);
  return instances_.size();
}

// Closing

bool Manager::BeginClosingLocked(Instance& inst, base::Error cause) {
  // The first caller decides the cause and gets true, and with it the duty to start the cleanup
  // after releasing the manager lock. Later callers get false and must not start a second one.
  if (inst.state == InstanceState::kClosing) return false;
  if (!cause) cause = ErrInstanceExited;
  inst.state = InstanceState::kClosing;
  inst.close_cause = cause;
  if (inst.start_cancel) inst.start_cancel(cause);
  // Ends the running calls, the watcher and those waiting for the start, all of which listen to
  // this scope. It comes after the cause is stored so that they find it.
  inst.life_cancel(cause);
  inst.closing.Fire();
  // With no caller inside, nobody is left to fire this; otherwise the last one to leave does so.
  if (inst.in_flight == 0) inst.requests_done.Fire();
  return true;
}

void Manager::RemoveLocked(const std::shared_ptr<Instance>& inst) {
  auto it = instances_.find(inst->key.stream_id);
  // Acts only if the map still holds this very record, so the root's count goes down once per
  // instance.
  if (it == instances_.end() || it->second != inst) return;
  instances_.erase(it);
  auto rc = root_counts_.find(inst->key.plugin_root);
  if (rc != root_counts_.end() && --rc->second <= 0) root_counts_.erase(rc);
}

void Manager::StartCleanup(std::shared_ptr<Instance> inst) {
  Go([self = shared_from_this(), inst = std::move(inst)] { self->Cleanup(inst); });
}

void Manager::Cleanup(const std::shared_ptr<Instance>& inst) {
  const auto bg = base::Context::Background();
  (void)inst->start_done.Wait(bg);
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mu_);
    // Read only after the start has ended: RunStart stores the connection before it fires
    // start_done, and one that arrives late must still be closed.
    conn = inst->connection;
  }
  base::Error close_err;
  if (conn) {
    auto [ctx, cancel] = base::WithTimeout(bg, close_timeout_, clock_);
    // Closed before the wait for requests, without the manager lock and within close_timeout_.
    close_err = conn->Close(ctx);
    cancel();
  }
  (void)inst->requests_done.Wait(bg);
  (void)inst->watch_done.Wait(bg);
  {
    std::lock_guard lock(mu_);
    inst->close_err = close_err;
    // The slot must be free before close_done fires, because an Ensure that waits for the signal
    // looks in the map again right away.
    RemoveLocked(inst);
  }
  inst->close_done.Fire();
}

void Manager::CloseAfterFailure(const std::shared_ptr<Instance>& inst, base::Error cause) {
  bool begun;
  {
    std::lock_guard lock(mu_);
    begun = BeginClosingLocked(*inst, std::move(cause));
  }
  if (begun) StartCleanup(inst);
}

// The first call marks the manager closed and begins closing each instance; each call then waits
// for the same end. If ctx ends first its error is returned while FinishClose carries on, and a
// later call can collect the result.
base::Error Manager::Close(const base::Context& ctx) {
  bool first = false;
  std::vector<std::shared_ptr<Instance>> all, begun;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      first = true;
      closed_ = true;
      stop_sweep_();
      for (auto& [id, inst] : instances_) {
        all.push_back(inst);
        // An instance already closing is kept in all but not in begun, as its cleanup belongs to
        // whoever began the closing.
        if (BeginClosingLocked(*inst, ErrCoordinatorClosed)) begun.push_back(inst);
      }
    }
  }
  if (first) {
    Go([self = shared_from_this(), all = std::move(all), begun = std::move(begun)]() mutable {
      self->FinishClose(std::move(all), std::move(begun));
    });
  }
  if (close_done_.Wait(ctx)) return ctx.Err();
  std::lock_guard lock(mu_);
  return close_err_;
}

void Manager::FinishClose(std::vector<std::shared_ptr<Instance>> all, std::vector<std::shared_ptr<Instance>> begun) {
  // Waits for the sweeper first, so no sweep is still running when the remaining instances are
  // cleaned up and their errors collected.
  const auto bg = base::Context::Background();
  (void)sweep_done_->Wait(bg);
  for (auto& inst : begun) StartCleanup(inst);
  for (auto& inst : all) (void)inst->close_done.Wait(bg);
  {
    std::lock_guard lock(mu_);
    std::vector<base::Error> errs;
    for (auto& inst : all) errs.push_back(inst->close_err);
    close_err_ = base::Join(std::move(errs));
  }
  close_done_.Fire();
}

// Sweeper

void Manager::Sweeper(std::weak_ptr<Manager> weak, base::Context stop, std::shared_ptr<base::Ticker> ticker,
                      std::shared_ptr<base::DoneSignal> done) {
  // Wait returns an error once the sweep is stopped, which ends the loop; a normal tick returns
  // none.
  while (!ticker->Wait(stop)) {
    auto self = weak.lock();
    if (!self) break;
    self->Sweep();
    // Dropping the last reference here runs the destructor on this
    // thread; it then does not wait for this task.
  }
  ticker->Stop();
  ticker.reset();
  // Fired last, after the ticker is gone, because the destructor takes it as the sign that the
  // clock is no longer used.
  done->Fire();
}

void Manager::Sweep() {
  std::vector<std::shared_ptr<Instance>> begun;
  {
    std::lock_guard lock(mu_);
    base::Time now = clock_.Now();
    for (auto& [id, inst] : instances_) {
      // Only ready instances without callers are taken, so a long call keeps its instance however
      // old last_active is.
      if (inst->state != InstanceState::kReady || inst->in_flight > 0) continue;
      // With 30 min and a last use at 12:00, a sweep at 12:29 passes the instance by and one at
      // 12:30 takes it.
      if (inst->last_active + idle_timeout_ > now) continue;
      if (BeginClosingLocked(*inst, ErrInstanceExited)) begun.push_back(inst);
    }
  }
  for (auto& inst : begun) StartCleanup(inst);
}

// Starts

base::Error Manager::Ensure(const base::Context& ctx, const InstanceKey& key, const StdioLaunch& launch) {
  // Returns once a ready instance exists under key.stream_id. The launch is checked against the
  // key only for its server and plugin root; a ready instance is used as it is, without comparing
  // its launch.
  if (base::Error err = ctx.Err()) return err;
  if (base::Error err = key.Validate()) return err;
  if (base::Error err = launch.Validate()) return err;
  if (launch.ServerName() != key.server_name) {
    return base::Errorf("{}: launch server does not match instance key", ErrInvalidPreparation);
  }
  if (launch.PluginRoot() != key.plugin_root) {
    return base::Errorf("{}: launch plugin root does not match instance key", ErrInvalidPreparation);
  }
  const StdioLaunch copy = launch;
  // Runs again only after waiting for a closing instance. By then another caller may have put a
  // new one in the slot, so everything is checked afresh.
  for (;;) {
    std::shared_ptr<Instance> inst;
    std::unique_lock lock(mu_);
    if (closed_) return ErrCoordinatorClosed;
    auto it = instances_.find(key.stream_id);
    if (it == instances_.end()) {
      auto rc = root_counts_.find(key.plugin_root);
      // Instances that are starting or closing count as well, since the count drops only when the
      // record is removed.
      if (rc != root_counts_.end() && rc->second >= limit_) {
        return base::Errorf("{}: plugin root {}", ErrTooManyInstances, base::Quote(key.plugin_root));
      }
      inst = std::make_shared<Instance>();
      inst->key = key;
      // The start lives in the scope of the caller that makes it: if that caller gives up, the
      // start ends and those waiting for it get its error. The lifetime scope below has no such
      // parent, so a ready instance outlives the caller.
      auto [start_ctx, start_cancel] = base::WithCancelCause(ctx);
      inst->start_cancel = start_cancel;
      auto [life_ctx, life_cancel] = base::WithCancelCause(base::Context::Background());
      inst->life_ctx = life_ctx;
      inst->life_cancel = life_cancel;
      inst->last_active = clock_.Now();
      // Entered under the lock before the backend is called, so a second caller finds the starting
      // record and waits instead of starting another server.
      instances_.emplace(key.stream_id, inst);
      ++root_counts_[key.plugin_root];
      lock.unlock();
      return RunStart(ctx, inst, start_ctx, copy);
    }
    inst = it->second;
    switch (inst->state) {
      case InstanceState::kReady:
        return {};
      case InstanceState::kStarting:
        lock.unlock();
        return AwaitStart(ctx, inst);
      case InstanceState::kClosing:
        lock.unlock();
        // The old instance must be gone completely before a new one may take its stream id.
        if (inst->close_done.Wait(ctx)) return ctx.Err();
        break;  // start a fresh one
    }
  }
}

base::Error Manager::RunStart(const base::Context& ctx, const std::shared_ptr<Instance>& inst,
                              const base::Context& start_ctx, const StdioLaunch& launch) {
  auto started = backend_->Start(start_ctx, inst->key, launch);
  std::shared_ptr<Connection> conn;
  base::Error err;
  if (started.ok()) {
    conn = *started;
    // A start that succeeds after its caller has gone counts as failed. The connection is kept in
    // conn all the same, so the cleanup below can close it.
    if (ctx.Done()) {
      err = ctx.Err();
    } else if (!conn) {
      err = base::NewError("plugin: backend returned a nil connection");
    }
  } else {
    err = started.error();
  }
  // Releases the start's scope now that the backend has returned; the connection lives on under
  // life_ctx.
  inst->start_cancel(base::Canceled);

  std::unique_lock lock(mu_);
  inst->connection = conn;
  if (inst->state == InstanceState::kClosing) {
    // The coordinator began closing during the start; its cleanup closes
    // the connection.
    inst->start_err = inst->close_cause;
    inst->start_done.Fire();
    inst->watch_done.Fire();
    return inst->close_cause;
  }
  inst->start_err = err;
  inst->start_done.Fire();
  if (err) {
    BeginClosingLocked(*inst, err);
    inst->watch_done.Fire();
    // With a connection the cleanup has to close it. Without one there is nothing to wait for, so
    // the record is removed and close_done fired right here.
    if (conn) {
      lock.unlock();
      StartCleanup(inst);
    } else {
      RemoveLocked(inst);
      lock.unlock();
      inst->close_done.Fire();
    }
    return err;
  }
  // From here on requests are accepted. The idle time is counted from this moment, not from the
  // begin of a possibly slow start.
  inst->state = InstanceState::kReady;
  inst->last_active = clock_.Now();
  lock.unlock();
  Go([self = shared_from_this(), inst] { self->Watch(inst); });
  return {};
}

base::Error Manager::AwaitStart(const base::Context& ctx, const std::shared_ptr<Instance>& inst) {
  // Waits for the start, the instance's closing or ctx: closing always ends
  // the lifetime scope.
  auto [wait_ctx, cancel] = base::WithCancel(ctx);
  ++start_waiters_;
  {
    auto hook = inst->life_ctx.OnCancel([cancel = cancel] { cancel(); });
    (void)inst->start_done.Wait(wait_ctx);
  }
  --start_waiters_;
  cancel();
  // BeginClosingLocked cancels the lifetime scope before it fires closing, both under this lock.
  // Taking the lock makes sure that a waiter woken by the cancellation sees the signal and the
  // cause.
  std::lock_guard lock(mu_);
  // A finished start is reported even if ctx ended at the same moment.
  if (inst->start_done.Fired()) return inst->start_err;
  if (inst->closing.Fired()) return inst->close_cause;
  return ctx.Err();
}

// Watcher

void Manager::Touch(Instance& inst) {
  std::lock_guard lock(mu_);
  // Does nothing once closing has begun.
  if (inst.state == InstanceState::kReady) inst.last_active = clock_.Now();
}

void Manager::Watch(const std::shared_ptr<Instance>& inst) {
  std::shared_ptr<ConnectionEvents> events = inst->connection->Events();
  bool activity = events != nullptr, done = events != nullptr;
  base::Error cause;
  // A connection without events cannot report its exit, so its instance is closed at once.
  bool close = !events;
  while (activity || done) {
    auto ev = events->Next(inst->life_ctx, activity, done);
    using K = ConnectionEvents::Kind;
    if (ev.kind == K::kCanceled) break;  // closing
    if (ev.kind == K::kExited || ev.kind == K::kDoneClosed) {
      base::Error exit = ev.kind == K::kExited && ev.err ? ev.err : ErrInstanceExited;
      // Joined with ErrInstanceExited so that ExitError recognises the cause and passes on the
      // details.
      cause = base::Join({ErrInstanceExited, exit});
      close = true;
      break;
    }
    if (ev.kind == K::kActivity) {
      Touch(*inst);
    } else {
      // The end of activity reports is not the end of the server; the loop goes on watching for
      // its exit.
      activity = false;
    }
  }
  if (!activity && !done) close = true;
  if (close) {
    std::lock_guard lock(mu_);
    // The result replaces close: if someone else began closing first, the cleanup is theirs.
    close = BeginClosingLocked(*inst, cause ? cause : ErrInstanceExited);  // cleanup started below
  }
  // Fired on each way out of the watcher, since a cleanup, whoever started it, waits for it.
  inst->watch_done.Fire();
  if (close) StartCleanup(inst);
}

// Listing

base::Result<std::vector<InstanceInfo>> Manager::ListInstances(std::string_view stream_id) {
  if (stream_id.empty()) return base::Errorf("{}: stream ID is empty", ErrInvalidInstanceKey);
  std::shared_ptr<Instance> inst;
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrCoordinatorClosed;
    auto it = instances_.find(stream_id);
    // Unknown, starting and closing instances all give an empty list, not an error.
    if (it == instances_.end() || it->second->state != InstanceState::kReady) return std::vector<InstanceInfo>{};
    inst = it->second;
    conn = inst->connection;
  }
  // The connection is asked outside the lock; the shared pointers keep it and the record alive if
  // closing begins meanwhile.
  return std::vector<InstanceInfo>{{inst->key, conn->Tools()}};
}

// Requests

base::Error Manager::ExitError(const Instance& inst) {
  // The cause is passed on only if it already counts as an exit; any other reason for closing
  // becomes the plain ErrInstanceExited.
  base::Error cause = inst.life_ctx.Cause();
  if (cause && base::Is(cause, ErrInstanceExited)) return cause;
  return ErrInstanceExited;
}

base::Result<MessageResult> Manager::Await(const base::Context& ctx, const std::shared_ptr<Request>& rec) {
  // A result that is ready wins over a context that ended at the same time.
  if (rec->done.Wait(ctx) && !rec->done.Fired()) return WaiterError(ctx);
  if (rec->err) return rec->err;
  return *rec->result;
}

// Publishes the outcome and keeps it for repeats, errors included: a repeat under the same
// identifier gets the stored error and is not sent again.
void Manager::Complete(Instance& inst, const std::shared_ptr<Request>& rec, const base::Result<MessageResult>& outcome) {
  std::lock_guard lock(inst.request_mu);
  if (outcome.ok()) {
    rec->result = *outcome;
  } else {
    rec->err = outcome.error();
  }
  rec->done.Fire();
  inst.recent.push_back(rec);
  // With a limit of 32 the 33rd completion drops the first one, whose identifier then counts as
  // new. Requests still running are not in this list and cannot be dropped.
  while (static_cast<int64_t>(inst.recent.size()) > recent_results_) {
    auto old = inst.recent.front();
    inst.recent.pop_front();
    auto it = inst.requests.find(old->id);
    if (it != inst.requests.end() && it->second == old) inst.requests.erase(it);
  }
}

// Sends each request identifier to the server once. The caller that creates the record dispatches
// it and publishes the outcome; others with the same identifier, method and params wait for that
// outcome within their own ctx.
base::Result<MessageResult> Manager::MessageConcurrent(const base::Context& ctx, std::string_view stream_id,
                                                       std::string_view request_id, std::string_view method,
                                                       std::string_view params) {
  if (stream_id.empty()) return base::Errorf("{}: stream ID is empty", ErrInvalidInstanceKey);
  if (request_id.empty()) return base::Errorf("{}: request ID is empty", ErrInvalidRequest);
  if (!ValidMethod(method)) return base::Errorf("{}: {}", ErrUnsupportedMethod, base::Quote(method));
  auto fp = RequestFingerprint(method, params);
  if (!fp.ok()) return fp.error();

  std::shared_ptr<Instance> inst;
  std::shared_ptr<Request> rec;
  bool owner = false;
  bool counted = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrCoordinatorClosed;
    auto it = instances_.find(stream_id);
    if (it == instances_.end() || it->second->state == InstanceState::kStarting) return ErrInstanceNotFound;
    inst = it->second;
    std::lock_guard rlock(inst->request_mu);
    auto known = inst->requests.find(request_id);
    // The identifier is known but stands for a different method or params, so the stored answer
    // would be the wrong one.
    if (known != inst->requests.end() && known->second->fingerprint != *fp) return ErrRequestConflict;
    if (inst->state == InstanceState::kClosing) {
      // A closing instance takes no new requests, but one that it already knows can still be
      // waited for or answered from its record.
      if (known == inst->requests.end()) return ExitError(*inst);
      rec = known->second;
    } else {
      if (known != inst->requests.end()) {
        rec = known->second;
      } else {
        rec = std::make_shared<Request>();
        rec->id = std::string(request_id);
        rec->fingerprint = *fp;
        inst->requests.emplace(rec->id, rec);
        owner = true;
      }
      // Counted under the lock that also guards the state, so closing cannot miss this caller.
      // Those who join during closing are not counted, as requests_done may have fired already.
      ++inst->in_flight;
      counted = true;
    }
  }
  struct Leave {
    Manager* m;
    Instance* inst;
    bool counted;
    ~Leave() {
      if (!counted) return;
      std::lock_guard lock(m->mu_);
      // The last counted caller to leave a closing instance releases its cleanup. The destructor
      // takes the manager lock, so no return below may hold it.
      if (--inst->in_flight == 0 && inst->state == InstanceState::kClosing) inst->requests_done.Fire();
    }
  };
  Leave leave{this, inst.get(), counted};
  if (!owner) return Await(ctx, rec);
  auto out = Dispatch(ctx, inst, std::string(method), std::string(params));
  // Runs for failures too; without it those waiting on the record would stay until their own
  // contexts end.
  Complete(*inst, rec, out);
  return out;
}

base::Result<MessageResult> Manager::Dispatch(const base::Context& ctx, const std::shared_ptr<Instance>& inst,
                                              std::string method, std::string params) {
  // A caller whose context has already ended sends nothing to the server.
  if (ctx.Done()) return WaiterError(ctx);
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mu_);
    if (inst->state != InstanceState::kReady) return ExitError(*inst);
    conn = inst->connection;
  }
  base::Result<MessageResult> out = base::NewError("plugin: request not dispatched");
  {
    auto [call_ctx, call_cancel] = base::WithCancelCause(ctx);
    // The instance's end ends the call.
    {
      // The hook lives only in this inner block, so it is gone before call_cancel runs below. It
      // hands over the instance's own cause.
      base::CancelHook hook = inst->life_ctx.OnCancel([cancel = call_cancel, life = inst->life_ctx] {
        cancel(life.Cause());
      });
      // Touched before and after the call, so the idle time starts again when the answer arrives.
      Touch(*inst);
      out = conn->Message(call_ctx, method, params);
      Touch(*inst);
    }
    call_cancel(base::Canceled);
  }
  // The caller's own end is checked first: its cancellation or time-out usually makes the call
  // fail as well, and that must not close an instance others share.
  if (ctx.Done()) return WaiterError(ctx);
  if (inst->life_ctx.Done()) return ExitError(*inst);
  if (!out.ok()) {
    const base::Error& err = out.error();
    // These two refuse one request and say nothing about the server's health, so the instance
    // stays. Any other error closes it.
    if (err == ErrInvalidRequest || err == ErrUnsupportedMethod || base::Is(err, ErrInvalidRequest) ||
        base::Is(err, ErrUnsupportedMethod)) {
      return err;
    }
    CloseAfterFailure(inst, base::Join({ErrInstanceExited, err}));
    // Reads the cause back from the instance: if closing had begun for another reason in between,
    // that first cause is the one reported.
    return ExitError(*inst);
  }
  // A malformed result is treated like a failed connection: the instance closes and the caller
  // gets the exit error, not the result.
  if (base::Error invalid = out->Validate()) {
    CloseAfterFailure(inst, base::Join({ErrInstanceExited, invalid}));
    return ExitError(*inst);
  }
  return out;
}

}  // namespace orveldaemon::plugin
