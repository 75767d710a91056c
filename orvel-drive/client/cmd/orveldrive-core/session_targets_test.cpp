/*
 * Checks that one cookie value reaches the store and every registered client, whichever comes
 * first, the update or the registration. The fixture owns the store, the targets under test and
 * fake clients that keep the last cookie they were given. StartAll registers the clients in
 * start-up order, tests then send updates built by Update, and Cookies reads all the holders back
 * in one list. A single client left behind therefore fails a comparison.
 */
#include "orvel-drive/client/cmd/orveldrive-core/session_targets.h"

#include <gtest/gtest.h>

namespace orveldrive::corecmd {
namespace {

struct FakeClient : CookieClient {
  void UpdateCookie(const std::string& c) override { cookie = c; }
  std::string cookie = "<none>";
};

struct FakeProxy : ProxyCookieClients {
  std::shared_ptr<CookieClient> APIClient() override { return api; }
  std::shared_ptr<FakeClient> api = std::make_shared<FakeClient>();
};

struct Fixture {
  Fixture() : store(std::make_shared<rpc::CookieStore>("old")), targets(store, 12, 34) {}

  // Registers every client the way start-up does.
  void StartAll() {
    targets.SetProxy(proxy);
    runtime->pull = pull;
    runtime->subscription = subscription;
    targets.SetRuntime(runtime);
    // The builder stores the cookie it is passed, so the final comparison shows what the targets
    // supplied at build time.
    targets.PlaceRuntimeClient(&CoreRuntimeClients::heartbeat, [&](const std::string& cookie) {
      heartbeat->cookie = cookie;
      return heartbeat;
    });
    targets.PlaceRuntimeClient(&CoreRuntimeClients::core_events, [&](const std::string& cookie) {
      events->cookie = cookie;
      return events;
    });
  }
  // Store first, then the four runtime clients and the proxy's client: six entries, which the
  // tests compare with six copies of the expected cookie.
  std::vector<std::string> Cookies() const {
    return {store->Get(), pull->cookie, subscription->cookie, heartbeat->cookie, events->cookie, proxy->api->cookie};
  }

  // Must stay declared before targets: members are initialised in declaration order, and targets
  // takes this pointer.
  std::shared_ptr<rpc::CookieStore> store;
  CookieTargets targets;
  std::shared_ptr<FakeProxy> proxy = std::make_shared<FakeProxy>();
  std::shared_ptr<CoreRuntimeClients> runtime = std::make_shared<CoreRuntimeClients>();
  std::shared_ptr<FakeClient> pull = std::make_shared<FakeClient>();
  std::shared_ptr<FakeClient> subscription = std::make_shared<FakeClient>();
  std::shared_ptr<FakeClient> heartbeat = std::make_shared<FakeClient>();
  std::shared_ptr<FakeClient> events = std::make_shared<FakeClient>();
};

// An absent argument leaves its Has flag untouched, which keeps "not given" apart from an empty
// cookie or an id of 0.
rpc::SessionUpdate Update(std::optional<std::string> cookie, std::optional<int64_t> user, std::optional<int64_t> account) {
  rpc::SessionUpdate u;
  if (cookie) {
    u.HasCookie = true;
    u.Cookie = *cookie;
  }
  if (user) {
    u.HasUserID = true;
    u.UserID = *user;
  }
  if (account) {
    u.HasAccountID = true;
    u.AccountID = *account;
  }
  return u;
}

TEST(CookieTargetsTest, RegisteringClientsHandsThemTheCurrentCookie) {
  Fixture f;
  f.StartAll();
  EXPECT_EQ(f.Cookies(), std::vector<std::string>(6, "old"));
}

// Start-up steps place their clients one after another; a later step
// must not drop an earlier one's client.
TEST(CookieTargetsTest, PlacedClientsSurviveLaterSteps) {
  Fixture f;
  f.targets.EnsureRuntime();
  f.targets.PlaceRuntimeClient(&CoreRuntimeClients::subscription, [&](const std::string&) { return f.subscription; });
  f.targets.EnsureRuntime();
  f.targets.PlaceRuntimeClient(&CoreRuntimeClients::heartbeat, [&](const std::string&) { return f.heartbeat; });
  f.targets.UpdateSession(Update("new", std::nullopt, std::nullopt));
  EXPECT_EQ(f.subscription->cookie, "new");
  EXPECT_EQ(f.heartbeat->cookie, "new");
}

TEST(CookieTargetsTest, SameIdentityReachesEveryClient) {
  Fixture f;
  f.StartAll();
  rpc::SessionUpdateResult r = f.targets.UpdateSession(Update("new", 12, std::nullopt));
  EXPECT_TRUE(r.Ok);
  EXPECT_FALSE(r.RestartRequired);
  EXPECT_EQ(r.Reason, "");
  EXPECT_EQ(f.Cookies(), std::vector<std::string>(6, "new"));
  // An empty cookie given is a cookie.
  f.targets.UpdateSession(Update("", std::nullopt, std::nullopt));
  EXPECT_EQ(f.Cookies(), std::vector<std::string>(6, ""));
}

TEST(CookieTargetsTest, OtherIdentityNeedsRestartAndChangesNothing) {
  Fixture f;
  f.StartAll();
  // Against the boot identity 12/34 these differ in the account alone, in the user alone, and in
  // an account given as 0, which counts as another account rather than as none.
  for (auto u : {Update("new", 12, 35), Update("new", 13, std::nullopt), Update("new", std::nullopt, 0)}) {
    rpc::SessionUpdateResult r = f.targets.UpdateSession(u);
    EXPECT_TRUE(r.Ok);
    EXPECT_TRUE(r.RestartRequired);
    EXPECT_EQ(r.Reason, "account_changed");
    EXPECT_EQ(f.Cookies(), std::vector<std::string>(6, "old"));
  }
  // The matching identity without a cookie asks for no restart and must not overwrite the stored
  // cookie with an empty one.
  rpc::SessionUpdateResult none = f.targets.UpdateSession(Update(std::nullopt, 12, 34));
  EXPECT_FALSE(none.RestartRequired);
  EXPECT_EQ(f.Cookies(), std::vector<std::string>(6, "old"));
}

TEST(CookieTargetsTest, UpdateBeforeClientsExistReachesThemWhenBuilt) {
  Fixture f;
  // As in core-only mode or early start-up: only the store.
  f.targets.UpdateSession(Update("early", std::nullopt, std::nullopt));
  EXPECT_EQ(f.store->Get(), "early");
  EXPECT_EQ(f.proxy->api->cookie, "<none>");
  f.StartAll();
  EXPECT_EQ(f.Cookies(), std::vector<std::string>(6, "early"));
}

}  // namespace
}  // namespace orveldrive::corecmd
