// Shared pieces of the backend API client's tests: a fake gateway with a
// client pointed at it, and the drive core's log captured.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/io.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/proxy/apiclient/client.h"
#include "testing/fake_backend/fake_backend.h"

namespace orveldrive::apiclient::testutil {

using CaptureWriter = base::MemoryWriter;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { logs::SetOutput(log_); }
  void TearDown() override {
    logs::SetOutput(nullptr);
    backendreq::SetRoutingHeaders(std::nullopt);
  }

  // A client of the fake gateway; cfg.BaseURL is filled when empty.
  std::unique_ptr<Client> MakeClient(Config cfg = {}) {
    if (cfg.BaseURL.empty()) cfg.BaseURL = server_.BaseURL();
    if (!cfg.Clock) cfg.Clock = &clock_;
    return std::make_unique<Client>(std::move(cfg));
  }

  // The bodies the gateway received on path, as sent.
  std::vector<std::string> Bodies(std::string_view path) {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests(path)) out.push_back(r.body);
    return out;
  }

  std::shared_ptr<CaptureWriter> log_ = std::make_shared<CaptureWriter>();
  base::FakeClock clock_;
  fake_backend::Server server_;
};

inline const ErrorInfo* Info(const base::Error& err) {
  const Error* e = base::As<Error>(err);
  return e ? &e->info() : nullptr;
}

}  // namespace orveldrive::apiclient::testutil
