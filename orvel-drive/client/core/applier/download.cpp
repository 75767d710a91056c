/*
 * Fetches one remote object into a temporary file beneath the sync root and returns its path, size
 * and SHA-256. DownloadContext checks the root, sweeps leftovers once, fetches the body and hands
 * it to Copy, which writes each buffer and then passes it to ParallelHasher for hashing on a
 * second task. A set of active paths under temp_mu_ keeps the sweeps away from files still in use,
 * so a path stays there until ReleaseTemp. The limiting and connectivity wrappers forward through
 * DownloadWith and ReleaseTempWith, which pick up optional abilities at run time.
 */
#include "orvel-drive/client/core/applier/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/failpoint.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/safego/safego.h"
#include "platform/filepath/filepath.h"
#include "platform/fsops/fsops.h"

namespace orveldrive::applier {

namespace fp = platform::filepath;
using platform::fsops::Fd;

namespace {

// Shared by the creation in Copy and the filter in Sweep; a file named otherwise would not be
// swept.
constexpr std::string_view kTempPrefix = "dl-";
// 1 MiB per buffer, so the eight buffers of a hasher take 8 MiB for each running download.
constexpr size_t kDownloadBuffer = 1 << 20;
constexpr int kDownloadTempAttempts = 100;

// Closes a body exactly once, from whichever side comes first.
class BodyCloser {
 public:
  explicit BodyCloser(std::shared_ptr<FetchBody> body) : body_(std::move(body)) {}
  void Close() {
    // exchange returns the previous value, so of two racing callers one sees false and closes the
    // body while the other sees true and does nothing.
    if (body_ && !closed_.exchange(true)) body_->Close();
  }

 private:
  std::shared_ptr<FetchBody> body_;
  std::atomic<bool> closed_{false};
};

// Hashes a download's bytes on a task of its own, in the order they were
// read, while the download's thread writes them, so that the two costs
// overlap. Buffers go round between the two: at most kHashBuffers are in
// flight. The same task starts the disk writes of what was written so far
// (every kWritebackStep bytes), so that the final flush has little left to
// do and the download's thread never waits for the disk.
class ParallelHasher {
 public:
  ParallelHasher(const base::Context& ctx, int fd) : s_(std::make_shared<State>()) {
    s_->fd = fd;
    // The strings keep their full size for the whole download; the count of valid bytes travels
    // beside the buffer in queued.
    for (int i = 0; i < kHashBuffers; ++i) s_->free.push_back(std::make_unique<std::string>(kDownloadBuffer, '\0'));
    // The task holds its own share of State, so the mutex and condition variable outlive this
    // object even if it is destroyed while Run is still returning.
    safego::Go(ctx, [s = s_] { Run(*s); });
  }
  ~ParallelHasher() { (void)Finish(); }
  ParallelHasher(const ParallelHasher&) = delete;
  ParallelHasher& operator=(const ParallelHasher&) = delete;

  // A free buffer; waits while every buffer is queued.
  std::unique_ptr<std::string> Take() {
    std::unique_lock lock(s_->mu);
    // This is the back-pressure: if hashing falls behind the writes, the download stops here
    // instead of using more memory.
    s_->cv.wait(lock, [&] { return !s_->free.empty(); });
    auto buf = std::move(s_->free.front());
    s_->free.pop_front();
    return buf;
  }
  // Queues the first n bytes of buf; n 0 just gives it back.
  void Add(std::unique_ptr<std::string> buf, size_t n) {
    {
      std::lock_guard lock(s_->mu);
      if (n == 0) {
        s_->free.push_back(std::move(buf));
      } else {
        s_->queued.emplace_back(std::move(buf), n);
      }
    }
    // The task, Take and Finish wait on one condition variable for different conditions, so every
    // waiter is woken and tests its own.
    s_->cv.notify_all();
  }
  // Waits for every queued byte; the lower-case hex digest.
  std::string Finish() {
    std::unique_lock lock(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
    // finished and digest stay set, so a second call, such as the destructor's after an explicit
    // Finish, returns at once with the same digest.
    s_->cv.wait(lock, [&] { return s_->finished; });
    return s_->digest;
  }

 private:
  static constexpr int kHashBuffers = 8;
  static constexpr int64_t kWritebackStep = 8 << 20;
  struct State {
    int fd = -1;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::unique_ptr<std::string>> free;
    std::deque<std::pair<std::unique_ptr<std::string>, size_t>> queued;
    bool closed = false;
    bool finished = false;
    std::string digest;
  };

  static void Run(State& s) {
    base::Sha256Hasher h;
    int64_t hashed = 0;
    int64_t written_back = 0;
    std::unique_lock lock(s.mu);
    for (;;) {
      s.cv.wait(lock, [&] { return !s.queued.empty() || s.closed; });
      // Reached with an empty queue only once closed is set; buffers queued before the close are
      // therefore still hashed.
      if (s.queued.empty()) break;
      auto [buf, n] = std::move(s.queued.front());
      s.queued.pop_front();
      // Hashing runs without the lock so that the download's thread can take and queue other
      // buffers meanwhile.
      lock.unlock();
      h.Update(std::string_view(buf->data(), n));
      hashed += int64_t(n);
      // With full 1 MiB buffers the eighth brings hashed to 8 MiB and starts the range from 0 of
      // length 8 MiB; the sixteenth starts the next 8 MiB. A tail below the step is left to the
      // final flush.
      if (hashed - written_back >= kWritebackStep) {
        platform::fsops::StartWriteback(s.fd, written_back, hashed - written_back);
        written_back = hashed;
      }
      lock.lock();
      s.free.push_back(std::move(buf));
      s.cv.notify_all();
    }
    s.digest = base::HexEncode(h.Finish());
    s.finished = true;
    s.cv.notify_all();
  }

  std::shared_ptr<State> s_;
};

}  // namespace

base::Result<DownloadResult> DownloadWith(Downloader& d, const base::Context& ctx, const DownloadSpec& spec) {
  // ContextDownloader is not a base of Downloader, so the ability is found from the object's
  // dynamic type. Without it ctx is not passed on, and cancelling it does not reach the download.
  if (auto* c = dynamic_cast<ContextDownloader*>(&d)) return c->DownloadContext(ctx, spec);
  return d.Download(spec);
}

void ReleaseTempWith(Downloader& d, const std::string& tmp_path) {
  if (auto* r = dynamic_cast<TempReleaser*>(&d)) r->ReleaseTemp(tmp_path);
}

// ---- notReadyFetcher ----

namespace {
// Fails every fetch with ErrFetcherNotReady, which ProxyDownloader::DownloadContext turns into
// ErrDownloaderNotReady for its caller.
class NotReadyFetcher final : public ObjectFetcher {
 public:
  base::Result<FetchResult> Fetch(const base::Context&, const FetchSpec& spec) override {
    logs::Warnf("[applier] fetch requested but proxy not ready: volume={} path={} version={}", spec.VolumeID,
                spec.LogicalPath, spec.ZorbVersionID);
    return ErrFetcherNotReady;
  }
};
}  // namespace

std::shared_ptr<ObjectFetcher> NewNotReadyFetcher() { return std::make_shared<NotReadyFetcher>(); }

// ---- ProxyDownloader ----

ProxyDownloader::ProxyDownloader(std::shared_ptr<ObjectFetcher> fetcher, std::string tmp_dir, std::string sandbox_root)
    : fetcher_(std::move(fetcher)), tmp_dir_(fp::Clean(tmp_dir)), sandbox_root_(fp::Clean(sandbox_root)) {}

base::Error ProxyDownloader::RequireFreshHealthyRoot() const {
  // The fresh guard wins when both are set; with neither, the root counts as healthy.
  const RootHealthFunc& guard = root_health_fresh_ ? root_health_fresh_ : root_health_;
  if (!guard) return {};
  base::Error cause = guard();
  if (!cause) return {};
  return base::WrapWithText(ErrVolumeRootUnavailable.text() + ": " + cause.text(), {ErrVolumeRootUnavailable, cause});
}

base::Result<DownloadResult> ProxyDownloader::Download(const DownloadSpec& spec) {
  return DownloadContext(base::Context::Background(), spec);
}

// Forgets the path but leaves the file on disk, so a later sweep may delete it if it is still
// there under its temporary name. The string must equal the TmpPath that was returned, as the set
// compares exact text.
void ProxyDownloader::ReleaseTemp(const std::string& tmp_path) {
  if (tmp_path.empty()) return;
  std::lock_guard lock(temp_mu_);
  active_temps_.erase(tmp_path);
}

namespace {

// The temporary directory opened for reading beneath the sandbox root;
// created first when create is set.
base::Result<Fd> OpenTmpDir(const std::string& root, const std::string& tmp_dir, bool create) {
  BASE_TRY(Fd root_fd, platform::fsops::OpenDir(root));
  auto rel = fp::Rel(root, tmp_dir);
  // For root /a, the directory /a/b/tmp gives b/tmp and is accepted, while /c gives ../c and is
  // refused with EXDEV.
  if (!rel || fp::EscapesBase(*rel)) {
    return base::ErrnoError("temporary directory " + tmp_dir + " lies outside " + root, EXDEV);
  }
  if (create) BASE_RETURN_IF_ERROR(platform::fsops::MkdirAllBeneath(root_fd.get(), *rel, 0755));
  return platform::fsops::OpenBeneath(root_fd.get(), *rel, O_RDONLY | O_DIRECTORY);
}

}  // namespace

base::Result<DownloadResult> ProxyDownloader::DownloadContext(const base::Context& ctx, const DownloadSpec& spec) {
  // Checked before SweepOnce, so an unhealthy root does not use up the single sweep.
  BASE_RETURN_IF_ERROR(RequireFreshHealthyRoot());
  SweepOnce();
  logs::Debugf("[applier] fetch start volume={} path={} version={} expect_size={} expect_hash={}", spec.VolumeID,
               spec.LogicalPath, spec.ZorbVersionID, spec.ExpectSize, spec.ExpectHash);
  auto fetched = fetcher_->Fetch(ctx, FetchSpec{spec.VolumeID, spec.LogicalPath, spec.ZorbVersionID});
  if (!fetched) {
    const base::Error& err = fetched.error();
    // The two expected outcomes become bare sentinels that callers can test for; other failures
    // are logged and wrapped with the path.
    if (base::Is(err, ErrFetcherNotReady)) return ErrDownloaderNotReady;
    if (base::Is(err, ErrObjectNotFound)) return ErrObjectNotFound;
    logs::Warnf("[applier] fetch failed volume={} path={} version={}: {}", spec.VolumeID, spec.LogicalPath,
                spec.ZorbVersionID, err);
    return base::Errorf("applier: fetch {}: {}", spec.LogicalPath, err);
  }
  // The body is closed once: on the way out, or as soon as the caller's
  // context ends, which interrupts a copy blocked in a read.
  auto closer = std::make_shared<BodyCloser>(fetched->Body);
  base::CancelHook hook = ctx.OnCancel([closer] { closer->Close(); });
  auto result = Copy(ctx, spec, *fetched);
  closer->Close();
  return result;
}

base::Result<DownloadResult> ProxyDownloader::Copy(const base::Context& ctx, const DownloadSpec& spec,
                                                   FetchResult& fetched) {
  // Checked again because the root may have become unavailable during the fetch, and the next step
  // creates directories beneath it.
  BASE_RETURN_IF_ERROR(RequireFreshHealthyRoot());
  auto dir = OpenTmpDir(sandbox_root_, tmp_dir_, true);
  if (!dir) return base::Errorf("applier: mkdir tmp: {}", dir.error());

  Fd file;
  std::string tmp_path;
  {
    // Creation and registration share one hold of the lock. Otherwise a sweep could see the new
    // file before its path is in active_temps_ and delete it.
    std::lock_guard lock(temp_mu_);
    for (int i = 0; i < kDownloadTempAttempts && !file.valid(); ++i) {
      auto suffix = base::RandomHex(8);
      if (!suffix) return base::Errorf("applier: create temp: {}", suffix.error());
      std::string name = std::string(kTempPrefix) + *suffix;
      // O_EXCL makes a taken name fail with EEXIST, which leads to another random name; any other
      // error ends the download.
      int fd = ::openat(dir->get(), name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) {
        file = Fd(fd);
        tmp_path = fp::Join({tmp_dir_, name});
      } else if (errno != EEXIST) {
        return base::Errorf("applier: create temp: {}", base::ErrnoError("open " + fp::Join({tmp_dir_, name}), errno));
      }
    }
    if (!file.valid()) return base::Errorf("applier: create temp: {}", base::NewError("no free temporary name"));
    active_temps_.insert(tmp_path);
  }
  const std::string name = fp::Base(tmp_path);
  // Failures after the file is registered leave through here, so that the file and its entry in
  // active_temps_ go together. ReleaseTemp locks temp_mu_, so this must not be called with that
  // mutex held.
  auto fail = [&](base::Error err) -> base::Result<DownloadResult> {
    file.Reset();
    ::unlinkat(dir->get(), name.c_str(), 0);
    ReleaseTemp(tmp_path);
    return err;
  };

  ParallelHasher hasher(ctx, file.get());
  int64_t written = 0;
  base::Error copy_err;
  for (;;) {
    std::unique_ptr<std::string> buf = hasher.Take();
    base::IOResult r = fetched.Body->Read(buf->data(), buf->size());
    // A read may deliver bytes together with an error or end of file, so the bytes are handled
    // before r.err is looked at.
    if (r.n > 0) {
      std::string_view chunk(buf->data(), r.n);
      // write may take less than asked: if it accepts 4096 of 10000 bytes, the loop goes on with
      // the remaining 5904. An interrupted call is repeated with the same remainder.
      for (std::string_view rest = chunk; !rest.empty();) {
        ssize_t n = ::write(file.get(), rest.data(), rest.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          copy_err = base::ErrnoError("write " + tmp_path, errno);
          break;
        }
        rest.remove_prefix(size_t(n));
      }
      if (copy_err) break;
      // Queued only after the whole chunk is written, so the hasher starts writeback for bytes the
      // file already has. The move leaves buf null.
      hasher.Add(std::move(buf), r.n);
      written += int64_t(r.n);
    }
    // Still set only when nothing was read; without giving it back, repeated empty reads would use
    // up the buffers and Take would wait forever.
    if (buf) hasher.Add(std::move(buf), 0);
    if (r.err) {
      if (!base::Is(r.err, base::ErrEOF)) copy_err = r.err;
      break;
    }
  }
  if (copy_err) {
    // Cancelling closes the body, which shows up as a read error; the context's own error is
    // returned so that the caller sees a cancellation.
    if (base::Error cerr = ctx.Err()) return fail(cerr);
    return fail(base::Errorf("applier: download copy: {}", copy_err));
  }
  // Catches a cancellation that came after the last read, before time is spent on the flush.
  if (base::Error cerr = ctx.Err()) return fail(cerr);
  ORVEL_FAILPOINT("applier.download.copied");
  if (base::Error err = platform::fsops::FullSync(file.get())) {
    return fail(base::Errorf("applier: fsync temp: {}", err));
  }
  if (int e = file.Close(); e != 0) {
    return fail(base::Errorf("applier: close temp: {}", base::ErrnoError("close " + tmp_path, e)));
  }
  std::string hash = hasher.Finish();
  // A difference from the change feed is only logged, since the object may have moved on since the
  // announcement. Zero or less means no size was announced.
  if (spec.ExpectSize > 0 && written != spec.ExpectSize) {
    logs::Warnf(
        "[applier] stale remote metadata: downloaded size differs from change-log volume={} path={} version={} "
        "got={} want={}; apply actual latest content",
        spec.VolumeID, spec.LogicalPath, spec.ZorbVersionID, written, spec.ExpectSize);
  }
  // A difference from the storage's own length is fatal, as the copy is incomplete or wrong. With
  // ExpectSize 500 and 700 bytes written, a Size of 700 passes with a warning, while 900 fails.
  // Here 0 is a real length and is checked.
  if (fetched.Size >= 0 && written != fetched.Size) {
    return fail(base::Errorf(
        "applier: downloaded size mismatch: volume={} path={} version={} copied={} content_length={}", spec.VolumeID,
        spec.LogicalPath, spec.ZorbVersionID, written, fetched.Size));
  }
  if (!spec.ExpectHash.empty() && spec.ExpectHash != hash) {
    logs::Warnf(
        "[applier] stale remote metadata: downloaded hash differs from change-log volume={} path={} version={} "
        "got={} want={}; apply actual latest content",
        spec.VolumeID, spec.LogicalPath, spec.ZorbVersionID, hash, spec.ExpectHash);
  }
  // On success the path stays in active_temps_ until the caller releases it. The version is the
  // one the fetch reported, which may differ from the one requested.
  return DownloadResult{tmp_path, written, std::move(hash), fetched.VersionID, fetched.ETag};
}

void ProxyDownloader::SweepOnce() {
  // Downloads arriving during the first sweep wait here until it ends.
  std::call_once(cleanup_once_, [this] { Sweep(); });
}

void ProxyDownloader::Sweep() {
  auto dir = OpenTmpDir(sandbox_root_, tmp_dir_, false);
  if (!dir) {
    // A missing directory means there is nothing to sweep, so it is passed over silently.
    if (base::ErrnoOf(dir.error()) != ENOENT) {
      logs::Warnf("[applier] list stale download temps dir={}: {}", tmp_dir_, dir.error());
    }
    return;
  }
  auto entries = platform::fsops::ReadDirAt(dir->get(), tmp_dir_);
  if (!entries) {
    logs::Warnf("[applier] list stale download temps dir={}: {}", tmp_dir_, entries.error());
    return;
  }
  int removed = 0;
  for (const auto& e : *entries) {
    if (!e.name.starts_with(kTempPrefix)) continue;
    const std::string path = fp::Join({tmp_dir_, e.name});
    // Locked per entry, so new downloads wait for one removal at most rather than the whole sweep.
    // The check and the unlink must stay under the same hold.
    std::lock_guard lock(temp_mu_);
    if (active_temps_.count(path) != 0) continue;
    struct stat st {};
    if (::fstatat(dir->get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      logs::Warnf("[applier] inspect stale download temp path={}: {}", path, base::ErrnoError("lstat " + path, errno));
      continue;
    }
    // A directory or symbolic link that happens to carry the prefix is left alone.
    if (!S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dir->get(), e.name.c_str(), 0) != 0) {
      logs::Warnf("[applier] remove stale download temp path={}: {}", path, base::ErrnoError("remove " + path, errno));
      continue;
    }
    ++removed;
  }
  if (removed > 0) logs::Infof("[applier] removed stale download temps dir={} count={}", tmp_dir_, removed);
}

void ProxyDownloader::CleanupStaleTemps() {
  if (base::Error err = RequireFreshHealthyRoot()) {
    logs::Warnf("[applier] skip stale download temp cleanup dir={}: {}", tmp_dir_, err);
    return;
  }
  SweepOnce();
}

void ProxyDownloader::CleanupInactiveTemps() {
  if (base::Error err = RequireFreshHealthyRoot()) {
    logs::Warnf("[applier] skip inactive download temp cleanup dir={}: {}", tmp_dir_, err);
    return;
  }
  // Goes straight to Sweep, so unlike CleanupStaleTemps it can run again and again.
  Sweep();
}

void ProxyDownloader::CleanupStoppedTemps() {
  if (base::Error err = RequireFreshHealthyRoot()) {
    logs::Warnf("[applier] skip stopped download temp cleanup dir={}: {}", tmp_dir_, err);
    return;
  }
  {
    // Clearing the set removes the protection from files in use, so downloads must have stopped
    // and their results been consumed before this call.
    std::lock_guard lock(temp_mu_);
    active_temps_.clear();
  }
  Sweep();
}

// ---- LimitedDownloader ----

base::Result<DownloadResult> LimitedDownloader::Download(const DownloadSpec& spec) {
  return DownloadContext(base::Context::Background(), spec);
}

base::Result<DownloadResult> LimitedDownloader::DownloadContext(const base::Context& ctx, const DownloadSpec& spec) {
  // The slot is held for the whole inner download, including the copy and flush, not just the
  // fetch.
  auto release = ratelimit::AcquireEnabled(limit_.get(), ctx);
  if (!release) {
    if (base::Is(release.error(), ratelimit::ErrPaused)) return ErrDownloadPaused;
    return release.error();
  }
  auto result = DownloadWith(*inner_, ctx, spec);
  (*release)();
  return result;
}

// ---- ConnectivityDownloader ----

base::Result<DownloadResult> ConnectivityDownloader::Download(const DownloadSpec& spec) {
  return DownloadContext(base::Context::Background(), spec);
}

base::Result<DownloadResult> ConnectivityDownloader::DownloadContext(const base::Context& ctx,
                                                                     const DownloadSpec& spec) {
  // The refusal returns before the inner downloader is called and is not itself reported to the
  // tracker as a failure.
  if (connectivity::Offline(tracker_.get())) return ErrRemoteUnavailable;
  auto result = DownloadWith(*inner_, ctx, spec);
  if (!result) {
    connectivity::ObserveFailure(tracker_.get(), result.error());
    return result;
  }
  // The message is logged only when the tracker returns true for this success, not after each
  // download.
  if (connectivity::ObserveSuccess(tracker_.get())) {
    logs::Infof("[connectivity] online after download success volume={} path={}", spec.VolumeID,
                base::Quote(spec.LogicalPath));
  }
  return result;
}

}  // namespace orveldrive::applier
