/*
 * Carries chunks and errors from any number of Senders to one Body through a shared queue with
 * room for a single item. Items that find the slot taken line up with their callbacks, and the
 * PollFrame that empties the slot moves the first of them in. One mutex guards the queue; wakers
 * and callbacks run after it is released, so they may use the queue again. Dropping the Body hands
 * waiting items back, and the last Sender to go lets the reader see the end. A full Body holds its
 * one chunk itself and has no queue.
 */
#include "kivo_net/engine/body.h"

#include <condition_variable>

namespace kivo_net::engine {

namespace internal {
// Waiters exist only while the slot is taken, because PollFrame refills it under the same lock. An
// empty slot with no senders therefore means nothing is left to read.
struct BodyQueue {
  struct Waiter {
    BodyItem item;
    RuntimeHandle runtime;
    // Gets nullopt once the item is in the slot, or the item itself when the Body went away first.
    std::function<void(std::optional<BodyItem>)> done;
  };
  std::mutex mu;
  std::optional<BodyItem> slot;
  std::deque<Waiter> waiters;
  int senders = 0;
  bool receiver_alive = true;
  Waker recv_waker;
};
}  // namespace internal

namespace {

// Without a runtime, done runs right here on the caller's thread, so the queue's mutex must not be
// held.
void Dispatch(const RuntimeHandle& runtime, std::function<void(std::optional<BodyItem>)> done,
              std::optional<BodyItem> back) {
  if (!done) return;
  if (runtime) {
    runtime->Spawn([done = std::move(done), back = std::move(back)]() mutable { done(std::move(back)); });
  } else {
    done(std::move(back));
  }
}

// A waker that a blocking waiter sleeps on.
struct BlockingWake {
  std::mutex mu;
  std::condition_variable_any cv;
  // Remembers a wake that arrives between PollFrame and Wait, which the condition variable alone
  // would lose.
  bool woken = false;
  Waker MakeWaker(const std::shared_ptr<BlockingWake>& self) {
    // The waker owns the struct, since the queue may still hold it after NextFrame has given up.
    return [self] {
      std::lock_guard l(self->mu);
      self->woken = true;
      self->cv.notify_all();
    };
  }
  // False when ctx ended first.
  bool Wait(const base::Context& ctx) {
    std::unique_lock l(mu);
    bool ok = cv.wait(l, ctx.stop_token(), [&] { return woken; });
    woken = false;
    return ok;
  }
};

}  // namespace

UrlRequestHandle MakeUrlRequestHandle(Cronet_UrlRequestPtr request) {
  return UrlRequestHandle(request, [](Cronet_UrlRequestPtr r) { Cronet_UrlRequest_Destroy(r); });
}

RequestStarted& RequestStarted::operator=(RequestStarted&& o) noexcept {
  if (this != &o) {
    Release();
    request_ = std::move(o.request_);
    canceled_ = std::move(o.canceled_);
  }
  return *this;
}

void RequestStarted::Release() {
  // Set before the cancel, so whatever the cancel sets off already finds the flag true.
  if (canceled_) canceled_->store(true);
  if (request_) Cronet_UrlRequest_Cancel(request_.get());
  canceled_.reset();
  request_.reset();
}

// ---- Sender ----

Sender::Sender(std::shared_ptr<internal::BodyQueue> q) : q_(std::move(q)) {
  std::lock_guard lock(q_->mu);
  ++q_->senders;
}

Sender::Sender(const Sender& o) : q_(o.q_) {
  std::lock_guard lock(q_->mu);
  ++q_->senders;
}

// The count stays as it is: the source loses its queue pointer and its destructor then skips the
// decrement.
Sender::Sender(Sender&& o) noexcept : q_(std::move(o.q_)) {}

Sender::~Sender() {
  if (!q_) return;
  Waker w;
  {
    std::lock_guard lock(q_->mu);
    if (--q_->senders == 0) w = std::move(q_->recv_waker);
  }
  if (w) w();
}

// Moves from item only on kQueued; SendError relies on this to pass the same item on after kFull.
Sender::TryResult Sender::TrySend(BodyItem& item) {
  Waker w;
  {
    std::lock_guard lock(q_->mu);
    if (!q_->receiver_alive) return TryResult::kClosed;
    if (q_->slot || !q_->waiters.empty()) return TryResult::kFull;
    q_->slot.emplace(std::move(item));
    w = std::move(q_->recv_waker);
  }
  if (w) w();
  return TryResult::kQueued;
}

void Sender::Enqueue(BodyItem item, RuntimeHandle runtime, std::function<void(std::optional<BodyItem>)> done) {
  Waker w;
  {
    std::unique_lock lock(q_->mu);
    if (!q_->receiver_alive) {
      lock.unlock();
      return Dispatch(runtime, std::move(done), std::move(item));
    }
    if (q_->slot || !q_->waiters.empty()) {
      q_->waiters.push_back({std::move(item), std::move(runtime), std::move(done)});
      return;
    }
    q_->slot.emplace(std::move(item));
    w = std::move(q_->recv_waker);
  }
  if (w) w();
  Dispatch(runtime, std::move(done), std::nullopt);
}

void Sender::SendData(std::string chunk, RuntimeHandle runtime,
                      std::function<void(std::optional<std::string>)> done) {
  // Being told nullopt means the chunk was accepted into the slot, not that it was read.
  Enqueue(BodyItem(std::move(chunk)), std::move(runtime), [done = std::move(done)](std::optional<BodyItem> back) {
    if (!done) return;
    if (back && std::holds_alternative<std::string>(*back)) return done(std::get<std::string>(std::move(*back)));
    done(std::nullopt);
  });
}

// done runs whether the error was queued or dropped, and is not told which.
void Sender::JustSendError(base::Error err, RuntimeHandle runtime, std::function<void()> done) {
  Enqueue(BodyItem(std::move(err)), std::move(runtime), [done = std::move(done)](std::optional<BodyItem>) {
    if (done) done();
  });
}

void Sender::SendError(base::Error err, RuntimeHandle runtime) {
  BodyItem item(std::move(err));
  if (TrySend(item) != TryResult::kFull) return;  // queued, or dropped on a closed queue
  // Full: a second sending end waits for room on the runtime and is released
  // once the error is queued.
  Enqueue(std::move(item), std::move(runtime), [keep = Sender(*this)](std::optional<BodyItem>) {});
}

// True once the chunk is in the slot. False when the Body is gone or ctx ended first; in the
// latter case the chunk keeps its place in line and may still be read.
bool Sender::SendDataBlocking(std::string chunk, const base::Context& ctx) {
  auto wake = std::make_shared<BlockingWake>();
  auto result = std::make_shared<std::optional<bool>>();
  Enqueue(BodyItem(std::move(chunk)), nullptr, [wake, result](std::optional<BodyItem> back) {
    std::lock_guard l(wake->mu);
    *result = !back.has_value();
    wake->woken = true;
    wake->cv.notify_all();
  });
  // Locked only after Enqueue, whose callback may run on this thread and take the same mutex.
  std::unique_lock l(wake->mu);
  wake->cv.wait(l, ctx.stop_token(), [&] { return result->has_value(); });
  return result->value_or(false);
}

// ---- Body ----

Body Body::Full(std::optional<std::string> chunk) {
  Body b;
  b.full_kind_ = true;
  b.chunk_ = std::move(chunk);
  return b;
}

std::pair<Sender, Body> Body::Channel(std::optional<uint64_t> declared_length) {
  auto q = std::make_shared<internal::BodyQueue>();
  Body b;
  b.queue_ = q;
  b.declared_ = declared_length;
  return {Sender(q), std::move(b)};
}

Body::Body(Body&& o) noexcept
    : full_kind_(o.full_kind_),
      chunk_(std::move(o.chunk_)),
      queue_(std::move(o.queue_)),
      declared_(o.declared_),
      guard_(std::move(o.guard_)) {
  // A moved-from optional still holds a value, so without the reset the source would yield a
  // leftover data frame instead of the end.
  o.chunk_.reset();
  o.guard_.reset();
}

Body& Body::operator=(Body&& o) noexcept {
  if (this != &o) {
    Release();
    full_kind_ = o.full_kind_;
    chunk_ = std::move(o.chunk_);
    o.chunk_.reset();
    queue_ = std::move(o.queue_);
    declared_ = o.declared_;
    guard_ = std::move(o.guard_);
    o.guard_.reset();
  }
  return *this;
}

Body::~Body() { Release(); }

void Body::Release() {
  chunk_.reset();
  if (queue_) {
    std::deque<internal::BodyQueue::Waiter> waiters;
    {
      std::lock_guard lock(queue_->mu);
      // Set under the lock that senders check, so no item can join the line after the swap below.
      queue_->receiver_alive = false;
      queue_->slot.reset();
      waiters.swap(queue_->waiters);
      queue_->recv_waker = nullptr;
    }
    for (auto& w : waiters) Dispatch(w.runtime, std::move(w.done), std::move(w.item));
    queue_.reset();
  }
  guard_.reset();
}

void Body::SetGuard(RequestStarted guard) {
  if (full_kind_) return;  // `guard` is released on return: the request is canceled
  guard_.reset();
  guard_.emplace(std::move(guard));
}

Body::Frame Body::PollFrame(const Waker& waker) {
  Frame f;
  if (full_kind_) {
    if (chunk_) {
      f.kind = FrameKind::kData;
      f.data = std::move(*chunk_);
      chunk_.reset();
    } else {
      f.kind = FrameKind::kEnd;
    }
    return f;
  }
  if (!queue_) return f;  // moved from: ended
  std::optional<BodyItem> item;
  std::optional<internal::BodyQueue::Waiter> promoted;
  {
    std::lock_guard lock(queue_->mu);
    if (queue_->slot) {
      // With a in the slot and b, c waiting, this call returns a, moves b into the slot and
      // reports b as accepted; c is now first in line.
      item = std::move(queue_->slot);
      queue_->slot.reset();
      if (!queue_->waiters.empty()) {
        promoted.emplace(std::move(queue_->waiters.front()));
        queue_->waiters.pop_front();
        queue_->slot.emplace(std::move(promoted->item));
      }
    } else if (queue_->senders == 0) {
      f.kind = FrameKind::kEnd;
      return f;
    } else {
      // Stored under the same lock as the check for an item, so a send cannot slip in between
      // unnoticed.
      queue_->recv_waker = waker;
      f.kind = FrameKind::kPending;
      return f;
    }
  }
  if (promoted) Dispatch(promoted->runtime, std::move(promoted->done), std::nullopt);
  if (auto* chunk = std::get_if<std::string>(&*item)) {
    // Clamped so the unsigned count cannot wrap: 10 declared and two chunks of 6 give 4, then 0.
    if (declared_) *declared_ -= std::min<uint64_t>(*declared_, chunk->size());
    f.kind = FrameKind::kData;
    f.data = std::move(*chunk);
  } else {
    f.kind = FrameKind::kError;
    f.error = std::get<base::Error>(std::move(*item));
  }
  return f;
}

Body::Frame Body::NextFrame(const base::Context& ctx) {
  auto wake = std::make_shared<BlockingWake>();
  Waker waker = wake->MakeWaker(wake);
  for (;;) {
    // Polls before looking at ctx, so an item that is ready is returned even when ctx has ended.
    Frame f = PollFrame(waker);
    if (f.kind != FrameKind::kPending) return f;
    if (!wake->Wait(ctx)) {
      Frame e;
      e.kind = FrameKind::kError;
      e.error = ctx.Err();
      return e;
    }
  }
}

base::Result<std::string> Body::ReadAll(const base::Context& ctx) {
  std::string out;
  for (;;) {
    Frame f = NextFrame(ctx);
    if (f.kind == FrameKind::kData) {
      out += f.data;
    } else if (f.kind == FrameKind::kError) {
      // Text collected before the error is discarded.
      return f.error;
    } else {
      return out;
    }
  }
}

// Counts what is still to be read: a full body reports 0 once its chunk is taken, and a declared
// length shrinks with each chunk.
Body::SizeHint Body::size_hint() const {
  if (full_kind_) {
    uint64_t n = chunk_ ? chunk_->size() : 0;
    return {n, n};
  }
  if (declared_) return {*declared_, *declared_};
  return {0, std::nullopt};
}

}  // namespace kivo_net::engine
