/*
 * Checks the resolver's caching, shared fetches, generations and path answers against a scripted
 * rule source, and at the end through the real client and a fake backend server. The fixture gives
 * each case its own source and resolver, so call counts and generations start afresh. The cases on
 * shared fetches keep a fixed order: Hold before the callers start, WaitEntered once a call has
 * reached the source, FetchWaiters until both callers wait, then Release. A base::Error converts
 * to true when it holds a failure, so ASSERT_FALSE around a call means that it succeeded.
 */
#include "orvel-drive/client/proxy/resolver/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/task.h"
#include "orvel-drive/client/proxy/apiclient/client.h"
#include "testing/fake_backend/fake_backend.h"

namespace orveldrive::resolver {
namespace {

using apiclient::RuleSetResult;
using apiclient::ViewRuleDTO;

// A rule-set source that counts its calls per business line, fails while
// told to and, when held, waits (as a network call does, until its context
// ends) for Release.
class CountingAPI final : public APIClient {
 public:
  base::Result<RuleSetResult> GetActiveRule(const base::Context& ctx, const std::string& line) override {
    std::shared_ptr<base::DoneSignal> hold;
    {
      std::lock_guard lock(mu_);
      // Counted before the call can block or fail, so Calls includes held and failed fetches.
      ++calls_[line];
      // Copied under the lock but waited on outside it: Release needs the same mutex and could not
      // run while a held call kept it.
      hold = hold_;
    }
    // Comes after the copy of hold_, so a test that has passed WaitEntered can call Release and be
    // sure it reaches this call.
    entered_.Notify();
    if (hold) {
      if (base::Error err = hold->Wait(ctx)) return err;
    }
    std::lock_guard lock(mu_);
    // Read after the wait, so a Fail or Set made while the call is held still decides its result.
    if (fail_) return fail_;
    RuleSetResult r;
    r.BusinessLine = line;
    // A business line without a set gives a successful, empty rule set and not an error.
    if (auto it = sets_.find(line); it != sets_.end()) r.Rules = it->second;
    return r;
  }

  void Set(const std::string& line, std::vector<ViewRuleDTO> rules) {
    std::lock_guard lock(mu_);
    sets_[line] = std::move(rules);
  }
  void Fail(base::Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }
  // Affects calls that start from now on; one already past its copy of hold_ is not stopped.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = std::make_shared<base::DoneSignal>();
  }
  // Moves the signal out, so later calls run straight through, and fires it after unlocking.
  // Without an earlier Hold it does nothing.
  void Release() {
    std::shared_ptr<base::DoneSignal> h;
    {
      std::lock_guard lock(mu_);
      h = std::move(hold_);
    }
    if (h) h->Fire();
  }
  // A failed ASSERT leaves only this helper; the calling test goes on.
  void WaitEntered() { ASSERT_FALSE(entered_.Wait(base::Context::Background())); }
  int Calls(const std::string& line) {
    std::lock_guard lock(mu_);
    return calls_[line];
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<ViewRuleDTO>> sets_;
  std::map<std::string, int> calls_;
  base::Error fail_;
  std::shared_ptr<base::DoneSignal> hold_;
  base::WakeSignal entered_;
};

// From is the logical side and To the physical one: ("docs", "store") maps docs/a to store/a. The
// ID comes from From alone, so two rules with the same From and another To share an ID, and a
// refresh has to notice the change in the rest of the rule.
ViewRuleDTO RewriteDTO(std::string from, std::string to, int32_t priority = 0) {
  ViewRuleDTO d;
  d.ID = "rw-" + from;
  d.Enabled = true;
  d.Type = viewrule::kRulePrefixRewrite;
  d.Priority = priority;
  d.Action.From = std::move(from);
  d.Action.To = std::move(to);
  return d;
}
ViewRuleDTO HideDTO(std::string glob) {
  ViewRuleDTO d;
  d.ID = "hide-" + glob;
  d.Enabled = true;
  d.Type = viewrule::kRuleHide;
  d.Match.LogicalPath = std::move(glob);
  return d;
}
// The prefix follows from the id, so two calls with the same arguments give equal routes, which
// RefreshNodeAttributesWithSnapshot requires.
VolumeRoute Route(int64_t id, std::string line = "drive") { return {id, 100, std::move(line), "vol" + std::to_string(id)}; }
std::shared_ptr<const Attributes> Attrs(Attributes a) { return std::make_shared<const Attributes>(std::move(a)); }

class ResolverTest : public ::testing::Test {
 protected:
  base::Context bg_ = base::Context::Background();
  std::shared_ptr<CountingAPI> api_ = std::make_shared<CountingAPI>();
  // Declared after api_, because members are initialized in order of declaration and this one
  // takes a copy of that pointer.
  Resolver r_{api_, viewrule::Scope::kLocal};
};

TEST_F(ResolverTest, OneFetchPerBusinessLineWhileItHasVolumes) {
  api_->Set("drive", {RewriteDTO("docs", "store")});
  ASSERT_FALSE(r_.BootstrapWithNodeAttributes(bg_, Route(1), nullptr));
  ASSERT_FALSE(r_.BootstrapWithNodeAttributes(bg_, Route(2), nullptr));
  // The second bootstrap was answered from the cache.
  EXPECT_EQ(api_->Calls("drive"), 1);
  EXPECT_EQ(r_.LogicalToPhysical(2, "docs/a"), "store/a");
  EXPECT_EQ(r_.PhysicalToLogical(1, "store/a"), "docs/a");
  r_.Remove(1);
  // The removed volume has no State, although the rules it used are still cached for volume 2.
  EXPECT_EQ(r_.LogicalToPhysical(1, "docs/a"), std::nullopt);
  ASSERT_FALSE(r_.BootstrapWithNodeAttributes(bg_, Route(3), nullptr));
  EXPECT_EQ(api_->Calls("drive"), 1);  // the cache stayed
  r_.Remove(2);
  r_.Remove(3);
  r_.Remove(3);  // again: nothing
  ASSERT_FALSE(r_.BootstrapWithNodeAttributes(bg_, Route(4), nullptr));
  EXPECT_EQ(api_->Calls("drive"), 2);  // dropped with the last volume
}

TEST_F(ResolverTest, ConcurrentBootstrapsOfOneBusinessLineFetchOnce) {
  // Without the hold, the first fetch could finish before the second caller arrived, and a cache
  // hit would pass for a shared fetch.
  api_->Hold();
  auto a = std::async(std::launch::async, [&] { return r_.BootstrapWithNodeAttributes(bg_, Route(1), nullptr); });
  auto b = std::async(std::launch::async, [&] { return r_.BootstrapWithNodeAttributes(bg_, Route(2), nullptr); });
  api_->WaitEntered();
  while (r_.FetchWaiters("drive") < 2) std::this_thread::sleep_for(base::milliseconds(1));
  api_->Release();
  EXPECT_FALSE(a.get());
  EXPECT_FALSE(b.get());
  EXPECT_EQ(api_->Calls("drive"), 1);
  // The rules are shared, but each publication takes its own number from the counter.
  EXPECT_NE(r_.EffectiveTreeSnapshotGeneration(1), r_.EffectiveTreeSnapshotGeneration(2));
}

// The shared fetch does not run under the context of the caller that
// started it: cancelling that caller leaves the fetch to the others.
TEST_F(ResolverTest, FirstCallerCancelledDoesNotFailTheSharedFetch) {
  api_->Set("drive", {RewriteDTO("docs", "store")});
  api_->Hold();
  auto [ctx, cancel] = base::WithCancel(bg_);
  auto first = std::async(std::launch::async, [&, c = ctx] { return r_.BootstrapWithNodeAttributes(c, Route(1), nullptr); });
  // The second caller starts only after this, so the fetch is certain to have been started by the
  // first.
  api_->WaitEntered();
  auto second = std::async(std::launch::async, [&] { return r_.BootstrapWithNodeAttributes(bg_, Route(2), nullptr); });
  while (r_.FetchWaiters("drive") < 2) std::this_thread::sleep_for(base::milliseconds(1));
  cancel();
  // The source is still held here, so get() returns early only because cancelling ends the
  // caller's own wait.
  EXPECT_TRUE(base::Is(first.get(), base::Canceled));
  api_->Release();
  EXPECT_FALSE(second.get());
  EXPECT_EQ(api_->Calls("drive"), 1);
  EXPECT_EQ(r_.LogicalToPhysical(2, "docs/x"), "store/x");
  // The cancelled bootstrap returned before publishing, so volume 1 has no State even though the
  // fetch went on to succeed.
  EXPECT_EQ(r_.LogicalToPhysical(1, "docs/x"), std::nullopt);
}

TEST_F(ResolverTest, FailedFetchChangesNothing) {
  const base::Error kDown = base::NewError("backend down");
  api_->Fail(kDown);
  EXPECT_EQ(r_.BootstrapWithNodeAttributes(bg_, Route(1), nullptr), kDown);
  EXPECT_EQ(r_.CheckAccess(1, "a"), std::nullopt);
  // An empty error converts to false, which makes the source answer again.
  api_->Fail({});
  api_->Set("drive", {RewriteDTO("a", "b")});
  ASSERT_FALSE(r_.BootstrapWithNodeAttributes(bg_, Route(1), nullptr));
  EXPECT_EQ(api_->Calls("drive"), 2);  // the failure was not cached
  const auto gen = r_.EffectiveTreeSnapshotGeneration(1);
  // The rules change together with the failure: had the refresh let them through, a/x would map to
  // c/x below.
  api_->Fail(kDown);
  api_->Set("drive", {RewriteDTO("a", "c")});
  EXPECT_EQ(r_.RefreshBusinessLine(bg_, "drive"), kDown);
  EXPECT_EQ(r_.LogicalToPhysical(1, "a/x"), "b/x");
  EXPECT_EQ(r_.EffectiveTreeSnapshotGeneration(1), gen);
}

TEST_F(ResolverTest, RuleRefreshGenerations) {
  api_->Set("drive", {RewriteDTO("docs", "store", 1), HideDTO("tmp/**")});
  api_->Set("other", {});
  ASSERT_FALSE(r_.BootstrapWithNodeAttributes(bg_, Route(1), nullptr));
  ASSERT_FALSE(r_.BootstrapWithNodeAttributes(bg_, Route(2), nullptr));
  ASSERT_FALSE(r_.BootstrapWithNodeAttributes(bg_, Route(3, "other"), nullptr));
  // In this fresh resolver the three bootstraps take generations 1, 2 and 3.
  const uint64_t g1 = *r_.EffectiveTreeSnapshotGeneration(1), g2 = *r_.EffectiveTreeSnapshotGeneration(2),
                 g3 = *r_.EffectiveTreeSnapshotGeneration(3);
  EXPECT_TRUE(g1 < g2 && g2 < g3);

  // Brings the same rules in a newly built list. They are equal by value, so nothing is published.
  ASSERT_FALSE(r_.RefreshBusinessLine(bg_, "drive"));
  EXPECT_EQ(r_.EffectiveTreeSnapshotGeneration(1), g1);
  EXPECT_EQ(r_.EffectiveTreeSnapshotGeneration(2), g2);

  // Only the priority differs and docs still maps to store, but the comparison covers whole rules
  // and not their effect, so both volumes of the line are published again.
  api_->Set("drive", {RewriteDTO("docs", "store", 2), HideDTO("tmp/**")});
  ASSERT_FALSE(r_.RefreshBusinessLine(bg_, "drive"));
  const uint64_t n1 = *r_.EffectiveTreeSnapshotGeneration(1), n2 = *r_.EffectiveTreeSnapshotGeneration(2);
  // Compared with g3, the highest number given out so far; the volume of the other business line
  // keeps it.
  EXPECT_GT(n1, g3);
  EXPECT_GT(n2, g3);
  EXPECT_NE(n1, n2);
  EXPECT_EQ(r_.EffectiveTreeSnapshotGeneration(3), g3);

  // A refresh of a business line no volume uses fills the cache.
  api_->Set("new", {RewriteDTO("x", "y")});
  ASSERT_FALSE(r_.RefreshBusinessLine(bg_, "new"));
  ASSERT_FALSE(r_.BootstrapWithNodeAttributes(bg_, Route(9, "new"), nullptr));
  // The one call is the refresh; the bootstrap after it found the rules in the cache.
  EXPECT_EQ(api_->Calls("new"), 1);
  EXPECT_EQ(r_.LogicalToPhysical(9, "x/z"), "y/z");
  // A bootstrap always takes a new generation.
  ASSERT_FALSE(r_.BootstrapWithNodeAttributes(bg_, Route(9, "new"), nullptr));
  // The rules and attributes are the same as before, but a bootstrap publishes without comparing.
  EXPECT_GT(*r_.EffectiveTreeSnapshotGeneration(9), n2);
}

TEST_F(ResolverTest, AttributeRefresh) {
  // No rule set was registered, so the rules are empty and the attributes alone shape the answers.
  ASSERT_FALSE(r_.BootstrapWithNodeAttributes(bg_, Route(1), Attrs({{"a", {{"k", "v"}}}})));
  const uint64_t g = *r_.EffectiveTreeSnapshotGeneration(1);
  // An equal map in a separate allocation: the comparison is by content, so the generation stays.
  ASSERT_FALSE(r_.RefreshNodeAttributesWithSnapshot(Route(1), Attrs({{"a", {{"k", "v"}}}})));
  EXPECT_EQ(r_.EffectiveTreeSnapshotGeneration(1), g);

  ASSERT_FALSE(r_.RefreshNodeAttributesWithSnapshot(Route(1), Attrs({{"a", {{"k", "v"}, {"hidden", "true"}}}})));
  EXPECT_GT(*r_.EffectiveTreeSnapshotGeneration(1), g);
  // The attribute sits on "a", and the path below it is hidden as well.
  EXPECT_TRUE(r_.CheckAccess(1, "a/b")->Hidden);

  // The volume was remounted under another prefix meanwhile.
  VolumeRoute moved = Route(1);
  // Only the prefix differs; the volume id and business line still match, which shows that the
  // whole route is compared.
  moved.PrefixPath = "elsewhere";
  const uint64_t g2 = *r_.EffectiveTreeSnapshotGeneration(1);
  EXPECT_EQ(r_.RefreshNodeAttributesWithSnapshot(moved, nullptr), ErrRouteChanged);
  EXPECT_TRUE(r_.CheckAccess(1, "a/b")->Hidden);
  EXPECT_EQ(r_.EffectiveTreeSnapshotGeneration(1), g2);
  // A volume without a State gives the same error as one with another route.
  EXPECT_EQ(r_.RefreshNodeAttributesWithSnapshot(Route(5), nullptr), ErrRouteChanged);
  EXPECT_EQ(ErrRouteChanged.text(), "resolver route changed during refresh");

  // An absent snapshot is an empty one.
  ASSERT_FALSE(r_.RefreshNodeAttributesWithSnapshot(Route(1), nullptr));
  EXPECT_FALSE(r_.CheckAccess(1, "a/b")->Hidden);
}

TEST_F(ResolverTest, AccessDecisionsAndPhysicalKeys) {
  api_->Set("drive", {RewriteDTO("docs", "store")});
  ASSERT_FALSE(r_.BootstrapWithNodeAttributes(
      bg_, Route(1),
      Attrs({{"secret", {{"hidden", "1"}}},
             {"ro", {{"readonly", "true"}}},
             {"repo", {{"git_dir", "{}"}}},
             {"docs/x.bin", {{"zorb_key_override", "\"/k/x.bin/\""}}}})));
  // The wanted decisions are filled by position: Hidden, Readonly, ZorbKeyOverride, GitRoot. The
  // override above is stored with quotes and outer slashes, and the decision carries plain
  // k/x.bin.
  struct {
    const char* path;
    AccessDecision want;
  } cases[] = {
      {"secret/deep/file", {true, false, "", ""}},
      {"ro/a", {false, true, "", ""}},
      {"repo/src/main.c", {false, false, "", "repo"}},
      {"repo", {false, false, "", "repo"}},
      {"docs/x.bin", {false, false, "k/x.bin", ""}},
      {"plain", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(r_.CheckAccess(1, c.path), c.want) << c.path;
  EXPECT_EQ(r_.CheckAccess(2, "plain"), std::nullopt);

  // The path asked for below has no override of its own, so the answer k/x.bin can come only from
  // the decision passed in.
  AccessDecision with_override{.ZorbKeyOverride = "k/x.bin"};
  EXPECT_EQ(r_.PhysicalKeyForAccess(1, "docs/other", &with_override), "k/x.bin");
  EXPECT_EQ(r_.PhysicalKeyForAccess(1, "docs/other", nullptr), "store/other");
  // An empty override counts as none, so the rule mapping applies just as it does for a null
  // decision.
  AccessDecision plain;
  EXPECT_EQ(r_.PhysicalKeyForAccess(1, "docs/other", &plain), "store/other");
  EXPECT_EQ(r_.PhysicalKeyForAccess(2, "docs/other", nullptr), std::nullopt);
  EXPECT_EQ(r_.LogicalDirToPrefixes(1, ""), std::vector<std::string>{"store"});
  // The entries go in with physical paths. store/a comes back as docs/a, and secret/x is left out
  // because its parent is hidden, so one entry remains.
  auto listed = r_.ApplyOverlay(1, {viewrule::Entry{.Path = "store/a"}, viewrule::Entry{.Path = "secret/x"}});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Path, "docs/a");
  // nullopt tells a volume without a State from one whose listing is empty.
  EXPECT_EQ(r_.ApplyOverlay(2, {}), std::nullopt);
}

TEST_F(ResolverTest, GitRootQueries) {
  api_->Set("drive", {HideDTO("hidden/**")});
  // The keys cover a nested root, one with outer slashes, one hidden by a rule, one with an empty
  // git_dir, which still counts because only its presence matters, and a node without git_dir,
  // which does not.
  ASSERT_FALSE(r_.BootstrapWithNodeAttributes(bg_, Route(2),
                                              Attrs({{"a/b", {{"git_dir", "cfg-ab"}}},
                                                     {"/a/c/d/", {{"git_dir", "cfg-acd"}}},
                                                     {"hidden/g", {{"git_dir", "cfg-h"}}},
                                                     {"ax", {{"git_dir", ""}}},
                                                     {"a/c", {{"other", "x"}}}})));
  // Volume 1 comes second, so the order by volume checked below cannot be mere bootstrap order.
  ASSERT_FALSE(r_.BootstrapWithNodeAttributes(bg_, Route(1), Attrs({{"z", {{"git_dir", "cfg-z"}}}})));
  EXPECT_EQ(r_.GitRootsUnder(2, ""), (std::vector<std::string>{"a/b", "a/c/d", "ax"}));
  // The argument is trimmed to "a". "ax" starts with it too but is left out, as no slash follows.
  EXPECT_EQ(r_.GitRootsUnder(2, "/a/"), (std::vector<std::string>{"a/b", "a/c/d"}));
  EXPECT_EQ(r_.GitRootsUnder(2, "a/b"), (std::vector<std::string>{"a/b"}));
  EXPECT_EQ(r_.GitRootsUnder(3, ""), std::nullopt);

  using viewrule::Entry;
  // a/c is no root itself; it is listed as a directory because it leads to a/c/d.
  EXPECT_EQ(r_.GitRootChildren(2, "a"), (std::vector<Entry>{Entry{.Path = "a/b", .Type = viewrule::kEntryGitRoot},
                                                            Entry{.Path = "a/c", .Type = viewrule::kEntryDirectory}}));
  EXPECT_EQ(r_.GitRootChildren(2, ""), (std::vector<Entry>{Entry{.Path = "a", .Type = viewrule::kEntryDirectory},
                                                           Entry{.Path = "ax", .Type = viewrule::kEntryGitRoot}}));
  // A root with no others below it gives an empty list and not nullopt, for the volume does have a
  // State.
  EXPECT_EQ(r_.GitRootChildren(2, "a/b"), std::vector<Entry>{});
  EXPECT_EQ(r_.GitRootChildren(3, "a"), std::nullopt);

  // Here the keys appear as stored: "/a/c/d/" keeps its slashes and sorts first in volume 2, since
  // a slash comes before the letters, and the hidden root is included.
  EXPECT_EQ(r_.GitRoots(), (std::vector<GitRoot>{{1, "z"}, {2, "/a/c/d/"}, {2, "a/b"}, {2, "ax"}, {2, "hidden/g"}}));
  auto bindings = GitBindings(&r_);
  ASSERT_EQ(bindings.size(), 5u);
  EXPECT_EQ(bindings[1], (GitBinding{2, "/a/c/d/", "cfg-acd"}));
  EXPECT_TRUE(GitRoots(nullptr).empty());
  EXPECT_TRUE(GitBindings(nullptr).empty());
}

TEST(ResolverConvertTest, ServerRulesBecomeEngineRules) {
  EXPECT_TRUE(ToViewRules(nullptr).empty());
  RuleSetResult set;
  ViewRuleDTO d = RewriteDTO("a", "b", 7);
  // Each match field has a value of its own, so two fields swapped in the conversion would show.
  d.Match = {"p/**", "l/**", {"f"}, {"d"}, {".e"}};
  d.Action.Visible = false;
  d.Action.Mode = "m";
  // 9 is no known scope and has to arrive as kNone, in its place at the end.
  d.ExcludeScopes = {1, 2, 3, 9};
  set.Rules = {d, HideDTO("x")};
  auto rules = ToViewRules(&set);
  ASSERT_EQ(rules.size(), 2u);
  viewrule::ViewRule want;
  want.ID = "rw-a";
  want.Enabled = true;
  want.Priority = 7;
  want.Type = viewrule::kRulePrefixRewrite;
  want.Match = {"p/**", "l/**", {"f"}, {"d"}, {".e"}};
  want.Action = {"a", "b", false, "m"};
  want.ExcludeScopes = {viewrule::Scope::kCloud, viewrule::Scope::kWeb, viewrule::Scope::kLocal,
                        viewrule::Scope::kNone};
  EXPECT_EQ(rules[0], want);
  EXPECT_EQ(rules[1].Match.LogicalPath, "x");
}

// Queries overlapping refreshes answer wholly from one state.
TEST_F(ResolverTest, ConcurrentQueriesAndRefreshes) {
  api_->Set("drive", {RewriteDTO("a", "x")});
  ASSERT_FALSE(r_.BootstrapWithNodeAttributes(bg_, Route(1), nullptr));
  std::atomic<bool> stop{false}, bad{false};
  base::TaskGroup group(bg_);
  group.Go([&](const base::Context& ctx) {
    for (int i = 0; i < 200; ++i) {
      // From the second round on, the target differs from the one before, so each refresh really
      // publishes a new State while the readers run.
      api_->Set("drive", {RewriteDTO("a", i % 2 ? "y" : "x")});
      if (base::Error err = r_.RefreshBusinessLine(ctx, "drive")) return err;
      if (base::Error err = r_.RefreshNodeAttributesWithSnapshot(
              Route(1), Attrs({{"h", {{"hidden", i % 2 ? "1" : "0"}}}}))) {
        return err;
      }
    }
    stop = true;
    return base::Error();
  });
  for (int t = 0; t < 3; ++t) {
    group.Go([&](const base::Context&) {
      while (!stop) {
        auto p = r_.LogicalToPhysical(1, "a/f");
        // A missing answer counts as bad too: a refresh replaces the State and must not leave the
        // volume without one in between.
        if (!p || (*p != "x/f" && *p != "y/f")) bad = true;
        (void)r_.CheckAccess(1, "h/x");
        (void)r_.GitRoots();
      }
      return base::Error();
    });
  }
  ASSERT_FALSE(group.Wait());
  // Read after Wait, when the writer and the three readers have ended.
  EXPECT_FALSE(bad.load());
}

// Through the real client against the fake gateway.
TEST(ResolverBackendTest, RulesFromTheGateway) {
  fake_backend::Server server;
  server.proxy().SetRuleSet("team", {{"business_line", "team"},
                                     {"rule_version", 2},
                                     {"rules",
                                      {{{"id", "r1"},
                                        {"enabled", true},
                                        {"priority", 1},
                                        {"type", 4},
                                        {"match", base::json::object()},
                                        {"action", {{"from", "docs"}, {"to", "store/docs"}}},
                                        {"exclude_scopes", {1}}}}}});
  auto client = apiclient::New(apiclient::Config{.BaseURL = server.BaseURL()});
  // Two resolvers over one client have separate rule caches, which is why two requests reach the
  // server below.
  Resolver local(APIFromClient(client), viewrule::Scope::kLocal);
  Resolver cloud(APIFromClient(client), viewrule::Scope::kCloud);
  ASSERT_FALSE(local.BootstrapWithNodeAttributes(base::Context::Background(), Route(1, "team"), nullptr));
  ASSERT_FALSE(cloud.BootstrapWithNodeAttributes(base::Context::Background(), Route(1, "team"), nullptr));
  // The rule excludes scope 1, which converts to kCloud, so it applies to this resolver; for the
  // cloud one the path maps to itself.
  EXPECT_EQ(local.LogicalToPhysical(1, "docs/a"), "store/docs/a");
  EXPECT_EQ(cloud.LogicalToPhysical(1, "docs/a"), "docs/a");  // excluded for the cloud
  auto reqs = server.Requests(fake_backend::kActiveRulePath);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].json->value("business_line", ""), "team");
}

}  // namespace
}  // namespace orveldrive::resolver
