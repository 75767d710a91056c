/*
 * Checks the exact text of both result lines, the duration rule, the redaction of error text and
 * the mapping of task outcomes to metrics. The line tests compare whole strings, so a renamed,
 * moved or dropped field fails them. Times are passed in or come from a fake clock, so no result
 * depends on how fast the test runs.
 */
#include "orvel-drive/client/core/syncer/result_lines.h"

#include <gtest/gtest.h>

#include <map>

namespace orveldrive::syncer {
namespace {

TEST(ResultLines, DownloadAndUploadLines) {
  model::PendingApply row;
  row.VolumeID = "v1";
  row.LogicalPath = "dir/a \"b\".txt";
  row.Op = "upsert";
  row.ApplyID = "pull:v1:dir/a";
  row.Seq = 42;
  row.RetryCount = 2;
  // The quotes in the path must come out escaped, and 1250 - 1000 gives duration_ms=250.
  EXPECT_EQ(ApplyFileSyncResultLine(row, "retry", "network_unavailable", 1000, 1250, base::NewError("dial: refused")),
            "[file_sync_result] volume_id=v1 relative_path=\"dir/a \\\"b\\\".txt\" direction=download op=upsert "
            "outcome=retry reason_code=network_unavailable apply_id=pull:v1:dir/a seq=42 retry_count=2 "
            "duration_ms=250 error=\"dial: refused\"");

  model::PendingUpload task;
  task.VolumeID = "v1";
  task.LogicalPath = "x.bin";
  task.Op = "delete";
  task.OpID = "op-1";
  task.ClientOpID = "cop-1";
  task.RetryCount = 0;
  // The sparse case: an empty reason leaves "reason_code=" with nothing after it, start 0 gives
  // duration 0 although the end is 500, and a default error prints as "".
  EXPECT_EQ(FileSyncResultLine(task, "success", "", 0, 500, {}),
            "[file_sync_result] volume_id=v1 relative_path=\"x.bin\" direction=upload op=delete outcome=success "
            "reason_code= op_id=op-1 client_op_id=cop-1 retry_count=0 duration_ms=0 error=\"\"");
}

TEST(ResultLines, DurationIsZeroWithoutAStartBeforeTheEnd) {
  struct Case {
    int64_t start, end, want;
  };
  // In order: unknown start, start equal to end, start after end, negative start, and one valid
  // span of 250.
  for (const Case& c : {Case{0, 500, 0}, Case{500, 500, 0}, Case{600, 500, 0}, Case{-5, 500, 0}, Case{100, 350, 250}}) {
    EXPECT_EQ(ResultDurationMs(c.start, c.end), c.want) << c.start << " " << c.end;
  }
}

TEST(ResultLines, ErrorTextIsRedacted) {
  model::PendingUpload task;
  // One secret sits in a URL query and one in a bearer header; the checks ask only that both are
  // gone, not what replaces them.
  std::string line = FileSyncResultLine(
      task, "failed", "auth", 1, 2, base::NewError("get https://h/x?token=sekrit: Authorization: Bearer abc.def"));
  EXPECT_EQ(line.find("sekrit"), std::string::npos) << line;
  EXPECT_EQ(line.find("abc.def"), std::string::npos) << line;
}

TEST(ResultLines, LocalTaskOutcomes) {
  base::FakeClock clock;
  windowmetrics::Collector metrics(clock);
  base::Time t0 = clock.Now();
  using O = syncwork::Outcome;
  for (O o : {O::kSucceeded, O::kDeferred, O::kRetryableFailure, O::kTerminalFailure}) {
    ObserveLocalTask(&metrics, windowmetrics::Operation::kScanConsume, t0, t0 + std::chrono::milliseconds(5), o, 0);
  }
  // Must return before touching the collector, so a caller without metrics needs no check of its
  // own.
  ObserveLocalTask(nullptr, windowmetrics::Operation::kScanConsume, t0, t0, O::kSucceeded, 0);
  auto snap = metrics.TakeAt(base::UnixMillis(clock.Now()) + 1);
  ASSERT_TRUE(snap.ok());
  std::map<std::string, int64_t> counts;
  for (const auto& e : snap->Entries) counts[std::string(windowmetrics::String(e.Key.Outcome))] += e.RequestCount;
  // Succeeded and deferred make the two successes, the two failure kinds the two unknowns.
  EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"success", 2}, {"unknown", 2}}));
}

}  // namespace
}  // namespace orveldrive::syncer
