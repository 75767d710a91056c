/*
 * Drives Manager with a counting fake issuer and a hand-moved clock, so that which call made a key
 * and when a credential falls due are both exact. A test puts routes, asks for a credential or a
 * refresh, and reads the outcome from the result, the stored routes, the captured log or what the
 * issuer recorded. Tests about overlap keep one order: Hold before the caller starts, WaitEntered
 * to know the issue is running, then the interfering step, then Release. The last two tests
 * differ: one goes through the real client to a fake server, the other mixes lookups, route
 * changes and refreshes on four tasks.
 */
#include "orvel-drive/client/proxy/volumemanager/volumemanager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/io.h"
#include "base/task.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/proxy/apiclient/client.h"
#include "orvel-drive/client/proxy/apiclient/errors.h"
#include "testing/fake_backend/fake_backend.h"

namespace orveldrive::volumemanager {
namespace {

using base::milliseconds;
using base::seconds;

using LogCapture = base::MemoryWriter;

// An issuer that counts its calls, hands out keys numbered by call, fails
// while told to and, when held, waits (as a network call does, until its
// context ends) for Release.
class FakeIssuer final : public UserStsIssuer {
 public:
  explicit FakeIssuer(base::Clock& clock) : clock_(clock) {}

  // n is fixed under the lock on entry, so keys follow arrival order: the first call gives AK1
  // even if a later one finishes before it.
  base::Result<apiclient::StsCredential> IssueUserSts(const base::Context& ctx,
                                                      const apiclient::IssueUserStsArgs& args) override {
    int n;
    std::shared_ptr<base::DoneSignal> hold;
    {
      std::lock_guard lock(mu_);
      n = ++calls_;
      args_ = args;
      // The copied pointer keeps the signal alive after Release has emptied hold_, and lets the
      // wait below run without mu_, which Release and calls() need.
      hold = hold_;
    }
    // Told before the wait, so WaitEntered returns while a held call is still in progress.
    entered_.Notify();
    if (hold) {
      if (base::Error err = hold->Wait(ctx)) return err;
    }
    std::lock_guard lock(mu_);
    // fail_ is read after the wait, so SetFail during a hold also decides the outcome of the held
    // call.
    if (fail_) return apiclient::MakeError(apiclient::ErrorInfo{.Code = 50001, .Message = "sts down"});
    // The lifetime counts one hour from the fake clock at the moment of return, so with the small
    // advances made here an issued credential stays outside the 60 s margin.
    return apiclient::StsCredential{"AK" + std::to_string(n), "secret" + std::to_string(n), "token",
                                    base::UnixMillis(clock_.Now()) + ttl_ms_, "bucket", "prefix/"};
  }

  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = std::make_shared<base::DoneSignal>();
  }
  // Moving hold_ out leaves it null, so calls that enter later pass straight through; without a
  // Hold before it this does nothing.
  void Release() {
    std::shared_ptr<base::DoneSignal> h;
    {
      std::lock_guard lock(mu_);
      h = std::move(hold_);
    }
    if (h) h->Fire();
  }
  // Waits for the next call to arrive.
  void WaitEntered() { ASSERT_FALSE(entered_.Wait(base::Context::Background())); }
  void SetFail(bool f) {
    std::lock_guard lock(mu_);
    fail_ = f;
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  apiclient::IssueUserStsArgs args() {
    std::lock_guard lock(mu_);
    return args_;
  }

 private:
  base::Clock& clock_;
  std::mutex mu_;
  int calls_ = 0;
  bool fail_ = false;
  int64_t ttl_ms_ = 3'600'000;
  apiclient::IssueUserStsArgs args_;
  std::shared_ptr<base::DoneSignal> hold_;
  base::WakeSignal entered_;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { logs::SetOutput(log_); }
  void TearDown() override { logs::SetOutput(nullptr); }

  // The issuer and the clock are the fixture's, so managers made in the same test share call
  // numbers and recorded arguments.
  std::unique_ptr<Manager> Make(int32_t scene = 1) {
    return std::make_unique<Manager>(Config{.DeviceID = "dev1",
                                            .Scene = scene,
                                            .UserIssuer = issuer_,
                                            .RefreshAheadMs = 60'000,
                                            .RefreshRetryBackoff = milliseconds(200),
                                            .Clock = &clock_});
  }
  // A route as the proxy mounts it: endpoint and region only, or a
  // credential expiring in `expires_in` when given.
  VolumeRuntime RouteOf(int64_t id, std::optional<base::Duration> expires_in = std::nullopt) {
    VolumeRuntime r;
    r.VolumeID = id;
    r.PrefixPath = "vol" + std::to_string(id);
    auto c = std::make_shared<Credential>();
    // The credential is non-null even without keys, because a refreshed copy must keep the
    // volume's own endpoint and region. ExpireAtMs then stays 0, which counts as expired.
    c->Endpoint = "ep-" + std::to_string(id);
    c->Region = "region-" + std::to_string(id);
    if (expires_in) {
      c->AccessKeyID = "OLD";
      c->ExpireAtMs = base::UnixMillis(clock_.Now() + *expires_in);
    }
    r.Credential = std::move(c);
    return r;
  }

  // Declared before issuer_, whose initializer binds a reference to it.
  base::FakeClock clock_;
  std::shared_ptr<FakeIssuer> issuer_ = std::make_shared<FakeIssuer>(clock_);
  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
};

// Route 1 has 90 s left, more than the 60 s margin, so it is served without an issue; route 2 has
// only 30 s left, so its lookup issues first.
TEST_F(ManagerTest, FreshCredentialIsServedAndADueOneRefreshed) {
  auto m = Make();
  m->PutRoute(RouteOf(1, seconds(90)));
  m->PutRoute(RouteOf(2, seconds(30)));
  auto c1 = m->Credential(base::Context::Background(), 1);
  ASSERT_TRUE(c1.ok());
  EXPECT_EQ((*c1)->AccessKeyID, "OLD");
  EXPECT_EQ(issuer_->calls(), 0);

  auto c2 = m->Credential(base::Context::Background(), 2);
  ASSERT_TRUE(c2.ok()) << c2.error().text();
  EXPECT_EQ(issuer_->calls(), 1);
  EXPECT_EQ((*c2)->AccessKeyID, "AK1");
  EXPECT_EQ((*c2)->Bucket, "bucket");
  EXPECT_EQ((*c2)->Prefix, "prefix/");
  EXPECT_EQ((*c2)->Endpoint, "ep-2");
  EXPECT_EQ((*c2)->Region, "region-2");
  EXPECT_EQ((*c2)->Generation, 1u);
  // Every route got the new credential, with its own endpoint.
  EXPECT_EQ(m->Route(1)->Credential->AccessKeyID, "AK1");
  EXPECT_EQ(m->Route(1)->CredentialEndpoint(), "ep-1");
  // The issue had no time to live of its own.
  EXPECT_EQ(issuer_->args().TTLSeconds, 0);
  // What was handed out before stays as it was.
  EXPECT_EQ((*c1)->AccessKeyID, "OLD");
}

// With 30 s left the credential is due but not expired, so one failed issue is enough to fall back
// on it: no second attempt, no pause, and no need to move the clock.
TEST_F(ManagerTest, FailingIssuerServesTheOldCredentialUntilItExpires) {
  issuer_->SetFail(true);
  auto m = Make();
  m->PutRoute(RouteOf(1, seconds(30)));
  auto c = m->Credential(base::Context::Background(), 1);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ((*c)->AccessKeyID, "OLD");
  EXPECT_EQ(issuer_->calls(), 1);
  EXPECT_NE(log_->Text().find("[volumemanager] user sts refresh failed code=50001 err=apiclient: code=50001"),
            std::string::npos)
      << log_->Text();
  // Routes and generations are left alone.
  EXPECT_EQ(m->Route(1)->Credential->Generation, 0u);
}

// An expiry 1 s in the past leaves nothing to fall back on, so a failed first issue leads to the
// pause and a second try. The lookup runs on another thread because it blocks until this one moves
// the clock.
TEST_F(ManagerTest, ExpiredCredentialFailsAfterTwoAttempts200msApart) {
  issuer_->SetFail(true);
  auto m = Make();
  m->PutRoute(RouteOf(7, -seconds(1)));
  auto f = std::async(std::launch::async, [&] { return m->Credential(base::Context::Background(), 7); });
  // Entering shows only that the first issue has begun; the timer wait after it shows that the
  // pause has too. Advancing earlier would move time before the timer was set, and 199 + 1 ms
  // would no longer span the pause.
  issuer_->WaitEntered();
  clock_.WaitForTimers(1);  // the pause before the second attempt
  EXPECT_EQ(issuer_->calls(), 1);
  clock_.Advance(milliseconds(199));
  EXPECT_EQ(issuer_->calls(), 1);
  clock_.Advance(milliseconds(1));
  auto c = f.get();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(apiclient::CodeOf(c.error()), 50001);
  EXPECT_EQ(issuer_->calls(), 2);
  EXPECT_NE(log_->Text().find("[volumemanager] credential unavailable volume_id=7 code=50001 err=apiclient: code=50001"),
            std::string::npos)
      << log_->Text();
}

// The clock is not advanced, so only cancel() can end the pause. The caller then gets the
// context's error rather than the issuer's 50001, and the second issue is not made.
TEST_F(ManagerTest, ContextEndingDuringThePauseGivesItsError) {
  issuer_->SetFail(true);
  auto m = Make();
  m->PutRoute(RouteOf(7));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto f = std::async(std::launch::async, [&, c = ctx] { return m->Credential(c, 7); });
  clock_.WaitForTimers(1);
  cancel();
  auto c = f.get();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(base::Is(c.error(), base::Canceled));
  EXPECT_EQ(issuer_->calls(), 1);
}

TEST_F(ManagerTest, ConcurrentCallersShareOneIssue) {
  auto m = Make();
  for (int i = 1; i <= 10; ++i) m->PutRoute(RouteOf(i));
  issuer_->Hold();
  std::vector<std::future<base::Result<std::shared_ptr<const Credential>>>> calls;
  for (int i = 1; i <= 10; ++i) {
    // i is captured by value; by reference the tasks would read the loop variable while it
    // changes.
    calls.push_back(std::async(std::launch::async, [&, i] { return m->Credential(base::Context::Background(), i); }));
  }
  // Entering proves only that one caller started the issue, so the loop below also waits for all
  // ten to join. Released earlier, late callers could find a published credential, and a count of
  // 1 would prove nothing about sharing.
  issuer_->WaitEntered();
  while (m->IssueWaiters() < 10) std::this_thread::sleep_for(milliseconds(1));
  issuer_->Release();
  for (int i = 1; i <= 10; ++i) {
    auto c = calls[i - 1].get();
    ASSERT_TRUE(c.ok()) << c.error().text();
    EXPECT_EQ((*c)->AccessKeyID, "AK1");
    EXPECT_EQ((*c)->SecretAccessKey, "secret1");
    EXPECT_EQ((*c)->Generation, 1u);
    EXPECT_EQ((*c)->Endpoint, "ep-" + std::to_string(i));
    EXPECT_EQ((*c)->Region, "region-" + std::to_string(i));
  }
  EXPECT_EQ(issuer_->calls(), 1);
}

// Route 2 arrives after the first issue began, so the refresh issues again and both routes end
// with AK2. Their generation is still 1: it counts published credentials, not issuer calls.
TEST_F(ManagerTest, RouteAddedDuringAnIssueCausesOneMoreIssue) {
  auto m = Make();
  m->PutRoute(RouteOf(1));
  issuer_->Hold();
  auto f = std::async(std::launch::async, [&] { return m->RefreshUserCredential(base::Context::Background()); });
  issuer_->WaitEntered();
  m->PutRoute(RouteOf(2));
  // Release also empties the hold, so the follow-up issue needs no second Release.
  issuer_->Release();
  ASSERT_FALSE(f.get());
  EXPECT_EQ(issuer_->calls(), 2);
  for (int64_t id : {1, 2}) {
    auto r = m->Route(id);
    ASSERT_TRUE(r && r->Credential);
    EXPECT_EQ(r->Credential->AccessKeyID, "AK2") << id;
    EXPECT_EQ(r->Credential->Generation, 1u) << id;
    EXPECT_EQ(r->CredentialEndpoint(), "ep-" + std::to_string(id));
  }
}

// The shared issue does not run under the context of the caller that
// started it: that caller giving up leaves the issue to the others.
TEST_F(ManagerTest, FirstCallerCancelledDoesNotFailTheSharedIssue) {
  auto m = Make();
  m->PutRoute(RouteOf(1));
  m->PutRoute(RouteOf(2));
  issuer_->Hold();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto first = std::async(std::launch::async, [&, c = ctx] { return m->Credential(c, 1); });
  issuer_->WaitEntered();
  cancel();
  // This has to return before Release: the issue is still held, so only the caller's own context
  // can have freed it. With this waiter gone, the count of 1 awaited below can only be the second
  // caller.
  auto r1 = first.get();
  ASSERT_FALSE(r1.ok());
  EXPECT_TRUE(base::Is(r1.error(), base::Canceled));
  auto second = std::async(std::launch::async, [&] { return m->Credential(base::Context::Background(), 2); });
  while (m->IssueWaiters() < 1) std::this_thread::sleep_for(milliseconds(1));
  issuer_->Release();
  auto r2 = second.get();
  ASSERT_TRUE(r2.ok()) << r2.error().text();
  EXPECT_EQ((*r2)->AccessKeyID, "AK1");
  // A total of one call shows that the second caller joined the issue the cancelled one had
  // started.
  EXPECT_EQ(issuer_->calls(), 1);
}

TEST_F(ManagerTest, NoRoutesNoIssueAndMissingRoutes) {
  auto m = Make();
  EXPECT_FALSE(m->RefreshUserCredential(base::Context::Background()));
  EXPECT_EQ(issuer_->calls(), 0);
  EXPECT_EQ(m->Credential(base::Context::Background(), 5).error(), ErrNoRoute);
  EXPECT_EQ(ErrNoRoute.text(), "volumemanager: no route for volume");

  // A route removed while its credential was being refreshed.
  m->PutRoute(RouteOf(5));
  // Route 6 stays when route 5 is removed, so there is still a route to publish to. Call 1 began
  // with a set of routes that has since changed, and the follow-up call gives route 6 its AK2.
  m->PutRoute(RouteOf(6));
  issuer_->Hold();
  auto f = std::async(std::launch::async, [&] { return m->Credential(base::Context::Background(), 5); });
  issuer_->WaitEntered();
  m->RemoveRoute(5);
  issuer_->Release();
  EXPECT_EQ(f.get().error(), ErrNoRoute);
  EXPECT_EQ(m->Route(5), nullptr);
  EXPECT_EQ(m->Route(6)->Credential->AccessKeyID, "AK2");

  // UserIssuer stays null. The route is put first because a refresh without routes makes no issue.
  Manager none(Config{.DeviceID = "d"});
  none.PutRoute(RouteOf(1));
  EXPECT_EQ(none.RefreshUserCredential(base::Context::Background()).text(),
            "volumemanager: user STS issuer unavailable");
}

// issuer_ outlives both managers and keeps the last call's arguments, so each round must make its
// own refresh before they are compared.
TEST_F(ManagerTest, AuthorInBothScenes) {
  for (auto [scene, want] : {std::pair{1, "device-dev1"}, std::pair{2, "cloud-dev1"}}) {
    auto m = Make(scene);
    EXPECT_EQ(m->Author(), want);
    m->PutRoute(RouteOf(1));
    ASSERT_FALSE(m->RefreshUserCredential(base::Context::Background()));
    EXPECT_EQ(issuer_->args().Author, want);
    EXPECT_EQ(issuer_->args().Scene, scene);
  }
}

// Against the fake gateway through the real client.
TEST_F(ManagerTest, IssuesThroughTheBackendClient) {
  fake_backend::Server server;
  auto client = apiclient::New(apiclient::Config{.BaseURL = server.BaseURL()});
  // Clock is left null, so this manager runs on the system clock and not the fixture's. Route 3
  // has no keys, which sends the first lookup to the server.
  Manager m(Config{.DeviceID = "dev9", .Scene = 1, .UserIssuer = IssuerFromClient(client)});
  m.PutRoute(RouteOf(3));
  auto c = m.Credential(base::Context::Background(), 3);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ((*c)->AccessKeyID, "AKFAKE1");
  EXPECT_EQ((*c)->Bucket, "orvel-drive-test");
  EXPECT_EQ((*c)->Endpoint, "ep-3");
  auto reqs = server.Requests(fake_backend::kIssueUserStsPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].json->value("author", ""), "device-dev9");
}

// Ids run from 0 to 5 but only 0 to 3 start with routes, so lookups also meet missing volumes and
// ErrNoRoute is an accepted answer. Tasks record trouble in an atomic flag, which is checked once
// all have ended.
TEST_F(ManagerTest, ConcurrentCredentialRoutesAndRefreshes) {
  auto m = Make();
  for (int i = 0; i < 4; ++i) m->PutRoute(RouteOf(i));
  std::atomic<bool> bad{false};
  base::TaskGroup group(base::Context::Background());
  for (int t = 0; t < 4; ++t) {
    group.Go([&, t](const base::Context& ctx) {
      for (int i = 0; i < 200; ++i) {
        // Adding t makes the tasks work on different ids at the same i: at i = 6 task 0 puts route
        // 0 and task 1 puts route 1.
        const int64_t id = (t + i) % 6;
        switch (i % 4) {
          case 0:
          case 1: {
            auto c = m->Credential(ctx, id);
            // A route put again right after the refresh may still hold only
            // its endpoint; an issued copy always carries issued keys.
            if (c.ok() && ((*c)->Endpoint != "ep-" + std::to_string(id) ||
                           ((*c)->Generation > 0) != (*c)->AccessKeyID.starts_with("AK"))) {
              bad = true;
            }
            if (!c.ok() && c.error() != ErrNoRoute) bad = true;
            break;
          }
          case 2:
            // Here i % 8 is either 2 or 6, so removals and puts alternate: i = 2 removes, i = 6
            // puts, i = 10 removes.
            if (i % 8 == 2) {
              m->RemoveRoute(id);
            } else {
              m->PutRoute(RouteOf(id));
            }
            break;
          default:
            // A refresh has to succeed even when routes change during its issue.
            if (base::Error err = m->RefreshUserCredential(ctx)) bad = true;
        }
      }
      return base::Error();
    });
  }
  ASSERT_FALSE(group.Wait());
  EXPECT_FALSE(bad.load());
}

}  // namespace
}  // namespace orveldrive::volumemanager
