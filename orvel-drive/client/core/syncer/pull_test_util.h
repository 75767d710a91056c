// Shared pieces of the change-feed and pull-stage tests: the fake gateway,
// the drive core's log captured, and a change-feed client pointed at the
// gateway.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "orvel-drive/client/core/syncer/pull_client.h"
#include "orvel-drive/client/core/syncer/syncer_test_util.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "testing/fake_backend/fake_backend.h"

namespace orveldrive::syncer::testing {

class FeedTest : public ::testing::Test {
 protected:
  void SetUp() override { logs::SetOutput(log_); }
  void TearDown() override { logs::SetOutput(nullptr); }

  std::unique_ptr<HTTPPullClient> MakeClient(HTTPPullClientConfig cfg = {}) {
    if (cfg.BaseURL.empty()) cfg.BaseURL = server_.BaseURL();
    return std::make_unique<HTTPPullClient>(std::move(cfg));
  }
  fake_backend::ChangeFeedRoutes& feed() { return server_.changefeed(); }

  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  fake_backend::Server server_;
};

}  // namespace orveldrive::syncer::testing
