// The proxy's metric reporter: a bounded in-memory queue of request records
// and lifecycle events, sent to the backend in batches by one sender task
// (`Run`), best effort. Nothing is stored on disk.
//
// A partial batch waits until its oldest item is FlushInterval old; a full
// batch (BatchSize items) or a pending fallback count alone goes at once.
// When the queue is over Capacity the oldest items are dropped and counted;
// the counts travel with the next successful send. A failed send keeps its
// batch and pauses unforced sends for RetryInterval; FlushShutdown sends
// everything regardless of the pause.
//
// Thread safety: Report, ReportLifecycle and ReportChangeLogEventTimeFallback
// may be called from any task and never wait for a send. Sends run one at a
// time (lock order: the send lock, then the queue lock; the queue lock is
// never held during a send).
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <variant>

#include "base/clock.h"
#include "base/context.h"
#include "base/task.h"
#include "orvel-drive/client/proxy/metricreporter/types.h"

namespace orveldrive::metricreporter {

struct Config {
  int BatchSize = 100;                                      // at least 1 is used
  base::Duration FlushInterval = std::chrono::seconds(10);  // longest wait of a partial batch
  int Capacity = 10000;                                     // at least 1 is used
  base::Duration RetryInterval = std::chrono::seconds(10);  // pause after a failed send
};

class Reporter final : public Sink {
 public:
  // sender may be null: the reporter then queues (up to Capacity) and never
  // sends. sender and clock must outlive the reporter.
  Reporter(Sender* sender, Config cfg, base::Clock& clock = base::SystemClock());
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  void Report(const Record& record) override;
  void ReportLifecycle(const LifecycleEvent& event);
  // Counts one change event whose time came from the local clock.
  void ReportChangeLogEventTimeFallback();

  // The sender loop; returns when ctx is cancelled (nothing is flushed
  // then), at once without a sender.
  void Run(const base::Context& ctx);
  // Sends everything queued, batch after batch, ignoring the pause; the
  // first failed send's error. ctx bounds the sends.
  base::Error FlushShutdown(const base::Context& ctx);

 private:
  struct QueuedItem {
    uint64_t id = 0;
    base::Time enqueued_at;
    std::variant<Record, LifecycleEvent> item;
  };

  void Enqueue(std::variant<Record, LifecycleEvent> item);
  // (delay, armed): how long Run may sleep before something is due.
  std::pair<base::Duration, bool> NextDelay(base::Time now);
  bool Ready(base::Time now);
  base::Error SendOne(const base::Context& ctx, bool forced);

  Sender* const sender_;
  const Config cfg_;
  base::Clock& clock_;

  std::mutex send_mu_;  // makes sends one at a time; taken before mu_

  std::mutex mu_;
  std::deque<QueuedItem> queue_;
  uint64_t next_id_ = 0;
  int64_t dropped_ = 0;
  int64_t lifecycle_dropped_ = 0;
  int64_t change_log_event_time_fallback_count_ = 0;
  std::optional<base::Time> retry_at_;  // no unforced send before it

  base::WakeSignal wake_;
};

}  // namespace orveldrive::metricreporter
