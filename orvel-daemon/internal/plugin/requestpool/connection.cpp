/*
 * Runs calls on a pooled server process one at a time. New starts a watcher task that follows an
 * initialized connection to its end; StartWorker opens a call on the incoming policy and installs
 * a worker, and FinishPublished closes both again. sealed_ and active_ are shared under mu_, and
 * once sealed_ is set no further worker starts. The watcher fires done_ when the process is done
 * and the last worker has finished, and Wait and Close build on that event.
 */
#include "base/sentinel.h"
#include "base/task.h"
#include "orvel-daemon/internal/mcp/sdk/jsonrpc.h"
#include "orvel-daemon/internal/plugin/requestpool/requestpool.h"

#include <cstdio>

namespace orveldaemon::plugin::requestpool {

const base::Error ErrProcessExitedDuringStart = base::NewSentinel("plugin request backend: server exited during startup");
const base::Error ErrConnectionUninitialized =
    base::NewSentinel("plugin request backend: connection is nil or uninitialized");
const base::Error ErrConnectionWorkerActive =
    base::NewSentinel("plugin request backend: connection already has an active worker");

namespace {
void LogWatcherPanic(const base::PanicInfo&) { std::fputs("requestpool: connection watcher crashed\n", stderr); }
}  // namespace

std::shared_ptr<Connection> Connection::New(std::shared_ptr<mcp::stdioclient::ServerProcess> process,
                                            std::shared_ptr<IncomingPolicy> incoming) {
  std::shared_ptr<Connection> c(new Connection());
  c->process_ = std::move(process);
  c->incoming_ = std::move(incoming);
  if (c->Initialized()) {
    // The task's own copy of c keeps the connection alive until Watch returns, even when the
    // callers have dropped theirs.
    base::GoRecovering([c] { c->Watch(); }, LogWatcherPanic);
  } else {
    c->done_.Fire();
  }
  return c;
}

void Connection::Watch() {
  (void)process_->Exited().Wait(base::Context::Background());
  // Sealing must come before active_ is read: StartWorker tests sealed_ under the same mutex, so
  // no worker can be installed after the read and be missed by the wait below.
  Seal();
  (void)process_->Done().Wait(base::Context::Background());
  std::shared_ptr<ConnectionWorker> active;
  {
    std::lock_guard<std::mutex> lock(mu_);
    active = active_;
  }
  if (active) (void)active->Done().Wait(base::Context::Background());
  done_.Fire();
}

bool Connection::HasExited() const { return Initialized() && process_->Exited().Fired(); }

base::Error Connection::WaitExited(const base::Context& ctx) const {
  if (!Initialized()) return ErrConnectionUninitialized;
  return process_->Exited().Wait(ctx);
}

void Connection::Seal() {
  std::lock_guard<std::mutex> lock(mu_);
  sealed_ = true;
}

base::Error Connection::Wait(const base::Context& ctx) const {
  if (!Initialized()) return ErrConnectionUninitialized;
  if (base::Error err = done_.Wait(ctx)) return err;
  return process_->Wait(base::Context::Background()).second;
}

// ctx bounds just the process close; the waits after it use a background context. As done_ also
// waits for the active worker, a task that still has to finish that worker would block itself
// here.
base::Error Connection::Close(const base::Context& ctx) {
  if (!Initialized()) return ErrConnectionUninitialized;
  Seal();
  base::Error close_err = process_->Close(ctx);
  base::Error wait_err = process_->Wait(base::Context::Background()).second;
  (void)done_.Wait(base::Context::Background());
  if (close_err == wait_err) return close_err;
  return base::Join({close_err, wait_err});
}

void Connection::Abort(base::Error cause) {
  if (!Initialized()) return;
  Seal();
  process_->Abort(std::move(cause));
}

base::Result<std::shared_ptr<ConnectionWorker>> Connection::StartWorker(const ProgressTokenValue& token) {
  if (!Initialized()) return ErrConnectionUninitialized;
  std::lock_guard<std::mutex> lock(mu_);
  if (sealed_) return mcp::sdk::ErrConnectionClosed;
  // The process can exit before Watch gets to Seal, so the exit is tested here as well.
  if (process_->Exited().Fired()) {
    sealed_ = true;
    return mcp::sdk::ErrConnectionClosed;
  }
  if (active_) return ErrConnectionWorkerActive;
  if (base::Error err = incoming_->BeginCall(token)) {
    // An unsupported token leaves the connection usable for the next call, but a rejected policy
    // stays rejected, so that case seals.
    if (base::Is(err, ErrUnexpectedIncoming)) sealed_ = true;
    return err;
  }
  auto w = std::make_shared<ConnectionWorker>();
  w->owner_ = weak_from_this();
  active_ = w;
  return w;
}

base::Error ConnectionWorker::Err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

// A second caller blocks on finish_mu_ until the first is through, then returns without
// publishing. publish runs under that mutex and so must not finish the same worker.
void ConnectionWorker::FinishPublished(const base::OneShot* done, const std::function<void(base::Error)>& publish) {
  std::lock_guard<std::mutex> finishing(finish_mu_);
  if (finished_) return;
  {
    std::shared_ptr<Connection> owner = owner_.lock();
    base::Error verdict = owner ? owner->incoming_->FinishCall() : ErrConnectionUninitialized;
    if (publish) publish(verdict);
    if (owner) {
      std::lock_guard<std::mutex> lock(owner->mu_);
      if (verdict) owner->sealed_ = true;
      // The slot is freed and err_ stored before the events fire, so a woken waiter can read Err
      // and find the slot empty.
      if (owner->active_.get() == this) owner->active_.reset();
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      err_ = verdict;
    }
    if (done) done->Fire();
    done_.Fire();
  }
  finished_ = true;
}

}  // namespace orveldaemon::plugin::requestpool
