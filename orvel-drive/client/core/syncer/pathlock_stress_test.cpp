// Random operations of many threads on one locker, with the locker's
// guarantees checked from inside the locked functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orvel-drive/client/core/syncer/lock_test_util.h"
#include "orvel-drive/client/core/syncer/pathlock.h"

namespace orveldrive::syncer {
namespace {

using testutil::Keys;
using testutil::kBackground;


// Three levels: two roots, two children each, two grandchildren each.
const Keys kTree = {"a",     "b",     "a/x",   "a/y",   "b/x",   "b/y",   "a/x/1",
                    "a/x/2", "a/y/1", "a/y/2", "b/x/1", "b/x/2", "b/y/1", "b/y/2"};

// The sort is needed because std::unique drops only adjacent equals: {"b", "a", "b"} becomes {"a",
// "b", "b"} and then {"a", "b"}. The checker counts holders per key, so a key listed twice by one
// call would otherwise look like two holders.
Keys Distinct(Keys keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// What the locked functions see, checked against the locker's promises:
//   - one task-token holder per key;
//   - no shared scope beside an overlapping exclusive one;
//   - a fence body of a call that holds a key's task token (whose entry
//     therefore lives) never overlaps a fence on that key that was called
//     after the holder's body began: that fence found the entry and took
//     the mutation token. (A fence of an untracked key fences nothing.)
class Checker {
 public:
  enum class Scope { kNone, kShared, kExclusive };

  // Called as the first step inside a locked function. The returned number identifies the body
  // until EndBody and also dates it against the numbers from Tick, since both come from the one
  // clock. Keys must be free of duplicates.
  uint64_t BeginBody(const Keys& keys, Scope scope, bool tokens) {
    std::lock_guard<std::mutex> lock(mu_);
    const uint64_t seq = ++clock_;
    if (tokens) {
      for (const auto& k : keys) {
        // The count before the increment must be zero. A second body entering while the first has
        // not called EndBody sees 1 and is reported.
        if (task_[k]++ > 0) Fail("two holders of the task token of " + k);
      }
    }
    if (scope != Scope::kNone) {
      for (const auto& [id, other] : scopes_) {
        // Two shared scopes may overlap, so that pair is skipped. A pair with at least one
        // exclusive side is compared key by key.
        if (scope != Scope::kExclusive && !other.exclusive) continue;
        for (const auto& a : keys) {
          for (const auto& b : other.keys) {
            if (PathsOverlap(a, b)) Fail("scope " + a + " beside an overlapping exclusive scope " + b);
          }
        }
      }
      // Recorded after the loop, so a scope is never compared with itself; one call may well hold
      // both "a" and "a/x".
      scopes_[seq] = {keys, scope == Scope::kExclusive};
    }
    return seq;
  }

  // Must run while the locker still holds the tokens, that is, before the locked function returns.
  // Otherwise the next holder could enter first and be reported as a second one. For a body with
  // Scope::kNone the erase finds nothing.
  void EndBody(uint64_t seq, const Keys& keys, bool tokens) {
    std::lock_guard<std::mutex> lock(mu_);
    if (tokens) {
      for (const auto& k : keys) --task_[k];
    }
    scopes_.erase(seq);
  }

  // Dates a fence just before it is called. A number taken inside the fence's body would be too
  // late: a fence that found no entry, and was then overtaken by a new holder, would look as if it
  // had to wait.
  uint64_t Tick() {
    std::lock_guard<std::mutex> lock(mu_);
    return ++clock_;
  }

  // A fence over keys whose task tokens the caller holds since body_seq.
  void BeginHolderFence(uint64_t body_seq, const Keys& keys) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& k : keys) {
      for (uint64_t called : probes_[k]) {
        // With a body begun at 7, a running probe called at 5 is tolerated, since it may have
        // looked before the entry existed. One called at 9 must have found the entry, so running
        // here means that the mutation token failed.
        if (called > body_seq) Fail("a fence of " + k + " ran inside a holder's mutation");
      }
      holder_fence_[k] = body_seq;
    }
  }
  void EndHolderFence(const Keys& keys) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& k : keys) holder_fence_.erase(k);
  }

  // A fence without task tokens, called at called_seq.
  void BeginProbe(uint64_t called_seq, const Keys& keys) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& k : keys) {
      auto it = holder_fence_.find(k);
      // The same rule as in BeginHolderFence, for the case where the holder's fence came first.
      // Both checks are needed because either side may be the second to arrive.
      if (it != holder_fence_.end() && it->second < called_seq) Fail("fence of " + k + " beside a holder's fence");
      probes_[k].insert(called_seq);
    }
  }
  void EndProbe(uint64_t called_seq, const Keys& keys) {
    std::lock_guard<std::mutex> lock(mu_);
    // Erases through an iterator, so one element goes. The number must have been entered by
    // BeginProbe for the same keys.
    for (const auto& k : keys) probes_[k].erase(probes_[k].find(called_seq));
  }

  void Fail(const std::string& what) {
    // Keeps the first 20 messages and drops later ones, so one broken guarantee does not flood the
    // report.
    if (failures_.size() < 20) failures_.push_back(what);
  }
  std::vector<std::string> Failures() {
    std::lock_guard<std::mutex> lock(mu_);
    return failures_;
  }

 private:
  struct ScopeRec {
    Keys keys;
    bool exclusive = false;
  };
  std::mutex mu_;
  uint64_t clock_ = 0;
  std::map<std::string, int> task_;
  std::map<uint64_t, ScopeRec> scopes_;
  std::map<std::string, uint64_t> holder_fence_;
  std::map<std::string, std::multiset<uint64_t>> probes_;
  std::vector<std::string> failures_;
};

// The cancel functions of the waiting calls in flight, one slot per thread.
class CancelBoard {
 public:
  explicit CancelBoard(size_t n) : slots_(n) {}
  // Overwrites the slot, so a thread's finished call stays cancellable until its next waiting call
  // replaces it. Cancelling a finished call is a harmless part of the mix.
  void Put(size_t i, base::CancelFunc c) {
    std::lock_guard<std::mutex> lock(mu_);
    slots_[i] = std::move(c);
  }
  void CancelOne(size_t i) {
    base::CancelFunc c;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Copied under the mutex but called after it is released, so that whatever the cancellation
      // sets off does not run with the board locked. A slot that no call has filled yet has no
      // function and is skipped.
      c = slots_[i];
    }
    if (c.fn) c();
  }

 private:
  std::mutex mu_;
  std::vector<base::CancelFunc> slots_;
};

// Yields inside a locked function to widen the window in which another thread could break in.
void Churn() {
  for (int i = 0; i < 3; ++i) std::this_thread::yield();
}

class Worker {
 public:
  Worker(PathLocker& l, Checker& check, CancelBoard& board, size_t index, size_t threads, uint64_t seed)
      : l_(l), check_(check), board_(board), index_(index), threads_(threads), rng_(seed) {}

  void Run(int ops) {
    for (int i = 0; i < ops; ++i) Step();
  }

 private:
  int Roll(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  const std::string& AnyKey() { return kTree[Roll(static_cast<int>(kTree.size()))]; }
  Keys SomeKeys() {
    Keys keys;
    // Draws one to three keys with replacement, so duplicates and parent-child pairs within one
    // call occur and the list is never empty.
    for (int n = 1 + Roll(3); n > 0; --n) keys.push_back(AnyKey());
    return keys;
  }

  // A context for one waiting call: sometimes ended already, otherwise
  // on the board for other workers to cancel.
  base::Context NewContext() {
    auto [ctx, cancel] = base::WithCancel(kBackground);
    // One call in twenty starts with a context that has already ended.
    if (Roll(20) == 0) cancel();
    board_.Put(index_, cancel);
    return ctx;
  }

  void Expect(const base::Error& err) {
    // Being superseded or cancelled is a normal outcome here, because other workers do both at
    // random. Anything else is a failure.
    if (err && err != ErrPathSuperseded && err != base::Canceled) check_.Fail("unexpected error: " + err.text());
  }

  // The body of a call holding the task tokens of keys.
  base::Error HolderBody(const Keys& keys, Checker::Scope scope) {
    const Keys held = Distinct(keys);
    const uint64_t seq = check_.BeginBody(held, scope, true);
    Churn();
    base::Error err;
    if (Roll(2) == 0) {
      // The fence gets the raw keys, duplicates included, while the checker gets the distinct
      // ones. The fence runs inside the body, so the tracked entries cannot disappear under it.
      err = l_.WithMutationFence(keys, [&] {
        check_.BeginHolderFence(seq, held);
        Churn();
        check_.EndHolderFence(held);
        return base::Error();
      });
    }
    check_.EndBody(seq, held, true);
    return err;
  }

  base::Error ProbeBody(uint64_t called, const Keys& keys, bool scoped) {
    const Keys fenced = Distinct(keys);
    // Passes false for tokens, because a fence takes no task tokens and may run beside a holder of
    // the same keys. Only the superseding fence is checked as a shared scope.
    const uint64_t seq = check_.BeginBody(fenced, scoped ? Checker::Scope::kShared : Checker::Scope::kNone, false);
    check_.BeginProbe(called, fenced);
    Churn();
    check_.EndProbe(called, fenced);
    check_.EndBody(seq, fenced, false);
    return {};
  }

  void Step() {
    // The thresholds are cumulative: a roll of 24 to 31 takes an exclusive subtree, so that
    // operation gets 8 in 100.
    const int op = Roll(100);
    if (op < 24) {
      Keys keys = SomeKeys();
      Expect(l_.WithLocksContext(NewContext(), keys,
                                 [&](const base::Context&) { return HolderBody(keys, Checker::Scope::kShared); }));
    } else if (op < 32) {
      Keys keys{AnyKey()};
      Expect(l_.WithSubtreeLocksContext(
          NewContext(), keys, [&](const base::Context&) { return HolderBody(keys, Checker::Scope::kExclusive); }));
    } else if (op < 46) {
      Keys keys = SomeKeys();
      Expect(l_.WithTaskLocksContext(NewContext(), keys, [&] { return HolderBody(keys, Checker::Scope::kShared); }));
    } else if (op < 60) {
      Keys keys = SomeKeys();
      TryResult r = l_.TryWithLocks(keys, [&] { return HolderBody(keys, Checker::Scope::kShared); });
      // Not having run is fine, since the keys may be busy. Only an error counts, because a try
      // has no context and is not superseded.
      if (r.err) check_.Fail("try: " + r.err.text());
    } else if (op < 74) {
      Keys keys = SomeKeys();
      const uint64_t called = check_.Tick();
      Expect(l_.FenceSupersedeContext(NewContext(), keys, {keys[0]}, [&] { return ProbeBody(called, keys, true); }));
    } else if (op < 80) {
      Keys keys = SomeKeys();
      const uint64_t called = check_.Tick();
      if (base::Error err = l_.WithMutationFence(keys, [&] { return ProbeBody(called, keys, false); })) {
        check_.Fail("fence: " + err.text());
      }
    } else if (op < 90) {
      l_.Supersede(SomeKeys());
    } else if (op < 94) {
      // A mark makes ordinary applies under the key end as superseded, which Expect accepts. Marks
      // may be left over when the workers finish.
      l_.SetSubtreeRecovery(AnyKey(), Roll(2) == 0);
    } else {
      board_.CancelOne(static_cast<size_t>(Roll(static_cast<int>(threads_))));
    }
  }

  PathLocker& l_;
  Checker& check_;
  CancelBoard& board_;
  size_t index_;
  size_t threads_;
  std::mt19937_64 rng_;
};

// Waits for f, or ends the process with a diagnosis: a deadlock must not
// hang the suite.
template <class T>
void AwaitOrAbort(std::future<T>& f, PathLocker& l, const char* what) {
  if (f.wait_for(std::chrono::seconds(120)) == std::future_status::ready) return;
  PathLocker::Stats s = l.GetStats();
  fprintf(stderr, "%s did not finish: paths=%zu task_waiters=%zu mutation_waiters=%zu admission sleeping=%zu\n", what,
          s.paths, s.task_waiters, s.mutation_waiters, s.admission.sleeping);
  // Returning would not help: the destructor of a future from std::async waits for its thread, so
  // a deadlocked one would hang the test anyway.
  std::abort();
}

void ExpectIdle(PathLocker& l) {
  PathLocker::Stats s = l.GetStats();
  EXPECT_EQ(s.paths, 0u);
  EXPECT_EQ(s.task_waiters, 0u);
  EXPECT_EQ(s.mutation_waiters, 0u);
  EXPECT_EQ(s.admission.active, 0u);
  EXPECT_EQ(s.admission.queued, 0u);
  EXPECT_EQ(s.admission.sleeping, 0u);
}

TEST(PathLockerStress, RandomOperationsKeepEveryGuarantee) {
  constexpr size_t kThreads = 8;
  constexpr int kOpsPerThread = 2500;
  const uint64_t seed = 20240611;
  SCOPED_TRACE(seed);

  PathLocker l;
  Checker check;
  CancelBoard board(kThreads);
  std::vector<std::future<void>> done;
  for (size_t i = 0; i < kThreads; ++i) {
    done.push_back(std::async(std::launch::async, [&, i] {
      // Each worker gets its own random sequence. The seed fixes the choices but not how the
      // threads interleave.
      Worker(l, check, board, i, kThreads, seed + i).Run(kOpsPerThread);
    }));
  }
  for (auto& f : done) AwaitOrAbort(f, l, "a worker");

  for (const auto& f : check.Failures()) ADD_FAILURE() << f;
  ExpectIdle(l);
  // Leftover recovery marks would make the final try refuse its keys, so they are cleared before
  // it checks the tokens.
  for (const auto& k : kTree) l.SetSubtreeRecovery(k, false);
  EXPECT_TRUE(l.TryWithLocks(kTree, [] { return base::Error(); }).ran) << "every token is back";
}

TEST(PathLockerStress, OpposedKeyOrdersAndPullFencesNeverDeadlock) {
  constexpr int kRoundsPerApplier = 50'000;  // 10^5 applies in all
  PathLocker l;
  std::atomic<int> appliers_left{2};
  std::atomic<int> unexpected{0};
  auto applier = [&](Keys keys) {
    for (int i = 0; i < kRoundsPerApplier; ++i) {
      base::Error err = l.WithLocksContext(kBackground, keys, [&](const base::Context&) {
        // Fences the keys in the opposite order to the one they were locked in. With one applier
        // on (b, a) and the other on (a, b), both kinds of token are requested in both orders at
        // once.
        return l.WithMutationFence({keys[1], keys[0]}, [] { return base::Error(); });
      });
      if (err && err != ErrPathSuperseded) unexpected++;
    }
    appliers_left--;
  };
  auto ba = std::async(std::launch::async, applier, Keys{"b", "a"});
  auto ab = std::async(std::launch::async, applier, Keys{"a", "b"});
  auto pull = std::async(std::launch::async, [&] {
    int rounds = 0;
    while (appliers_left.load() > 0) {
      // Alternates the superseded key, "b" in round 0 and "a" in round 1, while the fence covers
      // both. The reference keeps the temporary list alive for the whole round.
      const Keys& cancel = (rounds++ % 2) ? Keys{"a"} : Keys{"b"};
      if (l.FenceSupersedeContext(kBackground, {"b", "a"}, cancel, [] { return base::Error(); })) unexpected++;
    }
    return rounds;
  });
  AwaitOrAbort(ba, l, "the (b, a) applier");
  AwaitOrAbort(ab, l, "the (a, b) applier");
  AwaitOrAbort(pull, l, "the pull");
  int pulls = pull.get();
  EXPECT_GT(pulls, 0);
  EXPECT_EQ(unexpected.load(), 0);
  ExpectIdle(l);
}

}  // namespace
}  // namespace orveldrive::syncer
