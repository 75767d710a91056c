/*
 * Sends one message as a series of fragments, within limits on the work in flight. SendImpl
 * encodes the message, lets PlanRepresentation fix the split and the exact size of each frame,
 * obtains a grant for the total from the SendWorkLimiter, and only then has EncodePlannedFrames
 * build the frames, which go out in index order. The grant is held until SendImpl returns, on
 * success and on error. The limiter keeps its two counters and a first-come queue under one mutex,
 * and whoever frees room books it for the waiters.
 */
#include "orvel-daemon/internal/messagechannel/sender.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/crypto.h"
#include "orvel-daemon/internal/messagechannel/errors.h"
#include "orvel-daemon/internal/messagechannel/route.h"

namespace orveldaemon::messagechannel {

namespace {

// One fragment to be: bytes [offset, end) of the representation, with encoded_size counting the
// whole frame, return fields included.
struct PartPlan {
  uint32_t index = 0;
  int64_t offset = 0;
  int64_t end = 0;
  int64_t encoded_size = 0;
};

// The digest and total_bytes belong to the representation, compressed or not, and message_bytes to
// the raw message. return_key is a view of the caller's key, which must outlive the plan.
struct SendPlan {
  std::array<uint8_t, kMessageIDLen> message_id{};
  base::Sha256Digest sha256{};
  uint64_t total_bytes = 0;
  MessageEncoding encoding = MessageEncoding::kIdentity;
  uint64_t message_bytes = 0;
  uint32_t count = 0;
  std::vector<PartPlan> parts;
  ReturnKind return_kind = ReturnKind::kUnspecified;
  std::string_view return_key;
  bool has_return_key = false;
};

// Finds the smallest fragment count at which every part satisfies both the data limit and the
// encoded-frame limit. Nothing is encoded here; sizes are computed, so the limiter can be asked
// before the frames take memory.
base::Result<SendPlan> PlanRepresentation(const EncodedMessage& encoded, uint64_t message_bytes, const Limits& limits,
                                          ReturnKind kind, std::string_view key, bool has_route) {
  const std::string_view rep = encoded.data;
  const MessageEncoding encoding = encoded.encoding;
  const uint64_t n = rep.size();
  if (n == 0) return NewError(kFragmentInvalid, "message representation must be non-empty");
  if (message_bytes == 0) return NewError(kFragmentInvalid, "message_bytes must be non-zero");
  if (message_bytes > static_cast<uint64_t>(limits.max_message_bytes)) {
    return Errorf(kFrameTooLarge, "message_bytes {} exceeds MaxMessageBytes {}", message_bytes, limits.max_message_bytes);
  }
  if (base::Error err = ValidateEncodingLengths(static_cast<int32_t>(encoding), n, message_bytes)) return err;
  int64_t return_size = 0;
  if (has_route) {
    if (base::Error err = ValidateReturnFields(static_cast<int32_t>(kind), key)) return err;
    // The return fields are repeated in every fragment, so their size is worked out once and added
    // to each part.
    return_size = ReturnFieldsSize(static_cast<int32_t>(kind), key.size());
  }
  SendPlan plan;
  // Every plan draws a new message id. SendImpl may plan twice, but only the last plan's id is
  // ever sent.
  auto id = base::RandomBytes(kMessageIDLen);
  if (!id.ok()) return NewErrorWithCause(kEncoderConfigInvariantFailure, id.error(), "generate message id");
  std::memcpy(plan.message_id.data(), id->data(), kMessageIDLen);
  plan.sha256 = encoded.sha256 ? *encoded.sha256 : base::Sha256(rep);
  plan.total_bytes = n;
  plan.encoding = encoding;
  plan.message_bytes = message_bytes;
  plan.return_kind = kind;
  plan.return_key = key;
  plan.has_return_key = has_route;
  // A count above n would leave parts without data, so a 3-byte message is split into 3 parts at
  // most.
  const uint64_t max_count = std::min<uint64_t>(n, static_cast<uint64_t>(limits.max_fragment_count));
  for (uint64_t count = 1; count <= max_count; ++count) {
    const uint64_t base_len = n / count, extra = n % count;
    // Tests the longest part first, before any size is computed. With 10 bytes and a data limit of
    // 4, count 1 needs 10 and count 2 needs 5, while count 3 gives 4, 3 and 3 and goes on to the
    // frame check.
    if (base_len + (extra > 0 ? 1 : 0) > static_cast<uint64_t>(limits.max_fragment_data_bytes)) continue;
    plan.parts.clear();
    int64_t offset = 0;
    bool fits = true;
    for (uint64_t i = 0; i < count; ++i) {
      const int64_t part_len = static_cast<int64_t>(base_len + (i < extra ? 1 : 0));
      const int64_t size = return_size + FragmentEncodedMessageSize(static_cast<uint32_t>(i), static_cast<uint32_t>(count),
                                                                    n, static_cast<int32_t>(encoding), message_bytes,
                                                                    part_len);
      if (size > limits.max_encoded_fragment_bytes) {
        fits = false;
        break;
      }
      plan.parts.push_back({static_cast<uint32_t>(i), offset, offset + part_len, size});
      offset += part_len;
    }
    if (!fits) continue;
    if (static_cast<uint64_t>(offset) != n) {
      return Errorf(kEncoderConfigInvariantFailure, "planner covered {} of {} bytes", offset, n);
    }
    plan.count = static_cast<uint32_t>(count);
    return plan;
  }
  // Also reached when MaxFragmentDataBytes is what rules out each count, though the text names
  // only the other two limits.
  return Errorf(kFrameTooLarge,
                "message representation {} cannot be split within MaxFragmentCount {} and MaxEncodedFragmentBytes {}", n,
                limits.max_fragment_count, limits.max_encoded_fragment_bytes);
}

// Builds all frames before the first is sent, so a failure here leaves nothing half sent.
base::Result<std::vector<std::string>> EncodePlannedFrames(std::string_view rep, const SendPlan& plan) {
  std::vector<std::string> out;
  out.reserve(plan.parts.size());
  Fragment f;
  f.message_id = plan.message_id;
  f.count = plan.count;
  f.total_bytes = plan.total_bytes;
  f.sha256 = plan.sha256;
  f.encoding = static_cast<int32_t>(plan.encoding);
  f.message_bytes = plan.message_bytes;
  f.return_kind = static_cast<int32_t>(plan.return_kind);
  f.return_key = plan.return_key;
  // Kind and key are marked present together or not at all.
  f.has_return_kind = f.has_return_key = plan.has_return_key;
  for (const PartPlan& p : plan.parts) {
    f.index = p.index;
    f.data = rep.substr(static_cast<size_t>(p.offset), static_cast<size_t>(p.end - p.offset));
    std::string enc = EncodeFragment(f);
    // The limiter granted the planned sizes, so a frame of another size would make its byte count
    // wrong.
    if (static_cast<int64_t>(enc.size()) != p.encoded_size) {
      return Errorf(kEncoderConfigInvariantFailure, "fragment {} encoded to {} bytes, planned {}", p.index, enc.size(),
                    p.encoded_size);
    }
    out.push_back(std::move(enc));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// SendWorkLimiter

base::Result<std::shared_ptr<SendWorkLimiter>> NewSendWorkLimiter(int64_t max_inflight_sends,
                                                                  uint64_t max_inflight_work_bytes) {
  if (max_inflight_sends <= 0) {
    return Errorf(kConfigInvalid, "maxInflightSends must be positive, got {}", max_inflight_sends);
  }
  if (max_inflight_work_bytes == 0) return NewError(kConfigInvalid, "maxInflightWorkBytes must be positive");
  return std::make_shared<SendWorkLimiter>(max_inflight_sends, max_inflight_work_bytes);
}

// Compares by subtraction so that large requests cannot overflow. The middle test must come before
// the last, because max_bytes_ - bytes is unsigned and would wrap if bytes were the larger.
bool SendWorkLimiter::FitsLocked(int64_t sends, uint64_t bytes) const {
  return sends <= max_sends_ - sends_ && bytes <= max_bytes_ && bytes_ <= max_bytes_ - bytes;
}

bool SendWorkLimiter::TryAcquireLocked(int64_t sends, uint64_t bytes) {
  if (sends < 0 || !FitsLocked(sends, bytes)) return false;
  if (!queue_.empty()) {
    const Waiter* head = queue_.front();
    // While others wait, a request that needs a send slot must queue. One that needs only bytes
    // may pass if the head's bytes still fit afterwards. With a maximum of 100, 30 in use and a
    // head wanting 50, a request for 20 passes (50 <= 50) and one for 21 does not.
    if (sends > 0 || bytes_ + bytes > max_bytes_ - std::min(head->bytes, max_bytes_)) return false;
  }
  sends_ += sends;
  bytes_ += bytes;
  return true;
}

bool SendWorkLimiter::TryAcquire(int64_t sends, uint64_t work_bytes) {
  std::lock_guard lock(mu_);
  return TryAcquireLocked(sends, work_bytes);
}

SendWorkLimiter::Outcome SendWorkLimiter::Acquire(const base::Context& ctx, int64_t sends, uint64_t work_bytes) {
  std::unique_lock lock(mu_);
  if (TryAcquireLocked(sends, work_bytes)) return Outcome::kGranted;
  // More than the whole capacity would block the queue for good, so it is refused without waiting.
  // A negative send count ends here too.
  if (sends < 0 || sends > max_sends_ || work_bytes > max_bytes_) return Outcome::kNeverFits;
  // The queue holds a pointer to this local, so it must be out of the queue before Acquire
  // returns: a grant pops it, and the path below erases it.
  Waiter w{sends, work_bytes};
  queue_.push_back(&w);
  if (base::WaitUntil(ctx, cv_, lock, [&] { return w.granted; })) return Outcome::kGranted;
  queue_.erase(std::find(queue_.begin(), queue_.end(), &w));
  // If the head gave up, a smaller request behind it may fit at once, and no Release need come to
  // notice it.
  GrantWaitersLocked();  // the next in line may fit now
  return Outcome::kContextEnded;
}

// Serves strictly from the front and stops at the first waiter that does not fit, even if a later
// one would, so that small requests cannot starve a large one. The room is booked here on the
// waiter's behalf, so no newcomer can take it before that thread wakes.
void SendWorkLimiter::GrantWaitersLocked() {
  bool any = false;
  while (!queue_.empty() && FitsLocked(queue_.front()->sends, queue_.front()->bytes)) {
    Waiter* w = queue_.front();
    queue_.pop_front();
    sends_ += w->sends;
    bytes_ += w->bytes;
    w->granted = true;
    any = true;
  }
  // All waiters share one condition variable and each looks at its own granted flag, so waking a
  // single thread could wake the wrong one.
  if (any) cv_.notify_all();
}

void SendWorkLimiter::Release(int64_t sends, uint64_t work_bytes) {
  std::lock_guard lock(mu_);
  // The amounts must be those acquired. Giving back more than is held would corrupt the counters
  // for every sender, so the process stops instead.
  if (sends < 0 || sends > sends_ || work_bytes > bytes_) {
    std::fprintf(stderr, "messagechannel: SendWorkLimiter released more than acquired\n");
    std::abort();
  }
  sends_ -= sends;
  bytes_ -= work_bytes;
  GrantWaitersLocked();
}

LimiterLoad SendWorkLimiter::Load() const {
  std::lock_guard lock(mu_);
  return {sends_, bytes_};
}

size_t SendWorkLimiter::Waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// ---------------------------------------------------------------------------
// Sender

base::Result<Sender> NewSender(const SendLimits& limits, std::shared_ptr<SendWorkLimiter> limiter, SendFragmentFunc send,
                               ObserveFunc observe, const std::vector<EndpointOption>& options) {
  if (base::Error err = Validate(limits)) return err;
  if (!limiter) return NewError(kConfigInvalid, "SendWorkLimiter must not be nil");
  if (!send) return NewError(kConfigInvalid, "SendFragmentFunc must not be nil");
  auto codec = ResolveEndpointOptions(limits.max_message_bytes, options);
  if (!codec.ok()) return codec.error();
  Sender s;
  s.limits_ = limits;
  s.limiter_ = std::move(limiter);
  s.send_ = std::move(send);
  // Replaces an empty observer, so the send path can call observe_ without testing it.
  s.observe_ = OrNoop(std::move(observe));
  s.compression_ = std::move(*codec);
  return s;
}

base::Error Sender::Send(const base::Context& ctx, std::string_view raw) const {
  // With has_route false the kind and key are neither checked nor sent.
  return SendImpl(ctx, raw, false, ReturnKind::kUnspecified, {});
}

base::Error Sender::SendReturn(const base::Context& ctx, std::string_view raw, ReturnKind kind,
                               std::string_view key) const {
  return SendImpl(ctx, raw, true, kind, key);
}

base::Error Sender::SendImpl(const base::Context& ctx, std::string_view raw, bool has_route, ReturnKind kind,
                             std::string_view key) const {
  if (base::Error err = ctx.Err()) return err;
  const uint64_t n = raw.size();
  if (n == 0) return NewError(kFragmentInvalid, "rawData must be non-empty");
  // The limit applies to the raw size, so a message that would compress below it is refused all
  // the same.
  if (n > static_cast<uint64_t>(limits_.max_message_bytes)) {
    observe_(Event::kSendFrameTooLarge);
    return Errorf(kFrameTooLarge, "rawData {} exceeds MaxMessageBytes {}", n, limits_.max_message_bytes);
  }
  EncodedMessage rep;
  SendPlan plan;
  Reservation work;  // the limiter's grant, once held
  int64_t held_sends = 0;
  uint64_t held_bytes = 0;
  // Runs again only when a compressed representation was dropped to wait for room. The new plan
  // may differ from the one the grant was made for, so it is compared with the grant before use.
  for (;;) {
    rep = EncodeRepresentation(compression_.get(), ctx, raw);
    // EncodeRepresentation gives back no error, so a context that ended meanwhile is caught here.
    if (base::Error err = ctx.Err()) return err;
    auto planned = PlanRepresentation(rep, n, limits_, kind, key, has_route);
    if (!planned.ok()) {
      if (HasCode(planned.error(), kFrameTooLarge)) observe_(Event::kSendFrameTooLarge);
      return planned.error();
    }
    plan = std::move(*planned);
    if (base::Error err = ctx.Err()) return err;
    uint64_t work_bytes = 0;
    for (const PartPlan& p : plan.parts) {
      if (__builtin_add_overflow(work_bytes, static_cast<uint64_t>(p.encoded_size), &work_bytes)) {
        return NewError(kEncoderConfigInvariantFailure, "planned encoded bytes overflow uint64");
      }
    }
    // Only messages of several fragments take a send slot; a one-fragment message counts in bytes
    // alone.
    const int64_t sends = plan.count > 1 ? 1 : 0;
    if (work.held()) {
      // Granted after a wait, for the plan made before it.
      if (sends <= held_sends && work_bytes <= held_bytes) break;
      work.Release();
    }
    auto grant = [&] {
      held_sends = sends;
      held_bytes = work_bytes;
      // The amounts are captured by value, so exactly what was granted is given back whatever the
      // later plan needs. The copied pointer keeps the limiter alive until then.
      work = Reservation([limiter = limiter_, sends, work_bytes] { limiter->Release(sends, work_bytes); });
    };
    if (limiter_->TryAcquire(sends, work_bytes)) {
      grant();
      break;
    }
    // Wait for room holding no compression reservation; a compressed
    // representation is made again once the room is there.
    const bool again = rep.encoding != MessageEncoding::kIdentity;
    if (again) rep = EncodedMessage{};
    switch (limiter_->Acquire(ctx, sends, work_bytes)) {
      case SendWorkLimiter::Outcome::kGranted:
        grant();
        break;
      case SendWorkLimiter::Outcome::kNeverFits:
        observe_(Event::kSendCapacityRejected);
        return Errorf(kSendCapacityExceeded, "send work limiter exhausted (sends={} workBytes={})", sends, work_bytes);
      case SendWorkLimiter::Outcome::kContextEnded:
        observe_(Event::kSendCapacityRejected);
        return NewErrorWithCause(kSendCapacityExceeded, ctx.Err(),
                                 fmt::format("send work limiter exhausted (sends={} workBytes={})", sends, work_bytes));
    }
    // An IDENTITY representation was kept through the wait, so its plan still holds and the grant
    // matches it.
    if (!again) break;
  }
  if (base::Error err = ctx.Err()) return err;
  // Declared after work, so the frames are destroyed before the grant is given back.
  auto frames = EncodePlannedFrames(rep.data, plan);
  if (!frames.ok()) return frames.error();
  for (size_t i = 0; i < frames->size(); ++i) {
    // A context that ends between two fragments stops the send with its own error and no event,
    // even if earlier fragments have gone out.
    if (base::Error err = ctx.Err()) return err;
    if (base::Error err = send_(ctx, std::move((*frames)[i]))) {
      observe_(Event::kSendFailed);
      // Stops at the first failure and tells how far it got: index 2 of 5 means that two fragments
      // were handed over and the last two were not tried.
      return base::MakeError<SendFailure>(static_cast<int64_t>(i), plan.count, plan.message_id, err);
    }
  }
  return {};
}

}  // namespace orveldaemon::messagechannel
