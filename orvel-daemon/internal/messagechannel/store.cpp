/*
 * Collects the fragments of each message in memory until all are there, then lets one caller
 * claim, load and finish the message. A group starts with its first fragment in Add, which
 * reserves its bytes and a slot in the ReassemblyLimiter; ClaimGroup hands out a capability that
 * Load and Finish must be shown. A finished or rejected group stays as a tombstone, without data,
 * to answer late fragments until its deadline, an eviction or Close. One mutex guards the groups,
 * and methods ending in Locked expect it to be held. Close drops what is unclaimed and waits for
 * the open claims to end.
 */
#include "orvel-daemon/internal/messagechannel/store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/crypto.h"
#include "orvel-daemon/internal/messagechannel/codec.h"
#include "orvel-daemon/internal/messagechannel/errors.h"
#include "orvel-daemon/internal/messagechannel/route.h"

namespace orveldaemon::messagechannel {

namespace {

constexpr size_t kIDLen = 16;
// One version byte, three ids of 16 bytes and a four-byte count: 1 + 3 * 16 + 4 = 53.
constexpr size_t kCapabilityLen = 53;
constexpr uint8_t kCapabilityFormatV1 = 1;

// Goes from kCollecting to kComplete to kClaimed, and from there to kDelivered or kRejected. A bad
// fragment can also reject a group that is not yet claimed.
enum class State : uint8_t { kCollecting = 0, kComplete = 1, kClaimed = 2, kDelivered = 3, kRejected = 4 };

bool CollectingOrComplete(State s) { return s == State::kCollecting || s == State::kComplete; }
bool Tombstone(State s) { return s == State::kDelivered || s == State::kRejected; }

[[noreturn]] void BrokenStoreInvariant(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

size_t GroupKeyHash::operator()(const GroupKey& k) const {
  uint64_t id;
  std::memcpy(&id, k.message_id.data(), sizeof id);  // random bytes: any eight will do
  return std::hash<std::string>()(k.scope) ^ (id * 0x9E3779B97F4A7C15ull);
}

// ---------------------------------------------------------------------------
// GroupMeta

base::Error GroupMeta::Validate() const {
  if (count == 0) return NewError(kFragmentInvalid, "group count must be non-zero");
  // Every fragment needs at least one byte, so 5 fragments of 4 bytes are refused. This also keeps
  // the parts vector, sized by count, in proportion to the bytes reserved.
  if (total_bytes < count) return Errorf(kFragmentInvalid, "group count {} exceeds total_bytes {}", count, total_bytes);
  if (base::Error err = ValidateEncodingLengths(encoding, total_bytes, message_bytes)) return err;
  if (has_return_key) return ValidateReturnFields(return_kind, return_key);
  return {};
}

bool GroupMeta::EqualWithoutReturnFields(const GroupMeta& o) const {
  return count == o.count && total_bytes == o.total_bytes && sha256 == o.sha256 && encoding == o.encoding &&
         message_bytes == o.message_bytes;
}

bool GroupMeta::Equal(const GroupMeta& o) const {
  if (!EqualWithoutReturnFields(o) || has_return_key != o.has_return_key) return false;
  return !has_return_key || (return_kind == o.return_kind && return_key == o.return_key);
}

// ---------------------------------------------------------------------------
// Claims and capabilities

base::Result<Claim> NewClaim(std::string_view capability, const GroupKey& key) {
  if (key.scope.empty()) return NewError(kConnectionContextInvalid, "claim scope must not be empty");
  if (capability.empty()) return NewError(kReassemblyStoreUnavailable, "claim capability must not be empty");
  Claim c;
  c.key_ = key;
  c.capability_ = std::string(capability);
  return c;
}

// Proof of a claim, with fixed places: version at 0, instance at 1, generation at 17, count at 33,
// token at 37. The instance names the store, the generation the group and the token the one claim
// on it.
struct MemoryStore::Capability {
  std::string instance, generation, token;
  uint32_t count = 0;

  std::string Encode() const {
    std::string out;
    out.reserve(kCapabilityLen);
    out.push_back(static_cast<char>(kCapabilityFormatV1));
    out += instance;
    out += generation;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(count >> shift));
    out += token;
    return out;
  }

  static base::Result<Capability> Decode(std::string_view b) {
    // The exact length makes the fixed offsets below valid; whether the ids match anything is left
    // to Load, Finish and LockClaimLocked.
    if (b.size() != kCapabilityLen) {
      return Errorf(kReassemblyStoreUnavailable, "malformed claim capability length {}", b.size());
    }
    if (static_cast<uint8_t>(b[0]) != kCapabilityFormatV1) {
      return Errorf(kReassemblyStoreUnavailable, "unsupported claim capability version {}", static_cast<uint8_t>(b[0]));
    }
    Capability c;
    c.instance = std::string(b.substr(1, kIDLen));
    c.generation = std::string(b.substr(17, kIDLen));
    for (int i = 0; i < 4; ++i) c.count = c.count << 8 | static_cast<uint8_t>(b[33 + i]);
    c.token = std::string(b.substr(37, kIDLen));
    return c;
  }
};

// ---------------------------------------------------------------------------
// ReassemblyLimiter

base::Result<std::shared_ptr<ReassemblyLimiter>> NewReassemblyLimiter(int64_t max_inflight_groups,
                                                                      uint64_t max_reserved_bytes) {
  if (max_inflight_groups <= 0) {
    return Errorf(kConfigInvalid, "maxInflightGroups must be positive, got {}", max_inflight_groups);
  }
  if (max_reserved_bytes == 0) return NewError(kConfigInvalid, "maxReservedBytes must be positive");
  return std::make_shared<ReassemblyLimiter>(max_inflight_groups, max_reserved_bytes);
}

bool ReassemblyLimiter::Reserve(uint64_t total_bytes) {
  std::lock_guard lock(mu_);
  if (groups_ >= max_groups_) return false;
  // Subtracts instead of adding, so no sum can wrap. With a limit of 100, 70 held and 40 asked, 70
  // > 60 refuses; the first test keeps the subtraction from going below zero.
  if (total_bytes > max_bytes_ || bytes_ > max_bytes_ - total_bytes) return false;
  ++groups_;
  bytes_ += total_bytes;
  return true;
}

// Bytes and group are given back separately, because a tombstone returns its bytes at once but
// keeps its slot.
void ReassemblyLimiter::ReleaseBytes(uint64_t bytes) {
  std::lock_guard lock(mu_);
  if (bytes > bytes_) BrokenStoreInvariant("messagechannel: ReassemblyLimiter released more bytes than reserved");
  bytes_ -= bytes;
}

void ReassemblyLimiter::ReleaseGroup() {
  std::lock_guard lock(mu_);
  if (groups_ <= 0) BrokenStoreInvariant("messagechannel: ReassemblyLimiter released more groups than reserved");
  --groups_;
}

LimiterLoad ReassemblyLimiter::Load() const {
  std::lock_guard lock(mu_);
  return {groups_, bytes_};
}

// ---------------------------------------------------------------------------
// MemoryStore

struct MemoryStore::Group {
  GroupMeta meta;
  std::string generation;
  std::string token;
  std::vector<PartBuffer> parts;
  uint32_t received = 0;
  State state = State::kCollecting;
  // Set once when the group starts; later fragments and changes of state don't move it.
  base::Time deadline;
  std::shared_ptr<base::Timer> timer;
  // The group's TotalBytes and its slot in the limiter, each given back once.
  Reservation bytes;
  Reservation slot;
  uint64_t seq = 0;  // tells this group from a later one under the same key
};

base::Result<std::shared_ptr<MemoryStore>> NewMemoryStore(base::Duration group_ttl,
                                                          std::shared_ptr<ReassemblyLimiter> limiter,
                                                          ObserveFunc observe, base::Clock& clock) {
  if (group_ttl <= base::Duration::zero()) return NewError(kConfigInvalid, "groupTTL must be positive");
  if (!limiter) return NewError(kConfigInvalid, "ReassemblyLimiter must not be nil");
  auto instance = base::RandomBytes(kIDLen);
  if (!instance.ok()) return NewErrorWithCause(kReassemblyStoreUnavailable, instance.error(), "generate store instance id");
  return std::shared_ptr<MemoryStore>(
      new MemoryStore(group_ttl, std::move(limiter), OrNoop(std::move(observe)), clock, std::move(*instance)));
}

MemoryStore::MemoryStore(base::Duration ttl, std::shared_ptr<ReassemblyLimiter> limiter, ObserveFunc observe,
                         base::Clock& clock, std::string instance)
    : ttl_(ttl), limiter_(std::move(limiter)), observe_(std::move(observe)), clock_(clock), instance_(std::move(instance)) {}

MemoryStore::~MemoryStore() {
  // The limiter is shared and can outlive the store, so every group has to give its share back.
  std::lock_guard lock(mu_);
  while (!groups_.empty()) DeleteGroupLocked(groups_.begin());
}

size_t MemoryStore::GroupCount() const {
  std::lock_guard lock(mu_);
  return groups_.size();
}

// The weak pointer keeps a pending timer from holding the store alive. The callback carries the
// key and seq, not a reference to the group, which may be gone by then.
void MemoryStore::ArmTimerLocked(const GroupKey& key, Group& g, base::Duration d) {
  std::weak_ptr<MemoryStore> weak = weak_from_this();
  g.timer = clock_.AfterFunc(d, [weak, key, seq = g.seq] {
    if (auto self = weak.lock()) self->Expire(key, seq);
  });
}

// Turns the group into a tombstone: the data and bytes go, the slot and the running timer stay, so
// further fragments are answered kLate until the deadline.
void MemoryStore::RejectLocked(Group& g) {
  g.state = State::kRejected;
  g.parts.assign(g.parts.size(), nullptr);
  g.received = 0;
  g.bytes.Release();
}

// Leaves claimed_ alone: Load and Expire lower it themselves when they remove a claimed group,
// then call MaybeSignalDrainLocked. The iterator and references to the group are dead afterwards.
void MemoryStore::DeleteGroupLocked(Map::iterator it) {
  Group& g = *it->second;
  if (g.timer) g.timer->Stop();
  g.bytes.Release();
  g.slot.Release();
  groups_.erase(it);
}

void MemoryStore::MaybeSignalDrainLocked() {
  if (closed_ && claimed_ == 0 && !drain_signaled_) {
    drain_signaled_ = true;
    drain_.Fire();
  }
}

// All deadlines lie one ttl_ after the start of their group, so the earliest belongs to the oldest
// tombstone. This frees a slot but no bytes, which a tombstone has already returned.
bool MemoryStore::EvictOldestTombstoneLocked() {
  auto oldest = groups_.end();
  for (auto it = groups_.begin(); it != groups_.end(); ++it) {
    if (Tombstone(it->second->state) && (oldest == groups_.end() || it->second->deadline < oldest->second->deadline)) {
      oldest = it;
    }
  }
  if (oldest == groups_.end()) return false;
  DeleteGroupLocked(oldest);
  return true;
}

AddOutcome MemoryStore::Add(const base::Context&, const GroupKey& key, const GroupMeta& meta, const Part& part) {
  std::lock_guard lock(mu_);
  if (closed_) return {AddResult::kLate, {}};
  auto it = groups_.find(key);
  // The timer may run late, so the deadline is checked here as well; the fragment then starts a
  // new group under the same key.
  if (it != groups_.end() && CollectingOrComplete(it->second->state) && clock_.Now() >= it->second->deadline) {
    DeleteGroupLocked(it);
    observe_(Event::kReassemblyTimeout);
    it = groups_.end();
  }
  if (it == groups_.end()) return AddNewGroupLocked(key, meta, part);
  Group& g = *it->second;
  if (!CollectingOrComplete(g.state)) return {AddResult::kLate, {}};
  if (!meta.Equal(g.meta)) {
    // A conflicting route alone refuses this fragment and leaves the group as it was; any other
    // difference rejects the whole group.
    if (meta.EqualWithoutReturnFields(g.meta)) {
      return {AddResult::kRejected, NewError(kFragmentInvalid, "return fields conflict with group")};
    }
    RejectLocked(g);
    return {AddResult::kRejected, {}};
  }
  if (part.index >= g.meta.count) {
    RejectLocked(g);
    return {AddResult::kRejected, {}};
  }
  PartBuffer& slot = g.parts[part.index];
  if (!slot) {
    slot = std::make_shared<const std::string>(part.data);
    if (++g.received == g.meta.count) {
      g.state = State::kComplete;
      return {AddResult::kComplete, {}};
    }
    return {AddResult::kCollecting, {}};
  }
  // The same bytes again do no harm; other bytes under the same index reject the message, even
  // when it was already complete.
  if (*slot == part.data) return {AddResult::kDuplicate, {}};
  RejectLocked(g);
  return {AddResult::kRejected, {}};
}

AddOutcome MemoryStore::AddNewGroupLocked(const GroupKey& key, const GroupMeta& meta, const Part& part) {
  if (base::Error err = meta.Validate()) return {AddResult::kRejected, err};
  if (part.index >= meta.count) {
    return {AddResult::kRejected, Errorf(kFragmentInvalid, "part index {} invalid for count {}", part.index, meta.count)};
  }
  // Tombstones keep duplicate suppression only while nothing live needs
  // their slot.
  while (!limiter_->Reserve(meta.total_bytes)) {
    // Each round removes one tombstone, so the loop ends either with a reservation or with none
    // left to remove.
    if (!EvictOldestTombstoneLocked()) {
      return {AddResult::kRejected, NewError(kReassemblyCapacityExceeded, "reassembly capacity exceeded")};
    }
  }
  // The lambdas share ownership of the limiter and remember the amount, so the group can give back
  // exactly what Reserve took.
  Reservation bytes([limiter = limiter_, n = meta.total_bytes] { limiter->ReleaseBytes(n); });
  Reservation slot([limiter = limiter_] { limiter->ReleaseGroup(); });
  auto generation = base::RandomBytes(kIDLen);
  if (!generation.ok()) {
    return {AddResult::kRejected,
            NewErrorWithCause(kReassemblyStoreUnavailable, generation.error(), "generate group generation")};
  }
  auto g = std::make_unique<Group>();
  g->meta = meta;
  if (!meta.has_return_key) g->meta.return_key.clear();
  g->generation = std::move(*generation);
  g->parts.resize(meta.count);
  g->parts[part.index] = std::make_shared<const std::string>(part.data);
  g->received = 1;
  g->deadline = clock_.Now() + ttl_;
  g->bytes = std::move(bytes);
  g->slot = std::move(slot);
  g->seq = ++next_seq_;
  Group& ref = *g;
  auto [it, _] = groups_.insert_or_assign(key, std::move(g));
  ArmTimerLocked(it->first, ref, ttl_);
  if (ref.received == ref.meta.count) {
    ref.state = State::kComplete;
    return {AddResult::kComplete, {}};
  }
  return {AddResult::kCollecting, {}};
}

// An empty result means nothing to claim: no such group, parts still missing, already claimed or
// already settled. So a complete group goes to one caller only.
base::Result<std::optional<Claim>> MemoryStore::ClaimGroup(const base::Context&, const GroupKey& key) {
  std::lock_guard lock(mu_);
  auto it = groups_.find(key);
  if (it == groups_.end()) return std::optional<Claim>();
  Group& g = *it->second;
  if (CollectingOrComplete(g.state) && clock_.Now() >= g.deadline) {
    DeleteGroupLocked(it);
    observe_(Event::kReassemblyTimeout);
    return NewError(kReassemblyTimeout, "group expired before claim");
  }
  if (g.state != State::kComplete) return std::optional<Claim>();
  // Everything that reports an error comes before the state changes, so after one the group is
  // still complete and can be claimed again.
  auto token = base::RandomBytes(kIDLen);
  if (!token.ok()) return NewErrorWithCause(kReassemblyStoreUnavailable, token.error(), "generate claim token");
  Capability cap{instance_, g.generation, *token, g.meta.count};
  auto claim = NewClaim(cap.Encode(), key);
  if (!claim.ok()) return claim.error();
  g.token = std::move(*token);
  g.state = State::kClaimed;
  ++claimed_;
  return std::optional<Claim>(std::move(*claim));
}

// The caller holds mu_, and the pointer is good only until it lets go or deletes the group. The
// errors tell apart a group that is gone, a newer one under the same key and a claim that is not
// active.
base::Result<MemoryStore::Group*> MemoryStore::LockClaimLocked(const Claim& claim, const Capability& cap) {
  auto it = groups_.find(claim.key());
  if (it == groups_.end()) return NewError(kReassemblyTimeout, "group no longer present");
  Group& g = *it->second;
  if (g.generation != cap.generation) return NewError(kReassemblyPartExpired, "group generation changed");
  if (g.state != State::kClaimed || g.token != cap.token || g.meta.count != cap.count) {
    return NewError(kReassemblyStoreUnavailable, "claim not active");
  }
  return &g;
}

base::Result<std::vector<PartBuffer>> MemoryStore::Load(const base::Context&, const Claim& claim) {
  auto cap = Capability::Decode(claim.capability());
  if (!cap.ok()) return cap.error();
  if (cap->instance != instance_) {
    return NewError(kReassemblyStoreUnavailable, "claim capability belongs to a different store");
  }
  std::lock_guard lock(mu_);
  auto g = LockClaimLocked(claim, *cap);
  if (!g.ok()) return g.error();
  Group& group = **g;
  // An expired claim ends here as it would in Expire: claimed_ drops and a waiting Close may go
  // on. After the delete, group must not be used.
  if (clock_.Now() >= group.deadline) {
    DeleteGroupLocked(groups_.find(claim.key()));
    --claimed_;
    MaybeSignalDrainLocked();
    observe_(Event::kReassemblyTimeout);
    return NewError(kReassemblyTimeout, "group expired before load");
  }
  if (cap->count != group.received) return NewError(kReassemblyPartExpired, "group parts incomplete at load");
  // Copies pointers, not data; the caller's buffers stay alive after Finish clears the group.
  std::vector<PartBuffer> out(cap->count);
  for (uint32_t i = 0; i < cap->count; ++i) {
    if (!group.parts[i]) return Errorf(kReassemblyPartExpired, "missing part {} at load", i);
    out[i] = group.parts[i];
  }
  return out;
}

// Works once per claim: afterwards the state is no longer kClaimed, so a second call gets an
// error.
base::Error MemoryStore::Finish(const base::Context&, const Claim& claim, FinishOutcome outcome) {
  if (outcome != FinishOutcome::kDelivered && outcome != FinishOutcome::kRejected) {
    return Errorf(kFragmentInvalid, "invalid finish outcome {}", static_cast<int>(outcome));
  }
  auto cap = Capability::Decode(claim.capability());
  if (!cap.ok()) return cap.error();
  if (cap->instance != instance_) {
    return NewError(kReassemblyStoreUnavailable, "claim capability belongs to a different store");
  }
  std::lock_guard lock(mu_);
  auto g = LockClaimLocked(claim, *cap);
  if (!g.ok()) return g.error();
  Group& group = **g;
  group.parts.assign(group.parts.size(), nullptr);
  group.received = 0;
  group.bytes.Release();
  group.state = outcome == FinishOutcome::kDelivered ? State::kDelivered : State::kRejected;
  --claimed_;
  // After Close no tombstone is needed, since Add already answers everything with kLate.
  if (closed_) DeleteGroupLocked(groups_.find(claim.key()));
  MaybeSignalDrainLocked();
  return {};
}

void MemoryStore::Expire(const GroupKey& key, uint64_t seq) {
  std::lock_guard lock(mu_);
  auto it = groups_.find(key);
  // The timer of an older group may fire after its key was used again; the seq tells them apart.
  if (it == groups_.end() || it->second->seq != seq) return;
  Group& g = *it->second;
  const base::Time now = clock_.Now();
  if (now < g.deadline) {
    ArmTimerLocked(it->first, g, g.deadline - now);
    return;
  }
  const State state = g.state;
  DeleteGroupLocked(it);
  if (CollectingOrComplete(state)) {
    observe_(Event::kReassemblyTimeout);
  } else if (state == State::kClaimed) {
    --claimed_;
    MaybeSignalDrainLocked();
  }
}

base::Error MemoryStore::Close(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      for (auto it = groups_.begin(); it != groups_.end();) {
        auto next = std::next(it);
        if (it->second->state != State::kClaimed) DeleteGroupLocked(it);
        it = next;
      }
      MaybeSignalDrainLocked();
    }
  }
  // Waits without mu_, which Load, Finish and Expire need to end the last claims. A claim nobody
  // finishes ends with its timer; ctx can end the wait sooner.
  return drain_.Wait(ctx);
}

}  // namespace orveldaemon::messagechannel
