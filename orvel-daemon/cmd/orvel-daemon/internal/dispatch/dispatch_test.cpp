/*
 * Drives a Dispatcher from both ends and checks what it sends and what it logs. Frames written as
 * JSON text are decoded and enqueued, handlers registered by the tests produce results or
 * failures, and the answers arrive at a fake Sender that records them. Handlers may run on other
 * threads, so the fakes guard their lists with a mutex and the tests wait for an expected count
 * before they compare. Log output goes through the global default logger, which the fixture
 * replaces before a test and resets after it. The outbound tests play the remote side by
 * enqueueing replies to requests the Dispatcher has sent.
 */
#include "orvel-daemon/cmd/orvel-daemon/internal/dispatch/dispatch.h"
#include "orvel-daemon/internal/messagechannel/errors.h"
#include "orvel-daemon/internal/messagechannel/route.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"

#include "orvel-daemon/cmd/orvel-daemon/internal/logging/logging.h"
#include "orvel-daemon/internal/errcode/errcode.h"

namespace orveldaemon::dispatch {
namespace {

using jsonrpc::Value;

// A text that does not decode marks the test as failed but does not stop it; the caller goes on
// with an empty Message.
Message Parse(std::string_view text) {
  auto m = jsonrpc::DecodeMessage(text);
  EXPECT_TRUE(m.ok()) << text;
  return m.ok() ? std::move(*m) : Message{};
}
std::string Dump(const Message& m) { return jsonrpc::Encode(m); }
// The canonical encoding of a message given as text.
std::string Canon(std::string_view text) { return Dump(Parse(text)); }

// Stands in for the channel: keeps what it was given, in order, and can be armed through
// fail_next_with to refuse one message.
class FakeSender final : public Sender {
 public:
  // Both paths append the message, so a refused answer and the fallback that follows it both count
  // for WaitFor. In the frame-too-large test the refused result is therefore sent[0] and the
  // fallback sent[1].
  base::Error Send(const base::Context&, const Message& msg) override {
    std::lock_guard lock(mu);
    if (fail_next_with) {
      base::Error e = fail_next_with;
      // Disarmed before returning, so that one assignment refuses exactly one message and the
      // fallback answer gets through.
      fail_next_with = {};
      sent.push_back(msg);  // recorded even when the channel refuses it
      refused++;
      cv.notify_all();
      return e;
    }
    sent.push_back(msg);
    cv.notify_all();
    return {};
  }
  // Returns a copy after n messages or after five seconds, whichever comes first. It does not fail
  // by itself on a timeout, and the copy may hold more than n, so callers check the size.
  std::vector<Message> WaitFor(size_t n) {
    std::unique_lock lock(mu);
    // The predicate is tested before sleeping, so messages that arrived before the call are
    // counted and no wakeup is missed.
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return sent.size() >= n; });
    return sent;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Message> sent;
  base::Error fail_next_with;
  int refused = 0;
};

// Flattens each log entry into one string, so that a test can compare level, text and fields in a
// single step.
class CapturingLogger final : public logging::Logger {
 public:
  void Log(std::string_view level, std::string_view msg, const nlohmann::json& fields) override {
    std::lock_guard lock(mu);
    // The form is level, message, fields, as in: warn return route rejected
    // {"err":"FRAGMENT_INVALID"}. Null fields are written as {} to keep the three parts, and the
    // JSON object dumps its keys in sorted order, which is the order the expected lines use.
    lines.push_back(std::string(level) + " " + std::string(msg) + " " + (fields.is_null() ? "{}" : fields.dump()));
    cv.notify_all();
  }
  // Works like the sender's WaitFor and leaves the lines in place; Take is the call that empties
  // them.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return lines.size() >= n; });
    return lines;
  }
  std::condition_variable cv;
  // Hands over the lines and clears them under one lock, so a line logged at the same moment lands
  // either in this batch or in the next, not in both.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Gives each test a new Dispatcher with its own sender and logger, a validator for device dev-A,
// and one handler for each kind of outcome.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = std::make_shared<CapturingLogger>();
    logging::SetDefaultLogger(logger_);
    sender_ = std::make_shared<FakeSender>();
    d_.SetSender(sender_);
    // The comparison is exact: the table below expects DEV-A to be refused as a mismatch and an
    // empty id as invalid.
    d_.SetTargetDeviceValidator(std::make_shared<TargetDeviceValidator>("dev-A"));
    // Returns the params unchanged, or a null value when there are none. Tests use this to tell
    // which request an answer belongs to.
    d_.RegisterExtension("echo", [](const base::Context&, const Message& m) -> base::Result<Value> {
      return m.contains("params") ? m.at("params") : Value();
    });
    d_.RegisterExtension("nothing", [](const base::Context&, const Message&) -> base::Result<Value> {
      return Value();
    });
    // The text contains something shaped like a credential on purpose: the answer must carry it
    // unaltered, while log lines are held to redaction in a later test.
    d_.RegisterExtension("fail", [](const base::Context&, const Message&) -> base::Result<Value> {
      return base::NewError("disk token=abc123 broke");
    });
    // The table expects a failing request under this mcp/ name to be answered like any other but
    // to leave no log line.
    d_.RegisterExtension("mcp/fail", [](const base::Context&, const Message&) -> base::Result<Value> {
      return base::NewError("mcp broke");
    });
    // The ExtensionError is wrapped, so the dispatcher has to look through the outer error to find
    // code -32050 and the data. The expected answer says "install failed" without the "ctx"
    // prefix.
    d_.RegisterExtension("ext", [](const base::Context&, const Message&) -> base::Result<Value> {
      return base::Wrap(base::MakeError<ExtensionError>(-32050, "install failed",
                                                         Value::MakeObject({{"reason", Value::String("X")}})),
                        "ctx");
    });
    // An exception has to end as an error answer with a fixed text; "boom" must not appear in it.
    d_.RegisterExtension("crash", [](const base::Context&, const Message&) -> base::Result<Value> {
      throw std::runtime_error("boom");
    });
    // Reports what the dispatcher put into the handler's context. A missing source or route turns
    // into an empty string, so the answer shows the difference.
    d_.RegisterExtension("source", [](const base::Context& ctx, const Message&) -> base::Result<Value> {
      auto route = messagechannel::ReturnRouteFromContext(ctx);
      return Value::MakeObject({{"source", Value::String(FrameSourceFromContext(ctx).value_or(""))},
                                {"route", Value::String(route ? route->key : "")}});
    });
  }
  // The default logger is global and would otherwise go on collecting lines from later tests.
  void TearDown() override { logging::SetDefaultLogger(nullptr); }

  Dispatcher d_;
  std::shared_ptr<FakeSender> sender_;
  std::shared_ptr<CapturingLogger> logger_;
};

// Sends one frame per row from source gen-1 and checks the answer, the silence, or the first log
// line.
TEST_F(DispatchTest, InboundFrameTable) {
  struct Case {
    const char* frame;
    const char* answer;  // nullptr: nothing is sent
    // The field has three states: nullptr skips the check, an empty string demands that nothing
    // was logged, and other text must equal the first line.
    const char* log = nullptr;  // first log line, when checked
  };
  // The two ids sit on either side of the length limit: 256 characters are answered, 257 are
  // rejected as a return route and get no answer.
  const std::string long_id(257, 'x'), ok_id(256, 'y');
  const std::string long_frame = R"({"jsonrpc":"2.0","id":")" + long_id + R"(","method":"echo"})";
  const std::string ok_frame = R"({"jsonrpc":"2.0","id":")" + ok_id + R"(","method":"nothing"})";
  const std::string ok_answer = R"({"jsonrpc":"2.0","id":")" + ok_id + R"(","result":null})";
  // The rows point into the strings above through c_str(), so those strings must outlive the
  // table. Among the rows, the numeric id 7 is rejected because frames with a source need an id
  // usable as a return route, array params skip the device check, and frames without an id get no
  // answer even when they fail.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":"1","method":"echo","params":{"a":1}})",
       R"({"jsonrpc":"2.0","id":"1","result":{"a":1}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"echo"})", nullptr, R"(warn return route rejected {"err":"FRAGMENT_INVALID"})"},
      {long_frame.c_str(), nullptr, R"(warn return route rejected {"err":"FRAGMENT_INVALID"})"},
      {ok_frame.c_str(), ok_answer.c_str()},
      {R"({"jsonrpc":"2.0","id":"2","method":""})", nullptr,
       R"(warn invalid JSON-RPC frame dropped {"reason":"missing_method"})"},
      {R"({"jsonrpc":"2.0","id":"3","method":"echo","params":{"targetDeviceId":""}})",
       R"({"jsonrpc":"2.0","id":"3","error":{"code":-32602,"message":"target device validation failed: invalid"}})",
       R"(warn directed push rejected {"method":"echo","reason":"invalid"})"},
      {R"({"jsonrpc":"2.0","id":"4","method":"echo","params":{"targetDeviceId":"DEV-A"}})",
       R"({"jsonrpc":"2.0","id":"4","error":{"code":-32602,"message":"target device validation failed: mismatch"}})"},
      {R"({"jsonrpc":"2.0","id":"5","method":"echo","params":{"targetDeviceId":"dev-A"}})",
       R"({"jsonrpc":"2.0","id":"5","result":{"targetDeviceId":"dev-A"}})"},
      {R"({"jsonrpc":"2.0","method":"echo","params":{"targetDeviceId":"x"}})", nullptr},
      {R"({"jsonrpc":"2.0","id":"6","method":"echo","params":[1]})", R"({"jsonrpc":"2.0","id":"6","result":[1]})"},
      {R"({"jsonrpc":"2.0","id":"7","method":"missing"})",
       R"({"jsonrpc":"2.0","id":"7","error":{"code":-32601,"message":"method not handled by daemon: missing"}})",
       R"(warn request method not found {"method":"missing","requestId":"7"})"},
      {R"({"jsonrpc":"2.0","method":"missing"})", nullptr,
       R"(debug dropped unknown notification {"err":"method not handled by daemon","method":"missing"})"},
      {R"({"jsonrpc":"2.0","id":"8","method":"fail"})",
       R"({"jsonrpc":"2.0","id":"8","error":{"code":-32603,"message":"disk token=abc123 broke"}})"},
      {R"({"jsonrpc":"2.0","id":"9","method":"mcp/fail"})",
       R"({"jsonrpc":"2.0","id":"9","error":{"code":-32603,"message":"mcp broke"}})", ""},
      {R"({"jsonrpc":"2.0","id":"10","method":"ext"})",
       R"({"jsonrpc":"2.0","id":"10","error":{"code":-32050,"message":"install failed","data":{"reason":"X"}}})"},
      {R"({"jsonrpc":"2.0","id":"11","method":"crash"})",
       R"({"jsonrpc":"2.0","id":"11","error":{"code":-32603,"message":"internal error handling request"}})"},
      {R"({"jsonrpc":"2.0","method":"fail"})", nullptr},
      {R"({"jsonrpc":"2.0","id":"12","method":"source"})",
       R"({"jsonrpc":"2.0","id":"12","result":{"source":"gen-1","route":"12"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    sender_->sent.clear();
    // Discards lines left by the previous row, since only the first line is compared.
    logger_->Take();
    Message m = Parse(c.frame);
    // The source name and the request id are what the "source" row reads back: source gen-1 and
    // route 12.
    d_.EnqueueFrameFromSource(base::Context::Background(), "gen-1", &m);
    if (c.answer) {
      auto sent = sender_->WaitFor(1);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(Dump(sent[0]), Canon(c.answer));
    } else {
      // Silence cannot be waited for, so the handler gets 30 ms in which a wrong answer could
      // still show up.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      EXPECT_TRUE(sender_->sent.empty());
    }
    // A log line may be written just after the answer was sent; this pause gives it time to
    // arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto lines = logger_->Take();
    // The empty string must be tested first, because it is also a non-null pointer and would
    // otherwise be compared with a line that should not exist.
    if (c.log && std::string(c.log).empty()) {
      EXPECT_TRUE(lines.empty());
    } else if (c.log) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0], c.log);
    }
  }
}

// Numbers must keep their spelling through decoding, dispatch and encoding, both as an id and as a
// value inside params.
TEST_F(DispatchTest, NumericIDsComeBackAsWritten) {
  // Integers beyond 64 bits, trailing zeros and negative zero would all be
  // rewritten by a double on the way back.
  for (const char* id : {"99999999999999999999", "1.10", "-0", "-1.5E+3"}) {
    SCOPED_TRACE(id);
    // The two methods cover the two ways an id is copied back: into a result and into an error.
    for (const char* method : {"echo", "missing"}) {
      sender_->sent.clear();
      // The id is inserted without quotes and also used as the sole parameter, so 1.10 gives
      // "id":1.10 and "params":[1.10].
      const std::string frame =
          std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"method":")" + method + R"(","params":[)" + id + "]}";
      Message m = Parse(frame);
      // Goes in through HandleFrame, since EnqueueFrameFromSource refuses a numeric id, as the
      // table above shows.
      d_.HandleFrame(base::Context::Background(), m);
      auto sent = sender_->WaitFor(1);
      ASSERT_EQ(sent.size(), 1u);
      // Spelled out with members in name order instead of going through Canon. Canon would pass
      // the expected number through the same decoder and encoder as the answer, so a rewritten
      // number would match itself.
      const std::string want =
          std::string(method) == "echo"
              ? std::string(R"({"id":)") + id + R"(,"jsonrpc":"2.0","result":[)" + id + "]}"
              : std::string(R"({"error":{"code":-32601,"message":"method not handled by daemon: missing"},"id":)") +
                    id + R"(,"jsonrpc":"2.0"})";
      EXPECT_EQ(Dump(sent[0]), want);
    }
  }
}

// Lets one text full of credentials fail in four ways and looks for the pieces in the log, while
// the answers to the requests may still contain it.
TEST_F(DispatchTest, SecretsInHandlerFailuresNeverReachTheLog) {
  // Credentials as they show up in error texts: an authorization header, a
  // private-code option, a token variable, token- and key-shaped words.
  const std::vector<std::string> secrets = {"abc.DEF-123", "PC-SECRET-42", "tok-SECRET-7", "ovp_AbCdEf123456",
                                            "sk-ABCDEFGHIJKLMNOPQRSTUV"};
  const std::string text = "upload failed: Authorization: Bearer abc.DEF-123; ran orvel --private-code=PC-SECRET-42 "
                           "with ORVEL_API_TOKEN=tok-SECRET-7 token ovp_AbCdEf123456 key sk-ABCDEFGHIJKLMNOPQRSTUV";
  d_.RegisterExtension("leaky", [&](const base::Context&, const Message&) -> base::Result<Value> {
    return base::NewError(text);
  });
  // In the log this error is expected with its "install: " prefix; the answer carries the inner
  // text alone.
  d_.RegisterExtension("leaky/ext", [&](const base::Context&, const Message&) -> base::Result<Value> {
    return base::Wrap(base::MakeError<ExtensionError>(-32050, text), "install");
  });
  // An exception's text is held back from the answer as well, which is why r3 expects the fixed
  // message.
  d_.RegisterExtension("leaky/crash", [&](const base::Context&, const Message&) -> base::Result<Value> {
    throw std::runtime_error(text);
  });
  // The expected line for this mcp/ notification has no err field at all, so there is nothing to
  // redact.
  d_.RegisterExtension("mcp/leaky", [&](const base::Context&, const Message&) -> base::Result<Value> {
    return base::NewError(text);
  });
  // Three requests and three notifications: that makes three answers but six log lines, the two
  // counts waited for below.
  const char* requests[] = {
      R"({"jsonrpc":"2.0","id":"r1","method":"leaky"})",
      R"({"jsonrpc":"2.0","id":"r2","method":"leaky/ext"})",
      R"({"jsonrpc":"2.0","id":"r3","method":"leaky/crash"})",
      R"({"jsonrpc":"2.0","method":"leaky"})",
      R"({"jsonrpc":"2.0","method":"leaky/ext"})",
      R"({"jsonrpc":"2.0","method":"mcp/leaky"})",
  };
  for (const char* r : requests) {
    Message m = Parse(r);
    d_.EnqueueFrameFromSource(base::Context::Background(), "g", &m);
  }
  auto sent = sender_->WaitFor(3);
  auto lines = logger_->WaitFor(6);
  ASSERT_EQ(lines.size(), 6u);
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  // Searches the full lines, including the stack part of the crash line, which the prefix
  // comparison further down does not reach.
  for (const std::string& s : secrets) EXPECT_EQ(all.find(s), std::string::npos) << s << " leaked into\n" << all;

  // Redaction keeps the words around a credential and replaces just the value, so a line still
  // tells which option or variable was involved.
  const std::string redacted =
      "upload failed: Authorization: Bearer <redacted>; ran orvel --private-code=<redacted> "
      "with ORVEL_API_TOKEN=<redacted> token <redacted> key <redacted>";
  // The handlers may finish in any order, so both lists are sorted before they are compared by
  // index.
  std::sort(lines.begin(), lines.end());
  // The first entry stops at the stack field because its content differs from run to run.
  std::vector<std::string> want = {
      R"(error extension handler panic {"method":"leaky/crash","stack":)",
      R"(warn notification handler error {"code":-32050,"err":"install: )" + redacted + R"(","kind":"extension","method":"leaky/ext"})",
      R"(warn notification handler error {"err":")" + redacted + R"(","kind":"internal","method":"leaky"})",
      R"(warn notification handler error {"kind":"internal","method":"mcp/leaky"})",
      R"(warn request handler error {"code":-32050,"err":"install: )" + redacted +
          R"(","kind":"extension","method":"leaky/ext","requestId":"r2"})",
      R"(warn request handler error {"err":")" + redacted + R"(","kind":"internal","method":"leaky","requestId":"r1"})",
  };
  std::sort(want.begin(), want.end());
  // Compares as many characters as the expected text has. A line that is too short fails too,
  // since substr then returns less than the expected text.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i].substr(0, want[i].size()), want[i]);

  // The gateway still gets the handler's own text.
  std::map<std::string, std::string> answers;
  // Keyed by id, because the answers may arrive in any order.
  for (const Message& m : sent) answers[m.at("id").text()] = m.at("error").members().at("message").text();
  EXPECT_EQ(answers["r1"], text);
  EXPECT_EQ(answers["r2"], text);
  EXPECT_EQ(answers["r3"], "internal error handling request");
}

// When the channel refuses an answer as too large, the request must still be answered, with a
// small error under the same id.
TEST_F(DispatchTest, FrameTooLargeFallback) {
  // The code sits under a "send" wrapper, so the dispatcher has to search the error chain and not
  // just the outermost error.
  sender_->fail_next_with = base::Wrap(messagechannel::NewError(messagechannel::kFrameTooLarge, "frame too large"), "send");
  Message m = Parse(R"({"jsonrpc":"2.0","id":"big","method":"echo","params":{"x":1}})");
  d_.EnqueueFrame(base::Context::Background(), &m);
  // Two messages are expected: the refused echo result and then the fallback.
  auto sent = sender_->WaitFor(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Dump(sent[1]), Canon(R"({"jsonrpc":"2.0","id":"big","error":{"code":-32603,"message":"FRAME_TOO_LARGE","data":{"transportCode":"FRAME_TOO_LARGE"}}})"));

  // A method can bring its own fallback error, which takes the place of the FRAME_TOO_LARGE
  // answer. Registering echo again also replaces the fixture's handler.
  auto custom = std::make_shared<ExtensionError>(-32040, "too big for you");
  d_.RegisterExtensionWithOptions(
      "echo", [](const base::Context&, const Message&) -> base::Result<Value> { return Value::Int(2); },
      {custom});
  // Cleared so that index 1 is the fallback again and not the one from the first half.
  sender_->sent.clear();
  sender_->fail_next_with = messagechannel::NewError(messagechannel::kFrameTooLarge, "frame too large");
  // Enqueues the same Message a second time, so the test relies on the first call having left it
  // intact.
  d_.EnqueueFrame(base::Context::Background(), &m);
  sent = sender_->WaitFor(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Dump(sent[1]), Canon(R"({"jsonrpc":"2.0","id":"big","error":{"code":-32040,"message":"too big for you"}})"));
}

// A failed send is logged by its error code when the error has one, and by its text otherwise.
TEST_F(DispatchTest, FailedSendLogsNoMessageID) {
  std::array<uint8_t, 16> id{};
  // Filled with one repeated byte so that a hex form of the id would contain "abab", which the
  // last check looks for.
  id.fill(0xAB);
  struct Case {
    base::Error err;
    std::string logged;
  };
  // The first failure carries a message id next to its cause and must be reduced to SEND_FAILED.
  // The second is wrapped and must still be recognised, and the third has no code, so its own text
  // is expected.
  const Case cases[] = {
      {base::MakeError<messagechannel::SendFailure>(0, 1u, id, base::NewError("velmora: not connected")), "SEND_FAILED"},
      {base::Wrap(messagechannel::NewError(messagechannel::kSendCapacityExceeded, "no slot"), "send"), "SEND_CAPACITY_EXCEEDED"},
      {base::NewError("dispatch: plain"), "dispatch: plain"},
  };
  for (const Case& c : cases) {
    logger_->Take();
    sender_->fail_next_with = c.err;
    Message m = Parse(R"({"jsonrpc":"2.0","id":"q","method":"echo","params":{}})");
    d_.EnqueueFrame(base::Context::Background(), &m);
    auto lines = logger_->WaitFor(1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), R"(warn send response failed {"err":")" + c.logged + R"("})");
    EXPECT_EQ(lines.back().find("abab"), std::string::npos);
  }
}

// The gateway side: answers each outbound request from another thread.
class AnsweringSender final : public Sender {
 public:
  explicit AnsweringSender(Dispatcher& d) : d_(d) {}
  // Records the request and reports success. The reply is enqueued separately by the test, so the
  // caller of SendRequest stays blocked until then.
  base::Error Send(const base::Context&, const Message& msg) override {
    std::lock_guard lock(mu);
    requests.push_back(msg);
    return {};
  }
  Dispatcher& d_;
  std::mutex mu;
  std::vector<Message> requests;
};

// The steps share one Dispatcher, whose request ids count up as d1, d2, d3, d4. A request added in
// the middle shifts the ids that the later replies must name.
TEST_F(DispatchTest, OutboundRequests) {
  auto gw = std::make_shared<AnsweringSender>(d_);
  d_.SetSender(gw);
  // Polls up to 200 times at 5 ms, about one second, for a recorded request before enqueueing the
  // reply. A reply that came earlier would be dropped as one for an unknown id.
  auto answer = [&](const std::string& frame) {
    for (int i = 0; i < 200; ++i) {
      {
        // The lock is released before the sleep; holding it would block Send and the request would
        // not be recorded.
        std::lock_guard lock(gw->mu);
        if (!gw->requests.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Message m = Parse(frame);
    d_.EnqueueFrame(base::Context::Background(), &m);
  };
  Value out;
  // SendRequest blocks its caller, so the reply has to come from a second thread. The null error
  // member next to the result must count as no error.
  std::thread t1([&] { answer(R"({"jsonrpc":"2.0","id":"d1","result":{"ok":1},"error":null})"); });
  ASSERT_FALSE(d_.SendRequest(base::Context::Background(), "daemon/hello", Value::MakeObject({{"a", Value::Int(1)}}),
                              std::chrono::seconds(5), &out));
  t1.join();
  EXPECT_EQ(jsonrpc::Encode(out), R"({"ok":1})");
  EXPECT_EQ(Dump(gw->requests[0]), Canon(R"({"jsonrpc":"2.0","id":"d1","method":"daemon/hello","params":{"a":1}})"));

  {
    // Without this the second reply would find the old request and could be enqueued before d2
    // exists.
    std::lock_guard lock(gw->mu);
    gw->requests.clear();
  }
  std::thread t2([&] { answer(R"({"jsonrpc":"2.0","id":"d2","error":{"code":-32000,"message":"nope","data":{"reason":"HELLO_TRY_LATER"}}})"); });
  base::Error err = d_.SendRequest(base::Context::Background(), "daemon/hello", std::nullopt, std::chrono::seconds(5), &out);
  t2.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "JSON-RPC error code=-32000 nope");
  // The code and data of the remote error must be reachable through the error type, not just
  // through its text.
  ASSERT_NE(base::As<RemoteError>(err), nullptr);
  EXPECT_EQ(jsonrpc::Encode(*base::As<RemoteError>(err)->data()), R"({"reason":"HELLO_TRY_LATER"})");

  // Timed out, then the late answer is dropped.
  err = d_.SendRequest(base::Context::Background(), "slow", std::nullopt, std::chrono::milliseconds(20), nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "daemon request timeout: slow: context deadline exceeded");
  // The deadline must remain recognisable inside the wrapped error, so that callers need not
  // compare text.
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded));
  // Empties the capture so that the comparison below sees the line for the late reply and nothing
  // else.
  logger_->Take();
  Message late = Parse(R"({"jsonrpc":"2.0","id":"d3","result":1})");
  d_.EnqueueFrame(base::Context::Background(), &late);
  // Read without waiting, so this holds only if a response is dealt with inside EnqueueFrame and
  // not handed to another thread.
  EXPECT_EQ(logger_->Take(), std::vector<std::string>{R"(debug response for unknown id {"id":"d3"})"});
  EXPECT_EQ(d_.PendingCount(), 0u);

  // The resolve callback's error fails the call.
  {
    // Removes the recorded d2 and d3, so that the next reply waits for d4.
    std::lock_guard lock(gw->mu);
    gw->requests.clear();
  }
  // The reply itself is a success; the failure comes from the callback that inspects the result.
  std::thread t4([&] { answer(R"({"jsonrpc":"2.0","id":"d4","result":{}})"); });
  err = d_.SendRequestWithResolve(base::Context::Background(), "daemon/hello", std::nullopt, std::chrono::seconds(5),
                                  nullptr, [](const Value&) { return base::NewError("bad limits"); });
  t4.join();
  EXPECT_EQ(err.text(), "bad limits");

  // No sender: fails at once and leaves nothing pending.
  d_.SetSender(nullptr);
  err = d_.SendRequest(base::Context::Background(), "x", std::nullopt, std::chrono::seconds(5), nullptr);
  EXPECT_EQ(err.text(), "dispatch: no active sender");
  EXPECT_EQ(d_.PendingCount(), 0u);
  // Notifications have no pending entry but are subject to the same check for a sender.
  EXPECT_EQ(d_.SendNotification(base::Context::Background(), "daemon/health", std::nullopt).text(),
            "dispatch: no active sender");
}

TEST_F(DispatchTest, RejectAllPendingEndsWaiters) {
  auto gw = std::make_shared<AnsweringSender>(d_);
  d_.SetSender(gw);
  base::Error got;
  // Nobody replies here, and the ten-second timeout is far longer than the test should take, so
  // the waiter must be ended by RejectAllPending.
  std::thread t([&] {
    got = d_.SendRequest(base::Context::Background(), "x", std::nullopt, std::chrono::seconds(10), nullptr);
  });
  while (d_.PendingCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  d_.RejectAllPending(base::NewError("velmora disconnected: bye"));
  // The join also makes it valid to read got, which the other thread writes.
  t.join();
  EXPECT_EQ(got.text(), "velmora disconnected: bye");
}

// Feeds requests from four threads at once and checks that each id is answered once with its own
// value.
TEST_F(DispatchTest, TenThousandConcurrentRequestsLoseNoAnswer) {
  logging::SetDefaultLogger(nullptr);
  constexpr int kCount = 10000;
  std::vector<std::thread> feeders;
  for (int f = 0; f < 4; ++f) {
    feeders.emplace_back([&, f] {
      // Each feeder takes every fourth number, so feeder 1 sends 1, 5, 9 and so on; together the
      // four cover 0 to 9999 without overlap.
      for (int i = f; i < kCount; i += 4) {
        Message m = jsonrpc::MakeRequest(Value::String(std::to_string(i)), "echo", Value::Int(i));
        d_.EnqueueFrameFromSource(base::Context::Background(), "g", &m);
      }
    });
  }
  for (auto& t : feeders) t.join();
  auto sent = sender_->WaitFor(kCount);
  ASSERT_EQ(sent.size(), static_cast<size_t>(kCount));
  std::set<std::string> ids;
  for (const Message& m : sent) {
    // Echo returns the number that also forms the id, so an answer paired with the wrong request
    // shows up here.
    EXPECT_EQ(m.at("result").text(), m.at("id").text());
    ids.insert(m.at("id").text());
  }
  // The count alone would accept one answer sent twice and another lost; the set of ids does not.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCount));
}

TEST_F(DispatchTest, MessagesOfOneOrderKeyAreHandedOverOneAtATimeInArrivalOrder) {
  logging::SetDefaultLogger(nullptr);
  std::mutex mu;
  std::map<std::string, std::vector<int>> seen;  // by source and key
  // Number of handlers currently running for a key; above one means that two messages of that key
  // overlapped.
  std::map<std::string, int> inside;
  bool overlapped = false;
  ExtensionOptions opts;
  // The source is part of the key, so g1/a and g2/a are separate sequences. Messages without
  // object params or without a key member have no order key.
  opts.order_key = [](const std::string& source, const Message& m) -> std::optional<std::string> {
    auto p = m.find("params");
    if (p == m.end() || p->second.kind() != Value::Kind::kObject) return std::nullopt;
    auto k = p->second.members().find("key");
    if (k == p->second.members().end()) return std::nullopt;
    return source + "/" + k->second.text();
  };
  d_.RegisterExtensionWithOptions(
      "ordered",
      [&](const base::Context& ctx, const Message& m) -> base::Result<Value> {
        const auto& p = m.at("params").members();
        const std::string key = FrameSourceFromContext(ctx).value_or("") + "/" + p.at("key").text();
        {
          std::lock_guard lock(mu);
          // Counted on entry and taken back at the end of the handler, so the count covers the
          // whole time spent inside.
          if (++inside[key] > 1) overlapped = true;
        }
        // Runs without the lock to give another worker the chance to enter. With the lock held, an
        // overlap could not be seen.
        std::this_thread::yield();
        std::lock_guard lock(mu);
        seen[key].push_back(std::stoi(p.at("n").text()));
        --inside[key];
        return Value();
      },
      opts);
  constexpr int kPerKey = 500;
  // Mixes the four sequences, one message of each per round, so order has to be kept per key and
  // not by running one key after the other.
  for (int i = 0; i < kPerKey; ++i) {
    for (const char* source : {"g1", "g2"}) {
      for (const char* key : {"a", "b"}) {
        Message m = jsonrpc::MakeRequest(Value::String(std::string(source) + key + std::to_string(i)), "ordered",
                                         Value::MakeObject({{"key", Value::String(key)}, {"n", Value::Int(i)}}));
        d_.EnqueueFrameFromSource(base::Context::Background(), source, &m);
      }
    }
  }
  // Waiting for all 2000 answers means the handlers have finished recording before seen is
  // examined.
  ASSERT_EQ(sender_->WaitFor(4 * kPerKey).size(), static_cast<size_t>(4 * kPerKey));
  std::vector<int> want(kPerKey);
  for (int i = 0; i < kPerKey; ++i) want[i] = i;
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& [key, order] : seen) EXPECT_EQ(order, want) << key;
  EXPECT_FALSE(overlapped);
}

TEST_F(DispatchTest, WithoutDeviceIDEveryDirectedRequestIsUnavailableAndLaterRegistrationWins) {
  // A separate Dispatcher, because the one in the fixture already has a validator for dev-A.
  Dispatcher d;
  auto sender = std::make_shared<FakeSender>();
  d.SetSender(sender);
  d.RegisterExtension("m", [](const base::Context&, const Message&) -> base::Result<Value> { return Value::Int(1); });
  // The second registration under the same name must win; the answer to id 2 is expected to be 2.
  d.RegisterExtension("m", [](const base::Context&, const Message&) -> base::Result<Value> { return Value::Int(2); });
  size_t answered = 0;
  for (const char* frame : {R"({"jsonrpc":"2.0","id":"1","method":"m","params":{"targetDeviceId":"dev-A"}})",
                            R"({"jsonrpc":"2.0","id":"2","method":"m","params":{}})"}) {
    Message m = Parse(frame);
    d.EnqueueFrameFromSource(base::Context::Background(), "", &m);
    // Waits for this answer before the next frame goes in, so at most one request is in flight.
    sender->WaitFor(++answered);
  }
  // A validator installed as missing also has no device id.
  d.SetTargetDeviceValidator(nullptr);
  Message m = Parse(R"({"jsonrpc":"2.0","id":"3","method":"m","params":{"targetDeviceId":"dev-A"}})");
  d.EnqueueFrameFromSource(base::Context::Background(), "", &m);
  auto sent = sender->WaitFor(3);
  ASSERT_EQ(sent.size(), 3u);
  std::map<std::string, std::string> by_id;
  for (const Message& r : sent) by_id[r.at("id").text()] = Dump(r);
  // Holds the end of the message with both closing braces, so the opening part with the id is
  // added in front of it.
  const std::string unavailable = R"("error":{"code":-32602,"message":"target device validation failed: unavailable"}})";
  EXPECT_EQ(by_id["1"], Canon(R"({"jsonrpc":"2.0","id":"1",)" + unavailable));
  EXPECT_EQ(by_id["2"], Canon(R"({"jsonrpc":"2.0","id":"2","result":2})"));
  EXPECT_EQ(by_id["3"], Canon(R"({"jsonrpc":"2.0","id":"3",)" + unavailable));
}

TEST(ContextValuesTest, BudgetAndRoutes) {
  auto ctx = base::Context::Background();
  // A budget of zero reads back as no budget, while a positive one comes back unchanged.
  EXPECT_FALSE(ResponseBudgetFromContext(WithResponseBudget(ctx, 0)).has_value());
  EXPECT_EQ(ResponseBudgetFromContext(WithResponseBudget(ctx, 99)).value_or(0), 99);
  using messagechannel::ReturnKind;
  // Validate returns an error, so false means that the route was accepted.
  EXPECT_FALSE(messagechannel::Validate({ReturnKind::kStreamReturn, "s1"}));
  EXPECT_EQ(errcode::Of(messagechannel::Validate({ReturnKind::kStreamReturn, ""})), "FRAGMENT_INVALID");
  // The byte 0xff cannot occur in UTF-8; such a key is refused with the same code as an empty one.
  EXPECT_EQ(errcode::Of(messagechannel::Validate({ReturnKind::kStreamReturn, "\xff"})), "FRAGMENT_INVALID");
}

}  // namespace
}  // namespace orveldaemon::dispatch
