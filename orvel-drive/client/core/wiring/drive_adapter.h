// The drive adapter: one volume's uploader, object fetcher and remote tree
// listers over the drive facade.
//
// Every call first asks the facade for the volume's bucket (its mount
// name); none known, or the facade not bound yet, is the not-ready error
// of the caller's abstraction, so the stages defer and the bootstrap
// waits. Guarded writes carry their condition on the write itself (an
// etag to match or a must-not-exist flag), so another device's write
// between the guard's Head and the Put is a version conflict, never an
// overwrite. Each upload, fetch and listing is one request of the window
// metrics when a collector is given.
//
// Thread safety: the adapters hold no mutable state; one instance serves
// every concurrent call of its volume.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/core/applier/download.h"
#include "orvel-drive/client/core/driveapi/driveapi.h"
#include "orvel-drive/client/core/observability/windowmetrics/windowmetrics.h"
#include "orvel-drive/client/core/runtimepolicy/runtimepolicy.h"
#include "orvel-drive/client/core/syncer/tree_lister.h"
#include "orvel-drive/client/core/syncer/upload.h"

namespace orveldrive::wiring {

// The failure code the engine shows for a remote error: "request_timeout"
// for a head time-out, "cloud_storage_full" for 507 or class capacity,
// "network_unavailable" for 503 or classes transient_upstream and
// rate_limit (storage or backend errors); anything else unchanged. The
// text stays the cause's.
base::Error ClassifyRemoteSyncError(const base::Error& err);

// Trims white space, then double quotes, at both ends.
std::string NormalizeEtag(std::string_view etag);

inline constexpr base::Duration kListTimeout = std::chrono::seconds(30);

// The etag of the file a volume's store holds at a logical path, nullopt
// when it holds none there (404), asked within 10 s;
// applier::ErrDownloaderNotReady while the volume has no bucket or the
// facade no service.
using ObjectProbe = std::function<base::Result<std::optional<std::string>>(const base::Context&, const std::string&)>;
ObjectProbe NewObjectProbe(std::shared_ptr<driveapi::Client> drive, int64_t volume_id);

class DriveUploader final : public syncer::Uploader, public syncer::ReceiptRecoverer {
 public:
  // device_id names this device in the "author" its writes carry; with it,
  // a guard that finds this device's own sync write at the path of an
  // upload whose earlier write may have landed (UploadSpec::MayHaveLanded)
  // takes that object for an older version of the file.
  DriveUploader(std::shared_ptr<driveapi::Client> drive, int64_t volume_id,
                std::shared_ptr<windowmetrics::Collector> metrics, std::string device_id = {});
  base::Result<syncer::UploadResult> Upload(const base::Context& ctx, const syncer::UploadSpec& spec) override;
  base::Result<syncer::UploadResult> RecoverUploadReceipt(const base::Context& ctx, const syncer::UploadSpec& spec,
                                                          std::string_view version_id) override;

 private:
  base::Result<syncer::UploadResult> DoUpload(const base::Context& ctx, const std::string& bucket,
                                              const syncer::UploadSpec& spec);
  base::Result<syncer::UploadResult> Move(const base::Context& ctx, const std::string& bucket,
                                          const syncer::UploadSpec& spec);
  base::Result<syncer::UploadResult> Remove(const base::Context& ctx, const std::string& bucket,
                                            const syncer::UploadSpec& spec);
  base::Result<syncer::UploadResult> PutFile(const base::Context& ctx, const std::string& bucket,
                                             const syncer::UploadSpec& spec);
  // The kind changes of a path: the folder that a file replaces, or the file
  // that a folder replaces, goes first, on condition of the base ETag.
  base::Error RemoveReplacedFolder(const base::Context& ctx, const std::string& bucket,
                                   const syncer::UploadSpec& spec);
  base::Error RemoveReplacedFile(const base::Context& ctx, const std::string& bucket, const syncer::UploadSpec& spec);
  base::Error RemoveReplaced(const base::Context& ctx, const std::string& bucket, const syncer::UploadSpec& spec);

  // Whether the object a guard found is this intent's own earlier write:
  // its op id, or, when an earlier write of the path may have landed, a
  // sync write of this device.
  bool OwnEarlierWrite(const api::HeadResponse& head, const syncer::UploadSpec& spec) const;

  std::shared_ptr<driveapi::Client> drive_;
  int64_t volume_id_;
  std::shared_ptr<windowmetrics::Collector> metrics_;
  std::string device_id_;
};

class DriveFetcher final : public applier::ObjectFetcher {
 public:
  DriveFetcher(std::shared_ptr<driveapi::Client> drive, int64_t volume_id,
               std::shared_ptr<windowmetrics::Collector> metrics);
  base::Result<applier::FetchResult> Fetch(const base::Context& ctx, const applier::FetchSpec& spec) override;

 private:
  std::shared_ptr<driveapi::Client> drive_;
  int64_t volume_id_;
  std::shared_ptr<windowmetrics::Collector> metrics_;
};

// One page of the flat effective tree.
class FlatDriveTreeLister final : public syncer::TreeLister {
 public:
  FlatDriveTreeLister(std::shared_ptr<driveapi::Client> drive, int64_t volume_id,
                      std::shared_ptr<windowmetrics::Collector> metrics, base::Duration list_timeout = kListTimeout);
  base::Result<syncer::ListEffectiveTreeResult> ListEffectiveTree(const base::Context& ctx,
                                                                  const syncer::ListEffectiveTreeInput& in) override;

 private:
  std::shared_ptr<driveapi::Client> drive_;
  int64_t volume_id_;
  std::shared_ptr<windowmetrics::Collector> metrics_;
  base::Duration list_timeout_;
};

// The whole tree in one result, directory by directory (no cursor out).
class DriveTreeLister final : public syncer::TreeLister {
 public:
  DriveTreeLister(std::shared_ptr<driveapi::Client> drive, int64_t volume_id,
                  std::shared_ptr<windowmetrics::Collector> metrics, base::Duration list_timeout = kListTimeout);
  base::Result<syncer::ListEffectiveTreeResult> ListEffectiveTree(const base::Context& ctx,
                                                                  const syncer::ListEffectiveTreeInput& in) override;

 private:
  std::shared_ptr<driveapi::Client> drive_;
  int64_t volume_id_;
  std::shared_ptr<windowmetrics::Collector> metrics_;
  base::Duration list_timeout_;
};

// Flat for mode 2, and for mode 0 when the policy enables it or a cursor
// is given; breadth-first otherwise, and as the fallback of a first flat
// page the service refuses.
class AdaptiveDriveTreeLister final : public syncer::TreeLister {
 public:
  AdaptiveDriveTreeLister(std::shared_ptr<driveapi::Client> drive, int64_t volume_id,
                          std::shared_ptr<runtimepolicy::Store> policy,
                          std::shared_ptr<windowmetrics::Collector> metrics);
  base::Result<syncer::ListEffectiveTreeResult> ListEffectiveTree(const base::Context& ctx,
                                                                  const syncer::ListEffectiveTreeInput& in) override;

 private:
  std::string volume_;
  std::shared_ptr<runtimepolicy::Store> policy_;
  FlatDriveTreeLister flat_;
  DriveTreeLister bfs_;
};

}  // namespace orveldrive::wiring
