#include "orvel-daemon/internal/jsonrpc2/conn.h"

#include <gtest/gtest.h>

#include <barrier>
#include <future>
#include <latch>
#include <random>
#include <set>
#include <thread>

#include "orvel-daemon/internal/jsonrpc2ext/jsonrpc2ext.h"
#include "orvel-daemon/internal/jsonrpc2line/jsonrpc2line.h"
#include "platform/pipe.h"
#include "testing/jsonrpc_peer/harness.h"

namespace orveldaemon::jsonrpc2 {
namespace {

const base::Context kBg = base::Context::Background();

using jsonrpc_peer::Harness;

// Binds every connection to the one handler.
jsonrpc_peer::Bind To(std::shared_ptr<Handler> handler) {
  return [handler](Connection&) { return handler; };
}

std::string Result(const std::shared_ptr<AsyncCall>& call) {
  std::string raw;
  base::Error err = call->Await(kBg, &raw);
  return err ? "!" + err.text() : raw;
}

TEST(ConnectionTest, CallsAreNumberedFromOneAndRefusedAfterClose) {
  Harness h;
  auto first = h.conn().Call(kBg, "a", RawJSON{"{}"});
  auto second = h.conn().Call(kBg, "b");
  EXPECT_EQ(h.PeerRead(), R"({"jsonrpc":"2.0","id":1,"method":"a","params":{}})");
  EXPECT_EQ(h.PeerRead(), R"({"jsonrpc":"2.0","id":2,"method":"b"})");
  h.PeerWrite(R"({"jsonrpc":"2.0","id":2,"result":"two"})");
  h.PeerWrite(R"({"jsonrpc":"2.0","id":1,"result":{"n":12345678901234567890}})");
  EXPECT_EQ(Result(second), "\"two\"");
  EXPECT_EQ(Result(first), R"({"n":12345678901234567890})");
  std::map<std::string, uint64_t> decoded;
  EXPECT_FALSE(first->AwaitInto(kBg, decoded));
  EXPECT_EQ(decoded["n"], 12345678901234567890u);

  EXPECT_FALSE(h.conn().Close());
  EXPECT_EQ(h.closed(), 1);
  auto late = h.conn().Call(kBg, "c");
  EXPECT_TRUE(late->IsReady());
  EXPECT_EQ(late->Await(kBg), ErrClientClosing);
  EXPECT_EQ(late->Await(kBg).text(), "JSON RPC client is closing");
  EXPECT_EQ(AsWireError(late->Await(kBg))->code(), -32003);
  EXPECT_EQ(h.PeerRead(), "!EOF");  // nothing more was written, the stream is closed
}

TEST(ConnectionTest, EndOfStreamRetiresCallsAndLaterCallsSeeIt) {
  Harness h;
  auto call = h.conn().Call(kBg, "wait");
  EXPECT_EQ(h.PeerRead(), R"({"jsonrpc":"2.0","id":1,"method":"wait"})");
  h.ClosePeerOutput();
  EXPECT_EQ(call->Await(kBg), base::ErrEOF);
  base::Error later = h.conn().Call(kBg, "again")->Await(kBg);
  EXPECT_EQ(later.text(), "JSON RPC client is closing: EOF");
  EXPECT_TRUE(IsWire(later, ErrClientClosing));
  EXPECT_EQ(h.conn().Notify(kBg, "note").text(), "JSON RPC client is closing: EOF");
  EXPECT_FALSE(h.conn().Wait());
  EXPECT_EQ(h.closed(), 1);
}

TEST(ConnectionTest, StrayAndDuplicateResponsesAreDropped) {
  Harness h;
  auto call = h.conn().Call(kBg, "m");
  EXPECT_EQ(h.PeerRead(), R"({"jsonrpc":"2.0","id":1,"method":"m"})");
  h.PeerWrite(R"({"jsonrpc":"2.0","id":99,"result":"stray"})");
  h.PeerWrite(R"({"jsonrpc":"2.0","id":"1","result":"string id"})");
  auto [ctx, cancel] = base::WithCancel(kBg);
  auto waiting = std::async(std::launch::async, [&, c = ctx] { return call->Await(c); });
  cancel();
  EXPECT_EQ(waiting.get(), base::Canceled);  // the call stays registered
  h.PeerWrite(R"({"jsonrpc":"2.0","id":1,"result":"first"})");
  h.PeerWrite(R"({"jsonrpc":"2.0","id":1,"result":"second"})");
  EXPECT_EQ(Result(call), "\"first\"");
  auto next = h.conn().Call(kBg, "n");
  EXPECT_EQ(h.PeerRead(), R"({"jsonrpc":"2.0","id":2,"method":"n"})");
  h.PeerWrite(R"({"jsonrpc":"2.0","id":2,"result":null})");
  EXPECT_EQ(Result(next), "null");
  EXPECT_EQ(Result(call), "\"first\"");
}

// Blocks on "slow" until released; answers every other method at once.
class GateHandler final : public Handler {
 public:
  Answer Handle(const base::Context& ctx, const Request& req) override {
    if (req.method == "slow") {
      entered.count_down();
      release.wait();
      return {base::ordered_json("slow done"), {}};
    }
    if (req.method == "missing") return {{}, ErrNotHandled};
    if (req.method == "wrapped") return {{}, base::Errorf("{}: no such tool", ErrMethodNotFound)};
    if (req.method == "plain") return {{}, base::NewError("disk full")};
    if (req.method == "nothing") return {};
    return {base::ordered_json(req.method), {}};
  }
  std::latch entered{1};
  std::latch release{1};
};

TEST(ConnectionTest, IncomingCallsAndTheirAnswers) {
  auto handler = std::make_shared<GateHandler>();
  handler->release.count_down();
  Harness h(To(handler));
  struct Case {
    std::string request, answer;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"echo"})", R"({"jsonrpc":"2.0","id":1,"result":"echo"})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"missing"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"JSON RPC method not found: \"missing\""}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"wrapped"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"JSON RPC method not found: no such tool"}})"},
      {R"({"jsonrpc":"2.0","id":"s","method":"plain"})",
       R"({"jsonrpc":"2.0","id":"s","error":{"code":0,"message":"disk full"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"nothing"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"JSON RPC internal error: handler returned a nil result and nil error for a \"nothing\" Request that requires a Response"}})"},
  };
  for (const auto& c : cases) {
    h.PeerWrite(c.request);
    EXPECT_EQ(h.PeerRead(), c.answer);
  }
  // Notifications get no answer, whatever the handler returns.
  h.PeerWrite(R"({"jsonrpc":"2.0","method":"echo"})");
  h.PeerWrite(R"({"jsonrpc":"2.0","id":5,"method":"after"})");
  EXPECT_EQ(h.PeerRead(), R"({"jsonrpc":"2.0","id":5,"result":"after"})");
  auto internal = h.internal_errors();
  ASSERT_EQ(internal.size(), 2u);
  EXPECT_EQ(internal[1], "handler returned a non-nil result for a \"echo\" Request without an ID");
}

TEST(ConnectionTest, DuplicateIncomingIdIsNeverAnswered) {
  auto handler = std::make_shared<GateHandler>();
  Harness h(To(handler));
  h.PeerWrite(R"({"jsonrpc":"2.0","id":5,"method":"slow"})");
  handler->entered.wait();
  h.PeerWrite(R"({"jsonrpc":"2.0","id":5,"method":"dup"})");
  h.PeerWrite(R"({"jsonrpc":"2.0","id":6,"method":"ping"})");
  // The connection reads in order: once the answer to its own call is in,
  // the duplicate has been seen while the first id 5 was still running.
  auto barrier = h.conn().Call(kBg, "barrier");
  EXPECT_EQ(h.PeerRead(), R"({"jsonrpc":"2.0","id":1,"method":"barrier"})");
  h.PeerWrite(R"({"jsonrpc":"2.0","id":1,"result":true})");
  EXPECT_EQ(Result(barrier), "true");
  handler->release.count_down();
  EXPECT_EQ(h.PeerRead(), R"({"jsonrpc":"2.0","id":5,"result":"slow done"})");
  EXPECT_EQ(h.PeerRead(), R"({"jsonrpc":"2.0","id":6,"result":"ping"})");
  h.ClosePeerOutput();
  EXPECT_FALSE(h.conn().Close());
  EXPECT_EQ(h.PeerRead(), "!EOF");
}

TEST(ConnectionTest, CloseWaitsForARunningHandler) {
  auto handler = std::make_shared<GateHandler>();
  Harness h(To(handler));
  h.PeerWrite(R"({"jsonrpc":"2.0","id":1,"method":"slow"})");
  handler->entered.wait();
  auto closing = std::async(std::launch::async, [&] { return h.conn().Close(); });
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(h.closed(), 0);
  // A call arriving meanwhile is answered with the server-closing error.
  h.PeerWrite(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(h.PeerRead(), R"({"jsonrpc":"2.0","id":2,"error":{"code":-32002,"message":"JSON RPC server is closing"}})");
  handler->release.count_down();
  EXPECT_EQ(h.PeerRead(), R"({"jsonrpc":"2.0","id":1,"result":"slow done"})");
  EXPECT_FALSE(closing.get());
  EXPECT_EQ(h.closed(), 1);
  EXPECT_EQ(h.PeerRead(), "!EOF");
}

// Promises every call a later answer and waits for its context to end.
class ParkingHandler final : public Handler {
 public:
  Answer Handle(const base::Context& ctx, const Request& req) override {
    if (!req.IsCall()) return {};
    std::thread([this, ctx, id = req.id] {
      base::DoneSignal never;
      saw = never.Wait(ctx);
      parked_done.count_down();
    }).detach();
    parked.count_down();
    return {{}, ErrAsyncResponse};
  }
  std::latch parked{1};
  std::latch parked_done{1};
  base::Error saw;
};

TEST(ConnectionTest, WriteFailureCancelsIncomingCallContexts) {
  auto handler = std::make_shared<ParkingHandler>();
  Harness h(To(handler));
  h.PeerWrite(R"({"jsonrpc":"2.0","id":1,"method":"park"})");
  handler->parked.wait();
  h.ClosePeerInput();  // the engine's next write breaks
  auto call = h.conn().Call(kBg, "m");
  base::Error err = call->Await(kBg);
  EXPECT_EQ(base::ErrnoOf(err), EPIPE);
  handler->parked_done.wait();
  EXPECT_EQ(handler->saw, base::Canceled);
  EXPECT_EQ(h.conn().Call(kBg, "n")->Await(kBg).text(), "JSON RPC client is closing: " + err.text());
  // The parked call is still owed an answer; giving it lets the connection
  // wind down once the peer's output ends.
  EXPECT_EQ(h.conn().Respond(Int64ID(1), base::ordered_json(1), {}), err);
  EXPECT_EQ(h.conn().Respond(Int64ID(1), base::ordered_json(1), {}).text(),
            "JSON RPC internal error: Request not found for ID 1");
  h.ClosePeerOutput();
  EXPECT_FALSE(h.conn().Wait());
}

// A probe that tells, without leaving anything in flight, whether the
// connection refuses new calls yet.
bool Closing(Connection& conn) {
  auto [ctx, cancel] = base::WithCancel(kBg);
  cancel();
  return conn.Call(ctx, "probe")->Await(kBg) == ErrClientClosing;
}

TEST(ConnectionTest, NotificationsWhileClosingGoOutOnlyWithCallsOutstanding) {
  Harness h;
  auto call = h.conn().Call(kBg, "m");
  EXPECT_EQ(h.PeerRead(), R"({"jsonrpc":"2.0","id":1,"method":"m"})");
  auto closing = std::async(std::launch::async, [&] { return h.conn().Close(); });
  while (!Closing(h.conn())) std::this_thread::yield();
  EXPECT_FALSE(h.conn().Notify(kBg, "notifications/cancelled", base::ordered_json{{"requestId", 1}}));
  EXPECT_EQ(h.PeerRead(), R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  h.PeerWrite(R"({"jsonrpc":"2.0","id":1,"result":true})");
  EXPECT_EQ(Result(call), "true");
  EXPECT_FALSE(closing.get());
  EXPECT_EQ(h.conn().Notify(kBg, "late"), ErrClientClosing);
}

TEST(ConnectionTest, EncodingFailuresOfParams) {
  Harness h;
  EXPECT_EQ(h.conn().Call(kBg, "m", RawJSON{"{"})->Await(kBg).text(),
            "marshaling call parameters: unexpected end of JSON input");
  EXPECT_EQ(h.conn().Notify(kBg, "m", base::ordered_json(std::nan(""))).text(),
            "marshaling notify parameters: json: unsupported value: NaN");
  auto call = h.conn().Call(kBg, "ok");
  EXPECT_EQ(h.PeerRead(), R"({"jsonrpc":"2.0","id":2,"method":"ok"})");  // the refused call used 1
}

// Echoes calls until told to stop, then ends its output; drains its input
// until the engine closes it. Records the identifiers it answered.
class EchoPeer {
 public:
  EchoPeer(std::shared_ptr<platform::FdStream> in, std::shared_ptr<platform::FdStream> out, int answer_at_most)
      : in_(std::move(in)), out_(std::move(out)), budget_(answer_at_most) {
    thread_ = std::thread([this] { Run(); });
  }
  ~EchoPeer() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::set<int64_t> answered() {
    std::lock_guard<std::mutex> lock(mu_);
    return answered_;
  }

 private:
  void Run() {
    jsonrpc2line::Reader lines(in_, jsonrpc2line::ReaderConfig{});
    for (;;) {
      auto line = lines.Read(kBg);
      if (!line.ok()) break;
      if (budget_ == 0) continue;
      auto msg = DecodeMessage(*line);
      if (!msg.ok()) continue;
      auto* req = std::get_if<Request>(&*msg);
      if (!req || !req->IsCall()) continue;
      std::string reply = *EncodeMessage(Response{"\"" + req->method + "\"", {}, req->id}) + "\n";
      {
        std::lock_guard<std::mutex> lock(mu_);
        answered_.insert(*req->id.AsInt64());
      }
      (void)out_->Write(reply);
      if (--budget_ == 0) out_->Close();
    }
    out_->Close();
  }

  std::shared_ptr<platform::FdStream> in_, out_;
  int budget_;
  std::mutex mu_;
  std::set<int64_t> answered_;
  std::thread thread_;
};

TEST(ConnectionTest, CallersCloseAndTheEndOfTheStreamRace) {
  constexpr int kRounds = 500, kCallers = 16, kCallsEach = 2;
  struct Round {
    std::shared_ptr<Connection> conn;
    int close_by = 0;  // the caller that closes first, or kCallers for none
    std::mutex mu;
    std::map<int64_t, std::string> results;
  };
  Round* round = nullptr;
  bool stop = false;
  // Callers live across rounds; a barrier starts and ends each round.
  std::barrier sync(kCallers + 1);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (;;) {
        sync.arrive_and_wait();
        if (stop) return;
        Round& r = *round;
        if (c == r.close_by) (void)r.conn->Close();
        for (int i = 0; i < kCallsEach; ++i) {
          auto call = r.conn->Call(kBg, "m" + std::to_string(c));
          (void)r.conn->Notify(kBg, "n");
          std::string raw;
          base::Error err = call->Await(kBg, &raw);
          std::lock_guard<std::mutex> lock(r.mu);
          r.results[*call->id().AsInt64()] = err ? "!" + err.text() : raw;
        }
        sync.arrive_and_wait();
      }
    });
  }
  std::mt19937 rng(62);
  for (int n = 0; n < kRounds; ++n) {
    auto to_peer = platform::NewPipe();
    auto from_peer = platform::NewPipe();
    ASSERT_TRUE(to_peer.ok() && from_peer.ok());
    auto framer = jsonrpc2ext::LineFramer({jsonrpc2ext::WithNoBatch(), jsonrpc2ext::WithStrictMessages()});
    ConnectionConfig config;
    config.reader = framer->NewReader(from_peer->read);
    config.writer = framer->NewWriter(to_peer->write);
    config.closer = [out = to_peer->write, in = from_peer->read] {
      out->Close();
      return in->Close();
    };
    config.on_internal_error = [](const base::Error&) {};
    Round r;
    r.conn = Connection::New(kBg, std::move(config));
    r.close_by = std::uniform_int_distribution<int>(0, kCallers)(rng);
    int budget = std::uniform_int_distribution<int>(0, kCallers * kCallsEach)(rng);
    EchoPeer peer(to_peer->read, from_peer->write, budget == 0 ? -1 : budget);
    round = &r;
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    if (r.close_by == kCallers) {
      EXPECT_FALSE(r.conn->Close());
    }
    EXPECT_FALSE(r.conn->Wait());
    peer.Join();  // its input ended when the connection closed
    ASSERT_EQ(r.results.size(), size_t(kCallers * kCallsEach)) << "round " << n;
    // Every answer the peer gave reached its call.
    for (int64_t id : peer.answered()) {
      ASSERT_TRUE(r.results.count(id)) << "round " << n << " id " << id;
      EXPECT_FALSE(r.results[id].starts_with("!")) << "round " << n << " id " << id << ": " << r.results[id];
    }
  }
  stop = true;
  sync.arrive_and_wait();
  for (auto& t : callers) t.join();
}

}  // namespace
}  // namespace orveldaemon::jsonrpc2

namespace orveldaemon::jsonrpc2 {
namespace {

// Its reads wait until released, whatever is closed meanwhile.
class HeldReader final : public Reader {
 public:
  base::Result<Message> Read(const base::Context&) override {
    (void)released.Wait(base::Context::Background());
    return base::ErrEOF;
  }
  base::DoneSignal released;
};

class NullWriter final : public Writer {
 public:
  base::Error Write(const base::Context&, const Message&) override { return {}; }
};

TEST(ConnectionTest, ShutdownRunsTheCloserWithoutWaitingForTheRead) {
  auto reader = std::make_shared<HeldReader>();
  std::atomic<int> closes{0};
  ConnectionConfig config;
  config.reader = reader;
  config.writer = std::make_shared<NullWriter>();
  config.closer = [&] {
    closes++;
    return base::NewError("close failed");
  };
  auto conn = Connection::New(kBg, std::move(config));
  conn->Shutdown();
  // Nothing was in flight: the closer ran at once, and new work is refused.
  EXPECT_EQ(closes.load(), 1);
  EXPECT_EQ(conn->Call(kBg, "late")->Await(kBg), ErrClientClosing);
  // Done only once reading has ended.
  reader->released.Fire();
  EXPECT_EQ(conn->Wait().text(), "close failed");
  EXPECT_EQ(closes.load(), 1);
}

}  // namespace
}  // namespace orveldaemon::jsonrpc2
