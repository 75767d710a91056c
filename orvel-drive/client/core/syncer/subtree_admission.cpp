/*
 * Decides when a request for a list of paths may become an active lease. Acquire gives the request
 * a ticket, queues it if it is exclusive, then loops: test for recovery, test for blockers, and
 * either admit, give up or sleep until the change count moves. Releasing a scope, or giving up a
 * queued request, moves that count and wakes the sleepers, which test everything again. The lease
 * belongs to Acquire until admission and to the Scope afterwards, while the lists only link to it.
 * Methods ending in Locked expect the caller to hold the mutex.
 */
#include "orvel-drive/client/core/syncer/subtree_admission.h"

#include <memory>
#include <utility>

#include "orvel-drive/client/core/syncer/pathlock.h"

namespace orveldrive::syncer {

bool PathsOverlap(std::string_view a, std::string_view b) {
  // Without this, "" would be a prefix of "/a" with a slash right after it, and so overlap it.
  if (a.empty() || b.empty()) return a == b;
  if (a.size() > b.size()) std::swap(a, b);
  // "a/b" covers "a/b/c" because a slash follows the prefix, but not "a/bc", where index 3 holds
  // 'c'. The size test comes first so the index stays inside the longer path.
  return b.starts_with(a) && (b.size() == a.size() || b[a.size()] == '/');
}

namespace {

bool ListsOverlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const auto& x : a) {
    for (const auto& y : b) {
      if (PathsOverlap(x, y)) return true;
    }
  }
  return false;
}

}  // namespace

// One request: queued while an exclusive one waits, then an active lease.
struct SubtreeAdmission::Scope::Lease {
  Lease(std::vector<std::string> k, bool x) : keys(std::move(k)), exclusive(x) {}
  std::vector<std::string> keys;
  bool exclusive;
  uint64_t id = 0;
  Lease* prev = nullptr;
  Lease* next = nullptr;
};

void SubtreeAdmission::List::PushBack(Lease* l) {
  l->prev = tail;
  l->next = nullptr;
  (tail ? tail->next : head) = l;
  tail = l;
  ++size;
}

// Expects the lease to be in this very list. A lease has one pair of links, so it must leave one
// list before it joins another.
void SubtreeAdmission::List::Remove(Lease* l) {
  (l->prev ? l->prev->next : head) = l->next;
  (l->next ? l->next->prev : tail) = l->prev;
  l->prev = l->next = nullptr;
  --size;
}

SubtreeAdmission::Scope::Scope(Scope&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), lease_(std::exchange(other.lease_, nullptr)) {}

SubtreeAdmission::Scope& SubtreeAdmission::Scope::operator=(Scope&& other) noexcept {
  if (this != &other) {
    // Ends the scope held so far before taking the new one; otherwise its lease would stay active
    // for good.
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    lease_ = std::exchange(other.lease_, nullptr);
  }
  return *this;
}

void SubtreeAdmission::Scope::Release() {
  // Clearing the pointer first makes a second call do nothing. The admission object must outlive
  // its admitted scopes, since it is called here.
  if (Lease* lease = std::exchange(lease_, nullptr)) owner_->ReleaseScope(lease);
}

void SubtreeAdmission::FireLocked() {
  ++changes_;
  if (sleeping_ > 0) changed_.notify_all();
}

void SubtreeAdmission::ReleaseScope(Lease* lease) {
  std::unique_ptr<Lease> owned(lease);  // freed after unlocking
  std::lock_guard<base::AdaptiveMutex> lock(mu_);
  active_.Remove(lease);
  FireLocked();
}

bool SubtreeAdmission::RecoveringLocked(const std::vector<std::string>& keys) const {
  for (const auto& root : recovering_) {
    for (const auto& k : keys) {
      if (PathsOverlap(root, k)) return true;
    }
  }
  return false;
}

bool SubtreeAdmission::BlockedLocked(const Lease& req) const {
  // Active gate: exclusivity on either side and overlapping keys.
  for (const Lease* l = active_.head; l; l = l->next) {
    if ((req.exclusive || l->exclusive) && ListsOverlap(req.keys, l->keys)) return true;
  }
  // Queue gate: an older overlapping exclusive request goes first.
  for (const Lease* l = waiting_.head; l && l->id < req.id; l = l->next) {
    if (ListsOverlap(req.keys, l->keys)) return true;
  }
  return false;
}

base::Result<SubtreeAdmission::Scope> SubtreeAdmission::Acquire(const base::Context& ctx,
                                                                const std::vector<std::string>& keys, Mode mode,
                                                                bool try_only) {
  auto req = std::make_unique<Lease>(keys, mode == Mode::kExclusive);
  std::unique_lock<base::AdaptiveMutex> lock(mu_);
  req->id = ++next_;
  if (req->exclusive) waiting_.PushBack(req.get());
  for (;;) {
    // Tested again after each wake, so a root marked during the wait refuses the request then.
    // Only shared requests leave here, and they are never queued, so there is nothing to unlink.
    if (mode == Mode::kShared && RecoveringLocked(req->keys)) {
      lock.unlock();
      return ErrPathSuperseded;
    }
    const bool blocked = BlockedLocked(*req);
    // Read once per pass, so the decision to give up and the error returned agree.
    const bool done = ctx.Done();
    if (!blocked && !done) {
      // No wake is needed: whatever this request held back from the queue, it now holds back as an
      // active lease.
      if (req->exclusive) waiting_.Remove(req.get());
      active_.PushBack(req.get());
      return Scope(this, req.release());
    }
    if (try_only || done) {
      // Only a queued request leaving changes what others wait for.
      if (req->exclusive) {
        waiting_.Remove(req.get());
        FireLocked();
      }
      lock.unlock();
      if (done) return ctx.Err();
      return Scope();
    }
    // Read under the mutex that the wait gives up, so a change just before sleeping is not lost.
    // The end of the context also ends the wait, and the next pass handles it.
    const uint64_t seen = changes_;
    ++sleeping_;
    changed_.wait(lock, ctx.stop_token(), [&] { return changes_ != seen; });
    --sleeping_;
  }
}

void SubtreeAdmission::SetRecovery(const std::string& root, bool active) {
  std::lock_guard<base::AdaptiveMutex> lock(mu_);
  if (active) {
    recovering_.insert(root);
  } else {
    recovering_.erase(root);
  }
}

bool SubtreeAdmission::HasRecovery(const std::string& root) const {
  std::lock_guard<base::AdaptiveMutex> lock(mu_);
  return recovering_.contains(root);
}

SubtreeAdmission::Stats SubtreeAdmission::GetStats() const {
  std::lock_guard<base::AdaptiveMutex> lock(mu_);
  return Stats{active_.size, waiting_.size, sleeping_};
}

}  // namespace orveldrive::syncer
