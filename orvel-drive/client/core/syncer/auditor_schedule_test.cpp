#include <gtest/gtest.h>

#include <thread>

#include "orvel-drive/client/core/runtimepolicy/runtimepolicy.h"
#include "orvel-drive/client/core/syncer/auditor.h"
#include "orvel-drive/client/core/syncer/fake_tree_lister.h"
#include "orvel-drive/client/core/syncer/syncer_test_util.h"

namespace orveldrive::syncer::audit_schedule_test {
namespace {

using syncer::testing::LogCapture;
using syncer::testing::TrackingClock;

// A policy change re-arms the pass timer at the volume's offset within the
// new interval; an interval of 0 from the schedule means the configured one.
TEST(AuditScheduleTest, PolicyChangeRearmsAtInitialDelayModuloInterval) {
  auto log = std::make_shared<LogCapture>();
  logs::SetOutput(log);
  TrackingClock clock;
  runtimepolicy::Store policy(clock);
  syncer::testing::FakeTreeLister lister;
  AuditConfig cfg{.VolumeID = "42", .VolumeName = "Team", .Interval = std::chrono::hours(1),
                  .Cooldown = std::chrono::minutes(15), .InitialDelay = std::chrono::seconds(90)};
  // Stores are never reached: no pass falls due.
  ConsistencyAuditor auditor(cfg, &lister, nullptr, nullptr, nullptr, nullptr, nullptr, clock);
  auto schedule = [](const runtimepolicy::Policy& p) {
    return AuditSchedule{std::chrono::seconds(p.AuditIntervalSeconds), std::chrono::seconds(p.AuditCooldownSeconds)};
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error result;
  std::thread loop([&, ctx = ctx] { result = auditor.RunWithPolicy(ctx, &policy, schedule); });
  const auto id = loop.get_id();

  ASSERT_TRUE(clock.WaitRegistrations(id, 1));
  auto p = policy.Get();
  p.AuditIntervalSeconds = 60;
  policy.Set(p);
  ASSERT_TRUE(clock.WaitRegistrations(id, 2));
  p.AuditIntervalSeconds = 0;
  policy.Set(p);
  ASSERT_TRUE(clock.WaitRegistrations(id, 3));
  cancel();
  loop.join();
  logs::SetOutput(nullptr);

  EXPECT_TRUE(base::Is(result, base::Canceled)) << result.text();
  auto delays = clock.Delays(id);
  ASSERT_GE(delays.size(), 3u);
  EXPECT_EQ(delays[0], std::chrono::seconds(90));
  EXPECT_EQ(delays[1], std::chrono::seconds(30));
  EXPECT_EQ(delays[2], std::chrono::seconds(90));
  EXPECT_EQ(log->Count(R"([audit] schedule updated volume=42 name=\"Team\" interval=1m0s cooldown=15m0s)"), 1u);
  EXPECT_EQ(log->Count(R"([audit] schedule updated volume=42 name=\"Team\" interval=1h0m0s cooldown=15m0s)"), 1u);
}

}  // namespace
}  // namespace orveldrive::syncer::audit_schedule_test
