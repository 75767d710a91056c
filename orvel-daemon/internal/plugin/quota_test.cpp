/*
 * Checks the quota through its public calls, first one rule at a time and then under load from
 * many threads. The single-threaded cases cover the limit per root, the exact matching of root
 * text and the effect of repeated Finish calls. The start slot test fills the slots, then uses
 * helper threads to free or cancel a blocked AcquireStart. The last test runs random owners
 * through the whole Reserve, AcquireStart, Release and Finish order and compares the final counts
 * with its own tally.
 */
#include "orvel-daemon/internal/plugin/quota.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "orvel-daemon/internal/plugin/plugin.h"
#include "orvel-daemon/internal/stdioproc/stdioproc.h"

namespace orveldaemon::plugin {
namespace {

std::shared_ptr<InstanceQuota> MustQuota(int64_t limit) {
  // EXPECT is used because ASSERT returns without a value and so does not compile in a function
  // that returns one. A failed New yields null.
  auto q = InstanceQuota::New(limit);
  EXPECT_TRUE(q.ok()) << q.error().text();
  return q.ok() ? *q : nullptr;
}

TEST(InstanceQuotaTest, LimitsPerRoot) {
  struct Case {
    int64_t limit;
    int64_t allowed;  // -1: refused
  } cases[] = {{0, 100}, {1, 1}, {100, 100}, {101, -1}, {-1, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto q = InstanceQuota::New(c.limit);
    if (c.allowed < 0) {
      ASSERT_FALSE(q.ok());
      EXPECT_EQ(q.error().text(), "plugin: max instances per plugin root must be zero or between 1 and 100");
      EXPECT_EQ(base::CodeOf(q.error()), "");
      continue;
    }
    ASSERT_TRUE(q.ok());
    // The handles are kept so that one can be finished below. Dropping a handle would not free its
    // place, since only Finish does that.
    std::vector<std::shared_ptr<InstanceReservation>> held;
    for (int64_t i = 0; i < c.allowed; ++i) {
      auto r = (*q)->Reserve("/plugins/a");
      ASSERT_TRUE(r.ok()) << i;
      held.push_back(*r);
    }
    auto over = (*q)->Reserve("/plugins/a");
    ASSERT_FALSE(over.ok());
    EXPECT_TRUE(base::Is(over.error(), ErrTooManyInstances));
    EXPECT_EQ(over.error().text(), "plugin: too many instances: plugin root \"/plugins/a\"");
    EXPECT_EQ((*q)->Count("/plugins/a"), c.allowed);
    // Another root is unaffected; one Finish frees one place.
    auto other = (*q)->Reserve("/plugins/b");
    ASSERT_TRUE(other.ok());
    held.front()->Finish({});
    // The root was full, so this succeeds only through the place that Finish just gave back.
    EXPECT_TRUE((*q)->Reserve("/plugins/a").ok());
  }
}

TEST(InstanceQuotaTest, RootsAreTakenAsWritten) {
  auto q = MustQuota(1);
  auto empty = q->Reserve("");
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(base::Is(empty.error(), ErrInvalidInstanceKey));
  EXPECT_EQ(empty.error().text(), "plugin: invalid instance key: plugin root is empty");
  // A refused Reserve must leave no entry behind.
  EXPECT_EQ(q->RootCount(), 0u);

  auto a = q->Reserve("/a");
  // With a limit of 1, this second Reserve would fail if both spellings shared one count.
  auto a_slash = q->Reserve("/a/");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(a_slash.ok());
  EXPECT_EQ(q->RootCount(), 2u);
  (*a)->Finish({});
  (*a_slash)->Finish({});
  EXPECT_EQ(q->RootCount(), 0u);  // a root leaves the counts with its last reservation
}

TEST(InstanceQuotaTest, FinishTakesEffectOnceAndPoisonedPlacesStay) {
  auto q = MustQuota(2);
  auto plain = *q->Reserve("/r");
  auto poisoned = *q->Reserve("/r");
  plain->Finish({});
  plain->Finish({});  // no second decrement
  // The one left belongs to poisoned; a second decrement would have made it 0.
  EXPECT_EQ(q->Count("/r"), 1);

  // The barrier error is wrapped in other text here, so Finish has to find it through the chain.
  poisoned->Finish(base::Errorf("close: {}", stdioproc::ErrCleanupBarrierFailed));
  poisoned->Finish({});
  EXPECT_EQ(q->Count("/r"), 1);
  // A plain cleanup error does not poison.
  auto failed = *q->Reserve("/r");
  failed->Finish(base::NewError("close: exit status 1"));
  // The count went from 1 to 2 with the new reservation and is back to 1, the poisoned place.
  EXPECT_EQ(q->Count("/r"), 1);
}

TEST(InstanceQuotaTest, StartSlots) {
  auto q = MustQuota(0);
  auto res = *q->Reserve("/r");
  std::vector<std::shared_ptr<StartPermit>> permits;
  for (int i = 0; i < kMaxStartsInProgress; ++i) {
    auto p = res->AcquireStart(base::Context::Background());
    ASSERT_TRUE(p.ok());
    permits.push_back(*p);
  }
  // An ended context never gets a permit, not even from a free slot.
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(base::Is(res->AcquireStart(ended).error(), base::Canceled));

  // The fifth waits until a Release; a Release twice frees one slot.
  std::atomic<bool> got{false};
  std::shared_ptr<StartPermit> fifth;
  std::thread waiter([&] {
    auto p = res->AcquireStart(base::Context::Background());
    ASSERT_TRUE(p.ok());
    fifth = *p;
    got = true;
  });
  // All four slots are held, so this is true whether or not the waiter has begun to wait, and no
  // sleep is needed.
  EXPECT_FALSE(got.load());
  permits[0]->Release();
  permits[0]->Release();
  // The join also makes the waiter's write to fifth visible before it is used here.
  waiter.join();
  EXPECT_TRUE(got.load());
  // One slot was freed and the waiter took it: 4 - 1 + 1 = 4. Had the repeated Release counted,
  // this would be 3.
  EXPECT_EQ(q->StartsInProgress(), kMaxStartsInProgress);

  auto [short_ctx, cancel2] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, &cancel2 = cancel2] { cancel2(); });
  // The slots are full again, so only the cancel can end this call, whether it comes before or
  // during the wait.
  EXPECT_TRUE(base::Is(res->AcquireStart(short_ctx).error(), base::Canceled));
  canceller.join();
  EXPECT_TRUE(base::Is(res->AcquireStart(ended).error(), base::Canceled));
  // The first permit is released once more without effect; the other three and fifth bring 4 down
  // to 0.
  for (auto& p : permits) p->Release();
  fifth->Release();
  EXPECT_EQ(q->StartsInProgress(), 0);
  EXPECT_TRUE(res->AcquireStart(ended).error());  // still none for an ended context
}

TEST(InstanceQuotaConcurrencyTest, RandomOwnersKeepTheCountsExact) {
  auto q = MustQuota(3);
  const std::vector<std::string> roots = {"/p/a", "/p/b", "/p/c"};
  std::atomic<int> held{0};
  std::atomic<int> most{0};
  std::atomic<int> poisoned[3] = {0, 0, 0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 32; ++t) {
    tasks.emplace_back([&, t] {
      // Seeding with the task number repeats each task's random sequence on every run, though the
      // interleaving still varies.
      std::mt19937 rng(t);
      for (int i = 0; i < 200; ++i) {
        size_t ri = rng() % roots.size();
        auto r = q->Reserve(roots[ri]);
        if (!r.ok()) {
          ASSERT_TRUE(base::Is(r.error(), ErrTooManyInstances));
          std::this_thread::yield();
          continue;
        }
        auto [ctx, cancel] = base::WithCancel(base::Context::Background());
        // A context cancelled up front makes AcquireStart fail, which covers the path where Finish
        // follows without a permit.
        if (rng() % 8 == 0) cancel();
        auto p = (*r)->AcquireStart(ctx);
        if (p.ok()) {
          // held goes up after the permit is obtained and down before Release, so it never exceeds
          // the permits really out. Lowering it after Release could show 5 with no rule broken.
          int now = ++held;
          int seen = most.load();
          // A failed exchange reloads seen, so the loop ends once most is at least now. With now 3
          // and seen 2, another task storing 4 ends it without a write.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::yield();
          --held;
          (*p)->Release();
          if (rng() % 2) (*p)->Release();
        }
        if (rng() % 50 == 0) {
          ++poisoned[ri];
          (*r)->Finish(stdioproc::ErrCleanupBarrierFailed);
        } else {
          (*r)->Finish({});
        }
        // After a poisoned Finish this clean one must not free the place, or the final count would
        // fall short of the tally.
        if (rng() % 2) (*r)->Finish({});
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_LE(most.load(), kMaxStartsInProgress);
  EXPECT_EQ(q->StartsInProgress(), 0);
  for (size_t i = 0; i < roots.size(); ++i) {
    // Only poisoned places outlive the tasks. Each came from a successful Reserve, so a root has
    // at most 3; two poisoned ones leave a count of 2.
    EXPECT_EQ(q->Count(roots[i]), std::min<int64_t>(poisoned[i].load(), 3)) << roots[i];
  }
}

}  // namespace
}  // namespace orveldaemon::plugin
