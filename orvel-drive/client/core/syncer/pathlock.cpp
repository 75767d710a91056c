#include "orvel-drive/client/core/syncer/pathlock.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <utility>

#include "base/adaptive_mutex.h"

namespace orveldrive::syncer {

// The lock table. Each tracked path has an entry with its two one-slot
// tokens. A caller that finds a token taken queues itself on the token and
// sleeps on its own condition variable; whoever puts the token back hands it
// straight to the first in the queue, so a free token never has a queue.
//
// Supersession: apply-lock calls subscribe to the entries they reserve (the
// entry's current generation). Supersede marks and wakes every subscriber,
// starts a new generation (an empty subscriber list) and, after leaving the
// table mutex, cancels the subscribers' contexts.
//
// The table mutex is shared by every stage of the volume, so it is held as
// briefly as possible and spins before it sleeps (AdaptiveMutex): nothing
// is allocated or freed while it is held; entries are made ahead as map
// nodes and moved in, and dropped entries are moved out and freed after
// unlocking. The admission's mutex follows the same rules.
namespace {

// One call that may wait. Lives on the caller's stack; guarded by the
// table mutex.
struct Waiter {
  std::condition_variable_any cv;
  bool granted = false;          // a token was handed over while queued
  bool superseded = false;       // a Supersede reached this call
  base::CancelCauseFunc cancel;  // cancels the call's child context
};

struct Slot {
  bool free = true;
  std::vector<Waiter*> queue;  // FIFO; empty while free
};

struct Entry;
using Map = std::map<std::string, Entry, std::less<>>;

// One key of one call: its entry, the tokens it took, and its link in the
// entry's subscriber list.
struct Held {
  Map::iterator it;
  Waiter* waiter = nullptr;
  bool task = false;
  bool mutation = false;
  bool watching = false;
  Held* prev = nullptr;
  Held* next = nullptr;
};

struct Entry {
  int64_t refs = 0;
  Slot task;
  Slot mutation;
  Held* watchers = nullptr;  // apply locks of the current generation

  void Watch(Held* h) {
    h->prev = nullptr;
    h->next = watchers;
    if (watchers) watchers->prev = h;
    watchers = h;
    h->watching = true;
  }
  void Unwatch(Held* h) {
    if (!h->watching) return;
    (h->prev ? h->prev->next : watchers) = h->next;
    if (h->next) h->next->prev = h->prev;
    h->prev = h->next = nullptr;
    h->watching = false;
  }
};

// Takes s's token, waiting on w until it is handed over, stop is requested
// or w is superseded. lock holds the table mutex.
bool Take(std::unique_lock<base::AdaptiveMutex>& lock, Slot& s, Waiter& w, std::stop_token stop) {
  if (s.free) {
    s.free = false;
    return true;
  }
  w.granted = false;
  s.queue.push_back(&w);
  w.cv.wait(lock, stop, [&] { return w.granted || w.superseded; });
  if (w.granted) {
    w.granted = false;
    return true;
  }
  std::erase(s.queue, &w);
  return false;
}

void Give(Slot& s) {
  if (s.queue.empty()) {
    s.free = true;
    return;
  }
  Waiter* next = s.queue.front();
  s.queue.erase(s.queue.begin());
  next->granted = true;
  next->cv.notify_all();
}

// Drops empty keys and duplicates and sorts in byte order.
std::vector<std::string> Prepare(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& k : keys) {
    if (!k.empty()) out.push_back(k);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Drops duplicates only, keeping the first occurrence and the order.
std::vector<std::string> Dedupe(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& k : keys) {
    if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  }
  return out;
}

}  // namespace

struct PathLocker::Table {
  mutable base::AdaptiveMutex mu;
  Map locks;
};

// What one call reserved and took, key by key in locking order. Release
// (at the latest on destruction) gives everything back in reverse order
// under the table mutex, tokens first, then the reservations, after
// cancelling the call's child context.
class PathLocker::Hold {
 public:
  Hold(Table& t, size_t keys) : t_(t) { held_.reserve(keys); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { Release(); }

  Waiter waiter;

  // Makes the entries that Reserve may have to insert, before locking.
  void Prepare(const std::vector<std::string>& keys) {
    for (const auto& k : keys) nodes_.try_emplace(k);
  }
  // Reserves key (creating its entry from the prepared nodes). Locked.
  Held& Reserve(const std::string& key) {
    auto it = t_.locks.find(key);
    if (it == t_.locks.end()) it = t_.locks.insert(nodes_.extract(key)).position;
    ++it->second.refs;
    held_.push_back(Held{it, &waiter});
    return held_.back();
  }
  // Reserves key only if it is tracked. Locked.
  Held* ReserveTracked(const std::string& key) {
    auto it = t_.locks.find(key);
    if (it == t_.locks.end()) return nullptr;
    ++it->second.refs;
    held_.push_back(Held{it, &waiter});
    return &held_.back();
  }
  std::vector<Held>& held() { return held_; }

  // Gives everything back; returns whether a Supersede reached the call.
  bool Release() {
    if (released_) return waiter.superseded;
    released_ = true;
    if (waiter.cancel) waiter.cancel(base::Error());
    Map dropped;  // freed after unlocking
    std::lock_guard<base::AdaptiveMutex> lock(t_.mu);
    for (auto h = held_.rbegin(); h != held_.rend(); ++h) {
      Entry& e = h->it->second;
      if (h->task) Give(e.task);
      if (h->mutation) Give(e.mutation);
      e.Unwatch(&*h);
      if (--e.refs == 0) dropped.insert(t_.locks.extract(h->it));
    }
    return waiter.superseded;
  }

 private:
  Table& t_;
  std::vector<Held> held_;
  Map nodes_;
  bool released_ = false;
};

PathLocker::PathLocker() : table_(std::make_unique<Table>()) {}
PathLocker::~PathLocker() = default;

std::shared_ptr<PathLocker> NewPathLocker() { return std::make_shared<PathLocker>(); }

base::Error PathLocker::WithLocksContext(const base::Context& ctx, const std::vector<std::string>& keys,
                                         const ContextFunc& fn) {
  return LockTasks(ctx, keys, SubtreeAdmission::Mode::kShared, true, fn);
}

base::Error PathLocker::WithSubtreeLocksContext(const base::Context& ctx, const std::vector<std::string>& keys,
                                                const ContextFunc& fn) {
  return LockTasks(ctx, keys, SubtreeAdmission::Mode::kExclusive, true, fn);
}

base::Error PathLocker::WithTaskLocksContext(const base::Context& ctx, const std::vector<std::string>& keys,
                                             const Func& fn) {
  return LockTasks(ctx, keys, SubtreeAdmission::Mode::kPull, false, [&](const base::Context&) { return fn(); });
}

base::Error PathLocker::LockTasks(const base::Context& ctx, const std::vector<std::string>& keys,
                                  SubtreeAdmission::Mode mode, bool supersedable, const ContextFunc& fn) {
  auto scope = admission_.Acquire(ctx, keys, mode, false);
  if (!scope.ok()) return scope.error();
  if (supersedable && keys.empty()) return fn(ctx);

  const std::vector<std::string> sorted = Prepare(keys);
  // Task locks wait under the caller's context; apply locks under a child
  // that a supersede cancels.
  base::Context call_ctx = ctx;
  Hold hold(*table_, sorted.size());
  hold.Prepare(sorted);
  if (supersedable) {
    auto [child, cancel] = base::WithCancelCause(ctx);
    call_ctx = std::move(child);
    hold.waiter.cancel = std::move(cancel);
  }

  base::Error refused;
  {
    std::unique_lock<base::AdaptiveMutex> lock(table_->mu);
    for (const auto& key : sorted) {
      Held& h = hold.Reserve(key);
      if (supersedable) h.it->second.Watch(&h);
    }
    for (Held& h : hold.held()) {
      if (call_ctx.Done() || hold.waiter.superseded) break;
      h.task = Take(lock, h.it->second.task, hold.waiter, call_ctx.stop_token());
      if (!h.task || call_ctx.Done()) break;
    }
    if (hold.waiter.superseded) {
      refused = ErrPathSuperseded;
    } else if (call_ctx.Done()) {
      refused = call_ctx.Err();
    }
  }
  if (refused) return refused;

  base::Error err = fn(call_ctx);
  if (hold.Release()) return ErrPathSuperseded;  // the final test
  return err;
}

TryResult PathLocker::TryWithLocks(const std::vector<std::string>& keys, const Func& fn) {
  auto scope = admission_.Acquire(base::Context::Background(), keys, SubtreeAdmission::Mode::kShared, true);
  if (!scope.ok()) {
    if (scope.error() == ErrPathSuperseded) return {};
    return {false, scope.error()};
  }
  if (!scope->admitted()) return {};

  const std::vector<std::string> ordered = Dedupe(keys);
  Hold hold(*table_, ordered.size());
  hold.Prepare(ordered);
  {
    std::lock_guard<base::AdaptiveMutex> lock(table_->mu);
    for (const auto& key : ordered) {
      Held& h = hold.Reserve(key);
      if (!h.it->second.task.free) return {};  // hold gives the others back
      h.it->second.task.free = false;
      h.task = true;
    }
  }
  return {true, fn()};
}

TryResult PathLocker::TryWithLock(const std::string& key, const Func& fn) { return TryWithLocks({key}, fn); }

void PathLocker::Supersede(const std::vector<std::string>& keys) {
  const std::vector<std::string> prepared = Prepare(keys);
  std::vector<base::CancelCauseFunc> cancels;
  {
    std::lock_guard<base::AdaptiveMutex> lock(table_->mu);
    for (const auto& key : prepared) {
      auto it = table_->locks.find(key);
      if (it == table_->locks.end()) continue;
      Entry& e = it->second;
      while (Held* h = e.watchers) {
        e.Unwatch(h);
        if (h->waiter->superseded) continue;
        h->waiter->superseded = true;
        h->waiter->cv.notify_all();
        cancels.push_back(h->waiter->cancel);
      }
    }
  }
  // Outside the mutex: cancellation runs the hooks of fn's contexts.
  for (auto& cancel : cancels) cancel(ErrPathSuperseded);
}

base::Error PathLocker::Fence(const base::Context& ctx, const std::vector<std::string>& keys, const Func& fn,
                              const std::vector<std::string>* cancel_keys) {
  const std::vector<std::string> sorted = Prepare(keys);
  Hold hold(*table_, sorted.size());
  base::Error failed;
  {
    std::unique_lock<base::AdaptiveMutex> lock(table_->mu);
    for (const auto& key : sorted) hold.ReserveTracked(key);
    for (Held& h : hold.held()) {
      h.mutation = Take(lock, h.it->second.mutation, hold.waiter, ctx.stop_token());
      if (!h.mutation) break;
    }
    if (ctx.Done()) failed = ctx.Err();
  }
  if (failed) return failed;
  base::Error err = fn();
  if (!err && cancel_keys) Supersede(*cancel_keys);  // still fenced
  return err;
}

base::Error PathLocker::FenceSupersedeContext(const base::Context& ctx, const std::vector<std::string>& mutation_keys,
                                              const std::vector<std::string>& cancel_keys, const Func& fn) {
  auto scope = admission_.Acquire(ctx, mutation_keys, SubtreeAdmission::Mode::kPull, false);
  if (!scope.ok()) return scope.error();
  return Fence(ctx, mutation_keys, fn, &cancel_keys);
}

base::Error PathLocker::FenceSupersedeBatchContext(const base::Context& ctx,
                                                   const std::vector<std::string>& mutation_keys,
                                                   const std::vector<std::string>& cancel_keys, const Func& fn) {
  return FenceSupersedeContext(ctx, mutation_keys, cancel_keys, fn);
}

base::Error PathLocker::WithMutationFence(const std::vector<std::string>& keys, const Func& fn) {
  return Fence(base::Context::Background(), keys, fn, nullptr);
}

void PathLocker::SetSubtreeRecovery(const std::string& root, bool active) {
  admission_.SetRecovery(root, active);
  if (active) conversion_epoch_.fetch_add(1, std::memory_order_acq_rel);
}

bool PathLocker::HasSubtreeRecovery(const std::string& root) const { return admission_.HasRecovery(root); }

PathLocker::Stats PathLocker::GetStats() const {
  Stats s;
  {
    std::lock_guard<base::AdaptiveMutex> lock(table_->mu);
    s.paths = table_->locks.size();
    for (const auto& [key, e] : table_->locks) {
      s.task_waiters += e.task.queue.size();
      s.mutation_waiters += e.mutation.queue.size();
    }
  }
  s.admission = admission_.GetStats();
  return s;
}

std::vector<std::string> ApplyLockPaths(const model::PendingApply& row) {
  std::vector<std::string> keys{row.LogicalPath};
  if (!row.AncestorRepairSource.empty()) keys.push_back(row.AncestorRepairSource);
  if (row.Op == "move" && row.FromLogicalPath && !row.FromLogicalPath->empty()) keys.push_back(*row.FromLogicalPath);
  return keys;
}

}  // namespace orveldrive::syncer
