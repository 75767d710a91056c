/*
 * Runs a table of edge cases against the path locker, each on a fresh instance, and then checks
 * that the locker's counters are back at zero. The cases steer several threads into an exact
 * state: a gate or latch shows that a locked function has been entered, and polling the locker's
 * statistics shows that another call is really waiting. Only then do they supersede, cancel or
 * release. A gate has to be opened before the result of the call it holds is collected, or the
 * case would block. Two separate tests cover the text of the supersede error and the key order
 * that an apply locks.
 */
#include "orvel-drive/client/core/syncer/pathlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <functional>
#include <latch>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvel-drive/client/core/syncer/lock_test_util.h"

namespace orveldrive::syncer {
namespace {

using testutil::Async;
using testutil::kBackground;
using testutil::Eventually;
using testutil::Gate;
using testutil::Keys;

// A recognisable error for locked functions to return, so a case can tell the function's own
// result from one that the locker put in its place.
const base::Error kFnFailed = base::NewError("fn failed");

// Finds out by trying, so it briefly takes the key if it is free. A refusal for another reason,
// such as a queued subtree lock or a recovery mark above the key, also reads as held.
bool Held(PathLocker& l, const std::string& key) { return !l.TryWithLock(key, [] { return base::Error(); }).ran; }

// Holds the task locks of keys on a thread of its own until gate opens;
// returns once the holder runs.
std::future<base::Error> HoldTaskLocks(PathLocker& l, Keys keys, Gate& gate) {
  // The keys are copied into the thread's function because this call returns while the thread
  // still runs. The locker and the gate are only referenced and must outlive the returned future.
  auto f = Async([&l, &gate, keys] { return l.WithTaskLocksContext(kBackground, keys, [&] { return gate.Hold(); }); });
  gate.WaitEntered();
  return f;
}

// One edge case of the locker; every case ends with an empty table.
struct LockerCase {
  // Becomes part of the test's name, so it must be unique and made of characters that googletest
  // allows in names.
  const char* name;
  std::function<void(PathLocker&)> run;
};
// Found by googletest through the type's namespace. Without it, a failing parameter would be
// printed as raw bytes.
void PrintTo(const LockerCase& c, std::ostream* os) { *os << c.name; }

const LockerCase kCases[] = {
    {"EmptyKeyListRunsWithTheCallersContext",
     [](PathLocker& l) {
       auto [ctx, cancel] = base::WithCancel(kBackground);
       bool same = false;
       EXPECT_FALSE(l.WithLocksContext(ctx, {}, [&, &ctx = ctx](const base::Context& c) {
         // Stop tokens compare equal when they share one stop state, so this shows that the
         // function got the caller's own context and not a derived one.
         same = c.stop_token() == ctx.stop_token();
         return base::Error();
       }));
       EXPECT_TRUE(same);
     }},

    {"DuplicateAndEmptyKeysLockOnePath",
     [](PathLocker& l) {
       const Keys keys{"a", "a", ""};
       auto inside = [&] {
         EXPECT_EQ(l.GetStats().paths, 1u) << "the empty key is not tracked";
         // The try comes from the thread that holds "a" and still fails: the task token is not
         // reentrant.
         EXPECT_TRUE(Held(l, "a"));
         return base::Error();
       };
       auto ctx_inside = [&](const base::Context&) { return inside(); };
       EXPECT_FALSE(l.WithLocksContext(kBackground, keys, ctx_inside));
       EXPECT_FALSE(l.WithSubtreeLocksContext(kBackground, keys, ctx_inside));
       EXPECT_FALSE(l.WithTaskLocksContext(kBackground, keys, inside));
       // Fences: "a" is tracked by the outer task lock; a duplicate would
       // wait for its own mutation token.
       EXPECT_FALSE(l.WithTaskLocksContext(kBackground, {"a"}, [&] {
         EXPECT_FALSE(l.WithMutationFence(keys, [] { return base::Error(); }));
         return l.FenceSupersedeContext(kBackground, keys, keys, [] { return base::Error(); });
       }));
       auto r = l.TryWithLocks(keys, [&] {
         EXPECT_EQ(l.GetStats().paths, 2u) << "try locks keep the empty key";
         EXPECT_TRUE(Held(l, ""));
         return base::Error();
       });
       EXPECT_TRUE(r.ran);
     }},

    {"SupersedeEndsAWaitingApplyWithoutRunningIt",
     [](PathLocker& l) {
       Gate holder;
       auto h = HoldTaskLocks(l, {"a"}, holder);
       std::atomic<bool> ran{false};
       auto apply = Async([&] {
         return l.WithLocksContext(kBackground, {"a", "b"}, [&](const base::Context&) {
           ran = true;
           return base::Error();
         });
       });
       // A supersede reaches only reservations that already exist. Made too early, it would miss
       // the apply, which would then wait for a holder that is released only further down.
       Eventually([&] { return l.GetStats().task_waiters == 1; });
       l.Supersede({"a"});
       EXPECT_EQ(apply.get(), ErrPathSuperseded);
       EXPECT_FALSE(ran);
       EXPECT_TRUE(Held(l, "a")) << "the holder keeps its token";
       EXPECT_FALSE(Held(l, "b")) << "the apply gave its first token back";
       holder.Open();
       EXPECT_FALSE(h.get()) << "task locks are not superseded";
     }},

    {"SupersedeCancelsARunningApply",
     [](PathLocker& l) {
       std::latch started{1};
       base::Error cause;
       auto apply = Async([&] {
         return l.WithLocksContext(kBackground, {"a"}, [&](const base::Context& ctx) {
           started.count_down();
           std::mutex mu;
           std::condition_variable_any cv;
           std::unique_lock<std::mutex> lock(mu);
           // The predicate is never true, so only the stop request can end this wait. If the
           // supersede did not reach the running context, the case would hang.
           cv.wait(lock, ctx.stop_token(), [] { return false; });
           cause = ctx.Cause();
           return base::Error();  // success, replaced by the supersede
         });
       });
       started.wait();
       l.Supersede({"a"});
       // Collected before cause is read, because the apply's thread writes cause and its end makes
       // the write visible here.
       EXPECT_EQ(apply.get(), ErrPathSuperseded);
       EXPECT_EQ(cause, ErrPathSuperseded);
     }},

    {"SupersedeReachesOnlyEarlierReservations",
     [](PathLocker& l) {
       l.Supersede({"a"});  // untracked: no effect on later callers
       EXPECT_FALSE(l.WithLocksContext(kBackground, {"a"}, [](const base::Context&) { return base::Error(); }));
       // Inside an apply, a later apply of the same path is not reached by a
       // supersede made before it reserved.
       Gate first;
       auto a1 = Async([&] {
         return l.WithLocksContext(kBackground, {"a"}, [&](const base::Context&) { return first.Hold(); });
       });
       first.WaitEntered();
       l.Supersede({"a"});
       auto a2 = Async([&] {
         return l.WithLocksContext(kBackground, {"a"}, [](const base::Context&) { return kFnFailed; });
       });
       // Makes sure that the second apply has reserved "a" while the first still holds it. Both
       // then share one entry, which is where an old supersede could wrongly leak into a later
       // call.
       Eventually([&] { return l.GetStats().task_waiters == 1; });
       first.Open();
       EXPECT_EQ(a1.get(), ErrPathSuperseded);
       EXPECT_EQ(a2.get(), kFnFailed) << "fn's own error, unchanged";
     }},

    {"TaskAndTryHoldersIgnoreSupersede",
     [](PathLocker& l) {
       EXPECT_EQ(l.WithTaskLocksContext(kBackground, {"a"},
                                        [&] {
                                          // The holder supersedes its own key from inside, so the
                                          // call is certain to be in flight. An apply would report
                                          // ErrPathSuperseded here, while this one keeps the
                                          // function's error.
                                          l.Supersede({"a"});
                                          return kFnFailed;
                                        }),
                 kFnFailed);
       auto r = l.TryWithLocks({"a"}, [&] {
         l.Supersede({"a"});
         return base::Error();
       });
       EXPECT_TRUE(r.ran);
       EXPECT_FALSE(r.err);
     }},

    {"TryFailsWithoutWaitingAndGivesBackWhatItTook",
     [](PathLocker& l) {
       Gate holder;
       auto h = HoldTaskLocks(l, {"b"}, holder);
       bool ran = false;
       auto r = l.TryWithLocks({"a", "b"}, [&] {
         ran = true;
         return base::Error();
       });
       EXPECT_FALSE(r.ran);
       // A try that could not get its keys reports no error; ran is what tells it apart from a
       // function that ran and succeeded.
       EXPECT_FALSE(r.err);
       EXPECT_FALSE(ran);
       // "a" was free and "b" was not, so a token or reservation for "a" must not stay behind. The
       // single remaining path is the holder's "b".
       EXPECT_FALSE(Held(l, "a"));
       EXPECT_EQ(l.GetStats().paths, 1u);
       holder.Open();
       EXPECT_FALSE(h.get());
       EXPECT_EQ(l.TryWithLock("a", [] { return kFnFailed; }).err, kFnFailed);
     }},

    {"CancelWhileWaitingForTheSecondToken",
     [](PathLocker& l) {
       Gate holder;
       auto h = HoldTaskLocks(l, {"b"}, holder);
       auto [ctx, cancel] = base::WithCancel(kBackground);
       auto waiter = Async([&, ctx = ctx] {
         return l.WithTaskLocksContext(ctx, {"b", "a"}, [] { return base::Error(); });
       });
       // The waiter lists "b" first but takes "a" first, so at this point it owns one token and
       // waits for the other. That is the state in which a cancel has something to give back.
       Eventually([&] { return l.GetStats().task_waiters == 1; });
       EXPECT_TRUE(Held(l, "a")) << "a is taken first";
       cancel();
       EXPECT_EQ(waiter.get(), base::Canceled);
       EXPECT_FALSE(Held(l, "a"));
       EXPECT_EQ(l.GetStats().paths, 1u) << "both reservations of the waiter are gone";
       holder.Open();
       EXPECT_FALSE(h.get());
     }},

    {"DeadlineWhileAnApplyWaits",
     [](PathLocker& l) {
       base::FakeClock clock;
       Gate holder;
       auto h = HoldTaskLocks(l, {"a"}, holder);
       // The fake clock moves only through Advance, so the deadline cannot pass before the apply
       // is known to be waiting, however slow the machine is.
       auto [ctx, cancel] = base::WithTimeout(kBackground, base::seconds(1), clock);
       auto apply = Async([&, ctx = ctx] {
         return l.WithLocksContext(ctx, {"a"}, [](const base::Context&) { return base::Error(); });
       });
       Eventually([&] { return l.GetStats().task_waiters == 1; });
       clock.Advance(base::seconds(1));
       EXPECT_EQ(apply.get(), base::DeadlineExceeded);
       holder.Open();
       EXPECT_FALSE(h.get());
     }},

    {"MutationFenceOverUntrackedPathsRunsAtOnce",
     [](PathLocker& l) {
       EXPECT_EQ(l.WithMutationFence({"a", "b"},
                                     [&] {
                                       // The fence adds no entries of its own: with nobody holding
                                       // "a" or "b" there is nothing to wait for, and the table
                                       // stays empty even while its function runs.
                                       EXPECT_EQ(l.GetStats().paths, 0u);
                                       return kFnFailed;
                                     }),
                 kFnFailed);
     }},

    {"PullFenceWaitsForTheAppliersFenceThenSupersedes",
     [](PathLocker& l) {
       Gate mutating;
       std::atomic<bool> pulled{false};
       std::atomic<bool> superseded{false};
       auto apply = Async([&] {
         return l.WithLocksContext(kBackground, {"a"}, [&](const base::Context&) {
           base::Error err = l.WithMutationFence({"a"}, [&] { return mutating.Hold(); });
           // The pull supersedes after its function: wait for the whole pull.
           testutil::Eventually([&] { return superseded.load(); });
           return err;
         });
       });
       mutating.WaitEntered();
       auto pull = Async([&] {
         base::Error err = l.FenceSupersedeContext(kBackground, {"a"}, {"a"}, [&] {
           pulled = true;
           return base::Error();
         });
         // Set after the whole call returned, not inside its function, because the supersede
         // happens between the two. An apply released by pulled alone could finish before it was
         // superseded and report success.
         superseded = true;
         return err;
       });
       // The waiter count shows that the pull has reached the mutation token. Without it, pulled
       // could be false just because the thread had not started yet.
       Eventually([&] { return l.GetStats().mutation_waiters == 1; });
       EXPECT_FALSE(pulled) << "the pull waits for the applier's fence";
       mutating.Open();
       EXPECT_FALSE(pull.get());
       EXPECT_EQ(apply.get(), ErrPathSuperseded) << "the completed apply learns of the newer state";
     }},

    {"FailingFenceFunctionSupersedesNothing",
     [](PathLocker& l) {
       Gate running;
       auto apply = Async([&] {
         return l.WithLocksContext(kBackground, {"a"}, [&](const base::Context&) { return running.Hold(); });
       });
       running.WaitEntered();
       // The apply holds the task token but has no fence open, so this fence runs beside it at
       // once. Its function fails, so the apply must later end without an error although "a" was
       // named for superseding.
       EXPECT_EQ(l.FenceSupersedeBatchContext(kBackground, {"a"}, {"a"}, [] { return kFnFailed; }), kFnFailed);
       running.Open();
       EXPECT_FALSE(apply.get());
     }},

    {"PullFenceGivesUpWithItsContext",
     [](PathLocker& l) {
       Gate mutating;
       auto apply = Async([&] {
         return l.WithTaskLocksContext(kBackground, {"a", "b"}, [&] {
           // Locks both paths but fences only "b". The pull can therefore take the mutation token
           // of "a" and then has to wait for "b".
           return l.WithMutationFence({"b"}, [&] { return mutating.Hold(); });
         });
       });
       mutating.WaitEntered();
       auto [ctx, cancel] = base::WithCancel(kBackground);
       std::atomic<bool> ran{false};
       auto pull = Async([&, ctx = ctx] {
         return l.FenceSupersedeContext(ctx, {"a", "b"}, {"a"}, [&] {
           ran = true;
           return base::Error();
         });
       });
       Eventually([&] { return l.GetStats().mutation_waiters == 1; });
       cancel();
       EXPECT_EQ(pull.get(), base::Canceled);
       EXPECT_FALSE(ran);
       // The pull gave a's mutation token back: another fence gets it.
       EXPECT_FALSE(l.WithMutationFence({"a"}, [] { return base::Error(); }));
       mutating.Open();
       EXPECT_FALSE(apply.get());
     }},

    {"ExclusiveSubtreeLocksWaitForOverlappingHolders",
     [](PathLocker& l) {
       Gate holder;
       auto h = HoldTaskLocks(l, {"a/b/c"}, holder);
       std::atomic<bool> ran{false};
       auto conv = Async([&] {
         return l.WithSubtreeLocksContext(kBackground, {"a"}, [&](const base::Context&) {
           ran = true;
           return base::Error();
         });
       });
       // The conversion sleeps in admission, before it asks for task tokens, so this counter is
       // the one to poll and not task_waiters.
       Eventually([&] { return l.GetStats().admission.sleeping == 1; });
       EXPECT_TRUE(l.TryWithLock("x", [] { return base::Error(); }).ran);
       // "a/q" does not overlap the held "a/b/c", so only the waiting conversion of "a" can refuse
       // it. Newcomers do not overtake a queued exclusive lock, which could otherwise wait without
       // end.
       EXPECT_FALSE(l.TryWithLock("a/q", [] { return base::Error(); }).ran) << "behind the queued conversion";
       EXPECT_FALSE(ran);
       holder.Open();
       EXPECT_FALSE(h.get());
       EXPECT_FALSE(conv.get());
       EXPECT_TRUE(ran);
     }},

    {"SubtreeLocksAreSuperseded",
     [](PathLocker& l) {
       EXPECT_EQ(l.WithSubtreeLocksContext(kBackground, {"a"},
                                           [&](const base::Context& ctx) {
                                             l.Supersede({"a"});
                                             // Checked straight after the supersede on the same
                                             // thread: the context has ended by the time Supersede
                                             // returns.
                                             EXPECT_TRUE(ctx.Done());
                                             return base::Error();
                                           }),
                 ErrPathSuperseded);
     }},

    {"RecoveryRefusesOnlyOrdinaryApplies",
     [](PathLocker& l) {
       const uint64_t epoch = l.ConversionEpoch();
       l.SetSubtreeRecovery("d", true);
       // Repeating a mark changes nothing about which keys are refused, but it still raises the
       // epoch, so two calls give epoch + 2.
       l.SetSubtreeRecovery("d", true);
       EXPECT_EQ(l.ConversionEpoch(), epoch + 2) << "each mark counts";
       EXPECT_TRUE(l.HasSubtreeRecovery("d"));
       // The query answers for the marked key itself, while the refusals below apply to paths
       // under it as well.
       EXPECT_FALSE(l.HasSubtreeRecovery("d/x"));

       int ran = 0;
       auto count = [&] {
         ++ran;
         return base::Error();
       };
       auto count_ctx = [&](const base::Context&) { return count(); };
       EXPECT_EQ(l.WithLocksContext(kBackground, {"d/x"}, count_ctx), ErrPathSuperseded);
       // One key under the mark is enough to refuse the whole call, even though "e" is free.
       auto r = l.TryWithLocks({"e", "d/x"}, count);
       EXPECT_FALSE(r.ran);
       EXPECT_FALSE(r.err);
       EXPECT_EQ(ran, 0);
       EXPECT_FALSE(l.WithLocksContext(kBackground, {"e/x"}, count_ctx));
       EXPECT_FALSE(l.WithTaskLocksContext(kBackground, {"d/x"}, count));
       EXPECT_FALSE(l.FenceSupersedeContext(kBackground, {"d/x"}, {"d/x"}, count));
       EXPECT_FALSE(l.WithSubtreeLocksContext(kBackground, {"d"}, count_ctx));
       // The four calls are the apply outside the marked subtree, the task lock, the superseding
       // fence and the subtree lock. The last three touch "d" or "d/x" and are let through despite
       // the mark.
       EXPECT_EQ(ran, 4);

       l.SetSubtreeRecovery("d", false);
       EXPECT_EQ(l.ConversionEpoch(), epoch + 2) << "clearing never counts";
       EXPECT_FALSE(l.HasSubtreeRecovery("d"));
       EXPECT_FALSE(l.WithLocksContext(kBackground, {"d/x"}, count_ctx));
     }},

    {"ThrowingFunctionsGiveEverythingBack",
     [](PathLocker& l) {
       // The return type has to be spelled out: a lambda that only throws would be deduced to
       // return void and would not fit the locker's function types.
       auto boom = []() -> base::Error { throw std::runtime_error("boom"); };
       auto boom_ctx = [&](const base::Context&) { return boom(); };
       EXPECT_THROW((void)l.WithLocksContext(kBackground, {"a", "b"}, boom_ctx), std::runtime_error);
       EXPECT_THROW((void)l.WithSubtreeLocksContext(kBackground, {"a"}, boom_ctx), std::runtime_error);
       EXPECT_THROW((void)l.WithTaskLocksContext(kBackground, {"a"}, boom), std::runtime_error);
       EXPECT_THROW((void)l.TryWithLocks({"a"}, boom), std::runtime_error);
       // The exception crosses two levels here, first the fence and then the task lock around it.
       // The outer lock is what makes "a" tracked, so that the fence has a mutation token to give
       // back.
       EXPECT_THROW((void)l.WithTaskLocksContext(kBackground, {"a"},
                                                 [&] { return l.WithMutationFence({"a"}, boom); }),
                    std::runtime_error);
       EXPECT_THROW((void)l.WithTaskLocksContext(
                        kBackground, {"a"}, [&] { return l.FenceSupersedeContext(kBackground, {"a"}, {"a"}, boom); }),
                    std::runtime_error);
       EXPECT_EQ(l.GetStats().admission.active, 0u);
       // One try over both keys succeeds only if none of the throwing calls kept a task token.
       EXPECT_TRUE(l.TryWithLocks({"a", "b"}, [] { return base::Error(); }).ran);
     }},
};

class PathLockerCase : public testing::TestWithParam<LockerCase> {};

// The locker is new for each case, so cases cannot affect one another. The sums can stand for
// their parts because the counters are unsigned and cannot cancel out.
TEST_P(PathLockerCase, Run) {
  PathLocker l;
  GetParam().run(l);
  PathLocker::Stats s = l.GetStats();
  EXPECT_EQ(s.paths, 0u) << "an entry outlived its last reservation";
  EXPECT_EQ(s.task_waiters + s.mutation_waiters, 0u);
  EXPECT_EQ(s.admission.active + s.admission.queued + s.admission.sleeping, 0u);
}

// Names each test after its case instead of its index, so a single case can be picked with a
// filter.
INSTANTIATE_TEST_SUITE_P(EdgeCases, PathLockerCase, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PathLocker, SupersededErrorText) {
  EXPECT_EQ(ErrPathSuperseded.text(), "syncer: apply path superseded by newer pending state");
}

TEST(ApplyLockPaths, KeysInOrder) {
  // The arguments are the operation, the logical path, the ancestor repair source and the path
  // moved from. The last one is optional, so a missing source and an empty one can both be tested.
  auto row = [](std::string op, std::string path, std::string repair, std::optional<std::string> from) {
    model::PendingApply r;
    r.Op = std::move(op);
    r.LogicalPath = std::move(path);
    r.AncestorRepairSource = std::move(repair);
    r.FromLogicalPath = std::move(from);
    return r;
  };
  // The expected order is the path itself, then the repair source, then the source of a move;
  // empty or missing ones are left out. A move of "x/y" to "a/b" with repair source "a" gives
  // {"a/b", "a", "x/y"}, while an upsert with the same fields drops "x/y".
  struct {
    model::PendingApply row;
    Keys want;
  } cases[] = {
      {row("upsert", "a/b", "", std::nullopt), {"a/b"}},
      {row("upsert", "a/b", "a", "x/y"), {"a/b", "a"}},  // only a move names its source
      {row("move", "a/b", "", "x/y"), {"a/b", "x/y"}},
      {row("move", "a/b", "a", "x/y"), {"a/b", "a", "x/y"}},
      {row("move", "a/b", "", std::nullopt), {"a/b"}},
      {row("move", "a/b", "", ""), {"a/b"}},
      {row("delete", "a/b", "", "x/y"), {"a/b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ApplyLockPaths(c.row), c.want) << c.row.Op;
}

}  // namespace
}  // namespace orveldrive::syncer
