/*
 * Checks the mount router against a fake source that holds volumes 1 to 4. The fixtures fill the
 * source first, and the tests then register names or key prefixes and look them up. An answer
 * needs both an entry in the router and a runtime in the source, so dropping a volume silences its
 * entries without a call to the router.
 */
#include "orvel-drive/client/proxy/mountrouter.h"

#include <gtest/gtest.h>

#include <mutex>

namespace orveldrive::proxy {
namespace {

// Volumes by id; a test drops one to play a volume the manager lost.
class FakeVolumes final : public VolumeSource {
 public:
  // The other fields follow from the id, so volume 3 gets account 103, business line "bl3" and
  // prefix path "p3", which the RemoveByVolumeID test recomputes.
  void Add(int64_t id) {
    auto rt = std::make_shared<volumemanager::VolumeRuntime>();
    rt->VolumeID = id;
    rt->AccountID = 100 + id;
    rt->BusinessLine = "bl" + std::to_string(id);
    rt->PrefixPath = "p" + std::to_string(id);
    std::lock_guard lock(mu_);
    held_[id] = rt;
  }
  void Drop(int64_t id) {
    std::lock_guard lock(mu_);
    held_.erase(id);
  }
  RuntimePtr Route(int64_t id) const override {
    std::lock_guard lock(mu_);
    auto it = held_.find(id);
    return it == held_.end() ? nullptr : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<int64_t, RuntimePtr> held_;
};

// 0 stands for no runtime; the ids used here start at 1, so it can't be mistaken for a volume.
int64_t IdOf(const RuntimePtr& rt) { return rt ? rt->VolumeID : 0; }

class MountRouterTest : public ::testing::Test {
 protected:
  MountRouterTest() {
    for (int64_t id : {1, 2, 3, 4}) vols_->Add(id);
  }
  // Must stay declared before r_, whose initialiser reads this pointer.
  std::shared_ptr<FakeVolumes> vols_ = std::make_shared<FakeVolumes>();
  MountRouter r_{vols_};
};

TEST_F(MountRouterTest, PutPrefixNormalises) {
  r_.PutPrefix(" /a/b/ ", 1);
  r_.PutPrefix("/", 3);
  r_.PutPrefix("   ", 3);
  auto got = r_.RouteByKeyPrefix("a/b/c");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Prefix, "a/b");
  EXPECT_EQ(IdOf(got->Runtime), 1);
  EXPECT_FALSE(r_.RouteByKeyPrefix("x"));  // nothing stored for "/" or blanks
  r_.PutPrefix("a/b", 2);                   // re-points the entry
  EXPECT_EQ(IdOf(r_.RouteByKeyPrefix("a/b/c")->Runtime), 2);
  r_.RemoveByVolumeID(2);
  EXPECT_FALSE(r_.RouteByKeyPrefix("a/b/c"));  // one entry only, now gone
}

TEST_F(MountRouterTest, RouteByKeyPrefix) {
  r_.PutPrefix("a", 1);
  r_.PutPrefix("a/b", 2);
  struct Case {
    std::string key;
    std::string prefix, rest;
    int64_t volume;  // 0: not found
  };
  // A prefix matches whole path segments, so "a/bc" goes to "a" with rest "bc" and "ab" finds
  // nothing. Of the slashes after the prefix no more than two are dropped: "a//x" leaves "x", but
  // "a///x" leaves "/x".
  const std::vector<Case> cases = {
      {"a/b/c", "a/b", "c", 2}, {"a/bc", "a", "bc", 1},  {"a/b", "a/b", "", 2}, {"/a/b/", "a/b", "", 2},
      {"a//x", "a", "x", 1},    {"a///x", "a", "/x", 1}, {"a", "a", "", 1},     {"", "", "", 0},
      {"/", "", "", 0},         {"ab", "", "", 0},       {"b/a", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("key " + c.key);
    auto got = r_.RouteByKeyPrefix(c.key);
    if (c.volume == 0) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Prefix, c.prefix);
    EXPECT_EQ(got->Rest, c.rest);
    EXPECT_EQ(IdOf(got->Runtime), c.volume);
  }
  vols_->Drop(2);  // a shorter prefix of another volume answers
  auto got = r_.RouteByKeyPrefix("a/b/c");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Prefix, "a");
  EXPECT_EQ(got->Rest, "b/c");
  EXPECT_EQ(IdOf(got->Runtime), 1);
}

// Mount names get none of the trimming that key prefixes get. After the drop the "docs" entry has
// not been removed, yet the three queries treat it as unmounted because its runtime is gone.
TEST_F(MountRouterTest, RouteIsExact) {
  r_.Put("docs", 1, false);
  EXPECT_EQ(IdOf(r_.Route("docs")), 1);
  EXPECT_FALSE(r_.Route("docs/"));
  EXPECT_FALSE(r_.Route("/docs"));
  EXPECT_FALSE(r_.Route(""));
  vols_->Drop(1);
  EXPECT_FALSE(r_.Route("docs"));
  EXPECT_FALSE(r_.AnyMounted());
  EXPECT_TRUE(r_.Routes().empty());
}

// The base constructor has already added the volumes when these are mounted. Volume 4 stays free
// for tests that need another one.
class AggregateTest : public MountRouterTest {
 protected:
  AggregateTest() {
    r_.Put("docs", 1, false);
    r_.Put("shared/team", 2, true);
    r_.Put("shared/misc", 3, true);
  }
};

TEST_F(AggregateTest, RouteAggregatePath) {
  struct Case {
    std::string root, key;
    std::string path, rest;
    int64_t volume;  // 0: not found, -1: any mounted volume
  };
  // The root itself answers with some mounted volume, so that case checks for a non-null runtime
  // and not for an id. "mnt/shared" is a directory above two volumes, not a volume, and finds
  // nothing.
  const std::vector<Case> cases = {
      {"mnt", "mnt/shared/team/x/y", "mnt/shared/team", "x/y", 2},
      {"mnt", "/mnt/docs/", "mnt/docs", "", 1},
      {"/mnt/", "mnt/docs/a//", "mnt/docs", "a", 1},
      {"mnt", "mnt", "mnt", "", -1},
      {"mnt", "/mnt/", "mnt", "", -1},
      {"mnt", "mnt/shared", "", "", 0},
      {"mnt", "other/docs", "", "", 0},
      {"mnt", "mnt/docsx", "", "", 0},
      {"", "docs", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " " + c.key);
    auto got = r_.RouteAggregatePath(c.root, c.key);
    if (c.volume == 0) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->VolumePath, c.path);
    EXPECT_EQ(got->Rest, c.rest);
    if (c.volume > 0) EXPECT_EQ(IdOf(got->Runtime), c.volume);
    EXPECT_NE(got->Runtime, nullptr);
  }
}

// Volume 4 at "shared" is still live after the drop but doesn't answer for "shared/team/x",
// whereas RouteByKeyPrefix does fall back to a shorter prefix.
TEST_F(AggregateTest, LongestNameWinsAndAGoneVolumeIsNotFound) {
  r_.Put("shared", 4, false);
  EXPECT_EQ(IdOf(r_.RouteAggregatePath("mnt", "mnt/shared/team/x")->Runtime), 2);
  EXPECT_EQ(IdOf(r_.RouteAggregatePath("mnt", "mnt/shared/other")->Runtime), 4);
  vols_->Drop(2);  // no shorter name is tried
  EXPECT_FALSE(r_.RouteAggregatePath("mnt", "mnt/shared/team/x"));
}

TEST_F(AggregateTest, Directories) {
  struct Case {
    std::string root, key;
    bool is_dir;
    std::vector<std::string> names;
  };
  // Names come back sorted and without repeats: "shared/misc" and "shared/team" give one "shared"
  // at the root. Under an empty root no path is a directory, although the names are still listed.
  const std::vector<Case> cases = {
      {"mnt", "mnt", true, {"docs", "shared"}},
      {"mnt", "/mnt/shared/", true, {"misc", "team"}},
      {"mnt", "mnt/shared/team", false, {}},
      {"mnt", "mnt/docs", false, {}},
      {"mnt", "elsewhere", false, {}},
      {"", "shared", false, {"misc", "team"}},
      {"", "", false, {"docs", "shared"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " " + c.key);
    EXPECT_EQ(r_.IsAggregateDirectoryPath(c.root, c.key), c.is_dir);
    EXPECT_EQ(r_.AggregateDirectoryNames(c.root, c.key), c.names);
  }
  EXPECT_EQ(r_.AggregateVolumeNames(), (std::vector<std::string>{"docs", "shared"}));
}

TEST_F(AggregateTest, RemoveByVolumeID) {
  r_.Put("team-alias", 2, true);
  r_.PutPrefix("p2", 2);
  r_.PutPrefix("p1", 1);
  EXPECT_TRUE(r_.IsSubscribed(2));
  // Routes has one item per mount name, not per volume: three from the fixture plus the alias make
  // 4. Removing volume 2 takes both of its names and leaves 2.
  EXPECT_EQ(r_.Routes().size(), 4u);
  r_.RemoveByVolumeID(2);
  EXPECT_FALSE(r_.Route("shared/team"));
  EXPECT_FALSE(r_.Route("team-alias"));
  EXPECT_FALSE(r_.RouteByKeyPrefix("p2/x"));
  EXPECT_EQ(IdOf(r_.RouteByKeyPrefix("p1/x")->Runtime), 1);
  EXPECT_FALSE(r_.IsSubscribed(2));
  EXPECT_FALSE(r_.VolumeName(2));
  auto ids = r_.MountedVolumeIDs();
  EXPECT_FALSE(ids.contains(2));
  EXPECT_EQ(ids.at(1), "docs");
  EXPECT_EQ(ids.at(3), "shared/misc");
  EXPECT_EQ(r_.VolumeName(3), "shared/misc");
  auto routes = r_.Routes();
  ASSERT_EQ(routes.size(), 2u);
  for (const auto& rt : routes) {
    EXPECT_NE(rt.VolumeID, 2);
    EXPECT_EQ(rt.AccountID, 100 + rt.VolumeID);
    EXPECT_EQ(rt.PrefixPath, "p" + std::to_string(rt.VolumeID));
    EXPECT_EQ(rt.BusinessLine, "bl" + std::to_string(rt.VolumeID));
  }
}

// The root counts as a directory even with nothing mounted, but it can't be routed, as there is no
// runtime to return.
TEST_F(MountRouterTest, EmptyTable) {
  EXPECT_FALSE(r_.AnyMounted());
  EXPECT_TRUE(r_.AggregateVolumeNames().empty());
  EXPECT_FALSE(r_.RouteAggregatePath("mnt", "mnt"));
  EXPECT_TRUE(r_.IsAggregateDirectoryPath("mnt", "mnt"));
}

}  // namespace
}  // namespace orveldrive::proxy
