// A detector killed between queueing an intent and marking the ledger row
// leaves a state that the next inspection completes.
//
// A child process runs the inspection on its own ledger connection and
// stops at the failpoint after the queue write; the test kills it with
// SIGKILL there and inspects again.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/failpoint.h"
#include "orvel-drive/client/core/detector/detector_test_util.h"

namespace orveldrive::detector {
namespace {

int g_report = -1;

void StopAfterEnqueue(std::string_view name) {
  if (name != "detector.persist.enqueued") return;
  char c = 'h';
  (void)!::write(g_report, &c, 1);
  for (;;) ::pause();  // until the test kills this process
}

class CrashTest : public testutil::DetectorTest {};

TEST_F(CrashTest, KilledBetweenIntentAndMarkThenInspectedAgain) {
  Write("a.txt", "hello");
  Index("a.txt");
  Write("a.txt", "hello world");
  const std::string ledger = ledger_dir_.path() + "/core.db";

  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    g_report = report[1];
    base::SetFailpointHook(StopAfterEnqueue);
    auto db = store::DB::OpenWithOptions(ledger, store::OpenOptions{0});
    if (!db.ok()) ::_exit(2);
    OSFS osfs;
    LedgerFileIndex index{dao::FileIndexDAO(**db)};
    LedgerUploads uploads{dao::PendingUploadDAO(**db)};
    LedgerMoveSources moves{dao::PendingMoveSourceDAO(**db)};
    UUIDGen ids;
    auto det = Detector::NewWithMoves(testutil::kVolume, osfs, index, uploads, moves, *paths_, nullptr, ids, nullptr);
    InspectResult r = det->Inspect(Scan("a.txt"), testutil::kT0);
    char c = r.err ? 'e' : 'd';  // not reached when the failpoint stops it
    (void)!::write(report[1], &c, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  char c = 0;
  ASSERT_EQ(::read(report[0], &c, 1), 1) << "the child died before reporting";
  ::close(report[0]);
  ASSERT_EQ(c, 'h') << "the child did not stop between the intent and the mark";
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  // The intent is there; the row is not marked yet.
  const std::string intent = "upsert file a.txt state=dirty tmne=0 fu=- hash=sha(hello world) size=11";
  EXPECT_EQ(Uploads(), std::vector<std::string>{intent});
  EXPECT_EQ(IndexRows(), std::vector<std::string>{"a.txt file clean id=id(a.txt)"});
  auto pool = db_->SQL();
  std::string op_id = store::testutil::QueryText(pool, "SELECT op_id FROM pending_uploads");

  InspectResult again = Inspect("a.txt", testutil::kT0 + 1000);
  EXPECT_EQ(again.kind, ChangeKind::kModified);
  EXPECT_FALSE(again.err);
  EXPECT_EQ(Uploads(), std::vector<std::string>{intent});
  EXPECT_EQ(store::testutil::QueryText(pool, "SELECT op_id FROM pending_uploads"), op_id);
  EXPECT_EQ(IndexRows(), std::vector<std::string>{"a.txt file dirty base=v:a.txt id=id(a.txt)"});
}

}  // namespace
}  // namespace orveldrive::detector
