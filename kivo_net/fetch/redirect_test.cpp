/*
 * Runs RedirectLayer over RetryLayer against a scripted inner service and checks both the outcome
 * and the requests that reached the script. The table test pushes a list of answers per case,
 * sends one request, then compares the status or error text, the number of calls and, where given,
 * the details of each received request. A second test calls ShouldRetry directly to cover the
 * process-wide list of internal codes.
 */
#include "kivo_net/fetch/redirect.h"

#include <gtest/gtest.h>

#include <functional>

#include "kivo_net/engine/error.h"
#include "testing/fake_fetch/scripted_service.h"

namespace fetch {
namespace {

using testing_fake_fetch::Answer;
using testing_fake_fetch::Received;
using testing_fake_fetch::ScriptedService;
namespace eng = kivo_net::engine;

// Yields one data frame and then the end. Wrapped as a stream without a known length, it stands
// for a body that cannot be sent twice.
class OneChunk : public BodySource {
 public:
  Frame Poll(const Waker&) override {
    if (done_) return Frame::End();
    done_ = true;
    return Frame::Data("streamed");
  }

 private:
  bool done_ = false;
};

// The body "moved" lets a case tell a redirect delivered as final from the answer after it.
Answer Redirect(uint16_t status, std::string location) {
  return Answer::Status(status, {{"Location", std::move(location)}}, "moved");
}

TEST(FetchRedirectRetry, Table) {
  // The rows below fill these fields by position, so a new field or a changed order affects each
  // row.
  struct Case {
    std::string name;
    std::string method = "GET";
    bool streamed = false;
    std::function<void(Request&)> setup;
    std::vector<Answer> script;
    uint16_t want_status = 0;  // 0: an error
    std::string want;           // the error text, or the final body
    size_t want_calls;
    std::function<void(const std::vector<Received>&)> check;
  };
  std::vector<Answer> ten, eleven;
  for (int i = 0; i < 10; ++i) ten.push_back(Redirect(302, "/hop" + std::to_string(i)));
  // Copied before the closing 200 is added to ten, so that the eleventh redirect directly follows
  // the first ten.
  eleven = ten;
  eleven.push_back(Redirect(302, "/hop10"));
  ten.push_back(Answer::Status(200, {}, "done"));
  eleven.push_back(Answer::Status(200, {}, "done"));
  // X-Other is the control: it must survive the hop that strips the three credentials.
  auto auth = [](Request& r) {
    r.headers.Append("Authorization", "a");
    r.headers.Append("Cookie", "c");
    r.headers.Append("Proxy-Authorization", "p");
    r.headers.Append("X-Other", "o");
  };
  // Calls are counted as requests that reach the script, redirects and retries alike. Ten
  // redirects plus the final 200 make 11; with eleven redirects the eleventh response raises the
  // error, so the count is again 11 and the 200 is left unused. The three code 7 failures carry
  // internal codes -1, -2 and -3, so the expected text shows that the last error is returned and
  // not the first.
  Case cases[] = {
      {"10 redirects pass", "GET", false, nullptr, ten, 200, "done", 11,
       [](const std::vector<Received>& rx) { EXPECT_EQ(rx.back().head.url.buffer(), "http://a.example/hop9"); }},
      {"11 redirects fail", "GET", false, nullptr, eleven, 0, "Too many redirect", 11, nullptr},
      {"302 turns POST into GET without body", "POST", false, nullptr,
       {Redirect(302, "/next"), Answer::Status(200, {}, "ok")}, 200, "ok", 2,
       [](const std::vector<Received>& rx) {
         // Shows that the payload did go out once, so the empty second body comes from the
         // redirect.
         EXPECT_EQ(rx[0].body, "payload");
         EXPECT_EQ(rx[1].head.method, "GET");
         EXPECT_EQ(rx[1].body, "");
       }},
      {"307 keeps POST and body", "POST", false, nullptr,
       {Redirect(307, "/next"), Answer::Status(200, {}, "ok")}, 200, "ok", 2,
       [](const std::vector<Received>& rx) {
         EXPECT_EQ(rx[1].head.method, "POST");
         EXPECT_EQ(rx[1].body, "payload");
       }},
      {"303 sends GET without body", "PUT", false, nullptr,
       {Redirect(303, "http://a.example/see"), Answer::Status(200, {}, "ok")}, 200, "ok", 2,
       [](const std::vector<Received>& rx) { EXPECT_EQ(rx[1].head.method, "GET"); EXPECT_EQ(rx[1].body, ""); }},
      {"307 with a streamed body is final", "POST", true, nullptr, {Redirect(307, "/next")}, 307, "moved", 1, nullptr},
      {"no follow delivers the first 301 with its body", "GET", false,
       [](Request& r) { r.extensions.Insert(NoFollowRedirect{}); }, {Redirect(301, "/next")}, 301, "moved", 1, nullptr},
      {"Location missing or unresolvable is final", "GET", false, nullptr,
       {Answer::Status(302, {{"Location", "http://[bad"}}, "x")}, 302, "x", 1, nullptr},
      {"cross origin drops credentials", "GET", false, auth,
       {Redirect(302, "https://b.example/"), Redirect(302, "http://a.example/back"), Answer::Status(200, {}, "ok")}, 200,
       "ok", 3,
       [](const std::vector<Received>& rx) {
         // Confirms that the first request carried the credentials; otherwise their absence later
         // would prove nothing.
         EXPECT_TRUE(rx[0].head.headers.Contains("authorization"));
         // Request 1 goes to b.example and request 2 back to a.example. Both must lack the
         // credentials, because they are dropped for the rest of the chain.
         for (size_t i : {1, 2}) {
           for (auto h : {"authorization", "cookie", "proxy-authorization"})
             EXPECT_FALSE(rx[i].head.headers.Contains(h)) << i << h;
           EXPECT_TRUE(rx[i].head.headers.Contains("x-other"));
         }
       }},
      {"Location with text after a bracketed host is final", "GET", false,
       [&](Request& r) {
         // The Location repeats this bracketed host in front of an @ and names b.example after it.
         // The expected result is the 302 itself after a single call, with the second answer
         // unused.
         r.url = boost::urls::url("http://[::1]/start");
         auth(r);
       },
       {Redirect(302, "http://[::1]@b.example/"), Answer::Status(200, {}, "ok")}, 302, "moved", 1, nullptr},
      {"same origin keeps credentials", "GET", false, auth,
       {Redirect(302, "http://a.example:80/other"), Answer::Status(200, {}, "ok")}, 200, "ok", 2,
       [](const std::vector<Received>& rx) {
         // The Location spells out port 80, which equals the default of the http start URL, so the
         // origin is unchanged.
         for (auto h : {"authorization", "cookie", "proxy-authorization"}) EXPECT_TRUE(rx[1].head.headers.Contains(h)) << h;
       }},
      {"later hops carry the first request's extensions", "GET", false,
       [](Request& r) { r.extensions.Insert(RetryLimit{7}); }, {Redirect(302, "/x"), Answer::Status(200, {}, "ok")}, 200,
       "ok", 2, [](const std::vector<Received>& rx) { ASSERT_TRUE(rx[1].head.extensions.Get<RetryLimit>()); EXPECT_EQ(rx[1].head.extensions.Get<RetryLimit>()->count, 7u); }},
      {"code 1 twice then success", "GET", false, nullptr,
       {Answer::Fail(eng::FailedError(1, -105, std::nullopt)), Answer::Fail(eng::FailedError(1, -105, std::nullopt)),
        Answer::Status(200, {}, "ok")},
       200, "ok", 3, nullptr},
      {"code 7 three times gives the third error", "GET", false, nullptr,
       {Answer::Fail(eng::FailedError(7, -1, std::nullopt)), Answer::Fail(eng::FailedError(7, -2, std::nullopt)),
        Answer::Fail(eng::FailedError(7, -3, std::nullopt)), Answer::Status(200)},
       0, "Cronet Error: code=7 / internal_code=-3", 3, nullptr},
      {"streamed body is sent once", "PUT", true, nullptr,
       {Answer::Fail(eng::FailedError(1, -105, std::nullopt)), Answer::Status(200)}, 0,
       "Cronet Error: code=1 / internal_code=-105", 1, nullptr},
      {"other engine codes are not retried", "GET", false, nullptr,
       {Answer::Fail(eng::FailedError(11, -7, std::nullopt)), Answer::Status(200)}, 0,
       "Cronet Error: code=11 / internal_code=-7", 1, nullptr},
      {"500 is a response", "GET", false, nullptr, {Answer::Status(500, {}, "boom"), Answer::Status(200)}, 500, "boom", 1,
       nullptr},
      {"Msg is not retried", "GET", false, nullptr, {Answer::Fail(eng::MsgError("m")), Answer::Status(200)}, 0,
       "Custom Error: m", 1, nullptr},
      {"Idempotent retries any error", "GET", false, [](Request& r) { r.extensions.Insert(Idempotent{}); },
       {Answer::Fail(eng::MsgError("m")), Answer::Status(200, {}, "ok")}, 200, "ok", 2, nullptr},
      {"RetryLimit 0 with Idempotent sends once", "GET", false,
       [](Request& r) {
         // Idempotent alone would allow a retry after any error; the limit of 0 has to win.
         r.extensions.Insert(Idempotent{});
         r.extensions.Insert(RetryLimit{0});
       },
       {Answer::Fail(eng::FailedError(1, -105, std::nullopt)), Answer::Status(200)}, 0,
       "Cronet Error: code=1 / internal_code=-105", 1, nullptr},
  };
  for (auto& c : cases) {
    base::FakeClock clock;
    ScriptedService inner(clock);
    for (auto& a : c.script) inner.Push(a);
    // The same nesting as described for the stack: the redirect layer is outside, so each hop
    // passes through the retry layer afresh.
    Service svc = RedirectLayer(RetryLayer(inner.AsService()));
    Request r;
    r.method = c.method;
    r.url = boost::urls::url("http://a.example/start");
    // The streamed flag is looked at first, so a streamed case ignores the method here. Otherwise
    // GET is sent empty and other methods carry "payload".
    r.body = c.streamed ? Body::WrapStream(std::make_unique<OneChunk>(), false, 0)
                        : (c.method == "GET" ? Body::Empty() : Body::Full("payload"));
    // Runs after the defaults are set, which lets a case replace the URL as well as add headers or
    // extensions.
    if (c.setup) c.setup(r);
    auto f = svc(std::move(r));
    auto got = testing_fake_fetch::BlockOn(f);
    if (c.want_status == 0) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().text(), c.want) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->status, c.want_status) << c.name;
      auto body = testing_fake_fetch::ReadAll(got->body);
      // A body that fails to read is compared as an empty string, so it fails each case that
      // expects text.
      EXPECT_EQ(body.value_or(""), c.want) << c.name;
    }
    auto rx = inner.received();
    EXPECT_EQ(rx.size(), c.want_calls) << c.name;
    // The checks index into rx, so they run only when the expected number of requests arrived.
    if (c.check && rx.size() == c.want_calls) {
      SCOPED_TRACE(c.name);
      c.check(rx);
    }
  }
}

TEST(FetchRedirectRetry, InternalCodeListAllowsRetry) {
  // Code 11 is not among the codes retried by default, so only the list of internal codes can
  // change the answer.
  auto err = eng::FailedError(11, -321, std::nullopt);
  Request r;
  r.url = boost::urls::url("http://a/");
  EXPECT_FALSE(ShouldRetry(r, err, 0));
  {
    // The inner scope releases the exclusive lock before ShouldRetry takes the same mutex as a
    // shared lock; holding it across that call would block the test.
    std::unique_lock lock(RetryInternalCode().mu);
    RetryInternalCode().codes = {-321};
  }
  EXPECT_TRUE(ShouldRetry(r, err, 0));
  // A listed code does not lift the limit: after 2 retries the answer is no again.
  EXPECT_FALSE(ShouldRetry(r, err, 2));
  // The list outlives this test, so it is emptied again to keep -321 from affecting others in the
  // same process.
  std::unique_lock lock(RetryInternalCode().mu);
  RetryInternalCode().codes.clear();
}

}  // namespace
}  // namespace fetch
