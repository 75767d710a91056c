/*
 * Producers append to the queue under mu_ and wake Run, which sleeps for NextDelay and sends while
 * Ready agrees. SendOne copies a batch and the counters under mu_, releases it for the call, and
 * afterwards removes only what that call carried. FlushShutdown goes through the same SendOne,
 * with forced set.
 */
#include "orvel-drive/client/proxy/metricreporter/reporter.h"

#include <algorithm>

namespace orveldrive::metricreporter {

// With a batch size of 0 a send would take no items, and FlushShutdown would never see the queue
// empty.
Reporter::Reporter(Sender* sender, Config cfg, base::Clock& clock)
    : sender_(sender),
      cfg_{std::max(1, cfg.BatchSize), cfg.FlushInterval, std::max(1, cfg.Capacity), cfg.RetryInterval},
      clock_(clock) {}

void Reporter::Report(const Record& record) { Enqueue(record); }

void Reporter::ReportLifecycle(const LifecycleEvent& event) { Enqueue(event); }

void Reporter::Enqueue(std::variant<Record, LifecycleEvent> item) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    const bool was_empty = queue_.empty();
    queue_.push_back(QueuedItem{++next_id_, clock_.Now(), std::move(item)});
    size_t overflow = queue_.size() > static_cast<size_t>(cfg_.Capacity) ? queue_.size() - cfg_.Capacity : 0;
    for (; overflow > 0; --overflow) {
      if (std::holds_alternative<LifecycleEvent>(queue_.front().item)) {
        ++lifecycle_dropped_;
      } else {
        ++dropped_;
      }
      queue_.pop_front();
    }
    // The first item needs a wake because Run may be waiting without a deadline, and a full batch
    // because it is due early. Items in between change nothing: the oldest one sets the deadline.
    wake = was_empty || queue_.size() >= static_cast<size_t>(cfg_.BatchSize);
  }
  if (wake) wake_.Notify();
}

void Reporter::ReportChangeLogEventTimeFallback() {
  {
    std::lock_guard lock(mu_);
    ++change_log_event_time_fallback_count_;
  }
  wake_.Notify();
}

std::pair<base::Duration, bool> Reporter::NextDelay(base::Time now) {
  std::lock_guard lock(mu_);
  if (queue_.empty()) {
    if (change_log_event_time_fallback_count_ == 0) return {base::Duration::zero(), false};
    if (retry_at_ && *retry_at_ > now) return {*retry_at_ - now, true};
    return {base::Duration::zero(), true};
  }
  base::Time deadline;
  if (retry_at_) {
    // The pause outranks a full batch; otherwise a failing backend would be called again without a
    // break.
    deadline = *retry_at_;
  } else if (queue_.size() >= static_cast<size_t>(cfg_.BatchSize)) {
    deadline = now;
  } else {
    // An item queued at 0 s and looked at after 4 s leaves 6 s of a 10 s interval.
    deadline = queue_.front().enqueued_at + cfg_.FlushInterval;
  }
  return {std::max(deadline - now, base::Duration::zero()), true};
}

bool Reporter::Ready(base::Time now) {
  std::lock_guard lock(mu_);
  if (queue_.empty() && change_log_event_time_fallback_count_ == 0) return false;
  if (retry_at_ && now < *retry_at_) return false;
  if (queue_.empty()) return true;
  if (queue_.size() >= static_cast<size_t>(cfg_.BatchSize)) return true;
  if (now - queue_.front().enqueued_at >= cfg_.FlushInterval) return true;
  // A pause that is over makes even a young partial batch due. NextDelay returns zero in that
  // state, so false here would make Run spin.
  return retry_at_.has_value();
}

void Reporter::Run(const base::Context& ctx) {
  if (!sender_) return;
  for (;;) {
    auto [delay, armed] = NextDelay(clock_.Now());
    if (armed) {
      if (wake_.WaitFor(ctx, delay, clock_) == base::WakeSignal::Wake::kCanceled) return;
    } else if (wake_.Wait(ctx)) {
      return;
    }
    while (Ready(clock_.Now())) {
      if (SendOne(ctx, false)) break;  // the pause now decides the next try
    }
  }
}

base::Error Reporter::SendOne(const base::Context& ctx, bool forced) {
  // Held across the whole send, so that the loop and a flush cannot copy the same batch.
  std::lock_guard send_lock(send_mu_);
  std::vector<Record> records;
  std::vector<LifecycleEvent> events;
  // Ids start at 1, so 0, which remains when the fallback count goes alone, removes no item.
  uint64_t last_id = 0;
  int64_t dropped = 0, lifecycle_dropped = 0, fallback = 0;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty() && change_log_event_time_fallback_count_ == 0) return {};
    if (!forced && retry_at_ && clock_.Now() < *retry_at_) return {};
    const size_t n = std::min(queue_.size(), static_cast<size_t>(cfg_.BatchSize));
    for (size_t i = 0; i < n; ++i) {
      const QueuedItem& q = queue_[i];
      if (const Record* r = std::get_if<Record>(&q.item)) {
        records.push_back(*r);
      } else {
        events.push_back(std::get<LifecycleEvent>(q.item));
      }
      last_id = q.id;
    }
    dropped = dropped_;
    lifecycle_dropped = lifecycle_dropped_;
    fallback = change_log_event_time_fallback_count_;
  }

  auto result = sender_->ReportProxyMetrics(ctx, records, events, dropped, lifecycle_dropped, fallback);

  std::lock_guard lock(mu_);
  if (!result.ok()) {
    // The pause starts when the failed call returns, not when it began.
    retry_at_ = clock_.Now() + cfg_.RetryInterval;
    return result.error();
  }
  // Sent items leave the queue; those that came meanwhile have larger ids.
  while (!queue_.empty() && queue_.front().id <= last_id) queue_.pop_front();
  // Subtracting the copied values, instead of setting zero, keeps what was counted during the call
  // for the next send.
  dropped_ = std::max<int64_t>(0, dropped_ - dropped);
  lifecycle_dropped_ = std::max<int64_t>(0, lifecycle_dropped_ - lifecycle_dropped);
  change_log_event_time_fallback_count_ = std::max<int64_t>(0, change_log_event_time_fallback_count_ - fallback);
  retry_at_.reset();
  return {};
}

base::Error Reporter::FlushShutdown(const base::Context& ctx) {
  if (!sender_) return {};
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (queue_.empty() && change_log_event_time_fallback_count_ == 0) return {};
    }
    if (base::Error err = SendOne(ctx, true)) return err;
  }
}

}  // namespace orveldrive::metricreporter
