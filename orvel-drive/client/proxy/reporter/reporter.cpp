/*
 * Queues change events and hands them to an EventSender in batches, returning what was not
 * accepted to the front of the queue. Report appends and wakes Run, which asks NextWait whether to
 * sleep, wait for a deadline or call SendReady; Flush and FlushShutdown drain a counted snapshot
 * instead. Both routes end in SendBatch, whose callers must hold send_mu_ but not mu_, since it
 * locks mu_ itself. A failure sets retry_blocked_, and only FlushSnapshot clears it.
 * ReportConfirmed shares the sender and send_mu_ but leaves the queue alone.
 */
#include "orvel-drive/client/proxy/reporter/reporter.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>

#include "base/text.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/proxy/apiclient/client.h"
#include "orvel-drive/client/proxy/metricreporter/reporter.h"

namespace orveldrive::reporter {

namespace {

constexpr int kDefaultBatchSize = 100;
constexpr base::Duration kDefaultFlushInterval = base::milliseconds(100);

Config NormalizeConfig(Config cfg) {
  if (cfg.BatchSize <= 0) cfg.BatchSize = kDefaultBatchSize;
  if (cfg.FlushInterval <= base::Duration::zero()) cfg.FlushInterval = kDefaultFlushInterval;
  return cfg;
}

// The distinct positions inside a batch of n, ascending.
std::vector<size_t> ValidFailedIndexes(const std::vector<int32_t>& failed, size_t n) {
  // The set drops repeats and sorts: {1, 1, 7} for a batch of 3 yields {1}. SendBatch moves events
  // out by these positions, so a repeat would queue a moved-from event.
  std::set<size_t> valid;
  for (int32_t p : failed)
    if (p >= 0 && static_cast<size_t>(p) < n) valid.insert(static_cast<size_t>(p));
  return {valid.begin(), valid.end()};
}

class ClientSender final : public EventSender {
 public:
  explicit ClientSender(std::shared_ptr<apiclient::Client> c) : c_(std::move(c)) {}
  base::Result<std::vector<int32_t>> ReportChangeEvents(const base::Context& ctx,
                                                        const std::vector<ChangeEvent>& events) override {
    return c_->ReportChangeEvents(ctx, events);
  }

 private:
  std::shared_ptr<apiclient::Client> c_;
};

class MetricSink final : public FallbackMetricSink {
 public:
  explicit MetricSink(std::shared_ptr<metricreporter::Reporter> m) : m_(std::move(m)) {}
  void ReportChangeLogEventTimeFallback() override { m_->ReportChangeLogEventTimeFallback(); }

 private:
  std::shared_ptr<metricreporter::Reporter> m_;
};

}  // namespace

std::shared_ptr<EventSender> SenderFromClient(std::shared_ptr<apiclient::Client> client) {
  return std::make_shared<ClientSender>(std::move(client));
}

std::shared_ptr<FallbackMetricSink> SinkFromMetricReporter(std::shared_ptr<metricreporter::Reporter> metrics) {
  if (!metrics) return nullptr;
  return std::make_shared<MetricSink>(std::move(metrics));
}

// A clock passed in is kept by reference and must outlive the reporter. Members initialise in the
// order of their declaration, so metric_ copies the sink before config_ moves cfg away.
Reporter::Reporter(std::shared_ptr<EventSender> sender, Config cfg, base::Clock* clock)
    : sender_(std::move(sender)),
      clock_(clock ? *clock : base::SystemClock()),
      metric_(cfg.MetricSink),
      config_(NormalizeConfig(std::move(cfg))) {}

void Reporter::Report(const base::Context&, ChangeEvent event) {
  bool signal = false;
  {
    std::lock_guard lock(mu_);
    bool was_empty = queue_.empty();
    queue_.push_back({std::move(event), clock_.Now()});
    // Between the first event and a full batch the loop already has the front event's deadline to
    // wait for, so no wake is needed. With BatchSize 100, filling an empty queue signals at event
    // 1 and again at 100, not at 2 to 99.
    signal = !retry_blocked_ && (was_empty || queue_.size() >= static_cast<size_t>(config_.BatchSize));
  }
  if (signal) wake_.Notify();
}

int Reporter::QueueLen() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(queue_.size());
}

void Reporter::UpdateConfig(Config cfg) {
  cfg = NormalizeConfig(std::move(cfg));
  bool signal = false;
  {
    std::lock_guard lock(mu_);
    config_.BatchSize = cfg.BatchSize;
    config_.FlushInterval = cfg.FlushInterval;
    // The loop may be asleep on a deadline worked out from the old interval; waking it makes
    // NextWait compute a new one.
    signal = !retry_blocked_ && !queue_.empty();
  }
  if (signal) wake_.Notify();
}

Reporter::Next Reporter::NextWait(base::Duration* wait) {
  std::lock_guard lock(mu_);
  if (retry_blocked_ || queue_.empty()) return Next::kWaitSignal;
  if (queue_.size() >= static_cast<size_t>(config_.BatchSize)) return Next::kSendNow;
  *wait = queue_.front().queued_at + config_.FlushInterval - clock_.Now();
  // A deadline already reached counts as due: queued 100 ms ago with an interval of 100 ms gives
  // zero, so send now.
  return *wait > base::Duration::zero() ? Next::kWaitUpTo : Next::kSendNow;
}

void Reporter::Run(const base::Context& ctx) {
  while (!ctx.Done()) {
    base::Duration wait{};
    switch (NextWait(&wait)) {
      case Next::kWaitSignal:
        if (wake_.Wait(ctx)) return;
        break;
      case Next::kWaitUpTo: {
        auto woke = wake_.WaitFor(ctx, wait, clock_);
        if (woke == base::WakeSignal::Wake::kCanceled) return;
        // A signal instead of a timeout leads back to NextWait, as the queue or the settings may
        // have changed. ctx is checked once more because it can end just as the timer fires.
        if (woke == base::WakeSignal::Wake::kTimeout && !ctx.Done()) SendReady(ctx);
        break;
      }
      case Next::kSendNow:
        SendReady(ctx);
        break;
    }
  }
}

void Reporter::SendReady(const base::Context& ctx) {
  std::lock_guard send_lock(send_mu_);
  std::unique_lock lock(mu_);
  // The state is checked again, because a flush may have emptied the queue or a failure blocked it
  // while this call waited for send_mu_.
  if (retry_blocked_ || queue_.empty()) return;
  std::string_view trigger = "threshold";
  if (queue_.size() < static_cast<size_t>(config_.BatchSize)) {
    if (clock_.Since(queue_.front().queued_at) < config_.FlushInterval) return;
    trigger = "timer";
  }
  std::vector<Queued> batch = TakeLocked(static_cast<size_t>(config_.BatchSize));
  // Released before the request so that Report can append meanwhile; SendBatch would also deadlock
  // on mu_ otherwise.
  lock.unlock();
  SendBatch(ctx, trigger, std::move(batch));
}

void Reporter::Flush(const base::Context& ctx) { FlushSnapshot(ctx, "periodic"); }
void Reporter::FlushShutdown(const base::Context& ctx) { FlushSnapshot(ctx, "shutdown"); }

void Reporter::FlushSnapshot(const base::Context& ctx, std::string_view trigger) {
  std::lock_guard send_lock(send_mu_);
  size_t n = 0;
  size_t b = 0;
  {
    std::lock_guard lock(mu_);
    // Only events present now are sent, so steady reporting cannot keep a flush running for ever.
    // With send_mu_ held nobody else removes any: 250 queued at size 100 go as 100, 100 and 50.
    n = queue_.size();
    b = static_cast<size_t>(config_.BatchSize);
  }
  while (n > 0) {
    std::vector<Queued> batch = Take(std::min(b, n));
    if (batch.empty()) break;
    size_t taken = batch.size();
    // A failed batch ends the flush with the rest still queued behind it and the loop blocked.
    if (!SendBatch(ctx, trigger, std::move(batch))) return;
    n -= taken;
  }
  bool signal = false;
  {
    std::lock_guard lock(mu_);
    retry_blocked_ = false;
    // Events that arrived while blocked raised no signal, so the loop has to be told about them
    // here.
    signal = !queue_.empty();
  }
  if (signal) wake_.Notify();
}

std::vector<Reporter::Queued> Reporter::TakeLocked(size_t limit) {
  size_t n = std::min(limit, queue_.size());
  std::vector<Queued> out(std::make_move_iterator(queue_.begin()),
                          std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

std::vector<Reporter::Queued> Reporter::Take(size_t limit) {
  std::lock_guard lock(mu_);
  return TakeLocked(limit);
}

size_t Reporter::PrependFailed(std::vector<Queued> events) {
  std::lock_guard lock(mu_);
  // The returned events are older than those queued since, so they go in front, in order and with
  // their queued_at unchanged.
  queue_.insert(queue_.begin(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
  retry_blocked_ = true;
  return queue_.size();
}

ChangeEvent Reporter::NormalizeEventTime(ChangeEvent event) {
  if (event.EventTimeMs > 0) return event;
  event.EventTimeMs = base::UnixMillis(clock_.Now());
  logs::Warnf(
      "[change-log] event timestamp missing; using current time event_type={} volume_id={} fallback_event_time_ms={}",
      event.EventType, event.VolumeID, event.EventTimeMs);
  if (metric_) metric_->ReportChangeLogEventTimeFallback();
  return event;
}

bool Reporter::SendBatch(const base::Context& ctx, std::string_view trigger, std::vector<Queued> batch) {
  base::Time start = clock_.Now();
  std::vector<ChangeEvent> request;
  request.reserve(batch.size());
  for (Queued& q : batch) {
    // Written back so that a retry carries the time of the first attempt.
    q.event = NormalizeEventTime(std::move(q.event));
    // A copy, not a move, since batch must still hold the events if they have to go back.
    request.push_back(q.event);
  }
  auto answer = sender_->ReportChangeEvents(ctx, request);
  const size_t size = batch.size();
  if (!answer.ok()) {
    size_t queue_len = PrependFailed(std::move(batch));
    logs::Errorf("[change-log] batch failed: trigger={} batch_size={} queue_len={} duration={} err={}", trigger, size,
                 queue_len, base::FormatDuration(clock_.Since(start)), answer.error());
    return false;
  }
  std::vector<size_t> failed = ValidFailedIndexes(*answer, size);
  if (failed.empty()) {
    if (logs::DebugEnabled())
      logs::Debugf("[change-log] batch reported: trigger={} batch_size={} queue_len={} duration={}", trigger, size,
                   QueueLen(), base::FormatDuration(clock_.Since(start)));
    return true;
  }
  std::vector<Queued> back;
  back.reserve(failed.size());
  for (size_t i : failed) back.push_back(std::move(batch[i]));
  size_t queue_len = PrependFailed(std::move(back));
  logs::Warnf("[change-log] batch partially failed: trigger={} batch_size={} failed={} queue_len={} duration={}",
              trigger, size, failed.size(), queue_len, base::FormatDuration(clock_.Since(start)));
  return false;
}

base::Error Reporter::ReportConfirmed(const base::Context& ctx, ChangeEvent event) {
  event = NormalizeEventTime(std::move(event));
  std::lock_guard send_lock(send_mu_);
  auto answer = sender_->ReportChangeEvents(ctx, {event});
  if (!answer.ok()) return answer.error();
  // Only position 0 exists in a request of one, so an answer of {3} counts as success, while {0,
  // 0, 5} fails and is quoted in full.
  if (!ValidFailedIndexes(*answer, 1).empty())
    return base::Errorf("change-log rejected indexes [{}]", fmt::join(*answer, " "));
  return {};
}

}  // namespace orveldrive::reporter
