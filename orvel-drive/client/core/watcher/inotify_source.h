// The system event source over a recursive inotify watch. Inside the
// component (and its tests): the rest of the system sees it through
// EventSource and NewEventSource.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "orvel-drive/client/core/watcher/event_source.h"
#include "platform/fswatch/fswatch.h"

namespace orveldrive::watcher {

inline constexpr size_t kEventQueueCapacity = 1024;
inline constexpr size_t kOverflowBatchPaths = 32768;
inline constexpr size_t kOverflowMaxFullBatches = 8;
// Directories refused for their permissions that are kept to be tried
// again; more are still reported, and found by the bounded re-walk.
inline constexpr size_t kMaxRefused = 4096;

// The event of a kernel record, before the source looks at its path: the
// mask is 0 for records that carry nothing the watcher uses. RootChanged
// records come back addressed to root with the rename bit alone.
struct MappedRecord {
  EventMask mask = 0;
  bool directory_candidate = false;
  bool root_changed = false;
  bool lost = false;  // the kernel queue overflowed
};
MappedRecord MapInotifyMask(uint32_t mask);

class InotifySource final : public EventSource {
 public:
  static base::Result<std::unique_ptr<InotifySource>> New(const std::string& root, platform::fswatch::Options options);
  ~InotifySource() override;

  base::Error AddRecursive(const std::string& path) override;
  base::Error Close() override;
  bool DeliversDescendantEvents() const override { return false; }
  std::vector<std::string> TakeRefusedAtOrBelow(const std::string& dir) override;
  void KeepRefused(const std::string& path) override;
  base::Error Start() override;
  std::optional<NormalizedEvent> TakeEvent() override;
  base::Error TakeError() override { return {}; }  // nothing is ever reported here
  bool TakeOverflowSignal() override;
  base::WakeSignal Arrivals() override { return arrivals_; }
  std::pair<std::vector<NormalizedEvent>, bool> TakeOverflowEvents() override;

  // One kernel record, as the reader thread hands it over.
  void Emit(const platform::fswatch::Event& record);

 private:
  using Batch = std::map<std::string, NormalizedEvent>;

  explicit InotifySource(std::string root) : root_(std::move(root)) {}
  void ReportWatchFailures(const std::vector<platform::fswatch::WatchFailure>& failures);
  void Offer(NormalizedEvent ev);
  void StartOverflowLocked(NormalizedEvent ev);
  void AppendOverflowLocked(NormalizedEvent ev);
  void MarkLostLocked();
  void SignalOverflowLocked();
  void ResetOverflowLocked();

  const std::string root_;
  std::unique_ptr<platform::fswatch::RecursiveWatch> watch_;
  std::once_flag close_once_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> failure_logged_{false};
  base::WakeSignal arrivals_;

  // One lock for the hand-off queue and the overflow buffer: the reader
  // holds it only for bounded work.
  std::mutex mu_;
  std::deque<NormalizedEvent> events_;   // guarded by mu_
  bool overflow_signal_ = false;         // the one-slot signal queue; guarded by mu_
  bool overflowing_ = false;             // guarded by mu_
  bool overflow_signal_pending_ = false; // guarded by mu_
  Batch overflow_events_;                // guarded by mu_
  std::deque<Batch> overflow_batches_;   // guarded by mu_
  bool overflow_lost_ = false;           // guarded by mu_
  // Directories whose watch their permissions refused (EACCES, EPERM), at
  // most kMaxRefused; guarded by mu_.
  std::set<std::string> refused_;
};

}  // namespace orveldrive::watcher
