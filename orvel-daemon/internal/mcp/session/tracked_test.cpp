/*
 * Exercises tracked calls through library client sessions over two kinds of connection: a link in
 * memory whose writes and reads the test steers step by step, and a scripted server in the same
 * process whose received lines can be read back. Each rig puts the pending middleware on a client,
 * wraps its transport in a PendingTransport and connects; starting a call then hands out a handle,
 * which the tests race against answers, failures, cancels and closing. Call ids tie the parts
 * together, since the test answers a call by the id its handle reports. Tests that hold a write
 * have to let it go before the rig is torn down. The last part runs the same operations at random
 * from several threads and checks the rules that hold for any interleaving.
 */
#include "orvel-daemon/internal/mcp/session/tracked.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <thread>

#include "testing/mcp_fixture_server/inprocess.h"

namespace orveldaemon::mcp::session {
namespace {

// Waits made with this context have no deadline and the tests do not cancel it, so a signal that
// fails to fire shows up as a hanging test. Tests that need a wait to give up derive their own
// context from it.
const base::Context kRoot = base::Context::Background();
using ToolResult = sdk::CallToolResult;
using transport::WriteOutcomeCommitted;
using transport::WriteOutcomePreWrite;
using transport::WriteOutcomeUncertain;

// Joining keeps the marker error findable with base::Is, which is how FakeLink::Fail tells an
// uncertain write from one that ended before writing. The reason given in why only makes the text
// readable.
base::Error Uncertain(const char* why) { return base::Join({transport::ErrWriteOutcomeUncertain, base::NewError(why)}); }

// Counts lines, not occurrences: a line holding the needle twice adds one. The needle is a plain
// substring match against the encoded message.
size_t Count(const std::vector<std::string>& lines, std::string_view needle) {
  return size_t(std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

// The library's connection below the tracking connection, driven by the
// test: "initialize" is answered at once; a tools/call write goes through,
// fails, or is held until the test releases it or its context ends (a
// stopped write ends pre-write or uncertain, as chosen). Reads return what
// the test pushes. An uncertain write closes it, as the line transport does.
class FakeLink final : public sdk::OwnedTransport, public std::enable_shared_from_this<FakeLink> {
 public:
  // Plans one tools/call write. Write swaps the plan back to kCommit as it reads it, so a hold or
  // failure set once affects a single call and the calls after it go through.
  enum class Next { kCommit, kHold, kFail };

  // Forwards to the link and shares its ownership, so the link lives at least as long as a
  // connection over it. All state sits in the link: closing one connection closes the link for
  // every other one too.
  struct Conn final : sdk::Connection {
    std::shared_ptr<FakeLink> l;
    explicit Conn(std::shared_ptr<FakeLink> l) : l(std::move(l)) {}
    base::Result<sdk::Message> Read(const base::Context& ctx) override { return l->Read(ctx); }
    base::Error Write(const base::Context& ctx, const sdk::Message& msg) override { return l->Write(ctx, msg); }
    base::Error Close() override { return l->Close(); }
    std::string SessionID() override { return ""; }
  };

  // shared_from_this needs the link to be owned by a shared_ptr already, which is why the rig
  // creates it with make_shared and not as a plain member.
  base::Result<std::shared_ptr<sdk::Connection>> Connect(const base::Context&) override {
    return std::shared_ptr<sdk::Connection>(std::make_shared<Conn>(shared_from_this()));
  }
  // Wakes a waiting Read, which then reports the closed connection. A held write is not ended by
  // this: its wait looks at released_ and its context alone, so it stays held until Release or a
  // stop.
  base::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

  // Has to run before the call starts, because the write picks the plan up as it begins. With
  // stopped_uncertain set, a hold ended by its context reports an uncertain write and closes the
  // link; otherwise it reports just the context's error, which counts as pre-write.
  void HoldNextCall(bool stopped_uncertain = false) {
    std::lock_guard lock(mu_);
    next_ = Next::kHold;
    stopped_uncertain_ = stopped_uncertain;
  }
  void FailNextCall(base::Error err) {
    std::lock_guard lock(mu_);
    next_ = Next::kFail;
    fail_ = std::move(err);
  }
  // Returns once a call's write is parked inside Write. Tests call it before a cancel, stop or
  // early answer, so that the event meets a physical write that is running and not one still on
  // its way to the link.
  void WaitHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_; });
  }
  // Lets a held write end with err (nil: committed).
  void Release(base::Error err = {}) {
    // The flag stays set until a held write takes it, so a Release that comes before the hold lets
    // the next held write through at once.
    std::lock_guard lock(mu_);
    released_ = true;
    release_err_ = std::move(err);
    cv_.notify_all();
  }
  void Push(sdk::Message m) {
    std::lock_guard lock(mu_);
    incoming_.push_back(std::move(m));
    cv_.notify_all();
  }
  // Does not check that the request was written. An answer can therefore be read while the call's
  // write is still held, which is how the tests get a claimed answer ahead of a write's outcome.
  void Answer(const sdk::ID& id) { Push(sdk::Response{R"({"content":[{"type":"text","text":"ok"}]})", {}, id}); }
  std::vector<std::string> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }

  // Set before the link is used: a fault for a tools/call write about to
  // go through (nil: none), and a hook once one has.
  std::function<base::Error()> fault;
  // Runs without mu_, so it may call Answer or other methods of the link. The fault function above
  // runs with mu_ held and must not call back into the link, since the mutex is not recursive.
  std::function<void(const sdk::ID&)> on_call_written;

 private:
  base::Result<sdk::Message> Read(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    // The wait ends for a message, for closing or for the context, and the checks below tell them
    // apart in that order. Closing wins over queued messages, so an answer pushed but not yet read
    // is dropped once the link closes.
    base::WaitUntil(ctx, cv_, lock, [&] { return closed_ || !incoming_.empty(); });
    if (closed_) return sdk::ErrConnectionClosed;
    if (incoming_.empty()) return ctx.Err();
    sdk::Message m = std::move(incoming_.front());
    incoming_.pop_front();
    return m;
  }

  base::Error Write(const base::Context& ctx, const sdk::Message& msg) {
    std::unique_lock lock(mu_);
    if (closed_) return sdk::ErrConnectionClosed;
    // Checked before the plan is taken: a write whose context has already ended fails here as
    // pre-write and leaves a planned hold or failure for the next call.
    if (ctx.Done()) return ctx.Err();
    const auto* req = std::get_if<sdk::Request>(&msg);
    if (req && req->method == "initialize") {
      // The reply is queued before the request's own write returns, so connecting needs no second
      // thread on the test's side. It carries the request's id, without which the library could
      // not match it.
      incoming_.push_back(sdk::Response{R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{}}})", {}, req->id});
      cv_.notify_all();
    }
    if (req && req->method == "tools/call") {
      Next step = std::exchange(next_, Next::kCommit);
      if (step == Next::kFail) return Fail(std::exchange(fail_, base::Error()));
      if (step == Next::kHold) {
        held_ = true;
        cv_.notify_all();
        // The wait gives up mu_, so meanwhile the test can push an answer, release the write or
        // close the link.
        base::WaitUntil(ctx, cv_, lock, [&] { return released_; });
        held_ = false;
        // An unset flag means that the context ended the wait. If a release and a stop both came,
        // the release wins. Taking the flag also resets it, so a later hold waits again.
        if (!std::exchange(released_, false)) {
          return Fail(stopped_uncertain_ ? base::Join({transport::ErrWriteOutcomeUncertain, ctx.Err()}) : ctx.Err());
        }
        if (base::Error err = std::exchange(release_err_, base::Error())) return Fail(err);
      }
    }
    if (req && req->method == "tools/call" && fault) {
      if (base::Error err = fault()) return Fail(err);
    }
    // Reached only by writes that go through; each failing path returns earlier. A request or
    // notice found in written_ was therefore committed, and the counts of notices in the tests
    // rest on that.
    written_.push_back(*sdk::EncodeMessage(msg));
    if (req && req->method == "tools/call" && on_call_written) {
      // The hook usually calls Answer, which locks mu_, so the lock has to go first or the thread
      // would block on itself. As the hook runs before Write returns, the answer may be read
      // before the caller learns that the write was committed.
      auto hook = on_call_written;
      lock.unlock();
      hook(req->id);
    }
    return {};
  }

  // Under mu_.
  base::Error Fail(base::Error err) {
    // Closing here means that after an uncertain write the reader gets ErrConnectionClosed and
    // later writes are refused. A failure without the marker leaves the link open for further
    // calls.
    if (base::Is(err, transport::ErrWriteOutcomeUncertain)) {
      closed_ = true;
      cv_.notify_all();
    }
    return err;
  }

  std::mutex mu_;
  // One condition variable serves readers, a held write and WaitHeld, each with its own predicate.
  // Changes must use notify_all: notify_one could wake a waiter whose condition is still false and
  // leave the right one asleep.
  std::condition_variable_any cv_;
  std::deque<sdk::Message> incoming_;
  std::vector<std::string> written_;
  bool closed_ = false;
  Next next_ = Next::kCommit;
  base::Error fail_;
  bool stopped_uncertain_ = false;
  bool held_ = false;
  bool released_ = false;
  base::Error release_err_;
};

// A session over the tracking connection over a FakeLink.
struct LinkRig {
  // The middleware goes in before connecting, so it is on the sending chain for the first call.
  // Connecting sends initialize, which the link answers by itself, so the constructor returns with
  // a session ready for use.
  LinkRig() {
    client.AddSendingMiddleware(PendingMiddleware());
    link = std::make_shared<FakeLink>();
    pending = *PendingTransport::New(link);
    auto s = ConnectClient(kRoot, &client, pending, "2025-11-25");
    if (!s.ok()) ADD_FAILURE() << s.error().text();
    session = *s;
  }
  // Releasing comes first because closing the link does not end a held write. After a test that
  // returned early from a failed assertion, this lets a write still parked finish before the
  // session closes.
  ~LinkRig() {
    link->Release();
    (void)session->Close();
  }
  // The lambda holds its own share of the session, so the task running the call keeps the session
  // alive by itself. The default form is StartTracked, where the caller's context also bounds the
  // physical write.
  TrackedStart<ToolResult> Start(bool until_published = false, const base::Context& ctx = kRoot) {
    std::function<base::Result<ToolResult>(const base::Context&)> invoke = [s = session](const base::Context& c) {
      return s->CallTool(c, {"echo", R"({"message":"hi"})"});
    };
    return until_published ? StartTrackedUntilPublished<ToolResult>(ctx, pending->calls(), invoke)
                           : StartTracked<ToolResult>(ctx, pending->calls(), invoke);
  }
  size_t Notices() { return Count(link->Written(), "notifications/cancelled"); }

  // Declared first so that it is destroyed last: ConnectClient was given its address, and the
  // session and transport below go away before it does.
  sdk::Client client{sdk::Implementation{"test", "", "", "1"}};
  std::shared_ptr<FakeLink> link;
  std::shared_ptr<PendingTransport> pending;
  std::shared_ptr<sdk::ClientSession> session;
};

// Which claim a call holds, seen from outside: response is ResponseClaimed;
// any other taken claim refuses both TryCancel and TryAbandon.
bool ClaimTaken(const PendingCall& p) { return !p.TryCancel("probe").second && !p.TryAbandon(); }

// ---------------------------------------------------------------------------
// The event × claim table, one test per event, both claim states.

TEST(TrackedCallTest, TryCancel) {
  {
    SCOPED_TRACE("open: the running write is stopped, the call ends with the cancel");
    LinkRig rig;
    rig.link->HoldNextCall();
    auto t = rig.Start();
    ASSERT_FALSE(t.err) << t.err.text();
    rig.link->WaitHeld();
    auto [cancellation, won] = t.pending.TryCancel("user asked");
    ASSERT_TRUE(won);
    auto w = t.pending.AwaitWrite(kRoot);
    ASSERT_TRUE(w.ok());
    // The held write ended through its context without the uncertain marker, as HoldNextCall was
    // called without its flag. The link put nothing into written_, so the outcome is pre-write.
    EXPECT_EQ(w->result.Outcome, WriteOutcomePreWrite);
    // The handshake's initialize was the one earlier request on this connection, so the first tool
    // call is expected to be number 2.
    EXPECT_EQ(w->id, sdk::ID::Int64(2));
    auto got = t.pending.Await(kRoot);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), ErrPendingCanceled));
    // Two errors joined by a newline: the first is the context error that the link returned for
    // the stopped write, the second the cause set by TryCancel. A caller thus sees why the context
    // ended.
    EXPECT_EQ(got.error().text(), "context canceled\nmcp session: pending call canceled");
    EXPECT_EQ(rig.pending->calls()->size(), 0u);
    // Nothing was written, so nothing is cancelled at the server.
    auto [sent, err] = cancellation.Send(kRoot);
    EXPECT_FALSE(sent.attempted);
    EXPECT_FALSE(err) << err.text();
    // ClaimTaken probes by trying: on an open claim its TryCancel would win and change the call.
    // It belongs after the point where the claim is expected to be settled, as here.
    EXPECT_TRUE(ClaimTaken(t.pending));
    EXPECT_FALSE(t.pending.ResponseClaimed());
    EXPECT_TRUE(base::Is(t.pending.Drain(kRoot), ErrPendingCanceled));
    EXPECT_EQ(rig.Notices(), 0u);
  }
  {
    SCOPED_TRACE("won after a committed write, then answered before the notice: nothing is sent");
    LinkRig rig;
    auto t = rig.Start();
    ASSERT_FALSE(t.err);
    ASSERT_EQ(t.pending.AwaitWrite(kRoot)->result.Outcome, WriteOutcomeCommitted);
    auto [cancellation, won] = t.pending.TryCancel("too late");
    ASSERT_TRUE(won);
    rig.link->Answer(t.pending.ID());
    // Makes the order certain: the answer has arrived before Send looks. Without this wait Send
    // could run first and write a notice, which would be correct for that order but is not the
    // case tested here.
    ASSERT_FALSE(t.pending.ResponseReady().Wait(kRoot));
    auto [sent, err] = cancellation.Send(kRoot);
    EXPECT_FALSE(sent.attempted);
    EXPECT_FALSE(err) << err.text();
    // The claim stays with the cancel, yet the answer still becomes the call's result and counts
    // as drained. Claim and result are separate: the claim says who got there first, not how the
    // call ended.
    EXPECT_TRUE(t.pending.Await(kRoot).ok());
    EXPECT_FALSE(t.pending.ResponseClaimed());
    EXPECT_FALSE(t.pending.Drain(kRoot));
    EXPECT_EQ(rig.Notices(), 0u);
  }
  {
    SCOPED_TRACE("taken: refused");
    LinkRig rig;
    auto t = rig.Start();
    ASSERT_FALSE(t.err);
    ASSERT_TRUE(t.pending.TryAbandon());
    auto [cancellation, won] = t.pending.TryCancel("late");
    EXPECT_FALSE(won);
    // A refused TryCancel gives a default-made Cancellation with no state behind it. Send on that
    // reports an error and does not dereference it.
    EXPECT_EQ(cancellation.Send(kRoot).second.text(), "mcp session: cancellation is nil");
  }
}

TEST(TrackedCallTest, TryAbandonLeavesTheCallWaitingForItsAnswer) {
  {
    SCOPED_TRACE("open");
    LinkRig rig;
    auto t = rig.Start();
    ASSERT_FALSE(t.err);
    ASSERT_EQ(t.pending.AwaitWrite(kRoot)->result.Outcome, WriteOutcomeCommitted);
    ASSERT_TRUE(t.pending.TryAbandon());
    // No answer has been pushed, so the call cannot have ended by itself. Had TryAbandon ended the
    // logical call, Done would have fired here.
    EXPECT_FALSE(t.pending.Done().Fired());
    // An answer read after the claim was taken: the claim stays, the
    // arrival is marked and the call gets its result.
    rig.link->Answer(t.pending.ID());
    EXPECT_FALSE(t.pending.ResponseReady().Wait(kRoot));
    auto got = t.pending.Await(kRoot);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_FALSE(t.pending.ResponseClaimed());
    EXPECT_FALSE(t.pending.Drain(kRoot));
    EXPECT_TRUE(ClaimTaken(t.pending));
  }
  {
    SCOPED_TRACE("taken");
    LinkRig rig;
    auto t = rig.Start();
    ASSERT_FALSE(t.err);
    ASSERT_TRUE(t.pending.TryCancel("first").second);
    EXPECT_FALSE(t.pending.TryAbandon());
  }
}

TEST(TrackedCallTest, ResponseWhileOpenClaimsTheCall) {
  LinkRig rig;
  auto t = rig.Start();
  ASSERT_FALSE(t.err);
  // Pushed without waiting for the write's outcome, so the answer may be read before or after the
  // write reports its commit. Both orders have to end with the response claim.
  rig.link->Answer(t.pending.ID());
  EXPECT_FALSE(t.pending.ResponseReady().Wait(kRoot));
  auto got = t.pending.Await(kRoot);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->raw, R"({"content":[{"type":"text","text":"ok"}]})");
  EXPECT_TRUE(t.pending.ResponseClaimed());
  EXPECT_TRUE(ClaimTaken(t.pending));
  // The call's end leaves the claim with the response.
  EXPECT_TRUE(t.pending.ResponseClaimed());
  // True reports that the claim is response, not that something was stopped. The write ended long
  // ago, and neither the stop nor its cause alters the finished call.
  EXPECT_TRUE(t.pending.StopPhysicalWrite(base::NewError("late stop")));
  EXPECT_FALSE(t.pending.Drain(kRoot));
  EXPECT_EQ(rig.pending->calls()->size(), 0u);
}

TEST(TrackedCallTest, AwaitAndDrainWaitForTheEndNotForTheAnswer) {
  // The answer has been read but the invoking task has yet to return: a
  // wait for the call goes on until it has, or until its own context ends.
  LinkRig rig;
  // The invoking task ends this context itself, right after CallTool has returned. That places the
  // end of Await at a known point: the answer is read, while the task is still held by release.
  auto scope = base::WithCancelCause(kRoot);
  const base::Context& await_ctx = scope.first;
  base::DoneSignal release;
  std::function<base::Result<ToolResult>(const base::Context&)> invoke = [&](const base::Context& c) {
    auto got = rig.session->CallTool(c, {"echo", R"({"message":"hi"})"});
    scope.second(base::Error());
    (void)release.Wait(kRoot);
    return got;
  };
  auto t = StartTracked<ToolResult>(kRoot, rig.pending->calls(), invoke);
  ASSERT_FALSE(t.err);
  rig.link->Answer(t.pending.ID());
  // The pushed answer makes CallTool return, the task then cancels await_ctx, and Await gives up
  // with the context's error. ResponseReady has fired by then because CallTool needed the answer,
  // but Done has not, since the task is waiting for release.
  EXPECT_TRUE(base::Is(t.pending.Await(await_ctx).error(), base::Canceled));
  EXPECT_TRUE(t.pending.ResponseReady().Fired());
  EXPECT_FALSE(t.pending.Done().Fired());
  EXPECT_TRUE(base::Is(t.pending.Drain(await_ctx), base::Canceled));
  release.Fire();
  // The earlier Await that gave up took nothing from the call: a new wait on the same handle still
  // gets the full result.
  auto got = t.pending.Await(kRoot);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->raw, R"({"content":[{"type":"text","text":"ok"}]})");
  EXPECT_FALSE(t.pending.Drain(kRoot));
}

TEST(TrackedCallTest, WriteNotCommittedWhileOpen) {
  struct Case {
    const char* name;
    base::Error err;
    transport::WriteOutcome outcome;
  } cases[] = {
      {"pre-write", base::NewError("refused before writing"), WriteOutcomePreWrite},
      {"uncertain", Uncertain("pipe broke"), WriteOutcomeUncertain},
  };
  // Each case needs a rig of its own, because the uncertain failure closes its link. The plain
  // error lacks the marker and gives pre-write; the joined one gives uncertain.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkRig rig;
    rig.link->FailNextCall(c.err);
    auto t = rig.Start();
    ASSERT_FALSE(t.err) << t.err.text();
    auto got = t.pending.Await(kRoot);
    ASSERT_FALSE(got.ok());
    // Compared for equality and not with base::Is: with the claim open, the write's own error
    // comes back as it was, with no cause from the tracking layer added.
    EXPECT_EQ(got.error(), c.err);
    EXPECT_EQ(t.pending.AwaitWrite(kRoot)->result.Outcome, c.outcome);
    EXPECT_TRUE(ClaimTaken(t.pending));  // local-done
    EXPECT_FALSE(t.pending.ResponseClaimed());
    EXPECT_EQ(rig.pending->calls()->size(), 0u);
    EXPECT_EQ(t.pending.Drain(kRoot), c.err);
  }
}

TEST(TrackedCallTest, WriteNotCommittedAfterTheClaim) {
  struct Case {
    const char* name;
    bool until_published;
    bool cancel_first;  // else the answer is read first
    bool want_result;
  } cases[] = {
      {"answer claimed, preserved", true, false, true},
      {"answer claimed, not preserved", false, false, false},
      {"cancel claimed", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkRig rig;
    // The flag matters to the cancel case, where the stop ends the hold: the link then returns the
    // marker joined with the context error. In the two answer cases the hold is ended by Release,
    // which brings its own uncertain error.
    rig.link->HoldNextCall(/*stopped_uncertain=*/true);
    auto t = rig.Start(c.until_published);
    ASSERT_FALSE(t.err) << t.err.text();
    rig.link->WaitHeld();
    Cancellation cancellation;
    if (c.cancel_first) {
      cancellation = t.pending.TryCancel("stop").first;  // stops the write: uncertain
    } else {
      rig.link->Answer(t.pending.ID());
      // The answer has to be claimed before the write fails. If the failure came first, it would
      // take the open claim as local-done and the case would test something else.
      ASSERT_FALSE(t.pending.ResponseReady().Wait(kRoot));
      rig.link->Release(Uncertain("pipe broke after the answer"));
    }
    auto got = t.pending.Await(kRoot);
    // With the answer claimed and the same failed write, until_published decides: true delivers
    // the answer, false reports the write's error. In the cancel case no answer exists, so the
    // error is reported and carries the cancel as well.
    EXPECT_EQ(got.ok(), c.want_result) << (got.ok() ? "" : got.error().text());
    if (!got.ok()) {
      EXPECT_TRUE(base::Is(got.error(), transport::ErrWriteOutcomeUncertain)) << got.error().text();
    }
    if (c.cancel_first) {
      EXPECT_TRUE(base::Is(got.error(), ErrPendingCanceled)) << got.error().text();
      auto [sent, err] = cancellation.Send(kRoot);
      EXPECT_FALSE(sent.attempted);
      // Part of the request may have reached the server, so Send can neither write a notice nor
      // report that none was needed. It returns the uncertainty as an error, unlike after a
      // pre-write, where it returns nil.
      EXPECT_TRUE(base::Is(err, transport::ErrWriteOutcomeUncertain)) << err.text();
    } else {
      EXPECT_TRUE(t.pending.ResponseClaimed());
      // Drain asks whether the answer came in, not whether the call succeeded. In the case without
      // preservation, Await fails with the write's error while Drain is still nil.
      EXPECT_FALSE(t.pending.Drain(kRoot));
    }
    EXPECT_EQ(t.pending.AwaitWrite(kRoot)->result.Outcome, WriteOutcomeUncertain);
    EXPECT_EQ(rig.pending->calls()->size(), 0u);
    EXPECT_EQ(rig.Notices(), 0u);
  }
}

// The logical call outlives a cancel and an abandon: it ends with the
// connection when no answer comes.
TEST(TrackedCallTest, CompletionEndsTheCallWithTheConnection) {
  struct Case {
    const char* name;
    bool cancel_first;
  } cases[] = {{"open", false}, {"cancel claimed, notice sent", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkRig rig;
    auto t = rig.Start();
    ASSERT_FALSE(t.err);
    ASSERT_EQ(t.pending.AwaitWrite(kRoot)->result.Outcome, WriteOutcomeCommitted);
    std::pair<CancellationSendResult, base::Error> sent;
    Cancellation cancellation;
    if (c.cancel_first) {
      cancellation = t.pending.TryCancel("stop").first;
      sent = cancellation.Send(kRoot);
      EXPECT_TRUE(sent.first.attempted);
      EXPECT_EQ(sent.first.write.Outcome, WriteOutcomeCommitted);
      EXPECT_FALSE(sent.second) << sent.second.text();
      // A notice that was written does not end the call. It goes on waiting for an answer, and
      // here only closing the link ends it.
      EXPECT_FALSE(t.pending.Done().Fired());
    }
    (void)rig.link->Close();
    auto got = t.pending.Await(kRoot);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), ErrConnectionClosed)) << got.error().text();
    EXPECT_TRUE(ClaimTaken(t.pending));
    EXPECT_FALSE(t.pending.ResponseClaimed());
    // No answer was claimed or arrived, so Drain falls back to the call's own error, the same one
    // that Await gave.
    EXPECT_EQ(t.pending.Drain(kRoot), got.error());
    EXPECT_EQ(rig.pending->calls()->size(), 0u);
    EXPECT_EQ(rig.Notices(), c.cancel_first ? 1u : 0u);
    if (c.cancel_first) {
      // A later Send gives the first one's result and writes nothing.
      auto again = cancellation.Send(kRoot);
      EXPECT_TRUE(again.first.attempted);
      EXPECT_FALSE(again.second);
      EXPECT_EQ(rig.Notices(), 1u);
    }
  }
}

TEST(TrackedCallTest, StopPhysicalWrite) {
  const base::Error stop = base::NewError("pool is draining");
  {
    SCOPED_TRACE("open: the write stops with the cause, the claim goes to local-done");
    LinkRig rig;
    rig.link->HoldNextCall();
    auto t = rig.Start();
    ASSERT_FALSE(t.err);
    rig.link->WaitHeld();
    // False because no answer holds the claim at this moment. The stop still reaches the held
    // write, whose failure then moves the claim to local-done, and the cause shows up in the
    // call's error.
    EXPECT_FALSE(t.pending.StopPhysicalWrite(stop));
    auto got = t.pending.Await(kRoot);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), stop)) << got.error().text();
    EXPECT_EQ(t.pending.AwaitWrite(kRoot)->result.Outcome, WriteOutcomePreWrite);
    EXPECT_TRUE(ClaimTaken(t.pending));
  }
  {
    SCOPED_TRACE("taken by the answer: true, and the claimed answer is delivered");
    LinkRig rig;
    rig.link->HoldNextCall(/*stopped_uncertain=*/true);
    auto t = rig.Start(/*until_published=*/true);
    ASSERT_FALSE(t.err);
    rig.link->WaitHeld();
    rig.link->Answer(t.pending.ID());
    ASSERT_FALSE(t.pending.ResponseReady().Wait(kRoot));
    // The call does two things here: it stops the write, which ends uncertain, and it reports the
    // response claim. The answer survives the failed write because the call was started with
    // until_published.
    EXPECT_TRUE(t.pending.StopPhysicalWrite(stop));
    EXPECT_TRUE(t.pending.Await(kRoot).ok());
    EXPECT_EQ(t.pending.AwaitWrite(kRoot)->result.Outcome, WriteOutcomeUncertain);
  }
  {
    SCOPED_TRACE("taken by a cancel: false");
    LinkRig rig;
    auto t = rig.Start();
    ASSERT_FALSE(t.err);
    ASSERT_TRUE(t.pending.TryCancel("x").second);
    EXPECT_FALSE(t.pending.StopPhysicalWrite(stop));
  }
}

// ---------------------------------------------------------------------------
// Start-up

TEST(TrackedCallTest, StartRefusals) {
  LinkRig rig;
  std::function<base::Result<ToolResult>(const base::Context&)> none;
  auto t = StartTracked<ToolResult>(kRoot, rig.pending->calls(), none);
  EXPECT_EQ(t.err.text(), "mcp session: pending invocation is nil");
  // A start refused before any task existed still gives an invocation whose signal has fired, so a
  // caller can wait for it after every failed start without telling the cases apart.
  EXPECT_TRUE(t.invocation.Done().Fired());
  std::function<base::Result<ToolResult>(const base::Context&)> idle = [](const base::Context&) {
    return ToolResult{};
  };
  EXPECT_EQ(StartTracked<ToolResult>(kRoot, nullptr, idle).err.text(), "mcp session: pending calls is nil");
  auto [ended, cancel] = base::WithCancelCause(kRoot);
  cancel(base::NewError("caller gave up"));
  // A context that has ended before the start gives the plain Canceled error, not the cause handed
  // to cancel. A context that ends during the start reports its cause, as the wire test with the
  // hold middleware shows.
  EXPECT_EQ(StartTracked<ToolResult>(ended, rig.pending->calls(), idle).err, base::Canceled);

  // A call that sends no request.
  auto quiet = StartTracked<ToolResult>(kRoot, rig.pending->calls(), idle);
  // The invocation returned success, but it registered no request, so there is no handle to give.
  // The start has to notice the task's end, or it would wait for a registration that does not
  // come.
  EXPECT_TRUE(base::Is(quiet.err, ErrNoPhysicalCall)) << quiet.err.text();
  EXPECT_FALSE(quiet.invocation.Done().Wait(kRoot));

  // A call over another registry's connection.
  LinkRig other;
  std::function<base::Result<ToolResult>(const base::Context&)> elsewhere = [s = other.session](const base::Context& c) {
    return s->CallTool(c, {"echo", ""});
  };
  auto wrong = StartTracked<ToolResult>(kRoot, rig.pending->calls(), elsewhere);
  // The context carries a call of this rig's registry, while the request goes out over the other
  // rig's connection. It is refused before the write, so the other link records no tools/call.
  EXPECT_EQ(wrong.err.text(), "mcp session: pending invocation used a different transport");
  EXPECT_EQ(Count(other.link->Written(), "tools/call"), 0u);

  // A missing handle.
  Pending<ToolResult> missing;
  EXPECT_EQ(missing.Await(kRoot).error().text(), "mcp session: pending is nil");
  EXPECT_TRUE(missing.Done().Fired());
  EXPECT_TRUE(missing.ResponseReady().Fired());
  EXPECT_FALSE(missing.ID().IsValid());
  EXPECT_FALSE(missing.TryAbandon());
  EXPECT_FALSE(missing.TryCancel("x").second);
}

// A crash while the request is being written leaves the write's outcome
// unknown: the call still ends, and its write is told as uncertain rather
// than never.
TEST(TrackedCallTest, ACrashDuringTheWriteLeavesItUncertain) {
  for (bool here : {false, true}) {
    SCOPED_TRACE(here ? "run here" : "started");
    LinkRig rig;
    // Thrown from inside the link's Write, before the line is recorded. The link's lock is
    // released as the stack unwinds, so the link remains usable.
    rig.link->fault = []() -> base::Error { throw std::runtime_error("encoder blew up"); };
    std::function<base::Result<ToolResult>(const base::Context&)> invoke = [s = rig.session](const base::Context& c) {
      return s->CallTool(c, {"echo", ""});
    };
    TrackedStart<ToolResult> t;
    if (here) {
      std::function<void(const TrackedStart<ToolResult>&)> started = [](const TrackedStart<ToolResult>&) {};
      t = RunTrackedUntilPublishedHere<ToolResult>(kRoot, rig.pending->calls(), invoke, started);
    } else {
      t = StartTracked<ToolResult>(kRoot, rig.pending->calls(), invoke);
    }
    ASSERT_FALSE(t.err) << t.err.text();
    auto got = t.pending.Await(kRoot);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().text().find("mcp session: pending invocation crashed: "), std::string::npos)
        << got.error().text();
    // Bounded, unlike most waits here: if the crash left the write's outcome unset, AwaitWrite
    // would end with the timeout and fail the assertion instead of blocking.
    auto [ctx, cancel] = base::WithTimeout(kRoot, std::chrono::seconds(5), base::SystemClock());
    auto w = t.pending.AwaitWrite(ctx);
    cancel();
    ASSERT_TRUE(w.ok()) << w.error().text();
    // The link wrote nothing, but an exception does not tell the layer above how far the write
    // got, so it cannot claim pre-write.
    EXPECT_EQ(w->result.Outcome, WriteOutcomeUncertain);
    EXPECT_TRUE(base::Is(w->result.Err, transport::ErrWriteOutcomeUncertain)) << w->result.Err.text();
    EXPECT_EQ(rig.pending->calls()->size(), 0u);
  }
}

// ---------------------------------------------------------------------------
// A call run on the caller's thread.

// What started saw of the call it was given.
struct StartedSeen {
  int runs = 0;
  bool on_caller = false;
  sdk::ID id;
  // Starts as true so that the later EXPECT_FALSE proves that the callback ran and found the
  // outcome unknown.
  bool write_known = true;
  size_t written_calls = 0;
  Pending<ToolResult> pending;
};

TEST(TrackedHereTest, StartedRunsOnceOnTheCallerBeforeTheWrite) {
  LinkRig rig;
  // The calling thread is busy inside the call until the answer comes, so the test cannot answer
  // after the start as it does elsewhere. The write hook queues the answer instead.
  rig.link->on_call_written = [&](const sdk::ID& id) { rig.link->Answer(id); };
  const auto caller = std::this_thread::get_id();
  StartedSeen seen;
  std::function<void(const TrackedStart<ToolResult>&)> started = [&](const TrackedStart<ToolResult>& t) {
    seen.runs++;
    seen.on_caller = std::this_thread::get_id() == caller;
    seen.id = t.pending.ID();
    // An ended context turns AwaitWrite into a question that does not block: it is ok only if the
    // outcome is known already. Waiting for real would block this thread, which has yet to do the
    // write.
    auto [ended, cancel] = base::WithCancel(kRoot);
    cancel();
    seen.write_known = t.pending.AwaitWrite(ended).ok();
    seen.written_calls = Count(rig.link->Written(), "tools/call");
    // The copy shares the call's state and result slot, so it stays usable after the callback's
    // argument is gone and later gives the same answer as the returned handle.
    seen.pending = t.pending;
    EXPECT_FALSE(t.invocation.Done().Fired());
  };
  std::function<base::Result<ToolResult>(const base::Context&)> invoke = [s = rig.session](const base::Context& c) {
    return s->CallTool(c, {"echo", R"({"message":"hi"})"});
  };
  auto t = RunTrackedUntilPublishedHere<ToolResult>(kRoot, rig.pending->calls(), invoke, started);
  ASSERT_FALSE(t.err) << t.err.text();
  EXPECT_EQ(seen.runs, 1);
  EXPECT_TRUE(seen.on_caller);
  EXPECT_TRUE(seen.id.IsValid());
  EXPECT_FALSE(seen.write_known);
  EXPECT_EQ(seen.written_calls, 0u);
  // Returned done, with the answer; the handle started had is the same call.
  EXPECT_TRUE(t.invocation.Done().Fired());
  EXPECT_TRUE(t.pending.Done().Fired());
  EXPECT_EQ(t.pending.ID(), seen.id);
  auto got = seen.pending.Await(kRoot);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_NE(got->raw.find("ok"), std::string::npos);
  EXPECT_TRUE(t.pending.ResponseClaimed());
  EXPECT_FALSE(t.pending.Drain(kRoot));
  EXPECT_EQ(t.pending.AwaitWrite(kRoot)->result.Outcome, WriteOutcomeCommitted);
  EXPECT_EQ(rig.pending->calls()->size(), 0u);
}

// Another thread cancels the call while it runs here: one notice after the
// committed write, and the call still ends with its answer.
TEST(TrackedHereTest, CancelledWhileRunningOnTheCaller) {
  LinkRig rig;
  std::thread canceller;
  std::pair<CancellationSendResult, base::Error> sent;
  bool claimed = false;
  std::function<void(const TrackedStart<ToolResult>&)> started = [&](const TrackedStart<ToolResult>& t) {
    // Copied because t refers to a temporary that ends with the callback, while the new thread
    // goes on using the handle.
    Pending<ToolResult> p = t.pending;
    // Needs a thread of its own: the request is written after this callback returns, so waiting
    // for the write here would block the thread that has to do it.
    canceller = std::thread([&, p] {
      ASSERT_EQ(p.AwaitWrite(kRoot)->result.Outcome, WriteOutcomeCommitted);
      auto [c, ok] = p.TryCancel("stop");
      claimed = ok;
      sent = c.Send(kRoot);
      // Pushed after Send has returned, so the notice goes out while no answer has arrived. This
      // answer is also what lets the call on the main thread return.
      rig.link->Answer(p.ID());
    });
  };
  std::function<base::Result<ToolResult>(const base::Context&)> invoke = [s = rig.session](const base::Context& c) {
    return s->CallTool(c, {"echo", ""});
  };
  auto t = RunTrackedUntilPublishedHere<ToolResult>(kRoot, rig.pending->calls(), invoke, started);
  // Joined before claimed and sent are read: both are plain variables set by the other thread, and
  // the join orders those writes before the checks.
  canceller.join();
  ASSERT_FALSE(t.err) << t.err.text();
  EXPECT_TRUE(claimed);
  EXPECT_TRUE(sent.first.attempted);
  EXPECT_EQ(sent.first.write.Outcome, WriteOutcomeCommitted);
  EXPECT_FALSE(sent.second) << sent.second.text();
  EXPECT_EQ(rig.Notices(), 1u);
  EXPECT_TRUE(t.pending.Done().Fired());
  EXPECT_FALSE(t.pending.ResponseClaimed());
  EXPECT_FALSE(t.pending.Drain(kRoot));  // the answer came: drained
  EXPECT_EQ(rig.pending->calls()->size(), 0u);
}

TEST(TrackedHereTest, FailedStartsNeverTellStarted) {
  LinkRig rig;
  auto [ended, cancel] = base::WithCancelCause(kRoot);
  cancel(base::NewError("caller gave up"));
  std::function<base::Result<ToolResult>(const base::Context&)> quiet = [](const base::Context&) {
    return ToolResult{};
  };
  std::function<base::Result<ToolResult>(const base::Context&)> crashes = [](const base::Context&) -> base::Result<ToolResult> {
    throw std::runtime_error("boom");
  };
  std::function<base::Result<ToolResult>(const base::Context&)> call = [s = rig.session](const base::Context& c) {
    return s->CallTool(c, {"echo", ""});
  };
  // Each case fills either the exact text or the error to look for, and the checks skip the empty
  // one. The ended caller passes an invocation that would send a request, so the count of written
  // calls at the end also proves that it did not get that far.
  struct Case {
    const char* name;
    base::Context ctx;
    std::shared_ptr<Calls> calls;
    std::function<base::Result<ToolResult>(const base::Context&)> invoke;
    std::string err;       // the whole text, or
    base::Error carries;   // what it carries
  } cases[] = {
      {"no invocation", kRoot, rig.pending->calls(), nullptr, "mcp session: pending invocation is nil", {}},
      {"no registry", kRoot, nullptr, quiet, "mcp session: pending calls is nil", {}},
      {"an ended caller", ended, rig.pending->calls(), call, "context canceled", {}},
      {"no request", kRoot, rig.pending->calls(), quiet, "", ErrNoPhysicalCall},
      {"a crash before any request", kRoot, rig.pending->calls(), crashes, "", ErrNoPhysicalCall},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int runs = 0;
    std::function<void(const TrackedStart<ToolResult>&)> started = [&](const TrackedStart<ToolResult>&) { runs++; };
    auto t = RunTrackedUntilPublishedHere<ToolResult>(c.ctx, c.calls, c.invoke, started);
    ASSERT_TRUE(t.err);
    if (!c.err.empty()) EXPECT_EQ(t.err.text(), c.err);
    if (c.carries) EXPECT_TRUE(base::Is(t.err, c.carries)) << t.err.text();
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(t.invocation.Done().Fired());
  }
  // Checked once for all the cases, since they share one rig and a request from any of them would
  // remain in the link's record.
  EXPECT_EQ(Count(rig.link->Written(), "tools/call"), 0u);
}

// A crash after the request was sent ends the call with the crash.
TEST(TrackedHereTest, ACrashAfterTheRequestEndsTheCall) {
  LinkRig rig;
  rig.link->on_call_written = [&](const sdk::ID& id) { rig.link->Answer(id); };
  // Gets its answer and then throws, so the result slot stays empty although a response was read.
  // The request had been registered, so the start itself succeeds and the crash is reported
  // through Await and not as t.err.
  std::function<base::Result<ToolResult>(const base::Context&)> invoke =
      [s = rig.session](const base::Context& c) -> base::Result<ToolResult> {
    (void)s->CallTool(c, {"echo", ""});
    throw std::runtime_error("boom");
  };
  int runs = 0;
  std::function<void(const TrackedStart<ToolResult>&)> started = [&](const TrackedStart<ToolResult>&) { runs++; };
  auto t = RunTrackedUntilPublishedHere<ToolResult>(kRoot, rig.pending->calls(), invoke, started);
  ASSERT_FALSE(t.err) << t.err.text();
  EXPECT_EQ(runs, 1);
  auto got = t.pending.Await(kRoot);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find("mcp session: pending invocation crashed: "), std::string::npos)
      << got.error().text();
  EXPECT_EQ(rig.pending->calls()->size(), 0u);
}

// ---------------------------------------------------------------------------
// Against the scripted server: what reaches the wire.

struct WireRig {
  explicit WireRig(std::string scenario, mcp_fixture::InProcessServer::WrapWriter wrap = nullptr,
                   std::vector<sdk::Middleware> below = {})
      : server(std::move(scenario), 1 << 20, std::move(wrap)) {
    // These go in before PendingMiddleware, which has to stay above all the others to see a call
    // before they do.
    for (auto& mw : below) client.AddSendingMiddleware(std::move(mw));
    client.AddSendingMiddleware(PendingMiddleware());
    pending = *PendingTransport::New(server.transport());
    auto s = ConnectClient(kRoot, &client, pending, "2025-11-25");
    if (!s.ok()) ADD_FAILURE() << s.error().text();
    session = *s;
  }
  ~WireRig() { (void)session->Close(); }
  TrackedStart<ToolResult> Start(std::function<base::Result<ToolResult>(const base::Context&)> invoke = nullptr,
                                 const base::Context& ctx = kRoot, bool until_published = false) {
    if (!invoke) {
      invoke = [s = session](const base::Context& c) { return s->CallTool(c, {"echo", R"({"message":"hi"})"}); };
    }
    return until_published ? StartTrackedUntilPublished<ToolResult>(ctx, pending->calls(), invoke)
                           : StartTracked<ToolResult>(ctx, pending->calls(), invoke);
  }
  // Every line the server had received before a ping it has answered.
  std::vector<std::string> LinesAfterPing() {
    (void)session->Ping(kRoot);
    // The ping goes out after everything written earlier on the connection, so its reply shows
    // that the server has read those lines. A check that a line is absent would otherwise pass
    // just because it had not arrived yet.
    return server.Lines();
  }

  mcp_fixture::InProcessServer server;
  sdk::Client client{sdk::Implementation{"test", "", "", "1"}};
  std::shared_ptr<PendingTransport> pending;
  std::shared_ptr<sdk::ClientSession> session;
};

// Members without the outer braces; Scenario adds those and appends the tools/call entry after a
// comma. The ping entry is what LinesAfterPing depends on for its reply.
constexpr const char* kLegacy = R"("initialize":[{"result":{"protocolVersion":"2025-11-25","capabilities":{}}}],
                                   "ping":[{"result":{}}])";

std::string Scenario(std::string_view tools_call) { return "{" + std::string(kLegacy) + "," + std::string(tools_call) + "}"; }

TEST(TrackedWireTest, LibraryAutomaticCancellationNeverReachesTheWire) {
  {
    SCOPED_TRACE("the call's own context ends after the write");
    WireRig rig(Scenario(R"("tools/call":[{"silent":true}])"));
    auto t = rig.Start([s = rig.session, &rig](const base::Context& c) -> base::Result<ToolResult> {
      // Only the library's own call uses this child context; the tracked call's context stays
      // alive. Cancelling it is what would make the library send its automatic notice.
      auto [mine, cancel] = base::WithCancel(c);
      std::thread canceller([&rig, cancel = cancel] {
        // Waits until the server has the request, so that the cancel falls after the write.
        // Cancelled earlier, the call might not be written at all, and the missing notice would
        // prove nothing.
        rig.server.WaitLine("tools/call");
        cancel();
      });
      auto got = s->CallTool(mine, {"echo", ""});
      canceller.join();
      return got;
    });
    ASSERT_FALSE(t.err) << t.err.text();
    EXPECT_FALSE(t.pending.Await(kRoot).ok());
    auto lines = rig.LinesAfterPing();
    EXPECT_EQ(Count(lines, "tools/call"), 1u);
    EXPECT_EQ(Count(lines, "notifications/cancelled"), 0u);
  }
  {
    SCOPED_TRACE("the caller's context ends before the start");
    auto entered = std::make_shared<base::DoneSignal>();
    // Sits below PendingMiddleware, so the call is already bound but its request has not been
    // registered, and the start is still waiting when the context ends. It then calls next with
    // the ended context, so the layers underneath must also refuse to write.
    sdk::Middleware hold = [entered](sdk::MethodHandler next) -> sdk::MethodHandler {
      return [next, entered](const base::Context& ctx, const std::string& m, const sdk::OutgoingRequest& r) {
        if (m == "tools/call") {
          entered->Fire();
          base::DoneSignal never;
          (void)never.Wait(ctx);  // until the call is given up
        }
        return next(ctx, m, r);
      };
    };
    WireRig rig(Scenario(R"("tools/call":[{"result":{}}])"), nullptr, {hold});
    auto [ctx, cancel] = base::WithCancelCause(kRoot);
    const base::Error gone = base::NewError("caller went away");
    std::thread canceller([&, cancel = cancel] {
      (void)entered->Wait(kRoot);
      cancel(gone);
    });
    auto t = rig.Start(nullptr, ctx);
    canceller.join();
    // The cause itself, compared for equality: the start was under way when the caller's context
    // ended, so its reason comes through unwrapped.
    EXPECT_EQ(t.err, gone);
    EXPECT_FALSE(t.invocation.Done().Wait(kRoot));
    auto lines = rig.LinesAfterPing();
    EXPECT_EQ(Count(lines, "tools/call"), 0u);
    EXPECT_EQ(Count(lines, "notifications/cancelled"), 0u);
  }
}

TEST(TrackedWireTest, SendWritesOneNoticeAfterTheCommittedWrite) {
  WireRig rig(Scenario(R"("tools/call":[{"silent":true}])"));
  auto t = rig.Start();
  ASSERT_FALSE(t.err) << t.err.text();
  ASSERT_EQ(t.pending.AwaitWrite(kRoot)->result.Outcome, WriteOutcomeCommitted);
  auto [cancellation, won] = t.pending.TryCancel("no longer needed");
  ASSERT_TRUE(won);
  std::pair<CancellationSendResult, base::Error> first, second;
  // Two Sends race for one cancellation. Whichever comes first starts the sending task and the
  // other waits for its result, so both pairs agree and the server sees one notice. The
  // init-capture by reference is there because a structured binding cannot be captured plainly
  // before C++20.
  std::thread a([&, &cancellation = cancellation] { first = cancellation.Send(kRoot); });
  std::thread b([&, &cancellation = cancellation] { second = cancellation.Send(kRoot); });
  a.join();
  b.join();
  EXPECT_TRUE(first.first.attempted);
  EXPECT_EQ(first.first.write.Outcome, WriteOutcomeCommitted);
  EXPECT_FALSE(first.second);
  EXPECT_EQ(second.first.attempted, first.first.attempted);
  EXPECT_EQ(second.first.write.Outcome, first.first.write.Outcome);
  auto lines = rig.LinesAfterPing();
  ASSERT_EQ(Count(lines, "notifications/cancelled"), 1u);
  const std::string call_id = t.pending.ID().Text();
  auto notice = std::find_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.find("notifications/cancelled") != std::string::npos; });
  auto call = std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.find("tools/call") != std::string::npos; });
  EXPECT_LT(call - lines.begin(), notice - lines.begin());
  // The id and the reason have to stand next to each other in this order, which ties the notice to
  // this very call and to the text given to TryCancel.
  EXPECT_NE(notice->find(R"("requestId":)" + call_id + R"(,"reason":"no longer needed")"), std::string::npos) << *notice;
  // The server never answers: the call ends only with the connection.
  EXPECT_FALSE(t.pending.Done().Fired());
  (void)rig.session->Close();
  auto got = t.pending.Await(kRoot);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), ErrConnectionClosed)) << got.error().text();
  EXPECT_EQ(rig.pending->calls()->size(), 0u);
}

// A writer that holds the client's writes holding a needle until the test
// releases them; optionally it first hands the whole line on.
class GateWriter final : public base::ByteWriter {
 public:
  GateWriter(std::shared_ptr<base::ByteWriter> inner, std::string needle, bool pass_first, base::Error fail)
      : inner_(std::move(inner)), needle_(std::move(needle)), pass_first_(pass_first), fail_(std::move(fail)) {}
  base::IOResult Write(std::string_view p) override {
    // Writes without the needle pass straight through, so the handshake completes before the gate
    // comes into play.
    if (p.find(needle_) == std::string_view::npos) return inner_->Write(p);
    base::IOResult r{0, {}};
    // With pass_first the server has the whole line and can answer while the client still sees its
    // write running. That is how an answer can be claimed before the write's outcome is known.
    if (pass_first_) r = inner_->Write(p);
    held_.Fire();
    (void)release_.Wait(base::Context::Background());
    // The failure reports the bytes already handed on: the full count with pass_first, 0 without
    // it. Without a failure, the next line takes care not to write a line that has already gone
    // out.
    if (fail_) return {r.n, fail_};
    return pass_first_ ? r : inner_->Write(p);
  }
  base::DoneSignal held_, release_;

 private:
  std::shared_ptr<base::ByteWriter> inner_;
  std::string needle_;
  bool pass_first_;
  base::Error fail_;
};

TEST(TrackedWireTest, SendAfterAWriteThatWasNotCommitted) {
  struct Case {
    const char* name;
    std::string hold;  // the write held at the gate
    bool want_err;
  } cases[] = {
      // The call's write waits for the line writer behind a held ping: a
      // cancel stops it before anything is written.
      {"unwritten", R"("method":"ping")", false},
      // The call's own write is held: a cancel leaves its outcome uncertain.
      {"uncertain", R"("method":"tools/call")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<GateWriter> gate;
    WireRig rig(Scenario(R"("tools/call":[{"result":{}}])"), [&](std::shared_ptr<base::ByteWriter> inner) {
      gate = std::make_shared<GateWriter>(std::move(inner), c.hold, false, base::Error());
      return gate;
    });
    std::thread ping;
    if (c.hold.find("ping") != std::string::npos) {
      // A ping in its own thread takes the line writer, and the wait below makes sure that it is
      // parked at the gate. The call started afterwards then queues behind it with nothing of its
      // own written.
      ping = std::thread([&] { (void)rig.session->Ping(kRoot); });
      (void)gate->held_.Wait(kRoot);
    }
    auto t = rig.Start();
    ASSERT_FALSE(t.err) << t.err.text();
    if (c.hold.find("tools/call") != std::string::npos) (void)gate->held_.Wait(kRoot);
    auto [cancellation, won] = t.pending.TryCancel("stop");
    ASSERT_TRUE(won);
    auto [sent, err] = cancellation.Send(kRoot);
    EXPECT_FALSE(sent.attempted);
    EXPECT_EQ(bool(err), c.want_err) << err.text();
    if (c.want_err) {
      EXPECT_TRUE(base::Is(err, transport::ErrWriteOutcomeUncertain)) << err.text();
    }
    // Awaited while the gate is still shut: the cancelled call ends although a writer underneath
    // remains blocked. Opening the gate first would hide a call that waits for the writer.
    EXPECT_TRUE(base::Is(t.pending.Await(kRoot).error(), ErrPendingCanceled));
    gate->release_.Fire();
    if (ping.joinable()) ping.join();
    // After the uncertain write there is no open connection to ping over, so the server's lines
    // are read as they stand.
    std::vector<std::string> lines = c.want_err ? rig.server.Lines() : rig.LinesAfterPing();
    EXPECT_EQ(Count(lines, "tools/call"), 0u);
    EXPECT_EQ(Count(lines, "notifications/cancelled"), 0u);
  }
}

TEST(TrackedWireTest, TwoRequestsUnderOneCall) {
  WireRig rig(Scenario(R"("tools/call":[{"result":{"content":[]}}])"));
  auto t = rig.Start([s = rig.session](const base::Context& c) -> base::Result<ToolResult> {
    // The first request goes through and binds the call. The second finds the same call in its
    // context and is refused before it is written, so the server counts one tools/call and the
    // refusal becomes the call's error.
    BASE_TRY(ToolResult first, s->CallTool(c, {"echo", ""}));
    (void)first;
    return s->CallTool(c, {"echo", ""});
  });
  ASSERT_FALSE(t.err) << t.err.text();
  auto got = t.pending.Await(kRoot);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), ErrMultiplePhysicalCalls)) << got.error().text();
  EXPECT_EQ(Count(rig.LinesAfterPing(), "tools/call"), 1u);
}

TEST(TrackedWireTest, UntilPublishedOutlivesTheCallerAndKeepsAClaimedAnswer) {
  std::shared_ptr<GateWriter> gate;
  WireRig rig(Scenario(R"("tools/call":[{"result":{"content":[{"type":"text","text":"done"}]}}])"),
              [&](std::shared_ptr<base::ByteWriter> inner) {
                // Passes the line on first and then fails: the server gets the request and
                // answers, and after the release the client's write reports a broken pipe. The
                // answer is thus claimed ahead of an uncertain outcome.
                gate = std::make_shared<GateWriter>(std::move(inner), "tools/call", true,
                                                    base::NewError("write: broken pipe"));
                return gate;
              });
  auto [ctx, cancel] = base::WithCancel(kRoot);
  auto t = rig.Start(nullptr, ctx, /*until_published=*/true);
  ASSERT_FALSE(t.err) << t.err.text();
  cancel();  // after the start: the write goes on
  ASSERT_FALSE(t.pending.ResponseReady().Wait(kRoot));
  EXPECT_TRUE(t.pending.ResponseClaimed());
  gate->release_.Fire();  // the write now fails: its outcome is uncertain
  auto got = t.pending.Await(kRoot);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_NE(got->raw.find("done"), std::string::npos);
  auto w = t.pending.AwaitWrite(kRoot);
  EXPECT_EQ(w->result.Outcome, WriteOutcomeUncertain);
  EXPECT_TRUE(base::Is(w->result.Err, transport::ErrWriteOutcomeUncertain));
}


// ---------------------------------------------------------------------------
// Many tracked calls on one connection with random cancels, abandons and
// stops, answers late or never, failing writes and the connection closing
// in the middle: every call's claim moves once, no notice goes out for a
// request that was not written or was already answered, and the registry
// ends empty. Each round's randomness comes from its seed.

std::map<sdk::ID, int> NoticesByID(const std::vector<std::string>& written) {
  // Ids are taken from the notice's params, not from the message, since a notification has no id
  // of its own. A notice with requestId 7 adds one under id 7, so two notices for one call show up
  // as a count of 2.
  std::map<sdk::ID, int> out;
  for (const auto& line : written) {
    auto msg = sdk::DecodeMessage(line);
    const auto* note = msg.ok() ? std::get_if<sdk::Request>(&*msg) : nullptr;
    if (!note || note->method != "notifications/cancelled") continue;
    auto params = sdk::Value::Parse(note->params);
    const sdk::Value* id = params.ok() ? params->Find("requestId") : nullptr;
    if (id && id->is_number()) out[sdk::ID::Int64(std::stoll(id->text()))]++;
  }
  return out;
}

TEST(TrackedStressTest, RandomCallsOnOneConnection) {
  // Each round makes 4 × 25 = 100 starts over one connection, and the ten rounds make 1000.
  constexpr int kRounds = 10, kWorkers = 4, kCallsPerWorker = 25;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    LinkRig rig;
    std::mutex rng_mu;
    std::mt19937 link_rng{uint32_t(round)};
    // Workers' writes and hooks draw from one generator, which is not made for concurrent use,
    // hence the lock. It is taken inside the link's lock and inside q_mu, so roll must not take
    // either of them.
    auto roll = [&](uint32_t n) {
      std::lock_guard lock(rng_mu);
      return link_rng() % n;
    };
    // Answers in their own task, each after a short random delay; some
    // never come.
    std::mutex q_mu;
    std::condition_variable q_cv;
    std::deque<std::pair<sdk::ID, uint32_t>> queue;
    bool stop = false;
    rig.link->fault = [&]() -> base::Error {
      // Out of 200 values, 0 to 9 refuse the write (5%), 10 cuts it off (0.5%) and the rest let it
      // through. The cut is rare because an uncertain error closes the link and so ends the
      // round's open calls.
      uint32_t r = roll(200);
      if (r < 10) return base::NewError("refused before writing");
      if (r == 10) return Uncertain("cut off");
      return {};
    };
    rig.link->on_call_written = [&](const sdk::ID& id) {
      // One call in five gets no answer. If its write was committed, the call ends only when the
      // link closes.
      if (roll(5) == 0) return;
      std::lock_guard lock(q_mu);
      queue.emplace_back(id, roll(300));
      q_cv.notify_all();
    };
    std::thread answerer([&] {
      std::unique_lock lock(q_mu);
      for (;;) {
        q_cv.wait(lock, [&] { return stop || !queue.empty(); });
        // Tests the queue and not stop, so answers still queued at shutdown are worked off before
        // the thread exits.
        if (queue.empty()) return;
        auto [id, us] = queue.front();
        queue.pop_front();
        // Sleeping and answering happen without q_mu, so write hooks can go on queueing while an
        // answer is delayed.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(us));
        rig.link->Answer(id);
        lock.lock();
      }
    });

    struct Outcome {
      // Keeps the handle without its result type. It shares the call's state, so the checks after
      // the workers have finished see the final claim and write outcome.
      PendingCall call;
      bool cancel_won = false;
      bool abandon_won = false;
      bool answered_before_send = false;
      std::optional<CancellationSendResult> sent;
    };
    std::vector<std::vector<Outcome>> outcomes(kWorkers);
    // Half the rounds close the connection after a random number of starts.
    const int close_after = round % 2 ? int(roll(kWorkers * kCallsPerWorker)) : -1;
    std::atomic<int> starts{0};
    base::DoneSignal close_now;
    std::thread closer([&] {
      if (close_after < 0) return;
      (void)close_now.Wait(kRoot);
      (void)rig.link->Close();
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        // With fewer than 100 workers each seed is distinct: round 3, worker 2 gets 302. What a
        // worker chooses to do thus repeats from run to run, while the interleaving with other
        // threads does not.
        std::mt19937 rng{uint32_t(round * 100 + w)};
        for (int i = 0; i < kCallsPerWorker; ++i) {
          // fetch_add returns the count before this start, so exactly one start can match: with
          // close_after 0 it is the first. In the rounds that do not close early the value is -1,
          // which no count equals.
          if (starts.fetch_add(1) == close_after) close_now.Fire();
          auto t = rig.Start(rng() % 2 == 0);
          if (t.err) {
            // A failed start, for instance after the link closed, gives no handle, but its task
            // may still be running. Waiting here lets it finish before the worker goes on.
            EXPECT_FALSE(t.invocation.Done().Wait(kRoot));
            continue;
          }
          Outcome o{t.pending};
          switch (rng() % 4) {
            case 0:
              break;
            case 1: {
              auto [cancellation, won] = t.pending.TryCancel("stress");
              o.cancel_won = won;
              if (won) {
                // Half of the cancels let the write settle first, so Send meets both finished
                // writes and ones still under way or just stopped.
                if (rng() % 2) (void)t.pending.AwaitWrite(kRoot);
                // Read before Send: if the answer was already in, Send must not attempt a notice.
                // A false here proves nothing, since an answer may still arrive between this line
                // and Send.
                o.answered_before_send = t.pending.ResponseReady().Fired();
                auto [sent, err] = cancellation.Send(kRoot);
                (void)err;
                o.sent = sent;
              }
              // Holds whether or not the cancel won: either it took the claim, or it was refused
              // because something else already had.
              EXPECT_FALSE(t.pending.TryAbandon());
              break;
            }
            case 2:
              o.abandon_won = t.pending.TryAbandon();
              EXPECT_FALSE(t.pending.TryCancel("late").second);
              break;
            case 3:
              (void)t.pending.StopPhysicalWrite(base::NewError("stopped by the stress test"));
              break;
          }
          // Each worker appends to its own inner vector, and the outer one was sized before the
          // threads started, so no lock is needed. The main thread reads them after joining.
          outcomes[w].push_back(std::move(o));
        }
      });
    }
    for (auto& t : workers) t.join();
    close_now.Fire();
    closer.join();
    (void)rig.link->Close();  // ends the calls that get no answer
    {
      std::lock_guard lock(q_mu);
      // Set after the link has closed. Answers still in the queue are pushed to a closed link,
      // where Read ignores them.
      stop = true;
      q_cv.notify_all();
    }
    answerer.join();

    size_t calls = 0;
    for (auto& per_worker : outcomes) {
      for (auto& o : per_worker) {
        ++calls;
        ASSERT_FALSE(o.call.Done().Wait(kRoot));
        EXPECT_LE(int(o.cancel_won) + int(o.abandon_won), 1);
        if (o.call.ResponseClaimed()) {
          EXPECT_FALSE(o.cancel_won || o.abandon_won);
        }
        EXPECT_TRUE(ClaimTaken(o.call));
        auto w = o.call.AwaitWrite(kRoot);
        // A call that is done must have a known write outcome, even when it was stopped, refused
        // or cut off by closing.
        ASSERT_TRUE(w.ok());
        // The two rules for a notice seen from the caller's side: the request was committed, and
        // no answer had been seen before Send. The loop below checks the same from the link's
        // record.
        if (o.sent && o.sent->attempted) {
          EXPECT_EQ(w->result.Outcome, WriteOutcomeCommitted);
          EXPECT_FALSE(o.answered_before_send);
        }
      }
    }
    std::map<sdk::ID, int> notices = NoticesByID(rig.link->Written());
    for (auto& per_worker : outcomes) {
      for (auto& o : per_worker) {
        auto it = notices.find(o.call.ID());
        int n = it == notices.end() ? 0 : it->second;
        EXPECT_LE(n, 1);
        if (n) {
          // A notice in the link's record must belong to a call whose cancel won and whose Send
          // reported an attempt. One that the library sent by itself would fail here.
          EXPECT_TRUE(o.cancel_won && o.sent && o.sent->attempted);
          EXPECT_EQ(o.call.AwaitWrite(kRoot)->result.Outcome, WriteOutcomeCommitted);
        }
      }
    }
    // Keeps the loops above from passing without having checked a single call.
    EXPECT_GT(calls, 0u);
    EXPECT_EQ(rig.pending->calls()->size(), 0u);
  }
}

}  // namespace
}  // namespace orveldaemon::mcp::session
