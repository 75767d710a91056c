#include "base/context.h"

#include <thread>

#include "base/sentinel.h"

namespace base {

const Error Canceled = NewSentinel("context canceled");
const Error DeadlineExceeded = NewSentinel("context deadline exceeded");

namespace internal {

// A function run once when its state is cancelled, linked into the state's
// list while it waits.
struct HookNode {
  std::function<void()> fn;
  HookNode* prev = nullptr;
  HookNode* next = nullptr;
  bool linked = false;
};

// The hooks (OnCancel's and the parent hooks of children) are kept in a
// list of our own rather than as std::stop_callbacks: once a process has a
// second thread, the standard library's stop_source makes a futex system
// call for every callback it runs, which made cancelling a context with
// children cost microseconds. The stop_source remains for stop_token()
// waits.
struct CancelState {
  mutable std::mutex mu;
  std::stop_source src;
  Error err;
  Error cause;
  std::optional<Time> deadline;
  std::shared_ptr<CancelState> parent;  // kept alive while the child lives
  HookNode parent_hook;                 // linked into parent's hooks
  std::shared_ptr<Timer> timer;
  HookNode* hooks = nullptr;
  // The hook the cancelling thread runs right now, and that thread.
  HookNode* running = nullptr;
  std::thread::id runner;
  std::condition_variable ran;
  int removers_waiting = 0;

  ~CancelState() {
    if (parent) parent->RemoveHook(&parent_hook);
    if (timer) timer->Stop();
  }

  std::pair<Error, Error> ErrCause() const {
    std::lock_guard<std::mutex> lock(mu);
    return {err, cause};
  }

  // Links h, or runs it here at once when already cancelled. The test is
  // Done()'s own, so that a hook never runs before its context shows done;
  // one linked under mu before the cancel's run of the list is run by it.
  void AddHook(HookNode* h) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!src.stop_requested()) {
        h->next = hooks;
        if (hooks) hooks->prev = h;
        hooks = h;
        h->linked = true;
        return;
      }
    }
    auto fn = std::move(h->fn);
    fn();
  }

  // After it returns, h does not run and is not running, unless this thread
  // runs it (a hook that removes itself).
  void RemoveHook(HookNode* h) {
    std::unique_lock<std::mutex> lock(mu);
    if (h->linked) {
      Unlink(h);
      return;
    }
    if (running != h || runner == std::this_thread::get_id()) return;
    ++removers_waiting;
    ran.wait(lock, [&] { return running != h; });
    --removers_waiting;
  }

  void Cancel(const Error& e, const Error& c) {
    std::shared_ptr<Timer> t;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return;
      err = e;
      cause = c ? c : e;
      t = timer;
    }
    // Children and hooks run here, synchronously, each seeing the context
    // done.
    src.request_stop();
    std::unique_lock<std::mutex> lock(mu);
    runner = std::this_thread::get_id();
    while (HookNode* h = hooks) {
      Unlink(h);
      running = h;
      auto fn = std::move(h->fn);
      lock.unlock();
      fn();
      fn = nullptr;  // its captures go before a waiting drop returns
      lock.lock();
      running = nullptr;
      if (removers_waiting) ran.notify_all();
    }
    lock.unlock();
    if (t) t->Stop();
  }

 private:
  void Unlink(HookNode* h) {
    if (h->prev) h->prev->next = h->next;
    if (h->next) h->next->prev = h->prev;
    if (hooks == h) hooks = h->next;
    h->prev = h->next = nullptr;
    h->linked = false;
  }
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::shared_ptr<CancelState> cancel;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

}  // namespace internal

using internal::CancelState;
using internal::ContextNode;
using internal::HookNode;

struct CancelHook::Impl {
  explicit Impl(std::shared_ptr<CancelState> s, std::function<void()> fn) : keep(std::move(s)) {
    node.fn = std::move(fn);
    keep->AddHook(&node);
  }
  ~Impl() { keep->RemoveHook(&node); }
  std::shared_ptr<CancelState> keep;
  HookNode node;
};

CancelHook::CancelHook(CancelHook&&) noexcept = default;
CancelHook& CancelHook::operator=(CancelHook&&) noexcept = default;
CancelHook::~CancelHook() = default;

namespace {

// The cancel state of Background, shared by every context that can never
// be cancelled. Never destroyed.
const std::shared_ptr<CancelState>& NeverCancelled() {
  static const auto* state = new std::shared_ptr<CancelState>(std::make_shared<CancelState>());
  return *state;
}

}  // namespace

Context Context::Background() {
  static const auto* root = [] {
    auto n = std::make_shared<ContextNode>();
    n->cancel = NeverCancelled();
    return new std::shared_ptr<const ContextNode>(std::move(n));
  }();
  return Context(*root);
}

bool Context::CanEnd() const { return node_->cancel != NeverCancelled(); }

Context WithoutCancel(const Context& parent) {
  if (!parent.CanEnd()) return parent;
  auto n = std::make_shared<ContextNode>();
  n->parent = parent.node_;
  n->cancel = NeverCancelled();
  return Context(std::move(n));
}

Context WithCancelFrom(const Context& parent, const Context& governor) {
  auto n = std::make_shared<ContextNode>();
  n->parent = parent.node_;
  n->cancel = governor.node_->cancel;
  return Context(std::move(n));
}

const CancelState& Context::cancel_state() const { return *node_->cancel; }

bool Context::Done() const { return node_->cancel->src.stop_requested(); }

// The error is set before the stop is requested: until the stop shows, the
// context is not done and has no error, so that the two change together.
Error Context::Err() const {
  if (!Done()) return {};
  return node_->cancel->ErrCause().first;
}

Error Context::Cause() const {
  if (!Done()) return {};
  return node_->cancel->ErrCause().second;
}

std::optional<Time> Context::Deadline() const {
  std::lock_guard<std::mutex> lock(node_->cancel->mu);
  return node_->cancel->deadline;
}

std::stop_token Context::stop_token() const { return node_->cancel->src.get_token(); }

const void* Context::FindValue(const void* key) const {
  for (const ContextNode* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

CancelHook Context::OnCancel(std::function<void()> fn) const {
  CancelHook h;
  // Nothing ends such a context: the hook would never run.
  if (!CanEnd()) return h;
  h.impl_ = std::make_unique<CancelHook::Impl>(node_->cancel, std::move(fn));
  return h;
}

Context Context::WithValueImpl(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto n = std::make_shared<ContextNode>();
  n->parent = parent.node_;
  n->cancel = parent.node_->cancel;
  n->key = key;
  n->value = std::move(value);
  return Context(std::move(n));
}

namespace {

std::shared_ptr<CancelState> NewChildState(const std::shared_ptr<CancelState>& parent) {
  auto s = std::make_shared<CancelState>();
  // A parent that can never end has nothing to pass on: no deadline, and
  // no hook on the one state that every such context shares.
  if (parent == NeverCancelled()) return s;
  s->parent = parent;
  {
    std::lock_guard<std::mutex> lock(parent->mu);
    s->deadline = parent->deadline;
  }
  CancelState* child = s.get();
  CancelState* par = parent.get();
  // Runs at once if the parent is already cancelled.
  s->parent_hook.fn = [child, par] {
    auto [e, c] = par->ErrCause();
    child->Cancel(e, c);
  };
  parent->AddHook(&s->parent_hook);
  return s;
}

CancelCauseFunc MakeCancel(std::shared_ptr<CancelState> s) {
  return [s = std::move(s)](Error cause) { s->Cancel(Canceled, cause); };
}

}  // namespace

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto s = NewChildState(parent.node_->cancel);
  auto n = std::make_shared<ContextNode>();
  n->parent = parent.node_;
  n->cancel = s;
  return {Context(std::move(n)), MakeCancel(s)};
}

std::pair<Context, CancelCauseFunc> WithDeadlineCause(const Context& parent, Time deadline, Clock& clock) {
  auto parent_deadline = parent.Deadline();
  if (parent_deadline && *parent_deadline <= deadline) {
    return WithCancelCause(parent);  // the parent's deadline comes first
  }
  auto s = NewChildState(parent.node_->cancel);
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->deadline = deadline;
  }
  auto n = std::make_shared<ContextNode>();
  n->parent = parent.node_;
  n->cancel = s;
  Duration left = deadline - clock.Now();
  if (left <= Duration::zero()) {
    s->Cancel(DeadlineExceeded, DeadlineExceeded);
  } else if (!s->src.stop_requested()) {
    std::weak_ptr<CancelState> weak = s;
    auto timer = clock.AfterFunc(left, [weak] {
      if (auto st = weak.lock()) st->Cancel(DeadlineExceeded, DeadlineExceeded);
    });
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->err) {
      timer->Stop();
    } else {
      s->timer = std::move(timer);
    }
  }
  return {Context(std::move(n)), MakeCancel(s)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, cancel] = WithCancelCause(parent);
  return {std::move(ctx), CancelFunc{std::move(cancel)}};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline, Clock& clock) {
  auto [ctx, cancel] = WithDeadlineCause(parent, deadline, clock);
  return {std::move(ctx), CancelFunc{std::move(cancel)}};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock& clock) {
  return WithDeadline(parent, clock.Now() + timeout, clock);
}

Error Sleep(const Context& ctx, Duration d, Clock& clock) {
  if (ctx.Done()) return ctx.Err();
  if (d <= Duration::zero()) return {};
  struct Waiter {
    std::mutex mu;
    std::condition_variable_any cv;
    bool fired = false;
  };
  auto w = std::make_shared<Waiter>();
  auto timer = clock.AfterFunc(d, [w] {
    {
      std::lock_guard<std::mutex> lock(w->mu);
      w->fired = true;
    }
    w->cv.notify_all();
  });
  bool fired;
  {
    std::unique_lock<std::mutex> lock(w->mu);
    fired = w->cv.wait(lock, ctx.stop_token(), [&] { return w->fired; });
  }
  if (!fired) {
    timer->Stop();
    return ctx.Err();
  }
  return {};
}

}  // namespace base
