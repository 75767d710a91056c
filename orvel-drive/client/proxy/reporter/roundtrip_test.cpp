// The reporter over the real backend API client and the fake gateway: the
// change report's body as the gateway receives it, and a partial rejection
// travelling back through the client into the reporter's retry.
#include <gtest/gtest.h>

#include "base/json.h"
#include "orvel-drive/client/proxy/apiclient/apiclient_test_util.h"
#include "orvel-drive/client/proxy/reporter/reporter.h"

namespace orveldrive::reporter {
namespace {

namespace fb = fake_backend;

class RoundTripTest : public apiclient::testutil::ClientTest {};

TEST_F(RoundTripTest, PartialFailureIsRetriedByTheNextFlush) {
  // The two caller ids come back as user_id and account_id at the end of the expected body.
  std::shared_ptr<apiclient::Client> client = MakeClient(apiclient::Config{.CallerUserID = 5, .CallerAccountID = 9});
  Reporter r(SenderFromClient(client), Config{}, &clock_);
  const base::Context bg = base::Context::Background();
  for (int i = 0; i < 3; ++i) {
    ChangeEvent e;
    e.ObjectKey = "t/42/f" + std::to_string(i);
    e.EventType = apiclient::kEventObjectWritten;
    // Explicit times above zero keep the reporter's clock out of the body, which is compared as
    // text below.
    e.EventTimeMs = 1700000000000 + i;
    e.VolumeID = 42;
    e.RequestID = "req-" + std::to_string(i);
    e.SourceDeviceID = "d1";
    e.VolumePrefix = "t/42/";
    r.Report(bg, e);
  }
  // The gateway refuses position 1, f1, in the next report; the first flush therefore leaves one
  // event queued and the second sends it alone.
  server_.proxy().FailNextChangeEvents({1});
  r.Flush(bg);
  EXPECT_EQ(r.QueueLen(), 1);
  r.Flush(bg);
  EXPECT_EQ(r.QueueLen(), 0);
  auto bodies = Bodies(fb::kChangeReportPath);
  ASSERT_EQ(bodies.size(), 2u);
  // OriginKey and OriginVolumeID were left unset and have no place in the expected body.
  EXPECT_EQ(bodies[1],
            R"({"events":[{"objectKey":"t/42/f1","eventType":1,"eventTimeMs":1700000000001,"volumeId":42,)"
            R"("requestId":"req-1","sourceDeviceId":"d1","volumePrefix":"t/42/"}],"user_id":5,"account_id":9})");
  auto first = base::ParseJSON(bodies[0]);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)["events"].size(), 3u);

  // One refusal is set up for two calls: the first is rejected and, as nothing was queued for a
  // retry, the same event has to be passed again to succeed.
  server_.proxy().FailNextChangeEvents({0});
  ChangeEvent rename;
  rename.ObjectKey = "t/42/g";
  rename.OriginKey = "t/42/f0";
  rename.OriginVolumeID = 42;
  rename.EventType = apiclient::kEventRenamed;
  rename.EventTimeMs = 5;
  rename.VolumeID = 42;
  EXPECT_EQ(r.ReportConfirmed(bg, rename).text(), "change-log rejected indexes [0]");
  EXPECT_FALSE(r.ReportConfirmed(bg, rename));
}

}  // namespace
}  // namespace orveldrive::reporter
