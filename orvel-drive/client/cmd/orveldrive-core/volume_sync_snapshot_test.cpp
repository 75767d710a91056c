/*
 * Checks the snapshot line by running the logger against a fake status source, a hand-moved clock
 * and an in-memory log, then searching the captured text. The cases cover the change between full
 * listing and counts only, an empty volume list, and a failure of either lookup. The logger is a
 * fixture member, so the due time of its next listing carries over between calls within a test and
 * starts afresh in the next test.
 */
#include "orvel-drive/client/cmd/orveldrive-core/volume_sync_snapshot.h"

#include <gtest/gtest.h>

#include "base/io.h"
#include "orvel-drive/client/internal/logs/logs.h"

namespace orveldrive::corecmd {
namespace {

using namespace std::chrono_literals;

// Answers from its fields, so a test sets an error or a status and then calls the logger. An id
// without a set status comes back as not_enabled, so a successful query has one answer for each id
// asked.
class FakeSyncStatus final : public VolumeSyncStatusSource {
 public:
  base::Result<bool> CachedDeviceSyncEnabled() override {
    if (device_err) return device_err;
    return device_enabled;
  }
  base::Result<std::vector<rpc::VolumeSyncStatusResult>> CachedVolumeSyncStatuses(
      const std::vector<std::string>& ids) override {
    asked.push_back(ids);
    if (status_err) return status_err;
    std::vector<rpc::VolumeSyncStatusResult> out;
    for (const auto& id : ids) {
      auto it = statuses.find(id);
      out.push_back(it == statuses.end() ? rpc::VolumeSyncStatusResult{.VolumeID = id, .Status = "not_enabled"}
                                         : it->second);
    }
    return out;
  }
  bool device_enabled = true;
  base::Error device_err, status_err;
  std::map<std::string, rpc::VolumeSyncStatusResult> statuses;
  std::vector<std::vector<std::string>> asked;
};

rpc::VolumeSyncStatusResult Status(std::string id, bool enabled, std::string status, std::string root = "healthy",
                                   std::string code = "") {
  rpc::VolumeSyncStatusResult s;
  s.VolumeID = std::move(id);
  s.Enabled = enabled;
  s.Status = std::move(status);
  s.RootStatus = std::move(root);
  s.ErrorCode = std::move(code);
  return s;
}

coordinator::VolumeInfo Volume(std::string id, std::string name) {
  coordinator::VolumeInfo v;
  v.VolumeID = std::move(id);
  v.VolumeName = std::move(name);
  return v;
}

class VolumeSyncSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override { logs::SetOutput(log_); }
  void TearDown() override { logs::SetOutput(nullptr); }
  // Gives the newest captured line that holds the needle, or an empty string, so a later pass is
  // not confused with an earlier one.
  std::string LastLine(std::string_view needle) {
    auto lines = log_->Lines(needle);
    return lines.empty() ? "" : lines.back();
  }
  std::shared_ptr<base::MemoryWriter> log_ = std::make_shared<base::MemoryWriter>();
  base::FakeClock clock_;
  FakeSyncStatus sync_;
  // Declared after clock_, which it keeps by reference: members are built in this order and
  // destroyed in reverse.
  VolumeSyncSnapshotLogger logger_{clock_};
};

// Volumes 30 and 10 are enabled, giving enabled=2. The list order 30, 20, 10 must come out as 10,
// 20, 30: the two named alpha sort by id, then comes beta. Volume 20 has no worker state and
// prints as stopped; a healthy or empty root status is left out.
TEST_F(VolumeSyncSnapshotTest, FullListingThenCountsOnly) {
  sync_.statuses = {{"30", Status("30", true, "synced")},
                    {"10", Status("10", true, "sync_failed", "missing", "root_missing")},
                    {"20", Status("20", false, "not_enabled", "", "")}};
  coordinator::VolumeList list{{Volume("30", "beta"), Volume("20", "alpha"), Volume("10", "alpha")}, true};
  std::map<std::string, coordinator::VolumeState> states = {{"30", "running"}, {"10", "error"}};
  logger_.Log(sync_, states, list);
  EXPECT_NE(LastLine("volume sync snapshot")
                .find("[core] volume sync snapshot total=3 authoritative=true device_enabled=true enabled=2 "
                      "not_enabled=1 syncing=0 synced=1 sync_failed=1 full=true volumes=["
                      R"({id=10 name=\"alpha\" enabled=true status=sync_failed worker_state=error )"
                      R"(root_status=missing error_code=root_missing} )"
                      R"({id=20 name=\"alpha\" enabled=false status=not_enabled worker_state=stopped} )"
                      R"({id=30 name=\"beta\" enabled=true status=synced worker_state=running}])"),
            std::string::npos)
      << log_->Text();
  ASSERT_EQ(sync_.asked.size(), 1u);
  EXPECT_EQ(sync_.asked[0], (std::vector<std::string>{"10", "20", "30"}));

  clock_.Advance(30s);
  logger_.Log(sync_, states, list);
  std::string second = LastLine("volume sync snapshot");
  // The quote that closes the logged message follows full=false directly, which shows that nothing
  // comes after the counts.
  EXPECT_NE(second.find("sync_failed=1 full=false\""), std::string::npos) << second;
  EXPECT_EQ(second.find("volumes="), std::string::npos);

  // 61 seconds in total, since the interval has to be exceeded, not just reached.
  clock_.Advance(31s);  // a minute after the first listing
  logger_.Log(sync_, states, list);
  EXPECT_NE(LastLine("volume sync snapshot").find("full=true volumes=["), std::string::npos);
}

TEST_F(VolumeSyncSnapshotTest, AnEmptyList) {
  logger_.Log(sync_, {}, coordinator::VolumeList{{}, false});
  EXPECT_NE(LastLine("volume sync snapshot")
                .find("[core] volume sync snapshot total=0 authoritative=false device_enabled=true enabled=0 "
                      "not_enabled=0 syncing=0 synced=0 sync_failed=0 full=true volumes=[]\""),
            std::string::npos)
      << log_->Text();
  EXPECT_TRUE(sync_.asked.empty());  // no status query for no volume
}

TEST_F(VolumeSyncSnapshotTest, FailuresLogTheWarning) {
  coordinator::VolumeList list{{Volume("1", "a")}, true};
  sync_.status_err = base::NewError("synccontrol: coordinator not bound");
  logger_.Log(sync_, {}, list);
  EXPECT_NE(LastLine("[core] volume sync snapshot unavailable")
                .find("total=1 authoritative=true err=synccontrol: coordinator not bound"),
            std::string::npos)
      << log_->Text();
  // status_err is still set, so seeing the device error shows that the device lookup comes first
  // and ends the pass.
  sync_.device_err = base::NewError("device down");
  logger_.Log(sync_, {}, list);
  EXPECT_NE(LastLine("[core] volume sync snapshot unavailable").find("err=device down"), std::string::npos);
  EXPECT_EQ(log_->Count("full="), 0u);
  // A failed pass does not use up the full listing.
  sync_.device_err = {};
  sync_.status_err = {};
  logger_.Log(sync_, {}, list);
  // The needle has total= right after snapshot, which the warnings do not, so an earlier warning
  // cannot match.
  EXPECT_NE(LastLine("volume sync snapshot total=").find("full=true"), std::string::npos);
}

}  // namespace
}  // namespace orveldrive::corecmd
