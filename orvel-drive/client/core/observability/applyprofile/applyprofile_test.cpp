/*
 * Tests the window rules, the summary arithmetic, the payload parser and the race between
 * observers and the finish. Most cases drive a local Collector through Begin, Observe and the
 * returned finish, then compare the resulting map. Durations are passed in as plain values, so
 * nothing here waits for a window to run out.
 */
#include "orvel-drive/client/core/observability/applyprofile/applyprofile.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace orveldrive::applyprofile {
namespace {

using base::milliseconds;
using base::seconds;

// Each case must fail with its own error, and no case may leave a window open. The last one is
// wrong in both arguments and pins the order of the checks.
TEST(Begin, Checks) {
  Collector c;
  struct Case {
    const char* name;
    std::vector<int64_t> targets;
    base::Duration d;
    base::Error want;
  } cases[] = {
      {"two volumes", {7, 8}, seconds(10), ErrExactlyOneTarget},
      {"no volume", {}, seconds(10), ErrExactlyOneTarget},
      {"volume 0", {0}, seconds(10), ErrInvalidTarget},
      {"negative volume among good", {7, -1}, seconds(10), ErrInvalidTarget},
      {"61 seconds", {7}, seconds(61), ErrInvalidDuration},
      {"under a second", {7}, milliseconds(999), ErrInvalidDuration},
      {"bad duration before bad target", {0}, seconds(0), ErrInvalidDuration},
  };
  for (const auto& tc : cases) {
    auto r = c.Begin(tc.targets, tc.d);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error(), tc.want) << tc.name;
  }
  EXPECT_EQ(ErrExactlyOneTarget.text(), "apply profile requires exactly one target volume");
  // Goes through the free function, which accepts a null collector.
  EXPECT_EQ(Begin(nullptr, {7}, seconds(5)).error().text(), "apply profile unavailable");
}

// A refused Begin must not disturb the open window, and finishing that window must make room for
// the next one.
TEST(Begin, OneWindowAtATime) {
  Collector c;
  auto first = c.Begin({7, 7}, seconds(60));  // a repeated target is one volume
  ASSERT_TRUE(first);
  auto second = c.Begin({9}, seconds(1));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "apply profile already active");
  EXPECT_TRUE((*first)().empty());
  auto third = c.Begin({9}, seconds(1));
  ASSERT_TRUE(third);
  (*first)();  // a second finish of the old window leaves the new one open
  c.Observe("9", Stage::kDownload, milliseconds(4));
  // The count of 1 shows that the third window was still open after the repeated finish of the
  // first.
  EXPECT_EQ((*third)().at("apply_profile_download_count"), 1);
}

// Feeds bin edges, ignored input and clamped values into one window, then checks the whole
// summary.
TEST(Summary, PercentilesAndKeys) {
  Collector c;
  auto finish = c.Begin({7}, seconds(30));
  ASSERT_TRUE(finish);
  // Sum 50 and maximum 40. The samples fall in the bins bounded by 5, 10 and 50, so p50 has rank 2
  // and gives 10, while p95 and p99 have rank 3 and give 50, above the real maximum.
  for (int ms : {3, 7, 40}) c.Observe("7", Stage::kDownload, milliseconds(ms));
  c.Observe("8", Stage::kDownload, milliseconds(1));         // another volume
  c.Observe("7", static_cast<Stage>(0), milliseconds(1));    // stage 0
  c.Observe("7", static_cast<Stage>(6), milliseconds(1));    // beyond the stages
  c.Observe("7", Stage::kSqliteCommit, milliseconds(0));
  c.Observe("7", Stage::kAtomicReplace, milliseconds(250));
  // One past the last bound, so it lands in the open bin, whose reported percentile is also
  // 300001.
  c.Observe("7", Stage::kPathLockWait, milliseconds(300001));
  c.Observe("7", Stage::kApplyTotal, std::chrono::microseconds(1999));  // truncated to 1
  c.Observe("7", Stage::kApplyTotal, milliseconds(-5));                 // counts as 0
  Summary s = (*finish)();
  // Comparing complete maps also catches keys that should be absent. There is no
  // sqlite_commit_max_ms because the single commit took 0 ms.
  Summary want = {
      {"apply_profile_download_count", 3},        {"apply_profile_download_sum_ms", 50},
      {"apply_profile_download_max_ms", 40},      {"apply_profile_download_p50_ms", 10},
      {"apply_profile_download_p95_ms", 50},      {"apply_profile_download_p99_ms", 50},
      {"apply_profile_sqlite_commit_count", 1},   {"apply_profile_sqlite_commit_sum_ms", 0},
      {"apply_profile_sqlite_commit_p50_ms", 1},  {"apply_profile_sqlite_commit_p95_ms", 1},
      {"apply_profile_sqlite_commit_p99_ms", 1},  {"apply_profile_atomic_replace_count", 1},
      {"apply_profile_atomic_replace_sum_ms", 250}, {"apply_profile_atomic_replace_max_ms", 250},
      {"apply_profile_atomic_replace_p50_ms", 250}, {"apply_profile_atomic_replace_p95_ms", 250},
      {"apply_profile_atomic_replace_p99_ms", 250}, {"apply_profile_path_lock_wait_count", 1},
      {"apply_profile_path_lock_wait_sum_ms", 300001}, {"apply_profile_path_lock_wait_max_ms", 300001},
      {"apply_profile_path_lock_wait_p50_ms", 300001}, {"apply_profile_path_lock_wait_p95_ms", 300001},
      {"apply_profile_path_lock_wait_p99_ms", 300001}, {"apply_profile_apply_total_count", 2},
      {"apply_profile_apply_total_sum_ms", 1},    {"apply_profile_apply_total_max_ms", 1},
      {"apply_profile_apply_total_p50_ms", 1},    {"apply_profile_apply_total_p95_ms", 1},
      {"apply_profile_apply_total_p99_ms", 1},
  };
  EXPECT_EQ(s, want);

  // Observations after the window closed are dropped.
  c.Observe("7", Stage::kDownload, milliseconds(3));
  // A fresh window on the same volume comes back empty, so neither the late observation nor the
  // old samples leak into it.
  auto next = c.Begin({7}, seconds(1));
  ASSERT_TRUE(next);
  EXPECT_TRUE((*next)().empty());
}

TEST(Payload, Strict) {
  auto ok = DurationFromPayload(R"({"schema_version":1,"duration_seconds":15})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, seconds(15));
  // Member order and surrounding whitespace do not matter, and 60 is still within the range.
  EXPECT_EQ(*DurationFromPayload(R"( {"duration_seconds":60,"schema_version":1} )"), seconds(60));
  // Covers both ends of the duration range, a wrong or absent schema version, an unknown key, a
  // second object after the first, wrong number types and input that is not an object or not JSON.
  const char* refused[] = {
      R"({"schema_version":1,"duration_seconds":0})",
      R"({"schema_version":1,"duration_seconds":61})",
      R"({"schema_version":2,"duration_seconds":5})",
      R"({"duration_seconds":5})",
      R"({"schema_version":1,"duration_seconds":5,"extra":1})",
      R"({"schema_version":1,"duration_seconds":5}{"schema_version":1,"duration_seconds":5})",
      R"({"schema_version":1,"duration_seconds":1.5})",
      R"({"schema_version":"1","duration_seconds":5})",
      R"([1,5])",
      R"(not json)",
      "",
  };
  for (const char* raw : refused) {
    auto r = DurationFromPayload(raw);
    ASSERT_FALSE(r) << raw;
    EXPECT_EQ(r.error().text(), "invalid apply profile payload") << raw;
  }
}

// Eight threads observe while the main thread closes the window, so the number of samples caught
// varies by round. The checks therefore test agreement between the figures and not an exact count.
TEST(CollectorStress, ObserversRacingFinishCountConsistently) {
  Collector c;
  for (int round = 0; round < 20; ++round) {
    auto finish = c.Begin({3}, seconds(1));
    ASSERT_TRUE(finish);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i) c.Observe("3", Stage::kApplyTotal, milliseconds(2));
      });
    }
    Summary s = (*finish)();  // closes while observers run
    for (auto& th : threads) th.join();
    auto it = s.find("apply_profile_apply_total_count");
    // The window may close before any observation reaches it, and a stage without samples has no
    // keys.
    if (it == s.end()) continue;
    EXPECT_LE(it->second, 8 * 500);
    // Each sample adds 2 ms, so this equality breaks if Close reads between the count and the sum
    // of one Record.
    EXPECT_EQ(s.at("apply_profile_apply_total_sum_ms"), 2 * it->second);
    // 2 ms lies above the bound of 1 and falls in the bin bounded by 5.
    EXPECT_EQ(s.at("apply_profile_apply_total_p99_ms"), 5);
  }
}

}  // namespace
}  // namespace orveldrive::applyprofile
