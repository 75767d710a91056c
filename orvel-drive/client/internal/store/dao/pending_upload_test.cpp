#include "orvel-drive/client/internal/store/dao/pending_upload.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/dao/dao_test_util.h"

namespace orveldrive::dao {
namespace {

using model::PendingUpload;

class PendingUploadTest : public testing::LedgerTest {
 protected:
  static PendingUpload Intent(const std::string& op_id, const std::string& path, int64_t at = 100,
                              const std::string& state = "dirty", const std::string& op = "upsert") {
    PendingUpload u;
    u.OpID = op_id;
    u.ClientOpID = "c-" + op_id;
    u.VolumeID = "v";
    u.Op = op;
    u.Kind = "file";
    u.LogicalPath = path;
    u.LocalHash = "h1";
    u.Size = 10;
    u.State = state;
    u.CreatedAt = u.UpdatedAt = at;
    return u;
  }
  static std::vector<std::string> Ids(const std::vector<PendingUpload>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.OpID);
    return out;
  }
  PendingUploadDAO dao() { return NewPendingUploadDAO(*db_); }
};

TEST_F(PendingUploadTest, ListByVolumeReadsEveryStateOldestFirstWithAllColumns) {
  PendingUpload full = Intent("m", "b/new", 30, "dirty", "move");
  full.FromLogicalPath = "b/old";
  full.BaseVersionID = "bv";
  full.BaseEtag = "be";
  full.TargetBaseEtag = "te";
  full.TargetPlatformFileID = "tp";
  full.TargetMustNotExist = true;
  full.MoveFollowup = "upsert";
  full.LocalPlatformFileID = "lp";
  full.LocalMtimeNS = 77;
  full.PlatformVolumeID = "pv";
  full.PlatformFileID = "pf";
  full.UploadedZorbVersionID = "zv";
  full.RetryCount = 2;
  full.NextRetryAt = 500;
  full.Error = "e";
  full.UpdatedAt = 31;
  ASSERT_FALSE(dao().Upsert(full));
  ASSERT_FALSE(dao().Upsert(Intent("big", "c", 10, "file_too_large")));
  ASSERT_FALSE(dao().Upsert(Intent("err", "d", 20, "error")));
  PendingUpload other = Intent("o", "x", 1);
  other.VolumeID = "w";
  ASSERT_FALSE(dao().Upsert(other));

  auto rows = dao().ListByVolume("v");
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  EXPECT_EQ(Ids(*rows), (std::vector<std::string>{"big", "err", "m"}));
  const PendingUpload& m = rows->back();
  EXPECT_EQ(m.ClientOpID, "c-m");
  EXPECT_EQ(m.FromLogicalPath, "b/old");
  EXPECT_EQ(m.BaseVersionID, "bv");
  EXPECT_EQ(m.BaseEtag, "be");
  EXPECT_EQ(m.TargetBaseEtag, "te");
  EXPECT_EQ(m.TargetPlatformFileID, "tp");
  EXPECT_TRUE(m.TargetMustNotExist);
  EXPECT_EQ(m.MoveFollowup, "upsert");
  EXPECT_EQ(m.LocalPlatformFileID, "lp");
  EXPECT_EQ(m.LocalHash, "h1");
  EXPECT_EQ(m.Size, 10);
  EXPECT_EQ(m.LocalMtimeNS, 77);
  EXPECT_EQ(m.PlatformVolumeID, "pv");
  EXPECT_EQ(m.PlatformFileID, "pf");
  EXPECT_EQ(m.UploadFingerprint, std::nullopt);
  EXPECT_EQ(m.UploadedZorbVersionID, "zv");
  EXPECT_EQ(m.RetryCount, 2);
  EXPECT_EQ(m.NextRetryAt, 500);
  EXPECT_EQ(m.Error, "e");
  EXPECT_EQ(m.CreatedAt, 30);
  EXPECT_EQ(m.UpdatedAt, 31);
  EXPECT_TRUE(dao().ListByVolume("none")->empty());
}

TEST_F(PendingUploadTest, ListDueSkipsParkedAndFutureRetries) {
  ASSERT_FALSE(dao().Upsert(Intent("late", "a", 50)));
  ASSERT_FALSE(dao().Upsert(Intent("big", "b", 1, "file_too_large")));
  ASSERT_FALSE(dao().Upsert(Intent("err", "c", 2, "error")));
  PendingUpload future = Intent("future", "d", 3);
  future.NextRetryAt = 1001;
  ASSERT_FALSE(dao().Upsert(future));
  PendingUpload reached = Intent("reached", "e", 4, "deleted_local", "delete");
  reached.NextRetryAt = 1000;
  ASSERT_FALSE(dao().Upsert(reached));
  ASSERT_FALSE(dao().Upsert(Intent("early", "f", 5)));

  auto due = dao().ListDue("v", 1000, 10);
  ASSERT_TRUE(due.ok()) << due.error().text();
  EXPECT_EQ(Ids(*due), (std::vector<std::string>{"reached", "early", "late"}));
  EXPECT_EQ(Ids(*dao().ListDue("v", 1000, 2)), (std::vector<std::string>{"reached", "early"}));
  EXPECT_TRUE(dao().ListDue("v", 1000, 0)->empty());
  EXPECT_EQ(Ids(*dao().ListDue("v", 1001, 10)), (std::vector<std::string>{"future", "reached", "early", "late"}));
}

}  // namespace
}  // namespace orveldrive::dao
