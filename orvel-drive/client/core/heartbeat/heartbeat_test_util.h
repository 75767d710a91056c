// Shared pieces of the heartbeat tests: the fake gateway with its heartbeat
// routes, the drive core's log captured, a request-window collector and a
// task scope standing in for the composition root's workers.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/io.h"
#include "orvel-drive/client/core/heartbeat/client.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "testing/fake_heartbeat/fake_heartbeat.h"

namespace orveldrive::heartbeat::testing {

// Tasks with one context, cancelled and joined by Stop.
class Scope {
 public:
  Scope() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~Scope() { Stop(); }
  GoFunc Go() {
    return [this](std::function<void(const base::Context&)> fn) {
      std::lock_guard lock(mu_);
      if (stopped_) return false;
      ++started_;
      threads_.emplace_back([ctx = ctx_, fn = std::move(fn)] { fn(ctx); });
      return true;
    };
  }
  int started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  void Stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      threads.swap(threads_);
    }
    cancel_();
    for (std::thread& t : threads) t.join();
  }

 private:
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  int started_ = 0;
  bool stopped_ = false;
};

// Batches handed to the commands callback.
class Batches {
 public:
  CommandsFunc Func() {
    return [this](const base::Context&, const std::vector<devicecommand::Command>& cmds) {
      std::lock_guard lock(mu_);
      got_.push_back(cmds);
      cv_.notify_all();
    };
  }
  // Waits (bounded generously) for n batches.
  std::vector<std::vector<devicecommand::Command>> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<devicecommand::Command>> got_;
};

class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override { logs::SetOutput(log_); }
  void TearDown() override {
    scope_.Stop();
    logs::SetOutput(nullptr);
  }
  std::unique_ptr<Client> MakeClient(ClientConfig cfg = {}) {
    if (cfg.BaseURL.empty()) cfg.BaseURL = server_.BaseURL();
    if (!cfg.Metrics) cfg.Metrics = &metrics_;
    if (!cfg.Commands) cfg.Commands = batches_.Func();
    if (!cfg.Go) cfg.Go = scope_.Go();
    return std::make_unique<Client>(std::move(cfg));
  }
  fake_backend::Server& backend() { return server_.backend(); }

  std::shared_ptr<base::MemoryWriter> log_ = std::make_shared<base::MemoryWriter>();
  windowmetrics::Collector metrics_;
  fake_heartbeat::Server server_;
  Batches batches_;
  Scope scope_;  // last: stopped first
};

}  // namespace orveldrive::heartbeat::testing
