/*
 * Collects latency histograms for one volume while a window is open. Collector::Begin checks its
 * input, publishes a new Window through the atomic active_ and returns a finish function that
 * holds it. Observe counts itself in observers_, loads active_ and records into the histogram of
 * the stage. The finish runs Close, which clears active_, waits for observers_ to reach zero and
 * then turns the histograms into summary keys; reading before that wait could catch a half-written
 * record.
 */
#include "orvel-drive/client/core/observability/applyprofile/applyprofile.h"

#include <set>
#include <thread>

#include "base/json.h"
#include "base/sentinel.h"

namespace orveldrive::applyprofile {

const base::Error ErrUnavailable = base::NewSentinel("apply profile unavailable");
const base::Error ErrInvalidDuration = base::NewSentinel("invalid apply profile duration");
const base::Error ErrInvalidTarget = base::NewSentinel("invalid target volume");
const base::Error ErrExactlyOneTarget = base::NewSentinel("apply profile requires exactly one target volume");
const base::Error ErrAlreadyActive = base::NewSentinel("apply profile already active");
const base::Error ErrInvalidPayload = base::NewSentinel("invalid apply profile payload");

namespace {

constexpr int kStages = 5;
constexpr int kBins = static_cast<int>(kBucketUpperMs.size()) + 1;

// Relaxed order is enough for these atomics because Close reads them after observers_ has dropped
// to zero, and that counter does the synchronizing.
struct Histogram {
  std::atomic<int64_t> count{0};
  std::atomic<int64_t> sum{0};
  std::atomic<int64_t> max{0};
  std::array<std::atomic<int64_t>, kBins> bins{};

  void Record(base::Duration elapsed) {
    count.fetch_add(1, std::memory_order_relaxed);
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    if (ms < 0) ms = 0;
    sum.fetch_add(ms, std::memory_order_relaxed);
    int64_t cur = max.load(std::memory_order_relaxed);
    // A failed exchange reloads cur, so the loop also ends when another thread has stored a larger
    // maximum.
    while (ms > cur && !max.compare_exchange_weak(cur, ms, std::memory_order_relaxed)) {
    }
    // Bounds are inclusive: 250 ms lands in the bin bounded by 250, 251 ms in the one bounded by
    // 500.
    size_t bin = 0;
    while (bin < kBucketUpperMs.size() && kBucketUpperMs[bin] < ms) ++bin;
    bins[bin].fetch_add(1, std::memory_order_relaxed);
  }

  // Walks the bins until the running count reaches the rank and returns that bin's upper bound, so
  // the result can exceed the largest sample. With n = 20 and p = 95 the rank is (1900 + 99) / 100
  // = 19. The open last bin has no bound and reports 300001.
  int64_t Percentile(int64_t n, int p) const {
    int64_t rank = (n * p + 99) / 100;  // ceil(n * p / 100)
    int64_t running = 0;
    for (int i = 0; i < kBins; ++i) {
      running += bins[i].load(std::memory_order_relaxed);
      if (running >= rank) {
        return i < static_cast<int>(kBucketUpperMs.size()) ? kBucketUpperMs[i] : kBucketUpperMs.back() + 1;
      }
    }
    return 0;
  }
};

}  // namespace

struct Collector::Window {
  std::string target;  // the one target volume id as text
  // Indexed by stage; index 0 is never written.
  std::array<Histogram, kStages + 1> stages;
};

std::string_view String(Stage s) {
  switch (s) {
    case Stage::kApplyTotal:
      return "apply_total";
    case Stage::kPathLockWait:
      return "path_lock_wait";
    case Stage::kDownload:
      return "download";
    case Stage::kAtomicReplace:
      return "atomic_replace";
    case Stage::kSqliteCommit:
      return "sqlite_commit";
  }
  return "unknown";
}

Collector::Collector() = default;

Collector::~Collector() = default;

base::Result<FinishFunc> Collector::Begin(const std::vector<int64_t>& targets, base::Duration duration) {
  // Checked before the targets, so a bad duration wins when both are wrong. The value is not
  // stored: the window stays open until the finish is called.
  if (duration < base::seconds(1) || duration > base::seconds(60)) return ErrInvalidDuration;
  std::set<int64_t> unique;
  for (int64_t id : targets) {
    if (id < 1) return ErrInvalidTarget;
    unique.insert(id);
  }
  // The set folds repeats: {7, 7} has size 1 and passes, while {7, 8} and an empty list are
  // refused.
  if (unique.size() != 1) return ErrExactlyOneTarget;

  auto w = std::make_shared<Window>();
  w->target = std::to_string(*unique.begin());
  Window* expected = nullptr;
  // Succeeds only when no window is open; otherwise the new window is freed on return and the open
  // one is untouched.
  if (!active_.compare_exchange_strong(expected, w.get())) return ErrAlreadyActive;
  // The finish owns the window; the collector only points at it while open.
  // Finish functions must not outlive the collector.
  auto closed = std::make_shared<std::atomic<bool>>(false);
  return FinishFunc([this, w, closed]() -> Summary {
    // Copies of the finish share this flag, so a repeated call gets an empty summary.
    if (closed->exchange(true)) return Summary{};
    return Close(w);
  });
}

Summary Collector::Close(const std::shared_ptr<Window>& w) {
  Window* expected = w.get();
  // Exchanging against this window's own address leaves active_ alone if it points at another
  // window.
  active_.compare_exchange_strong(expected, nullptr);
  // Observations that saw the window finish before it is read.
  while (observers_.load() != 0) std::this_thread::yield();

  Summary out;
  for (int stage = 1; stage <= kStages; ++stage) {
    const Histogram& h = w->stages[stage];
    int64_t n = h.count.load(std::memory_order_relaxed);
    if (n <= 0) continue;
    std::string prefix = "apply_profile_" + std::string(String(static_cast<Stage>(stage))) + "_";
    out[prefix + "count"] += n;
    out[prefix + "sum_ms"] += h.sum.load(std::memory_order_relaxed);
    int64_t max = h.max.load(std::memory_order_relaxed);
    auto it = out.find(prefix + "max_ms");
    // A maximum of 0 adds no max_ms key: one 0 ms sample gives a count of 1, a sum of 0 and no
    // maximum.
    if (max > (it == out.end() ? 0 : it->second)) out[prefix + "max_ms"] = max;
    out[prefix + "p50_ms"] = h.Percentile(n, 50);
    out[prefix + "p95_ms"] = h.Percentile(n, 95);
    out[prefix + "p99_ms"] = h.Percentile(n, 99);
  }
  return out;
}

void Collector::Observe(std::string_view volume_id, Stage stage, base::Duration elapsed) {
  auto s = static_cast<int>(stage);
  // A cast can produce any stage number, and this one is about to index the stages array.
  if (s < 1 || s > kStages) return;
  // Must come before the load of active_. Then either this call sees the cleared pointer, or Close
  // sees the counter and waits for Record to end.
  observers_.fetch_add(1);
  Window* w = active_.load();
  if (w && w->target == volume_id) w->stages[s].Record(elapsed);
  observers_.fetch_sub(1);
}

base::Result<FinishFunc> Begin(Collector* c, const std::vector<int64_t>& targets, base::Duration duration) {
  if (!c) return ErrUnavailable;
  return c->Begin(targets, duration);
}

void Observe(Collector* c, std::string_view volume_id, Stage stage, base::Duration elapsed) {
  if (c) c->Observe(volume_id, stage, elapsed);
}

base::Result<base::Duration> DurationFromPayload(std::string_view raw) {
  auto parsed = base::ParseJSON(raw);
  if (!parsed) return ErrInvalidPayload;
  const base::json& v = *parsed;
  if (!v.is_object() || base::CheckKnownMembers(v, {"schema_version", "duration_seconds"})) {
    return ErrInvalidPayload;
  }
  // Leaves out at 0 when the member is absent or null, which the range check below then refuses.
  // Fractions and strings fail here.
  auto int_member = [&](const char* key, int64_t& out) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return true;  // absent: zero
    if (!it->is_number_integer()) return false;
    if (it->is_number_unsigned()) {
      // Larger values do not fit int64_t and could come out negative after conversion.
      if (it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    }
    out = it->get<int64_t>();
    return true;
  };
  int64_t schema = 0, seconds = 0;
  if (!int_member("schema_version", schema) || !int_member("duration_seconds", seconds)) return ErrInvalidPayload;
  if (schema != 1 || seconds < 1 || seconds > 60) return ErrInvalidPayload;
  return base::Duration(base::seconds(seconds));
}

}  // namespace orveldrive::applyprofile
