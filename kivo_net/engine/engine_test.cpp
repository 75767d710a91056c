// Unit tests of the engine binding's parts: errors, heads, bodies, the
// upload provider and the executor, without network.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kivo_net/engine/body.h"
#include "kivo_net/engine/error.h"
#include "kivo_net/engine/executor.h"
#include "kivo_net/engine/http.h"
#include "kivo_net/engine/log.h"
#include "kivo_net/engine/upload_data.h"
#include "kivo_net/engine/urlrequest.h"

namespace kivo_net::engine {
namespace {

using namespace std::chrono_literals;

// ---- errors ----

TEST(EngineError, TextsAndDiagnosticForms) {
  // text is the short form for users and debug the diagnostic one. A failed request's message
  // appears in the debug form alone, where a missing message prints as None; a boxed error keeps
  // its own text without a prefix.
  struct Case {
    base::Error err;
    const char* text;
    const char* debug;
  } cases[] = {
      {CodeError(-200), "Cronet Result Code: -200", "Code(-200)"},
      {FailedError(0, -3, "boom"), "Cronet Error: code=0 / internal_code=-3",
       "Failed { code: 0, internal_code: -3, msg: Some(\"boom\") }"},
      {FailedError(11, -7, std::nullopt), "Cronet Error: code=11 / internal_code=-7",
       "Failed { code: 11, internal_code: -7, msg: None }"},
      {MsgError("already inited"), "Custom Error: already inited", "Msg(\"already inited\")"},
      {AnyError(base::NewError("channel closed")), "channel closed", "Any(\"channel closed\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.text(), c.text);
    EXPECT_EQ(DebugString(c.err), c.debug);
  }
  // AsEngineError returns a pointer, so the error is kept in a named variable that lives as long
  // as the checks use it.
  base::Error failed_err = FailedError(11, -7, std::nullopt);
  const EngineError* failed = AsEngineError(failed_err);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->kind(), ErrorKind::kFailed);
  EXPECT_EQ(failed->code, 11u);
  EXPECT_EQ(failed->internal_code, -7);
  EXPECT_FALSE(failed->msg.has_value());
}

// Boxing must not cut the chain: root sits two layers down, under "outer" and then the Any
// wrapper, and Is still finds it.
TEST(EngineError, AnyKeepsTheBoxedErrorsSource) {
  base::Error root = base::NewError("root");
  base::Error boxed = base::Errorf("outer: {}", root);
  base::Error any = AnyError(boxed);
  EXPECT_EQ(any.text(), "outer: root");
  EXPECT_TRUE(base::Is(any, root));
}

TEST(PanicError, TextPayloadIsKeptOtherPayloadsGiveNone) {
  auto from = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      // std::current_exception gives the thrown object only while the handler is running, so the
      // error is built here and not after the catch block.
      return NewPanicError(std::current_exception());
    }
    return base::Error();
  };
  EXPECT_EQ(from([] { throw std::runtime_error("index out of range"); }).text(), "index out of range");
  EXPECT_EQ(from([] { throw std::string("a text"); }).text(), "a text");
  // An int carries no text. text() falls back to a fixed phrase, while message() stays empty, so
  // code can still tell the two situations apart.
  base::Error none = from([] { throw 42; });
  EXPECT_EQ(none.text(), "panic happened");
  EXPECT_FALSE(base::As<PanicError>(none)->message().has_value());
}

// ---- heads ----

Cronet_UrlResponseInfoPtr Info(int32_t status, const char* protocol,
                               const std::vector<std::pair<std::string, std::string>>& headers) {
  // The caller owns the returned info and must destroy it. A null protocol leaves the field unset,
  // which is a different input from an empty string.
  Cronet_UrlResponseInfoPtr info = Cronet_UrlResponseInfo_Create();
  Cronet_UrlResponseInfo_http_status_code_set(info, status);
  if (protocol) Cronet_UrlResponseInfo_negotiated_protocol_set(info, protocol);
  // One header object is rewritten for each pair and destroyed before the info is read, so the
  // list has to hold its own copies of the entries.
  Cronet_HttpHeaderPtr h = Cronet_HttpHeader_Create();
  for (auto& [n, v] : headers) {
    Cronet_HttpHeader_name_set(h, n.c_str());
    Cronet_HttpHeader_value_set(h, v.c_str());
    Cronet_UrlResponseInfo_all_headers_list_add(info, h);
  }
  Cronet_HttpHeader_Destroy(h);
  return info;
}

// A status from 100 to 999 is kept as it is. Outside that range the head shows 200 and the
// engine's number moves to the extension: 1000 gives status 200 with 1000 kept aside, and 99 and 0
// go the same way.
TEST(ResponseHead, StatusTable) {
  struct Case {
    int32_t engine;
    uint16_t status;
    std::optional<uint16_t> ext;
  } cases[] = {{200, 200, {}}, {100, 100, {}}, {999, 999, {}}, {1000, 200, 1000}, {99, 200, 99}, {0, 200, 0}};
  for (const auto& c : cases) {
    auto* info = Info(c.engine, "h2", {});
    ResponseHead head = ResponseHeadFromInfo(info);
    EXPECT_EQ(head.status, c.status) << c.engine;
    EXPECT_EQ(head.invalid.http_status, c.ext) << c.engine;
    Cronet_UrlResponseInfo_Destroy(info);
  }
}

// An unset or empty protocol counts as HTTP/1.1 and leaves no trace. An unknown name also falls
// back to HTTP/1.1, but its raw text is kept in the extension so that it can be reported.
TEST(ResponseHead, ProtocolTable) {
  struct Case {
    const char* protocol;
    HttpVersion version;
    std::optional<std::string> ext;
  } cases[] = {
      {nullptr, HttpVersion::kHttp11, {}},        {"", HttpVersion::kHttp11, {}},
      {"http/0.9", HttpVersion::kHttp09, {}},     {"http/1.0", HttpVersion::kHttp10, {}},
      {"http/1.1", HttpVersion::kHttp11, {}},     {"h2", HttpVersion::kHttp2, {}},
      {"h3", HttpVersion::kHttp3, {}},            {"quic/1+spdy/3", HttpVersion::kHttp11, "quic/1+spdy/3"},
  };
  for (const auto& c : cases) {
    auto* info = Info(200, c.protocol, {});
    ResponseHead head = ResponseHeadFromInfo(info);
    EXPECT_EQ(head.version, c.version) << (c.protocol ? c.protocol : "null");
    EXPECT_EQ(head.invalid.http_protocol, c.ext);
    Cronet_UrlResponseInfo_Destroy(info);
  }
}

TEST(ResponseHead, InvalidHeadersGoToTheExtensionValidOnesKeepEngineOrder) {
  // Of the six headers three are valid, the two cookies and the tabbed one. The others hold a
  // control character, a space in the name or a DEL character. The hex escape in "bad\x01value"
  // ends at the v, which is not a hex digit.
  auto* info = Info(200, "h2",
                    {{"Set-Cookie", "a=1"},
                     {"X-Ctl", std::string("bad\x01value")},
                     {"X-Tab", "one\ttwo"},
                     {"Set-Cookie", "b=2"},
                     {"bad name", "v"},
                     {"X-Del", std::string("x\x7f")}});
  ResponseHead head = ResponseHeadFromInfo(info);
  // The lookup ignores case: the headers were added as "Set-Cookie".
  EXPECT_EQ(head.Values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(head.Values("x-tab"), (std::vector<std::string>{"one\ttwo"}));
  EXPECT_EQ(head.headers.size(), 3u);
  EXPECT_EQ(head.invalid.http_headers,
            (HeaderList{{"X-Ctl", "bad\x01value"}, {"bad name", "v"}, {"X-Del", std::string("x\x7f")}}));
  Cronet_UrlResponseInfo_Destroy(info);
}

// The first content-length decides. With "abc" first the result is nothing and not the 7 that
// follows. A sign, an empty value or a trailing space also makes the number invalid.
TEST(ResponseHead, DeclaredContentLength) {
  struct Case {
    const char* value;
    std::optional<uint64_t> want;
  } cases[] = {{"5", 5}, {"100000", 100000}, {"abc", {}}, {"-1", {}}, {"", {}}, {"12 ", {}}};
  for (const auto& c : cases) {
    ResponseHead head;
    head.headers = {{"content-length", c.value}, {"content-length", "7"}};
    EXPECT_EQ(DeclaredContentLength(head), c.want) << c.value;
  }
  EXPECT_EQ(DeclaredContentLength(ResponseHead{}), std::nullopt);
}

// The sink is passed as a plain function, which cannot capture, so the warnings are collected in a
// global. It has no lock and suits code that logs on the test's own thread.
std::vector<std::string> g_warnings;
void CaptureLog(LogLevel level, std::string_view msg) {
  // Other levels are dropped, so an unrelated log line does not upset the exact comparison in the
  // test.
  if (level == LogLevel::kWarn) g_warnings.emplace_back(msg);
}

TEST(RequestParams, EmptyNamesAndValuesAreSkippedWithAWarning) {
  g_warnings.clear();
  LogSink old = SetLogSink(&CaptureLog);
  RequestHead head;
  head.method = "PURGE";
  head.headers = {{"", "v"}, {"X-Empty", ""}, {"X-Ok", "1"}};
  RequestParams p = RequestParams::FromHead(head);
  EXPECT_NE(p.get(), nullptr);
  // The old sink goes back before the comparison, so later tests log as usual whatever the outcome
  // here.
  SetLogSink(old);
  EXPECT_EQ(g_warnings, (std::vector<std::string>{"header key is empty", "header value is empty for \"X-Empty\""}));
}

TEST(FmtCstr, ReusesTheBufferAndEndsWithNul) {
  std::string scratch = "old contents that are longer";
  const char* s = FmtCstr(scratch, 42);
  EXPECT_STREQ(s, "42");
  // The size counts the terminating NUL: '4', '2' and '\0' make 3. The returned pointer refers to
  // scratch, so s must not be used after the next call rewrites the buffer.
  EXPECT_EQ(scratch.size(), 3u);
  EXPECT_STREQ(FmtCstr(scratch, std::string("text")), "text");
}

// ---- bodies ----

std::string Drain(Body& body, std::vector<std::string>* chunks = nullptr) {
  // Reads frames until one is not data. An error frame fails the check, and the caller gets the
  // bytes that came before it.
  std::string out;
  for (;;) {
    Body::Frame f = body.NextFrame(base::Context::Background());
    if (f.kind != Body::FrameKind::kData) {
      EXPECT_EQ(f.kind, Body::FrameKind::kEnd) << f.error.text();
      return out;
    }
    if (chunks) chunks->push_back(f.data);
    out += f.data;
  }
}

TEST(Body, FullYieldsItsChunkOnceAndHintsExactly) {
  Body b = Body::Full("abc");
  EXPECT_EQ(b.size_hint().lower, 3u);
  EXPECT_EQ(b.size_hint().upper, 3u);
  EXPECT_EQ(Drain(b), "abc");
  EXPECT_EQ(b.size_hint().upper, 0u);

  // An empty string still yields one data frame with no bytes before the end, so a consumer must
  // not take an empty chunk for the end of the body.
  Body empty = Body::Full(std::string());
  Body::Frame f = empty.PollFrame(Waker());
  EXPECT_EQ(f.kind, Body::FrameKind::kData);
  EXPECT_EQ(f.data, "");
  EXPECT_EQ(empty.PollFrame(Waker()).kind, Body::FrameKind::kEnd);
}

// Gives each test its own executor with a real thread, so callbacks run on a different thread from
// the checks, as they do with the engine.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ex = NewExecutor({"t:test"});
    // A fatal failure in SetUp skips the test body but TearDown still runs, which is why the
    // executor is checked for null there.
    ASSERT_TRUE(ex.ok());
    executor_ = *ex;
    runtime_ = ExecutorRuntime(executor_);
  }
  void TearDown() override {
    if (executor_) DestroyExecutor(executor_);
  }
  // Runs fn on the runtime and waits for it.
  void OnRuntime(std::function<void()> fn) {
    // fn and done are captured by reference, which works because this call blocks until the task
    // has run. Calling it from the runtime's own thread would wait for itself. Tasks run in order,
    // so an empty fn serves as a barrier behind everything queued earlier.
    std::promise<void> done;
    runtime_->Spawn([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }
  Cronet_ExecutorPtr executor_ = nullptr;
  RuntimeHandle runtime_;
};

TEST_F(RuntimeTest, ChannelLowersItsDeclaredLength) {
  auto [tx, body] = Body::Channel(10);
  EXPECT_EQ(body.size_hint().upper, 10u);
  BodyItem item(std::string("abc"));
  ASSERT_EQ(tx.TrySend(item), Sender::TryResult::kQueued);
  ASSERT_EQ(body.NextFrame(base::Context::Background()).data, "abc");
  EXPECT_EQ(body.size_hint().lower, 7u);
  EXPECT_EQ(body.size_hint().upper, 7u);
  // Only 7 bytes are left of the declared 10, and this chunk has 20. The hint has to stop at 0; a
  // plain unsigned subtraction would wrap to a huge length.
  BodyItem more(std::string(20, 'x'));
  ASSERT_EQ(tx.TrySend(more), Sender::TryResult::kQueued);
  body.NextFrame(base::Context::Background());
  EXPECT_EQ(body.size_hint().upper, 0u);

  // Without a declared length the lower bound is 0 and there is no upper bound, so an unknown
  // length differs from an empty body, whose upper bound is 0.
  auto [tx2, unknown] = Body::Channel(std::nullopt);
  EXPECT_EQ(unknown.size_hint().lower, 0u);
  EXPECT_FALSE(unknown.size_hint().upper.has_value());
}

TEST_F(RuntimeTest, WaitingSendersAreServedInOrderAndAnErrorComesLast) {
  auto [tx, body] = Body::Channel(std::nullopt);
  BodyItem first(std::string("1"));
  ASSERT_EQ(tx.TrySend(first), Sender::TryResult::kQueued);
  // The queue has room for one chunk, and "1" fills it. The refused "x" must not turn up among the
  // frames read below.
  BodyItem full(std::string("x"));
  EXPECT_EQ(tx.TrySend(full), Sender::TryResult::kFull);
  // The callbacks run on the runtime after their chunk is taken, possibly
  // after the last frame is read here: wait for all of them before leaving.
  std::latch sent(3);
  for (const char* c : {"2", "3", "4"}) tx.SendData(c, runtime_, [&](std::optional<std::string> back) {
    // The callback gets nothing when the chunk was taken, and the chunk itself when it could not
    // be delivered.
    EXPECT_FALSE(back);
    sent.count_down();
  });
  tx.SendError(MsgError("late"), runtime_);  // returns at once on a full queue
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(body.NextFrame(base::Context::Background()).data);
  // "1" comes from the queue and the rest from the waiting senders in the order of their calls.
  // The error was sent last and must not overtake them.
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3", "4"}));
  Body::Frame err = body.NextFrame(base::Context::Background());
  EXPECT_EQ(err.kind, Body::FrameKind::kError);
  EXPECT_EQ(err.error.text(), "Custom Error: late");
  sent.wait();
}

TEST_F(RuntimeTest, QueueClosesWithTheLastSenderAndReleasedBodyRefusesChunks) {
  // The optionals let the test release the sender and the body at chosen moments; the structured
  // bindings below would hold them to the end of their scope.
  std::optional<Sender> tx;
  std::optional<Body> body;
  {
    auto [s, b] = Body::Channel(std::nullopt);
    tx.emplace(std::move(s));
    body.emplace(std::move(b));
  }
  BodyItem item(std::string("last"));
  ASSERT_EQ(tx->TrySend(item), Sender::TryResult::kQueued);
  // Copied before tx is reset, so one sender exists throughout. The queue would otherwise close,
  // and the poll after "last" would give the end and not pending.
  Sender copy(*tx);
  tx.reset();
  EXPECT_EQ(body->PollFrame(Waker()).data, "last");
  EXPECT_EQ(body->PollFrame(Waker()).kind, Body::FrameKind::kPending) << "a copy still sends";
  // This fills the single slot, so the next SendData has to wait and is still waiting when the
  // body goes away.
  BodyItem second(std::string("second"));
  ASSERT_EQ(copy.TrySend(second), Sender::TryResult::kQueued);
  std::promise<std::optional<std::string>> back;
  copy.SendData("waiting", runtime_, [&](std::optional<std::string> b) { back.set_value(b); });
  body.reset();  // the consumer leaves: the waiting chunk comes back
  EXPECT_EQ(back.get_future().get(), std::optional<std::string>("waiting"));
  BodyItem after(std::string("after"));
  EXPECT_EQ(copy.TrySend(after), Sender::TryResult::kClosed);
}

// ---- upload provider ----

struct SinkRecord {
  // The sink's callbacks add answers on the executor thread while the test thread polls, so both
  // sides lock, and Get returns a copy.
  std::mutex mu;
  std::vector<std::string> answers;  // "ok <n> <final>", "err <text>", "rewind-err <text>"
  void Add(std::string a) {
    std::lock_guard l(mu);
    answers.push_back(std::move(a));
  }
  std::vector<std::string> Get() {
    std::lock_guard l(mu);
    return answers;
  }
};

Cronet_UploadDataSinkPtr MakeSink(SinkRecord* rec) {
  // Lambdas without captures convert to the C callbacks the engine expects; the record reaches
  // them through the sink's client context and must outlive the sink. An answer has the form "ok
  // 4", so its count starts at the fourth character.
  Cronet_UploadDataSinkPtr s = Cronet_UploadDataSink_CreateWith(
      [](Cronet_UploadDataSinkPtr self, uint64_t n, bool final_chunk) {
        static_cast<SinkRecord*>(Cronet_UploadDataSink_GetClientContext(self))
            ->Add("ok " + std::to_string(n) + (final_chunk ? " final" : ""));
      },
      [](Cronet_UploadDataSinkPtr self, Cronet_String msg) {
        static_cast<SinkRecord*>(Cronet_UploadDataSink_GetClientContext(self))->Add(std::string("err ") + msg);
      },
      [](Cronet_UploadDataSinkPtr self) {
        static_cast<SinkRecord*>(Cronet_UploadDataSink_GetClientContext(self))->Add("rewind-ok");
      },
      [](Cronet_UploadDataSinkPtr self, Cronet_String msg) {
        static_cast<SinkRecord*>(Cronet_UploadDataSink_GetClientContext(self))->Add(std::string("rewind-err ") + msg);
      });
  Cronet_UploadDataSink_SetClientContext(s, rec);
  return s;
}

// Takes the engine's place: it calls the upload callbacks on the runtime thread and records what
// they answer through the sink.
class UploadTest : public RuntimeTest {
 protected:
  void TearDown() override {
    // The provider is not released here. Each test ends it once, either through Close or by a path
    // on which the binding closes it, and must not do both. The executor goes last, in the base
    // class.
    Cronet_UploadDataSink_Destroy(sink_);
    Cronet_Buffer_Destroy(buffer_);
    RuntimeTest::TearDown();
  }
  void Make(Body body, uint64_t buffer_size) {
    // The flag is shared with the body's context, so a test can mark the request as canceled while
    // a read is waiting.
    canceled_ = std::make_shared<std::atomic<bool>>(false);
    auto [ctx, handle] = NewBodyContext(std::move(body), runtime_, canceled_);
    cancel_.emplace(std::move(handle));
    provider_ = Cronet_UploadDataProvider_CreateWith(&UploadGetLength, &UploadRead, &UploadRewind, &UploadClose);
    // The context becomes a raw pointer owned through the provider; from here on the provider's
    // close is what releases the body.
    Cronet_UploadDataProvider_SetClientContext(provider_, ctx.release());
    buffer_ = Cronet_Buffer_Create();
    // The buffer's size limits how much one read can hand over, so a small buffer forces a body
    // into several pieces.
    Cronet_Buffer_InitWithAlloc(buffer_, buffer_size);
    sink_ = MakeSink(&rec_);
  }
  int64_t Length() {
    int64_t n = 0;
    OnRuntime([&] { n = UploadGetLength(provider_); });
    return n;
  }
  void Read() {
    // This returns once the callback has returned, which may be before the answer: a streaming
    // body without data is served by a later task. Tests therefore collect the result through
    // Answers.
    OnRuntime([&] { UploadRead(provider_, sink_, buffer_); });
  }
  // Waits until `n` answers arrived.
  std::vector<std::string> Answers(size_t n) {
    // Gives up after 400 x 5 ms = 2 s and returns what has arrived, so a missing answer shows up
    // in the caller's comparison and does not hang the test.
    for (int i = 0; i < 400 && rec_.Get().size() < n; ++i) std::this_thread::sleep_for(5ms);
    return rec_.Get();
  }
  // Each read writes from the start of the buffer, so the text has to be copied out before the
  // next Read overwrites it.
  std::string BufferText(size_t n) { return std::string(static_cast<char*>(Cronet_Buffer_GetData(buffer_)), n); }
  void Close() { OnRuntime([&] { UploadClose(provider_); }); }

  std::shared_ptr<std::atomic<bool>> canceled_;
  std::optional<CancelHandle> cancel_;
  Cronet_UploadDataProviderPtr provider_ = nullptr;
  Cronet_BufferPtr buffer_ = nullptr;
  Cronet_UploadDataSinkPtr sink_ = nullptr;
  SinkRecord rec_;
};

TEST_F(UploadTest, FullBodyIsHandedOverInPiecesWithinRead) {
  Make(Body::Full("0123456789"), 4);
  EXPECT_EQ(Length(), 10);
  std::string sent;
  for (int i = 0; i < 3; ++i) {
    Read();
    auto a = Answers(i + 1);
    ASSERT_EQ(a.size(), static_cast<size_t>(i + 1));
    // For "ok 4" the part after three characters is "4", the number of bytes just written to the
    // buffer.
    sent += BufferText(std::stoul(a.back().substr(3)));
  }
  // Ten bytes through a buffer of four give 4 + 4 + 2. The last piece is not marked final because
  // the length was known in advance; the mark belongs to bodies of unknown length.
  EXPECT_EQ(rec_.Get(), (std::vector<std::string>{"ok 4", "ok 4", "ok 2"}));
  EXPECT_EQ(sent, "0123456789");
  Close();
}

// -1 stands for an unknown length. A declared 1 << 63 is one more than int64_t can hold, so it is
// reported as unknown too and not as a negative number.
TEST_F(UploadTest, LengthTable) {
  struct Case {
    std::function<Body()> make;
    int64_t want;
  } cases[] = {
      {[] { return Body::Full("abc"); }, 3},
      {[] { return Body::Full(std::nullopt); }, 0},
      {[] { return Body::Channel(10).second; }, 10},
      {[] { return Body::Channel(std::nullopt).second; }, -1},
      {[] { return Body::Channel(uint64_t{1} << 63).second; }, -1},
  };
  for (auto& c : cases) {
    Make(c.make(), 4);
    EXPECT_EQ(Length(), c.want);
    Close();
    // Make overwrites the members in each round, so the old sink and buffer are freed here and set
    // to null, which keeps TearDown from freeing the last pair again.
    Cronet_UploadDataSink_Destroy(sink_);
    Cronet_Buffer_Destroy(buffer_);
    sink_ = nullptr;
    buffer_ = nullptr;
  }
}

TEST_F(UploadTest, UnknownLengthEndsWithAFinalChunkEvenWhenEmpty) {
  auto [tx, body] = Body::Channel(std::nullopt);
  Make(std::move(body), 16);
  EXPECT_EQ(Length(), -1);
  Read();  // waits in a task
  BodyItem empty{std::string()};
  ASSERT_EQ(tx.TrySend(empty), Sender::TryResult::kQueued);  // skipped
  // The blocking form is needed because the empty chunk may still occupy the only slot. Exactly
  // one answer must follow: skipping the empty chunk gives no "ok 0".
  ASSERT_TRUE(tx.SendDataBlocking("abc", base::Context::Background()));
  EXPECT_EQ(Answers(1), (std::vector<std::string>{"ok 3"}));
  EXPECT_EQ(BufferText(3), "abc");
  // The first answer was not final because more data could still come. This read waits until the
  // sender goes, and only then is an empty final chunk reported.
  Read();
  { Sender gone = std::move(tx); }
  EXPECT_EQ(Answers(2).back(), "ok 0 final");
  Close();
}

TEST_F(UploadTest, DeclaredLengthNotReachedIsUnexpectedEof) {
  auto [tx, body] = Body::Channel(10);
  Make(std::move(body), 16);
  EXPECT_EQ(Length(), 10);
  ASSERT_TRUE(tx.SendDataBlocking("123456", base::Context::Background()));
  Read();
  EXPECT_EQ(Answers(1), (std::vector<std::string>{"ok 6"}));
  Read();
  { Sender gone = std::move(tx); }
  // Six of ten bytes were delivered, so the end of the queue leaves four missing and the read
  // fails, where an unknown length would have ended normally.
  EXPECT_EQ(Answers(2).back(), "err unexpected eof");
  Close();
}

TEST_F(UploadTest, BodyErrorFailsTheRead) {
  auto [tx, body] = Body::Channel(std::nullopt);
  Make(std::move(body), 16);
  Length();
  Read();
  tx.JustSendError(MsgError("host body broke"), nullptr, nullptr);
  // The engine receives the body error's own text, prefix included, as the reason for the failed
  // read.
  EXPECT_EQ(Answers(1), (std::vector<std::string>{"err Custom Error: host body broke"}));
  Close();
}

TEST_F(UploadTest, RewindIsRefused) {
  Make(Body::Full("x"), 4);
  OnRuntime([&] { UploadRewind(provider_, sink_); });
  // The refusal is given inside the callback itself, so the record can be read at once without
  // waiting for an answer.
  EXPECT_EQ(rec_.Get(), (std::vector<std::string>{"rewind-err does not support rewind"}));
  Close();
}

// The three ways the binding closes a provider itself, leaving the read
// unanswered. The provider's close releases the body, which the host's
// sender then sees as a closed queue.
TEST_F(UploadTest, RequestEndWhileTheReadWaitsClosesWithoutAnswer) {
  auto [tx, body] = Body::Channel(std::nullopt);
  Make(std::move(body), 16);
  Length();
  Read();
  cancel_->Send(RequestCanceled{nullptr});  // wakes the read task on the runtime
  // The cancel only wakes the read task. This empty task is queued behind it, so the close has
  // happened by the time the sender is probed.
  OnRuntime([] {});
  BodyItem probe(std::string("late"));
  EXPECT_EQ(tx.TrySend(probe), Sender::TryResult::kClosed);
  EXPECT_TRUE(rec_.Get().empty());
}

// Here the request ends before a read exists, so there is no waiting task to wake: Read itself
// finds the end and queues the close.
TEST_F(UploadTest, RequestEndedBeforeTheReadClosesInATask) {
  auto [tx, body] = Body::Channel(std::nullopt);
  Make(std::move(body), 16);
  Length();
  cancel_->Send(RequestCanceled{nullptr});
  Read();
  OnRuntime([] {});  // the closing task ran before this one
  BodyItem probe(std::string("late"));
  EXPECT_EQ(tx.TrySend(probe), Sender::TryResult::kClosed);
  EXPECT_TRUE(rec_.Get().empty());
}

TEST_F(UploadTest, CanceledFlagWhenDataArrivesClosesWithoutAnswer) {
  auto [tx, body] = Body::Channel(std::nullopt);
  Make(std::move(body), 16);
  Length();
  Read();
  // Only the flag changes and the cancel handle stays unused, so the read task keeps waiting. It
  // is set before the data is sent, because the task looks at it when the chunk arrives.
  canceled_->store(true);
  std::promise<std::optional<std::string>> back;
  tx.SendData("data", nullptr, [&](std::optional<std::string> b) { back.set_value(b); });
  // Waits until the chunk has been dealt with; the barrier below then lets the read task finish
  // its close.
  back.get_future().wait();
  OnRuntime([] {});
  BodyItem probe(std::string("late"));
  EXPECT_EQ(tx.TrySend(probe), Sender::TryResult::kClosed);
  EXPECT_TRUE(rec_.Get().empty());
}

// ---- executor and fatal stop ----

TEST_F(RuntimeTest, RunnablesRunOnTheNamedExecutorThreadInOrder) {
  struct Seen {
    std::mutex mu;
    std::vector<std::string> order;
    std::vector<std::string> threads;
  } seen;
  // The runnable's function must not capture, so it reaches the local record through this static
  // pointer.
  static Seen* g_seen;
  g_seen = &seen;
  std::vector<Cronet_RunnablePtr> rs;
  for (int i = 0; i < 3; ++i) {
    Cronet_RunnablePtr r = Cronet_Runnable_CreateWith([](Cronet_RunnablePtr self) {
      char name[32] = {0};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard l(g_seen->mu);
      g_seen->order.push_back(std::to_string(reinterpret_cast<intptr_t>(Cronet_Runnable_GetClientContext(self))));
      g_seen->threads.push_back(name);
    });
    // The index travels in the context pointer itself and is converted back when the runnable
    // runs, so nothing has to be allocated for it.
    Cronet_Runnable_SetClientContext(r, reinterpret_cast<void*>(static_cast<intptr_t>(i)));
    rs.push_back(r);
  }
  // The engine may call from any thread.
  std::thread t([&] {
    for (auto* r : rs) ExecuteFn(executor_, r);
  });
  t.join();
  // All three runnables are queued once the thread is joined, so this task runs after them and the
  // record can then be read without the lock.
  OnRuntime([] {});
  EXPECT_EQ(seen.order, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(seen.threads, (std::vector<std::string>{"t:test", "t:test", "t:test"}));
}

TEST(FatalStopDeathTest, AbortWritesOneLineAndEndsTheProcess) {
  // The call runs in a child process whose error output is matched against a regular expression,
  // hence the escaped dots and parentheses. With an empty message the line ends right after the
  // dash.
  EXPECT_DEATH(Abort("Assert failed: !self_.is_null()", "", "engine/client.cpp", 42),
               "Assert failed: !self_\\.is_null\\(\\) at engine/client\\.cpp:42 - \n");
}

TEST(FatalStopDeathTest, NullPointersFromTheEngineEndTheProcess) {
  EXPECT_DEATH(UploadGetLength(nullptr), "Assert failed: !self_\\.is_null\\(\\) at .*:[0-9]+ - ");
  EXPECT_DEATH(UploadClose(nullptr), "Assert failed: !self_\\.is_null\\(\\)");
  // With both arguments null the sink is the one reported, so it is checked before the provider.
  EXPECT_DEATH(UploadRewind(nullptr, nullptr), "Assert failed: !upload_data_sink\\.is_null\\(\\)");
  // These objects have no callbacks and serve only as non-null arguments, so that each call below
  // fails on the one pointer it is meant to test.
  Cronet_UploadDataProviderPtr p = Cronet_UploadDataProvider_CreateWith(nullptr, nullptr, nullptr, nullptr);
  Cronet_UploadDataSinkPtr s = Cronet_UploadDataSink_CreateWith(nullptr, nullptr, nullptr, nullptr);
  Cronet_BufferPtr empty = Cronet_Buffer_Create();
  EXPECT_DEATH(UploadRead(p, nullptr, empty), "Assert failed: !upload_data_sink\\.is_null\\(\\)");
  EXPECT_DEATH(UploadRead(p, s, nullptr), "Assert failed: !buffer\\.is_null\\(\\)");
  // The buffer was created without memory, so nothing remains to be written. A read into it is a
  // broken call and stops the process, where an answer of 0 bytes would make no progress.
  EXPECT_DEATH(UploadRead(p, s, empty), "Assert failed: buffer\\.remaining\\(\\) > 0");
  Cronet_UrlRequestCallbackPtr cb = Cronet_UrlRequestCallback_CreateWith(nullptr, nullptr, nullptr, nullptr, nullptr,
                                                                         nullptr);
  Cronet_UrlRequestPtr req = Cronet_UrlRequest_Create();
  EXPECT_DEATH(urlrequest::OnResponseStarted(nullptr, req, nullptr), "Assert failed: !self_\\.is_null\\(\\)");
  EXPECT_DEATH(urlrequest::OnResponseStarted(cb, nullptr, nullptr), "Assert failed: !request\\.is_null\\(\\)");
  EXPECT_DEATH(urlrequest::OnRedirectReceived(cb, req, nullptr, ""), "Assert failed: !info\\.is_null\\(\\)");
  EXPECT_DEATH(urlrequest::OnReadCompleted(cb, req, nullptr, nullptr, 0), "Assert failed: !buffer\\.is_null\\(\\)");
  EXPECT_DEATH(urlrequest::OnFailed(cb, req, nullptr, nullptr), "Assert failed: !error\\.is_null\\(\\)");
  EXPECT_DEATH(urlrequest::OnCanceled(nullptr, req, nullptr), "Assert failed: !self_\\.is_null\\(\\)");
  EXPECT_DEATH(ExecuteFn(nullptr, nullptr), "Assert failed: !self_\\.is_null\\(\\)");
  // Each crash happened in a child process, so the objects are intact here and still have to be
  // freed.
  Cronet_UrlRequest_Destroy(req);
  Cronet_UrlRequestCallback_Destroy(cb);
  Cronet_Buffer_Destroy(empty);
  Cronet_UploadDataSink_Destroy(s);
  Cronet_UploadDataProvider_Destroy(p);
}

TEST(FatalStopDeathTest, ACrashInAnExecutorTaskEndsTheProcess) {
  // The exception leaves a task on the executor thread while the main thread sleeps. The process
  // has to die within those 5 s; if the sleep ends normally, the statement returns and the death
  // test fails.
  EXPECT_DEATH(
      {
        auto ex = NewExecutor({"t:crash"});
        ExecutorRuntime(*ex)->Spawn([] { throw std::runtime_error("boom in callback"); });
        std::this_thread::sleep_for(5s);
      },
      "Panic abort at .* - boom in callback");
}

TEST(FatalStopDeathTest, ACallbackWithoutItsContextEndsTheProcess) {
  // The callback object exists but has no client context set. The missing context ends the process
  // with the panic text, even though the request passed in is null as well.
  Cronet_UrlRequestCallbackPtr cb = Cronet_UrlRequestCallback_CreateWith(nullptr, nullptr, nullptr, nullptr, nullptr,
                                                                         nullptr);
  EXPECT_DEATH(urlrequest::OnCanceled(cb, nullptr, nullptr), "Panic abort at .* - unwrap failed");
  Cronet_UrlRequestCallback_Destroy(cb);
}

}  // namespace
}  // namespace kivo_net::engine
