/*
 * Drives the tracking connection and ConnectClient from both ends. Most tests use Rig, which puts
 * a PendingTransport over a FakeDelegate: the test writes through the connection, queues what the
 * next Read returns, then checks the registry's size, the written texts and the match flags the
 * validator saw. FakeTracked and FakeAttempt play the two kinds of hook that Write looks for among
 * the context values. The ConnectClient tests use LineRig instead, where a scripted server
 * answers.
 */
#include "orvel-daemon/internal/mcp/session/pending.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <thread>

#include "testing/mcp_fixture_server/inprocess.h"

namespace orveldaemon::mcp::session {
namespace {

const base::Context kBg = base::Context::Background();
// Lets a test see whether the writer's context values reach the delegate.
inline const base::ContextKey<std::string> kMarker;

sdk::Request Call(int64_t id) { return sdk::Request{sdk::ID::Int64(id), "tools/call", "{}"}; }
sdk::Response Answer(int64_t id) { return sdk::Response{"{}", {}, sdk::ID::Int64(id)}; }

// A delegate transport whose connection reads what the test queues and
// writes into a list; the next write can be made to fail.
class FakeDelegate final : public sdk::OwnedTransport {
 public:
  // Holds the delegate by raw pointer, so the FakeDelegate must outlive its connections; Rig keeps
  // both.
  struct Conn final : sdk::Connection {
    FakeDelegate* d;
    explicit Conn(FakeDelegate* d) : d(d) {}
    base::Result<sdk::Message> Read(const base::Context& ctx) override {
      std::unique_lock lock(d->mu);
      // A queued item wins over an ended context: ctx.Err() is returned only when the queue is
      // empty. A queued Result may itself be an error, which is how a test ends the stream.
      base::WaitUntil(ctx, d->cv, lock, [&] { return !d->incoming.empty(); });
      if (d->incoming.empty()) return ctx.Err();
      auto r = std::move(d->incoming.front());
      d->incoming.pop_front();
      return r;
    }
    base::Error Write(const base::Context& ctx, const sdk::Message& msg) override {
      // Runs before the lock and before the snapshots below, so a hook that ends the context shows
      // up in write_ctx_done, and the hook may itself call Push or Written.
      if (d->during_write) d->during_write();
      std::lock_guard lock(d->mu);
      d->write_ctx_done.push_back(ctx.Done());
      d->write_ctx_causes.push_back(ctx.Cause());
      d->write_ctxs.push_back(ctx);
      // Fails one write only: the exchange clears fail_next, so the following write succeeds. A
      // failed write records its context but adds nothing to written.
      if (d->fail_next) return std::exchange(d->fail_next, base::Error());
      d->written.push_back(*sdk::EncodeMessage(msg));
      return {};
    }
    base::Error Close() override { return d->Close(); }
    std::string SessionID() override { return "fake"; }
  };

  base::Result<std::shared_ptr<sdk::Connection>> Connect(const base::Context&) override {
    return std::shared_ptr<sdk::Connection>(std::make_shared<Conn>(this));
  }
  // Only counts; it does not wake a blocked Read. A test with a running reader has to push an
  // error to end it.
  base::Error Close() override {
    closes++;
    return {};
  }
  void Push(base::Result<sdk::Message> m) {
    std::lock_guard lock(mu);
    incoming.push_back(std::move(m));
    cv.notify_all();
  }
  size_t Written() {
    std::lock_guard lock(mu);
    return written.size();
  }

  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<base::Result<sdk::Message>> incoming;
  std::vector<std::string> written;
  // Taken at the moment of the write, while write_ctxs holds contexts whose state can still change
  // afterwards.
  std::vector<bool> write_ctx_done;
  std::vector<base::Error> write_ctx_causes;
  std::vector<base::Context> write_ctxs;
  std::function<void()> during_write;  // runs inside each write
  base::Error fail_next;
  std::atomic<int> closes{0};
};

// The wrapping validator notes the two match flags of a message before it asks v, so a rejected
// message shows up in seen too. It captures this, so a Rig must stay where it was built.
struct Rig {
  explicit Rig(IncomingValidator v = nullptr) {
    delegate = std::make_shared<FakeDelegate>();
    pending = *PendingTransport::New(delegate, [this, v](const IncomingMessage& m) {
      seen.push_back({m.matched_outgoing, m.matched_pending});
      return v ? v(m) : base::Error();
    });
    conn = *pending->Connect(kBg);
  }
  Calls& calls() { return *pending->calls(); }
  std::shared_ptr<FakeDelegate> delegate;
  std::shared_ptr<PendingTransport> pending;
  std::shared_ptr<sdk::Connection> conn;
  std::vector<std::pair<bool, bool>> seen;
};

// The first write puts id 1 in the registry. The second is refused before it reaches the delegate,
// so one text is written, and the refusal closes the delegate once and empties the registry. A
// later registration then fails as closed, not as a duplicate.
TEST(PendingConnectionTest, DuplicateOrdinaryIDClosesTheConnection) {
  Rig rig;
  ASSERT_FALSE(rig.conn->Write(kBg, Call(1)));
  EXPECT_EQ(rig.calls().size(), 1u);
  base::Error err = rig.conn->Write(kBg, Call(1));
  EXPECT_TRUE(base::Is(err, ErrDuplicatePhysicalCallID)) << err.text();
  EXPECT_EQ(err.text(), "mcp session: physical request ID is already outstanding");
  EXPECT_EQ(rig.delegate->closes.load(), 1);
  EXPECT_TRUE(rig.calls().closed());
  EXPECT_EQ(rig.calls().size(), 0u);
  EXPECT_EQ(rig.delegate->Written(), 1u);
  EXPECT_TRUE(base::Is(rig.calls().RegisterOutgoing(kBg, sdk::ID::Int64(9)).error(), ErrConnectionClosed));
}

// The number 1 and the string "1" are different keys, so the second write is not a duplicate.
TEST(PendingConnectionTest, IntegerAndStringIDsNeverCollide) {
  Rig rig;
  ASSERT_FALSE(rig.conn->Write(kBg, Call(1)));
  ASSERT_FALSE(rig.conn->Write(kBg, sdk::Request{sdk::ID::String("1"), "m", "{}"}));
  EXPECT_EQ(rig.calls().size(), 2u);
}

// Ids 1 and 2 are outstanding when the write of id 3 fails. A pre-write failure removes just id 3
// and leaves 2 entries; an uncertain one closes the registry and leaves 0.
TEST(PendingConnectionTest, WriteFailuresTable) {
  struct Case {
    const char* name;
    base::Error err;
    bool closes;
  } cases[] = {
      {"uncertain", base::Errorf("{}: cut", transport::ErrWriteOutcomeUncertain), true},
      {"pre-write", base::NewError("too long"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_FALSE(rig.conn->Write(kBg, Call(1)));
    ASSERT_FALSE(rig.conn->Write(kBg, Call(2)));
    rig.delegate->fail_next = c.err;
    base::Error err = rig.conn->Write(kBg, Call(3));
    // The caller gets the delegate's own error, with nothing joined to it.
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(rig.calls().closed(), c.closes);
    // Every entry retired when the registry closes; only the failed one
    // otherwise.
    EXPECT_EQ(rig.calls().size(), c.closes ? 0u : 2u);
  }
}

// Only id 1 was sent, so only its answer has the first flag set. The answers to 7 and 99 are both
// unmatched, yet 7 is passed on: the connection leaves the decision about unknown ids to the
// validator.
TEST(PendingConnectionTest, ValidatorSeesMatchesAndItsRejectionCloses) {
  const base::Error refuse = base::NewError("not from this server");
  Rig rig([&](const IncomingMessage& m) {
    const auto* resp = std::get_if<sdk::Response>(&m.message);
    return resp && resp->id == sdk::ID::Int64(99) ? refuse : base::Error();
  });
  ASSERT_FALSE(rig.conn->Write(kBg, Call(1)));
  rig.delegate->Push(sdk::Message(Answer(1)));
  rig.delegate->Push(sdk::Message(Answer(7)));
  rig.delegate->Push(sdk::Message(sdk::Request{sdk::ID(), "notifications/x", "{}"}));
  rig.delegate->Push(sdk::Message(Answer(99)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.conn->Read(kBg).ok());
  EXPECT_EQ(rig.calls().size(), 0u);
  auto rejected = rig.conn->Read(kBg);
  ASSERT_FALSE(rejected.ok());
  // Both the sentinel and the validator's own error must be found inside the one returned error.
  EXPECT_TRUE(base::Is(rejected.error(), ErrIncomingRejected));
  EXPECT_TRUE(base::Is(rejected.error(), refuse));
  EXPECT_EQ(rejected.error().text(), "mcp session: incoming message rejected: not from this server");
  EXPECT_EQ(rig.delegate->closes.load(), 1);
  EXPECT_TRUE(rig.calls().closed());
  EXPECT_EQ(rig.seen, (std::vector<std::pair<bool, bool>>{{true, false}, {false, false}, {false, false}, {false, false}}));
}

// Cancelling before the Read makes the fake return the context's own error, so the entry of id 1
// stays and a later read could still match it. The end of the stream comes while the context is
// live and closes the registry.
TEST(PendingConnectionTest, ReadFailuresTable) {
  struct Case {
    const char* name;
    bool own_context_ends;
    bool registry_closed;
  } cases[] = {
      {"the reader's own context ended", true, false},
      {"the stream failed", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_FALSE(rig.conn->Write(kBg, Call(1)));
    auto [ctx, cancel] = base::WithCancel(kBg);
    if (c.own_context_ends) {
      cancel();
    } else {
      rig.delegate->Push(base::ErrEOF);
    }
    auto got = rig.conn->Read(ctx);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(rig.calls().closed(), c.registry_closed);
    EXPECT_EQ(rig.calls().size(), c.registry_closed ? 0u : 1u);
  }
}

TEST(PendingConnectionTest, OrdinaryEntryLeavesWhenItsContextEnds) {
  Rig rig;
  auto [ctx, cancel] = base::WithCancel(kBg);
  ASSERT_FALSE(rig.conn->Write(ctx, Call(5)));
  EXPECT_EQ(rig.calls().size(), 1u);
  cancel();
  // Checked with no wait in between, so the test relies on cancel running the context's watch
  // before it returns.
  EXPECT_EQ(rig.calls().size(), 0u);
  // The late answer still reaches the reader, only unmatched.
  rig.delegate->Push(sdk::Message(Answer(5)));
  ASSERT_TRUE(rig.conn->Read(kBg).ok());
  EXPECT_EQ(rig.seen, (std::vector<std::pair<bool, bool>>{{false, false}}));
  // A request whose context has already ended is neither registered nor
  // written.
  EXPECT_TRUE(base::Is(rig.conn->Write(ctx, Call(6)), base::Canceled));
  EXPECT_EQ(rig.delegate->Written(), 1u);
  // Close waits for every retirement.
  EXPECT_FALSE(rig.conn->Close());
}

// Neither a request without a valid id nor a response awaits an answer, so both are written and
// the registry stays empty.
TEST(PendingConnectionTest, NotificationsAndResponsesAreWrittenWithoutRegistration) {
  Rig rig;
  ASSERT_FALSE(rig.conn->Write(kBg, sdk::Request{sdk::ID(), "notifications/cancelled", R"({"requestId":1})"}));
  ASSERT_FALSE(rig.conn->Write(kBg, Answer(3)));
  EXPECT_EQ(rig.calls().size(), 0u);
  EXPECT_EQ(rig.delegate->Written(), 2u);
  EXPECT_EQ(rig.conn->SessionID(), "fake");
}

// A tracked call that registers itself and records the hooks it saw.
class FakeTracked final : public TrackedCall {
 public:
  explicit FakeTracked(base::Context physical) : physical_(std::move(physical)) {}
  bool ShouldSuppressAutoCancellation(const sdk::Message& msg) override {
    const auto* r = std::get_if<sdk::Request>(&msg);
    return r && r->method == "notifications/cancelled";
  }
  base::Error BeginPhysicalCall(Calls& calls, const sdk::Message& msg) override {
    // std::get throws when the message is a response, so this fake can only be used to write
    // requests.
    const sdk::ID* id = &std::get<sdk::Request>(msg).id;
    auto e = calls.Add(*id, self.lock());
    return e.ok() ? base::Error() : e.error();
  }
  base::Context PhysicalContext() override { return physical_; }
  bool FinishPhysicalWrite(const transport::WriteResult& r) override {
    outcomes.push_back(r.Outcome);
    return preserve;
  }
  void ClaimByResponse() override { claims++; }
  void ObserveResponse() override { observed++; }
  void ResponseHandedOver() override { handed_over++; }

  // Must be set after construction and before the first write: BeginPhysicalCall hands self.lock()
  // to the registry, and a null there would make the entry look as if it had no tracked call. It
  // is weak because an object that owned itself would never be freed.
  std::weak_ptr<FakeTracked> self;
  base::Context physical_;
  bool preserve = false;
  std::vector<transport::WriteOutcome> outcomes;
  std::atomic<int> claims{0}, observed{0}, handed_over{0};
};

TEST(PendingConnectionTest, TrackedCallWritesUnderItsPhysicalContext) {
  Rig rig;
  // The marker is a value of the cancelled context, so finding it in the delegate's context shows
  // that values come from the writer while cancellation comes from the physical context.
  auto [writer_ctx, cancel_writer] = base::WithCancel(base::WithValue(kBg, kMarker, std::string("call")));
  auto call = std::make_shared<FakeTracked>(kBg);
  call->self = call;
  base::Context ctx = base::WithValue(writer_ctx, kPendingCallContextKey, std::shared_ptr<TrackedCall>(call));
  cancel_writer();
  // The writer's context has ended; the physical one governs the write.
  ASSERT_FALSE(rig.conn->Write(ctx, Call(4)));
  EXPECT_EQ(rig.delegate->write_ctx_done, std::vector<bool>{false});
  // ... with the writer's values.
  ASSERT_NE(rig.delegate->write_ctxs[0].Value(kMarker), nullptr);
  EXPECT_EQ(*rig.delegate->write_ctxs[0].Value(kMarker), "call");
  EXPECT_EQ(call->outcomes, std::vector<transport::WriteOutcome>{transport::WriteOutcomeCommitted});
  // The entry of id 4 outlives the write and waits for its answer.
  EXPECT_EQ(rig.calls().size(), 1u);
  // The library's own cancellation notice is swallowed.
  ASSERT_FALSE(rig.conn->Write(ctx, sdk::Request{sdk::ID(), "notifications/cancelled", "{}"}));
  EXPECT_EQ(rig.delegate->Written(), 1u);

  rig.delegate->Push(sdk::Message(Answer(4)));
  ASSERT_TRUE(rig.conn->Read(kBg).ok());
  EXPECT_EQ(call->claims.load(), 1);
  EXPECT_EQ(call->observed.load(), 1);
  EXPECT_EQ(rig.seen, (std::vector<std::pair<bool, bool>>{{true, true}}));
  // Told that its response was handed over only when the next read begins.
  EXPECT_EQ(call->handed_over.load(), 0);
  // The next read need not concern the call: this one brings a notification, and its start is what
  // tells the call.
  rig.delegate->Push(sdk::Message(sdk::Request{sdk::ID(), "notifications/progress", "{}"}));
  ASSERT_TRUE(rig.conn->Read(kBg).ok());
  EXPECT_EQ(call->handed_over.load(), 1);

  // A failed write whose claimed response is preserved reports success.
  auto second = std::make_shared<FakeTracked>(kBg);
  second->self = second;
  second->preserve = true;
  rig.delegate->fail_next = base::NewError("refused");
  // With preserve set, Write hides the refusal from its caller, although the outcome handed to the
  // call is still pre-write.
  EXPECT_FALSE(rig.conn->Write(base::WithValue(kBg, kPendingCallContextKey, std::shared_ptr<TrackedCall>(second)),
                               Call(8)));
  EXPECT_EQ(second->outcomes, std::vector<transport::WriteOutcome>{transport::WriteOutcomePreWrite});

  // Or when the connection closes.
  auto third = std::make_shared<FakeTracked>(kBg);
  third->self = third;
  ASSERT_FALSE(rig.conn->Write(base::WithValue(kBg, kPendingCallContextKey, std::shared_ptr<TrackedCall>(third)),
                               Call(9)));
  rig.delegate->Push(sdk::Message(Answer(9)));
  ASSERT_TRUE(rig.conn->Read(kBg).ok());
  EXPECT_EQ(third->handed_over.load(), 0);
  EXPECT_FALSE(rig.conn->Close());
  EXPECT_EQ(third->handed_over.load(), 1);
  // Still 1: the connection let go of the first call when it told it, so closing does not tell it
  // again.
  EXPECT_EQ(call->handed_over.load(), 1);
}

TEST(PendingConnectionTest, PhysicalContextsEndReachesARunningWrite) {
  const base::Error why = base::NewError("stop the write");
  // With a fake clock the five seconds cannot run out by themselves, so stop(why) is what ends the
  // context.
  base::FakeClock clock;
  auto [timed, unused] = base::WithTimeout(kBg, std::chrono::seconds(5), clock);
  auto [physical, stop] = base::WithCancelCause(timed);
  Rig rig;
  auto call = std::make_shared<FakeTracked>(physical);
  call->self = call;
  // The init-capture gives the lambda an ordinary variable for stop, since structured bindings
  // could not be captured by name before C++20.
  rig.delegate->during_write = [&stop = stop, &why] { stop(why); };
  // The fake does not react to the context's end, so the write succeeds and what it saw can be
  // examined.
  ASSERT_FALSE(rig.conn->Write(base::WithValue(kBg, kPendingCallContextKey, std::shared_ptr<TrackedCall>(call)),
                               Call(1)));
  // The write saw the physical context's deadline, then its end with the
  // cause, and kept the writer's values.
  const base::Context& seen = rig.delegate->write_ctxs.at(0);
  EXPECT_EQ(seen.Deadline(), physical.Deadline());
  EXPECT_EQ(rig.delegate->write_ctx_done, std::vector<bool>{true});
  EXPECT_EQ(rig.delegate->write_ctx_causes.at(0), why);
  EXPECT_NE(seen.Value(kPendingCallContextKey), nullptr);
}

class FakeAttempt final : public CancellationAttempt {
 public:
  base::Error Begin(Calls&, const sdk::Message&) override { return refuse; }
  void Finish(const transport::WriteResult& r) override { finished.push_back(r.Outcome); }
  // Empty unless a test sets it, so Begin lets the write go ahead.
  base::Error refuse;
  std::vector<transport::WriteOutcome> finished;
};

TEST(PendingConnectionTest, CancellationAttemptIsLookedAtFirst) {
  Rig rig;
  auto attempt = std::make_shared<FakeAttempt>();
  auto call = std::make_shared<FakeTracked>(kBg);
  call->self = call;
  // Both keys are present. FakeTracked would swallow this notice because of its method name, so
  // its arrival at the delegate shows that the attempt was chosen.
  base::Context ctx = base::WithValue(base::WithValue(kBg, kPendingCallContextKey, std::shared_ptr<TrackedCall>(call)),
                                      kCancellationContextKey, std::shared_ptr<CancellationAttempt>(attempt));
  sdk::Request note{sdk::ID(), "notifications/cancelled", R"({"requestId":4})"};
  ASSERT_FALSE(rig.conn->Write(ctx, note));
  EXPECT_EQ(attempt->finished, std::vector<transport::WriteOutcome>{transport::WriteOutcomeCommitted});
  EXPECT_EQ(rig.delegate->Written(), 1u);  // not swallowed as the call's own notice
  attempt->refuse = base::NewError("bad notice");
  // A refused Begin returns its error unchanged and nothing is written, so the count stays at 1.
  EXPECT_EQ(rig.conn->Write(ctx, note), attempt->refuse);
  EXPECT_EQ(rig.delegate->Written(), 1u);
}

// Four writers send 25 requests each. Ids are w * 1000 + i, so writer 2 at i = 24 uses 2024 and no
// two clash. Odd requests are cancelled before their answer is queued and leave by their context;
// the others get their answer without being cancelled first.
TEST(PendingConnectionTest, RegistrationsRaceContextsResponsesAndClose) {
  for (int round = 0; round < 20; ++round) {
    Rig rig;
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < 25; ++i) {
          auto [ctx, cancel] = base::WithCancel(kBg);
          int64_t id = w * 1000 + i;
          if (rig.conn->Write(ctx, Call(id))) break;
          if (i % 2) cancel();
          rig.delegate->Push(sdk::Message(Answer(id)));
        }
      });
    }
    std::thread reader([&] {
      while (rig.conn->Read(kBg).ok()) {
      }
    });
    for (auto& t : writers) t.join();
    // The writers are done, but the reader may be in the middle of a Take, and Close has to wait
    // for that retirement too. The fake's Close does not wake the reader, so the error pushed next
    // is what ends its loop.
    EXPECT_FALSE(rig.pending->Close());
    rig.delegate->Push(base::ErrEOF);
    reader.join();
    EXPECT_EQ(rig.calls().size(), 0u);
  }
}

// The owned connect over the real line transport, with the scripted server
// on the far side.
struct LineRig {
  explicit LineRig(std::string scenario) : server(std::move(scenario)) {
    pending = *PendingTransport::New(server.transport());
  }
  // Closes again even when the test already did; the assertions on closes() run before this.
  ~LineRig() { (void)pending->Close(); }
  void WaitLines(size_t n) { server.WaitLines(n); }
  int closes() const { return server.closes(); }

  mcp_fixture::InProcessServer server;
  std::shared_ptr<PendingTransport> pending;
};

TEST(ConnectClientTest, ContextEndingFirstClosesTheTransportOnceAndWaits) {
  LineRig rig(R"({"server/discover":[{"silent":true}]})");
  sdk::Client client(sdk::Implementation{"c", "", "", "1"});
  auto [ctx, cancel] = base::WithCancel(kBg);
  std::thread canceller([&, cancel = cancel] {
    // Waits until a line has reached the server, so ctx ends with the connect under way rather
    // than before it starts. The script leaves that request unanswered.
    rig.WaitLines(1);
    cancel();
  });
  auto session = ConnectClient(ctx, &client, rig.pending, "2026-07-28");
  canceller.join();
  ASSERT_FALSE(session.ok());
  EXPECT_TRUE(base::Is(session.error(), base::Canceled)) << session.error().text();
  // The transport's Close is called twice on this path, once to free the connect and once in
  // FinishConnect, but the server must count one.
  EXPECT_EQ(rig.closes(), 1);
  EXPECT_TRUE(rig.pending->calls()->closed());
}

TEST(ConnectClientTest, FailuresCloseTheTransport) {
  struct Case {
    const char* name;
    bool with_client;
    bool ended_context;
    std::string want;
  } cases[] = {
      {"no client", false, false, "mcp session: client is nil"},
      {"ended context", true, true, "context canceled"},
      {"refused handshake", true, false, "Method not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty script has no answer for the handshake, which comes back as "Method not found" in
    // the last case.
    LineRig rig("{}");
    sdk::Client client(sdk::Implementation{"c", "", "", "1"});
    auto [ctx, cancel] = base::WithCancel(kBg);
    if (c.ended_context) cancel();
    auto session = ConnectClient(ctx, c.with_client ? &client : nullptr, rig.pending, "2025-11-25");
    ASSERT_FALSE(session.ok());
    // The whole text is compared, so a close that succeeds must add nothing to the joined error.
    EXPECT_EQ(session.error().text(), c.want);
    EXPECT_EQ(rig.closes(), 1);
  }
  // With both missing it is the client that is reported, since it is checked first, and there is
  // no transport to close.
  EXPECT_EQ(ConnectClient(kBg, nullptr, nullptr, "2025-11-25").error().text(), "mcp session: client is nil");
  sdk::Client client(sdk::Implementation{"c", "", "", "1"});
  EXPECT_EQ(ConnectClient(kBg, &client, nullptr, "2025-11-25").error().text(), "mcp session: transport is nil");
}

TEST(ConnectClientTest, ConnectedSessionOwnsTheTransport) {
  LineRig rig(R"({"initialize":[{"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}}}}],
                  "ping":[{"result":{}}]})");
  sdk::Client client(sdk::Implementation{"c", "", "", "1"});
  auto session = ConnectClient(kBg, &client, rig.pending, "2025-11-25");
  ASSERT_TRUE(session.ok()) << session.error().text();
  EXPECT_FALSE((*session)->Ping(kBg));
  // The requests of the handshake and the ping have both left the registry with their answers.
  EXPECT_EQ(rig.pending->calls()->size(), 0u);
  // A successful connect leaves the transport open; the session's Close then takes the count from
  // 0 to 1.
  EXPECT_EQ(rig.closes(), 0);
  (void)(*session)->Close();
  EXPECT_EQ(rig.closes(), 1);
}

}  // namespace
}  // namespace orveldaemon::mcp::session
