/*
 * Tests the access policy by comparing whole decisions for lists of paths. With builds a policy
 * for one runtime and scope, and ExpectDecisions checks each path against it as a read and as a
 * write. The last test replaces the policy of a shared store while several threads take decisions
 * from it.
 */
#include "orvel-drive/client/proxy/accesspolicy/accesspolicy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orveldrive::accesspolicy {
namespace {

constexpr Decision kFull{};
constexpr Decision kRO{false, true};
constexpr Decision kHid{true, false};

struct Case {
  const char* path;
  Decision want;
};

// Both values of write must give the same decision, because refusing a write on a read-only path
// is left to the caller.
void ExpectDecisions(const Policy& p, const volumemanager::VolumeRuntime* route, std::initializer_list<Case> cases,
                     const char* what) {
  for (const auto& c : cases) {
    for (bool write : {false, true}) {
      EXPECT_EQ(Decide(&p, route, c.path, write), c.want) << what << ": " << c.path << " write=" << write;
    }
  }
}

Policy With(Runtime rt, Scope scope, std::vector<std::string> writable, std::vector<std::string> readonly,
            std::vector<std::string> allow = {}, std::vector<std::string> hidden = {}) {
  Policy p = New(rt);
  p.Scope = scope;
  p.WritableRoots = std::move(writable);
  p.ReadonlyRoots = std::move(readonly);
  p.AllowRoots = std::move(allow);
  p.HiddenRoots = std::move(hidden);
  return p;
}

TEST(AccessPolicyTest, AbsentAndEmptyPoliciesAllowEverything) {
  // The list includes the trash folder and "shared", which the local policy hides, so the test
  // would notice if a null policy fell back to the local defaults instead of an empty one.
  for (const char* path : {"", "a/b", ".orvel_trash/x", "shared"}) {
    EXPECT_EQ(Decide(static_cast<const Store*>(nullptr), nullptr, path, true), kFull);
    EXPECT_EQ(Decide(static_cast<const Policy*>(nullptr), nullptr, path, true), kFull);
    Store empty(nullptr);
    EXPECT_EQ(empty.Decide(nullptr, path, true), kFull) << path;
    ASSERT_NE(empty.Current(), nullptr);
    EXPECT_EQ(*empty.Current(), Policy{});
  }
}

TEST(AccessPolicyTest, RuntimeAndHiddenRoots) {
  // Near misses show that names match by whole segments: "sharedx" is not below "shared", and
  // ".orvel_trashcan" is no trash folder although ".orvel_trash_2024" is.
  ExpectDecisions(ForLocal(), nullptr,
                  {{".orvel_trash", kHid},
                   {"/.orvel_trash/x", kHid},
                   {".orvel_trash_2024/x", kHid},
                   {".orvel_trashcan", kFull},
                   {"shared", kHid},
                   {"/shared/a/", kHid},
                   {"sharedx", kFull},
                   {"docs", kFull}},
                  "local");
  // The trash folder is hidden only on the desktop.
  ExpectDecisions(ForCloud(), nullptr, {{".orvel_trash/x", kFull}, {"shared", kFull}}, "cloud");
  // Hidden wins over a matching writable root.
  ExpectDecisions(With(kRuntimeCloud, kScopeChat, {"team"}, {}, {}, {"team/secret"}), nullptr,
                  {{"team/secret/x", kHid}, {"team/a", kFull}}, "hidden over writable");
  // Patterns in hidden roots.
  ExpectDecisions(With(kRuntimeCloud, kScopeNone, {}, {}, {}, {"*/tmp", ""}), nullptr, {{"anything", kHid}},
                  "empty hidden root");
}

TEST(AccessPolicyTest, ChatScope) {
  volumemanager::VolumeRuntime route;
  // The slashes around the prefix are trimmed before matching, so "team" itself and "team/a"
  // match, while "teamx" does not.
  route.Sub.PrefixPath = "/team/";
  const Policy chat = With(kRuntimeCloud, kScopeChat, {}, {"other/docs"});
  ExpectDecisions(chat, &route,
                  {{"team", kFull}, {"team/a", kFull}, {"other", kHid}, {"other/docs/x", kRO}, {"teamx", kHid}},
                  "chat with route");
  // With neither writable roots nor a route, nothing is writable: "team/a" becomes hidden and the
  // read-only root is all that remains visible.
  ExpectDecisions(chat, nullptr, {{"team/a", kHid}, {"other/docs", kRO}, {"x", kHid}}, "chat without route");
  // Writable roots, when given, replace the route's sub-tree.
  ExpectDecisions(With(kRuntimeCloud, kScopeChat, {"w"}, {}), &route, {{"w/x", kFull}, {"team/a", kHid}},
                  "chat writable");
}

TEST(AccessPolicyTest, ProjectScope) {
  // The empty path is the volume's own root. It lies outside "proj" and is therefore hidden, as
  // "elsewhere" is.
  ExpectDecisions(With(kRuntimeLocal, kScopeProject, {"proj"}, {"proj/docs"}), nullptr,
                  {{"proj/docs/x", kRO}, {"proj/src", kFull}, {"proj", kFull}, {"elsewhere", kHid}, {"", kHid}},
                  "project");
}

TEST(AccessPolicyTest, ExternalScope) {
  // The writable root "pub" has no effect in this scope. The pattern has three segments and must
  // match the whole path, so both the shorter "pub/a" and the longer "pub/a/files/x" stay hidden.
  ExpectDecisions(With(kRuntimeCloud, kScopeExternal, {"pub"}, {}, {"pub/*/files"}), nullptr,
                  {{"pub/a/files", kRO}, {"pub/a", kHid}, {"pub/a/files/x", kHid}, {"pub", kHid}}, "external");
  // "**" also stands for no segment at all, so "pub/a/files" matches along with what lies below
  // it.
  ExpectDecisions(With(kRuntimeCloud, kScopeExternal, {}, {}, {"pub/*/files/**"}), nullptr,
                  {{"pub/a/files", kRO}, {"pub/a/files/x/y", kRO}, {"pub/a", kHid}}, "external below");
}

TEST(AccessPolicyTest, OtherScopesUseReadonlyRootsOnly) {
  // A scope value outside the enum takes the default branch: "w" is open because nothing restricts
  // it, not because it is a writable root.
  ExpectDecisions(With(kRuntimeCloud, static_cast<Scope>(9), {"w"}, {"ro/**", "r2"}), nullptr,
                  {{"ro", kRO}, {"ro/x", kRO}, {"r2/x", kRO}, {"w", kFull}, {"x", kFull}}, "scope 9");
}

TEST(AccessPolicyTest, PolicyJSONNamesFieldsInOrder) {
  Policy p = ForLocal();
  p.Scope = kScopeProject;
  p.WritableRoots = {"a"};
  EXPECT_EQ(ToJSON(p).dump(),
            R"({"Runtime":1,"Scope":2,"WritableRoots":["a"],"ReadonlyRoots":[],"AllowRoots":[],"HiddenRoots":["shared"]})");
}

// Readers see the old or the new policy whole while it is replaced.
TEST(AccessPolicyTest, ConcurrentUpdatesAndDecisions) {
  auto store = NewStore(std::make_shared<const Policy>(ForLocal()));
  // One shared object stands for the policy that hides everything, so a reader can tell by pointer
  // which policy it holds and which decision must follow.
  auto hide_all = std::make_shared<const Policy>(With(kRuntimeLocal, kScopeNone, {}, {}, {}, {""}));
  std::atomic<bool> stop{false}, bad{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      // Odd rounds store the shared policy and even rounds a new local one, so old local policies
      // are also released while readers may still hold them.
      store->Update(i % 2 ? hide_all : std::make_shared<const Policy>(ForLocal()));
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto p = store->Current();
        Decision d = Decide(p.get(), nullptr, "docs", false);
        // Under the local policy "docs" is open, under the other it is hidden. The decision is
        // checked against the very pointer it was made from, so a replacement in between cannot
        // upset the test.
        if (d != (p == hide_all ? kHid : kFull)) bad = true;
        (void)store->Decide(nullptr, "shared/x", true);
      }
    });
  }
  // The writer must be joined first, since it sets the flag that ends the readers' loops.
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_FALSE(bad.load());
}

}  // namespace
}  // namespace orveldrive::accesspolicy
