// Random sequences of upload queue and rename pairing operations keep the
// per-volume queue counters equal to a recount of the queue.
#include <gtest/gtest.h>

#include <random>

#include "orvel-drive/client/internal/store/dao/dao_test_util.h"
#include "orvel-drive/client/internal/store/dao/pending_move_source.h"
#include "orvel-drive/client/internal/store/dao/pending_upload.h"

namespace orveldrive::dao {
namespace {

using testing::MustExec;
using testing::QueryInt;
using testing::QueryText;
using model::PendingMoveSource;
using model::PendingUpload;

// Adds the counter check to the shared ledger fixture: a test changes the queue, then asks
// Mismatch() whether volume_queue_stats still agrees with pending_uploads.
class UploadQueueCountersTest : public testing::LedgerTest {
 protected:
  // Compares every volume's counters with a recount; empty when equal.
  std::string Mismatch() {
    auto pool = sql();
    // Both sides become texts such as 1/0/2 and are compared whole: uploads neither too large nor
    // failed, then too large, then failed. The left join with COALESCE makes a volume without a
    // stats row read 0/0/0; a NULL there would make the comparison NULL and hide the volume. If v0
    // holds one dirty upload but its row says 2, the result is "v0:1/0/0!=2/0/0".
    return QueryText(
        pool,
        "SELECT COALESCE(group_concat(volume_id || ':' || want || '!=' || have, ' '), '') FROM ("
        "SELECT c.volume_id, "
        "c.ready || '/' || c.too_large || '/' || c.err AS want, "
        "COALESCE(s.pending_upload_count, 0) || '/' || COALESCE(s.file_too_large_count, 0) || '/' || "
        "COALESCE(s.upload_error_count, 0) AS have FROM ("
        "  SELECT v.volume_id, "
        "  (SELECT COUNT(*) FROM pending_uploads u WHERE u.volume_id = v.volume_id "
        "   AND u.state NOT IN ('file_too_large', 'error')) AS ready, "
        "  (SELECT COUNT(*) FROM pending_uploads u WHERE u.volume_id = v.volume_id "
        "   AND u.state = 'file_too_large') AS too_large, "
        "  (SELECT COUNT(*) FROM pending_uploads u WHERE u.volume_id = v.volume_id AND u.state = 'error') AS err "
        "  FROM (SELECT 'v0' AS volume_id UNION SELECT 'v1') AS v) AS c "
        "LEFT JOIN volume_queue_stats AS s ON s.volume_id = c.volume_id) WHERE want != have");
  }
};

// The four seeds run on one ledger, so a later seed starts from the queue the earlier one left.
// next_id is not reset, which keeps op ids and generations distinct across seeds, while now starts
// again at 1000.
TEST_F(UploadQueueCountersTest, RandomOperationSequencesKeepCountersExact) {
  PendingUploadDAO uploads(*db_);
  PendingMoveSourceDAO moves(*db_);
  const std::vector<std::string> states = {"dirty", "deleted_local", "file_too_large", "error"};
  int next_id = 0;
  for (uint32_t seed = 1; seed <= 4; seed++) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    auto vol = [&] { return "v" + std::to_string(pick(2)); };
    auto path = [&] { return "p" + std::to_string(pick(6)); };
    // A random existing op id, or a made-up one.
    auto some_op = [&]() -> std::string {
      auto pool = sql();
      // An empty queue gives no row and so yields "missing"; otherwise one draw in five does.
      // SQLite's random() picks the row, not rng, so the seed alone does not fix which upload is
      // hit.
      auto st = pool.QueryRow("SELECT op_id FROM pending_uploads ORDER BY random() LIMIT 1");
      if (!st.ok() || pick(5) == 0) return "missing";
      return st->Text(0);
    };
    int64_t now = 1000;
    for (int step = 0; step < 250; step++) {
      now += 100;
      std::string op_desc;
      switch (pick(11)) {
        case 0:
        case 1: {
          PendingUpload u;
          u.OpID = "op" + std::to_string(next_id++);
          u.ClientOpID = u.OpID;
          // Two volumes and six paths give twelve places, so fresh op ids soon land on a path that
          // already has an upload, and the counters must follow whatever happens to the older row.
          u.VolumeID = vol();
          u.LogicalPath = path();
          u.Op = pick(3) == 0 ? "delete" : "upsert";
          u.Kind = "file";
          u.LocalHash = "h" + std::to_string(pick(2));
          u.Size = pick(3) * 100;
          u.State = states[pick(4)];
          if (pick(4) == 0) u.UploadFingerprint = std::string(kUploadReceiptEtagPending);
          u.CreatedAt = u.UpdatedAt = now;
          op_desc = "upsert";
          EXPECT_FALSE(uploads.Upsert(u));
          break;
        }
        case 2:
          op_desc = "mark retry";
          EXPECT_FALSE(uploads.MarkRetry(some_op(), states[pick(4)], now + 50, "x", now));
          break;
        case 3:
          op_desc = "validation";
          EXPECT_TRUE(uploads.UpdateValidation(some_op(), states[pick(4)], std::nullopt, pick(3) * 100, 1, now).ok());
          break;
        case 4:
          op_desc = "reactivate";
          // The argument comes from the same 0, 100 and 200 as the upload sizes, so it falls
          // below, on and above them.
          EXPECT_TRUE(uploads.ReactivateFileTooLarge(pick(3) * 100, now).ok());
          break;
        case 5:
          op_desc = "delete";
          EXPECT_FALSE(uploads.Delete(some_op()));
          break;
        case 6:
          op_desc = "delete by path";
          EXPECT_FALSE(pick(2) == 0 ? uploads.DeleteByLogicalPath(vol(), path())
                                    : uploads.DeleteUpsertByLogicalPath(vol(), path()));
          break;
        case 7: {
          op_desc = "discard with history";
          std::string op = some_op();
          model::SyncHistory h = History("upload:" + op, vol(), path(), "failed", now);
          // An existing upload lends its own volume and path to the history row; a made-up id
          // keeps the random ones, and the discard must still succeed.
          if (auto u = uploads.Get(op); u.ok()) {
            h.VolumeID = u->VolumeID;
            h.LogicalPath = u->LogicalPath;
          }
          EXPECT_TRUE(uploads.DiscardWithHistory(op, h).ok());
          break;
        }
        case 8: {
          op_desc = "manual retry";
          auto pool = sql();
          // This plain UPDATE goes past the DAO, so the counters have to follow direct state
          // changes too. A failed delete becomes deleted_local and a too-large upsert becomes
          // dirty; either way one upload moves into the first counter.
          MustExec(pool,
                   "UPDATE pending_uploads SET state = CASE WHEN op = 'delete' THEN 'deleted_local' ELSE 'dirty' END "
                   "WHERE op_id = ? AND state IN ('error', 'file_too_large')",
                   {some_op()});
          break;
        }
        case 9:
        case 10: {
          // Hold a source, then pair it or let it expire.
          PendingMoveSource s;
          s.Generation = "g" + std::to_string(next_id++);
          s.VolumeID = vol();
          s.LogicalPath = path();
          s.LocalPath = "/r/" + s.LogicalPath;
          s.Kind = "file";
          // With next_id at 7 the generation is "g7" and the file id "fg7", so the lookup below
          // cannot match a source from another step.
          s.PlatformFileID = "f" + s.Generation;
          s.DetectedAt = now;
          s.ExpiresAt = now + kMoveSourceWindowMs;
          if (moves.Put(s)) break;  // path already held: fine
          auto held = moves.FindByPlatformFileID(s.VolumeID, s.PlatformFileID);
          if (!held.ok()) break;
          PendingUpload u;
          u.OpID = "op" + std::to_string(next_id++);
          u.ClientOpID = u.OpID;
          u.VolumeID = s.VolumeID;
          u.Kind = "file";
          u.PlatformFileID = s.PlatformFileID;
          u.CreatedAt = u.UpdatedAt = now;
          if (pick(2) == 0) {
            op_desc = "promote";
            u.Op = "move";
            u.LogicalPath = path();
            u.FromLogicalPath = s.LogicalPath;
            // Index 0 is dirty and 2 is file_too_large, so a promoted move can land in either of
            // two counters.
            u.State = states[pick(2) == 0 ? 0 : 2];
            if (u.LogicalPath == s.LogicalPath) u.LogicalPath += "-moved";
            (void)moves.PromoteToMove(*held, u);
          } else {
            op_desc = "expire";
            auto pool = sql();
            // The index row of the source path ends up with the source's file id, whether it is
            // new or left by an earlier step.
            MustExec(pool,
                     "INSERT INTO file_index(volume_id, logical_path, local_path, kind, platform_file_id, state, "
                     "updated_at) VALUES (?, ?, ?, 'file', ?, 'clean', 1) ON CONFLICT DO UPDATE SET "
                     "platform_file_id = excluded.platform_file_id",
                     {s.VolumeID, s.LogicalPath, s.LocalPath, s.PlatformFileID});
            u.Op = "delete";
            u.LogicalPath = s.LogicalPath;
            u.State = "deleted_local";
            (void)moves.ExpireToDelete(*held, u);
          }
          break;
        }
      }
      // Checking after each step lets the message name the first operation that broke the counts.
      std::string bad = Mismatch();
      ASSERT_EQ(bad, "") << "seed " << seed << " step " << step << " after " << op_desc;
    }
  }
}

}  // namespace
}  // namespace orveldrive::dao
