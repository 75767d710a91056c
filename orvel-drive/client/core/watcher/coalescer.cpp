/*
 * Merges events into a map entry per path and uses a heap of due times to decide which entry to
 * release next. Heap items are not updated when a path sees another event; Add pushes a new one,
 * and sequence numbers tell the current item from outdated ones. Polling pops from the heap,
 * checks against the map, and erases an entry as its row is produced.
 */
#include "orvel-drive/client/core/watcher/coalescer.h"

#include <utility>

namespace orveldrive::watcher {

Coalescer::Coalescer(std::string volume_id, int64_t debounce_ms, base::Clock& clock)
    : volume_id_(std::move(volume_id)), debounce_ms_(debounce_ms), clock_(clock) {}

// priority_queue keeps its greatest element on top, so the comparison is reversed to bring up the
// earliest item.
bool Coalescer::Later::operator()(const Due& a, const Due& b) const {
  if (a.ready_at_ms != b.ready_at_ms) return a.ready_at_ms > b.ready_at_ms;
  if (a.first_seen != b.first_seen) return a.first_seen > b.first_seen;
  return a.sequence > b.sequence;
}

void Coalescer::Add(const NormalizedEvent& ev) {
  const int64_t now = base::UnixMillis(clock_.Now());
  ++seq_;
  auto [it, inserted] = pending_.try_emplace(ev.AbsPath);
  Entry& e = it->second;
  if (inserted) {
    e.mask = ev.Mask;
    e.recursive = ev.Recursive;
    e.first_seen_at = now;
  } else {
    e.mask |= ev.Mask;
    e.recursive = e.recursive || ev.Recursive;
  }
  e.last_seen_at = now;
  e.sequence = seq_;
  due_.push(Due{ev.AbsPath, e.last_seen_at + debounce_ms_, e.first_seen_at, e.sequence});
}

std::vector<model::PendingScan> Coalescer::DueScansWhenLimit(const std::function<bool(const std::string&)>& ready,
                                                             int limit) {
  const int64_t now = base::UnixMillis(clock_.Now());
  const size_t budget = limit > 0 ? static_cast<size_t>(limit) : pending_.size();
  // Stale and refused items use up pops without giving rows, so a limited call may return fewer
  // rows than are due.
  size_t pops_left = limit > 0 ? static_cast<size_t>(limit) * 4 : SIZE_MAX;
  std::vector<model::PendingScan> rows;
  std::vector<Due> held;
  while (rows.size() < budget && !due_.empty() && pops_left > 0) {
    --pops_left;
    if (now < due_.top().ready_at_ms) break;  // not popped: it stays as it was
    Due item = due_.top();
    due_.pop();
    auto it = pending_.find(item.path);
    // The path was released already, or a later event replaced this item with one due later.
    if (it == pending_.end() || it->second.sequence != item.sequence) continue;  // stale
    if (ready && !ready(item.path)) {
      held.push_back(std::move(item));
      continue;
    }
    const Entry& e = it->second;
    model::PendingScan row;
    row.VolumeID = volume_id_;
    row.LocalPath = item.path;
    row.Recursive = e.recursive;
    row.EventMask = e.mask;
    row.Reason = "fs_event";
    row.FirstSeenAt = e.first_seen_at;
    row.LastSeenAt = e.last_seen_at;
    row.ScanAfterAt = now;
    row.Status = "pending";
    rows.push_back(std::move(row));
    pending_.erase(it);
  }
  // Put back only after the loop. Pushed back at once, a refused item would return to the top and
  // be popped again in the same call.
  for (Due& d : held) due_.push(std::move(d));
  return rows;
}

}  // namespace orveldrive::watcher
