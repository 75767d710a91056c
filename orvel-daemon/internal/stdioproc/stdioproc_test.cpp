/*
 * Drives the supervisor with small sh scripts as real children, and with FakeProcess where a close
 * has to fail or a start has to return an odd result. The tests compare the stream errors, the
 * exit status and the final error that each way of ending leaves behind. Cases with a real child
 * that should start go through the fixture, which registers the process group so that TearDown can
 * expect no leftovers; cases that expect a refusal or use a fake call Process::Start themselves.
 */
#include "orvel-daemon/internal/stdioproc/stdioproc.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/io.h"
#include "testing/proc_audit/proc_audit.h"

namespace orveldaemon::stdioproc {
namespace {

using subprocess::ExitStatus;
using subprocess::StreamMode;
using namespace std::chrono_literals;

const subprocess::Stream kPipe{StreamMode::kPipe, nullptr};
// Must leave cat time to exit after its stdin closes, or a clean close would turn into a force.
// Tests that end in a force after the grace wait it out in full.
constexpr base::Duration kGrace = 200ms;

Spec ShellSpec(const std::string& script) {
  Spec spec;
  // Scripts use exec where the command itself should be the supervised root: after "exec cat" the
  // shell is gone and closing stdin ends cat directly.
  spec.argv = {"sh", "-c", script};
  spec.stdin_stream = kPipe;
  spec.stdout_stream = kPipe;
  spec.stderr_stream = {StreamMode::kInherit, nullptr};
  spec.shutdown.exit_grace = kGrace;
  return spec;
}

// Reads r to its end: the bytes and the error that ended it.
std::pair<std::string, base::Error> ReadAll(base::ByteReader* r) {
  std::string out;
  char buf[512];
  for (;;) {
    base::IOResult res = r->Read(buf, sizeof buf);
    // Appended before the error is looked at, so bytes that come together with an error are kept.
    out.append(buf, res.n);
    if (res.err) return {out, res.err};
  }
}

// Reads until want has arrived.
std::string ReadUntil(base::ByteReader* r, const std::string& want) {
  std::string out;
  char buf[64];
  // The search covers all bytes so far, so a text split over two reads, such as "clo" and "sed",
  // is found as well.
  while (out.find(want) == std::string::npos) {
    base::IOResult res = r->Read(buf, sizeof buf);
    out.append(buf, res.n);
    if (res.err) break;
  }
  return out;
}

class StdioprocTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(audit_.Leftovers(), ""); }

  // Only EXPECT works here, because the ASSERT macros return void. A failed start gives null, so
  // callers assert p before using it.
  std::shared_ptr<Process> Start(const Spec& spec) {
    auto p = Process::Start(base::Context::Background(), spec);
    EXPECT_TRUE(p.ok()) << p.error().text();
    if (!p) return nullptr;
    audit_.TrackGroup((*p)->PID());
    return *p;
  }

  proc_audit::Audit audit_;
};

TEST_F(StdioprocTest, CleanExit) {
  auto p = Start(ShellSpec("exec cat"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Stdin()->Write("hello\n").n, 6u);
  // cat sees the end of its input, finishes copying and exits, which in turn ends stdout for
  // ReadAll.
  EXPECT_FALSE(p->CloseStdin());
  EXPECT_FALSE(p->CloseStdin());  // closed already: nil
  EXPECT_EQ(p->Stdin()->Write("late").err, ErrClosed);
  auto [out, err] = ReadAll(p->Stdout());
  EXPECT_EQ(out, "hello\n");
  EXPECT_EQ(err, base::ErrEOF);
  // After the end of stream, every read answers end of stream again.
  char b;
  EXPECT_EQ(p->Stdout()->Read(&b, 1).err, base::ErrEOF);
  auto [status, wait_err] = p->Wait(base::Context::Background());
  EXPECT_EQ(status, (ExitStatus{0, 0}));
  EXPECT_FALSE(wait_err) << wait_err.text();
  EXPECT_TRUE(p->Exited().Fired());
  EXPECT_FALSE(p->Close(base::Context::Background()));
  // Done: an ended context still gets the real status.
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(p->Wait(ended).first, (ExitStatus{0, 0}));
  p->Abort(base::NewError("too late"));  // changes nothing after done
  EXPECT_FALSE(p->Wait(ended).second);
}

TEST_F(StdioprocTest, GracefulCloseBoundsTheDrainOfUnreadOutput) {
  // cat ends when its stdin closes; nobody reads its stdout, so the drain
  // bound closes that pipe one grace after the exit.
  auto p = Start(ShellSpec("echo unread; exec cat"));
  ASSERT_TRUE(p);
  // cat exits once stdin closes; 200 ms later the drain bound forces the unread pipe shut. Force
  // records no cause, so the result is nil although a force took place.
  EXPECT_FALSE(p->Close(base::Context::Background()));
  auto [status, err] = p->Wait(base::Context::Background());
  EXPECT_EQ(status, (ExitStatus{0, 0}));
  EXPECT_FALSE(err) << err.text();
  char b;
  // The echoed line was never read and is lost: a stopped stream answers with its stop reason, not
  // with the bytes left in the pipe.
  EXPECT_EQ(p->Stdout()->Read(&b, 1).err, ErrClosed);
}

TEST_F(StdioprocTest, ChildThatClosesStdoutButRunsIsForcedAfterTheGrace) {
  // The shell closes its own stdout and then becomes a sleep that ignores stdin, so closing stdin
  // cannot end it.
  auto p = Start(ShellSpec("exec >&-; exec sleep 100"));
  ASSERT_TRUE(p);
  auto [out, err] = ReadAll(p->Stdout());  // end of stream starts the graceful close
  EXPECT_EQ(err, base::ErrEOF);
  auto [status, wait_err] = p->Wait(base::Context::Background());
  EXPECT_EQ(status, (ExitStatus{-1, 9}));
  EXPECT_FALSE(wait_err) << wait_err.text();
  EXPECT_FALSE(p->Close(base::Context::Background()));
}

TEST_F(StdioprocTest, GrandchildHoldingStdoutEndsThroughTheGroupKill) {
  auto p = Start(ShellSpec("sleep 100 & exit 0"));
  ASSERT_TRUE(p);
  // The background sleep holds the pipe after the shell has gone. Neither Close nor Abort is
  // called, and a force would answer ErrClosed, so ErrEOF shows that the pipe's last writer ended.
  auto [out, err] = ReadAll(p->Stdout());
  EXPECT_EQ(err, base::ErrEOF);
  auto [status, wait_err] = p->Wait(base::Context::Background());
  // The status is the shell's own exit 0, not that of the sleep.
  EXPECT_EQ(status, (ExitStatus{0, 0}));
  EXPECT_FALSE(wait_err) << wait_err.text();
}

TEST_F(StdioprocTest, ReadBlockedDuringForceReturnsErrClosed) {
  auto p = Start(ShellSpec("exec sleep 100"));
  ASSERT_TRUE(p);
  base::DoneSignal reading;
  base::IOResult blocked;
  std::thread reader([&] {
    // Fired just before Read, so Abort may land before the read or in the middle of it; both must
    // give ErrClosed.
    reading.Fire();
    char buf[16];
    blocked = p->Stdout()->Read(buf, sizeof buf);
  });
  ASSERT_FALSE(reading.Wait(base::Context::Background()));
  p->Abort();
  reader.join();
  EXPECT_EQ(blocked.err, ErrClosed);
  char b;
  EXPECT_EQ(p->Stdout()->Read(&b, 1).err, ErrClosed);
  EXPECT_EQ(p->Stdout()->Read(&b, 1).err, ErrClosed);
  base::IOResult w = p->Stdin()->Write("x");
  EXPECT_EQ(w.err, ErrClosed);
  EXPECT_EQ(w.n, 0u);
  auto [status, err] = p->Wait(base::Context::Background());
  EXPECT_EQ(status, (ExitStatus{-1, 9}));
  // Abort without a cause: the final error begins with ErrClosed.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("stdioproc: process is closed", 0), 0u) << err.text();
  EXPECT_TRUE(base::Is(err, ErrClosed));
}

TEST_F(StdioprocTest, FirstAbortCauseWins) {
  auto p = Start(ShellSpec("exec cat"));
  ASSERT_TRUE(p);
  base::Error first = base::NewError("first cause");
  p->Abort(first);
  p->Abort(base::NewError("second cause"));
  auto [status, err] = p->Wait(base::Context::Background());
  EXPECT_TRUE(base::Is(err, first));
  // The exact text also shows that neither the second cause nor a cleanup error was joined to it.
  EXPECT_EQ(err.text(), "first cause");
}

TEST_F(StdioprocTest, CloseWithEndedContextForcesAndWaitGivesTheStatus) {
  auto p = Start(ShellSpec("exec sleep 100"));
  ASSERT_TRUE(p);
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Error err = p->Close(ended);
  // Forced at once; unless supervision happened to end meanwhile, Close
  // answers with the context's error.
  if (!p->Done().Fired() || err) {
    EXPECT_EQ(err, base::Canceled) << err.text();
  }
  // A fresh context waits for the forced end; the ended one could come back with {-1, 0} instead.
  auto [status, wait_err] = p->Wait(base::Context::Background());
  EXPECT_EQ(status, (ExitStatus{-1, 9}));
  EXPECT_FALSE(wait_err) << wait_err.text();
}

TEST_F(StdioprocTest, WriteAfterChildClosedStdinIsEpipe) {
  auto p = Start(ShellSpec("exec 0<&-; echo closed; exec sleep 100"));
  ASSERT_TRUE(p);
  // Waiting for the echo makes sure the child has closed its read end; an earlier write could
  // still fit into the pipe and succeed.
  EXPECT_EQ(ReadUntil(p->Stdout(), "closed\n"), "closed\n");
  base::IOResult w = p->Stdin()->Write("into the void\n");
  EXPECT_EQ(base::ErrnoOf(w.err), EPIPE) << w.err.text();
  // The failed write does not stop the stream: the next one tries again.
  EXPECT_EQ(base::ErrnoOf(p->Stdin()->Write("again\n").err), EPIPE);
  // sleep does not notice the closed stdin, so this lasts one grace and ends in a force, still
  // with a nil error.
  EXPECT_FALSE(p->Close(base::Context::Background()));
  EXPECT_EQ(p->Wait(base::Context::Background()).first, (ExitStatus{-1, 9}));
}

TEST_F(StdioprocTest, StartRefusals) {
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  size_t fds = proc_audit::OpenDescriptors();
  Spec no_argv = ShellSpec("true");
  no_argv.argv = {"", "x"};
  Spec negative = ShellSpec("true");
  negative.shutdown.exit_grace = -1ms;
  Spec bad_stream = ShellSpec("true");
  // Refused by OpenStdio, whose error Start passes on without a prefix of its own.
  bad_stream.stderr_stream = {StreamMode::kUnset, nullptr};
  struct Case {
    base::Context ctx;
    Spec spec;
    const char* want;
  } cases[] = {
      {base::Context::Background(), no_argv, "stdioproc: argv[0] is required"},
      {base::Context::Background(), negative, "stdioproc: exit grace must not be negative"},
      {ended, ShellSpec("true"), "stdioproc: start canceled: context canceled"},
      {base::Context::Background(), bad_stream, "subprocess: stderr stream mode is required"},
  };
  for (const Case& c : cases) {
    auto p = Process::Start(c.ctx, c.spec);
    ASSERT_FALSE(p.ok()) << c.want;
    EXPECT_EQ(p.error().text(), c.want);
  }
  Spec missing = ShellSpec("true");
  // Unlike the refusals above, this one fails with the pipes already open, so the descriptor count
  // also checks the rollback.
  missing.argv = {"orvel-no-such-program"};
  auto p = Process::Start(base::Context::Background(), missing);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text().rfind("stdioproc: start \"orvel-no-such-program\": ", 0), 0u) << p.error().text();
  EXPECT_EQ(base::ErrnoOf(p.error()), ENOENT);
  EXPECT_EQ(proc_audit::OpenDescriptors(), fds);
}

// A stand-in process: it "exits" when closed, and its close can be made to
// fail.
class FakeProcess final : public ManagedProcess, public ResourceReleaser {
 public:
  explicit FakeProcess(base::Error close_err = {}) : close_err_(std::move(close_err)) {}
  base::Error Close() override {
    ++closes;
    // Fired even if the close is to report an error, because Wait and WaitForExit block until then
    // and a rollback would hang.
    exited_.Fire();
    return close_err_;
  }
  int PID() override { return 4242; }
  std::pair<ExitStatus, base::Error> Wait() override {
    (void)exited_.Wait(base::Context::Background());
    ++waits;
    return {ExitStatus{-1, 9}, {}};
  }
  base::Error WaitForExit() override { return exited_.Wait(base::Context::Background()); }
  base::Error ReleaseResources() override {
    ++releases;
    return {};
  }
  std::atomic<int> closes{0}, waits{0}, releases{0};

 private:
  base::Error close_err_;
  base::DoneSignal exited_;
};

TEST_F(StdioprocTest, FailingCloseOfTheProcessFailsTheBarrier) {
  auto fake = std::make_shared<FakeProcess>(base::NewError("fake: close failed"));
  Spec spec = ShellSpec("unused");
  spec.start = [fake](const base::Context&, const subprocess::ManagedSpec&) {
    return std::pair<std::shared_ptr<ManagedProcess>, base::Error>{fake, {}};
  };
  // Goes past the fixture's Start, which would hand the made-up PID 4242 to the audit.
  auto p = Process::Start(base::Context::Background(), spec);
  ASSERT_TRUE(p.ok());
  (*p)->Abort();
  auto [status, err] = (*p)->Wait(base::Context::Background());
  EXPECT_EQ(status, (ExitStatus{-1, 9}));
  EXPECT_TRUE(base::Is(err, ErrCleanupBarrierFailed)) << err.text();
  EXPECT_TRUE(base::Is(err, ErrClosed));
  // The cause comes first, then the barrier failure with the detail of the failed close, one per
  // line.
  EXPECT_EQ(err.text(),
            "stdioproc: process is closed\n"
            "stdioproc: process cleanup barrier failed: fake: close failed");
  EXPECT_EQ(fake->releases.load(), 1);
}

TEST_F(StdioprocTest, StartFailuresAreRolledBack) {
  size_t fds = proc_audit::OpenDescriptors();
  struct Case {
    const char* name;
    std::shared_ptr<FakeProcess> process;
    base::Error err;
    const char* want;
  } cases[] = {
      {"nil process", nullptr, {}, "stdioproc: start \"sh\": stdioproc: start returned a nil managed process"},
      {"error with a process", std::make_shared<FakeProcess>(), base::NewError("sandbox said no"),
       "stdioproc: start \"sh\": sandbox said no"},
      {"error and a failing cleanup", std::make_shared<FakeProcess>(base::NewError("stuck")),
       base::NewError("sandbox said no"),
       "stdioproc: start \"sh\": sandbox said no\nstdioproc: process cleanup barrier failed: stuck"},
  };
  for (const Case& c : cases) {
    Spec spec = ShellSpec("unused");
    auto proc = c.process;
    auto err = c.err;
    spec.start = [proc, err](const base::Context&, const subprocess::ManagedSpec&) {
      return std::pair<std::shared_ptr<ManagedProcess>, base::Error>{proc, err};
    };
    auto p = Process::Start(base::Context::Background(), spec);
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_EQ(p.error().text(), c.want) << c.name;
    if (c.process) {
      // Each cleanup step runs exactly once, also when the close fails with "stuck".
      EXPECT_EQ(c.process->closes.load(), 1) << c.name;
      EXPECT_EQ(c.process->waits.load(), 1) << c.name;
      EXPECT_EQ(c.process->releases.load(), 1) << c.name;
    }
    EXPECT_EQ(proc_audit::OpenDescriptors(), fds) << c.name;
  }
}

TEST_F(StdioprocTest, ContextEndingDuringTheStartKillsAndReapsTheChild) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Spec spec = ShellSpec("exec sleep 100");
  pid_t started = 0;
  // cancel is a structured binding, which a lambda cannot capture by default before C++20; the
  // init-capture gives it a plain name.
  spec.start = [&, &cancel = cancel](const base::Context& c, const subprocess::ManagedSpec& ms) {
    auto p = subprocess::StartManaged(c, ms);
    EXPECT_TRUE(p.ok());
    started = p->PID();
    // Registered here, since a failing Process::Start never returns a PID.
    audit_.TrackGroup(started);
    // Canceled once the child is running: the check before the start has passed, so only the one
    // after it can catch this.
    cancel();
    struct Adapter final : ManagedProcess {
      subprocess::ManagedProcess m;
      base::Error Close() override { return m.Close(); }
      int PID() override { return m.PID(); }
      std::pair<ExitStatus, base::Error> Wait() override { return m.Wait(); }
      base::Error WaitForExit() override { return m.WaitForExit(); }
    };
    auto a = std::make_shared<Adapter>();
    a->m = *p;
    return std::pair<std::shared_ptr<ManagedProcess>, base::Error>{a, {}};
  };
  auto p = Process::Start(ctx, spec);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text(), "stdioproc: start \"sh\" canceled: context canceled");
  EXPECT_GT(started, 0);
}

TEST_F(StdioprocTest, PipedStderrWithoutStdout) {
  // stdout left to the daemon's stderr, stderr piped: its end of stream
  // does not close anything by itself.
  Spec spec = ShellSpec("echo oops >&2; exit 5");
  spec.stdout_stream = {StreamMode::kNull, nullptr};
  spec.stderr_stream = kPipe;
  auto p = Start(spec);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Stdout(), nullptr);
  auto [err_out, err] = ReadAll(p->Stderr());
  EXPECT_EQ(err_out, "oops\n");
  // Nobody closes stdin here. Watch stops it once the shell has exited, or the wait for all
  // streams would not end.
  auto [status, wait_err] = p->Wait(base::Context::Background());
  EXPECT_EQ(status, (ExitStatus{5, 0}));
  EXPECT_FALSE(wait_err) << wait_err.text();
}

}  // namespace
}  // namespace orveldaemon::stdioproc
