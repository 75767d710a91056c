/*
 * Checks that the process resource collector picks up a volume watcher that was created after the
 * collector itself.
 */
#include "orvel-drive/client/cmd/orveldrive-core/heartbeat_setup.h"

#include <gtest/gtest.h>

#include "orvel-drive/client/core/watcher/event_source.h"
#include "orvel-drive/client/internal/store/test_util.h"

namespace orveldrive::corecmd {
namespace {

// The process figures count the volume watchers that run.
TEST(ProcessResourceCollectorTest, CountsTheRegisteredWatches) {
  store::testutil::TempDir dir;
  std::unique_ptr<processresources::Collector> resources = NewProcessResourceCollector(dir.path());
  // Comparing with a first reading keeps the test independent of watches registered elsewhere in
  // the process.
  const int64_t before = resources->Take().WatcherRegisteredCount;
  base::Result<std::unique_ptr<watcher::EventSource>> source = watcher::NewEventSource(dir.path());
  ASSERT_TRUE(source.ok()) << source.error().text();
  // source is still in scope here, so its watch is still registered.
  EXPECT_EQ(resources->Take().WatcherRegisteredCount, before + 1);
}

}  // namespace
}  // namespace orveldrive::corecmd
