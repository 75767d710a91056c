// The proxy's table of mounted volumes.
//
// It knows each mounted volume under its mount names and under the
// physical object-key prefixes that belong to it, and answers which volume
// a mount name, a key or a path under the S3 mount root falls into. It
// keeps only names, prefixes and volume ids: every lookup ends with a
// lookup of the id in the volume source, so a volume that the volume
// manager no longer holds is never returned.
//
// Thread safety: every member may be called from any thread. Changes take
// the write lock, lookups the read lock; the lock is never held while the
// volume source is asked, so its own lock never nests inside this one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orvel-drive/client/proxy/resolver/resolver.h"
#include "orvel-drive/client/proxy/volumemanager/volumemanager.h"

namespace orveldrive::proxy {

using RuntimePtr = std::shared_ptr<const volumemanager::VolumeRuntime>;

// s without "/" at either end.
std::string_view TrimSlashes(std::string_view s);

// What the router needs of the volume manager.
class VolumeSource {
 public:
  virtual ~VolumeSource() = default;
  // The runtime of the volume; null when it is not held.
  virtual RuntimePtr Route(int64_t volume_id) const = 0;
};
std::shared_ptr<VolumeSource> SourceFromManager(std::shared_ptr<const volumemanager::Manager> manager);

struct KeyRoute {
  std::string Prefix;  // the matched prefix
  std::string Rest;    // the key below it
  RuntimePtr Runtime;
};

struct AggregateRoute {
  std::string VolumePath;  // mount root + "/" + mount name
  std::string Rest;
  RuntimePtr Runtime;
};

class MountRouter {
 public:
  explicit MountRouter(std::shared_ptr<VolumeSource> volumes);
  MountRouter(const MountRouter&) = delete;
  MountRouter& operator=(const MountRouter&) = delete;

  // Mounts the volume under name (stored exactly as given).
  void Put(const std::string& name, int64_t volume_id, bool subscribed);
  // Registers a key prefix (blanks and surrounding "/" removed; an empty
  // one is ignored); a known prefix is re-pointed at volume_id.
  void PutPrefix(std::string_view prefix, int64_t volume_id);
  // Forgets every name and prefix of the volume.
  void RemoveByVolumeID(int64_t volume_id);
  // Each mounted volume id with one of its mount names.
  std::map<int64_t, std::string> MountedVolumeIDs() const;
  std::optional<std::string> VolumeName(int64_t volume_id) const;
  bool IsSubscribed(int64_t volume_id) const;

  // The volume mounted under exactly this name; null when none.
  RuntimePtr Route(const std::string& name) const;
  // Some mounted volume; null when the table is empty or the one picked is
  // no longer held.
  RuntimePtr AnyMounted() const;
  // One route per mount name whose volume is held; order not fixed.
  std::vector<resolver::VolumeRoute> Routes() const;
  // The volume of the longest prefix that owns key in whole segments.
  std::optional<KeyRoute> RouteByKeyPrefix(std::string_view key) const;

  // The aggregate view under the S3 mount root: mount names as paths.
  std::optional<AggregateRoute> RouteAggregatePath(std::string_view mount_root, std::string_view key) const;
  std::vector<std::string> AggregateVolumeNames() const;
  // The mount root itself or a proper ancestor of a mount name.
  bool IsAggregateDirectoryPath(std::string_view mount_root, std::string_view key) const;
  std::vector<std::string> AggregateDirectoryNames(std::string_view mount_root, std::string_view key) const;

 private:
  struct PrefixRoute {
    std::string prefix;
    int64_t volume_id = 0;
  };

  std::shared_ptr<VolumeSource> vm_;
  mutable std::shared_mutex mu_;
  std::map<std::string, int64_t> by_volume_;
  std::set<int64_t> subscribed_;
  std::vector<PrefixRoute> by_prefix_;  // longest prefix first
};

}  // namespace orveldrive::proxy
