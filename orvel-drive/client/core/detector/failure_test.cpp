// The detector's failure values and their diagnostic line.

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/context.h"
#include "base/io.h"
#include "orvel-drive/client/core/detector/detector_test_util.h"
#include "orvel-drive/client/core/detector/internal.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/dao/pending_move_source.h"
#include "orvel-drive/client/internal/store/sqlite.h"

namespace orveldrive::detector {
namespace {

// Pins the exact texts by which outcomes and failures are reported. Most tests build error chains
// by hand and compare the result. The last one provokes a real permission error in a child
// process, which sends its text back through a pipe.
TEST(ChangeKindTest, Texts) {
  struct {
    ChangeKind kind;
    const char* text;
  } cases[] = {
      {ChangeKind::kUnchanged, "unchanged"}, {ChangeKind::kCreated, "created"},   {ChangeKind::kModified, "modified"},
      {ChangeKind::kDeleted, "deleted"},     {ChangeKind::kTooLarge, "too_large"}, {ChangeKind::kMoved, "moved"},
      {ChangeKind::kDeferred, "deferred"},   {ChangeKind(7), "unchanged"},        {ChangeKind(-1), "unchanged"},
  };
  // The number is printed on failure because several kinds share the text "unchanged".
  for (const auto& c : cases) EXPECT_EQ(String(c.kind), c.text) << int64_t(c.kind);
}

TEST(OperationFailureTest, TextAndChain) {
  base::Error cause = base::ErrnoError("open /v/a", EBUSY);
  base::Error err = OperationError("hash_file", cause);
  // The part after the path is the system's own text for EBUSY, in its Linux wording.
  EXPECT_EQ(err.text(), "detector: operation=hash_file: open /v/a: Device or resource busy");
  EXPECT_TRUE(base::Is(err, cause));
  EXPECT_TRUE(IsFileBusy(err));
  // The state is appended as given, so the caller supplies the space before it.
  EXPECT_EQ(OperationError("x", cause, " a=true").text(), "detector: operation=x a=true: open /v/a: Device or resource busy");
  // An empty cause must stay a success and not become a failure without a reason.
  EXPECT_FALSE(OperationError("hash_file", {}));
}

TEST(FailureDiagnosticTest, Table) {
  // 5 | (2 << 8) is 5 + 512 = 517. The table expects db_code=517, which shows that the full
  // extended code is reported and not just its low byte, 5.
  auto sqlite_busy = base::MakeError<store::SQLiteError>(5 | (2 << 8), "database is locked");
  // Wraps the database error, so one chain has to yield the step, the store's operation and the
  // code together.
  auto move_lost = base::MakeError<dao::MoveMutationError>("move_source_consume", sqlite_busy);
  struct {
    const char* name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"plain error", base::NewError("boom"), "operation=unknown error_kind=other"},
      {"busy", OperationError("stat_local", base::ErrnoError("lstat", EBUSY)),
       "operation=stat_local error_kind=file_busy errno=" + std::to_string(EBUSY)},
      {"would block", OperationError("hash_file", base::ErrnoError("read", EAGAIN)),
       "operation=hash_file error_kind=file_busy errno=" + std::to_string(EAGAIN)},
      {"permission", OperationError("stat_local", base::ErrnoError("lstat", EACCES)),
       "operation=stat_local error_kind=permission errno=13"},
      {"not permitted", OperationError("hash_file", base::ErrnoError("open", EPERM)),
       "operation=hash_file error_kind=permission errno=1"},
      {"absent", OperationError("hash_file", base::ErrnoError("open", ENOENT)),
       "operation=hash_file error_kind=file_absent errno=2"},
      {"not found", OperationError("index_get", dao::ErrNotFound), "operation=index_get error_kind=not_found"},
      {"not indexed", OperationError("index_get", ErrNotIndexed), "operation=index_get error_kind=not_found"},
      {"canceled", OperationError("index_get", base::Errorf("dao: read: {}", base::Canceled)),
       "operation=index_get error_kind=canceled"},
      {"deadline", OperationError("index_get", base::DeadlineExceeded), "operation=index_get error_kind=deadline"},
      {"database", OperationError("enqueue_upload", base::Errorf("dao: upsert: {}", sqlite_busy)),
       "operation=enqueue_upload error_kind=other db_code=517"},
      {"move store step", OperationError("promote_file_move", move_lost, " source_staged_before_attempt=true"),
       "operation=promote_file_move source_staged_before_attempt=true dao_operation=move_source_consume "
       "error_kind=other db_code=517"},
      {"wrapped by the caller", base::Errorf("syncer: detect: {}", OperationError("hash_file", base::ErrnoError("x", EIO))),
       "operation=hash_file error_kind=other errno=5"},
  };
  for (const auto& c : cases) EXPECT_EQ(FailureDiagnostic(c.err), c.want) << c.name;
}

// A stat refused for want of permission. Root reads everything, so the
// probe runs in a child that drops to an unprivileged user first.
class PermissionTest : public testutil::DetectorTest {};

TEST_F(PermissionTest, FirstStatRefused) {
  Write("a.txt", "hello");
  OSFS osfs;
  // Uses the real probes directly, since the refusal has to come from the system and not from an
  // error set by path.
  auto det = Detector::NewWithMoves(testutil::kVolume, osfs, *index_, *uploads_, *moves_, *paths_, applies_.get(),
                                    *ids_, &policy_);
  // Assertions made in the child would be lost with its memory, so it reports by text and the
  // parent does the checking.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  // The child ends with _exit, so it neither goes on with the test run nor performs the fixture's
  // cleanup, which belongs to the parent.
  if (child == 0) {
    ::close(report[0]);
    std::string out;
    // Done before privileges are dropped, since afterwards the child may no longer own the
    // directory. Mode 0 takes away the search permission, so lstat of a.txt below it fails with
    // EACCES.
    if (::chmod(root_.c_str(), 0) != 0) {
      out = "chmod failed";
    } else if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      // Groups go first and the user last, because once the user is no longer root the group calls
      // would be refused. A run that does not start as root skips all three and is refused anyway.
      out = "skip: cannot drop privileges";
    } else {
      InspectResult r = det->Inspect(Scan("a.txt"), testutil::kT0);
      // The kind is included to show that a failed first stat leaves it at its initial value.
      out = std::string(String(r.kind)) + " " + FailureDiagnostic(r.err);
    }
    (void)!::write(report[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string got;
  char buf[512];
  // Reads until end of file, which comes only because the parent has closed its own writing end.
  // Draining the pipe before waitpid also keeps a child from blocking on a full pipe.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  ::close(report[0]);
  // The mode is restored once the child is gone, so the inspection cannot meet a readable root and
  // the directory can be removed afterwards.
  int status = 0;
  ::waitpid(child, &status, 0);
  ::chmod(root_.c_str(), 0755);
  // Dropping privileges may be forbidden, as in some containers; that says nothing about the
  // detector, so the test is skipped.
  if (got.rfind("skip:", 0) == 0) GTEST_SKIP() << got;
  EXPECT_EQ(got, "unchanged operation=stat_local error_kind=permission errno=13");
}

}  // namespace
}  // namespace orveldrive::detector
