// Coalescer: debounces file system events per path into pending scan rows.
//
// One pending entry per path merges every event for it (masks OR-ed,
// recursive if any was); the path becomes due once it has been quiet for
// the debounce time, and `DueScansWhenLimit` releases due paths as rows,
// earliest due first (ties: earlier first event, then earlier event).
// Every event pushes a due-time item on a heap; outdated items are skipped
// when they come up.
//
// Thread safety: none; the watcher's run task is the only caller.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "orvel-drive/client/core/watcher/event_source.h"
#include "orvel-drive/client/internal/model/model.h"

namespace orveldrive::watcher {

class Coalescer {
 public:
  // clock must outlive the Coalescer.
  Coalescer(std::string volume_id, int64_t debounce_ms, base::Clock& clock);

  // Records one event; only its path, mask and recursive flag are used.
  void Add(const NormalizedEvent& ev);

  // Rows of due paths, in due order: at most limit (all due when limit is
  // 0 or less). A path for which ready answers false stays pending and is
  // offered again at the next call. With a limit, at most 4 × limit heap
  // items are looked at per call. Rows carry reason "fs_event", status
  // "pending" and ScanAfterAt = now.
  std::vector<model::PendingScan> DueScansWhenLimit(const std::function<bool(const std::string&)>& ready,
                                                    int limit);

  size_t PendingCount() const { return pending_.size(); }

 private:
  struct Entry {
    EventMask mask = 0;
    bool recursive = false;
    int64_t first_seen_at = 0;
    int64_t last_seen_at = 0;
    uint64_t sequence = 0;
  };
  struct Due {
    std::string path;
    int64_t ready_at_ms = 0;
    int64_t first_seen = 0;
    uint64_t sequence = 0;
  };
  // Orders the heap so that the earliest item comes first.
  struct Later {
    bool operator()(const Due& a, const Due& b) const;
  };

  const std::string volume_id_;
  const int64_t debounce_ms_;
  base::Clock& clock_;
  std::unordered_map<std::string, Entry> pending_;
  std::priority_queue<Due, std::vector<Due>, Later> due_;
  uint64_t seq_ = 0;
};

}  // namespace orveldrive::watcher
