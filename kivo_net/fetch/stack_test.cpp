/*
 * Runs the composite, cloud-config and trace layers against a scripted backend and checks the
 * result, the requests the backend received and the lines logged. Time is a fake clock that moves
 * when a test advances it, so delays and latencies come out as exact numbers. PollFor drives a
 * request to its answer, and the log text is then looked up by prefix in HostLog. That recorder is
 * shared by the whole process, so a case must reset it before sending, or it would see lines of
 * the case before.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "kivo_net/engine/error.h"
#include "kivo_net/fetch/cloud_config.h"
#include "kivo_net/fetch/composite.h"
#include "kivo_net/fetch/trace.h"
#include "kivo_net/ffi/log.h"
#include "testing/fake_fetch/scripted_service.h"

namespace fetch::stack_test {
namespace {

using testing_fake_fetch::Answer;
using testing_fake_fetch::ScriptedService;
using namespace std::chrono_literals;
namespace eng = kivo_net::engine;

const Waker kNoWake = [] {};

// The host's log function: every event of the library through the real
// host sink.
struct HostLog {
  static std::mutex& Mu() {
    static std::mutex mu;
    return mu;
  }
  // Hands out a reference to the shared list, so the caller must hold Mu() for as long as it uses
  // it.
  static std::vector<std::pair<std::string, std::string>>& Lines() {
    static std::vector<std::pair<std::string, std::string>> lines;
    return lines;
  }
  static void Fn(const char* level, const char* message) {
    std::lock_guard lock(Mu());
    Lines().emplace_back(level, message);
  }
  // Installs the recorder once and clears what was recorded.
  static void Reset() {
    // A function-local static is initialised once per process, even with several threads; later
    // calls go straight to the clear below.
    static bool installed = [] {
      std::vector<std::unique_ptr<kivo_net::ffi::Sink>> sinks;
      sinks.push_back(std::make_unique<kivo_net::ffi::HostSink>());
      kivo_net::ffi::InstallDefaultSinks(std::move(sinks));
      kivo_net::ffi::HostLogger().Set(&HostLog::Fn);
      return true;
    }();
    (void)installed;
    std::lock_guard lock(Mu());
    Lines().clear();
  }
  // Recorded messages that start with prefix.
  static std::vector<std::string> With(std::string_view prefix) {
    // Copies are returned, so the caller can walk them after the lock is released, even while new
    // lines arrive.
    std::lock_guard lock(Mu());
    std::vector<std::string> out;
    for (const auto& [l, m] : Lines())
      if (m.starts_with(prefix)) out.push_back(m);
    return out;
  }
};

// The URL constructor throws on text that does not parse, so a malformed URL ends the test instead
// of giving an empty request.
Request Get(std::string_view url, std::string method = "GET") {
  Request r;
  r.method = std::move(method);
  r.url = boost::urls::url(url);
  return r;
}

// Polls before it advances, so an answer that is due at once is taken without moving the clock,
// and a finished future leaves the clock where it was. With step 1 ms and steps 1000 the polls
// fall at 0, 1, up to 1000 ms after the call; nullopt means no answer came in that span.
std::optional<ResponseResult> PollFor(ResponseFuture& f, base::FakeClock& clock, base::Duration step, int steps) {
  for (int i = 0; i <= steps; ++i) {
    if (auto r = f->Poll(kNoWake)) return r;
    clock.Advance(step);
  }
  return std::nullopt;
}

Answer After(base::Duration d, Answer a) {
  a.head_delay = d;
  return a;
}

// A body without data. Wrapped as a stream it cannot be cloned, which makes the layer fall back to
// a single plain send in the streamed row.
class Streamed : public BodySource {
 public:
  Frame Poll(const Waker&) override { return Frame::End(); }
};

TEST(FetchComposite, RaceTable) {
  using C = CompositeRequestConfig;
  struct Case {
    std::string name;
    std::string method = "GET";
    bool streamed = false;
    bool idempotent = false;
    std::vector<C> configs;
    std::vector<Answer> script;  // in the order the variants are sent
    std::string want;            // "ok" or the error text
    size_t want_calls;
    size_t want_cancelled;
    // Grouped by the prefix list in the loop below, not by time of logging.
    std::vector<std::string> warnings;
  };
  // In the first row the answer comes at 100 ms, so the send due at 300 ms does not happen. With
  // both sent at once, the second answers at 10 ms and the first, due at 50 ms, counts as
  // cancelled. In the all-fail row B fails at 10 ms and A at 20 ms, so the later A is delivered
  // although it was sent first.
  Case cases[] = {
      {"a win within 300 ms: the second is never sent", "GET", false, false, {{false, false, {}, 0}, {false, false, {}, 300}},
       {After(100ms, Answer::Status(200))}, "ok", 1, 0, {}},
      {"both at once: first response wins, the other cancelled", "GET", false, false,
       {{false, false, {}, 0}, {false, false, {}, 0}}, {After(50ms, Answer::Status(200)), After(10ms, Answer::Status(200))},
       "ok", 2, 1, {}},
      {"first fails at once, second answers", "GET", false, false, {{false, false, {}, 0}, {false, false, {}, 0}},
       {Answer::Fail(eng::MsgError("A")), After(10ms, Answer::Status(200))}, "ok", 2, 0, {}},
      {"all fail: the last failure is delivered", "GET", false, false, {{false, false, {}, 0}, {false, false, {}, 0}},
       {After(20ms, Answer::Fail(eng::MsgError("A"))), After(10ms, Answer::Fail(eng::MsgError("B")))}, "Custom Error: A",
       2, 0, {}},
      {"streamed body: sent once normally", "PUT", true, true, {{false, false, {}, 0}, {false, false, {}, 0}},
       {Answer::Status(200)}, "ok", 1, 0,
       {"Failed to clone request for composite connection", "Failed to clone request for composite connection"}},
      {"negative delay is skipped", "GET", false, false, {{false, false, {}, -1}, {false, false, {}, 0}},
       {After(10ms, Answer::Status(200))}, "ok", 1, 0, {"composite config skipped: negative delay_ms -1"}},
      {"only negative delays: sent normally", "GET", false, false, {{false, false, {}, -5}},
       {Answer::Status(200)}, "ok", 1, 0, {"composite config skipped: negative delay_ms -5"}},
      {"POST is sent once", "POST", false, false, {{false, false, {}, 0}, {false, false, {}, 0}},
       {After(10ms, Answer::Status(200))}, "ok", 1, 0, {"composite connection skipped: request is not idempotent"}},
      {"POST marked idempotent is raced", "POST", false, true, {{false, false, {}, 0}, {false, false, {}, 0}},
       {After(10ms, Answer::Status(200)), After(50ms, Answer::Status(200))}, "ok", 2, 1, {}},
  };
  for (auto& c : cases) {
    HostLog::Reset();
    base::FakeClock clock;
    ScriptedService backend(clock);
    for (auto& a : c.script) backend.Push(a);
    Service svc = CompositeRequestLayer(backend.AsService(), clock);
    Request r = Get("http://a/", c.method);
    r.body = c.streamed ? Body::WrapStream(std::make_unique<Streamed>(), false, 0) : Body::Full("b");
    if (c.idempotent) r.extensions.Insert(Idempotent{});
    r.extensions.Insert(CompositeConfigs{c.configs});
    auto f = svc(std::move(r));
    auto got = PollFor(f, clock, 1ms, 1000);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->ok() ? std::string("ok") : got->error().text(), c.want) << c.name;
    // Dropping the future releases what the race still holds, so a loser is cancelled by the time
    // the counts are read.
    f.reset();
    if (got->ok()) (void)testing_fake_fetch::ReadAll(got->value().body);
    EXPECT_EQ(backend.calls(), c.want_calls) << c.name;
    EXPECT_EQ(backend.cancelled(), c.want_cancelled) << c.name;
    std::vector<std::string> warnings;
    for (auto p : {"Failed to clone", "composite config skipped", "composite connection skipped"})
      for (auto& w : HostLog::With(p)) warnings.push_back(w);
    EXPECT_EQ(warnings, c.warnings) << c.name;
    // The layer consumes the list: no request may reach the backend with it, whether raced or sent
    // once.
    for (const auto& rx : backend.received()) EXPECT_FALSE(rx.head.extensions.Has<CompositeConfigs>()) << c.name;
  }
}

TEST(FetchComposite, VariantMarkersAndDebugLine) {
  HostLog::Reset();
  base::FakeClock clock;
  ScriptedService backend(clock);
  backend.Push(Answer::Fail(eng::MsgError("x")));
  Service svc = CompositeRequestLayer(backend.AsService(), clock);
  Request r = Get("http://a/");
  r.extensions.Insert(RequestIdRecord{"abc"});
  // Fields in order: isolation, quic_bypass, isolation_key, delay_ms. Both delays are 0, so both
  // variants are sent.
  r.extensions.Insert(CompositeConfigs{{{true, false, std::nullopt, 0}, {true, true, "k2", 0}}});
  auto f = svc(std::move(r));
  (void)PollFor(f, clock, 1ms, 10);
  auto rx = backend.received();
  ASSERT_EQ(rx.size(), 2u);
  // Isolation without a key of its own falls back to this fixed key, while the second variant
  // keeps its "k2".
  EXPECT_EQ(rx[0].head.extensions.Get<IsolationKey>()->key, "https://isolationkey");
  EXPECT_FALSE(rx[0].head.extensions.Has<QuicBypass>());
  EXPECT_EQ(rx[1].head.extensions.Get<IsolationKey>()->key, "k2");
  EXPECT_TRUE(rx[1].head.extensions.Has<QuicBypass>());
  EXPECT_EQ(HostLog::With("composite connection, req_id"),
            std::vector<std::string>{
                "composite connection, req_id: \"abc\" config: [CompositeRequestConfig { isolation: true, quic_bypass: "
                "false, isolation_key: None, delay_ms: 0 }, CompositeRequestConfig { isolation: true, quic_bypass: true, "
                "isolation_key: Some(\"k2\"), delay_ms: 0 }]"});
}

Filter Hdr(std::string name) { return Filter{Filter::kHeaderPresent, {std::move(name)}, {}}; }
Action SetHdr(std::string n, std::string v) {
  Action a;
  a.kind = Action::kSetHeader;
  a.text = std::move(n);
  a.value = std::move(v);
  return a;
}
Action UrlAction(Action::Kind k, std::string t) {
  Action a;
  a.kind = k;
  a.text = std::move(t);
  return a;
}

// Rules act on a GET that carries x-a: 0. A rejected action leaves the request as it was and shows
// up as a warning.
TEST(FetchCloudConfig, RewriteTable) {
  Filter any_get{Filter::kMethods, {"GET"}, {}};
  Action retry5;
  retry5.kind = Action::kSetRetry;
  retry5.count = 5;
  Action timeouts;
  timeouts.kind = Action::kSetTimeouts;
  // Zero and negative values end up as no time-out: the check in the last row expects nullopt for
  // 0 and -1, and 5 and 7 unchanged.
  timeouts.request_timeout = 0;
  timeouts.read_timeout = 5;
  timeouts.write_timeout = -1;
  timeouts.connect_timeout = 7;
  struct Case {
    std::string name;
    std::string url;
    std::vector<CloudConfig> rules;
    std::string want_url;
    std::string want_headers;  // HeaderMapDebug
    std::vector<std::string> warnings;
    std::function<void(const Request&)> check = nullptr;
  };
  // In the chained row the first rule sets x-c and the second finds it as X-C, so a rule sees the
  // effects of earlier rules and header names match without regard to case. Host replacement
  // searches the whole URL text: for host t the first match is the second letter of "http", so
  // putting "a b" there gives text starting with "ha btp", which is rejected, and the old URL
  // stays.
  Case cases[] = {
      {"empty list leaves the request", "http://a/p", {}, "http://a/p", "{\"x-a\": \"0\"}", {}},
      {"no filters never applies", "http://a/p", {{{}, {SetHdr("x-b", "1")}}}, "http://a/p", "{\"x-a\": \"0\"}", {}},
      {"Never never applies", "http://a/p", {{{Filter{Filter::kNever, {}, {}}}, {SetHdr("x-b", "1")}}}, "http://a/p",
       "{\"x-a\": \"0\"}", {}},
      {"methods are case-sensitive", "http://a/p", {{{Filter{Filter::kMethods, {"get"}, {}}}, {SetHdr("x-b", "1")}}},
       "http://a/p", "{\"x-a\": \"0\"}", {}},
      {"chained rules", "http://a/p",
       {{{any_get}, {SetHdr("x-c", "1")}}, {{Filter{Filter::kHeaderEquals, {}, {{"X-C", "1"}}}}, {SetHdr("x-d", "2")}}},
       "http://a/p", "{\"x-a\": \"0\", \"x-c\": \"1\", \"x-d\": \"2\"}", {}},
      {"replacing a header warns", "http://a/p", {{{Hdr("x-a")}, {SetHdr("X-A", "9")}}}, "http://a/p",
       "{\"x-a\": \"9\"}", {"header X-A was replaced"}},
      {"bad header value", "http://a/p", {{{any_get}, {SetHdr("x-a", "a\nb")}}}, "http://a/p", "{\"x-a\": \"0\"}",
       {"invalid header value: a\nb"}},
      {"bad header name", "http://a/p", {{{any_get}, {SetHdr("x a", "v")}}}, "http://a/p", "{\"x-a\": \"0\"}",
       {"invalid header value: x a"}},
      {"remove header", "http://a/p", {{{Filter{Filter::kUrlPrefix, {"http://a/"}, {}}}, {UrlAction(Action::kRemoveHeader, "X-A")}}},
       "http://a/p", "{}", {}},
      {"set url", "http://a/p", {{{Filter{Filter::kUrlEquals, {"http://a/p"}, {}}}, {UrlAction(Action::kSetUrl, "https://b/q?x=1")}}},
       "https://b/q?x=1", "{\"x-a\": \"0\"}", {}},
      {"invalid new url", "http://a/p", {{{any_get}, {UrlAction(Action::kSetUrl, "::")}}}, "http://a/p",
       "{\"x-a\": \"0\"}", {"invalid new_url: ::"}},
      {"new url with text after a bracketed host", "http://a/p",
       {{{any_get}, {UrlAction(Action::kSetUrl, "http://[::1]@b.example/q")}}}, "http://a/p", "{\"x-a\": \"0\"}",
       {"invalid new_url: http://[::1]@b.example/q"}},
      {"host replaced by text after a bracketed host", "http://a/p",
       {{{any_get}, {UrlAction(Action::kReplaceHost, "[::1]@b.example")}}}, "http://a/p", "{\"x-a\": \"0\"}",
       {"invalid new_url: http://[::1]@b.example/p"}},
      {"replace host", "http://a.example/p", {{{any_get}, {UrlAction(Action::kReplaceHost, "b.example")}}},
       "http://b.example/p", "{\"x-a\": \"0\"}", {}},
      {"replace host hits the first occurrence", "http://t@t/x", {{{any_get}, {UrlAction(Action::kReplaceHost, "a b")}}},
       "http://t@t/x", "{\"x-a\": \"0\"}", {"invalid new_url: ha btp://t@t/x"}},
      {"replace host without host", "mailto:x", {{{any_get}, {UrlAction(Action::kReplaceHost, "b")}}}, "mailto:x",
       "{\"x-a\": \"0\"}", {"empty host"}},
      {"invalid header name never present", "http://a/p", {{{Hdr("x a")}, {SetHdr("x-b", "1")}}}, "http://a/p",
       "{\"x-a\": \"0\"}", {}},
      {"retry and timeouts", "http://a/p", {{{any_get}, {retry5, timeouts}}}, "http://a/p", "{\"x-a\": \"0\"}", {},
       [](const Request& r) {
         EXPECT_EQ(r.extensions.Get<RetryLimit>()->count, 5u);
         // The retry action adds this marker along with the limit.
         EXPECT_TRUE(r.extensions.Has<Idempotent>());
         const EngineTimeouts* t = r.extensions.Get<EngineTimeouts>();
         // Leaves the lambda before t is dereferenced; the remaining checks of the test still run.
         ASSERT_TRUE(t);
         EXPECT_EQ(t->request, std::nullopt);
         EXPECT_EQ(t->read, 5);
         EXPECT_EQ(t->write, std::nullopt);
         EXPECT_EQ(t->connect, 7);
       }},
  };
  for (auto& c : cases) {
    HostLog::Reset();
    Request r = Get(c.url);
    r.headers.Append("x-a", "0");
    ConfigureRequest(r, c.rules);
    EXPECT_EQ(r.url.buffer(), c.want_url) << c.name;
    EXPECT_EQ(HeaderMapDebug(r.headers), c.want_headers) << c.name;
    std::vector<std::string> warnings;
    for (auto p : {"header ", "invalid ", "empty host"})
      for (auto& w : HostLog::With(p)) warnings.push_back(w);
    EXPECT_EQ(warnings, c.warnings) << c.name;
    if (c.check) c.check(r);
  }
}

// The trace layer over the rewrite, the rate limiter and the time-outs.
struct TraceStack {
  // Member order matters: inner and limiter take the clock, and svc is built from members above
  // it, so they must be declared before it. Destruction runs the other way, so the service goes
  // first.
  base::FakeClock clock;
  ScriptedService inner{clock};
  std::shared_ptr<CloudConfigs> configs = std::make_shared<CloudConfigs>();
  std::shared_ptr<RateLimiter> limiter = std::make_shared<RateLimiter>(clock);
  // From outside in: trace, rewrite, rate limit, custom time-out, dynamic time-out, backend. The
  // trace layer is outermost, so it also logs requests that the limiter refuses.
  Service svc = TraceLayer(
      RewriteAndRateLimit(CustomTimeoutLayer(DynamicTimeoutLayer(inner.AsService(), clock), clock), configs, limiter),
      clock);
};

TEST(FetchTrace, EventsTable) {
  struct Case {
    std::string name;
    Answer answer;
    bool rate_limited = false;
    std::vector<std::string> want;  // prefixes of the events after "start request", in order
    std::string want_result;        // "status N" or the error text
  };
  // The two slow answers sit on either side of the limit: 500 ms to the first chunk logs nothing
  // extra, 501 ms does. The second chunk, "x", comes later still and must not be logged.
  Answer slow500 = Answer::Status(200);
  slow500.chunks = {{500ms, "12345"}, {2s, "x"}};
  Answer slow501 = Answer::Status(200);
  slow501.chunks = {{501ms, "12345"}, {2s, "x"}};
  Case cases[] = {
      {"503", Answer::Status(503), false,
       {"response received status=503 header={} body=None latency=0ns",
        "response failed classification=Status code: 503 Service Unavailable latency=0ns"},
       "status 503"},
      {"404", Answer::Status(404), false, {"response received status=404"}, "status 404"},
      {"rate limited", Answer::Status(200), true,
       {"response failed classification=Error: rate limit exceeded latency=0ns"}, "rate limit exceeded"},
      {"first chunk at 500 ms", slow500, false, {"response received status=200"}, "status 200"},
      {"first chunk at 501 ms", slow501, false,
       {"response received status=200", "recv first body chunk slow latency=501ms chunk=5"}, "status 200"},
  };
  for (auto& c : cases) {
    HostLog::Reset();
    TraceStack s;
    s.inner.Push(c.answer);
    Request r = Get("http://a.example/p");
    r.headers.Append("x-token", "secret", true);
    if (c.rate_limited) r.extensions.Insert(RateLimitRule{RateLimitRule::kByKey, "k", 60, 0});
    auto f = s.svc(std::move(r));
    // The results are ready at the first poll, before the clock moves, which is why the table
    // expects latency=0ns.
    auto got = PollFor(f, s.clock, 1ms, 10);
    ASSERT_TRUE(got.has_value()) << c.name;
    std::string result = got->ok() ? "status " + std::to_string(got->value().status) : got->error().text();
    EXPECT_EQ(result, c.want_result) << c.name;
    if (got->ok()) {
      auto& body = got->value().body;
      // Reads the body to its end so that a late first chunk gets logged. The cap stops a body
      // that does not end; the slow ones need about 2500 steps of 1 ms.
      for (int i = 0; i < 10000; ++i) {
        Frame fr = body.PollFrame(kNoWake);
        if (fr.kind == Frame::kEnd || fr.kind == Frame::kError) break;
        // Time moves only while the body is pending, so a chunk is seen at the exact millisecond
        // it is due.
        if (fr.kind == Frame::kPending) s.clock.Advance(1ms);
      }
    }
    auto starts = HostLog::With("start request");
    ASSERT_EQ(starts.size(), 1u) << c.name;
    EXPECT_EQ(starts[0],
              "start request host=Some(\"a.example\") method=GET idempotent=false follow_redirect=true priority=None "
              "header={\"x-token\": Sensitive} body=Some(0)")
        << c.name;
    std::vector<std::string> events;
    for (auto p : {"response ", "recv first"})
      for (auto& e : HostLog::With(p)) events.push_back(e);
    // Events were collected prefix by prefix, so both lists are sorted to pair them up: "recv",
    // then "response failed", then "response received". A row therefore fixes which events occur,
    // not their sequence.
    std::sort(events.begin(), events.end());
    std::vector<std::string> want = c.want;
    std::sort(want.begin(), want.end());
    ASSERT_EQ(events.size(), want.size()) << c.name;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(events[i].starts_with(want[i])) << c.name << ": " << events[i];
  }
}

// Trailing zeros of the fraction are dropped, and whole values print without a point. 599 has no
// known reason phrase and takes the placeholder text.
TEST(FetchTrace, DurationAndStatusForms) {
  EXPECT_EQ(DurationDebug(501ms), "501ms");
  EXPECT_EQ(DurationDebug(1500ms), "1.5s");
  EXPECT_EQ(DurationDebug(60s), "60s");
  EXPECT_EQ(DurationDebug(std::chrono::microseconds(1500)), "1.5ms");
  EXPECT_EQ(StatusDisplay(503), "503 Service Unavailable");
  EXPECT_EQ(StatusDisplay(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace fetch::stack_test
