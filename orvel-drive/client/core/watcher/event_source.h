// File system events as the watcher sees them, and the source that
// delivers them.
//
// A source watches one volume root and hands the watcher normalised events
// (canonical path, event mask) through a bounded queue of 1024. When the
// watcher falls behind, the source switches to an overflow buffer that
// keeps one record per path in batches of up to 32768 paths, at most 8 full
// batches behind the current one, and signals that batches wait; the
// watcher replays them sorted by path. A ninth full batch, a kernel queue
// that overflowed, or a directory that could not be watched mean that
// event detail was lost: the next `TakeOverflowEvents` answers false and
// the watcher falls back to a bounded re-walk of the volume.
//
// The system source (`NewEventSource`) is a recursive inotify watch
// (platform/fswatch). It watches directory by directory, so it does not
// deliver events of the entries inside a directory that arrived before the
// directory was watched (`DeliversDescendantEvents` is false) and the
// watcher adds every created or moved-in directory with `AddRecursive`.
//
// Thread safety: a source fills its queues from its own thread; the Take
// operations and AddRecursive are for the watcher's run task; Close may
// be called from any thread, more than once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/task.h"
#include "platform/fswatch/fswatch.h"

namespace orveldrive::watcher {

// Event mask bits, stored unchanged as the pending scan's event mask.
using EventMask = int64_t;
inline constexpr EventMask kMaskCreate = 1;
inline constexpr EventMask kMaskWrite = 2;   // content changed, or a subtree must be rescanned
inline constexpr EventMask kMaskRemove = 4;
inline constexpr EventMask kMaskRename = 8;  // either end of a move, or the root itself changed
inline constexpr EventMask kMaskAttribute = 16;
inline constexpr EventMask kMaskDirectoryCandidate = 32;  // set by the watcher only

struct NormalizedEvent {
  std::string AbsPath;  // canonical absolute path
  EventMask Mask = 0;
  bool Recursive = false;           // the whole subtree below the path must be rescanned
  bool DirectoryCandidate = false;  // the entry was moved: it may be a directory that filled unseen
  friend bool operator==(const NormalizedEvent&, const NormalizedEvent&) = default;
};

class EventSource {
 public:
  virtual ~EventSource() = default;

  // Watches path and everything below it (a no-op for a source that
  // covers the whole tree from the start).
  virtual base::Error AddRecursive(const std::string& path) = 0;
  // Stops delivering and releases the watch; later calls do nothing.
  virtual base::Error Close() = 0;
  virtual bool DeliversDescendantEvents() const = 0;
  // The directories at or below dir (a canonical absolute path) whose watch
  // this user's permissions refused, which the source forgets with this
  // call: a source that watches directory by directory hands them over
  // when permissions change at or above them, to be tried again. One that
  // covers the whole tree from the start has none.
  virtual std::vector<std::string> TakeRefusedAtOrBelow(const std::string& dir) { return {}; }
  // An entry the watcher could not look at for the permissions of a folder
  // above it (it may be a directory): kept with the refused ones.
  virtual void KeepRefused(const std::string& path) {}
  virtual base::Error Start() = 0;

  // The hand-off, without waiting: the next event, the next error, or
  // whether an overflow signal was pending. Arrivals() is notified after
  // each thing put into them.
  virtual std::optional<NormalizedEvent> TakeEvent() = 0;
  virtual base::Error TakeError() = 0;
  virtual bool TakeOverflowSignal() = 0;
  virtual base::WakeSignal Arrivals() = 0;
  // The next overflow batch to replay, sorted by path, and true; false
  // when event detail was lost (or nothing was buffered).
  virtual std::pair<std::vector<NormalizedEvent>, bool> TakeOverflowEvents() = 0;
};

// The system source on root (lexically cleaned; the watcher passes its
// resolved root), not yet started; counted as a registered watch until
// closed. Failure: "create or start FSEvents stream (stage=%d)" with the
// step of the watch's creation that failed (1 inotify instance, 2 epoll,
// 3 wake-up descriptor). The platform options (without skip, which is
// always the reserved state directory) are for tests.
base::Result<std::unique_ptr<EventSource>> NewEventSource(const std::string& root,
                                                          platform::fswatch::Options options = {});

// (sources created and not yet closed, watch additions that failed since
// start: sources that could not be created and directories that could not
// be watched). For the process resource figures.
std::pair<int64_t, int64_t> RuntimeWatchStats();

// The canonical form of an event path: lexically cleaned; for an absolute
// path, its longest existing ancestor resolved through every symbolic link
// (a final link included) with the missing rest appended. Relative or
// empty paths come back cleaned.
std::string CanonicalEventPath(const std::string& path);

}  // namespace orveldrive::watcher
