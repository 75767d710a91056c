/*
 * Exercises request bodies, request cloning, error codes and the request layers in one process,
 * without a network. A layer test wraps a ScriptedService in the layer under test, calls the
 * resulting Service with a Request and polls the returned future by hand. Time comes from a
 * FakeClock that moves when a test advances it, so a deadline of hours takes no real waiting. The
 * scripted service records what reached it, and that record is how the tests see which headers a
 * layer removed or added and whether it refused a request before the inner call.
 */
#include "kivo_net/fetch/fetch.h"

#include <gtest/gtest.h>

#include <thread>

#include "kivo_net/engine/error.h"
#include "kivo_net/fetch/layers.h"
#include "testing/fake_fetch/scripted_service.h"

namespace fetch {
namespace {

using testing_fake_fetch::Answer;
using testing_fake_fetch::Chunk;
using testing_fake_fetch::ScriptedService;
using namespace std::chrono_literals;

// For polls whose wake-up nobody needs, because the test itself decides when to poll again.
const Waker kNoWake = [] {};

Request Get(std::string_view url) {
  Request r;
  r.url = boost::urls::url(url);
  return r;
}

// A chunk stream scripted frame by frame; a null frame throws.
class ListStream : public BodySource {
 public:
  explicit ListStream(std::vector<std::optional<Frame>> frames) : frames_(std::move(frames)) {}
  // Frames are moved out, so a scripted frame is handed over once. The index advances before the
  // throw, so a further poll would go on to the next frame; tests use this to prove that a wrapper
  // stopped polling after a failure.
  Frame Poll(const Waker&) override {
    if (i_ == frames_.size()) return Frame::End();
    auto& f = frames_[i_++];
    if (!f) throw std::runtime_error("stream broke");
    return std::move(*f);
  }

 private:
  std::vector<std::optional<Frame>> frames_;
  size_t i_ = 0;
};

TEST(FetchBody, StreamCountsDownAndCrashBecomesPanicThenEnd) {
  // The declared length is 10 but the script holds 12 bytes, so the count has to survive a source
  // that gives more than it promised.
  Body b = Body::WrapStream(std::make_unique<ListStream>(std::vector<std::optional<Frame>>{
                                Frame::Data("123456"), Frame::Data("abcdef"), std::nullopt, Frame::Data("never")}),
                            true, 10);
  EXPECT_EQ(b.size_hint().exact(), 10u);
  EXPECT_EQ(b.PollFrame(kNoWake).data, "123456");
  // 10 declared less 6 delivered leaves 4.
  EXPECT_EQ(b.remaining(), 4u);
  EXPECT_EQ(b.PollFrame(kNoWake).data, "abcdef");
  // 4 less 6 would be negative; an unsigned count must stop at 0 instead of wrapping. The second
  // chunk still comes through whole.
  EXPECT_EQ(b.remaining(), 0u);
  // The exception thrown by the source must not leave PollFrame: it arrives as an error frame
  // whose text carries the exception's message.
  Frame f = b.PollFrame(kNoWake);
  ASSERT_EQ(f.kind, Frame::kError);
  EXPECT_EQ(f.error.text(), "panic happened: stream broke");
  EXPECT_EQ(HostCode(f.error), 3001);
  // The script still holds "never", so an end here shows that the source is not polled again after
  // it threw.
  EXPECT_EQ(b.PollFrame(kNoWake).kind, Frame::kEnd);
}

TEST(FetchBody, FullBodyYieldsOnceEvenWhenEmpty) {
  Body empty_chunk = Body::Full("");
  // A full body made from an empty string still gives one data frame before the end, unlike the
  // default-constructed body below, which ends at once.
  EXPECT_EQ(empty_chunk.PollFrame(kNoWake).kind, Frame::kData);
  EXPECT_EQ(empty_chunk.PollFrame(kNoWake).kind, Frame::kEnd);
  Body none;
  EXPECT_EQ(none.size_hint().exact(), 0u);
  EXPECT_EQ(none.PollFrame(kNoWake).kind, Frame::kEnd);
}

TEST(FetchBody, ChunkStreamSkipsTrailersAndEndsAfterError) {
  Frame trailers;
  trailers.kind = Frame::kTrailers;
  // The flag false with length 0 wraps a stream without a declared length, in contrast to the true
  // and 10 of the first body test.
  auto stream = ChunkStream(Body::WrapStream(
      std::make_unique<ListStream>(std::vector<std::optional<Frame>>{
          Frame::Data("a"), trailers, Frame::Error(base::NewError("broken")), Frame::Data("after")}),
      false, 0));
  EXPECT_EQ(stream->Poll(kNoWake).data, "a");
  // One poll passes over the trailers and returns the error behind them; the caller sees neither a
  // trailers frame nor a pending one in between.
  Frame f = stream->Poll(kNoWake);
  ASSERT_EQ(f.kind, Frame::kError);
  EXPECT_EQ(f.error.text(), "broken");
  // The error is final: "after" is still in the script and must not come out.
  EXPECT_EQ(stream->Poll(kNoWake).kind, Frame::kEnd);
}

TEST(FetchBody, EngineBodyWakesThroughItsWaker) {
  // The channel's argument is the body's length, which the size hint below reports as exact.
  auto [tx, engine_body] = kivo_net::engine::Body::Channel(3);
  Body b = Body::FromEngine(std::move(engine_body));
  EXPECT_EQ(b.size_hint().exact(), 3u);
  std::atomic<int> wakes{0};
  Waker w = [&] { ++wakes; };
  // This pending poll is what hands w to the channel; without it the send below would have nobody
  // to wake.
  EXPECT_EQ(b.PollFrame(w).kind, Frame::kPending);
  kivo_net::engine::BodyItem item = std::string("abc");
  ASSERT_EQ(tx.TrySend(item), kivo_net::engine::Sender::TryResult::kQueued);
  // At least one wake is required and more are allowed, since a spurious wake only costs an extra
  // poll.
  EXPECT_GE(wakes.load(), 1);
  EXPECT_EQ(b.PollFrame(w).data, "abc");
  { auto gone = std::move(tx); }
  // The sender was moved into an inner scope and destroyed there, and that closes the channel: the
  // body ends instead of staying pending.
  EXPECT_EQ(b.PollFrame(w).kind, Frame::kEnd);
}

TEST(FetchRequest, CloneKeepsEveryValueInOrderAndNoBody) {
  Request r = Get("https://h.example/p?q=1");
  r.method = "PURGE";
  r.headers.Append("x-a", "1");
  // The third argument marks the value as sensitive, a flag the clone has to carry along with the
  // text.
  r.headers.Append("X-B", "s", true);
  r.headers.Append("x-a", "2");
  r.extensions.Insert(RetryLimit{4});
  r.body = Body::Full("payload");
  Request c = CloneRequest(r);
  EXPECT_EQ(c.method, "PURGE");
  EXPECT_EQ(c.url.buffer(), "https://h.example/p?q=1");
  // The two x-a values were added with another header between them and are looked up in a
  // different case: the clone must keep both, in order of insertion.
  EXPECT_EQ(c.headers.Values("X-A"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(c.headers.First("x-b")->sensitive);
  EXPECT_EQ(c.extensions.Get<RetryLimit>()->count, 4u);
  // The clone starts with an empty body although r has 7 bytes, so whoever sends a clone must give
  // it a body of its own.
  EXPECT_EQ(c.body.size_hint().exact(), 0u);
}

TEST(FetchErrors, ClassesGiveHostCodes) {
  namespace eng = kivo_net::engine;
  struct Case {
    base::Error err;
    // An empty text means that the row checks the code alone. For engine failures a negative
    // internal code is passed on, as with -105, while 7 and 0 both become 1.
    std::string text;
    int32_t code;
  } cases[] = {
      {kivo_net::ffi::kNotReady, "net2 not ready init", 1000},
      {eng::FailedError(11, -105, std::nullopt), "", -105},
      {eng::FailedError(11, 7, std::nullopt), "", 1},
      // An engine failure without an internal code (an upload error) is
      // still a failure: never the success code 0.
      {eng::FailedError(0, 0, std::string("upload failed")), "", 1},
      {eng::FailedError(20, 0, std::nullopt), "", 1},
      {NewPanicError(std::make_exception_ptr(std::runtime_error("boom"))), "panic happened: boom", 3001},
      {eng::CodeError(-200), "Cronet Result Code: -200", 1001},
      {eng::MsgError("x"), "Custom Error: x", 1002},
      {Elapsed(), "request timed out", 1003},
      {NetworkLimited(base::NewError("offline")), "network is limited: offline", 1004},
      {RateLimited(), "rate limit exceeded", 1005},
      {TooManyRedirect(), "Too many redirect", 1006},
      {base::NewError("plain"), "plain", 3000},
  };
  for (const auto& c : cases) {
    if (!c.text.empty()) {
      EXPECT_EQ(c.err.text(), c.text);
    }
    EXPECT_EQ(HostCode(c.err), c.code) << c.err.text();
  }
  // The debug form nests the names of the error classes, whereas text() above joins messages for a
  // reader.
  EXPECT_EQ(DebugString(NetworkLimited(Elapsed())), "NetworkLimited(Elapsed)");
}

TEST(FetchRequestId, GeneratedIdsAreTenAlphanumerics) {
  // Ids are generated afresh, so several are drawn; a stray character might not show up in a
  // single one.
  for (int i = 0; i < 10; ++i) {
    std::string id = GenerateRequestId();
    ASSERT_EQ(id.size(), 10u);
    // The cast matters because isalnum is undefined for negative values other than EOF, which a
    // plain char can hold.
    for (char c : id) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << id;
  }
}

TEST(FetchRequestId, HeaderAndRecordMatrix) {
  base::FakeClock clock;
  struct Case {
    // The table fixes who wins: a value that is present stays where it is, and a missing one is
    // filled from the other side. With both given they stay different, "hdr" in the header and
    // "rec" in the record.
    std::optional<std::string> header, record;
    std::optional<std::string> want_header, want_record;  // nullopt: a fresh id, both equal
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "rec", "rec", "rec"},
      {"hdr", std::nullopt, "hdr", "hdr"},
      {"hdr", "rec", "hdr", "rec"},
  };
  for (const auto& c : cases) {
    ScriptedService inner(clock);
    Service svc = RequestIdLayer(inner.AsService());
    Request r = Get("http://h/");
    // Two values go in under different spellings of one name. The layer must leave a single value,
    // the first, so "second" is dropped.
    if (c.header) {
      r.headers.Append("X-Request-Id", *c.header);
      r.headers.Append("x-request-id", "second");
    }
    if (c.record) r.extensions.Insert(RequestIdRecord{*c.record});
    // The inner service receives the request during this call, so the checks need no poll of f.
    auto f = svc(std::move(r));
    // A local copy, so that the reference got below stays valid.
    auto recs = inner.received();
    auto& got = recs.at(0).head;
    auto values = got.headers.Values("x-request-id");
    ASSERT_EQ(values.size(), 1u);
    ASSERT_TRUE(got.extensions.Get<RequestIdRecord>());
    std::string rec = got.extensions.Get<RequestIdRecord>()->value;
    if (c.want_header) {
      EXPECT_EQ(values[0], *c.want_header);
      EXPECT_EQ(rec, *c.want_record);
    } else {
      EXPECT_EQ(values[0].size(), 10u);
      // A fresh id is made once and put in both places, not generated separately for each.
      EXPECT_EQ(rec, values[0]);
    }
  }
}

// The custom and dynamic time-outs over the scripted service.
struct TimeoutStack {
  base::FakeClock clock;
  ScriptedService inner{clock};
  // Members are initialised in order of declaration, so clock and inner must stand above svc. The
  // custom deadline is the outer layer and encloses the idle time-out.
  Service svc = CustomTimeoutLayer(DynamicTimeoutLayer(inner.AsService(), clock), clock);
};

// Polls f, advancing the clock by step while pending, until ready or
// `limit` has passed.
std::optional<ResponseResult> PollFor(ResponseFuture& f, base::FakeClock& clock, base::Duration step,
                                      base::Duration limit) {
  // The limit itself is included: a step of 1 s and a limit of 100 s give 101 polls, at 0 s up to
  // 100 s. The clock moves only after a pending poll, so a result is returned at the time it
  // became ready.
  for (base::Duration t{}; t <= limit; t += step) {
    if (auto r = f->Poll(kNoWake)) return r;
    clock.Advance(step);
  }
  return std::nullopt;
}

// Reads a body advancing the clock by step while pending.
base::Result<std::string> ReadFor(Body& body, base::FakeClock& clock, base::Duration step) {
  std::string out;
  // The bound turns a body that stays pending for ever into an error instead of a hanging test.
  for (int i = 0; i < 100000; ++i) {
    Frame f = body.PollFrame(kNoWake);
    if (f.kind == Frame::kData) out += f.data;
    if (f.kind == Frame::kError) return f.error;
    if (f.kind == Frame::kEnd) return out;
    // Only a pending frame costs time; chunks that are ready together are read at the same
    // instant.
    if (f.kind == Frame::kPending) clock.Advance(step);
  }
  return base::NewError("body never ended");
}

TEST(FetchTimeout, HeaderValuesGiveDeadlines) {
  // The server answers after head_delay; the table says whether the head
  // arrives before the deadline.
  struct Case {
    // Without a value no header is sent. Text that is not a whole number in range acts like a
    // missing header, and the rows at 599 s and 601 s put the default deadline between those two.
    // "+5" does count as 5, and "0" expires even when the answer is ready at once.
    std::optional<std::string> header;
    base::Duration head_delay;
    bool served;
  } cases[] = {
      {"5", 4s, true},
      {"5", 6s, false},
      {"+5", 6s, false},
      {"0", 0s, false},
      {"5s", 599s, true},
      {"5s", 601s, false},
      {"-1", 599s, true},
      {" 5", 599s, true},
      {"", 601s, false},
      {std::nullopt, 601s, false},
      {"18446744073709551616", 599s, true},   // 2^64: too large, default
      {"18446744073709551616", 601s, false},
      {"18446744073709551615", 100000h, true},  // 2^64-1: no deadline to speak of
  };
  for (const auto& c : cases) {
    TimeoutStack s;
    Answer a = Answer::Status(200);
    a.head_delay = c.head_delay;
    s.inner.Push(a);
    Request r = Get("http://h/");
    if (c.header) r.headers.Append("X-Kivo-Request-Timeout", *c.header);
    auto f = s.svc(std::move(r));
    // The header is meant for this layer alone and must be gone from the request that is passed
    // on.
    EXPECT_FALSE(s.inner.received().at(0).head.headers.Contains("x-kivo-request-timeout"));
    // The row of 100000 hours is polled hourly, about 100000 polls; steps of a second would need
    // 360 million.
    base::Duration step = c.head_delay > 1000s ? base::Duration(1h) : base::Duration(1s);
    // Two extra steps past the answer's delay let the future settle either way, so a row that
    // fails does so by its value and not by running out of polls.
    auto got = PollFor(f, s.clock, step, c.head_delay + 2 * step);
    ASSERT_TRUE(got.has_value()) << c.header.value_or("<none>");
    EXPECT_EQ(got->ok(), c.served) << c.header.value_or("<none>") << " " << (got->ok() ? "" : got->error().text());
    if (!c.served) {
      EXPECT_EQ(got->error().text(), "request timed out");
    }
  }
}

TEST(FetchTimeout, SaturatedDeadlineNeverFires) {
  // With one hour left before the clock's maximum, adding the header's huge number of seconds must
  // saturate. A sum that wrapped would lie in the past and fail the first poll.
  base::FakeClock clock(base::Time::max() - std::chrono::hours(1));
  ScriptedService inner(clock);
  Answer a = Answer::Status(200);
  a.head_delay = 2h;
  inner.Push(a);
  Service svc = CustomTimeoutLayer(inner.AsService(), clock);
  Request r = Get("http://h/");
  r.headers.Append("x-kivo-request-timeout", "18446744073709551615");
  auto f = svc(std::move(r));
  EXPECT_FALSE(f->Poll(kNoWake).has_value());
  // Half an hour keeps the clock itself below its maximum and is short of the answer's 2 h, so
  // pending is the only right result.
  clock.Advance(30min);
  EXPECT_FALSE(f->Poll(kNoWake).has_value());
}

TEST(FetchTimeout, BodyIdleAndSlowHead) {
  struct Case {
    std::string name;
    // between is the gap before the second and again before the third chunk. The rows at 29 s and
    // 31 s enclose the idle limit, and the 60 s head shows that waiting for the head does not
    // count against it.
    base::Duration head_delay, between;
    bool bypass;
    bool ok;
    // Rows that leave this out send no custom deadline. With "30" and gaps of 20 s the chunks are
    // due at 0, 20 and 40 s: no gap is too long, but the third chunk comes after the whole
    // deadline.
    std::string timeout = "";
  } cases[] = {
      {"slow head, fast body", 60s, 1s, false, true},
      {"31 s between chunks", 0s, 31s, false, false},
      {"29 s between chunks", 0s, 29s, false, true},
      {"31 s, dynamic off", 0s, 31s, true, true},
      {"whole deadline passes while the body is read", 0s, 20s, false, false, "30"},
  };
  for (const auto& c : cases) {
    TimeoutStack s;
    Answer a = Answer::Status(200);
    a.head_delay = c.head_delay;
    a.chunks = {{0s, "a"}, {c.between, "b"}, {c.between, "c"}};
    s.inner.Push(a);
    Request r = Get("http://h/");
    if (c.bypass) r.headers.Append("x-kivonet-bypassdynamictimeout", "");
    if (!c.timeout.empty()) r.headers.Append("x-kivo-request-timeout", c.timeout);
    auto f = s.svc(std::move(r));
    // The switch is consumed by the layer and must not travel further with the request.
    EXPECT_FALSE(s.inner.received().at(0).head.headers.Contains(kBypassDynamicTimeoutHeader)) << c.name;
    auto got = PollFor(f, s.clock, 1s, 100s);
    // The head succeeds in every row; a failing row fails later, while its body is read.
    ASSERT_TRUE(got && got->ok()) << c.name;
    auto body = ReadFor((*got)->body, s.clock, 1s);
    EXPECT_EQ(body.ok(), c.ok) << c.name;
    if (c.ok) EXPECT_EQ(*body, "abc");
    else EXPECT_EQ(body.error().text(), "request timed out") << c.name;
  }
}

// A request body whose chunks come when the test releases them.
class GatedStream : public BodySource {
 public:
  // The waker is ignored, so a test that adds chunks or sets finished must poll again itself.
  // Chunks still queued are delivered before the end.
  Frame Poll(const Waker&) override {
    if (ready.empty()) return finished ? Frame::End() : Frame::Pending();
    Frame f = Frame::Data(ready.front());
    ready.erase(ready.begin());
    return f;
  }
  std::vector<std::string> ready;
  bool finished = false;
};

TEST(FetchTimeout, IdleUploadFailsAsElapsed) {
  TimeoutStack s;
  Answer a = Answer::Status(200);
  // Makes the inner service read the request body, without which the stalled upload would never be
  // noticed.
  a.read_body = true;
  s.inner.Push(a);
  auto stream = std::make_unique<GatedStream>();
  stream->ready = {"part1"};
  Request r = Get("http://h/");
  r.method = "PUT";
  r.body = Body::WrapStream(std::move(stream), false, 0);
  auto f = s.svc(std::move(r));
  // This poll takes "part1" and then finds the gate closed, which starts the idle period that the
  // 31 s below exceed.
  EXPECT_FALSE(f->Poll(kNoWake));
  s.clock.Advance(31s);
  auto got = f->Poll(kNoWake);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().text(), "request timed out");
  // What was uploaded before the stall has still reached the inner service.
  EXPECT_EQ(s.inner.received().at(0).body, "part1");
}

TEST(FetchNetworkLimit, ReasonOrNoConfigStopsBeforeInner) {
  base::FakeClock clock;
  kivo_net::ffi::Config cfg;
  struct Case {
    bool have_config;
    base::Error reason;
    std::string want;  // empty: served
  } cases[] = {
      {true, base::NewError("offline"), "network is limited: offline"},
      {false, {}, "net2 not ready init"},
      {true, {}, ""},
  };
  for (const auto& c : cases) {
    ScriptedService inner(clock);
    // An empty error means the network is not limited; a filled one refuses the request and is
    // quoted in the message.
    cfg.network_limit = [&] { return c.reason; };
    // The configuration is looked up through a function, and a null pointer stands for a library
    // that is not initialised yet: the request fails instead of passing unchecked.
    Service svc = NetworkLimitLayer(inner.AsService(), [&]() { return c.have_config ? &cfg : nullptr; });
    auto f = svc(Get("http://h/"));
    auto got = f->Poll(kNoWake);
    ASSERT_TRUE(got.has_value());
    if (c.want.empty()) {
      EXPECT_TRUE(got->ok());
      EXPECT_EQ(inner.calls(), 1u);
    } else {
      ASSERT_FALSE(got->ok());
      EXPECT_EQ(got->error().text(), c.want);
      EXPECT_EQ(inner.calls(), 0u);
    }
  }
}

// The rule travels inside the request as an extension, which is where the limiter finds it.
Request Limited(std::string_view url, RateLimitRule rule) {
  Request r = Get(url);
  r.extensions.Insert(rule);
  return r;
}

TEST(FetchRateLimit, BucketsTable) {
  using K = RateLimitRule;
  struct Step {
    // Added to the clock before the step's request. Two per 60 s gives one back every 30 s, so
    // after 30 s a/4 passes and a/5 is refused again.
    base::Duration advance;
    // The last two numbers are the period in seconds and the capacity. A bucket keeps those of the
    // rule that created it: key "k" made with 1 still refuses when a later rule says 100. A header
    // rule finds no key when the header is absent and lets the request through, even with capacity
    // 0.
    RateLimitRule rule;
    std::string url;
    bool allowed;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"host 2 per 60, one more after 30 s",
       {{0s, {K::kByHost, "", 60, 2}, "http://a/1", true},
        {0s, {K::kByHost, "", 60, 2}, "http://a/2", true},
        {0s, {K::kByHost, "", 60, 2}, "http://a/3", false},
        {0s, {K::kByHost, "", 60, 2}, "http://b/", true},
        {30s, {K::kByHost, "", 60, 2}, "http://a/4", true},
        {0s, {K::kByHost, "", 60, 2}, "http://a/5", false}}},
      {"capacity 0 refuses", {{0s, {K::kByKey, "k", 60, 0}, "http://a/", false}, {61s, {K::kByKey, "k", 60, 0}, "http://a/", false}}},
      {"period 0 never limits",
       {{0s, {K::kByKey, "k", 0, 1}, "http://a/", true}, {0s, {K::kByKey, "k", 0, 1}, "http://a/", true}}},
      {"first rule's numbers kept",
       {{0s, {K::kByKey, "k", 60, 1}, "http://a/", true}, {0s, {K::kByKey, "k", 60, 100}, "http://a/", false}}},
      {"header rule without the header",
       {{0s, {K::kByHeader, "x-tenant", 60, 0}, "http://a/", true}}},
      {"uri keys", {{0s, {K::kByUri, "", 60, 1}, "http://a/x", true}, {0s, {K::kByUri, "", 60, 1}, "http://a/y", true},
                    {0s, {K::kByUri, "", 60, 1}, "http://a/x", false}}},
  };
  for (const auto& c : cases) {
    base::FakeClock clock;
    // A limiter per case keeps buckets from leaking between rows, while the steps of one case
    // share it.
    auto limiter = std::make_shared<RateLimiter>(clock);
    ScriptedService inner(clock);
    Service svc = RateLimitLayer(inner.AsService(), limiter);
    size_t sent = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      clock.Advance(st.advance);
      auto got = svc(Limited(st.url, st.rule))->Poll(kNoWake);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->ok(), st.allowed) << c.name << " step " << i;
      if (!st.allowed) {
        EXPECT_EQ(got->error().text(), "rate limit exceeded");
      }
      if (st.allowed) ++sent;
      // A refused request must not reach the inner service, so its call count follows the allowed
      // steps exactly.
      EXPECT_EQ(inner.calls(), sent) << c.name << " step " << i;
    }
  }
}

TEST(FetchRateLimit, HeaderKeyUsesFirstVisibleValue) {
  base::FakeClock clock;
  RateLimiter limiter(clock);
  RateLimitRule rule{RateLimitRule::kByHeader, "X-Tenant", 60, 1};
  Request r = Limited("http://a/", rule);
  r.headers.Append("x-tenant", "t1");
  // The header is found whatever its case, but the key uses the rule's spelling, so rules that
  // spell a name differently give different keys.
  EXPECT_EQ(RateLimitKey(rule, r), "header:X-Tenant:t1");
  // Acquire returns something true when it refuses; false here means the single token was taken.
  EXPECT_FALSE(limiter.Acquire(r));
  EXPECT_TRUE(limiter.Acquire(r));
  Request bad = Limited("http://a/", rule);
  // A control byte makes the value unusable as a key, so there is no key at all rather than one
  // with the raw byte in it.
  bad.headers.Append("x-tenant", "t\x01");
  EXPECT_EQ(RateLimitKey(rule, bad), std::nullopt);
}

TEST(FetchRateLimit, SpentBucketsAreDropped) {
  base::FakeClock clock;
  RateLimiter limiter(clock);
  for (int i = 0; i < 100; ++i)
    EXPECT_FALSE(limiter.Acquire(Limited("http://a/" + std::to_string(i), {RateLimitRule::kByUri, "", 60, 5})));
  EXPECT_EQ(limiter.buckets(), 100u);
  // After the full 60 s a bucket has refilled and is no different from a new one, so it can be
  // forgotten without changing any decision.
  clock.Advance(61s);
  EXPECT_FALSE(limiter.Acquire(Limited("http://a/new", {RateLimitRule::kByUri, "", 60, 5})));
  // The one that remains belongs to the request just made; the 100 old ones went during that call.
  EXPECT_EQ(limiter.buckets(), 1u);
}

TEST(FetchRateLimit, ThreadsOnOneKeyTakeExactlyTheCapacity) {
  base::FakeClock clock;
  RateLimiter limiter(clock);
  // 8 threads with 50 tries each make 400 attempts for 123 tokens. The clock stands still, so
  // nothing refills and the sum must be exact: more would mean a token given twice, fewer a token
  // lost.
  constexpr int kThreads = 8, kEach = 50, kCapacity = 123;
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        if (!limiter.Acquire(Limited("http://one/", {RateLimitRule::kByHost, "", 3600, kCapacity}))) ++allowed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), kCapacity);
}

}  // namespace
}  // namespace fetch
