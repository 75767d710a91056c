// The remote operations service behind a real dispatcher, with a recording
// shell executor, a recording sender and a capturing logger.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/dispatch/dispatch.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/jsonrpc/jsonrpc.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/logging/logging.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/operations/operations.h"

namespace orveldaemon::operations::testsupport {

class RecordingExecutor final : public ShellExecutor {
 public:
  shellexec::ExecResult Exec(const base::Context&, const shellexec::ExecRequest& req) override {
    std::lock_guard lock(mu);
    requests.push_back(req);
    return answer;
  }
  std::mutex mu;
  std::vector<shellexec::ExecRequest> requests;
  shellexec::ExecResult answer{"0", "", "", "", "", "", {}};
};

class LastSender final : public dispatch::Sender {
 public:
  base::Error Send(const base::Context&, const dispatch::Message& msg) override {
    std::lock_guard lock(mu);
    last = msg;
    return {};
  }
  dispatch::Message Take() {
    std::lock_guard lock(mu);
    return std::exchange(last, {});
  }
  std::mutex mu;
  dispatch::Message last;
};

class CapturingLogger final : public logging::Logger {
 public:
  void Log(std::string_view level, std::string_view msg, const nlohmann::json& fields) override {
    std::lock_guard lock(mu);
    records.push_back({std::string(level), std::string(msg), fields});
  }
  struct Record {
    std::string level, msg;
    nlohmann::json fields;
  };
  std::vector<Record> Take() {
    std::lock_guard lock(mu);
    return std::exchange(records, {});
  }
  std::mutex mu;
  std::vector<Record> records;
};

inline constexpr const char* kDeviceID = "dev-1";

class ServiceFixture : public ::testing::Test {
 protected:
  void Build(ServiceConfig cfg) {
    logger_ = std::make_shared<CapturingLogger>();
    logging::SetDefaultLogger(logger_);
    sender_ = std::make_shared<LastSender>();
    dispatcher_ = std::make_unique<dispatch::Dispatcher>();
    dispatcher_->SetSender(sender_);
    dispatcher_->SetTargetDeviceValidator(std::make_shared<dispatch::TargetDeviceValidator>(kDeviceID));
    auto service = NewWithShellExecutor(std::move(cfg));
    ASSERT_TRUE(service.ok()) << service.error().text();
    ASSERT_TRUE(Register(*service, dispatcher_.get()).ok());
  }
  void TearDown() override { logging::SetDefaultLogger(nullptr); }

  // The whole response to one request, as JSON; params is JSON text or
  // empty for none.
  nlohmann::json Call(const std::string& method, const std::string& params,
                      const base::Context& ctx = base::Context::Background()) {
    std::string text = R"({"jsonrpc":"2.0","id":7,"method":")" + method + "\"";
    if (!params.empty()) text += ",\"params\":" + params;
    text += "}";
    auto msg = jsonrpc::DecodeMessage(text);
    EXPECT_TRUE(msg.ok()) << text;
    if (!msg.ok()) return nullptr;
    dispatcher_->HandleFrame(ctx, *msg);
    auto parsed = base::ParseJSON(jsonrpc::Encode(sender_->Take()));
    return parsed.ok() ? *parsed : nlohmann::json();
  }

  std::shared_ptr<CapturingLogger> logger_;
  std::shared_ptr<LastSender> sender_;
  std::unique_ptr<dispatch::Dispatcher> dispatcher_;
};

}  // namespace orveldaemon::operations::testsupport
