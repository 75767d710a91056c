/*
 * Counts observations in one of two fixed tables while the other is handed out or spare. Observe
 * registers on the active bucket and adds to one cell; TakeAt swaps the buckets, waits for the
 * registered writers to leave and copies the used cells into a snapshot. Ack then releases that
 * window, and until it does no further take succeeds. The mutex orders TakeAt and Ack against each
 * other, while Observe relies on atomics alone. Classify turns an error into the outcome to
 * record.
 */
#include "orvel-drive/client/core/observability/windowmetrics/windowmetrics.h"

#include <cerrno>
#include <initializer_list>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/io.h"
#include "base/sentinel.h"

namespace orveldrive::windowmetrics {

const base::Error ErrSnapshotInFlight = base::NewSentinel("window metrics snapshot still in flight");
const base::Error ErrSnapshotNotCurrent = base::NewSentinel("window metrics snapshot is not current");

namespace {

constexpr std::string_view kTargetNames[] = {"server", "proxy", "local"};
// Indexed by enum value minus one, so the order must follow the enum: kScanDefer = 14 reads
// element 13, "scan_defer". String checks the range against the header's constants and not the
// array size, so enum, constant and table must change together.
constexpr std::string_view kOperationNames[] = {
    "heartbeat",     "subscription",          "pull",
    "ack",           "tree_list",             "download",
    "upload",        "apply",                 "sqlite_commit",
    "scan_consume",  "scan_enqueue_watcher",  "scan_enqueue_reconcile",
    "scan_enqueue_recursive", "scan_defer",   "reconcile",
    "watcher_add",   "watcher_handoff_replay", "watcher_loss_recovery"};
constexpr std::string_view kOutcomeNames[] = {"success",    "timeout",   "network",   "auth",
                                              "remote_4xx", "remote_5xx", "permission", "disk_full",
                                              "sqlite_busy", "local_io",  "unknown"};

// Searches the error and its causes depth first and is true if any errno node holds one of the
// codes, however deeply it is wrapped.
bool ChainHasErrno(const base::Error& err, std::initializer_list<int> codes) {
  if (!err) return false;
  if (auto* n = dynamic_cast<const base::ErrnoErrorNode*>(err.node())) {
    for (int c : codes)
      if (n->err() == c) return true;
  }
  for (const base::Error& cause : err.causes())
    if (ChainHasErrno(cause, codes)) return true;
  return false;
}

bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// A failed exchange reloads cur, so the loop ends once another thread has stored something at
// least as large. With max 40 and v 100, a rival's 120 makes cur 120 and nothing is written.
void RaiseMax(std::atomic<int64_t>& max, int64_t v) {
  int64_t cur = max.load(std::memory_order_relaxed);
  while (v > cur && !max.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

}  // namespace

std::string_view String(Target t) {
  auto v = static_cast<int>(t);
  return v >= 1 && v <= kTargets ? kTargetNames[v - 1] : "unknown";
}

std::string_view String(Operation op) {
  auto v = static_cast<int>(op);
  return v >= 1 && v <= kOperations ? kOperationNames[v - 1] : "unknown";
}

std::string_view String(Outcome o) {
  auto v = static_cast<int>(o);
  return v >= 1 && v <= kOutcomes ? kOutcomeNames[v - 1] : "unknown";
}

// A default key holds zeros and is invalid. Check this before index(), whose result is only within
// the table for valid keys.
bool Key::valid() const {
  auto t = static_cast<int>(Target), op = static_cast<int>(Operation), o = static_cast<int>(Outcome);
  return t >= 1 && t <= kTargets && op >= 1 && op <= kOperations && o >= 1 && o <= kOutcomes;
}

// Outcome varies fastest, then operation, then target. Proxy, pull, timeout (2, 3, 2) gives 1 *
// 198 + 2 * 11 + 1 = 221; the last key (3, 18, 11) gives 593.
int Key::index() const {
  return (static_cast<int>(Target) - 1) * kOperations * kOutcomes + (static_cast<int>(Operation) - 1) * kOutcomes +
         (static_cast<int>(Outcome) - 1);
}

// The first matching rule wins, so the order matters: error values and errno codes are tried
// before the message text.
Outcome Classify(const base::Error& err) {
  if (!err) return Outcome::kSuccess;
  if (base::Is(err, base::DeadlineExceeded)) return Outcome::kTimeout;
  // Running out of file descriptors is a local fault even when it surfaces while connecting, so it
  // is tested before the network codes.
  if (ChainHasErrno(err, {EMFILE, ENFILE})) return Outcome::kLocalIO;
  // Failures of the network stack and of requests that got no response.
  if (ChainHasErrno(err, {ECONNREFUSED, ECONNRESET, ECONNABORTED, ENETDOWN, ENETUNREACH, ENETRESET, EHOSTUNREACH,
                          EHOSTDOWN, ETIMEDOUT, ENOTCONN, EPIPE})) {
    // ETIMEDOUT lands here too, unless the deadline check above already matched.
    return Outcome::kNetwork;
  }
  if (ChainHasErrno(err, {EACCES, EPERM})) return Outcome::kPermission;
  if (ChainHasErrno(err, {ENOSPC})) return Outcome::kDiskFull;

  // Only ASCII letters are lowered, independent of the locale, so the texts searched for below
  // must be in lower case.
  std::string msg = err.text();
  for (char& c : msg) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (Contains(msg, "sqlite") && (Contains(msg, "busy") || Contains(msg, "locked"))) return Outcome::kSqliteBusy;
  // Must precede the "http 4" test, which would also match "http 401" and "http 403" and report
  // them as kRemote4xx.
  if (Contains(msg, "http 401") || Contains(msg, "http 403") || Contains(msg, "no permission") ||
      Contains(msg, "not authorized")) {
    return Outcome::kAuth;
  }
  // Matches by prefix, so "http 503" is covered.
  if (Contains(msg, "http 5")) return Outcome::kRemote5xx;
  if (Contains(msg, "http 4") || Contains(msg, "code=4")) return Outcome::kRemote4xx;
  // Catches network failures that arrive as text only, without an errno node in the chain.
  if (Contains(msg, "connection refused") || Contains(msg, "no such host") ||
      Contains(msg, "network is unreachable")) {
    return Outcome::kNetwork;
  }
  return Outcome::kUnknown;
}

struct Collector::Bucket {
  struct Counters {
    std::atomic<int64_t> requests{0};
    std::atomic<int64_t> errors{0};
    std::atomic<int64_t> latency{0};
    std::atomic<int64_t> max{0};
    std::atomic<int64_t> bytes{0};
  };
  std::atomic<int64_t> started_at_ms{0};
  // Set from next_window_, which starts at 1, so 0 stays free to mark a snapshot that no collector
  // handed out.
  std::atomic<uint64_t> window{0};
  std::atomic<int64_t> dropped{0};
  // Observe calls registered on this bucket and not finished. Never reset:
  // a late writer that lost the race may still be taking its 1 back.
  std::atomic<int64_t> writers{0};
  Counters values[kCells];
};

Collector::Collector(base::Clock& clock) : clock_(clock) {
  buckets_[0] = std::make_unique<Bucket>();
  buckets_[1] = std::make_unique<Bucket>();
  // The first bucket becomes window 1; the second keeps window 0 until the first take resets it.
  ResetBucket(*buckets_[0], base::UnixMillis(clock_.Now()), next_window_++);
  active_.store(buckets_[0].get());
}

Collector::~Collector() = default;

// The bucket must not be active and no writer may be counting in it. Relaxed stores are enough
// because TakeAt publishes the bucket afterwards through active_.
void Collector::ResetBucket(Bucket& b, int64_t started_at_ms, uint64_t window) {
  for (auto& c : b.values) {
    c.requests.store(0, std::memory_order_relaxed);
    c.errors.store(0, std::memory_order_relaxed);
    c.latency.store(0, std::memory_order_relaxed);
    c.max.store(0, std::memory_order_relaxed);
    c.bytes.store(0, std::memory_order_relaxed);
  }
  b.dropped.store(0, std::memory_order_relaxed);
  b.started_at_ms.store(started_at_ms, std::memory_order_relaxed);
  b.window.store(window, std::memory_order_relaxed);
}

void Collector::Observe(Target target, Operation op, Outcome outcome, base::Duration latency, int64_t bytes) {
  // Register as a writer of the active bucket. The re-check after the
  // increment pairs with TakeAt's swap-then-wait (both sequentially
  // consistent): either TakeAt sees this writer, or this writer sees the
  // new bucket and moves there.
  Bucket* b;
  for (;;) {
    // Example: this thread loads A, TakeAt swaps in B and finds no writers on A. The increment on
    // A then comes too late, the re-check reads B, and the loop takes the 1 back and registers on
    // B.
    b = active_.load();
    b->writers.fetch_add(1);
    if (active_.load() == b) break;
    b->writers.fetch_sub(1);
  }
  Key key{target, op, outcome};
  if (key.valid()) {
    auto& c = b->values[key.index()];
    c.requests.fetch_add(1, std::memory_order_relaxed);
    if (outcome != Outcome::kSuccess) c.errors.fetch_add(1, std::memory_order_relaxed);
    // Truncates to whole milliseconds: 1.9 ms adds 1, and 0.4 ms adds 0 but still counts as a
    // request.
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(latency).count();
    if (ms < 0) ms = 0;
    c.latency.fetch_add(ms, std::memory_order_relaxed);
    RaiseMax(c.max, ms);
    if (bytes > 0) c.bytes.fetch_add(bytes, std::memory_order_relaxed);
  } else {
    b->dropped.fetch_add(1, std::memory_order_relaxed);
  }
  // Must stay after the last counter update: once TakeAt reads 0 here, it also sees the relaxed
  // additions made before.
  b->writers.fetch_sub(1);
}

base::Result<Snapshot> Collector::TakeAt(int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  // Refuses before anything changes, so the active window keeps filling and no window number is
  // used up.
  if (inflight_) return ErrSnapshotInFlight;
  if (now_ms <= 0) now_ms = base::UnixMillis(clock_.Now());

  Bucket* old = active_.load();
  Bucket* next = old == buckets_[0].get() ? buckets_[1].get() : buckets_[0].get();
  // No writer holds next: the last take drained it and every later
  // registration on it failed its re-check.
  ResetBucket(*next, now_ms, next_window_++);
  // The bucket must be fully reset before this store, since observers may count in it immediately
  // afterwards.
  active_.store(next);
  while (old->writers.load() != 0) std::this_thread::yield();
  // Ack compares its snapshot with this bucket's window number.
  inflight_ = old;

  Snapshot s;
  s.StartedAtMs = old->started_at_ms.load(std::memory_order_relaxed);
  // The same now_ms became the new window's start, so the two windows meet without a gap.
  s.EndedAtMs = now_ms;
  s.DroppedObservations = old->dropped.load(std::memory_order_relaxed);
  s.window_ = old->window.load(std::memory_order_relaxed);
  for (int t = 1; t <= kTargets; ++t) {
    for (int op = 1; op <= kOperations; ++op) {
      for (int o = 1; o <= kOutcomes; ++o) {
        Key key{static_cast<Target>(t), static_cast<Operation>(op), static_cast<Outcome>(o)};
        const auto& c = old->values[key.index()];
        int64_t requests = c.requests.load(std::memory_order_relaxed);
        // Every recorded observation raises requests, so a cell with 0 has nothing else to report.
        if (requests == 0) continue;
        s.Entries.push_back(Entry{key, requests, c.errors.load(std::memory_order_relaxed),
                                  c.latency.load(std::memory_order_relaxed), c.max.load(std::memory_order_relaxed),
                                  c.bytes.load(std::memory_order_relaxed)});
      }
    }
  }
  return s;
}

base::Error Collector::Ack(const Snapshot& s) {
  // Covers the empty snapshot that the free TakeAt returns for a null collector.
  if (s.window_ == 0) return {};
  std::lock_guard<std::mutex> lock(mu_);
  // Acknowledging the same snapshot twice fails here, because the first call cleared inflight_.
  if (!inflight_ || inflight_->window.load(std::memory_order_relaxed) != s.window_) return ErrSnapshotNotCurrent;
  // The counters stay as they are; the next TakeAt resets this bucket before making it active.
  inflight_ = nullptr;
  return {};
}

void Observe(Collector* c, Target target, Operation op, Outcome outcome, base::Duration latency, int64_t bytes) {
  if (c) c->Observe(target, op, outcome, latency, bytes);
}

base::Result<Snapshot> TakeAt(Collector* c, int64_t now_ms) {
  if (!c) return Snapshot{};
  return c->TakeAt(now_ms);
}

base::Error Ack(Collector* c, const Snapshot& s) { return c ? c->Ack(s) : base::Error(); }

}  // namespace orveldrive::windowmetrics
