// Subtree admission: the first step of every path lock of a volume.
//
// A scope is the list of logical paths one task is about to touch. Before a
// task takes any per-path token it asks for its scope here:
//   - shared scopes (applies, uploads, scans, pulls, audits) run side by
//     side; their per-path tokens then serialise what must be serialised;
//   - an exclusive scope (a file/directory conversion or its recovery) owns
//     every path on the branch of its keys, ancestors and descendants: it
//     waits until no overlapping scope is active and, while it waits, holds
//     back every newer overlapping request, so a stream of shared scopes
//     cannot starve it;
//   - roots marked as under conversion recovery refuse ordinary shared
//     scopes that touch them with ErrPathSuperseded.
// Two paths overlap when they are equal or one lies below the other (starts
// with it followed by "/"), byte for byte; the empty path overlaps only
// itself. Requests are served in ticket order where they overlap.
//
// `PathLocker` owns one and uses it for every locking call; it is not meant
// to be used on its own except by tests.
//
// Thread safety: safe for concurrent use. One mutex guards the whole state;
// it is never held while a caller waits or while a scope's work runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/adaptive_mutex.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace orveldrive::syncer {

class SubtreeAdmission {
 public:
  enum class Mode {
    kShared,     // ordinary form: refused under a root under recovery
    kPull,       // shared, not refused for recovery (pull, task locks)
    kExclusive,  // owns the branch; never refused for recovery
  };

  // An admitted scope, or none (a try that found the scope busy). Releasing
  // it (explicitly or by destruction) ends the admission once and wakes
  // every waiter. Movable; may be released from any thread.
  class Scope {
   public:
    Scope() = default;
    Scope(Scope&& other) noexcept;
    Scope& operator=(Scope&& other) noexcept;
    ~Scope() { Release(); }

    bool admitted() const { return lease_ != nullptr; }
    void Release();

   private:
    friend class SubtreeAdmission;
    struct Lease;
    Scope(SubtreeAdmission* owner, Lease* lease) : owner_(owner), lease_(lease) {}
    SubtreeAdmission* owner_ = nullptr;
    Lease* lease_ = nullptr;
  };

  struct Stats {
    size_t active = 0;    // admitted scopes not yet released
    size_t queued = 0;    // exclusive requests waiting for admission
    size_t sleeping = 0;  // requests of any kind blocked in a wait
  };

  SubtreeAdmission() = default;
  SubtreeAdmission(const SubtreeAdmission&) = delete;
  SubtreeAdmission& operator=(const SubtreeAdmission&) = delete;

  // Admits keys in mode. With try_only a scope that would have to wait
  // comes back not admitted and without an error. Otherwise waits until
  // admitted or ctx ends (ctx's error; also when ctx had ended before the
  // call and nothing blocked). ErrPathSuperseded for a kShared scope that
  // overlaps a root under recovery. A failed request leaves no trace.
  base::Result<Scope> Acquire(const base::Context& ctx, const std::vector<std::string>& keys, Mode mode,
                              bool try_only);

  // Marks (active) or unmarks the subtree rooted at exactly root as under
  // conversion recovery. Does not wake waiters.
  void SetRecovery(const std::string& root, bool active);
  // Whether exactly root is marked (a lookup, not an overlap test).
  bool HasRecovery(const std::string& root) const;

  Stats GetStats() const;

 private:
  using Lease = Scope::Lease;
  // Leases and queued requests are kept in intrusive lists, so the mutex
  // is never held while memory is allocated or freed.
  struct List {
    Lease* head = nullptr;
    Lease* tail = nullptr;
    size_t size = 0;
    void PushBack(Lease* l);
    void Remove(Lease* l);
  };

  void ReleaseScope(Lease* lease);
  void FireLocked();
  bool RecoveringLocked(const std::vector<std::string>& keys) const;
  bool BlockedLocked(const Lease& req) const;

  mutable base::AdaptiveMutex mu_;
  uint64_t next_ = 0;
  List active_;
  List waiting_;  // exclusive requests only, in ticket order
  std::set<std::string> recovering_;
  // The change broadcast: every release and every give-up of a queued
  // request bumps the count and wakes all sleepers, which test again.
  uint64_t changes_ = 0;
  size_t sleeping_ = 0;
  std::condition_variable_any changed_;
};

// Whether two logical paths overlap (equal, or one below the other).
bool PathsOverlap(std::string_view a, std::string_view b);

}  // namespace orveldrive::syncer
