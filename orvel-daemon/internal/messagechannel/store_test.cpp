/*
 * Drives reassembly stores through their public calls and checks results, exact error texts,
 * timeout events and limiter load. The fixture gives each test a store on a fake clock and a
 * limiter that its second store shares, so time moves only when a test advances it. MakeMsg builds
 * a message and its parts, Add feeds them in, and a claim then goes through Load and Finish. When
 * a test ends, the fixture drops its stores and expects the shared limiter to be back at zero, so
 * a slot or byte kept by mistake on one of these paths fails that test.
 */
#include "orvel-daemon/internal/messagechannel/store.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "orvel-daemon/internal/messagechannel/errors.h"

namespace orveldaemon::messagechannel {
namespace {

// Set against the short steps in the tests: a case that advances the clock by less than 300 s in
// total sees no group expire.
constexpr auto kTTL = std::chrono::seconds(300);

// The fake clock's time, with timers held until the test fires them: a
// timer can then run late, after its group was replaced.
class HeldTimersClock final : public base::Clock {
 public:
  explicit HeldTimersClock(base::FakeClock& time) : time_(time) {}
  base::Time Now() const override { return time_.Now(); }
  // Drops the requested delay, so a held callback may be fired before or after its due time. Code
  // under test has to check the deadline itself instead of trusting that the timer ran on time.
  std::shared_ptr<base::Timer> AfterFunc(base::Duration, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    held_.push_back(std::move(fn));
    return std::make_shared<NoopTimer>();
  }
  // Takes the callbacks out under the lock but runs them after releasing it. A callback that
  // re-arms calls AfterFunc, which locks mu_ again and would deadlock on this non-recursive mutex.
  // A timer armed during the run lands in the emptied held_ and waits for the next FireAll.
  void FireAll() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lock(mu_);
      fns.swap(held_);
    }
    for (auto& f : fns) f();
  }
  size_t Held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }

 private:
  struct NoopTimer final : base::Timer {
    bool Stop() override { return false; }  // the callback runs anyway: it must find nothing to do
  };
  base::FakeClock& time_;
  std::mutex mu_;
  std::vector<std::function<void()>> held_;
};

// The id fills all bytes of the message id, so keys differ if either the id or the scope differs.
GroupKey Key(uint8_t id, std::string scope = "conn-1") {
  GroupKey k{std::move(scope), {}};
  k.message_id.fill(id);
  return k;
}

// A message of total_bytes split into count parts ("abcd..." pattern).
struct Msg {
  GroupMeta meta;
  std::string body;
  std::vector<std::string> parts;
};

// Gives the first total % count parts one byte more, so the lengths add up to total. For count 3
// and total 10 the parts are 4, 3 and 3 bytes: "abcd", "efg", "hij". The digest covers the whole
// body, and message_bytes equals total_bytes, which validation demands for encoding 0.
Msg MakeMsg(uint32_t count, size_t total, char fill = 'a') {
  Msg m;
  m.body.resize(total);
  for (size_t i = 0; i < total; ++i) m.body[i] = static_cast<char>(fill + i % 26);
  m.meta.count = count;
  m.meta.total_bytes = total;
  m.meta.sha256 = base::Sha256(m.body);
  m.meta.message_bytes = total;
  size_t off = 0;
  for (uint32_t i = 0; i < count; ++i) {
    size_t len = total / count + (i < total % count ? 1 : 0);
    m.parts.push_back(m.body.substr(off, len));
    off += len;
  }
  return m;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = MakeStore(clock_); }
  // Resetting the stores here, while clock_, limiter_ and events_ still exist, makes their
  // destructors hand back what unfinished groups and tombstones hold. The limiter can be compared
  // with an empty load only after both are gone.
  void TearDown() override {
    store_.reset();
    other_.reset();
    EXPECT_EQ(limiter_->Load(), LimiterLoad{});
  }
  std::shared_ptr<MemoryStore> MakeStore(base::Clock& clock) {
    // The observer runs under the store's lock, so it only appends to events_ and makes no call
    // into the store.
    auto s = NewMemoryStore(kTTL, limiter_, [this](Event e) { events_.push_back(e); }, clock);
    EXPECT_TRUE(s.ok());
    return *s;
  }
  // Expects no error, so a test of a refusal that carries one calls the store's Add directly. The
  // part is a view into m.parts, which must outlive the call.
  AddResult Add(const GroupKey& k, const Msg& m, uint32_t i, MemoryStore* s = nullptr) {
    AddOutcome o = (s ? s : store_.get())->Add(ctx_, k, m.meta, {i, m.parts[i]});
    EXPECT_FALSE(o.err) << o.err.text();
    return o.result;
  }
  // Adds every part, claims, loads, finishes as delivered.
  void Deliver(const GroupKey& k, const Msg& m) {
    for (uint32_t i = 0; i < m.meta.count; ++i) Add(k, m, i);
    auto c = store_->ClaimGroup(ctx_, k);
    // A failed ASSERT returns from Deliver only, not from the calling test, which then runs on.
    ASSERT_TRUE(c.ok() && c->has_value());
    ASSERT_TRUE(store_->Load(ctx_, **c).ok());
    ASSERT_FALSE(store_->Finish(ctx_, **c, FinishOutcome::kDelivered));
  }

  base::FakeClock clock_;
  // 64 slots and 64 MiB (64 << 20 bytes). With the messages of a few bytes used here, slots run
  // out long before bytes do.
  std::shared_ptr<ReassemblyLimiter> limiter_ = *NewReassemblyLimiter(64, 64 << 20);
  std::shared_ptr<MemoryStore> store_, other_;
  std::vector<Event> events_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(StoreTest, ConstructionChecks) {
  EXPECT_EQ(NewReassemblyLimiter(0, 1).error().text(), "CONFIG_INVALID: maxInflightGroups must be positive, got 0");
  EXPECT_EQ(NewReassemblyLimiter(1, 0).error().text(), "CONFIG_INVALID: maxReservedBytes must be positive");
  EXPECT_EQ(NewMemoryStore(base::Duration::zero(), limiter_, nullptr).error().text(),
            "CONFIG_INVALID: groupTTL must be positive");
  EXPECT_EQ(NewMemoryStore(kTTL, nullptr, nullptr).error().text(), "CONFIG_INVALID: ReassemblyLimiter must not be nil");
  // The default key has an empty scope; the capability is filled in so that the scope alone is at
  // fault.
  EXPECT_EQ(NewClaim("x", GroupKey{}).error().text(), "CONNECTION_CONTEXT_INVALID: claim scope must not be empty");
  EXPECT_EQ(NewClaim("", Key(1)).error().text(), "REASSEMBLY_STORE_UNAVAILABLE: claim capability must not be empty");
}

TEST_F(StoreTest, MetaValidation) {
  struct Case {
    GroupMeta meta;
    const char* err;
  };
  GroupMeta ok = MakeMsg(2, 10).meta;
  // Changes one copy of the valid metadata per case, so each error comes from a single altered
  // field. The count of 11 is refused because 10 bytes cannot give 11 parts a byte each.
  auto with = [&](auto f) {
    GroupMeta m = ok;
    f(m);
    return m;
  };
  const Case cases[] = {
      {ok, ""},
      {with([](GroupMeta& m) { m.count = 0; }), "FRAGMENT_INVALID: group count must be non-zero"},
      {with([](GroupMeta& m) { m.count = 11; }), "FRAGMENT_INVALID: group count 11 exceeds total_bytes 10"},
      {with([](GroupMeta& m) { m.message_bytes = 11; }), "FRAGMENT_INVALID: IDENTITY total_bytes 10 != message_bytes 11"},
      {with([](GroupMeta& m) { m.has_return_key = true; }), "FRAGMENT_INVALID: return_kind 0, want SYNC_RESPONSE or STREAM_RETURN"},
  };
  for (const Case& c : cases) {
    base::Error err = c.meta.Validate();
    EXPECT_EQ(err ? err.text() : "", c.err);
  }
}

TEST_F(StoreTest, AddOutcomes) {
  const Msg m = MakeMsg(3, 10);
  const GroupKey k = Key(1);
  const Msg one = MakeMsg(1, 4);
  EXPECT_EQ(Add(Key(9), one, 0), AddResult::kComplete);
  EXPECT_EQ(Add(k, m, 0), AddResult::kCollecting);
  EXPECT_EQ(Add(k, m, 0), AddResult::kDuplicate);
  // Only the route differs: the fragment is refused, the group goes on.
  GroupMeta routed = m.meta;
  // The three return fields are set together so that the metadata is valid by itself. The refusal
  // then comes from the comparison with the group, not from validation.
  routed.has_return_key = true;
  routed.return_kind = 1;
  routed.return_key = "r";
  AddOutcome o = store_->Add(ctx_, k, routed, {1, m.parts[1]});
  EXPECT_EQ(o.result, AddResult::kRejected);
  EXPECT_EQ(o.err.text(), "FRAGMENT_INVALID: return fields conflict with group");
  EXPECT_EQ(Add(k, m, 1), AddResult::kCollecting);
  EXPECT_EQ(Add(k, m, 2), AddResult::kComplete);

  // Conflicts reject the group; later parts of its id are late.
  struct Case {
    const char* name;
    std::function<void(GroupMeta&, Part&)> change;
  };
  // Each change is made to a resend of part 0. "zzzz" has the same length as the stored "abcd", so
  // only the content can reveal the conflict. "other size" changes message_bytes along with
  // total_bytes, as unequal values would already fail validation.
  const Case conflicts[] = {
      {"other bytes", [](GroupMeta&, Part& p) { p.data = "zzzz"; }},
      {"other count", [](GroupMeta& g, Part&) { g.count = 2; }},
      {"other digest", [](GroupMeta& g, Part&) { g.sha256[0] ^= 1; }},
      {"other size", [](GroupMeta& g, Part&) { g.total_bytes = g.message_bytes = 11; }},
      {"index beyond count", [](GroupMeta&, Part& p) { p.index = 3; }},
  };
  uint8_t id = 20;
  for (const Case& c : conflicts) {
    SCOPED_TRACE(c.name);
    const GroupKey key = Key(++id);
    EXPECT_EQ(Add(key, m, 0), AddResult::kCollecting);
    GroupMeta meta = m.meta;
    Part part{0, m.parts[0]};
    c.change(meta, part);
    o = store_->Add(ctx_, key, meta, part);
    EXPECT_EQ(o.result, AddResult::kRejected);
    // No error here means that the group was rejected, not just the fragment, which is why part 1
    // is late on the next line.
    EXPECT_FALSE(o.err);
    EXPECT_EQ(Add(key, m, 1), AddResult::kLate);
  }
  // The same bad index as in the last conflict, but with no group to reject: the fragment is
  // refused with an error. Valid indexes for count 3 are 0 to 2.
  o = store_->Add(ctx_, Key(99), m.meta, {3, "abc"});
  EXPECT_EQ(o.err.text(), "FRAGMENT_INVALID: part index 3 invalid for count 3");
  // What remains is the 10-byte group k and the 4-byte group Key(9), both complete but unclaimed.
  EXPECT_EQ(limiter_->Load().bytes, 10u + 4u);  // rejected groups gave their bytes back
}

TEST_F(StoreTest, ClaimLoadFinish) {
  const Msg m = MakeMsg(2, 7);
  const GroupKey k = Key(1);
  EXPECT_EQ(store_->ClaimGroup(ctx_, k).value(), std::nullopt);
  // Parts go in out of order; the check on the joined text below shows that Load returns them by
  // index.
  Add(k, m, 1);
  EXPECT_EQ(store_->ClaimGroup(ctx_, k).value(), std::nullopt);  // still collecting
  Add(k, m, 0);
  auto c = store_->ClaimGroup(ctx_, k).value();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->capability().size(), 53u);
  EXPECT_EQ(store_->ClaimGroup(ctx_, k).value(), std::nullopt);  // claimed once only
  auto parts = store_->Load(ctx_, *c);
  ASSERT_TRUE(parts.ok());
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ(*(*parts)[0] + *(*parts)[1], m.body);

  // Malformed or foreign capabilities.
  other_ = MakeStore(clock_);
  // The cases below rely on the layout of the 53-byte capability: the version is byte 0, the group
  // generation bytes 17 to 32, and the last 16 bytes, from 37, identify the active claim.
  // Replacements keep the length at 53 (37 + 16, or 17 + 16 + 20), so that the length check does
  // not hide the one being tested.
  std::string cap = c->capability();
  std::string v2 = cap;
  v2[0] = 2;
  struct Case {
    MemoryStore* store;
    std::string cap;
    const char* err;
  };
  const Case cases[] = {
      {store_.get(), cap.substr(0, 52), "REASSEMBLY_STORE_UNAVAILABLE: malformed claim capability length 52"},
      {store_.get(), cap + "x", "REASSEMBLY_STORE_UNAVAILABLE: malformed claim capability length 54"},
      {store_.get(), v2, "REASSEMBLY_STORE_UNAVAILABLE: unsupported claim capability version 2"},
      {other_.get(), cap, "REASSEMBLY_STORE_UNAVAILABLE: claim capability belongs to a different store"},
      {store_.get(), cap.substr(0, 37) + std::string(16, 'T'), "REASSEMBLY_STORE_UNAVAILABLE: claim not active"},
      {store_.get(), cap.substr(0, 17) + std::string(16, 'G') + cap.substr(33),
       "REASSEMBLY_PART_EXPIRED: group generation changed"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.err);
    // NewClaim refuses only empty values, so an altered capability gets through and has to be
    // caught by Load and Finish.
    Claim bad = *NewClaim(cs.cap, k);
    EXPECT_EQ(cs.store->Load(ctx_, bad).error().text(), cs.err);
    EXPECT_EQ(cs.store->Finish(ctx_, bad, FinishOutcome::kDelivered).text(), cs.err);
  }
  EXPECT_EQ(store_->Finish(ctx_, *c, static_cast<FinishOutcome>(2)).text(), "FRAGMENT_INVALID: invalid finish outcome 2");
  EXPECT_EQ(store_->Finish(ctx_, *c, static_cast<FinishOutcome>(-1)).text(), "FRAGMENT_INVALID: invalid finish outcome -1");
  EXPECT_TRUE(store_->Load(ctx_, *c).ok());  // unchanged by the refused calls
  ASSERT_FALSE(store_->Finish(ctx_, *c, FinishOutcome::kDelivered));
  EXPECT_EQ(store_->Finish(ctx_, *c, FinishOutcome::kDelivered).text(), "REASSEMBLY_STORE_UNAVAILABLE: claim not active");
  EXPECT_EQ(*(*parts)[0] + *(*parts)[1], m.body);  // loaded buffers outlive the group's
  EXPECT_EQ(limiter_->Load(), (LimiterLoad{1, 0}));  // the tombstone keeps its slot, not its bytes
  EXPECT_EQ(Add(k, m, 0), AddResult::kLate);
}

TEST_F(StoreTest, TimeLimits) {
  const Msg m = MakeMsg(2, 8);
  // A collecting group expires on its timer.
  Add(Key(1), m, 0);
  // One second short of the limit the group is still there. The next second brings it to exactly
  // 300 s after its first fragment, which already counts as expired.
  clock_.Advance(kTTL - std::chrono::seconds(1));
  EXPECT_EQ(Add(Key(1), m, 0), AddResult::kDuplicate);  // later parts do not extend the limit
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(events_, std::vector<Event>{Event::kReassemblyTimeout});
  EXPECT_EQ(store_->GroupCount(), 0u);

  // A claimed group expires in its holder's hands.
  Add(Key(2), m, 0);
  Add(Key(2), m, 1);
  auto c = store_->ClaimGroup(ctx_, Key(2)).value();
  ASSERT_TRUE(c);
  clock_.Advance(kTTL);
  EXPECT_EQ(store_->Load(ctx_, *c).error().text(), "REASSEMBLY_TIMEOUT: group no longer present");
  EXPECT_EQ(store_->Finish(ctx_, *c, FinishOutcome::kDelivered).text(), "REASSEMBLY_TIMEOUT: group no longer present");
  EXPECT_EQ(events_.size(), 1u);  // no timeout event for a claimed group

  // Tombstones leave with their timer; the id may then start afresh.
  Deliver(Key(3), m);
  EXPECT_EQ(Add(Key(3), m, 0), AddResult::kLate);
  clock_.Advance(kTTL);
  // Collecting, not late: with the tombstone gone, nothing remembers that this id was delivered.
  EXPECT_EQ(Add(Key(3), m, 0), AddResult::kCollecting);
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(StoreTest, PastDeadlineBeforeTheTimerRuns) {
  HeldTimersClock held(clock_);
  store_ = MakeStore(held);
  const Msg m = MakeMsg(2, 8);
  Add(Key(1), m, 0);
  clock_.Advance(kTTL);
  // The old group is replaced by a new one, which its stale timer leaves alone.
  EXPECT_EQ(Add(Key(1), m, 1), AddResult::kCollecting);
  EXPECT_EQ(events_, std::vector<Event>{Event::kReassemblyTimeout});
  // Two callbacks are held. The old one must not remove the new group although the key is the
  // same; the new one finds 300 s still to run and arms itself again, hence one held timer
  // afterwards.
  held.FireAll();  // the old group's timer, and the new one's, early: it re-arms
  EXPECT_EQ(held.Held(), 1u);
  EXPECT_EQ(Add(Key(1), m, 0), AddResult::kComplete);

  // Claim and Load find an expired group themselves.
  clock_.Advance(kTTL);
  EXPECT_EQ(store_->ClaimGroup(ctx_, Key(1)).error().text(), "REASSEMBLY_TIMEOUT: group expired before claim");
  Add(Key(2), m, 0);
  Add(Key(2), m, 1);
  auto c = store_->ClaimGroup(ctx_, Key(2)).value();
  clock_.Advance(kTTL);
  EXPECT_EQ(store_->Load(ctx_, *c).error().text(), "REASSEMBLY_TIMEOUT: group expired before load");
  // No timer has fired since the clock moved, so the failed ClaimGroup and Load must have removed
  // the two groups themselves.
  EXPECT_EQ(store_->GroupCount(), 0u);
  // The remaining callbacks now run for groups that are gone and must cope with that.
  held.FireAll();
}

TEST_F(StoreTest, Capacity) {
  // 64 live groups fill every slot.
  const Msg m = MakeMsg(2, 8);
  for (int i = 0; i < 64; ++i) Add(Key(static_cast<uint8_t>(i)), m, 0);
  AddOutcome o = store_->Add(ctx_, Key(200), m.meta, {0, m.parts[0]});
  EXPECT_EQ(o.err.text(), "REASSEMBLY_CAPACITY_EXCEEDED: reassembly capacity exceeded");
  clock_.Advance(kTTL);
  // Bytes run out before slots do.
  auto small = *NewReassemblyLimiter(64, 20);
  auto s = *NewMemoryStore(kTTL, small, nullptr, clock_);
  EXPECT_EQ(s->Add(ctx_, Key(1), m.meta, {0, m.parts[0]}).result, AddResult::kCollecting);
  EXPECT_EQ(s->Add(ctx_, Key(2), m.meta, {0, m.parts[0]}).result, AddResult::kCollecting);
  EXPECT_EQ(s->Add(ctx_, Key(3), m.meta, {0, m.parts[0]}).err.text(),
            "REASSEMBLY_CAPACITY_EXCEEDED: reassembly capacity exceeded");
  // Both groups are still collecting, so the destructor has to return their slots and bytes.
  s.reset();
  EXPECT_EQ(small->Load(), LimiterLoad{});
}

TEST_F(StoreTest, TombstonesGiveWayToNewGroups) {
  // Far more multi-fragment messages within one time limit than slots: all
  // are collected, and recent ones still absorb their retransmissions.
  const Msg m = MakeMsg(2, 8);
  // The 200 messages take 200 x 10 ms = 2 s, far below the 300 s limit, so no tombstone leaves by
  // timer. From the 65th message on, each new group needs an eviction, which leaves the 64 newest
  // tombstones.
  for (int i = 0; i < 200; ++i) {
    clock_.Advance(std::chrono::milliseconds(10));
    GroupKey k = Key(static_cast<uint8_t>(i));
    k.scope += std::to_string(i);
    Deliver(k, m);
    EXPECT_EQ(Add(k, m, 0), AddResult::kLate);
  }
  EXPECT_EQ(store_->GroupCount(), 64u);
  // Live groups are never evicted: with every slot live, the store refuses.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(Add(Key(static_cast<uint8_t>(i), "live"), m, 0), AddResult::kCollecting);
  EXPECT_EQ(store_->Add(ctx_, Key(1, "more"), m.meta, {0, m.parts[0]}).err.text(),
            "REASSEMBLY_CAPACITY_EXCEEDED: reassembly capacity exceeded");
}

TEST_F(StoreTest, Close) {
  const Msg m = MakeMsg(2, 8);
  other_ = MakeStore(clock_);
  Add(Key(1), m, 0, other_.get());
  EXPECT_FALSE(other_->Close(ctx_));  // nothing claimed: at once
  EXPECT_EQ(other_->GroupCount(), 0u);
  // A closed store answers late instead of with an error, and creates no group for the part.
  EXPECT_EQ(Add(Key(1), m, 0, other_.get()), AddResult::kLate);
  EXPECT_EQ(other_->GroupCount(), 0u);

  Add(Key(1), m, 0);
  Add(Key(1), m, 1);
  Add(Key(2), m, 0);
  auto c = store_->ClaimGroup(ctx_, Key(1)).value();
  // The context ends first.
  auto [ended, cancel] = base::WithCancel(ctx_);
  cancel();
  // The failed wait does not reopen the store: Key(2) has been dropped, and the second Close below
  // only resumes waiting for Key(1).
  EXPECT_EQ(store_->Close(ended).text(), "context canceled");
  EXPECT_EQ(store_->GroupCount(), 1u);  // only the claimed group is left
  // The claimed group can still be loaded and finished; Close returns then.
  base::Error closed = base::NewError("not yet");
  std::thread t([&] { closed = store_->Close(ctx_); });
  // It does not matter whether the thread has reached Close yet: the store is closed already, and
  // Finish either wakes the waiting call or leaves it nothing to wait for.
  ASSERT_TRUE(store_->Load(ctx_, *c).ok());
  ASSERT_FALSE(store_->Finish(ctx_, *c, FinishOutcome::kDelivered));
  t.join();
  EXPECT_FALSE(closed);
  EXPECT_EQ(store_->GroupCount(), 0u);
  EXPECT_FALSE(store_->Close(ctx_));
}

TEST_F(StoreTest, CloseWaitsForAClaimedGroupToExpire) {
  const Msg m = MakeMsg(2, 8);
  Add(Key(1), m, 0);
  Add(Key(1), m, 1);
  auto c = store_->ClaimGroup(ctx_, Key(1)).value();
  base::Error closed = base::NewError("not yet");
  std::thread t([&] { closed = store_->Close(ctx_); });
  // Late is the sign that Close has taken effect, since Key(5) is neither finished nor rejected.
  // Without this wait the clock could move first, and Close would find no claimed group to wait
  // for. Only part 0 of 2 is sent, so the probe group stays incomplete and cannot hold Close up.
  while (store_->Add(ctx_, Key(5), m.meta, {0, m.parts[0]}).result != AddResult::kLate) {
    // Not closed yet: the part went into a group of its own; try again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The claim is not finished by its holder; its expiry alone must let Close return, and without
  // an error.
  clock_.Advance(kTTL);
  t.join();
  EXPECT_FALSE(closed);
}

}  // namespace
}  // namespace orveldaemon::messagechannel
