// The change reporter: tells the backend about every object write the
// proxy completed, so that the change feed learns of writes made here.
//
// Ordinary events (Report) are queued in memory and sent in batches by one
// send loop (Run): at once when BatchSize are queued, else once the oldest
// is FlushInterval old. A batch that fails wholly or partly goes back to
// the front of the queue (only its rejected events, in order) and blocks
// the loop; only a flush (Flush, FlushShutdown) sends while blocked, and a
// flush that ends without a failed batch opens the reporter again. An event
// whose writer must know the outcome goes through ReportConfirmed, on the
// writer's own task, outside the queue.
//
// Thread safety: Report, ReportConfirmed, UpdateConfig and QueueLen may be
// called from any task; Report never waits for the network. Lock order:
// the send lock, then the queue lock. The queue lock is never held during
// a request; the send lock is, so batch sends, flushes and confirmed sends
// never overlap and run in the order they obtain it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task.h"
#include "orvel-drive/client/proxy/apiclient/types.h"

namespace orveldrive::apiclient {
class Client;
}
namespace orveldrive::metricreporter {
class Reporter;
}

namespace orveldrive::reporter {

using apiclient::ChangeEvent;

// Sends one change report; answers the positions the backend refused.
class EventSender {
 public:
  virtual ~EventSender() = default;
  virtual base::Result<std::vector<int32_t>> ReportChangeEvents(const base::Context& ctx,
                                                                const std::vector<ChangeEvent>& events) = 0;
};
std::shared_ptr<EventSender> SenderFromClient(std::shared_ptr<apiclient::Client> client);

// Counts events whose time had to be filled in locally.
class FallbackMetricSink {
 public:
  virtual ~FallbackMetricSink() = default;
  virtual void ReportChangeLogEventTimeFallback() = 0;
};
std::shared_ptr<FallbackMetricSink> SinkFromMetricReporter(std::shared_ptr<metricreporter::Reporter> metrics);

struct Config {
  int BatchSize = 100;                                    // 0 or less: 100
  base::Duration FlushInterval = base::milliseconds(100);  // 0 or less: 100 ms
  std::shared_ptr<FallbackMetricSink> MetricSink;          // may be null
};

class Reporter {
 public:
  // clock: null for the system clock.
  Reporter(std::shared_ptr<EventSender> sender, Config cfg, base::Clock* clock = nullptr);
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Queues one event; never fails and never waits for the network.
  void Report(const base::Context& ctx, ChangeEvent event);
  // Sends one event at once: nil when the backend took it, the request's
  // error unchanged, or "change-log rejected indexes [..]".
  base::Error ReportConfirmed(const base::Context& ctx, ChangeEvent event);
  // Replaces the batch size and the flush interval (not the metric sink).
  void UpdateConfig(Config cfg);
  // The send loop; returns when ctx ends, never sending after that.
  void Run(const base::Context& ctx);
  // Send everything queued when called, in batches ("periodic", "shutdown").
  void Flush(const base::Context& ctx);
  void FlushShutdown(const base::Context& ctx);
  int QueueLen() const;

 private:
  struct Queued {
    ChangeEvent event;
    base::Time queued_at;
  };
  enum class Next { kWaitSignal, kSendNow, kWaitUpTo };

  Next NextWait(base::Duration* wait);
  void SendReady(const base::Context& ctx);
  void FlushSnapshot(const base::Context& ctx, std::string_view trigger);
  std::vector<Queued> TakeLocked(size_t limit);
  std::vector<Queued> Take(size_t limit);
  bool SendBatch(const base::Context& ctx, std::string_view trigger, std::vector<Queued> batch);
  size_t PrependFailed(std::vector<Queued> events);
  ChangeEvent NormalizeEventTime(ChangeEvent event);

  const std::shared_ptr<EventSender> sender_;
  base::Clock& clock_;
  std::shared_ptr<FallbackMetricSink> metric_;

  std::mutex send_mu_;  // before mu_; held for the length of a request
  mutable std::mutex mu_;
  std::deque<Queued> queue_;
  bool retry_blocked_ = false;
  Config config_;
  base::WakeSignal wake_;
};

}  // namespace orveldrive::reporter
