// Shared pieces of the change-feed and pull-stage tests: the drive core's
// log captured, and a change-feed client pointed at the fake gateway.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/io.h"
#include "orvel-drive/client/core/syncer/pull_client.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "testing/fake_backend/fake_backend.h"

namespace orveldrive::syncer::testutil {

class LogCapture final : public base::Writer {
 public:
  base::Error Write(std::string_view p) override {
    std::lock_guard lock(mu_);
    text_.append(p);
    return {};
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  size_t Count(std::string_view needle) {
    std::string t = Text();
    size_t n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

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

}  // namespace orveldrive::syncer::testutil
