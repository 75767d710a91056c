// The download chain: what the applier asks of it, the innermost
// ProxyDownloader that fetches one remote object version into a checked
// temporary file, and the three gates that wrap it.
//
// From the outside in, a volume's chain is: ConnectivityDownloader (refuses
// work while offline, reports outcomes to the tracker), then either the
// process-wide PriorityDownloadGate's wrapper or a LimitedDownloader (one
// slot of the download limiter per download), then the ProxyDownloader.
//
// Temporary files are "dl-" + 16 hex digits, created exclusively with mode
// 0600 directly in the downloader's temporary directory, which is resolved
// beneath the sync root: no symbolic link below the root can redirect them.
// A temporary file handed to the caller stays tracked until ReleaseTemp;
// the three cleanups remove "dl-" regular files that no live download owns.
//
// Thread safety: every type here is safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "orvel-drive/client/core/connectivity/connectivity.h"
#include "orvel-drive/client/core/ratelimit/ratelimit.h"
#include "base/sentinel.h"

namespace orveldrive::applier {

inline const base::Error ErrVolumeRootUnavailable = base::NewSentinel("applier: volume root unavailable");
inline const base::Error ErrDownloaderNotReady = base::NewSentinel("applier: downloader (proxy) not ready");
inline const base::Error ErrObjectNotFound =
    base::NewSentinel("applier: remote object not found (obsolete change event)");
inline const base::Error ErrDownloadPaused = base::NewSentinel("applier: download paused by concurrency policy");
inline const base::Error ErrRemoteUnavailable = base::NewSentinel("applier: remote temporarily unavailable");
inline const base::Error ErrFetcherNotReady = base::NewSentinel("applier: object fetcher (proxy) not ready");

// What the applier asks for.
struct DownloadSpec {
  std::string VolumeID;
  std::string LogicalPath;
  std::string ZorbVersionID;  // empty: the current version
  int64_t ExpectSize = 0;     // announced by the change feed; <= 0: none
  std::string ExpectHash;     // announced lower-case hex SHA-256; may be empty
  std::optional<std::string> InitialSyncRunID;
  int64_t PendingSeq = 0;
};

struct DownloadResult {
  std::string TmpPath;  // full path of the temporary file
  int64_t Size = 0;     // bytes actually copied
  std::string Hash;     // lower-case hex SHA-256 of those bytes
  std::string ZorbVersionID;
  std::string ETag;
};

struct FetchSpec {
  std::string VolumeID;
  std::string LogicalPath;
  std::string ZorbVersionID;
};

// The content stream of a fetch. Close ends it: a Read blocked in another
// thread returns at once, later Reads fail. Close may be called from any
// thread; the downloader calls it exactly once.
class FetchBody : public base::ByteReader {
 public:
  virtual void Close() = 0;
};

struct FetchResult {
  std::shared_ptr<FetchBody> Body;
  int64_t Size = -1;  // content length announced by the storage; < 0: none
  std::string ETag;
  std::string VersionID;
};

class ObjectFetcher {
 public:
  virtual ~ObjectFetcher() = default;
  virtual base::Result<FetchResult> Fetch(const base::Context& ctx, const FetchSpec& spec) = 0;
};

class Downloader {
 public:
  virtual ~Downloader() = default;
  virtual base::Result<DownloadResult> Download(const DownloadSpec& spec) = 0;
};

// Optional capabilities of a Downloader, discovered with dynamic_cast.
class ContextDownloader {
 public:
  virtual ~ContextDownloader() = default;
  virtual base::Result<DownloadResult> DownloadContext(const base::Context& ctx, const DownloadSpec& spec) = 0;
};
class TempReleaser {
 public:
  virtual ~TempReleaser() = default;
  virtual void ReleaseTemp(const std::string& tmp_path) = 0;
};

// DownloadContext when d offers it, else Download.
base::Result<DownloadResult> DownloadWith(Downloader& d, const base::Context& ctx, const DownloadSpec& spec);
// ReleaseTemp when d offers it.
void ReleaseTempWith(Downloader& d, const std::string& tmp_path);

// A guard returning nil while the volume root is healthy.
using RootHealthFunc = std::function<base::Error()>;

// The fetcher used while the volume has no backend object service.
std::shared_ptr<ObjectFetcher> NewNotReadyFetcher();

class ProxyDownloader final : public Downloader, public ContextDownloader, public TempReleaser {
 public:
  // tmp_dir lies beneath sandbox_root (the sync root); its missing parts
  // are created beneath it.
  ProxyDownloader(std::shared_ptr<ObjectFetcher> fetcher, std::string tmp_dir, std::string sandbox_root);

  void WithRootHealthGuard(RootHealthFunc guard) { root_health_ = std::move(guard); }
  void WithFreshRootHealthGuard(RootHealthFunc guard) { root_health_fresh_ = std::move(guard); }

  base::Result<DownloadResult> Download(const DownloadSpec& spec) override;
  base::Result<DownloadResult> DownloadContext(const base::Context& ctx, const DownloadSpec& spec) override;
  void ReleaseTemp(const std::string& tmp_path) override;

  // Once per downloader (also spent by the first download).
  void CleanupStaleTemps();
  // Removes "dl-" files that no live download owns.
  void CleanupInactiveTemps();
  // Forgets every tracked file, then removes every "dl-" file.
  void CleanupStoppedTemps();

  const std::string& tmp_dir() const { return tmp_dir_; }

 private:
  base::Error RequireFreshHealthyRoot() const;
  void SweepOnce();
  void Sweep();
  base::Result<DownloadResult> Copy(const base::Context& ctx, const DownloadSpec& spec, FetchResult& fetched);

  std::shared_ptr<ObjectFetcher> fetcher_;
  std::string tmp_dir_;
  std::string sandbox_root_;
  RootHealthFunc root_health_;
  RootHealthFunc root_health_fresh_;
  std::once_flag cleanup_once_;
  std::mutex temp_mu_;
  std::set<std::string> active_temps_;
};

// Holds one slot of the download limiter for each download.
class LimitedDownloader final : public Downloader, public ContextDownloader, public TempReleaser {
 public:
  LimitedDownloader(std::shared_ptr<Downloader> inner, std::shared_ptr<ratelimit::Limiter> limit)
      : inner_(std::move(inner)), limit_(std::move(limit)) {}
  base::Result<DownloadResult> Download(const DownloadSpec& spec) override;
  base::Result<DownloadResult> DownloadContext(const base::Context& ctx, const DownloadSpec& spec) override;
  void ReleaseTemp(const std::string& tmp_path) override { ReleaseTempWith(*inner_, tmp_path); }

 private:
  std::shared_ptr<Downloader> inner_;
  std::shared_ptr<ratelimit::Limiter> limit_;
};

// Refuses downloads while offline; reports each outcome to the tracker.
class ConnectivityDownloader final : public Downloader, public ContextDownloader, public TempReleaser {
 public:
  ConnectivityDownloader(std::shared_ptr<Downloader> inner, std::shared_ptr<connectivity::Tracker> tracker)
      : inner_(std::move(inner)), tracker_(std::move(tracker)) {}
  base::Result<DownloadResult> Download(const DownloadSpec& spec) override;
  base::Result<DownloadResult> DownloadContext(const base::Context& ctx, const DownloadSpec& spec) override;
  void ReleaseTemp(const std::string& tmp_path) override { ReleaseTempWith(*inner_, tmp_path); }

 private:
  std::shared_ptr<Downloader> inner_;
  std::shared_ptr<connectivity::Tracker> tracker_;
};

struct InitialSyncRun {
  int64_t Priority = 0;    // higher first; <= 0: no priority
  int64_t EnqueueSeq = 0;  // lower first
};
// The run of an id, found only while it is running.
using InitialSyncRunResolver = std::function<std::optional<InitialSyncRun>(const std::string& run_id)>;

struct PriorityDownloadGateSnapshot {
  int32_t Active = 0;
  int32_t Waiting = 0;
  int32_t ColdInflight = 0;
  friend bool operator==(const PriorityDownloadGateSnapshot&, const PriorityDownloadGateSnapshot&) = default;
};

// Admits the downloads of every volume under the one download limit.
// Downloads of a running initial sync with a priority ("cold") go first,
// by priority, then run order, then pending seq; once cold downloads hold
// all slots but one, the last one goes to ordinary downloads.
class PriorityDownloadGate {
 public:
  PriorityDownloadGate(std::shared_ptr<ratelimit::Limiter> limit, InitialSyncRunResolver resolve);
  ~PriorityDownloadGate();
  PriorityDownloadGate(const PriorityDownloadGate&) = delete;
  PriorityDownloadGate& operator=(const PriorityDownloadGate&) = delete;

  // A per-volume downloader over inner that queues at this gate.
  std::shared_ptr<Downloader> Wrap(std::shared_ptr<Downloader> inner);
  PriorityDownloadGateSnapshot Snapshot() const;

  struct Scheduler;

 private:
  std::shared_ptr<Scheduler> scheduler_;
};

// Wrap of a gate that may be null (then inner unchanged); Snapshot all zero.
std::shared_ptr<Downloader> WrapWithGate(PriorityDownloadGate* gate, std::shared_ptr<Downloader> inner);
PriorityDownloadGateSnapshot GateSnapshot(const PriorityDownloadGate* gate);

}  // namespace orveldrive::applier
