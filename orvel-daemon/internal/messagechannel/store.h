// Reassembly of multi-fragment messages. A FragmentStore collects the
// fragments of each message (a group, keyed by connection scope and
// message id) until all are there; the receiver then claims the complete
// group once, loads its parts, and finishes the claim as delivered or
// rejected.
//
// MemoryStore is the in-memory store of one connection. Every group has a
// time limit counted from its first fragment, enforced by a timer on the
// store's clock. A finished or rejected group stays behind as a tombstone
// for the rest of its time limit, so that a retransmission is neither
// delivered twice nor collected again; tombstones hold a group slot but no
// bytes, and a new group that finds no slot evicts the store's oldest
// tombstone, so only live groups can make the store refuse.
//
// A process-wide ReassemblyLimiter caps the groups and bytes of all stores
// together. Its lock is always taken after a store's.
//
// Thread safety: every operation is safe for concurrent use. The observer
// is called with the store's lock held and must not call back into it.
// Loaded part buffers stay valid for their holder whatever happens to the
// group afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task.h"
#include "orvel-daemon/internal/messagechannel/events.h"
#include "orvel-daemon/internal/messagechannel/fragment.h"
#include "orvel-daemon/internal/messagechannel/reservation.h"

namespace orveldaemon::messagechannel {

inline constexpr size_t kMaxScopeBytes = 256;

struct GroupKey {
  std::string scope;
  std::array<uint8_t, kMessageIDLen> message_id{};
  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

struct GroupKeyHash {
  size_t operator()(const GroupKey& k) const;
};

// What every fragment of one message repeats.
struct GroupMeta {
  uint32_t count = 0;
  uint64_t total_bytes = 0;
  std::array<uint8_t, kSHA256Len> sha256{};
  int32_t encoding = 0;
  uint64_t message_bytes = 0;
  int32_t return_kind = 0;
  std::string return_key;
  bool has_return_key = false;

  base::Error Validate() const;
  bool Equal(const GroupMeta& o) const;
  bool EqualWithoutReturnFields(const GroupMeta& o) const;
};

struct Part {
  uint32_t index = 0;
  std::string_view data;
};

enum class AddResult : int { kCollecting = 0, kDuplicate = 1, kComplete = 2, kLate = 3, kRejected = 4 };
enum class FinishOutcome : int { kDelivered = 0, kRejected = 1 };

struct AddOutcome {
  AddResult result = AddResult::kLate;
  // With kRejected: the fragment alone was refused. Without: the group was.
  base::Error err;
};

// The right to load and finish one complete group, once.
class Claim {
 public:
  Claim() = default;
  const GroupKey& key() const { return key_; }
  std::string capability() const { return capability_; }

 private:
  friend base::Result<Claim> NewClaim(std::string_view capability, const GroupKey& key);
  GroupKey key_;
  std::string capability_;
};

// CONNECTION_CONTEXT_INVALID for an empty scope, REASSEMBLY_STORE_UNAVAILABLE
// for an empty capability.
base::Result<Claim> NewClaim(std::string_view capability, const GroupKey& key);

using PartBuffer = std::shared_ptr<const std::string>;

class FragmentStore {
 public:
  virtual ~FragmentStore() = default;
  virtual AddOutcome Add(const base::Context& ctx, const GroupKey& key, const GroupMeta& meta, const Part& part) = 0;
  // nullopt: nothing to claim (no group, or not complete, or claimed).
  virtual base::Result<std::optional<Claim>> ClaimGroup(const base::Context& ctx, const GroupKey& key) = 0;
  virtual base::Error Finish(const base::Context& ctx, const Claim& claim, FinishOutcome outcome) = 0;
  virtual base::Result<std::vector<PartBuffer>> Load(const base::Context& ctx, const Claim& claim) = 0;
};

class ReassemblyLimiter {
 public:
  ReassemblyLimiter(int64_t max_groups, uint64_t max_bytes) : max_groups_(max_groups), max_bytes_(max_bytes) {}
  // A group slot and its bytes together, or nothing.
  bool Reserve(uint64_t total_bytes);
  void ReleaseBytes(uint64_t bytes);
  void ReleaseGroup();
  LimiterLoad Load() const;  // jobs = group slots

 private:
  mutable std::mutex mu_;
  const int64_t max_groups_;
  const uint64_t max_bytes_;
  int64_t groups_ = 0;
  uint64_t bytes_ = 0;
};

base::Result<std::shared_ptr<ReassemblyLimiter>> NewReassemblyLimiter(int64_t max_inflight_groups,
                                                                      uint64_t max_reserved_bytes);

class MemoryStore final : public FragmentStore, public std::enable_shared_from_this<MemoryStore> {
 public:
  ~MemoryStore() override;

  AddOutcome Add(const base::Context& ctx, const GroupKey& key, const GroupMeta& meta, const Part& part) override;
  base::Result<std::optional<Claim>> ClaimGroup(const base::Context& ctx, const GroupKey& key) override;
  base::Error Finish(const base::Context& ctx, const Claim& claim, FinishOutcome outcome) override;
  base::Result<std::vector<PartBuffer>> Load(const base::Context& ctx, const Claim& claim) override;

  // Refuses new parts, drops every group not claimed, then waits until the
  // claimed ones are finished or expired, or ctx ends (its error).
  base::Error Close(const base::Context& ctx);

  size_t GroupCount() const;

 private:
  friend base::Result<std::shared_ptr<MemoryStore>> NewMemoryStore(base::Duration, std::shared_ptr<ReassemblyLimiter>,
                                                                   ObserveFunc, base::Clock&);
  struct Group;
  struct Capability;
  using Map = std::unordered_map<GroupKey, std::unique_ptr<Group>, GroupKeyHash>;

  MemoryStore(base::Duration ttl, std::shared_ptr<ReassemblyLimiter> limiter, ObserveFunc observe, base::Clock& clock,
              std::string instance);
  AddOutcome AddNewGroupLocked(const GroupKey& key, const GroupMeta& meta, const Part& part);
  bool EvictOldestTombstoneLocked();
  void RejectLocked(Group& g);
  void DeleteGroupLocked(Map::iterator it);
  void ArmTimerLocked(const GroupKey& key, Group& g, base::Duration d);
  void Expire(const GroupKey& key, uint64_t seq);
  void MaybeSignalDrainLocked();
  base::Result<Group*> LockClaimLocked(const Claim& claim, const Capability& cap);

  mutable std::mutex mu_;
  Map groups_;
  const base::Duration ttl_;
  const std::shared_ptr<ReassemblyLimiter> limiter_;
  const ObserveFunc observe_;
  base::Clock& clock_;
  const std::string instance_;
  bool closed_ = false;
  int64_t claimed_ = 0;
  uint64_t next_seq_ = 0;
  base::DoneSignal drain_;
  bool drain_signaled_ = false;
};

// CONFIG_INVALID for a non-positive time limit or a missing limiter.
base::Result<std::shared_ptr<MemoryStore>> NewMemoryStore(base::Duration group_ttl,
                                                          std::shared_ptr<ReassemblyLimiter> limiter,
                                                          ObserveFunc observe,
                                                          base::Clock& clock = base::SystemClock());

}  // namespace orveldaemon::messagechannel
