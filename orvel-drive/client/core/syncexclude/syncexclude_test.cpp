/*
 * Exercises the registry with no store and with an in-memory one that can be told to fail. The
 * tests follow a path from its normal form through observing, persisting and lookup, and compare
 * what the registry holds with what the store received. The last one runs observers and readers in
 * parallel on a shared registry.
 */
#include "orvel-drive/client/core/syncexclude/syncexclude.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace orveldrive::syncexclude {
namespace {

bool SameRow(const SyncExcludedRoot& a, const SyncExcludedRoot& b) {
  return a.VolumeID == b.VolumeID && a.LogicalPath == b.LogicalPath && a.Reason == b.Reason && a.FirstSeenAt == b.FirstSeenAt;
}
bool SameRows(const std::vector<SyncExcludedRoot>& a, const std::vector<SyncExcludedRoot>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), SameRow);
}

// Mimics the ledger's uniqueness rule on volume, path and reason. The mutex is needed because the
// registry calls InsertIgnore without holding its own lock, so several threads can be in here
// together.
class FakeStore : public Store {
 public:
  base::Result<std::vector<SyncExcludedRoot>> List() override {
    if (list_err) return list_err;
    std::lock_guard lock(mu);
    return rows;
  }
  base::Error InsertIgnore(const SyncExcludedRoot& row) override {
    std::lock_guard lock(mu);
    // Compared with the normalised path, since that is the form the registry hands over.
    if (row.LogicalPath == fail_path) return base::NewError("dao: insert sync excluded root: disk I/O error");
    for (const auto& r : rows) {
      if (r.VolumeID == row.VolumeID && r.LogicalPath == row.LogicalPath && r.Reason == row.Reason) return {};
    }
    rows.push_back(row);
    return {};
  }
  std::mutex mu;
  std::vector<SyncExcludedRoot> rows;
  base::Error list_err;
  std::string fail_path;
};

TEST(SyncExcludeTest, NormalizeLogicalPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"src/repo/", "src/repo"}, {"src\\repo", "src/repo"}, {"/a//b/./c/", "a/b/c"},
      {".", ""},                 {"", ""},                  {"a/../b", "b"},       {"/", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(NormalizeLogicalPath(in), want) << in;
}

TEST(SyncExcludeTest, ExcludedRootsAndBelow) {
  // Without a store the registry works from memory alone, which is enough for testing lookups.
  auto reg = *Registry::New(nullptr);
  auto res = reg->ObserveGitRoots({{"v", "src/repo"}}, 1);
  ASSERT_FALSE(res.err);
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"v", "src/repo", true},       {"v", "src/repo/a.txt", true}, {"v", "/src/repo/", true},
      {"v", "src\\repo\\x", true},   {"v", "src/repository", false}, {"v", "Src/repo", false},
      {"v", "src", false},           {"v", "", false},             {"w", "src/repo", false},
  };
  for (auto [vol, path, want] : cases) EXPECT_EQ(reg->Excluded(vol, path), want) << vol << " " << path;
}

TEST(SyncExcludeTest, ObserveAddsOnlyUncoveredRoots) {
  auto store = std::make_shared<FakeStore>();
  auto reg = *Registry::New(store);
  // Only the first root gets in. The second normalises to the same "src/repo" and is already
  // covered, the third has no volume, and "." normalises to an empty path, which would stand for
  // the whole volume.
  auto res = reg->ObserveGitRoots({{"v", "src/repo/"}, {"v", "src\\repo"}, {"", "x"}, {"v", "."}}, 42);
  ASSERT_FALSE(res.err);
  EXPECT_EQ(res.added, (std::vector<Root>{{"v", "src/repo"}}));
  // The store receives the observation time 42, whereas Roots reports 0 as first seen.
  EXPECT_TRUE(SameRows(store->rows, {{"v", "src/repo", "git_dir", 42}}));
  EXPECT_TRUE(reg->ObserveGitRoots({{"v", "src/repo/sub"}}, 43).added.empty());
  // Coverage looks upwards only: a held child does not cover its parent, so "src" is new although
  // "src/repo" is held.
  EXPECT_EQ(reg->ObserveGitRoots({{"v", "src"}}, 44).added, (std::vector<Root>{{"v", "src"}}));
  // The parent is held beside the child it covers.
  EXPECT_EQ(reg->Roots().size(), 2u);
}

TEST(SyncExcludeTest, PersistFailureStopsTheBatch) {
  auto store = std::make_shared<FakeStore>();
  store->fail_path = "b";
  auto reg = *Registry::New(store);
  // "a" is stored and held before "b" fails, and "c" is not tried. The result therefore carries
  // both the partial success and the error.
  auto res = reg->ObserveGitRoots({{"v", "a"}, {"v", "b"}, {"v", "c"}}, 1);
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.added, (std::vector<Root>{{"v", "a"}}));
  EXPECT_TRUE(reg->Excluded("v", "a"));
  EXPECT_FALSE(reg->Excluded("v", "b"));
  EXPECT_FALSE(reg->Excluded("v", "c"));
  EXPECT_EQ(store->rows.size(), 1u);
}

TEST(SyncExcludeTest, LoadsStoredRowsAndListsInByteOrder) {
  auto store = std::make_shared<FakeStore>();
  // Six rows become five roots, because ("10", "a") occurs under two reasons and the registry keys
  // on volume and path alone. Byte order puts volume "10" before "2" and "Raw" before "a". The
  // unnormalised path comes back as it was stored.
  store->rows = {{"2", "z", "git_dir", 5}, {"10", "b", "git_dir", 5}, {"1", "a", "git_dir", 5},
                 {"10", "a", "git_dir", 5}, {"10", "a", "other", 6}, {"1", "Raw\\Form/", "git_dir", 7}};
  auto reg = *Registry::New(store);
  EXPECT_TRUE(SameRows(reg->Roots(), {{"1", "Raw\\Form/", "git_dir", 0},
                                                         {"1", "a", "git_dir", 0},
                                                         {"10", "a", "git_dir", 0},
                                                         {"10", "b", "git_dir", 0},
                                                         {"2", "z", "git_dir", 0}}));
  // Set only now, so the first load succeeds and the second returns this very error.
  store->list_err = base::NewError("dao: list sync excluded roots: boom");
  auto failed = Registry::New(store);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), store->list_err);
}

TEST(SyncExcludeTest, ConcurrentObserversAndReaders) {
  auto store = std::make_shared<FakeStore>();
  auto reg = *Registry::New(store);
  std::atomic<int> added{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Four threads offer 50 distinct paths, each path 16 times in all. "repo1" does not cover
        // "repo10", so all 50 have to be held separately.
        std::string path = "repo" + std::to_string(i % 50);
        added += int(reg->ObserveGitRoots({{"v", path}}, i).added.size());
        (void)reg->Excluded("v", path + "/f");
        (void)reg->Roots();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GE(added.load(), 50);  // racing observers may each report one root
  // Two threads can both pass the Excluded check for one path, but AddLocked and InsertIgnore each
  // drop the duplicate, so the counts here are exact.
  EXPECT_EQ(reg->Roots().size(), 50u);
  EXPECT_EQ(store->rows.size(), 50u);
}

}  // namespace
}  // namespace orveldrive::syncexclude
