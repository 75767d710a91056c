/*
 * Counts queued, started and finished work for a fixed set of kind and source pairs. Enqueued,
 * Start and the finish it returns update two sets of counters: period counters, which Take empties
 * into a snapshot, and totals, which Cumulative reads without resetting. Retry adds a taken
 * snapshot back to the period counters, so the next Take covers it too. Registry keeps one Tracker
 * per volume id behind a mutex, while the trackers themselves work on atomics.
 */
#include "orvel-drive/client/core/observability/syncwork/syncwork.h"

#include <algorithm>

namespace orveldrive::syncwork {
namespace {

void RaiseMax(std::atomic<int64_t>& max, int64_t v) {
  int64_t cur = max.load(std::memory_order_relaxed);
  // A failed exchange refreshes cur, so the loop stops as soon as the stored value is at least v.
  while (v > cur && !max.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

}  // namespace

std::string_view Word(Kind k) {
  switch (k) {
    case Kind::kScan:
      return "scan";
    case Kind::kApply:
      return "apply";
    case Kind::kUpload:
      return "upload";
  }
  return "unknown";
}

// Sorts a copy by kind and then source, leaving Works in its tracked order.
std::vector<Work> Snapshot::SortedWorks() const {
  std::vector<Work> out = Works;
  std::stable_sort(out.begin(), out.end(), [](const Work& a, const Work& b) {
    if (a.Kind != b.Kind) return a.Kind < b.Kind;
    return a.Source < b.Source;
  });
  return out;
}

Tracker::Tracker(base::Clock& clock) : clock_(clock), started_at_ms_(base::UnixMillis(clock.Now())) {}

// Zero and negative times mean the clock's current time.
int64_t Tracker::NowOr(int64_t now_ms) const { return now_ms > 0 ? now_ms : base::UnixMillis(clock_.Now()); }

// The position in kTrackedKeys is also the index into metrics_, so the two must stay aligned. An
// untracked pair gives null, which callers treat as nothing to count.
Tracker::Metric* Tracker::Find(Kind kind, Source source) {
  for (size_t i = 0; i < kTrackedKeys.size(); ++i) {
    if (kTrackedKeys[i].Kind == kind && kTrackedKeys[i].Source == source) return &metrics_[i];
  }
  return nullptr;
}

void Tracker::Enqueued(Key key) {
  Metric* m = Find(key.Kind, key.Source);
  if (!m) return;
  m->enqueued.fetch_add(1);
  m->total_enqueued.fetch_add(1);
}

// The returned finish points into metrics_, so it must not be called after the tracker is gone. An
// untracked pair gets a finish that does nothing, which spares callers a check.
Finish Tracker::Start(Kind kind, Source source) {
  Metric* m = Find(kind, source);
  if (!m) return [](Outcome) {};
  m->started.fetch_add(1);
  m->total_started.fetch_add(1);
  m->active.fetch_add(1);
  base::Time started = clock_.Now();
  // Copies of the finish share this flag, so the work is counted as finished once.
  auto once = std::make_shared<std::atomic<bool>>(false);
  base::Clock* clock = &clock_;
  return [m, started, once, clock](Outcome outcome) {
    if (once->exchange(true)) return;
    m->active.fetch_sub(1);
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now() - started).count();
    // A clock that stepped back would otherwise lower the latency sums.
    if (ms < 0) ms = 0;
    m->latency_sum.fetch_add(ms);
    m->total_latency_sum.fetch_add(ms);
    RaiseMax(m->latency_max, ms);
    switch (outcome) {
      case Outcome::kSucceeded:
        m->succeeded.fetch_add(1);
        m->total_succeeded.fetch_add(1);
        break;
      case Outcome::kDeferred:
        m->deferred.fetch_add(1);
        m->total_deferred.fetch_add(1);
        break;
      case Outcome::kRetryableFailure:
        m->retryable.fetch_add(1);
        m->total_retryable.fetch_add(1);
        break;
      case Outcome::kTerminalFailure:
        m->terminal.fetch_add(1);
        m->total_terminal.fetch_add(1);
        break;
    }
  };
}

// Each counter is swapped to 0 on its own, so nothing is lost, but an update made meanwhile may
// land partly in this period and partly in the next. Work can also start in one period and succeed
// in a later one.
Snapshot Tracker::Take(int64_t now_ms) {
  now_ms = NowOr(now_ms);
  Snapshot s;
  // The old end becomes the new start, so successive periods join without a gap.
  s.PeriodStartedAtMs = started_at_ms_.exchange(now_ms);
  s.PeriodEndedAtMs = now_ms;
  s.Works.reserve(kTrackedKeys.size());
  for (size_t i = 0; i < kTrackedKeys.size(); ++i) {
    Metric& m = metrics_[i];
    Work w;
    w.Kind = kTrackedKeys[i].Kind;
    w.Source = kTrackedKeys[i].Source;
    w.Enqueued = m.enqueued.exchange(0);
    w.Started = m.started.exchange(0);
    w.Succeeded = m.succeeded.exchange(0);
    w.Deferred = m.deferred.exchange(0);
    w.RetryableFailed = m.retryable.exchange(0);
    w.TerminalFailed = m.terminal.exchange(0);
    w.LatencySumMs = m.latency_sum.exchange(0);
    w.LatencyMaxMs = m.latency_max.exchange(0);
    // Read without a reset, because running work carries over and its finish will still subtract
    // 1.
    w.Active = m.active.load();
    s.Works.push_back(w);
  }
  return s;
}

Snapshot Tracker::Cumulative(int64_t now_ms) const {
  Snapshot s;
  // A start of 0 also makes Retry ignore this snapshot, so totals cannot be added to the period
  // counters.
  s.PeriodStartedAtMs = 0;
  s.PeriodEndedAtMs = NowOr(now_ms);
  s.Works.reserve(kTrackedKeys.size());
  for (size_t i = 0; i < kTrackedKeys.size(); ++i) {
    const Metric& m = metrics_[i];
    Work w;
    w.Kind = kTrackedKeys[i].Kind;
    w.Source = kTrackedKeys[i].Source;
    w.Enqueued = m.total_enqueued.load();
    w.Started = m.total_started.load();
    w.Succeeded = m.total_succeeded.load();
    w.Deferred = m.total_deferred.load();
    w.RetryableFailed = m.total_retryable.load();
    w.TerminalFailed = m.total_terminal.load();
    w.LatencySumMs = m.total_latency_sum.load();
    w.Active = m.active.load();
    s.Works.push_back(w);
  }
  return s;
}

// Leaves the totals and the active count alone, since Take did not reset them.
void Tracker::Retry(const Snapshot& s) {
  if (s.PeriodStartedAtMs == 0) return;
  int64_t cur = started_at_ms_.load();
  // Moves the start back, never forward: with 2000 stored and 1000 in the snapshot it becomes
  // 1000, while a stored 500 stays.
  while ((cur == 0 || cur > s.PeriodStartedAtMs) && !started_at_ms_.compare_exchange_weak(cur, s.PeriodStartedAtMs)) {
  }
  for (const Work& w : s.Works) {
    Metric* m = Find(w.Kind, w.Source);
    if (!m) continue;
    m->enqueued.fetch_add(w.Enqueued);
    m->started.fetch_add(w.Started);
    m->succeeded.fetch_add(w.Succeeded);
    m->deferred.fetch_add(w.Deferred);
    m->retryable.fetch_add(w.RetryableFailed);
    m->terminal.fetch_add(w.TerminalFailed);
    m->latency_sum.fetch_add(w.LatencySumMs);
    // Maxima are merged and not added: 40 put back over 25 gives 40.
    RaiseMax(m->latency_max, w.LatencyMaxMs);
  }
}

Registry::Registry(base::Clock& clock) : clock_(clock) {}

// Lookup and insertion share one lock, so concurrent callers with the same new id get the same
// tracker.
std::shared_ptr<Tracker> Registry::For(std::string_view volume_id) {
  if (volume_id.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = volumes_.find(volume_id);
  if (it != volumes_.end()) return it->second;
  auto t = std::make_shared<Tracker>(clock_);
  volumes_.emplace(std::string(volume_id), t);
  return t;
}

// Does not create a tracker, so reading an unknown volume adds no entry to the map.
std::shared_ptr<Tracker> Registry::Existing(std::string_view volume_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = volumes_.find(volume_id);
  return it == volumes_.end() ? nullptr : it->second;
}

Snapshot Registry::TakeVolume(std::string_view volume_id, int64_t now_ms) {
  auto t = Existing(volume_id);
  return t ? t->Take(now_ms) : Snapshot{};
}

Snapshot Registry::CumulativeVolume(std::string_view volume_id, int64_t now_ms) const {
  auto t = Existing(volume_id);
  return t ? t->Cumulative(now_ms) : Snapshot{};
}

void Registry::RetryVolume(std::string_view volume_id, const Snapshot& s) {
  // Uses For so that the counts are kept even when the volume has no tracker yet; an empty id
  // yields null and the snapshot is dropped.
  if (auto t = For(volume_id)) t->Retry(s);
}

// These forms accept a null tracker, which For returns for an empty id or a null registry, so
// callers can pass its result straight on.
void Enqueued(Tracker* t, Key key) {
  if (t) t->Enqueued(key);
}
Finish Start(Tracker* t, Kind kind, Source source) {
  if (!t) return [](Outcome) {};
  return t->Start(kind, source);
}
Snapshot Take(Tracker* t, int64_t now_ms) { return t ? t->Take(now_ms) : Snapshot{}; }
Snapshot Cumulative(const Tracker* t, int64_t now_ms) { return t ? t->Cumulative(now_ms) : Snapshot{}; }
void Retry(Tracker* t, const Snapshot& s) {
  if (t) t->Retry(s);
}
std::shared_ptr<Tracker> For(Registry* r, std::string_view volume_id) { return r ? r->For(volume_id) : nullptr; }

}  // namespace orveldrive::syncwork
