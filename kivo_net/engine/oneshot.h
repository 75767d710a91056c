// A one-shot slot between two tasks: one value from the sending end to the
// receiving end. Either end may be released first; the receiver then sees the
// slot closed, the sender sees its value refused. Both ends are move-only and
// usable from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/result.h"

namespace kivo_net::engine {

// Wakes the task that waits; may be called from any thread, more than once.
using Waker = std::function<void()>;

namespace internal {
template <class T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  Waker waker;
};
}  // namespace internal

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<internal::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      Release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotSender() { Release(); }

  // Gives the value to the receiver; false (value dropped) when it is gone.
  bool Send(T value) {
    if (!s_) return false;
    Waker w;
    bool delivered = false;
    {
      std::lock_guard lock(s_->mu);
      if (s_->receiver_alive) {
        s_->value.emplace(std::move(value));
        w = std::move(s_->waker);
        delivered = true;
      }
      s_->sender_alive = false;
    }
    s_.reset();  // never under the state's own lock: this may free it
    if (w) w();
    return delivered;
  }
  bool valid() const { return s_ != nullptr; }

  void Release() {
    if (!s_) return;
    Waker w;
    {
      std::lock_guard lock(s_->mu);
      s_->sender_alive = false;
      w = std::move(s_->waker);
    }
    s_.reset();
    if (w) w();
  }

 private:
  std::shared_ptr<internal::OneshotState<T>> s_;
};

enum class RecvStatus { kReady, kPending, kClosed };

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<internal::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      Release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotReceiver() { Release(); }

  // Ready with the value in `out`, closed when the sender left without one,
  // or pending (then `waker` is called when that changes).
  RecvStatus Poll(const Waker& waker, std::optional<T>& out) {
    std::lock_guard lock(s_->mu);
    if (s_->value) {
      out = std::move(s_->value);
      s_->value.reset();
      return RecvStatus::kReady;
    }
    if (!s_->sender_alive) return RecvStatus::kClosed;
    s_->waker = waker;
    return RecvStatus::kPending;
  }
  RecvStatus TryRecv(std::optional<T>& out) { return Poll(nullptr, out); }

  // Blocks until a value or the close; ctx's cancellation gives its error.
  base::Result<std::optional<T>> Wait(const base::Context& ctx) {
    auto m = std::make_shared<std::pair<std::mutex, std::condition_variable_any>>();
    auto woken = std::make_shared<bool>(false);
    for (;;) {
      std::optional<T> out;
      RecvStatus st = Poll(
          [m, woken] {
            std::lock_guard l(m->first);
            *woken = true;
            m->second.notify_all();
          },
          out);
      if (st == RecvStatus::kReady) return std::optional<T>(std::move(out));
      if (st == RecvStatus::kClosed) return std::optional<T>();
      std::unique_lock l(m->first);
      if (!m->second.wait(l, ctx.stop_token(), [&] { return *woken; })) return ctx.Err();
      *woken = false;
    }
  }

  void Release() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_alive = false;
      s_->value.reset();
      s_->waker = nullptr;
    }
    s_.reset();
  }
  bool valid() const { return s_ != nullptr; }

 private:
  std::shared_ptr<internal::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> Oneshot() {
  auto s = std::make_shared<internal::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace kivo_net::engine
