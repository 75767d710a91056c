// Volume discovery and mounts of the proxy: the first discovery at
// construction, the refresh that brings the mounts in step with the
// listing, the published snapshot and the key-to-path mapping.
//
// A mounted volume has a runtime in the volume manager, a state in the
// resolver and a name with prefixes in the router; they are entered in
// that order and removed router first.

#include <algorithm>

#include "base/text.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/proxy/apiclient/client.h"
#include "orvel-drive/client/proxy/apiclient/errors.h"
#include "orvel-drive/client/proxy/mountrouter.h"
#include "orvel-drive/client/proxy/proxy.h"
#include "orvel-drive/client/proxy/resolver/resolver.h"
#include "orvel-drive/client/proxy/utils/utils.h"
#include "orvel-drive/client/proxy/volumemanager/volumemanager.h"

namespace orveldrive::proxy {

namespace {

using metricreporter::LifecycleStage;

volumemanager::VolumeRuntime RuntimeFromVolume(const apiclient::Volume& v) {
  volumemanager::VolumeRuntime rt;
  rt.VolumeID = v.VolumeID;
  rt.AccountID = v.AccountID;
  rt.PrefixPath = v.PrefixPath;
  rt.BusinessLine = v.BusinessLine;
  rt.RuleVersion = v.RuleVersion;
  rt.Sub.VolumeID = v.VolumeID;
  rt.Sub.PrefixPath = "/";
  auto cred = std::make_shared<volumemanager::Credential>();
  cred->Endpoint = v.ZORBEndpoint;
  cred->Region = v.ZORBRegion;
  rt.Credential = std::move(cred);
  rt.ReadablePrefixes = v.ReadablePrefixes;
  return rt;
}

NodeAttrsPtr AttributesOf(const apiclient::ListUserNodeAttrSnapshotsResult* batch, int64_t volume_id) {
  auto attrs = std::make_shared<resolver::Attributes>();
  if (batch) {
    if (auto it = batch->AttributesByVolume.find(volume_id); it != batch->AttributesByVolume.end()) *attrs = it->second;
  }
  return attrs;
}

struct DiscoveredVolume {
  const apiclient::Volume* volume;
  bool subscribed;
};

// Whether a mounted volume still matches its listing.
bool Unchanged(const volumemanager::VolumeRuntime* rt, const apiclient::Volume& v, const std::string& mounted_name,
               const std::string& mount_path) {
  return rt && rt->PrefixPath == v.PrefixPath && rt->BusinessLine == v.BusinessLine && rt->AccountID == v.AccountID &&
         rt->CredentialEndpoint() == v.ZORBEndpoint && rt->CredentialRegion() == v.ZORBRegion &&
         rt->ReadablePrefixes == v.ReadablePrefixes && mounted_name == mount_path;
}

std::string IDList(const std::vector<int64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

}  // namespace

std::string VolumeMountPath(const apiclient::Volume& v, bool subscribed) {
  std::string name = v.Name.empty() ? "volume-" + std::to_string(v.VolumeID) : v.Name;
  return subscribed ? "shared/" + name : name;
}

apiclient::VolumeList CloneVolumeList(const apiclient::VolumeList& list) {
  // Volumes hold values only, so a copy shares nothing with the original.
  return list;
}

std::vector<std::string> RoutePrefixes(const volumemanager::VolumeRuntime& rt, std::string_view listed_prefix) {
  std::vector<std::string_view> candidates = {listed_prefix, rt.PrefixPath};
  if (rt.Credential) candidates.push_back(rt.Credential->Prefix);
  std::vector<std::string> out;
  for (std::string_view c : candidates) {
    std::string p(TrimSlashes(base::TrimSpace(c)));
    if (p.empty() || std::find(out.begin(), out.end(), p) != out.end()) continue;
    out.push_back(std::move(p));
  }
  return out;
}

base::Result<apiclient::ListUserNodeAttrSnapshotsResult> Proxy::LoadNodeAttrSnapshots(const base::Context& ctx,
                                                                                      bool include_subscribed) {
  return api_client_->ListUserNodeAttrSnapshots(ctx, {.IncludeSubscribed = include_subscribed});
}

base::Error Proxy::AutoMount(const base::Context& ctx) {
  const base::Time started = base::SystemClock().Now();
  base::Result<apiclient::VolumeList> list = api_client_->ListVolumes(ctx, cloud_);
  if (!list.ok()) {
    ReportLifecycle(started, LifecycleStage::kListVolumes, std::nullopt, list.error());
    RecordDiscoveryFailure(list.error());
    return base::Errorf("auto mount list volumes: {}", list.error());
  }
  logs::Infof("[proxy] auto mount volumes owned={} subscribed={}", list->Owned.size(), list->Subscribed.size());
  auto attrs = LoadNodeAttrSnapshots(ctx, cloud_);
  if (!attrs.ok()) {
    RecordDiscoveryFailure(attrs.error());
    return base::Errorf("auto mount node attribute snapshots: {}", attrs.error());
  }
  std::set<std::string> taken;
  for (const auto& v : list->Owned) (void)MountVolume(ctx, v, false, taken, &*attrs);
  for (const auto& v : list->Subscribed) (void)MountVolume(ctx, v, true, taken, &*attrs);
  PublishDiscoverySnapshot(*list);
  return {};
}

base::Error Proxy::MountVolume(const base::Context& ctx, const apiclient::Volume& v, bool subscribed,
                               std::set<std::string>& taken, const apiclient::ListUserNodeAttrSnapshotsResult* attrs) {
  const base::Time started = base::SystemClock().Now();
  const std::string path = VolumeMountPath(v, subscribed);
  base::Error err;
  if (taken.contains(path)) {
    err = base::Errorf("{} {} (volume={})", metricreporter::ErrDuplicateMountPath, base::Quote(path), v.VolumeID);
    logs::Errorf(
        "[proxy] duplicate volume mount path {} (volume={}), skipped; "
        "volume names must be unique within their "
        "hierarchy",
        base::Quote(path), v.VolumeID);
  } else {
    err = RegisterMount(ctx, path, RuntimeFromVolume(v), v.PrefixPath, subscribed, AttributesOf(attrs, v.VolumeID));
    if (err) {
      logs::Errorf("[proxy] auto mount volume={} volume_id={} failed, skipped: {}", base::Quote(path), v.VolumeID, err);
    } else {
      taken.insert(path);
    }
  }
  if (err) ReportLifecycle(started, LifecycleStage::kMountVolume, v.VolumeID, err);
  return err;
}

base::Error Proxy::RegisterMount(const base::Context& ctx, const std::string& mount_path,
                                 const volumemanager::VolumeRuntime& rt, const std::string& listed_prefix,
                                 bool subscribed, NodeAttrsPtr attrs) {
  if (rt.VolumeID == 0) return base::Errorf("{}: volume route required", metricreporter::ErrInvalidVolumeRoute);
  vm_->PutRoute(rt);
  const resolver::VolumeRoute route{rt.VolumeID, rt.AccountID, rt.BusinessLine, rt.PrefixPath};
  if (base::Error err = resolver_->BootstrapWithNodeAttributes(ctx, route, attrs)) {
    vm_->RemoveRoute(rt.VolumeID);
    return base::Errorf(
        "{}: bootstrap resolver volume_id={} business_line={} "
        "prefix_path={}: {}",
        metricreporter::ErrResolverBootstrap, rt.VolumeID, base::Quote(rt.BusinessLine), base::Quote(rt.PrefixPath),
        err);
  }
  router_->Put(mount_path, rt.VolumeID, subscribed);
  for (const auto& prefix : RoutePrefixes(rt, listed_prefix)) {
    router_->PutPrefix(prefix, rt.VolumeID);
    logs::Infof("[proxy] mount prefix registered volume={} volume_id={} prefix={}", base::Quote(mount_path),
                rt.VolumeID, base::Quote(prefix));
  }
  const std::string bucket = rt.Credential ? rt.Credential->Bucket : std::string();
  logs::Infof(
      "[proxy] mounted volume={} volume_id={} business_line={} "
      "volume_prefix={} sub_prefix={} bucket={}",
      base::Quote(mount_path), rt.VolumeID, base::Quote(rt.BusinessLine), base::Quote(rt.PrefixPath),
      base::Quote(rt.Sub.PrefixPath), base::Quote(bucket));
  return {};
}

std::string Proxy::UnmountVolume(int64_t volume_id) {
  std::string name = router_->VolumeName(volume_id).value_or("");
  router_->RemoveByVolumeID(volume_id);
  vm_->RemoveRoute(volume_id);
  resolver_->Remove(volume_id);
  return name;
}

base::Error Proxy::RefreshDiscovery(const base::Context& ctx) {
  std::lock_guard lock(discovery_refresh_mu_);
  return RefreshDiscoveryLocked(ctx);
}

base::Error Proxy::RefreshDiscoveryLocked(const base::Context& ctx) {
  const base::Time started = base::SystemClock().Now();
  base::Result<apiclient::VolumeList> list = api_client_->ListVolumes(ctx, cloud_);
  if (!list.ok()) {
    ReportLifecycle(started, LifecycleStage::kListVolumes, std::nullopt, list.error());
    RecordDiscoveryFailure(list.error());
    return list.error();
  }

  std::vector<DiscoveredVolume> desired;
  std::set<int64_t> desired_ids;
  for (const auto& v : list->Owned) desired.push_back({&v, false});
  for (const auto& v : list->Subscribed) desired.push_back({&v, true});
  for (const auto& d : desired) desired_ids.insert(d.volume->VolumeID);

  const std::map<int64_t, std::string> mounted = router_->MountedVolumeIDs();
  std::vector<DiscoveredVolume> to_mount;
  bool any_subscribed = false;
  for (const auto& d : desired) {
    auto it = mounted.find(d.volume->VolumeID);
    if (it != mounted.end()) {
      auto rt = vm_->Route(d.volume->VolumeID);
      if (Unchanged(rt.get(), *d.volume, it->second, VolumeMountPath(*d.volume, d.subscribed))) continue;
    }
    to_mount.push_back(d);
    any_subscribed = any_subscribed || d.subscribed;
  }

  std::optional<apiclient::ListUserNodeAttrSnapshotsResult> attrs;
  if (!to_mount.empty()) {
    auto loaded = LoadNodeAttrSnapshots(ctx, any_subscribed);
    if (!loaded.ok()) {
      RecordDiscoveryFailure(loaded.error());
      return base::Errorf("discovery node attribute snapshots: {}", loaded.error());
    }
    attrs = std::move(*loaded);
  }

  std::set<std::string> taken;
  bool changed = false;
  for (const auto& [id, name] : mounted) {
    if (desired_ids.contains(id)) {
      taken.insert(name);
      continue;
    }
    UnmountVolume(id);
    logs::Infof("[proxy] discovery unmounted volume={} volume_id={} (no longer listed)", base::Quote(name), id);
    changed = true;
  }

  std::vector<int64_t> newly;
  for (const auto& d : to_mount) {
    const int64_t id = d.volume->VolumeID;
    if (auto it = mounted.find(id); it != mounted.end()) {
      UnmountVolume(id);
      taken.erase(it->second);
      logs::Infof("[proxy] discovery volume changed volume_id={} {}->{}, remounting", id, base::Quote(it->second),
                  base::Quote(VolumeMountPath(*d.volume, d.subscribed)));
      changed = true;
    }
    (void)MountVolume(ctx, *d.volume, d.subscribed, taken, attrs ? &*attrs : nullptr);
    if (router_->VolumeName(id)) {
      newly.push_back(id);
      changed = true;
    }
  }

  if (changed) {
    if (base::Error err = RefreshMountedUserCredentialObserved(ctx)) {
      std::sort(newly.begin(), newly.end());
      logs::Warnf(
          "[proxy] refresh user credential after mounting volumes={} "
          "failed: {}",
          IDList(newly), err);
    }
    RequestGitBindReconcile();
  }
  PublishDiscoverySnapshot(*list);
  // After an offline start the worker begins with the first mount pass.
  StartGitBindWorker();
  return {};
}

void Proxy::PublishDiscoverySnapshot(const apiclient::VolumeList& list) {
  apiclient::VolumeList copy = CloneVolumeList(list);
  std::unique_lock lock(discovery_mu_);
  discovery_ = std::move(copy);
  has_discovery_ = true;
  discovery_access_denied_ = false;
}

void Proxy::RecordDiscoveryFailure(const base::Error& err) {
  if (apiclient::ClassOf(err) != apiclient::kClassPermission) return;
  std::unique_lock lock(discovery_mu_);
  discovery_access_denied_ = true;
}

DiscoveryStatus Proxy::DiscoverySnapshotStatus() const {
  std::shared_lock lock(discovery_mu_);
  DiscoveryStatus out;
  if (has_discovery_) out.volumes = CloneVolumeList(discovery_);
  out.has_snapshot = has_discovery_;
  out.access_denied = discovery_access_denied_;
  return out;
}

base::Duration Proxy::DiscoveryRefreshInterval() const { return SnapshotConfig().DiscoveryRefreshInterval; }

std::optional<std::string> Proxy::VolumeName(int64_t volume_id) const { return router_->VolumeName(volume_id); }

std::optional<std::string> Proxy::ObjectKeyToLogical(int64_t volume_id, std::string_view object_key) const {
  auto rt = vm_->Route(volume_id);
  if (!rt) return std::nullopt;
  auto [rel, ok] = utils::RelativizeUnder(rt->PrefixPath, TrimSlashes(object_key));
  if (TrimSlashes(rt->PrefixPath).empty()) {
    rel = std::string(TrimSlashes(object_key));
    ok = true;
  }
  if (!ok) return std::nullopt;
  std::optional<std::string> logical = resolver_->PhysicalToLogical(volume_id, rel);
  if (!logical) return std::nullopt;
  std::string path(TrimSlashes(*logical));
  const std::string_view sub = TrimSlashes(rt->Sub.PrefixPath);
  if (sub.empty()) {
    if (path.empty()) return std::nullopt;
    return path;
  }
  if (path.size() <= sub.size() + 1 || path.compare(0, sub.size(), sub) != 0 || path[sub.size()] != '/') {
    return std::nullopt;
  }
  return path.substr(sub.size() + 1);
}

}  // namespace orveldrive::proxy
