// Queues between threads and one asynchronous task on an Asio executor.
//
// `Chan<T>`: many sending ends (copies of a Sender), one receiving end; with
// a capacity, senders wait for room on their own thread (never on the
// receiver's), or try without waiting. The queue ends for the receiver once every Sender is gone and
// what they queued has been taken; it ends for senders once the receiver is
// gone (what was queued is dropped). The receiver never blocks: it takes
// what is there and otherwise registers a waker, called (outside every
// lock) when that may have changed.
//
// `AsyncNotify`: the wake-up of one task: Notify from any thread, any number
// of times; Wait suspends until a notification (one made before the wait
// counts; several are one).
//
// `Latch`: a flag set once, with a waker; it keeps its state, so a task
// that checks after the set still sees it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kivo_net::engine {

using WakeFn = std::function<void()>;

class AsyncNotify {
 public:
  explicit AsyncNotify(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  void Notify() {
    std::shared_ptr<void> waiting;
    ResumeFn resume = nullptr;
    {
      std::lock_guard l(mu_);
      if (waiting_) {
        waiting.swap(waiting_);
        resume = resume_;
      } else {
        permit_ = true;
      }
    }
    if (resume) resume(std::move(waiting), ex_);
  }
  boost::asio::awaitable<void> Wait() {
    // A notification made while the task was running: it goes on at once,
    // without a trip through the executor's queue (which may wake another
    // thread of a multi-thread runtime for nothing).
    {
      std::lock_guard l(mu_);
      if (permit_) {
        permit_ = false;
        co_return;
      }
    }
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
          using Handler = decltype(handler);
          // The waiting task's handler, kept until the notification: one
          // allocation per wait.
          std::shared_ptr<void> h = std::make_shared<Handler>(std::move(handler));
          {
            std::lock_guard l(mu_);
            if (!permit_) {
              waiting_ = std::move(h);
              resume_ = &Resume<Handler>;
              return;
            }
            permit_ = false;
          }
          Resume<Handler>(std::move(h), ex_);
        },
        boost::asio::use_awaitable);
  }
  // A waker that keeps the notify alive.
  static WakeFn Waker(const std::shared_ptr<AsyncNotify>& n) {
    return [n] { n->Notify(); };
  }

 private:
  using ResumeFn = void (*)(std::shared_ptr<void>, const boost::asio::any_io_executor&);
  // Deferred: woken from a thread of the same runtime, the task runs there
  // next instead of waking another thread.
  template <class Handler>
  static void Resume(std::shared_ptr<void> h, const boost::asio::any_io_executor& ex) {
    boost::asio::defer(ex, [h = std::static_pointer_cast<Handler>(std::move(h))] { std::move(*h)(); });
  }

  boost::asio::any_io_executor ex_;
  std::mutex mu_;
  bool permit_ = false;
  std::shared_ptr<void> waiting_;  // the waiting task's handler
  ResumeFn resume_ = nullptr;
};

class Latch {
 public:
  void Set() {
    WakeFn w;
    {
      std::lock_guard l(mu_);
      set_ = true;
      w = waker_;
    }
    if (w) w();
  }
  bool IsSet() {
    std::lock_guard l(mu_);
    return set_;
  }
  void SetWaker(WakeFn w) {
    std::lock_guard l(mu_);
    waker_ = std::move(w);
  }

 private:
  std::mutex mu_;
  bool set_ = false;
  WakeFn waker_;
};

template <class T>
class Chan {
  struct State {
    std::mutex mu;
    std::condition_variable room;
    std::deque<T> items;
    size_t capacity = 0;  // 0: unbounded
    int senders = 0;
    int waiting = 0;  // senders waiting for room
    bool receiver = true;
    WakeFn waker;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {
      std::lock_guard l(s_->mu);
      ++s_->senders;
    }
    Sender(const Sender& o) : s_(o.s_) {
      if (!s_) return;
      std::lock_guard l(s_->mu);
      ++s_->senders;
    }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() { Release(); }

    // Queues without waiting; false (value dropped) when the receiver is
    // gone. For unbounded queues.
    bool Send(T v) {
      if (!s_) return false;
      WakeFn w;
      {
        std::lock_guard l(s_->mu);
        if (!s_->receiver) return false;
        s_->items.push_back(std::move(v));
        w = s_->waker;
      }
      if (w) w();
      return true;
    }
    enum class TryStatus { kQueued, kFull, kEnded };
    // Queues when there is room, without waiting; the value stays with the
    // caller unless queued (kEnded: the receiver is gone).
    TryStatus TrySend(T& v) {
      if (!s_) return TryStatus::kEnded;
      WakeFn w;
      {
        std::lock_guard l(s_->mu);
        if (!s_->receiver) return TryStatus::kEnded;
        if (s_->capacity != 0 && s_->items.size() >= s_->capacity) return TryStatus::kFull;
        s_->items.push_back(std::move(v));
        w = s_->waker;
      }
      if (w) w();
      return TryStatus::kQueued;
    }
    // Waits on this thread for room, then queues; the value comes back when
    // the receiver is gone.
    std::optional<T> BlockingSend(T v) {
      if (!s_) return v;
      WakeFn w;
      {
        std::unique_lock l(s_->mu);
        auto room = [&] { return !s_->receiver || s_->capacity == 0 || s_->items.size() < s_->capacity; };
        if (!room()) {
          ++s_->waiting;
          s_->room.wait(l, room);
          --s_->waiting;
        }
        if (!s_->receiver) return v;
        s_->items.push_back(std::move(v));
        w = s_->waker;
      }
      if (w) w();
      return std::nullopt;
    }
    void Release() {
      if (!s_) return;
      WakeFn w;
      {
        std::lock_guard l(s_->mu);
        if (--s_->senders == 0) w = s_->waker;
      }
      s_.reset();
      if (w) w();
    }
    bool valid() const { return s_ != nullptr; }

   private:
    std::shared_ptr<State> s_;
  };

  enum class Status { kItem, kEmpty, kEnded };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      Close();
      s_ = std::move(o.s_);
      return *this;
    }
    ~Receiver() { Close(); }

    Status TryRecv(std::optional<T>& out) {
      if (!s_) return Status::kEnded;
      std::lock_guard l(s_->mu);
      if (!s_->items.empty()) {
        out.emplace(std::move(s_->items.front()));
        s_->items.pop_front();
        if (s_->waiting > 0) s_->room.notify_one();
        return Status::kItem;
      }
      return s_->senders == 0 ? Status::kEnded : Status::kEmpty;
    }
    void SetWaker(WakeFn w) {
      if (!s_) return;
      std::lock_guard l(s_->mu);
      s_->waker = std::move(w);
    }
    // Ends the queue for its senders and drops what it holds.
    void Close() {
      if (!s_) return;
      std::deque<T> dropped;
      {
        std::lock_guard l(s_->mu);
        s_->receiver = false;
        s_->waker = nullptr;
        dropped.swap(s_->items);
        s_->room.notify_all();
      }
      s_.reset();
    }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> Make(size_t capacity = 0) {
    auto s = std::make_shared<State>();
    s->capacity = capacity;
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace kivo_net::engine
