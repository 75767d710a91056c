/*
 * Watches a directory tree with inotify and hands its changes to a callback in batches. New
 * prepares the descriptors, AddRecursive places the watches, and Start runs Loop on a reader
 * thread, where ParseLocked turns records into events with paths. Two maps mirror each other under
 * mu_: paths_ from watch descriptor to path and watches_ from path to descriptor. Parsing keeps
 * them in step with moves and removals but adds no watches, so a directory that appears later
 * needs its own AddRecursive call.
 */
#include "platform/fswatch/fswatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/io.h"
#include "platform/filepath/filepath.h"

namespace platform::fswatch {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The second half of a move is queued right after the first; a first half
// still alone after this long was a move out of the tree.
constexpr auto kMovePairWait = std::chrono::milliseconds(20);
// Reads per wake-up before the reader looks at its delivery time again, so
// a steady stream of records does not hold deliveries back.
constexpr int kReadsPerWake = 16;
// A read fails if the buffer cannot hold the next record. The largest takes 272 bytes, a 16-byte
// header and a 256-byte name field, so at least 240 records fit.
constexpr size_t kReadBuffer = 64 * 1024;

// The directory went away, or something else took its place, between being listed and being
// watched. AddRecursive does not count this as a failure.
bool Vanished(int err) { return err == ENOENT || err == ENOTDIR; }

// Returns -1 when the file cannot be read or does not start with a number.
int64_t ReadLimit(const char* file) {
  std::ifstream in(file);
  int64_t v = -1;
  if (!(in >> v)) return -1;
  return v;
}

// The check for a slash keeps siblings apart: /a/bc starts with /a/b, but the next character is c,
// so it is not below it. The comparison is purely textual.
bool UnderOrAt(const std::string& path, const std::string& dir) {
  return path.size() >= dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

}  // namespace

int64_t MaxUserWatches() { return ReadLimit("/proc/sys/fs/inotify/max_user_watches"); }
int64_t MaxQueuedEvents() { return ReadLimit("/proc/sys/fs/inotify/max_queued_events"); }

RecursiveWatch::RecursiveWatch(std::string root, Deliver deliver, Options options)
    : root_(std::move(root)), deliver_(std::move(deliver)), options_(std::move(options)) {}

// On failure *stage tells which step failed, and the destructor of w closes what was opened so
// far.
base::Result<std::unique_ptr<RecursiveWatch>> RecursiveWatch::New(std::string root, Deliver deliver, Options options,
                                                                  Stage* stage) {
  *stage = Stage::kNone;
  std::unique_ptr<RecursiveWatch> w(new RecursiveWatch(std::move(root), std::move(deliver), std::move(options)));
  w->inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w->inotify_fd_ < 0) {
    *stage = Stage::kInotify;
    return base::ErrnoError("inotify_init1", errno);
  }
  w->epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (w->epoll_fd_ < 0) {
    *stage = Stage::kEpoll;
    return base::ErrnoError("epoll_create1", errno);
  }
  w->wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (w->wake_fd_ < 0) {
    *stage = Stage::kWakeFd;
    return base::ErrnoError("eventfd", errno);
  }
  // Both descriptors are level-triggered: records left unread after one round make the next
  // epoll_wait return at once.
  for (int fd : {w->inotify_fd_, w->wake_fd_}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(w->epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      *stage = Stage::kEpoll;
      return base::ErrnoError("epoll_ctl", errno);
    }
  }
  return w;
}

// Close has already closed the inotify descriptor and set it to -1, so the loop skips it.
RecursiveWatch::~RecursiveWatch() {
  Close();
  for (int fd : {inotify_fd_, epoll_fd_, wake_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

base::Error RecursiveWatch::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return base::NewError("fswatch: watch is closed");
  if (reader_.joinable()) return base::NewError("fswatch: reader already started");
  reader_ = std::thread([this] { Loop(); });
  return {};
}

// Must not be called from deliver_, which runs on the reader thread: that thread would then join
// itself.
void RecursiveWatch::Close() {
  std::thread reader;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    // The thread is moved out under the lock and joined without it, because Loop takes mu_ and
    // could otherwise never finish.
    reader = std::move(reader_);
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  if (reader.joinable()) reader.join();
  std::lock_guard<std::mutex> lock(mu_);
  // Closing the instance drops every watch at once.
  ::close(inotify_fd_);
  inotify_fd_ = -1;
  paths_.clear();
  watches_.clear();
  root_wd_ = -1;
}

size_t RecursiveWatch::WatchCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return paths_.size();
}

// The root is never skipped, and a path outside it always is when a filter is set. The filter runs
// with mu_ held, so it must not call back into this object.
bool RecursiveWatch::SkippedLocked(const std::string& path) const {
  if (!options_.skip || path == root_) return false;
  auto rel = filepath::Rel(root_, path);
  if (!rel || filepath::EscapesBase(*rel)) return true;
  return options_.skip(*rel);
}

// Returns 0 or an errno value. The closed_ check and the call share one lock, so Close cannot
// close the descriptor in between.
int RecursiveWatch::AddWatch(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return EBADF;
  int wd = options_.add_watch ? options_.add_watch(inotify_fd_, path.c_str(), kWatchMask)
                              : inotify_add_watch(inotify_fd_, path.c_str(), kWatchMask);
  if (wd < 0) return errno;
  // A directory already watched keeps its descriptor; the path it is known
  // by is the one given now.
  auto it = paths_.find(wd);
  if (it != paths_.end() && it->second != path) {
    // If descriptor 5 was known as /r/a and now comes back for /r/b, the entry for /r/a goes,
    // unless that path already belongs to another descriptor.
    auto w = watches_.find(it->second);
    if (w != watches_.end() && w->second == wd) watches_.erase(w);
  }
  paths_[wd] = path;
  watches_[path] = wd;
  if (path == root_) root_wd_ = wd;
  return 0;
}

// An error is returned only for the top directory; failures further down are collected in
// failures, if given, and the walk goes on. A skipped top counts as success.
base::Error RecursiveWatch::AddRecursive(const std::string& dir, std::vector<WatchFailure>* failures) {
  const std::string top = filepath::Clean(dir);
  if (!UnderOrAt(top, root_)) return base::NewError("fswatch: " + top + " is not below " + root_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (SkippedLocked(top)) return {};
  }
  // The watch is placed before the directory is listed. A child created in between then shows up
  // in the listing, as an event, or both; the other order could miss it.
  if (int err = AddWatch(top)) return base::ErrnoError("inotify_add_watch " + top, err);
  std::vector<std::string> stack{top};
  while (!stack.empty()) {
    std::string current = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(current.c_str());
    if (d == nullptr) continue;  // vanished or unreadable: its watch (or failure) is known already
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      bool is_dir = e->d_type == DT_DIR;
      std::string child = current + "/" + e->d_name;
      // Some file systems do not fill in the type. lstat keeps a link to a directory from counting
      // as a directory.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (!is_dir) continue;
      {
        // The lock covers only the filter, since AddWatch takes the same non-recursive mutex
        // itself.
        std::lock_guard<std::mutex> lock(mu_);
        if (SkippedLocked(child)) continue;
      }
      if (int err = AddWatch(child)) {
        if (!Vanished(err) && failures != nullptr) failures->push_back({child, err});
        continue;
      }
      stack.push_back(std::move(child));
    }
    ::closedir(d);
  }
  return {};
}

// A watch follows its directory through a rename, so the descriptors stay valid and only the paths
// change.
void RecursiveWatch::MoveSubtreeLocked(const std::string& from, const std::string& to) {
  std::vector<std::pair<std::string, int>> moved;
  if (auto it = watches_.find(from); it != watches_.end()) {
    moved.emplace_back(it->first, it->second);
    watches_.erase(it);
  }
  // The directory itself is handled apart because it need not be next to its children: /r/a-b
  // sorts between /r/a and /r/a/c.
  const std::string prefix = from + "/";
  for (auto it = watches_.lower_bound(prefix); it != watches_.end() && it->first.starts_with(prefix);) {
    moved.emplace_back(it->first, it->second);
    it = watches_.erase(it);
  }
  for (auto& [path, wd] : moved) {
    // Moving /r/a to /r/b turns /r/a/c into /r/b plus /c.
    std::string renamed = to + path.substr(from.size());
    paths_[wd] = renamed;
    watches_[renamed] = wd;
  }
}

void RecursiveWatch::DropSubtreeLocked(const std::string& path) {
  auto drop = [this](std::map<std::string, int>::iterator it) {
    // The kernel answers with an IN_IGNORED record. By then the descriptor is gone from paths_, so
    // ParseLocked passes over it.
    inotify_rm_watch(inotify_fd_, it->second);
    paths_.erase(it->second);
    return watches_.erase(it);
  };
  if (auto it = watches_.find(path); it != watches_.end()) drop(it);
  const std::string prefix = path + "/";
  for (auto it = watches_.lower_bound(prefix); it != watches_.end() && it->first.starts_with(prefix);) it = drop(it);
}

void RecursiveWatch::ParseLocked(const char* buf, size_t len, std::vector<Event>& group) {
  for (size_t off = 0; off + sizeof(inotify_event) <= len;) {
    const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
    // len includes the padding after the name, so it leads to the next record; the name itself
    // ends at its first NUL.
    off += sizeof(inotify_event) + ev->len;
    const uint32_t mask = ev->mask;
    // An overflow record belongs to no watch, so it is handled before the lookup. It is reported
    // on the root, because any path may have lost events.
    if (mask & IN_Q_OVERFLOW) {
      group.push_back({root_, IN_Q_OVERFLOW});
      continue;
    }
    auto dir = paths_.find(ev->wd);
    if (mask & IN_IGNORED) {
      // The kernel dropped the watch (directory gone, or removed by us).
      if (dir != paths_.end()) {
        auto w = watches_.find(dir->second);
        // The path may have been watched again under a new descriptor; that newer entry must stay.
        if (w != watches_.end() && w->second == ev->wd) watches_.erase(w);
        paths_.erase(dir);
      }
      if (ev->wd == root_wd_) root_wd_ = -1;
      continue;
    }
    if (dir == paths_.end()) continue;  // a watch already dropped
    const bool root = ev->wd == root_wd_;
    const std::string name = ev->len > 0 ? std::string(ev->name) : std::string();
    // An unpaired first half of a directory move: it left the tree.
    if (pending_move_ && !((mask & IN_MOVED_TO) && ev->cookie == pending_move_->cookie)) {
      DropSubtreeLocked(pending_move_->path);
      pending_move_.reset();
    }
    if (name.empty()) {
      // The root's own events are passed on because no parent in the tree would report them.
      if (root && (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))) {
        group.push_back({root_, mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)});
      } else if (root && (mask & IN_ATTRIB)) {
        group.push_back({root_, IN_ATTRIB});
      }
      // Other directories' own events are reported by their parents.
      continue;
    }
    std::string path = dir->second + "/" + name;
    if ((mask & IN_ISDIR) && (mask & IN_MOVED_FROM)) {
      // The watches keep their old paths until the second half arrives or the deadline passes.
      pending_move_ = PendingMove{ev->cookie, path, SteadyClock::now() + kMovePairWait};
    } else if ((mask & IN_ISDIR) && (mask & IN_MOVED_TO) && pending_move_ && ev->cookie == pending_move_->cookie) {
      if (SkippedLocked(path)) {
        DropSubtreeLocked(pending_move_->path);
      } else {
        MoveSubtreeLocked(pending_move_->path, path);
      }
      pending_move_.reset();
    }
    // Both halves of a move are passed on as separate events, each with its own path.
    group.push_back({std::move(path), mask & ~(IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)});
  }
}

void RecursiveWatch::Loop() {
  std::vector<Event> group;
  std::vector<char> buf(kReadBuffer);
  // Dating the last delivery back by one latency lets the first batch go out without delay.
  auto last_delivery = SteadyClock::now() - options_.latency;
  for (;;) {
    auto now = SteadyClock::now();
    int timeout = -1;
    auto wait_until = [&](SteadyClock::time_point t) {
      // Rounding up matters: 0.4 ms cut to 0 would make the loop spin until the time is reached.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
      int v = ms < 0 ? 0 : static_cast<int>(ms);
      if (timeout < 0 || v < timeout) timeout = v;
    };
    if (!group.empty()) wait_until(last_delivery + options_.latency);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (pending_move_) wait_until(pending_move_->deadline);
    }
    epoll_event evs[2];
    int n = epoll_wait(epoll_fd_, evs, 2, timeout);
    if (n < 0 && errno != EINTR) break;
    bool readable = false;
    for (int i = 0; i < n; ++i) {
      // Closing ends the loop at once, and events still in group are not delivered.
      if (evs[i].data.fd == wake_fd_) return;
      if (evs[i].data.fd == inotify_fd_) readable = true;
    }
    if (readable) {
      if (options_.before_read) options_.before_read();
      for (int reads = 0; reads < kReadsPerWake; ++reads) {
        ssize_t got = ::read(inotify_fd_, buf.data(), buf.size());
        if (got <= 0) break;
        std::lock_guard<std::mutex> lock(mu_);
        ParseLocked(buf.data(), static_cast<size_t>(got), group);
      }
    }
    now = SteadyClock::now();
    {
      std::lock_guard<std::mutex> lock(mu_);
      // This comes after the reads, so a second half parsed in this round is paired before its
      // deadline is checked.
      if (pending_move_ && now >= pending_move_->deadline) {
        DropSubtreeLocked(pending_move_->path);
        pending_move_.reset();
      }
    }
    if (!group.empty() && now - last_delivery >= options_.latency) {
      // mu_ is not held here, so the callback can call AddRecursive for new directories.
      deliver_(group);
      group.clear();
      last_delivery = now;
    }
  }
}

}  // namespace platform::fswatch
