// Cancellation contexts.
//
// A `Context` carries cancellation (with a cause), an optional deadline and
// request-scoped values from a caller to everything it starts. Cancelling a
// context cancels all contexts derived from it; a child never cancels its
// parent. Every operation that can block takes one.
//
//   auto [ctx, cancel] = WithTimeout(parent, seconds(5));
//   if (Error err = Sleep(ctx, milliseconds(500))) return err;  // cancelled
//
// Contexts are cheap handles; copies share state. Safe for concurrent use.
// Waits honour cancellation through `stop_token()` with any
// std::condition_variable_any, or through the helpers below.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace base {

// Err() of a context cancelled by its cancel function / by its deadline.
extern const Error Canceled;          // "context canceled"
extern const Error DeadlineExceeded;  // "context deadline exceeded"

// A key of a request-scoped value of type T. Keys are compared by address:
// declare each once, e.g. `inline const ContextKey<std::string> kRunID;`.
template <class T>
struct ContextKey {
  ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

namespace internal {
struct CancelState;
struct ContextNode;
}  // namespace internal

// Runs a function once when a context is cancelled, until destroyed.
class CancelHook {
 public:
  CancelHook() = default;
  CancelHook(CancelHook&&) noexcept;
  CancelHook& operator=(CancelHook&&) noexcept;
  ~CancelHook();

 private:
  friend class Context;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Context {
 public:
  // The root context: never cancelled, no deadline, no values.
  static Context Background();

  // True once cancelled.
  bool Done() const;
  // nil while not cancelled; then Canceled or DeadlineExceeded.
  Error Err() const;
  // The cause given to the cancel function, else Err().
  Error Cause() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Time> Deadline() const;
  // Becomes stop-requested on cancellation; for condition_variable_any waits.
  std::stop_token stop_token() const;
  // False for Background and for WithoutCancel forms: nothing can ever
  // cancel this context, so a wait on it need not watch for cancellation.
  bool CanEnd() const;

  // The nearest value stored under key, or nullptr.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

  // Calls fn once on cancellation (at once, here, if already cancelled),
  // while the returned hook lives. fn runs on the cancelling thread and must
  // be short and must not take locks held by callers of cancel.
  [[nodiscard]] CancelHook OnCancel(std::function<void()> fn) const;

 private:
  friend std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context&);
  friend std::pair<Context, std::function<void(Error)>> WithDeadlineCause(const Context&, Time, Clock&);
  friend Context WithoutCancel(const Context&);
  friend Context WithCancelFrom(const Context&, const Context&);
  template <class T>
  friend Context WithValue(const Context&, const ContextKey<T>&, T);
  static Context WithValueImpl(const Context& parent, const void* key, std::shared_ptr<const void> value);

  explicit Context(std::shared_ptr<const internal::ContextNode> n) : node_(std::move(n)) {}
  const void* FindValue(const void* key) const;
  const internal::CancelState& cancel_state() const;

  std::shared_ptr<const internal::ContextNode> node_;
};

// Cancels its context with the cause given (nil: Canceled). Idempotent.
using CancelCauseFunc = std::function<void(Error)>;

// A child that is cancelled by calling the function or when parent is.
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// As WithCancelCause with a deadline: at the deadline it is cancelled with
// DeadlineExceeded. The deadline timer runs on `clock`.
std::pair<Context, CancelCauseFunc> WithDeadlineCause(const Context& parent, Time deadline,
                                                      Clock& clock = SystemClock());

// Convenience forms whose cancel function takes no cause.
struct CancelFunc {
  CancelCauseFunc fn;
  void operator()() const { fn(Error()); }
};
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline, Clock& clock = SystemClock());
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock& clock = SystemClock());

// The values of parent without its cancellation and deadline: the result
// is never cancelled, whatever happens to parent.
Context WithoutCancel(const Context& parent);

// The values of parent under the cancellation and deadline of governor:
// the result ends exactly when governor does, with its error and cause,
// and has its deadline; none of parent's own cancellation carries over.
// Costs one node: nothing is registered with governor.
Context WithCancelFrom(const Context& parent, const Context& governor);

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return Context::WithValueImpl(parent, &key, std::make_shared<const T>(std::move(value)));
}

// Waits d on clock; returns nil after d, or ctx.Err() if cancelled first.
Error Sleep(const Context& ctx, Duration d, Clock& clock = SystemClock());

// Waits on cv (with `lock` held on entry and exit) until pred() is true or
// ctx is cancelled. True when pred() holds.
template <class Lock, class Pred>
bool WaitUntil(const Context& ctx, std::condition_variable_any& cv, Lock& lock, Pred pred) {
  return cv.wait(lock, ctx.stop_token(), std::move(pred));
}

}  // namespace base
