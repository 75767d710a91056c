// The volume sources: where the coordinator learns which volumes exist and
// under which local folder each one is kept.
//
// RemoteVolumeSource merges the server's list (through a VolumeClient)
// with the ledger's volume bindings: it gives each volume a folder under
// the sync root, keeps that folder when the volume is renamed (while the
// folder carries the volume's owner marker), records every decision in the
// binding, quarantines bindings whose folder lies in the conflict-backup
// folder, marks bindings of volumes no longer accepted, and plans the purge
// of a vanished volume whose name a new volume now carries. When the
// server cannot be asked it falls back to the bindings (non-authoritative).
// LocalVolumeSource (core-only mode) lists the bindings as they are.
//
// The sources keep no state between calls. The binding writes of one
// listing go to the store together at its end, in one transaction where the
// store offers that (VolumeBindingBatchWriter), in the order they were
// decided; a pass that ends on an error keeps its earlier writes.
// The coordinator calls them under its reconcile lock only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/core/coordinator/coordinator.h"
#include "orvel-drive/client/core/coordinator/root_preparer.h"
#include "orvel-drive/client/internal/model/model.h"
#include "base/sentinel.h"

namespace orveldrive::store {
class DB;
}

namespace orveldrive::coordinator {

inline const base::Error ErrInvalidRemoteVolume = base::NewSentinel("coordinator: invalid remote volume");

inline constexpr std::string_view kBindingActive = "active";
inline constexpr std::string_view kBindingNotEnabled = "not_enabled";
inline constexpr std::string_view kBindingNameConflict = "name_conflict";
inline constexpr std::string_view kBindingReservedConflictDir = "reserved_conflict_dir";
inline constexpr std::string_view kBindingReplacePending = "replace_pending";

// One volume as the server lists it.
struct RemoteVolume {
  int64_t VolumeID = 0;
  std::string Name;
  std::string TenantID;
  int64_t AccountID = 0;
  std::string PrefixPath;  // a volume without one is not synced
  std::string BusinessLine;
  int32_t RuleVersion = 0;
  int64_t CreatedAtMs = 0;
};

class VolumeClient {
 public:
  virtual ~VolumeClient() = default;
  // ErrRemoteAccessDenied when the server refused access.
  virtual base::Result<std::vector<RemoteVolume>> ListVolumes(const base::Context& ctx, const Identity& identity) = 0;
};
// Optional capability of a client or a source: discover and remount now.
class VolumeDiscoveryRefreshSource {
 public:
  virtual ~VolumeDiscoveryRefreshSource() = default;
  virtual base::Error RefreshVolumeDiscovery(const base::Context& ctx) = 0;
};

class BindingStore {
 public:
  virtual ~BindingStore() = default;
  // Ordered by created_at.
  virtual base::Result<std::vector<model::VolumeBinding>> List() = 0;
};
class VolumeBindingStore : public BindingStore {
 public:
  // Inserts or updates the row, keeping the stored created_at.
  virtual base::Error Upsert(const model::VolumeBinding& binding) = 0;
};

// Optional capability of a binding store (dynamic_cast): many upserts in
// one transaction. On a failed row the rows before it stay written and that
// failure is returned.
class VolumeBindingBatchWriter {
 public:
  virtual ~VolumeBindingBatchWriter() = default;
  virtual base::Error UpsertAll(const std::vector<model::VolumeBinding>& bindings) = 0;
};

// Optional capability of a binding store (dynamic_cast): List into a list
// whose bindings and texts are reused; on an error out is left unspecified.
class VolumeBindingReusingLister {
 public:
  virtual ~VolumeBindingReusingLister() = default;
  virtual base::Error ListInto(std::vector<model::VolumeBinding>& out) = 0;
};

// The ledger's volume_bindings as the sources' and the preparer's store.
class LedgerVolumeBindings final : public VolumeBindingStore,
                                   public VolumeRootBindingStore,
                                   public VolumeBindingBatchWriter,
                                   public VolumeBindingReusingLister {
 public:
  explicit LedgerVolumeBindings(store::DB* db) : db_(db) {}
  base::Result<std::vector<model::VolumeBinding>> List() override;
  base::Error Upsert(const model::VolumeBinding& binding) override;
  base::Error UpsertAll(const std::vector<model::VolumeBinding>& bindings) override;
  base::Error ListInto(std::vector<model::VolumeBinding>& out) override;

 private:
  store::DB* db_;
};

class RemoteVolumeSource final : public VolumeSource,
                                 public VolumeRefreshIntervalSource,
                                 public VolumeDiscoveryRefreshSource {
 public:
  // now_ms returning 0 (or none) reads the wall clock.
  RemoteVolumeSource(std::shared_ptr<VolumeClient> client, Identity identity,
                     std::shared_ptr<VolumeBindingStore> bindings, std::string sync_root,
                     std::function<int64_t()> now_ms);

  base::Result<VolumeList> ListVolumes(const base::Context& ctx) override;
  // The client's interval when it offers one, else 0.
  base::Duration VolumeRefreshInterval() override;
  // The client's refresh when it offers one, else nil.
  base::Error RefreshVolumeDiscovery(const base::Context& ctx) override;

 private:
  int64_t Now() const;
  base::Result<std::vector<model::VolumeBinding>> Quarantine(std::vector<model::VolumeBinding> bindings);
  // The writes of one listing, in order; stops at the first failure.
  base::Error WriteBindings(const std::vector<model::VolumeBinding>& writes);
  base::Result<VolumeList> Fallback(const base::Error& client_err);

  std::shared_ptr<VolumeClient> client_;
  Identity identity_;
  std::shared_ptr<VolumeBindingStore> bindings_;
  std::string sync_root_;
  std::function<int64_t()> now_ms_;
  // The bindings a listing read and the writes it made, kept for the next
  // listing to fill in the room their texts already have.
  std::mutex listedMu_;
  std::vector<model::VolumeBinding> listed_;
  std::vector<model::VolumeBinding> written_;
};

class LocalVolumeSource final : public VolumeSource {
 public:
  LocalVolumeSource(std::shared_ptr<BindingStore> bindings, std::string sync_root);
  base::Result<VolumeList> ListVolumes(const base::Context& ctx) override;

 private:
  std::shared_ptr<BindingStore> bindings_;
  std::string sync_root_;
};

// Both paths cleaned lexically (repeated separators, "." and resolvable
// ".." elements removed, no trailing separator), then compared byte for
// byte: letter case matters.
bool SameLocalPath(std::string_view a, std::string_view b);

}  // namespace orveldrive::coordinator
