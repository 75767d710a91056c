/*
 * Drives the Coalescer with a fake clock, so debounce times are exact and no test sleeps. The
 * first test plays tables of timed events and polls, and compares every poll's rows with the
 * expected ones. The second covers the outdated heap items that repeated events leave behind,
 * first without a limit and then with the pop bound in force.
 */
#include "orvel-drive/client/core/watcher/coalescer.h"

#include <gtest/gtest.h>

namespace orveldrive::watcher {
namespace {

using std::chrono::milliseconds;

// One step of a scenario: at time `at` (ms after the start) add an event,
// or (when path is empty) ask for due rows.
struct Step {
  int64_t at;
  std::string path;
  EventMask mask = 0;
  bool recursive = false;
};

struct Want {
  std::string path;
  EventMask mask;
  bool recursive;
  // The first event fixes `first`, while every merged event moves `last`, from which the due time
  // is counted.
  int64_t first, last;  // ms after the start
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  int limit = 0;
  // Left empty, it refuses no path.
  std::function<bool(const std::string&)> ready;
  std::vector<std::vector<Want>> polls;  // the rows of each poll, in order
};

TEST(CoalescerTest, DebouncesPerPath) {
  // In the first case the masks 1, 2 and 16 combine to 19, and the last event at 700 plus the
  // debounce of 500 makes the path due at 1200: the poll at 1199 gets nothing, the one at 1200
  // gets the row, and the one at 5000 finds the entry gone. Where events share one millisecond,
  // the order of adding decides, not the path name, so "/r/b" precedes "/r/a".
  const std::vector<Case> cases = {
      {"quiet for the debounce time: events at 0, 300, 700 give one row at 1200",
       {{0, "/r/a", 1}, {300, "/r/a", 2}, {700, "/r/a", 16}, {1199, ""}, {1200, ""}, {5000, ""}},
       0,
       nullptr,
       {{}, {{"/r/a", 19, false, 0, 700}}, {}}},
      {"a later recursive write joins a create",
       {{0, "/r/d", 1}, {100, "/r/d", 2, true}, {600, ""}},
       0,
       nullptr,
       {{{"/r/d", 3, true, 0, 100}}}},
      {"same due time: first event first",
       {{0, "/r/b", 1}, {0, "/r/a", 1}, {0, "/r/c", 1}, {500, ""}},
       0,
       nullptr,
       {{{"/r/b", 1, false, 0, 0}, {"/r/a", 1, false, 0, 0}, {"/r/c", 1, false, 0, 0}}}},
      {"a refused path stays and is offered again; others pass meanwhile",
       {{0, "/r/held", 2}, {10, "/r/free", 2}, {600, ""}, {700, ""}},
       0,
       [](const std::string& p) { return p != "/r/held"; },
       {{{"/r/free", 2, false, 10, 10}}, {}}},
      {"limit 2 of five due paths",
       {{0, "/r/1", 1}, {1, "/r/2", 1}, {2, "/r/3", 1}, {3, "/r/4", 1}, {4, "/r/5", 1}, {600, ""}, {600, ""}},
       2,
       nullptr,
       {{{"/r/1", 1, false, 0, 0}, {"/r/2", 1, false, 1, 1}}, {{"/r/3", 1, false, 2, 2}, {"/r/4", 1, false, 3, 3}}}},
      {"nothing due yet",
       {{0, "/r/a", 1}, {499, ""}, {500, ""}},
       0,
       nullptr,
       {{}, {{"/r/a", 1, false, 0, 0}}}},
      {"a path released once starts a new entry",
       {{0, "/r/a", 1}, {500, ""}, {600, "/r/a", 4}, {1100, ""}},
       0,
       nullptr,
       {{{"/r/a", 1, false, 0, 0}}, {{"/r/a", 4, false, 600, 600}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    const int64_t t0 = base::UnixMillis(clock.Now());
    Coalescer coal("vol", 500, clock);
    size_t poll = 0;
    for (const Step& s : c.steps) {
      // Times are set from the start, not advanced, so two polls can share one moment, as the
      // limit case does at 600 to fetch the next two rows.
      clock.Set(base::FromUnixMillis(t0 + s.at));
      if (!s.path.empty()) {
        coal.Add(NormalizedEvent{s.path, s.mask, s.recursive, false});
        continue;
      }
      auto rows = coal.DueScansWhenLimit(c.ready, c.limit);
      // A poll beyond the listed ones is expected to return no rows.
      std::vector<Want> want = poll < c.polls.size() ? c.polls[poll] : std::vector<Want>{};
      ++poll;
      ASSERT_EQ(rows.size(), want.size()) << "poll at " << s.at;
      for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].LocalPath, want[i].path);
        EXPECT_EQ(rows[i].EventMask, want[i].mask);
        EXPECT_EQ(rows[i].Recursive, want[i].recursive);
        EXPECT_EQ(rows[i].FirstSeenAt, t0 + want[i].first);
        EXPECT_EQ(rows[i].LastSeenAt, t0 + want[i].last);
        EXPECT_EQ(rows[i].ScanAfterAt, t0 + s.at);
        EXPECT_EQ(rows[i].VolumeID, "vol");
        EXPECT_EQ(rows[i].Reason, "fs_event");
        EXPECT_EQ(rows[i].Status, "pending");
        // The row is not stored yet, so the Coalescer leaves its id at zero and gives no logical
        // path hint.
        EXPECT_EQ(rows[i].ID, 0);
        EXPECT_FALSE(rows[i].LogicalPathHint.has_value());
      }
    }
  }
}

TEST(CoalescerTest, LimitZeroReleasesEveryDuePathAndStaleItemsCostNothing) {
  base::FakeClock clock;
  Coalescer coal("vol", 500, clock);
  // Many events for one path leave many stale heap items behind.
  for (int i = 0; i < 100; ++i) coal.Add(NormalizedEvent{"/r/hot", 2, false, false});
  // The heap now holds 105 items for 6 paths; 99 of them are outdated.
  for (int i = 0; i < 5; ++i) coal.Add(NormalizedEvent{"/r/" + std::to_string(i), 1, false, false});
  clock.Advance(milliseconds(500));
  // Without a limit the pops are not bounded, so one call gets past all the stale items and
  // empties the map.
  auto rows = coal.DueScansWhenLimit(nullptr, 0);
  EXPECT_EQ(rows.size(), 6u);
  EXPECT_EQ(coal.PendingCount(), 0u);
  // With a limit the pops are bounded: four times the limit, stale ones
  // included, so one call does not release the last path.
  for (int i = 0; i < 10; ++i) coal.Add(NormalizedEvent{"/r/stale", 2, false, false});
  // Added at the same clock time as the ten events before it, so only its higher sequence number
  // puts it behind them in the heap.
  coal.Add(NormalizedEvent{"/r/last", 2, false, false});
  clock.Advance(milliseconds(500));
  EXPECT_EQ(coal.DueScansWhenLimit(nullptr, 1).size(), 0u);  // 4 stale items popped
  EXPECT_EQ(coal.DueScansWhenLimit(nullptr, 1).size(), 0u);  // 4 more
  // Ten events left nine stale items and one live one. Two calls of four pops removed eight, so
  // this call pops the ninth and then the live item, which fills the limit of one.
  auto next = coal.DueScansWhenLimit(nullptr, 1);            // the last stale one, then /r/stale
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].LocalPath, "/r/stale");
  auto last = coal.DueScansWhenLimit(nullptr, 1);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].LocalPath, "/r/last");
}

}  // namespace
}  // namespace orveldrive::watcher
