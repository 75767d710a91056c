/*
 * Builds each layer as a lambda that edits or refuses the request and then calls the inner
 * service; the two time-out layers also wrap the returned future and the response body. A refusal
 * comes back as a ready future, so the inner service is not called. Futures and bodies advance
 * only through Poll: a body's timer just raises an atomic flag and wakes the last poller, and the
 * next Poll decides what that means. The flag and the waker live in shared state, because a timer
 * callback can outlive its body. The rate limiter keeps its buckets across requests under one
 * mutex.
 */
#include "kivo_net/fetch/layers.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

namespace fetch {

// ---- request id ----

Service RequestIdLayer(Service inner) {
  // Header and record are both taken out before either is put back, so repeated headers collapse
  // to the first value. When only one of the two is present, the other is made from it.
  return [inner = std::move(inner)](Request req) {
    auto values = req.headers.Remove(kRequestIdHeader);
    auto record = req.extensions.Remove<RequestIdRecord>();
    std::optional<std::string> header;
    if (!values.empty()) header = std::move(values.front());
    if (!header && !record) {
      std::string id = GenerateRequestId();
      req.headers.Append(kRequestIdHeader, id);
      req.extensions.Insert(RequestIdRecord{std::move(id)});
    } else if (!header) {
      req.headers.Append(kRequestIdHeader, record->value);
      req.extensions.Insert(std::move(*record));
    } else if (!record) {
      // The record needs its copy first, since the next line moves the header's string away.
      req.extensions.Insert(RequestIdRecord{*header});
      req.headers.Append(kRequestIdHeader, std::move(*header));
    } else {
      req.headers.Append(kRequestIdHeader, std::move(*header));
      req.extensions.Insert(std::move(*record));
    }
    return inner(std::move(req));
  };
}

// ---- rate limit ----

std::optional<std::string> RateLimitKey(const RateLimitRule& rule, const Request& req) {
  switch (rule.kind) {
    case RateLimitRule::kByHost:
      // Requests without a host share a single bucket instead of escaping the limit.
      if (!req.url.has_authority() || req.url.encoded_host().empty()) return std::string("domain: unknown");
      return "domain: " + std::string(req.url.encoded_host());
    case RateLimitRule::kByUri:
      return "uri: " + std::string(req.url.buffer());
    case RateLimitRule::kByHeader: {
      if (!ValidHeaderName(rule.arg)) return std::nullopt;
      const HeaderEntry* h = req.headers.First(rule.arg);
      if (!h) return std::nullopt;
      // Only printable ASCII, 0x20 to 0x7E, may enter the key; a tab or a UTF-8 byte yields no
      // key, and Acquire then lets the request through uncounted.
      for (unsigned char c : h->value)
        if (c < 0x20 || c >= 0x7F) return std::nullopt;
      return "header:" + rule.arg + ":" + h->value;
    }
    case RateLimitRule::kByKey:
      return rule.arg;
  }
  return std::nullopt;
}

bool RateLimiter::PeriodPassed(const Bucket& b, base::Duration elapsed) {
  // 2^63-1 nanoseconds is 9223372036 whole seconds. A longer period would overflow the 64-bit
  // comparison below, so it counts as never passed, and its bucket is neither swept nor refilled
  // in one go.
  constexpr uint64_t kMaxSecs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1'000'000'000);
  if (b.period_secs > kMaxSecs) return false;
  return elapsed >= std::chrono::seconds(static_cast<int64_t>(b.period_secs));
}

// The caller must hold mu_. Dropping a bucket loses nothing, because Acquire would have set it
// back to full capacity at this age.
void RateLimiter::SweepLocked(base::Time now) {
  // At most once per second of clock time, so a lookup stays cheap.
  if (now - last_sweep_ < std::chrono::seconds(1)) return;
  last_sweep_ = now;
  std::erase_if(buckets_, [&](const auto& kv) { return PeriodPassed(kv.second, now - kv.second.last_refill); });
}

// Finds or creates the bucket, refills it for the time gone by and then takes one token. A request
// without a rule, or whose rule gives no key, returns early without touching the lock.
base::Error RateLimiter::Acquire(const Request& req) {
  const RateLimitRule* rule = req.extensions.Get<RateLimitRule>();
  if (!rule) return {};
  auto key = RateLimitKey(*rule, req);
  if (!key) return {};
  base::Time now = clock_.Now();
  std::lock_guard lock(mu_);
  // Sweeping comes before the lookup, as erasing afterwards could invalidate the iterator that is
  // about to be used.
  SweepLocked(now);
  auto it = buckets_.find(*key);
  if (it == buckets_.end()) {
    Bucket b;
    b.capacity = rule->capacity;
    b.tokens = rule->capacity;
    // Tokens per second: a capacity of 10 over 20 s gives 0.5. With a period of 0 the division
    // yields no usable rate, but PeriodPassed is then true for an elapsed time of 0 or more, so
    // the rate is not read.
    b.rate = static_cast<double>(rule->capacity) / static_cast<double>(rule->period_secs);
    b.last_refill = now;
    b.period_secs = rule->period_secs;
    it = buckets_.emplace(*key, b).first;
  }
  Bucket& b = it->second;
  base::Duration elapsed = now - b.last_refill;
  // Sweeps run at most once a second, so an expired bucket can still be found here and is refilled
  // in full.
  if (PeriodPassed(b, elapsed)) {
    b.tokens = b.capacity;
    b.last_refill = now;
  } else {
    // Only whole tokens are added. At 0.5 tokens per second, 1 s gives trunc(0.5) = 0 and 3 s
    // gives trunc(1.5) = 1.
    double add_f = std::trunc(std::chrono::duration<double>(elapsed).count() * b.rate);
    uint64_t add = 0;
    // The literal rounds to 2^64 as a double, and converting a value that large to uint64_t is
    // undefined, hence the clamp before the cast.
    if (add_f >= 18446744073709551615.0) add = std::numeric_limits<uint64_t>::max();
    else if (add_f > 0) add = static_cast<uint64_t>(add_f);
    // An unsigned sum smaller than its operand has wrapped round, so it saturates before being
    // capped at the capacity.
    uint64_t sum = b.tokens + add < b.tokens ? std::numeric_limits<uint64_t>::max() : b.tokens + add;
    b.tokens = std::min(b.capacity, sum);
    // The refill time stays put when nothing was added. Otherwise frequent requests would keep
    // resetting a fraction of a token to zero, and the bucket would never refill until its period
    // passed.
    if (add > 0) b.last_refill = now;
  }
  if (b.tokens == 0) return RateLimited();
  --b.tokens;
  return {};
}

size_t RateLimiter::buckets() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

Service RateLimitLayer(Service inner, std::shared_ptr<RateLimiter> limiter) {
  return [inner = std::move(inner), limiter = std::move(limiter)](Request req) -> ResponseFuture {
    if (base::Error err = limiter->Acquire(req)) return Ready(err);
    return inner(std::move(req));
  };
}

// ---- custom time-out ----

std::optional<uint64_t> TakeRequestTimeout(Request& req) {
  auto values = req.headers.Remove(kRequestTimeoutHeader);
  if (values.empty()) return std::nullopt;
  std::string_view v = values.front();
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n = 1844674407370955161 a last digit of 5 just
    // fits 2^64-1, while a 6 makes the right side 1844674407370955160 and is refused.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

namespace {

// The whole-exchange deadline of a body: a timer raises a flag at the
// deadline (and wakes the last poller), so a poll that finds data ready
// reads no clock.
class CustomTimeoutBody : public BodySource {
 public:
  CustomTimeoutBody(Body inner, base::Clock& clock, base::Time deadline)
      : inner_(std::move(inner)), state_(std::make_shared<State>()) {
    base::Time now = clock.Now();
    // A deadline already behind us needs no timer, as the first Poll fails on the flag. A deadline
    // of Time::max() means no limit, so no timer is armed either.
    if (now >= deadline) {
      state_->elapsed.store(true);
    } else if (deadline != base::Time::max()) {
      // The callback captures the shared state and not the body, so it can still run while or
      // after the body is destroyed.
      timer_ = clock.AfterFunc(deadline - now, [state = state_] {
        state->elapsed.store(true, std::memory_order_release);
        Waker w;
        {
          std::lock_guard lock(state->mu);
          w = std::move(state->waker);
        }
        // The waker is called outside the lock, because it may lead straight back into Poll, which
        // takes the same mutex.
        if (w) w();
      });
    }
  }
  ~CustomTimeoutBody() override {
    if (timer_) timer_->Stop();
  }
  Frame Poll(const Waker& waker) override {
    if (state_->elapsed.load(std::memory_order_acquire)) return Frame::Error(Elapsed());
    Frame f = inner_.PollFrame(waker);
    if (f.kind != Frame::kPending || !timer_) return f;
    {
      std::lock_guard lock(state_->mu);
      state_->waker = waker;
    }
    // The timer may have fired after the first check but before the waker was stored. It then
    // found no current waker to call, and without this second look the poller could sleep for
    // good.
    if (state_->elapsed.load(std::memory_order_acquire)) return Frame::Error(Elapsed());
    return f;
  }
  SizeHint Hint() const override { return inner_.size_hint(); }

 private:
  struct State {
    std::atomic<bool> elapsed{false};
    std::mutex mu;
    Waker waker;
  };
  Body inner_;
  std::shared_ptr<State> state_;
  std::shared_ptr<base::Timer> timer_;
};

class CustomTimeoutFuture : public Future<ResponseResult> {
 public:
  CustomTimeoutFuture(ResponseFuture inner, base::Clock& clock, base::Time deadline)
      : inner_(std::move(inner)), clock_(clock), deadline_(clock, deadline) {}
  // Checks the deadline before polling inner, so a response that becomes ready too late is still
  // reported as elapsed. Dropping inner_ on expiry releases the exchange at once.
  std::optional<ResponseResult> Poll(const Waker& waker) override {
    if (deadline_.Elapsed()) {
      inner_.reset();
      return ResponseResult(Elapsed());
    }
    auto r = inner_->Poll(waker);
    if (!r) {
      // Inner is pending, so the sleep is polled with the same waker to have the deadline wake
      // this task too.
      if (deadline_.Poll(waker)) {
        inner_.reset();
        return ResponseResult(Elapsed());
      }
      return std::nullopt;
    }
    if (!r->ok()) return r;
    Response resp = std::move(*r).value();
    // The body inherits the same absolute deadline. If the response head takes 590 s of a 600 s
    // limit, 10 s remain for the body.
    resp.body = Body::Wrap(std::make_unique<CustomTimeoutBody>(std::move(resp.body), clock_, deadline_.deadline()));
    return ResponseResult(std::move(resp));
  }

 private:
  ResponseFuture inner_;
  base::Clock& clock_;
  Sleep deadline_;
};

}  // namespace

Service CustomTimeoutLayer(Service inner, base::Clock& clock, base::Duration default_timeout) {
  return [inner = std::move(inner), &clock, default_timeout](Request req) -> ResponseFuture {
    auto secs = TakeRequestTimeout(req);
    // The clock is read before inner is called, so time spent inside that call counts towards the
    // limit.
    base::Time now = clock.Now();
    base::Time deadline = secs ? SaturatingDeadlineSecs(now, *secs) : SaturatingDeadline(now, default_timeout);
    return std::make_unique<CustomTimeoutFuture>(inner(std::move(req)), clock, deadline);
  };
}

// ---- dynamic time-out ----

namespace {

// The idle limit of a body. A frame moves the deadline without touching the
// timer: the one armed timer, when it fires early, is armed again for what
// is left, so a stream of frames costs no timer work per frame.
class DynamicTimeoutBody : public BodySource {
 public:
  DynamicTimeoutBody(Body inner, base::Clock& clock, std::optional<base::Time> deadline,
                     std::shared_ptr<std::atomic<bool>> timed_out)
      : inner_(std::move(inner)),
        clock_(clock),
        deadline_(deadline),
        timed_out_(std::move(timed_out)),
        wake_(std::make_shared<Wake>()) {}
  ~DynamicTimeoutBody() override {
    if (timer_) timer_->Stop();
  }
  // Without a deadline this only forwards. Otherwise the limit is tested before the inner body is
  // polled, and any frame that is not pending pushes the deadline to 30 s after this poll began.
  Frame Poll(const Waker& waker) override {
    if (!deadline_) return inner_.PollFrame(waker);
    // One coarse clock reading per poll (the limit is 30 s): a frame that is
    // ready at once restarts the idle limit from the moment the poll began.
    const base::Time now = clock_.CoarseNow();
    if (now >= *deadline_) return Fire();
    Frame f = inner_.PollFrame(waker);
    if (f.kind != Frame::kPending) {
      *deadline_ = SaturatingDeadline(now, kIdleLimit);
      return f;
    }
    {
      std::lock_guard lock(wake_->mu);
      wake_->waker = waker;
    }
    // Arms a timer if there is none or if the last one has fired. For example, a timer set for
    // second 30 with a frame at second 20 fires at 30, wakes the poller, and is armed again for
    // the 20 s left until 50.
    if (!timer_ || wake_->fired.load(std::memory_order_acquire)) Arm(now);
    return f;
  }
  SizeHint Hint() const override { return inner_.size_hint(); }

 private:
  struct Wake {
    std::mutex mu;
    Waker waker;
    std::atomic<bool> fired{false};
  };
  void Arm(base::Time now) {
    if (timer_) timer_->Stop();
    // Cleared before the new timer starts, so a flag raised by that timer is not wiped out.
    wake_->fired.store(false, std::memory_order_release);
    if (*deadline_ == base::Time::max()) return;
    timer_ = clock_.AfterFunc(*deadline_ - now, [wake = wake_] {
      wake->fired.store(true, std::memory_order_release);
      Waker w;
      {
        std::lock_guard lock(wake->mu);
        // Copied and not moved, unlike in CustomTimeoutBody: this timer can fire early and the
        // stored waker stays in place.
        w = wake->waker;
      }
      if (w) w();
    });
  }
  Frame Fire() {
    // Tells the DynamicTimeoutFuture that shares this flag why an upload broke off.
    timed_out_->exchange(true);
    return Frame::Error(Elapsed());
  }
  Body inner_;
  base::Clock& clock_;
  std::optional<base::Time> deadline_;
  std::shared_ptr<std::atomic<bool>> timed_out_;
  std::shared_ptr<Wake> wake_;
  std::shared_ptr<base::Timer> timer_;
};

class DynamicTimeoutFuture : public Future<ResponseResult> {
 public:
  DynamicTimeoutFuture(ResponseFuture inner, base::Clock& clock, bool enabled,
                       std::shared_ptr<std::atomic<bool>> upload_timed_out)
      : inner_(std::move(inner)), clock_(clock), enabled_(enabled), upload_timed_out_(std::move(upload_timed_out)) {}
  std::optional<ResponseResult> Poll(const Waker& waker) override {
    auto r = inner_->Poll(waker);
    if (!r) return std::nullopt;
    if (!r->ok()) {
      // A stalled upload surfaces as some error from inner; the flag set by the upload body turns
      // it back into the time-out that caused it.
      if (upload_timed_out_->load()) return ResponseResult(Elapsed());
      return r;
    }
    Response resp = std::move(*r).value();
    std::optional<base::Time> deadline;
    // The idle limit of the response body starts when the head arrives. Waiting for the head
    // itself is not limited by this future.
    if (enabled_) deadline = SaturatingDeadline(clock_.Now(), kIdleLimit);
    resp.body = Body::Wrap(std::make_unique<DynamicTimeoutBody>(std::move(resp.body),
                                                                clock_, deadline,
                                                                std::make_shared<std::atomic<bool>>(false)));
    return ResponseResult(std::move(resp));
  }

 private:
  ResponseFuture inner_;
  base::Clock& clock_;
  bool enabled_;
  std::shared_ptr<std::atomic<bool>> upload_timed_out_;
};

}  // namespace

Service DynamicTimeoutLayer(Service inner, base::Clock& clock) {
  return [inner = std::move(inner), &clock](Request req) -> ResponseFuture {
    bool enabled = req.headers.Remove(kBypassDynamicTimeoutHeader).empty();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // A body held in full cannot stall, so only streamed ones are wrapped.
    if (!req.body.is_full()) {
      std::optional<base::Time> deadline;
      if (enabled) deadline = SaturatingDeadline(clock.Now(), kIdleLimit);
      // The exact length is read before the body is moved and handed to the new wrapper, so a
      // stream of known size still announces it.
      auto exact = req.body.size_hint().exact();
      auto wrapped = std::make_unique<DynamicTimeoutBody>(Body::Wrap(ChunkStream(std::move(req.body))), clock, deadline, flag);
      req.body = Body::WrapStream(std::move(wrapped), exact.has_value(), exact.value_or(0));
    }
    return std::make_unique<DynamicTimeoutFuture>(inner(std::move(req)), clock, enabled, flag);
  };
}

// ---- network limit ----

Service NetworkLimitLayer(Service inner, std::function<kivo_net::ffi::Config*()> config) {
  return [inner = std::move(inner), config = std::move(config)](Request req) -> ResponseFuture {
    // The configuration is fetched anew for each request, so one set later takes effect without
    // rebuilding the stack.
    kivo_net::ffi::Config* cfg = config();
    if (!cfg) return Ready(kivo_net::ffi::kNotReady);
    if (cfg->network_limit) {
      if (base::Error err = cfg->network_limit()) return Ready(NetworkLimited(err));
    }
    return inner(std::move(req));
  };
}

}  // namespace fetch
