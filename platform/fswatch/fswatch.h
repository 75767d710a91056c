// Recursive file system watch over inotify: the Linux stand-in for a
// stream of file events on a whole directory tree.
//
// One `RecursiveWatch` owns one inotify instance and one reader thread.
// Every directory added with `AddRecursive` is watched with its
// subdirectories (symbolic links are not followed; directories that
// `Options::skip` names are left out with everything below them). The
// reader turns kernel records into `Event`s with absolute paths and hands
// them to the deliver callback in groups: after a quiet spell the first
// group goes out at once, later ones at most once per `latency`.
//
// The watch keeps its descriptor-to-path table right by itself: a watched
// directory renamed inside the tree has its whole subtree renamed in the
// table (the two halves of a move are paired by cookie), and one moved out
// of the tree, or into a skipped directory, loses its watches. It does not
// add watches for new directories on its own: the caller adds each created
// or moved-in directory with `AddRecursive` when its event arrives (what
// was written before that arrives without events).
//
// Events the reader delivers:
//   - changes below the tree: `path` the entry, `mask` the kernel's bits
//     (IN_CREATE, IN_MODIFY, IN_CLOSE_WRITE, IN_DELETE, IN_MOVED_FROM,
//     IN_MOVED_TO, IN_ATTRIB, with IN_ISDIR for directories); also
//     attribute changes of the root itself (path = root);
//   - the root itself removed, moved or unmounted: path = root, mask
//     IN_DELETE_SELF, IN_MOVE_SELF or IN_UNMOUNT;
//   - the kernel queue overflowed (events were lost): path = root, mask
//     IN_Q_OVERFLOW.
//
// Thread safety: AddRecursive, WatchCount and Close may be called from any
// thread, also while the reader runs; the deliver callback runs on the
// reader thread and must not call Close.
#pragma once

#include <sys/inotify.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace platform::fswatch {

// What every directory watch asks the kernel for.
inline constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                       IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                       IN_DONT_FOLLOW | IN_EXCL_UNLINK;

struct Event {
  std::string path;
  uint32_t mask = 0;
};

// A directory below the added one that could not be watched.
struct WatchFailure {
  std::string path;
  int error = 0;  // errno: ENOSPC (fs.inotify.max_user_watches reached), EACCES, ...
};

// Where creating a watch failed.
enum class Stage { kNone = 0, kInotify = 1, kEpoll = 2, kWakeFd = 3 };

struct Options {
  // Called with the root-relative path of each directory found below the
  // root; true leaves it and its subtree unwatched.
  std::function<bool(std::string_view rel)> skip;
  // The shortest time between two deliveries.
  std::chrono::milliseconds latency{100};

  // Test seams. add_watch replaces inotify_add_watch (same contract: a
  // descriptor, or -1 with errno set). before_read runs on the reader
  // before each read of the kernel queue; blocking in it pauses the reader.
  std::function<int(int fd, const char* path, uint32_t mask)> add_watch;
  std::function<void()> before_read;
};

class RecursiveWatch {
 public:
  using Deliver = std::function<void(const std::vector<Event>& group)>;

  // Creates the inotify instance and the reader's wake-up descriptors; on
  // failure *stage tells which step failed. root must be an absolute,
  // cleaned path with no symbolic links (the paths of events are built on
  // it). Nothing is watched yet.
  static base::Result<std::unique_ptr<RecursiveWatch>> New(std::string root, Deliver deliver, Options options,
                                                           Stage* stage);
  ~RecursiveWatch();  // Close
  RecursiveWatch(const RecursiveWatch&) = delete;
  RecursiveWatch& operator=(const RecursiveWatch&) = delete;

  // Starts the reader thread, once.
  base::Error Start();
  // Watches dir (the root or a directory below it) and every directory
  // below it. An error (with its errno) when dir itself cannot be watched;
  // directories further down that cannot be watched are listed in failures
  // (with their subtrees left out), those that vanished meanwhile are not.
  base::Error AddRecursive(const std::string& dir, std::vector<WatchFailure>* failures);
  // Stops the reader (waiting for a delivery in progress) and releases
  // every watch. Idempotent.
  void Close();

  size_t WatchCount() const;

 private:
  struct PendingMove {
    uint32_t cookie = 0;
    std::string path;
    std::chrono::steady_clock::time_point deadline;
  };

  RecursiveWatch(std::string root, Deliver deliver, Options options);
  int AddWatch(const std::string& path);  // 0 or errno; takes mu_
  void Loop();
  // Appends the records of buf to group; mu_ held.
  void ParseLocked(const char* buf, size_t len, std::vector<Event>& group);
  void MoveSubtreeLocked(const std::string& from, const std::string& to);
  void DropSubtreeLocked(const std::string& path);
  bool SkippedLocked(const std::string& path) const;

  const std::string root_;
  const Deliver deliver_;
  const Options options_;
  int inotify_fd_ = -1;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::thread reader_;

  mutable std::mutex mu_;
  bool closed_ = false;                             // guarded by mu_
  std::unordered_map<int, std::string> paths_;      // wd -> directory; guarded by mu_
  std::map<std::string, int> watches_;              // directory -> wd; guarded by mu_
  int root_wd_ = -1;                                // guarded by mu_
  std::optional<PendingMove> pending_move_;         // reader only
};

// The kernel limits, read from /proc/sys/fs/inotify; -1 when unreadable.
int64_t MaxUserWatches();
int64_t MaxQueuedEvents();

}  // namespace platform::fswatch
