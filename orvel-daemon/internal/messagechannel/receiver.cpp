/*
 * Turns one inbound frame at a time into delivered messages. Receive checks the scope, size,
 * encoding and fields of a frame, then takes one of two paths: a one-fragment message is verified
 * and delivered at once, while any other fragment goes to the store. The call whose fragment
 * completes a group claims it, joins and verifies the parts, and finishes the claim as delivered
 * or rejected. Both paths end in DeliverPayload, which decompresses if needed and calls the
 * handler.
 */
#include "orvel-daemon/internal/messagechannel/receiver.h"

#include <algorithm>
#include <cstring>

#include "base/crypto.h"
#include "orvel-daemon/internal/messagechannel/errors.h"

namespace orveldaemon::messagechannel {

namespace {

bool ScopeByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A byte as a single-quoted character literal: 'a', '\'', '\x00'.
std::string QuoteByte(char c) {
  // Where char is signed, a byte such as 0xff would be negative; the cast keeps the range check
  // and the hex output right.
  const auto b = static_cast<unsigned char>(c);
  if (c == '\'') return R"('\'')";
  if (c == '\\') return R"('\\')";
  if (c == '\n') return R"('\n')";
  if (c == '\t') return R"('\t')";
  if (c == '\r') return R"('\r')";
  if (b >= 0x20 && b < 0x7f) return std::string("'") + c + "'";
  return fmt::format("'\\x{:02x}'", b);
}

// The order matters: count is known to be nonzero before anything divides by it, and the announced
// sizes are bounded before the data length is compared with them. The casts of the limits to
// unsigned are sound because NewReceiverCore accepts only positive ones.
base::Error ValidateFragment(const Fragment& f, const Limits& limits) {
  if (f.count == 0) return NewError(kFragmentInvalid, "count must be at least 1");
  if (f.count > static_cast<uint64_t>(limits.max_fragment_count)) {
    return Errorf(kFragmentInvalid, "count {} exceeds MaxFragmentCount {}", f.count, limits.max_fragment_count);
  }
  if (f.index >= f.count) return Errorf(kFragmentInvalid, "index {} not less than count {}", f.index, f.count);
  if (base::Error err = ValidateReturnFields(f)) return err;
  if (base::Error err = ValidateEncodingLengths(f.encoding, f.total_bytes, f.message_bytes)) return err;
  if (f.message_bytes > static_cast<uint64_t>(limits.max_message_bytes)) {
    return Errorf(kFragmentInvalid, "message_bytes {} exceeds MaxMessageBytes {}", f.message_bytes,
                  limits.max_message_bytes);
  }
  // Ensures that every fragment of the message carries at least one byte.
  if (f.total_bytes < f.count) return Errorf(kFragmentInvalid, "count {} exceeds total_bytes {}", f.count, f.total_bytes);
  // The sender has no choice in how a message is split: each fragment gets the quotient, and the
  // first total_bytes % count of them get one byte more. For 10 bytes in 3 fragments the lengths
  // are 4, 3 and 3. The lengths therefore add up to total_bytes exactly.
  const uint64_t canonical = f.total_bytes / f.count + (f.index < f.total_bytes % f.count ? 1 : 0);
  if (f.data.size() != canonical) {
    return Errorf(kFragmentInvalid, "fragment {} data length {}, want canonical {}", f.index, f.data.size(), canonical);
  }
  // A canonical length can still be too large, for example when 600000 bytes are announced as one
  // fragment under a limit of 524288.
  if (f.data.size() > static_cast<uint64_t>(limits.max_fragment_data_bytes)) {
    return Errorf(kFragmentInvalid, "fragment data {} exceeds MaxFragmentDataBytes {}", f.data.size(),
                  limits.max_fragment_data_bytes);
  }
  return {};
}

}  // namespace

base::Error ValidateScope(std::string_view scope) {
  if (scope.empty()) return NewError(kConnectionContextInvalid, "scope must not be empty");
  if (scope.size() > kMaxScopeBytes) {
    return Errorf(kConnectionContextInvalid, "scope length {} exceeds 256 bytes", scope.size());
  }
  // Stops at the first bad byte and reports its offset, counted from 0.
  for (size_t i = 0; i < scope.size(); ++i) {
    if (!ScopeByte(scope[i])) {
      return Errorf(kConnectionContextInvalid, "scope has invalid byte {} at offset {}", QuoteByte(scope[i]), i);
    }
  }
  return {};
}

namespace {

// Joins the parts; with a hasher, each piece is hashed right after it is
// copied, while it is still in cache.
base::Result<ByteBuffer> Join(const std::vector<PartBuffer>& parts, uint64_t total_bytes, base::Sha256Hasher* hasher) {
  constexpr size_t kPiece = 256 << 10;
  uint64_t sum = 0;
  // An empty part counts as zero bytes, so a missing part with data shows up as a sum that is too
  // small.
  for (const PartBuffer& p : parts) sum += p ? p->size() : 0;
  // Comparing before the buffer is allocated guarantees that the copies below fill it exactly and
  // never run past its end.
  if (sum != total_bytes) {
    return Errorf(kReassemblyChecksumMismatch, "reassembled length {} != total_bytes {}", sum, total_bytes);
  }
  ByteBuffer out(total_bytes);
  size_t off = 0;
  for (const PartBuffer& p : parts) {
    if (!p) continue;
    for (size_t at = 0; at < p->size(); at += kPiece) {
      const size_t n = std::min(kPiece, p->size() - at);
      std::memcpy(out.data() + off, p->data() + at, n);
      if (hasher) hasher->Update(std::string_view(out.data() + off, n));
      off += n;
    }
  }
  out.set_size(off);
  return out;
}

}  // namespace

// Checks the total length but not the content; Reassemble calls Join directly in order to get the
// hash too.
base::Result<ByteBuffer> ConcatParts(const std::vector<PartBuffer>& parts, uint64_t total_bytes) {
  return Join(parts, total_bytes, nullptr);
}

namespace internal {

base::Error ConfigInvalid(std::string msg) { return NewError(kConfigInvalid, std::move(msg)); }

base::Result<ReceiverCore> NewReceiverCore(const ReceiveLimits& limits, std::shared_ptr<FragmentStore> store,
                                           ObserveFunc observe, const std::vector<EndpointOption>& options) {
  if (base::Error err = Validate(limits)) return err;
  if (!store) return NewError(kConfigInvalid, "FragmentStore must not be nil");
  auto codec = ResolveEndpointOptions(limits.max_message_bytes, options);
  if (!codec.ok()) return codec.error();
  ReceiverCore r;
  r.limits_ = limits;
  r.store_ = std::move(store);
  // Lets the code below call observe_ without testing it, even when the caller passed no observer.
  r.observe_ = OrNoop(std::move(observe));
  r.compression_ = std::move(*codec);
  return r;
}

base::Error ReceiverCore::Receive(const base::Context& ctx, std::string_view scope, std::string_view bytes,
                                  const DeliverFunc& deliver) const {
  if (base::Error err = ValidateScope(scope)) return err;
  // Tested before decoding, so an oversized frame is refused without being parsed.
  if (bytes.size() > static_cast<uint64_t>(limits_.max_encoded_fragment_bytes)) {
    observe_(Event::kReceiveFrameTooLarge);
    return Errorf(kFrameTooLarge, "inbound frame {} exceeds MaxEncodedFragmentBytes {}", bytes.size(),
                  limits_.max_encoded_fragment_bytes);
  }
  auto f = DecodeFragment(bytes);
  if (!f.ok()) {
    observe_(Event::kFragmentInvalid);
    return f.error();
  }
  if (base::Error err = ValidateFragment(*f, limits_)) {
    observe_(Event::kFragmentInvalid);
    return err;
  }
  if (f->count == 1) return DeliverSingle(ctx, *f, deliver);
  return Reassemble(ctx, scope, *f, deliver);
}

// Uses neither the store nor the scope, so nothing remembers the message and a repeated frame is
// delivered again.
base::Error ReceiverCore::DeliverSingle(const base::Context& ctx, const Fragment& f, const DeliverFunc& deliver) const {
  // The checksum covers the bytes as sent, so it is verified before any decompression.
  if (base::Sha256(f.data) != f.sha256) {
    observe_(Event::kChecksumMismatch);
    return NewError(kReassemblyChecksumMismatch, "single fragment checksum mismatch");
  }
  if (base::Error err = DeliverPayload(ctx, f.data, f, deliver)) return err;
  observe_(Event::kDelivered);
  return {};
}

base::Error ReceiverCore::Reassemble(const base::Context& ctx, std::string_view scope, const Fragment& f,
                                     const DeliverFunc& deliver) const {
  GroupKey key{std::string(scope), f.message_id};
  // Holds what all fragments of a message have in common; the index and the data, which differ, go
  // into the Part.
  GroupMeta meta;
  meta.count = f.count;
  meta.total_bytes = f.total_bytes;
  meta.sha256 = f.sha256;
  meta.encoding = f.encoding;
  meta.message_bytes = f.message_bytes;
  meta.return_kind = f.return_kind;
  // An owned copy, since the group can outlast this call.
  meta.return_key = std::string(f.return_key);
  meta.has_return_key = f.HasReturnFields();
  AddOutcome added = store_->Add(ctx, key, meta, Part{f.index, f.data});
  if (added.err) {
    // Only these two errors raise an event here; others are returned to the caller without one.
    if (HasCode(added.err, kReassemblyCapacityExceeded)) {
      observe_(Event::kCapacityRejected);
    } else if (HasCode(added.err, kFragmentInvalid)) {
      observe_(Event::kFragmentInvalid);
    }
    return added.err;
  }
  switch (added.result) {
    case AddResult::kCollecting:
      observe_(Event::kCollecting);
      return {};
    case AddResult::kDuplicate:
      observe_(Event::kDuplicate);
      return {};
    // Accepted without an event, a delivery or an error.
    case AddResult::kLate:
      return {};
    case AddResult::kRejected:
      observe_(Event::kConflict);
      return Errorf(kFragmentConflict, "fragment conflicts with group (messageID {})", MessageIDHex(f.message_id));
    case AddResult::kComplete:
      break;
    default:
      return Errorf(kReassemblyStoreUnavailable, "unexpected add result {}", static_cast<int>(added.result));
  }
  auto claimed = store_->ClaimGroup(ctx, key);
  if (!claimed.ok()) return claimed.error();
  // Without a claim this call has nothing to deliver and ends without error. Past this point the
  // group is claimed, and every way out must call Finish.
  if (!claimed->has_value()) return {};
  const Claim& claim = **claimed;
  // Finishes the claim as rejected and joins any error from Finish to the original one, so neither
  // hides the other.
  auto reject = [&](base::Error err) {
    return base::Join({std::move(err), store_->Finish(ctx, claim, FinishOutcome::kRejected)});
  };
  auto parts = store_->Load(ctx, claim);
  if (!parts.ok()) return reject(parts.error());
  base::Sha256Hasher hasher;
  auto joined = Join(*parts, f.total_bytes, &hasher);
  // The joined copy is all that is needed from here on, so the parts are not kept through
  // decompression and the handler.
  parts->clear();
  if (!joined.ok()) {
    observe_(Event::kChecksumMismatch);
    return reject(joined.error());
  }
  if (hasher.Finish() != f.sha256) {
    observe_(Event::kChecksumMismatch);
    return reject(Errorf(kReassemblyChecksumMismatch, "reassembled checksum mismatch (messageID {})",
                         MessageIDHex(f.message_id)));
  }
  // An error from the handler also rejects the group, just as a failed decompression does.
  if (base::Error err = DeliverPayload(ctx, joined->view(), f, deliver)) return reject(std::move(err));
  observe_(Event::kDelivered);
  // The message has already been handed over, so the result of Finish does not affect what the
  // caller is told.
  store_->Finish(ctx, claim, FinishOutcome::kDelivered);
  return {};
}

base::Error ReceiverCore::DeliverPayload(const base::Context& ctx, std::string_view representation, const Fragment& f,
                                         const DeliverFunc& deliver) const {
  const auto kind = static_cast<ReturnKind>(f.return_kind);
  // The handler gets a view of the received bytes without another copy. It is valid only during
  // the call, so a handler that keeps the message must copy it.
  if (f.encoding == static_cast<int32_t>(MessageEncoding::kIdentity)) {
    return deliver(ctx, representation, kind, f.return_key, f.HasReturnFields());
  }
  // Takes the announced message_bytes, which ValidateFragment has already held to the message
  // limit.
  auto decoded = DecodeRepresentation(compression_.get(), ctx, representation, f.message_bytes);
  if (!decoded.ok()) {
    // Lack of decode capacity and undecodable data are reported as separate events; the first
    // depends on the load at the moment, the second on the message itself.
    if (HasCode(decoded.error(), kDecodeCapacityExceeded)) {
      observe_(Event::kDecodeCapacityRejected);
    } else if (HasCode(decoded.error(), kMessageDecodeFailed)) {
      observe_(Event::kMessageDecodeFailed);
    }
    return decoded.error();
  }
  // The decode reservation is held until the handler has returned.
  return deliver(ctx, decoded->bytes(), kind, f.return_key, f.HasReturnFields());
}

}  // namespace internal

}  // namespace orveldaemon::messagechannel
