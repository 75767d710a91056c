/*
 * Tests admission in two ways. A table of try requests covers the decisions that need no second
 * thread: overlap, mode and recovery. The remaining tests run blocking requests in the background
 * and use the sleeping and queued counts to know that a request has really reached its wait before
 * the next step, so the order of tickets is fixed and not left to thread timing. The last test
 * checks the path rule alone.
 */
#include "orvel-drive/client/core/syncer/subtree_admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel-drive/client/core/syncer/lock_test_util.h"
#include "orvel-drive/client/core/syncer/pathlock.h"

namespace orveldrive::syncer {
namespace {

using testutil::Async;
using testutil::kBackground;
using testutil::Eventually;
using testutil::Finished;
using Mode = SubtreeAdmission::Mode;
using testutil::Keys;


enum class Outcome { kAdmitted, kBusy, kSuperseded };

struct Lease {
  Keys keys;
  Mode mode;
};

// One decision that needs no waiting: leases are admitted, roots marked,
// then a try request is made; "busy" is what a waiting request would wait on.
struct DecisionCase {
  const char* name;
  std::vector<Lease> active;
  Keys recovering;
  Keys keys;
  Mode mode;
  Outcome want;
};
void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

// Columns are name, leases already held, roots under recovery, requested keys, requested mode and
// expected outcome. Cases differ in few columns, so a failing name points to one rule.
const DecisionCase kDecisions[] = {
    {"SharedOnOnePath", {{{"a"}, Mode::kShared}}, {}, {"a"}, Mode::kShared, Outcome::kAdmitted},
    {"SharedBesidePullAncestor", {{{"a/b"}, Mode::kPull}}, {}, {"a"}, Mode::kShared, Outcome::kAdmitted},
    {"ExclusiveWaitsForDescendant", {{{"a/b/c"}, Mode::kShared}}, {}, {"a/b"}, Mode::kExclusive, Outcome::kBusy},
    {"ExclusiveWaitsForAncestor", {{{"a"}, Mode::kPull}}, {}, {"a/b"}, Mode::kExclusive, Outcome::kBusy},
    {"ExclusiveWaitsForExclusive", {{{"a"}, Mode::kExclusive}}, {}, {"a/b"}, Mode::kExclusive, Outcome::kBusy},
    {"SiblingPrefixIsNoOverlap", {{{"a/b"}, Mode::kShared}}, {}, {"a/bc"}, Mode::kExclusive, Outcome::kAdmitted},
    {"SharedWaitsForExclusive", {{{"a/b"}, Mode::kExclusive}}, {}, {"a/b/c"}, Mode::kShared, Outcome::kBusy},
    {"PullWaitsForExclusive", {{{"a/b"}, Mode::kExclusive}}, {}, {"a"}, Mode::kPull, Outcome::kBusy},
    {"OneOverlappingKeyOfMany", {{{"a"}, Mode::kExclusive}}, {}, {"x", "a/q"}, Mode::kShared, Outcome::kBusy},
    {"DisjointBesideExclusive", {{{"a/b"}, Mode::kExclusive}}, {}, {"x"}, Mode::kShared, Outcome::kAdmitted},
    {"NoCaseFolding", {{{"Docs"}, Mode::kExclusive}}, {}, {"docs/a"}, Mode::kShared, Outcome::kAdmitted},
    {"EmptyPathOverlapsOnlyItself", {{{""}, Mode::kExclusive}}, {}, {"a"}, Mode::kShared, Outcome::kAdmitted},
    {"EmptyPathOverlapsItself", {{{""}, Mode::kExclusive}}, {}, {""}, Mode::kShared, Outcome::kBusy},
    {"RecoveryRefusesUnderRoot", {}, {"d"}, {"d/x"}, Mode::kShared, Outcome::kSuperseded},
    {"RecoveryRefusesTheRoot", {}, {"d"}, {"d"}, Mode::kShared, Outcome::kSuperseded},
    {"RecoveryRefusesAboveRoot", {}, {"d/x"}, {"d"}, Mode::kShared, Outcome::kSuperseded},
    {"RecoveryLeavesOtherRoots", {}, {"d"}, {"e/x", "dx"}, Mode::kShared, Outcome::kAdmitted},
    {"RecoveryAdmitsPull", {}, {"d"}, {"d/x"}, Mode::kPull, Outcome::kAdmitted},
    {"RecoveryAdmitsExclusive", {}, {"d"}, {"d"}, Mode::kExclusive, Outcome::kAdmitted},
    {"RecoveryBeforeBusy", {{{"d/x"}, Mode::kExclusive}}, {"d"}, {"d/x"}, Mode::kShared, Outcome::kSuperseded},
};

class AdmissionDecision : public testing::TestWithParam<DecisionCase> {};

TEST_P(AdmissionDecision, TryRequest) {
  const DecisionCase& c = GetParam();
  SubtreeAdmission adm;
  std::vector<SubtreeAdmission::Scope> leases;
  for (const auto& l : c.active) {
    // A try, so a row whose own leases conflict fails at the assertion instead of hanging.
    auto s = adm.Acquire(kBackground, l.keys, l.mode, true);
    ASSERT_TRUE(s.ok() && s->admitted());
    leases.push_back(std::move(*s));
  }
  // Marked after the leases are taken, so a shared lease under a marked root could still be set
  // up.
  for (const auto& root : c.recovering) adm.SetRecovery(root, true);

  // This result must live until the counts are read below: destroying it would release the scope
  // and lower the active count.
  auto s = adm.Acquire(kBackground, c.keys, c.mode, true);
  // Superseded comes back as an error, busy as a success without admission. Any other error is
  // mapped to busy here, and the check that follows fails on it.
  Outcome got = !s.ok() ? (s.error() == ErrPathSuperseded ? Outcome::kSuperseded : Outcome::kBusy)
                : s->admitted() ? Outcome::kAdmitted
                                : Outcome::kBusy;
  if (!s.ok()) {
    EXPECT_EQ(s.error(), ErrPathSuperseded);
  }
  EXPECT_EQ(got, c.want);
  // A refused or busy request leaves nothing behind.
  EXPECT_EQ(adm.GetStats().active, c.active.size() + (got == Outcome::kAdmitted ? 1 : 0));
  EXPECT_EQ(adm.GetStats().queued, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, AdmissionDecision, testing::ValuesIn(kDecisions),
                         [](const auto& info) { return std::string(info.param.name); });

// Order of events: a shared scope on a/b/c is held, an exclusive one on a/b queues behind it, and
// a shared one on a arrives last. The last must wait for the exclusive scope, first in the queue
// and then active.
TEST(SubtreeAdmission, QueuedExclusiveHoldsBackNewerOverlappingRequests) {
  SubtreeAdmission adm;
  auto abc = adm.Acquire(kBackground, {"a/b/c"}, Mode::kShared, false);
  ASSERT_TRUE(abc.ok() && abc->admitted());

  auto excl = Async([&] { return adm.Acquire(kBackground, {"a/b"}, Mode::kExclusive, false); });
  // The exclusive request must hold its ticket before the shared one asks, or the shared one would
  // be the older and be admitted at once.
  Eventually([&] { return adm.GetStats().queued == 1 && adm.GetStats().sleeping == 1; });
  auto shared_a = Async([&] { return adm.Acquire(kBackground, {"a"}, Mode::kShared, false); });
  Eventually([&] { return adm.GetStats().sleeping == 2; });

  // A disjoint scope goes ahead; an overlapping try meets the queued one.
  auto x = adm.Acquire(kBackground, {"x"}, Mode::kShared, false);
  ASSERT_TRUE(x.ok() && x->admitted());
  // The only active scopes are shared, so just the queued request on a/b can make this try fail.
  auto try_a = adm.Acquire(kBackground, {"a"}, Mode::kPull, true);
  ASSERT_TRUE(try_a.ok());
  EXPECT_FALSE(try_a->admitted());
  EXPECT_FALSE(Finished(excl));
  EXPECT_FALSE(Finished(shared_a));

  abc->Release();
  auto e = excl.get();
  ASSERT_TRUE(e.ok() && e->admitted());
  // The release wakes both waiters. The shared one may be awake for a moment before it finds
  // itself blocked and sleeps again, so the count is polled.
  Eventually([&] { return adm.GetStats().sleeping == 1; });
  EXPECT_FALSE(Finished(shared_a)) << "an active exclusive scope still overlaps";

  e->Release();
  auto a = shared_a.get();
  ASSERT_TRUE(a.ok() && a->admitted());
  // The first shared scope and the exclusive one are released by now.
  EXPECT_EQ(adm.GetStats().active, 2u);  // x and a
}

// The shared request on a/c does not overlap the held a/b; only the queued exclusive on a holds it
// back. The holder is never released here, so the wake must come from the cancelled request
// leaving the queue.
TEST(SubtreeAdmission, CancellingAQueuedExclusiveAdmitsTheSharedBehindIt) {
  SubtreeAdmission adm;
  auto holder = adm.Acquire(kBackground, {"a/b"}, Mode::kShared, false);
  ASSERT_TRUE(holder.ok() && holder->admitted());
  auto [ctx, cancel] = base::WithCancel(kBackground);
  auto excl = Async([&, ctx = ctx] { return adm.Acquire(ctx, {"a"}, Mode::kExclusive, false); });
  Eventually([&] { return adm.GetStats().sleeping == 1; });
  auto shared = Async([&] { return adm.Acquire(kBackground, {"a/c"}, Mode::kShared, false); });
  Eventually([&] { return adm.GetStats().sleeping == 2; });

  cancel();
  auto e = excl.get();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), base::Canceled);
  auto s = shared.get();
  ASSERT_TRUE(s.ok() && s->admitted());
  EXPECT_EQ(adm.GetStats().queued, 0u);
  EXPECT_EQ(adm.GetStats().sleeping, 0u);
}

TEST(SubtreeAdmission, EndedContextFailsEvenWhenNothingBlocks) {
  SubtreeAdmission adm;
  auto [ctx, cancel] = base::WithCancel(kBackground);
  cancel();
  // Covers the three modes, each waiting and trying. The exclusive ones join the queue before they
  // see the ended context, so the zero counts below show that they left it again.
  for (Mode m : {Mode::kShared, Mode::kPull, Mode::kExclusive}) {
    for (bool try_only : {false, true}) {
      auto s = adm.Acquire(ctx, {"a"}, m, try_only);
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), base::Canceled);
    }
  }
  EXPECT_EQ(adm.GetStats().active, 0u);
  EXPECT_EQ(adm.GetStats().queued, 0u);
}

TEST(SubtreeAdmission, DeadlineEndsAWait) {
  base::FakeClock clock;
  SubtreeAdmission adm;
  auto holder = adm.Acquire(kBackground, {"a"}, Mode::kExclusive, false);
  ASSERT_TRUE(holder.ok() && holder->admitted());
  auto [ctx, cancel] = base::WithTimeout(kBackground, base::seconds(5), clock);
  auto waiter = Async([&, ctx = ctx] { return adm.Acquire(ctx, {"a"}, Mode::kPull, false); });
  // Time moves only once the request sleeps, so it is the wait that the deadline ends, not the
  // first test on entry.
  Eventually([&] { return adm.GetStats().sleeping == 1; });
  clock.Advance(base::seconds(5));
  auto w = waiter.get();
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), base::DeadlineExceeded);
}

TEST(SubtreeAdmission, RecoveryMarksAreExactRoots) {
  SubtreeAdmission adm;
  adm.SetRecovery("d", true);
  EXPECT_TRUE(adm.HasRecovery("d"));
  EXPECT_FALSE(adm.HasRecovery("d/x"));
  EXPECT_FALSE(adm.HasRecovery("D"));
  adm.SetRecovery("d", false);
  EXPECT_FALSE(adm.HasRecovery("d"));
  // d/x lies below d, so a mark left behind would refuse this shared try.
  auto s = adm.Acquire(kBackground, {"d/x"}, Mode::kShared, true);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->admitted()) << "an unmarked root refuses nothing";
}

TEST(SubtreeAdmission, ScopeReleasesOnceWhereverItMoves) {
  SubtreeAdmission adm;
  auto s = adm.Acquire(kBackground, {"a"}, Mode::kExclusive, false);
  ASSERT_TRUE(s.ok());
  SubtreeAdmission::Scope moved = std::move(*s);
  // The moved-from scope is read on purpose: it must be empty, or two scopes would release the
  // same lease.
  EXPECT_FALSE(s->admitted());
  EXPECT_TRUE(moved.admitted());
  EXPECT_EQ(adm.GetStats().active, 1u);
  moved.Release();
  // The second release must do nothing; another unlink of the same lease would corrupt the list
  // and its size.
  moved.Release();
  EXPECT_EQ(adm.GetStats().active, 0u);
  {
    // Takes the same path exclusively, which also shows that the earlier lease is gone: if it were
    // not, this call would wait and not return.
    auto t = adm.Acquire(kBackground, {"a"}, Mode::kExclusive, false);
    ASSERT_TRUE(t.ok() && t->admitted());
  }
  EXPECT_EQ(adm.GetStats().active, 0u) << "destruction releases";
}

// Pairs with a prefix are tried in both orders, since the rule must not depend on which path is
// shorter. "" against "/a" checks that the empty path is not taken as the parent of a path that
// starts with a slash.
TEST(PathsOverlap, Rule) {
  struct {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"a", "a", true},   {"a", "a/b", true}, {"a/b", "a", true},  {"a/b", "a/bc", false},
      {"a", "ab", false}, {"", "", true},     {"", "a", false},    {"", "/a", false},
      {"A", "a", false},  {"a/b/c", "a/b/c/d/e", true},
  };
  for (const auto& c : cases) EXPECT_EQ(PathsOverlap(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace orveldrive::syncer
