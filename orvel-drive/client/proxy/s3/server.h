// The S3-compatible front over the mounted volumes: a request handler that
// answers a subset of the S3 REST protocol, and the object storage
// service's own JSON dialect for its mount clients. Every mounted volume
// is a bucket named by its mount name; a key is a path inside the mounted
// subtree. Each key is mapped through the access policy and the view
// rules to a physical object key, and object storage is called with the
// volume's short-lived credential.
//
// The front checks no caller credentials and no request signatures: who
// may reach it is decided by whatever serves it (host.h binds loopback
// addresses only).
//
// Thread safety: ServeHTTP may run for many requests at once; the server's
// fields never change after New, so it takes no lock. The collaborators
// guard their own state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "orvel-drive/client/proxy/accesspolicy/accesspolicy.h"
#include "orvel-drive/client/proxy/apiclient/types.h"
#include "orvel-drive/client/proxy/metricreporter/types.h"
#include "orvel-drive/client/proxy/resolver/resolver.h"
#include "orvel-drive/client/proxy/s3/http.h"
#include "orvel-drive/client/proxy/transport/transport.h"
#include "orvel-drive/client/proxy/trashops/trashops.h"
#include "orvel-drive/client/proxy/volumemanager/volumemanager.h"
#include "orvel-drive/pkg/viewrule/viewrule.h"

namespace orveldrive::s3 {

using RuntimePtr = std::shared_ptr<const volumemanager::VolumeRuntime>;

// Optional capabilities of the resolver, used by listing.
class GitRootLister {
 public:
  virtual ~GitRootLister() = default;
  virtual std::optional<std::vector<std::string>> GitRootsUnder(int64_t volume_id, std::string_view dir) const = 0;
};
class GitRootChildrenLister {
 public:
  virtual ~GitRootChildrenLister() = default;
  virtual std::optional<std::vector<viewrule::Entry>> GitRootChildren(int64_t volume_id,
                                                                      std::string_view dir) const = 0;
};

// Access decisions and path mapping of the view rules; nullopt when the
// volume is unknown.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual std::optional<std::vector<viewrule::Entry>> ApplyOverlay(int64_t volume_id,
                                                                   std::vector<viewrule::Entry> entries) const = 0;
  virtual std::optional<resolver::AccessDecision> CheckAccess(int64_t volume_id, std::string_view logical) const = 0;
  virtual std::optional<std::vector<std::string>> LogicalDirToPrefixes(int64_t volume_id,
                                                                       std::string_view dir) const = 0;
  virtual std::optional<std::string> LogicalToPhysical(int64_t volume_id, std::string_view logical) const = 0;
  virtual std::optional<std::string> PhysicalKeyForAccess(int64_t volume_id, std::string_view logical,
                                                          const resolver::AccessDecision& decision) const = 0;
  // Optional capabilities; null when not offered.
  virtual const GitRootLister* AsGitRootLister() const { return nullptr; }
  virtual const GitRootChildrenLister* AsGitRootChildrenLister() const { return nullptr; }
};

// A key that falls into a volume: the bucket it is presented under, the
// key inside it and the volume's runtime.
struct RoutedKey {
  std::string Bucket;
  std::string Key;
  RuntimePtr Runtime;
};

class AggregateDirectoryRouter {
 public:
  virtual ~AggregateDirectoryRouter() = default;
  virtual std::vector<std::string> AggregateDirectoryNames(std::string_view mount_root, std::string_view dir) const = 0;
  virtual bool IsAggregateDirectoryPath(std::string_view mount_root, std::string_view path) const = 0;
};
class AggregateVolumeRouter {
 public:
  virtual ~AggregateVolumeRouter() = default;
  virtual std::vector<std::string> AggregateVolumeNames() const = 0;
  virtual std::optional<RoutedKey> RouteAggregatePath(std::string_view mount_root, std::string_view full_key) const = 0;
};

// Mount names to volume runtimes; null or nullopt when nothing matches.
class VolumeRouter {
 public:
  virtual ~VolumeRouter() = default;
  virtual RuntimePtr AnyMounted() const = 0;
  virtual RuntimePtr Route(const std::string& mount_name) const = 0;
  virtual std::optional<RoutedKey> RouteByKeyPrefix(std::string_view full_key) const = 0;
  // Optional capabilities; null when not offered.
  virtual const AggregateDirectoryRouter* AsAggregateDirectoryRouter() const { return nullptr; }
  virtual const AggregateVolumeRouter* AsAggregateVolumeRouter() const { return nullptr; }
};

// The source of each volume's object storage credential.
class VolumeCredentials {
 public:
  virtual ~VolumeCredentials() = default;
  virtual base::Result<std::shared_ptr<const volumemanager::Credential>> Credential(const base::Context& ctx,
                                                                                   int64_t volume_id) = 0;
  // This device as the writer of stored objects ("device-<id>", "cloud-<id>"
  // in a cloud runtime) and its id.
  virtual std::string Author() const = 0;
  virtual std::string DeviceID() const = 0;
};

// The backend's capacity check before writes.
class CapacityChecker {
 public:
  virtual ~CapacityChecker() = default;
  // Whether the volume may take an upload.
  virtual base::Result<bool> CheckUsage(const base::Context& ctx, int64_t volume_id) = 0;
};

class EventReporter {
 public:
  virtual ~EventReporter() = default;
  virtual void Report(const base::Context& ctx, apiclient::ChangeEvent event) = 0;
};

class TrashOps {
 public:
  virtual ~TrashOps() = default;
  virtual base::Result<trashops::DeleteTreeResult> DeleteTree(const base::Context& ctx, const trashops::Target& target,
                                                              std::string_view logical_path) = 0;
};

struct Config {
  std::shared_ptr<s3::Resolver> Resolver;
  std::shared_ptr<VolumeRouter> Router;
  std::shared_ptr<VolumeCredentials> VM;
  std::shared_ptr<transport::Transport> Tx;
  std::shared_ptr<CapacityChecker> API;  // null: no capacity check
  std::shared_ptr<EventReporter> Reporter;
  std::shared_ptr<TrashOps> Trash;
  std::shared_ptr<const accesspolicy::Store> Policy;  // null: nothing hidden or read-only
  // Path under which every mounted volume is presented as a directory;
  // empty switches the mount-root rules off.
  std::string MountRoot;
  int32_t RuleScope = 3;  // 1 in a cloud runtime, 3 (a local view) on the desktop
  std::shared_ptr<metricreporter::Sink> MetricSink;  // null: no request records
  int32_t MetricEnvironment = 1;  // 1 desktop, 2 cloud runtime
  int64_t MetricUserID = 0;
  int64_t MetricAccountID = 0;
  std::string MetricDeviceID;
};

class Server final : public Handler {
 public:
  explicit Server(Config cfg);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Answers one request; every outcome is an HTTP answer written to w.
  void ServeHTTP(ResponseWriter& w, Request& r) override;

  struct Target {
    std::string bucket;
    std::string key;
    RuntimePtr runtime;
    bool routed = false;
  };
  Target ResolveTarget(const Request& r) const;
  const std::string& mount_root() const { return mount_root_; }

 private:
  friend class Front;
  void Route(ResponseWriter& w, Request& r, const Target& t) const;
  void HandleList(ResponseWriter& w, const Request& r, const RuntimePtr& runtime) const;

  std::shared_ptr<s3::Resolver> resolver_;
  std::shared_ptr<VolumeRouter> router_;
  std::shared_ptr<VolumeCredentials> vm_;
  std::shared_ptr<transport::Transport> tx_;
  std::shared_ptr<CapacityChecker> api_;
  std::shared_ptr<EventReporter> reporter_;
  std::shared_ptr<TrashOps> trash_;
  std::shared_ptr<const accesspolicy::Store> policy_;
  std::string mount_root_;
  int32_t rule_scope_;
  std::shared_ptr<metricreporter::Sink> metric_sink_;
  int32_t metric_environment_;
  int64_t metric_user_id_;
  int64_t metric_account_id_;
  std::string metric_device_id_;
};

// Builds the front; it cannot fail.
std::shared_ptr<Server> New(Config cfg);

}  // namespace orveldrive::s3
