// Helpers of the watcher tests: a scripted event source, an in-memory
// queue, a log capture, a ledger read back with the sqlite3 program, and a
// harness that runs the watcher's loop on its own thread.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <deque>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "orvel-drive/client/core/watcher/watcher.h"
#include "orvel-drive/client/internal/logs/logs.h"

namespace orveldrive::watcher::testutil {

using namespace std::chrono_literals;

// Polls cond until it holds or 60 s passed; every wait in these tests is
// bounded by it, so a missing event fails a test instead of hanging it. The
// bound is only a backstop: a loaded machine running sanitizer builds can
// take seconds for a hundred flushed single-row transactions.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A source the test feeds by hand.
class FakeSource final : public EventSource {
 public:
  struct State {
    std::mutex mu;
    std::deque<NormalizedEvent> events;
    std::deque<base::Error> errors;
    bool overflow_signal = false;
    std::deque<std::pair<std::vector<NormalizedEvent>, bool>> overflow_batches;
    std::vector<std::string> added;
    bool started = false;
    int closes = 0;
    bool descendants = true;
    base::WakeSignal arrivals;
  };
  explicit FakeSource(std::shared_ptr<State> s) : s_(std::move(s)) {}

  base::Error AddRecursive(const std::string& path) override {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->added.push_back(path);
    return {};
  }
  base::Error Close() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    ++s_->closes;
    return {};
  }
  bool DeliversDescendantEvents() const override { return s_->descendants; }
  base::Error Start() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->started = true;
    return {};
  }
  std::optional<NormalizedEvent> TakeEvent() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->events.empty()) return std::nullopt;
    NormalizedEvent ev = s_->events.front();
    s_->events.pop_front();
    return ev;
  }
  base::Error TakeError() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->errors.empty()) return {};
    base::Error err = s_->errors.front();
    s_->errors.pop_front();
    return err;
  }
  bool TakeOverflowSignal() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    return std::exchange(s_->overflow_signal, false);
  }
  base::WakeSignal Arrivals() override { return s_->arrivals; }
  std::pair<std::vector<NormalizedEvent>, bool> TakeOverflowEvents() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->overflow_batches.empty()) return {{}, false};
    auto b = s_->overflow_batches.front();
    s_->overflow_batches.pop_front();
    if (!s_->overflow_batches.empty()) s_->overflow_signal = true;
    return b;
  }

 private:
  std::shared_ptr<State> s_;
};

// Rows kept in memory; optionally without the batch operation, and with
// chosen batch calls failing.
class MemoryQueue : public BatchScanQueue {
 public:
  base::Result<int64_t> Enqueue(const model::PendingScan& scan) override {
    std::lock_guard<std::mutex> lock(mu_);
    rows_.push_back(scan);
    return static_cast<int64_t>(rows_.size());
  }
  base::Error EnqueueBatch(const std::vector<model::PendingScan>& scans) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++batch_calls_;
    if (fail_batch_ && fail_batch_(batch_calls_)) return base::NewError("queue: batch refused");
    batches_.push_back(scans.size());
    rows_.insert(rows_.end(), scans.begin(), scans.end());
    return {};
  }
  std::vector<model::PendingScan> Rows() {
    std::lock_guard<std::mutex> lock(mu_);
    return rows_;
  }
  std::vector<size_t> Batches() {
    std::lock_guard<std::mutex> lock(mu_);
    return batches_;
  }
  // The rows of path (paths as the rows carry them).
  std::vector<model::PendingScan> RowsOf(const std::string& path) {
    std::vector<model::PendingScan> out;
    for (auto& r : Rows()) {
      if (r.LocalPath == path) out.push_back(r);
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    rows_.clear();
    batches_.clear();
    batch_calls_ = 0;
  }
  void FailBatch(std::function<bool(int call)> f) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_batch_ = std::move(f);
  }

 private:
  std::mutex mu_;
  std::vector<model::PendingScan> rows_;
  std::vector<size_t> batches_;
  int batch_calls_ = 0;
  std::function<bool(int)> fail_batch_;
};

// The same rows without the batch operation.
class SingleQueue final : public ScanQueue {
 public:
  base::Result<int64_t> Enqueue(const model::PendingScan& scan) override { return inner.Enqueue(scan); }
  MemoryQueue inner;
};

class LogCapture : public base::Writer {
 public:
  LogCapture() = default;
  base::Error Write(std::string_view p) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_ += p;
    return {};
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  // How many lines carry msg (as the logger quotes it).
  int Count(std::string_view msg) {
    std::string needle = "msg=" + base::Quote(msg);
    std::string text = Text();
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  bool Has(std::string_view fragment) { return Text().find(fragment) != std::string::npos; }

 private:
  std::mutex mu_;
  std::string text_;
};

// Installs a LogCapture for one test.
class ScopedLogCapture {
 public:
  ScopedLogCapture() : capture_(std::make_shared<LogCapture>()) { logs::SetOutput(capture_); }
  ~ScopedLogCapture() { logs::SetOutput(std::shared_ptr<base::Writer>(&base::StderrWriter(), [](base::Writer*) {})); }
  LogCapture& operator*() { return *capture_; }
  LogCapture* operator->() { return capture_.get(); }

 private:
  std::shared_ptr<LogCapture> capture_;
};

// Runs Watcher::Run on a thread of its own until Stop.
class RunHarness {
 public:
  explicit RunHarness(Watcher& w) : w_(w) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    thread_ = std::thread([this] {
      base::Error err = w_.Run(ctx_);
      std::lock_guard<std::mutex> lock(mu_);
      err_ = err;
      done_ = true;
    });
  }
  ~RunHarness() { Stop(); }
  // Cancels the run and returns its error.
  base::Error Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return Result();
  }
  bool Done() {
    std::lock_guard<std::mutex> lock(mu_);
    return done_;
  }
  base::Error Result() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }
  base::Error WaitDone() {
    EXPECT_TRUE(Eventually([&] { return Done(); }));
    if (thread_.joinable()) thread_.join();
    return Result();
  }

 private:
  Watcher& w_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  bool done_ = false;
  base::Error err_;
};

// Rows of the pending_scans table as the sqlite3 program reads them.
inline base::json ReadScansWithCLI(const std::string& db_path, const std::string& where = "1") {
  std::string cmd = "sqlite3 -json " + base::Quote(db_path) +
                    " \"SELECT local_path, logical_path_hint, recursive, event_mask, reason, status, first_seen_at, "
                    "last_seen_at, scan_after_at FROM pending_scans WHERE " +
                    where + " ORDER BY local_path\" 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return base::json::array();
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << out;
  if (base::TrimSpace(out).empty()) return base::json::array();
  auto v = base::ParseJSON(out);
  EXPECT_TRUE(v.ok()) << out;
  return v.ok() ? *v : base::json::array();
}

inline void WriteFile(const std::string& path, const std::string& text = "x") {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// A watcher over the real inotify source on a fresh temporary root; its
// own timing runs on a fake clock that the tests move on while they wait
// for rows.
class LiveWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvel-live-XXXXXX";
    base_ = std::filesystem::canonical(mkdtemp(tmpl)).string();
    root_ = base_ + "/root";
    outside_ = base_ + "/outside";
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(outside_);
  }
  void TearDown() override {
    run_.reset();
    w_.reset();
    std::filesystem::remove_all(base_);
  }

  void Build(Config cfg, ScanQueue& queue, std::optional<platform::fswatch::Options> options = std::nullopt) {
    cfg.VolumeID = "vol";
    if (cfg.Root.empty()) cfg.Root = root_;
    if (options) {
      auto src = NewEventSource(Watcher::ResolvedRoot(cfg.Root), *options);
      ASSERT_TRUE(src.ok()) << src.error().text();
      w_ = Watcher::NewWithSource(cfg, queue, &clock_, std::move(*src));
    } else {
      auto w = Watcher::New(cfg, queue, &clock_);
      ASSERT_TRUE(w.ok()) << w.error().text();
      w_ = std::move(*w);
    }
    w_->SetOnDestructiveEvent([this] { ++destructive_; });
  }
  // Runs the loop and waits until the root is watched.
  void Start() {
    run_ = std::make_unique<RunHarness>(*w_);
    ASSERT_TRUE(Eventually([&] { return run_->Done() || clock_.PendingTimers() >= 1; }));
  }
  // Moves the fake clock on (flushes, debounce) until cond holds.
  bool PumpUntil(const std::function<bool()>& cond) {
    return Eventually([&] {
      clock_.Advance(std::chrono::milliseconds(600));
      return cond();
    });
  }

  std::string base_, root_, outside_;
  base::FakeClock clock_;
  std::unique_ptr<Watcher> w_;
  std::unique_ptr<RunHarness> run_;
  std::atomic<int> destructive_{0};
};

}  // namespace orveldrive::watcher::testutil
