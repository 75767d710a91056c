/*
 * Turns the records of a recursive inotify watch into normalized events that a consumer takes one
 * by one. Emit maps a record's mask and passes the event to Offer, which queues it or, once the
 * queue is full, merges it by path into overflow batches. The consumer is woken through arrivals_
 * and takes single events, or an overflow signal followed by TakeOverflowEvents. Records lost in
 * the kernel, directories that cannot be watched and too many batches all end in overflow_lost_,
 * which tells the consumer that detail is gone. mu_ guards the queues, the overflow state and the
 * refused directories.
 */
#include "orvel-drive/client/core/watcher/inotify_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/io.h"
#include "base/text.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/syncpath/syncpath.h"
#include "platform/filepath/filepath.h"

namespace orveldrive::watcher {

namespace fp = platform::filepath;
namespace fw = platform::fswatch;

namespace {

// Counts open sources, not directories: New adds one and the first Close takes it off.
std::atomic<int64_t> g_registered_watches{0};
// Grows by one for a source that could not be created and by one for each directory reported as
// unwatched.
std::atomic<int64_t> g_watch_add_failures{0};

}  // namespace

std::pair<int64_t, int64_t> RuntimeWatchStats() {
  return {g_registered_watches.load(), g_watch_add_failures.load()};
}

// Resolves the nearest ancestor that still exists and puts the missing names back, so a deleted
// path gets a canonical form too. With /link pointing to /real, /link/gone/deeper collects
// "deeper" and "gone", resolves /link and gives /real/gone/deeper.
std::string CanonicalEventPath(const std::string& path) {
  std::string cleaned = fp::Clean(path);
  if (cleaned.empty() || !fp::IsAbs(cleaned)) return cleaned;
  std::string probe = cleaned;
  std::vector<std::string> missing;  // nearest to the probe last
  for (;;) {
    struct stat st;
    if (::lstat(probe.c_str(), &st) == 0) break;
    std::string parent = fp::Dir(probe);
    if (parent == probe) return cleaned;
    missing.push_back(fp::Base(probe));
    probe = std::move(parent);
  }
  auto resolved = fp::EvalSymlinks(probe);
  if (!resolved.ok()) return cleaned;
  std::string out = std::move(*resolved);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    out += "/";
    out += *it;
  }
  // When the walk went up to /, the joined text starts with two slashes, which Clean reduces to
  // one.
  return fp::Clean(out);
}

// Overflow is tested first, then the root bits, and both return early, so neither mixes with
// ordinary bits. The rest add up: IN_CREATE | IN_ATTRIB gives kMaskCreate | kMaskAttribute, and
// IN_ISDIR alone gives 0.
MappedRecord MapInotifyMask(uint32_t mask) {
  MappedRecord m;
  if (mask & IN_Q_OVERFLOW) {
    m.lost = true;
    return m;
  }
  if (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
    m.root_changed = true;
    m.mask = kMaskRename;
    m.directory_candidate = (mask & IN_MOVE_SELF) != 0;
    return m;
  }
  if (mask & IN_CREATE) m.mask |= kMaskCreate;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) m.mask |= kMaskWrite;
  if (mask & IN_DELETE) m.mask |= kMaskRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVED_TO)) {
    m.mask |= kMaskRename;
    m.directory_candidate = true;
  }
  if (mask & IN_ATTRIB) m.mask |= kMaskAttribute;
  return m;
}

base::Result<std::unique_ptr<EventSource>> NewEventSource(const std::string& root, fw::Options options) {
  auto src = InotifySource::New(root, std::move(options));
  if (!src.ok()) return src.error();
  return std::unique_ptr<EventSource>(std::move(*src));
}

base::Result<std::unique_ptr<InotifySource>> InotifySource::New(const std::string& root, fw::Options options) {
  std::unique_ptr<InotifySource> src(new InotifySource(fp::Clean(root)));
  // Replaces any skip the caller has set in options.
  options.skip = [](std::string_view rel) { return syncpath::IsReserved(rel); };
  // The callback keeps this raw pointer. Moving the unique_ptr to the caller leaves the object at
  // its address.
  InotifySource* self = src.get();
  fw::Stage stage;
  auto watch = fw::RecursiveWatch::New(
      src->root_,
      [self](const std::vector<fw::Event>& group) {
        for (const fw::Event& e : group) self->Emit(e);
      },
      std::move(options), &stage);
  if (!watch.ok()) {
    g_watch_add_failures.fetch_add(1);
    src->closed_ = true;  // nothing to release
    // Uses up the once flag, so that the destructor's Close neither dereferences the null watch_
    // nor takes off a count that was never added.
    std::call_once(src->close_once_, [] {});
    return base::WrapWithText(fmt::format("create or start FSEvents stream (stage={})", static_cast<int>(stage)),
                              {watch.error()});
  }
  src->watch_ = std::move(*watch);
  g_registered_watches.fetch_add(1);
  return src;
}

// Members are destroyed in reverse order, so mu_ and the queues go before watch_, whose callback
// uses them; Close has to come first.
InotifySource::~InotifySource() { (void)Close(); }

base::Error InotifySource::Start() {
  if (base::Error err = watch_->Start()) return base::WrapWithText("start FSEvents stream", {err});
  return {};
}

base::Error InotifySource::Close() {
  std::call_once(close_once_, [this] {
    g_registered_watches.fetch_sub(1);
    closed_ = true;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ResetOverflowLocked();
    }
    // mu_ is free again here, so a callback already inside Emit can still take it and finish.
    watch_->Close();
  });
  return {};
}

base::Error InotifySource::AddRecursive(const std::string& path) {
  std::vector<fw::WatchFailure> failures;
  base::Error err = watch_->AddRecursive(path, &failures);
  int top = base::ErrnoOf(err);
  // Failures below path arrive in the list, while that of path itself comes back as err and is
  // added here. A path that vanished or is no directory is returned to the caller but not counted
  // as a failure.
  if (err && top != ENOENT && top != ENOTDIR) failures.push_back({fp::Clean(path), top});
  {
    // What was tried now is known anew: refused again, or watched.
    std::lock_guard<std::mutex> lock(mu_);
    const std::string top_path = fp::Clean(path);
    for (auto it = refused_.lower_bound(top_path);
         it != refused_.end() && (*it == top_path || it->starts_with(top_path + "/"));) {
      it = refused_.erase(it);
    }
    for (const fw::WatchFailure& f : failures) {
      if ((f.error == EACCES || f.error == EPERM) && refused_.size() < kMaxRefused) refused_.insert(f.path);
    }
  }
  // Called after the block above has released mu_, which ReportWatchFailures locks itself.
  if (!failures.empty()) ReportWatchFailures(failures);
  return err;
}

void InotifySource::KeepRefused(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (refused_.size() < kMaxRefused) refused_.insert(fp::Clean(path));
}

// Entries leave the set as they are returned; AddRecursive puts a directory back if it is refused
// again. dir is compared as given, so it must be clean already: "/r/a/" would look for names under
// "/r/a//".
std::vector<std::string> InotifySource::TakeRefusedAtOrBelow(const std::string& dir) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (auto it = refused_.lower_bound(dir); it != refused_.end() && (*it == dir || it->starts_with(dir + "/"));) {
    out.push_back(*it);
    it = refused_.erase(it);
  }
  return out;
}

// Needs at least one failure, because it reads the front. All are counted, but only the first
// report of a source is logged; each report marks the detail lost, since changes in an unwatched
// directory would go unseen.
void InotifySource::ReportWatchFailures(const std::vector<fw::WatchFailure>& failures) {
  g_watch_add_failures.fetch_add(static_cast<int64_t>(failures.size()));
  if (!failure_logged_.exchange(true)) {
    const fw::WatchFailure& f = failures.front();
    base::Error cause = base::ErrnoError("inotify_add_watch", f.error);
    if (f.error == ENOSPC) {
      logs::Warnf("[watcher] cannot watch directory {}: {} (fs.inotify.max_user_watches={}); event detail lost",
                  base::Quote(f.path), cause.text(), fw::MaxUserWatches());
    } else {
      logs::Warnf("[watcher] cannot watch directory {}: {}; event detail lost", base::Quote(f.path), cause.text());
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  MarkLostLocked();
}

void InotifySource::Emit(const fw::Event& record) {
  if (closed_) return;
  MappedRecord m = MapInotifyMask(record.mask);
  if (m.lost) {
    std::lock_guard<std::mutex> lock(mu_);
    MarkLostLocked();
    return;
  }
  NormalizedEvent ev;
  ev.Mask = m.mask;
  ev.DirectoryCandidate = m.directory_candidate;
  if (m.root_changed) {
    ev.AbsPath = root_;
  } else {
    ev.AbsPath = fp::Clean(record.path);
    // A record about the root's own metadata ends here. Changes to its entries carry the entry's
    // path and pass.
    if (ev.AbsPath == root_) return;
  }
  if (ev.Mask == 0) return;
  Offer(std::move(ev));
}

void InotifySource::Offer(NormalizedEvent ev) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Emit tested closed_ without the lock; Close may have run since, and nothing may be buffered
    // after its reset.
    if (closed_) return;
    if (overflowing_) {
      AppendOverflowLocked(std::move(ev));
      SignalOverflowLocked();
      return;
    }
    // With 1024 events waiting, the 1025th opens overflow mode, which lasts until the buffer has
    // been taken.
    if (events_.size() >= kEventQueueCapacity) {
      StartOverflowLocked(std::move(ev));
      return;
    }
    events_.push_back(std::move(ev));
  }
  arrivals_.Notify();
}

void InotifySource::StartOverflowLocked(NormalizedEvent ev) {
  if (closed_ || overflowing_) return;
  overflowing_ = true;
  overflow_signal_pending_ = false;
  overflow_lost_ = false;
  overflow_events_.clear();
  overflow_batches_.clear();
  AppendOverflowLocked(std::move(ev));
  SignalOverflowLocked();
}

// Events of one path merge within the current batch: create, then attribute on /r/z leaves one
// record with both bits. A path already rotated into a full batch gets a second record.
void InotifySource::AppendOverflowLocked(NormalizedEvent ev) {
  if (overflow_lost_) return;
  if (auto it = overflow_events_.find(ev.AbsPath); it != overflow_events_.end()) {
    it->second.Mask |= ev.Mask;
    it->second.Recursive = it->second.Recursive || ev.Recursive;
    return;
  }
  if (overflow_events_.size() >= kOverflowBatchPaths) {
    // Eight full batches and a full current one hold 9 * 32768 = 294912 records; the next new path
    // drops them all.
    if (overflow_batches_.size() >= kOverflowMaxFullBatches) {
      overflow_events_.clear();
      overflow_batches_.clear();
      overflow_lost_ = true;
      return;
    }
    overflow_batches_.push_back(std::move(overflow_events_));
    // A moved-from map has an unspecified content, so it is emptied explicitly.
    overflow_events_.clear();
  }
  std::string key = ev.AbsPath;
  overflow_events_.emplace(std::move(key), std::move(ev));
}

void InotifySource::MarkLostLocked() {
  if (closed_) return;
  if (!overflowing_) {
    overflowing_ = true;
    overflow_signal_pending_ = false;
  }
  overflow_events_.clear();
  overflow_batches_.clear();
  overflow_lost_ = true;
  SignalOverflowLocked();
}

void InotifySource::SignalOverflowLocked() {
  // One signal covers everything buffered until TakeOverflowEvents clears the pending flag, even
  // after the signal itself was taken.
  if (overflow_signal_pending_ || closed_) return;
  overflow_signal_pending_ = true;
  overflow_signal_ = true;
  arrivals_.Notify();
}

void InotifySource::ResetOverflowLocked() {
  overflowing_ = false;
  overflow_signal_pending_ = false;
  overflow_events_.clear();
  overflow_batches_.clear();
  overflow_lost_ = false;
}

std::optional<NormalizedEvent> InotifySource::TakeEvent() {
  std::lock_guard<std::mutex> lock(mu_);
  if (events_.empty()) return std::nullopt;
  NormalizedEvent ev = std::move(events_.front());
  events_.pop_front();
  return ev;
}

bool InotifySource::TakeOverflowSignal() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(overflow_signal_, false);
}

// Hands out the oldest full batch first and the current one last, which ends overflow mode. The
// flag is false when detail was lost or nothing was buffered.
std::pair<std::vector<NormalizedEvent>, bool> InotifySource::TakeOverflowEvents() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!overflowing_) return {{}, false};
  overflow_signal_pending_ = false;
  if (overflow_lost_) {
    ResetOverflowLocked();
    return {{}, false};
  }
  Batch batch;
  if (!overflow_batches_.empty()) {
    batch = std::move(overflow_batches_.front());
    overflow_batches_.pop_front();
  } else {
    batch = std::move(overflow_events_);
    overflow_events_.clear();
    overflowing_ = false;
  }
  if (batch.empty()) return {{}, false};
  // More is waiting, so the consumer is signalled again: of 32769 paths the first call gives 32768
  // and the second gives one.
  if (!overflow_batches_.empty() || !overflow_events_.empty()) SignalOverflowLocked();
  // The map keeps its records in path order already.
  std::vector<NormalizedEvent> out;
  out.reserve(batch.size());
  for (auto& [path, ev] : batch) out.push_back(std::move(ev));
  return {std::move(out), true};
}

}  // namespace orveldrive::watcher
