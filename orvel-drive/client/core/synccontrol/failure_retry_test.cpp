/*
 * Runs FailureRetryController on a test database with a fake coordinator whose gates are set per
 * volume id. Failed plants a failure with its queued upload, Retry sends the request, and Reasons
 * and State turn the results into short texts to compare. The tests also check the side effects:
 * row states, the queue, wake-ups and how often a gate was asked.
 */
#include <gtest/gtest.h>

#include "orvel-drive/client/core/synccontrol/synccontrol.h"
#include "orvel-drive/client/core/synccontrol/synccontrol_test_util.h"
#include "orvel-drive/client/internal/store/dao/sync_failure.h"

namespace orveldrive::synccontrol {
namespace {

using coordinator::FailureRetryGate;
using dao::testing::QueryInt;
using dao::testing::QueryText;
using testutil::FakeToggler;

class FailureRetryTest : public testutil::ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    // The fixed time of 777 lets a test recognise a timestamp that came from the controller.
    ctl = std::make_unique<FailureRetryController>(db_.get(), [] { return int64_t{777}; });
    coord = std::make_shared<FakeToggler>();
  }
  // A failed upload with its queued work in error.
  void Failed(const std::string& op, const std::string& vol, const std::string& code = "e") {
    Upload(vol, "f-" + op, op, "error");
    // The task id is "upload:" plus op, and the tests use the same text as the history id. The
    // returned Error is false on success.
    ASSERT_FALSE(dao::SyncFailureDAO(*db_).UpsertFailed(Failure("upload:" + op, vol, "f-" + op, code, 5)));
  }
  // A deleted row gives a fixed placeholder, so its absence can be compared like any other state.
  std::string State(const std::string& task) {
    auto pool = sql();
    return QueryText(pool, "SELECT COALESCE((SELECT state || '/' || error_code FROM sync_failures WHERE task_id = ?), "
                           "'<none>')",
                     {task});
  }
  // A letter is written for each flag, so an item with both or neither of Accepted and Skipped
  // would show up in the text.
  static std::string Reasons(const rpc::RetrySyncFailuresResult& r) {
    std::string out;
    for (const auto& it : r.Items) {
      out += it.HistoryID + "=" + (it.Accepted ? "A" : "") + (it.Skipped ? "S" : "") + ":" + it.Reason + " ";
    }
    return out;
  }
  base::Result<rpc::RetrySyncFailuresResult> Retry(std::vector<std::string> ids) {
    rpc::RetrySyncFailuresRequest req;
    req.HistoryIDs = std::move(ids);
    return ctl->RetrySyncFailures(req);
  }

  std::unique_ptr<FailureRetryController> ctl;
  std::shared_ptr<FakeToggler> coord;
};

TEST_F(FailureRetryTest, NotBound) {
  EXPECT_EQ(Retry({"x"}).error().text(), "synccontrol: coordinator not bound");
}

// Every outcome, with the rows' states afterwards.
TEST_F(FailureRetryTest, Outcomes) {
  ctl->Bind(coord);
  // Judging by the outcomes below, the flags are, in order: authoritative, volume exists, device
  // enabled, volume enabled, worker running.
  const FailureRetryGate running{true, true, true, true, true};
  coord->gates["run"] = running;
  coord->gates["nowake"] = running;
  coord->wake_refused.insert("nowake");
  coord->gates["gone"] = {true, false, true, false, false};
  coord->gates["local"] = {false, false, true, false, false};
  coord->gates["off"] = {true, true, false, true, false};
  coord->gates["voloff"] = {true, true, true, false, false};
  coord->gates["stopped"] = {true, true, true, true, false};
  Failed("ok", "run");
  Failed("wait", "nowake");
  Failed("conflict", "run", "version_conflict");
  Failed("gone1", "gone");
  Failed("gone2", "gone");
  Failed("local", "local");
  Failed("off", "off");
  Failed("voloff", "voloff");
  Failed("stopped", "stopped");
  Failed("retrying", "run");
  Failed("obsolete", "run");
  {
    auto pool = sql();
    dao::testing::MustExec(pool, "UPDATE sync_failures SET state = 'retrying' WHERE task_id = 'upload:retrying'");
    // Without its queued upload the failure has nothing left to retry, which gives task_obsolete.
    dao::testing::MustExec(pool, "DELETE FROM pending_uploads WHERE op_id = 'obsolete'");
  }

  // Thirteen ids, but upload:ok is named twice and the repeat is dropped: 12 items, 2 accepted and
  // 10 skipped.
  auto r = Retry({"upload:ok", "upload:wait", "upload:conflict", "upload:gone1", "upload:gone2", "upload:local",
                  "upload:off", "upload:voloff", "upload:stopped", "upload:retrying", "upload:obsolete",
                  "upload:unknown", "upload:ok"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(Reasons(*r),
            "upload:ok=A: upload:wait=A:accepted_waiting_worker upload:conflict=S:not_retryable "
            "upload:gone1=S:volume_not_found upload:gone2=S:volume_not_found upload:local=S:volume_unavailable "
            "upload:off=S:sync_disabled upload:voloff=S:sync_disabled upload:stopped=S:worker_unavailable "
            "upload:retrying=S:retrying upload:obsolete=S:task_obsolete upload:unknown=S:not_found ");
  EXPECT_EQ(r->AcceptedCount, 2);
  EXPECT_EQ(r->SkippedCount, 10);

  EXPECT_EQ(State("upload:ok"), "retrying/e");
  EXPECT_EQ(State("upload:wait"), "retrying/e");
  EXPECT_EQ(State("upload:conflict"), "failed/version_conflict");
  EXPECT_EQ(State("upload:gone1"), "<none>");
  // Still reported as volume_not_found above, because the rows were read before the first delete.
  EXPECT_EQ(State("upload:gone2"), "<none>");
  EXPECT_EQ(State("upload:local"), "failed/e");
  EXPECT_EQ(State("upload:off"), "failed/sync_disabled");
  EXPECT_EQ(State("upload:voloff"), "failed/sync_disabled");
  EXPECT_EQ(State("upload:stopped"), "failed/e");
  EXPECT_EQ(State("upload:obsolete"), "failed/e");
  auto pool = sql();
  // A retry changes two tables: the failure becomes retrying and its queue row goes from error to
  // dirty.
  EXPECT_EQ(QueryText(pool, "SELECT state FROM pending_uploads WHERE op_id = 'ok'"), "dirty");
  EXPECT_EQ(QueryInt(pool, "SELECT updated_at FROM sync_failures WHERE task_id = 'upload:off'"), 777);
  // The refused wake-up for nowake is recorded as well, so both accepted tasks tried to wake a
  // worker.
  EXPECT_EQ(coord->wakes, (std::vector<std::string>{"run:upload", "nowake:upload"}));
  // One gate per volume; the conflict never asked it.
  EXPECT_EQ(coord->gate_calls["run"], 1);
  EXPECT_EQ(coord->gate_calls["gone"], 1);
}

// With the device off, the ten ordinary failures are relabelled but stay failed, so the second
// request with All finds them again. The conflict is skipped both times: 11 rows give 0 accepted,
// then 10.
TEST_F(FailureRetryTest, AllWithSyncOffRelabelsThenAcceptsOnceOn) {
  ctl->Bind(coord);
  for (int i = 0; i < 10; ++i) Failed("t" + std::to_string(i), "v");
  Failed("c", "v", "local_version_conflict");
  coord->gates["v"] = {true, true, false, true, true};
  rpc::RetrySyncFailuresRequest all;
  all.All = true;
  auto off = ctl->RetrySyncFailures(all);
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off->AcceptedCount, 0);
  EXPECT_EQ(off->SkippedCount, 11);
  EXPECT_EQ(coord->gate_calls["v"], 1);  // ten failures, one gate
  EXPECT_EQ(State("upload:t3"), "failed/sync_disabled");
  EXPECT_EQ(State("upload:c"), "failed/local_version_conflict");

  // Gate answers are cached for one call only, so the next request sees this change.
  coord->gates["v"] = {true, true, true, true, true};
  auto on = ctl->RetrySyncFailures(all);
  ASSERT_TRUE(on.ok());
  EXPECT_EQ(on->AcceptedCount, 10);
  // The retry changes the state but keeps the last error code.
  EXPECT_EQ(State("upload:t3"), "retrying/sync_disabled");

  // A failing gate doesn't fail the request: the result is ok and the item says unavailable.
  coord->gate_error = base::NewError("coordinator: refresh retry volumes: down");
  Failed("late", "w");
  auto broken = Retry({"upload:late"});
  ASSERT_TRUE(broken.ok());
  EXPECT_EQ(Reasons(*broken), "upload:late=S:unavailable ");
}

}  // namespace
}  // namespace orveldrive::synccontrol
