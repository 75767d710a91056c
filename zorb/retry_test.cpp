/*
 * The retry loop is driven on a fake clock, and the tests judge it by the times at which attempts
 * start. Recorder supplies the work and notes those times, while a ClockPump runs beside the tests
 * that really sleep. The last test goes through a client and a scripted transport, so it also
 * covers the header that marks a retry.
 */
#include "zorb/retry.h"

#include <gtest/gtest.h>

#include "testing/fake_zorb_transport/scripted_transport.h"
#include "zorb/client.h"
#include "zorb/clock_pump_test.h"

namespace zorb {
namespace {

base::Error Retryable() {
  ZorbServerErrorFields f;
  f.info.status_code = 503;
  return base::MakeError<ZorbServerError>(std::move(f));
}

// Holds the clock by reference and collects one time per attempt; a fresh Recorder is needed for
// each Run, since numbering is checked against the times already stored.
struct Recorder {
  base::FakeClock& clock;
  std::vector<base::Time> at;
  // The returned function captures this, so the Recorder must outlive it; the error is copied in
  // and given back at every attempt.
  std::function<AttemptResult(int)> Work(base::Error err) {
    return [this, err](int attempt) {
      // Attempt numbers must start at 0 and rise by one: before attempt 2, two times are stored.
      EXPECT_EQ(attempt, int(at.size()));
      at.push_back(clock.Now());
      return AttemptResult{0, err};
    };
  }
  // Gives one gap fewer than there were attempts, and an empty list for a single attempt.
  std::vector<int64_t> GapsMs() const {
    std::vector<int64_t> out;
    for (size_t i = 1; i < at.size(); ++i)
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]).count());
    return out;
  }
};

TEST(Retryer, FourAttemptsWithDoublingWaits) {
  base::FakeClock clock;
  Retryer retry(&clock);
  Recorder rec{clock};
  base::Error last = Retryable();
  base::Error err;
  {
    // Run sleeps on the fake clock in this thread, so the pump has to exist before the call and
    // stay until it returns.
    ClockPump pump(clock);
    base::Context ctx = base::Context::Background();
    err = retry.Run(&ctx, rec.Work(last), StatusCodeClassifier());
  }
  EXPECT_EQ(err, last);
  EXPECT_EQ(rec.GapsMs(), (std::vector<int64_t>{100, 200, 400}));
}

// Both runs end at the classifier, before a wait is started, so no pump is needed.
TEST(Retryer, NoRetryWithoutErrorOrWhenTheClassifierSaysNo) {
  base::FakeClock clock;
  Retryer retry(&clock);
  Recorder ok{clock};
  EXPECT_TRUE(retry.Run(nullptr, ok.Work({}), StatusCodeClassifier()).ok());
  EXPECT_EQ(ok.at.size(), 1u);
  Recorder refused{clock};
  EXPECT_FALSE(retry.Run(nullptr, refused.Work(Retryable()), NoRetryClassifier()).ok());
  EXPECT_EQ(refused.at.size(), 1u);
}

TEST(Retryer, ServerWaitIsTakenWhenLongerAndCappedAtAMinute) {
  base::FakeClock clock;
  Retryer retry(&clock);
  std::vector<base::Time> at;
  auto work = [&](int attempt) {
    at.push_back(clock.Now());
    // Attempt 0 asks for 1 s, which beats the 100 ms step; later ones ask for far more than the
    // cap and get 60 s.
    return AttemptResult{attempt == 0 ? 1 : 1'000'000'000'000, Retryable()};
  };
  {
    ClockPump pump(clock);
    (void)retry.Run(nullptr, work, StatusCodeClassifier());
  }
  ASSERT_EQ(at.size(), 4u);
  EXPECT_EQ(at[1] - at[0], std::chrono::seconds(1));
  EXPECT_EQ(at[2] - at[1], std::chrono::seconds(60));
}

TEST(Retryer, DeadlineAllowsOnlyTheRetriesThatFit) {
  base::FakeClock clock;
  Retryer retry(&clock);
  Recorder rec{clock};
  // With 150 ms in all, the first retry fits at 100 ms. The second would start at 100 + 200 = 300
  // ms and is refused.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(150), clock);
  base::Error err;
  {
    ClockPump pump(clock, 1);  // the deadline's own timer stays pending
    err = retry.Run(&ctx, rec.Work(Retryable()), StatusCodeClassifier());
  }
  cancel();
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(rec.GapsMs(), (std::vector<int64_t>{100}));
}

TEST(Retryer, CancelledContextStopsBeforeTheNextSleep) {
  base::FakeClock clock;
  Retryer retry(&clock);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int attempts = 0;
  base::Error err = retry.Run(
      &ctx,
      [&, &cancel = cancel](int) {
        ++attempts;
        // Cancelled while the attempt is still running: its error is retryable, so it is the
        // context that ends the loop.
        cancel();
        return AttemptResult{0, Retryable()};
      },
      StatusCodeClassifier());
  EXPECT_EQ(attempts, 1);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(clock.PendingTimers(), 0u);  // no sleep was started
}

TEST(WorthToRetry, Cases) {
  base::FakeClock clock;
  EXPECT_TRUE(WorthToRetry(nullptr, std::chrono::seconds(1), clock));
  base::Context bg = base::Context::Background();
  EXPECT_TRUE(WorthToRetry(&bg, std::chrono::hours(1), clock));
  auto [ctx, cancel] = base::WithTimeout(bg, std::chrono::milliseconds(200), clock);
  EXPECT_TRUE(WorthToRetry(&ctx, std::chrono::milliseconds(200), clock));  // at the deadline: still yes
  EXPECT_FALSE(WorthToRetry(&ctx, std::chrono::milliseconds(201), clock));
  cancel();
  // The 200 ms deadline is still ahead on the clock and the wait is zero, so the refusal comes
  // from the cancellation.
  EXPECT_FALSE(WorthToRetry(&ctx, std::chrono::milliseconds(0), clock));
}

// The whole path: a client's request failing with a retryable status is
// sent four times, each retry marked, and the last error comes back.
TEST(Retryer, ClientRequestIsSentFourTimes) {
  base::FakeClock clock;
  auto transport = std::make_shared<fake_zorb_transport::ScriptedTransport>();
  // One answer more than the four sends expected, so a surplus fifth attempt would show up in the
  // counts below rather than run out of script.
  transport->PushN(fake_zorb_transport::ErrorAnswer(503, "ServiceUnavailable", "0001-00000002"), 5);
  std::vector<base::Time> at;
  transport->OnSend([&](const Request&) { at.push_back(clock.Now()); });
  auto client = NewClientV2("http://127.0.0.1:9000",
                            {WithRegion("zorb-local"), WithTransport(transport), WithClock(&clock),
                             WithCredentials(std::make_shared<StaticCredentials>(Credential{"ak", "sk", ""}))});
  ASSERT_TRUE(client.ok());
  RequestBuilder b = (*client)->NewBuilder("b-1", "k");
  // Starts as a plain error only because the result is assigned inside the pump's block and read
  // after it.
  base::Result<Response> resp = base::Error();
  {
    ClockPump pump(clock);
    resp = b.Send(base::Context::Background(), "GET", nullptr, [&](const base::Context& ctx, Request& req) {
      return (*client)->RoundTrip(ctx, req, 200);
    });
  }
  ASSERT_FALSE(resp.ok());
  auto* s = base::As<ZorbServerError>(resp.error());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->status_code(), 503);
  auto sent = transport->sent();
  ASSERT_EQ(sent.size(), 4u);
  for (int i = 1; i < 4; ++i)
    EXPECT_EQ(sent[i].header.Get("X-Sdk-Retry-Count"), "attempt=" + std::to_string(i) + "; max=3");
  ASSERT_EQ(at.size(), 4u);
  // 100 + 200 + 400 ms between the first send and the last.
  EXPECT_EQ(at[3] - at[0], std::chrono::milliseconds(700));
}

}  // namespace
}  // namespace zorb
