// A pairing and an expiry racing for the same held source: exactly one wins.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "orvel-drive/client/internal/store/dao/dao.h"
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

// Adds nothing to the shared fixture; each round of the test below builds its own rows in the one
// ledger.
class MoveSourceRaceTest : public testing::LedgerTest {};

TEST_F(MoveSourceRaceTest, PromoteAndExpireOfOneSourceHaveExactlyOneWinner) {
  // Both objects wrap the same ledger handle and hold nothing else, so only the transactions in
  // the ledger decide who wins.
  PendingMoveSourceDAO pairing(*db_);  // the detector's
  PendingMoveSourceDAO expiry(*db_);   // the detect stage's
  constexpr int kRounds = 40;
  int promoted_total = 0;
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE(round);
    std::string n = std::to_string(round);
    PendingMoveSource s;
    // Generation, path, identity and op ids carry the round number, because the index rows and
    // intents of earlier rounds stay in the ledger and must not match this round's counts.
    s.Generation = "gen-" + n;
    s.VolumeID = "v";
    s.LogicalPath = "src-" + n;
    s.LocalPath = "/r/src-" + n;
    s.Kind = "file";
    s.PlatformFileID = "file-" + n;
    s.RemoteVersionID = "rv";
    s.DetectedAt = 1000;
    s.ExpiresAt = 1000 + kMoveSourceWindowMs;
    auto pool = sql();
    // The index row must carry the held identity: an expiry that finds another identity there
    // drops the source and returns false, and the round could then end without a winner.
    MustExec(pool,
             "INSERT INTO file_index(volume_id, logical_path, local_path, kind, platform_file_id, remote_version_id, "
             "state, updated_at) VALUES ('v', ?, ?, 'file', ?, 'rv', 'clean', 1)",
             {s.LogicalPath, s.LocalPath, s.PlatformFileID});
    ASSERT_FALSE(pairing.Put(s));

    PendingUpload move;
    move.OpID = "move-" + n;
    move.ClientOpID = move.OpID;
    move.VolumeID = "v";
    move.Op = "move";
    move.Kind = "file";
    move.LogicalPath = "dst-" + n;
    move.FromLogicalPath = s.LogicalPath;
    move.PlatformFileID = s.PlatformFileID;
    move.State = "dirty";
    move.CreatedAt = move.UpdatedAt = s.ExpiresAt - 1;  // found just inside the window
    PendingUpload del;
    del.OpID = "del-" + n;
    del.ClientOpID = del.OpID;
    del.VolumeID = "v";
    del.Op = "delete";
    del.Kind = "file";
    del.LogicalPath = s.LogicalPath;
    del.PlatformFileID = s.PlatformFileID;
    del.State = "deleted_local";
    del.CreatedAt = s.DetectedAt;
    // The window ends at 11000. The move was found at 10999 and the delete is written at 11005, so
    // neither side is refused for its time and only the order of the two transactions counts.
    del.UpdatedAt = s.ExpiresAt + 5;

    std::atomic<int> ready{0};
    base::Error promote_err;
    base::Result<bool> expired = false;
    // Each thread counts itself in and spins until the count is 2, so that the first one started
    // cannot finish its conversion before the second is running.
    auto gate = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread a([&] {
      gate();
      promote_err = pairing.PromoteToMove(s, move);
    });
    std::thread b([&] {
      gate();
      expired = expiry.ExpireToDelete(s, del);
    });
    a.join();
    b.join();

    ASSERT_TRUE(expired.ok()) << expired.error().text();
    bool promoted = !promote_err;
    if (!promoted) {
      EXPECT_TRUE(base::Is(promote_err, ErrNotFound)) << promote_err.text();
    }
    ASSERT_NE(promoted, *expired) << "promote: " << promote_err.text();
    promoted_total += promoted ? 1 : 0;

    // The loser left nothing behind: one intent, the source consumed.
    EXPECT_EQ(QueryInt(pool, "SELECT COUNT(*) FROM pending_move_sources WHERE generation = ?", {s.Generation}), 0);
    EXPECT_EQ(QueryInt(pool, "SELECT COUNT(*) FROM pending_uploads WHERE op_id IN (?, ?)", {move.OpID, del.OpID}), 1);
    // A pairing leaves the source's index row as it was, while an expiry marks it deleted_local,
    // so the state names the winner a second time.
    EXPECT_EQ(QueryText(pool, "SELECT state FROM file_index WHERE logical_path = ?", {s.LogicalPath}),
              promoted ? "clean" : "deleted_local");
  }
  // How often the pairing won, for inspection; either side may win any round.
  RecordProperty("promoted", promoted_total);
}

}  // namespace
}  // namespace orveldrive::dao
