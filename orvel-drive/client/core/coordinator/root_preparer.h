// The volume root preparer: the coordinator's single authority over the
// volume folders directly under the sync root.
//
// Before a worker starts it checks that a volume's folder may be used,
// claims it (creates it, or marks an empty existing one) with the owner
// marker, and records it "healthy" with its root identity in the ledger's
// volume_root_states. Later checks classify the folder as healthy, missing
// or tampered and record the outcome with a machine code and a Chinese
// message the host shows. With the signed-in user known, archiving is on:
// a foreign folder in the volume's place is moved aside into a hidden
// archive and this volume's own archive is brought back (archives.h).
//
// A folder problem the user must see is a stored status, not an error;
// errors are bad arguments, failed ledger or file system calls, and the
// sentinels below (found through the error chain).
//
// Every move is an exclusive rename (RENAME_NOREPLACE): nothing here ever
// replaces an existing folder, an empty one included; where the file system
// cannot rename exclusively the step fails.
//
// Thread safety: the preparer keeps no state between calls and may be used
// from any number of threads; calls for one folder may interleave their
// file system steps, and each ledger write replaces the whole row. Set the
// hooks (SetRootIdentityReader, SetVolumeOwnerWriter) before first use. A
// check round (RootCheckRounds) is used by the thread that began it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/core/coordinator/owner_marker.h"
#include "orvel-drive/client/internal/model/model.h"
#include "base/sentinel.h"

namespace orveldrive::store {
class DB;
}

namespace orveldrive::coordinator {

inline const base::Error ErrLocalRootUnhealthy = base::NewSentinel("local sync directory is unavailable");
// In the chain of every failure of the root-state store.
inline const base::Error ErrRootStateStore = base::NewSentinel("local root state store failed");

inline constexpr std::string_view kRootHealthy = "healthy";
inline constexpr std::string_view kRootMissing = "missing";
inline constexpr std::string_view kRootTampered = "tampered";
inline constexpr std::string_view kRootNotMaterialized = "not_materialized";
inline constexpr std::string_view kCodeRootMissing = "local_volume_root_missing";
inline constexpr std::string_view kCodeRootTampered = "local_volume_root_tampered";
inline constexpr std::string_view kMessageRootMissing = "本地同步文件夹已移除，已暂停同步";
inline constexpr std::string_view kMessageRootTampered = "本地同步文件夹已变化，已暂停同步";

// The health of one volume folder.
struct RootHealth {
  std::string Status;
  std::string ErrorCode;
  std::string ErrorMessage;
  friend bool operator==(const RootHealth&, const RootHealth&) = default;
};

// The undo record of one Prepare, passed back to CleanupPrepared unchanged;
// the zero value means there is nothing to undo.
struct RootPreparation {
  bool CreatedRoot = false;
  bool MarkedExisting = false;
  std::string ArchivedFrom;
  std::string ArchivedTo;
  std::string RestoredFrom;
  std::string RestoredTo;
  std::string ExposedArchiveFrom;
  std::string ExposedArchiveTo;
  // The volume's row before Prepare, restored (or deleted) by the undo.
  model::VolumeRootState rootStateBefore;
  bool hadRootStateBefore = false;
  bool rootStateSnapshotted = false;
};

// The binding list the preparer walks.
class VolumeRootBindingStore {
 public:
  virtual ~VolumeRootBindingStore() = default;
  virtual base::Result<std::vector<model::VolumeBinding>> List() = 0;
};

// The volume_root_states rows.
class VolumeRootStateStore {
 public:
  virtual ~VolumeRootStateStore() = default;
  virtual base::Error Delete(std::string_view volume_id) = 0;
  // dao::ErrNotFound when the volume has no row.
  virtual base::Result<model::VolumeRootState> Get(std::string_view volume_id) = 0;
  virtual base::Error Upsert(const model::VolumeRootState& state) = 0;
};

// Optional capability of a root-state store (dynamic_cast): every row in
// one read, ordered by volume id.
class VolumeRootStateLister {
 public:
  virtual ~VolumeRootStateLister() = default;
  virtual base::Result<std::vector<model::VolumeRootState>> List() = 0;
};

// The two stores over the ledger's tables.
std::shared_ptr<VolumeRootBindingStore> NewLedgerBindingStore(store::DB* db);
std::shared_ptr<VolumeRootStateStore> NewLedgerRootStateStore(store::DB* db);

// The preparer as the coordinator calls it. Maps go from volume id to the
// volume's switch.
class VolumeRootPreparer {
 public:
  virtual ~VolumeRootPreparer() = default;
  virtual base::Error AdoptLegacyEnabled(const std::map<std::string, bool>& enabled) = 0;
  virtual base::Error CheckAvailable(std::string_view volume_id, const std::string& root) = 0;
  virtual base::Result<RootHealth> CheckHealth(std::string_view volume_id, const std::string& root) = 0;
  virtual void CleanupPrepared(std::string_view volume_id, const std::string& root, const RootPreparation& prep) = 0;
  virtual base::Error InitializePersistedEnabled(const std::map<std::string, bool>& enabled) = 0;
  virtual bool IsManaged(std::string_view volume_id, const std::string& root) = 0;
  virtual base::Error MarkKnownRootsMissing(const std::map<std::string, bool>& enabled) = 0;
  virtual base::Error MarkNotMaterialized(std::string_view volume_id, const std::string& root) = 0;
  virtual base::Error MarkObservedRootChange(std::string_view volume_id, const std::string& root) = 0;
  virtual base::Error MarkRenamed(std::string_view volume_id, const std::string& old_root,
                                  const std::string& new_root) = 0;
  virtual base::Result<RootPreparation> Prepare(std::string_view volume_id, const std::string& root) = 0;
};

// Capabilities discovered at run time (dynamic_cast).
class VolumeRootRecoveryChecker {
 public:
  virtual ~VolumeRootRecoveryChecker() = default;
  virtual base::Result<bool> NeedsRecovery(std::string_view volume_id) = 0;
};
class RenamedRootMarker {
 public:
  virtual ~RenamedRootMarker() = default;
  virtual base::Error MarkRenamed(std::string_view volume_id, const std::string& old_root,
                                  const std::string& new_root) = 0;
};
// Records a volume whose folder cannot be inspected (for example one that
// no longer lies under the sync root) as tampered, keeping its stored
// identity; answers the health recorded.
class RootTamperRecorder {
 public:
  virtual ~RootTamperRecorder() = default;
  virtual base::Result<RootHealth> MarkTampered(std::string_view volume_id) = 0;
};
class RootHealthChecker {
 public:
  virtual ~RootHealthChecker() = default;
  virtual base::Result<RootHealth> CheckHealth(std::string_view volume_id, const std::string& root) = 0;
};
// The folder check of a reconciliation pass: NeedsRecovery and, when that
// answers false, CheckHealth into *health, both served by one read of the
// volume's stored row.
class RecoveryThenHealthChecker {
 public:
  virtual ~RecoveryThenHealthChecker() = default;
  virtual base::Result<bool> NeedsRecoveryElseCheckHealth(std::string_view volume_id, const std::string& root,
                                                          base::Result<RootHealth>* health) = 0;
};

// One folder check a round is told of: the volume and its root as the
// check will name them.
struct RootCheckTarget {
  std::string VolumeID;
  std::string Root;
};

// The folder checks of one pass over many volumes: a checker whose
// NeedsRecoveryElseCheckHealth serves the stored row of each volume from
// one read of all rows, taken when the round begins, for the first check of
// that volume; a later check of the same volume reads its row again. Null
// when the store cannot list its rows or the listing failed: then each
// check reads its own row.
//
// checks are the checks to come, in their order. The round starts reading
// their folders (identity and marker, exactly what each check would read)
// on a few threads, in that order; the first check of a volume with the
// root it was told of takes its folder's reads from there, or reads the
// folder itself when no thread has got to it, and decides on them in the
// caller's thread as before. A check that finds no marker of its volume
// may write one, and a check the round was not told of may write anything:
// every check after such a check reads its folder itself again, so the
// answers, ledger writes and their order are those of checks one by one.
// The threads are done when the round is destroyed.
class RootCheckRounds {
 public:
  virtual ~RootCheckRounds() = default;
  virtual std::unique_ptr<RecoveryThenHealthChecker> BeginRootCheckRound(std::vector<RootCheckTarget> checks) = 0;
};

// The one implementation.
class VolumeRootPreparerImpl final : public VolumeRootPreparer,
                                     public VolumeRootRecoveryChecker,
                                     public RenamedRootMarker,
                                     public RootTamperRecorder,
                                     public RootHealthChecker,
                                     public RecoveryThenHealthChecker,
                                     public RootCheckRounds {
 public:
  // root_states may be null: then nothing is read or written in the ledger.
  // owner is used only with archiving on. clock null: the system clock.
  VolumeRootPreparerImpl(std::string sync_root, std::shared_ptr<VolumeRootBindingStore> bindings,
                         std::shared_ptr<VolumeRootStateStore> root_states, VolumeOwnerIdentity owner,
                         bool archive_enabled, base::Clock* clock = nullptr);

  // Replace the file system side in tests. The identity reader defaults to
  // RootIdentity, the legacy marker writer to WriteVolumeOwnerFile.
  using RootIdentityReader = std::function<base::Result<std::string>(const std::string& root)>;
  // A round reads no folder ahead with a reader of its own set.
  void SetRootIdentityReader(RootIdentityReader read) {
    read_root_identity_ = std::move(read);
    identity_reader_replaced_ = true;
  }
  void SetVolumeOwnerWriter(VolumeOwnerWriter write) { write_volume_owner_ = std::move(write); }

  const std::string& SyncRoot() const { return sync_root_; }
  bool ArchiveEnabled() const { return archive_enabled_; }

  base::Error AdoptLegacyEnabled(const std::map<std::string, bool>& enabled) override;
  base::Error CheckAvailable(std::string_view volume_id, const std::string& root) override;
  base::Result<RootHealth> CheckHealth(std::string_view volume_id, const std::string& root) override;
  void CleanupPrepared(std::string_view volume_id, const std::string& root, const RootPreparation& prep) override;
  base::Error InitializePersistedEnabled(const std::map<std::string, bool>& enabled) override;
  bool IsManaged(std::string_view volume_id, const std::string& root) override;
  base::Error MarkKnownRootsMissing(const std::map<std::string, bool>& enabled) override;
  base::Error MarkNotMaterialized(std::string_view volume_id, const std::string& root) override;
  base::Error MarkObservedRootChange(std::string_view volume_id, const std::string& root) override;
  base::Error MarkRenamed(std::string_view volume_id, const std::string& old_root,
                          const std::string& new_root) override;
  base::Result<RootPreparation> Prepare(std::string_view volume_id, const std::string& root) override;
  base::Result<bool> NeedsRecovery(std::string_view volume_id) override;
  base::Result<RootHealth> MarkTampered(std::string_view volume_id) override;
  base::Result<bool> NeedsRecoveryElseCheckHealth(std::string_view volume_id, const std::string& root,
                                                  base::Result<RootHealth>* health) override;
  std::unique_ptr<RecoveryThenHealthChecker> BeginRootCheckRound(std::vector<RootCheckTarget> checks) override;

 private:
  class CheckRound;
  // What a health check reads of a folder before it decides: the identity
  // and, once that named a plain directory, whether the marker names the
  // volume.
  struct FolderReads {
    base::Result<std::string> identity = std::string();
    std::optional<base::Result<bool>> managed;
  };
  // NeedsRecoveryElseCheckHealth given the volume's stored row and, when
  // set, the reads of its folder taken ahead (used up).
  base::Result<bool> NeedsRecoveryElseCheckHealthOn(std::string_view volume_id, const std::string& root,
                                                    const std::optional<model::VolumeRootState>& row,
                                                    base::Result<RootHealth>* health,
                                                    FolderReads* ahead = nullptr);
  // Whether that check reads the folder at all; row is the stored row, or
  // null.
  bool CheckReadsFolder(std::string_view volume_id, const std::string& root,
                        const model::VolumeRootState* row) const;
  // The reads of the check, the folder looked up in sync_dir (an open
  // handle of the clean sync root, or -1) when root is a plain name in it.
  FolderReads ReadFolder(int sync_dir, std::string_view volume_id, const std::string& root) const;
  // The name when root is the clean sync root, a slash and a plain name;
  // else empty.
  std::string_view PlainChildName(const std::string& root) const;
  base::Error Validate(std::string_view volume_id, const std::string& root) const;
  // The volume's stored row; nullopt when it has none. Errors are the
  // store's, unwrapped.
  base::Result<std::optional<model::VolumeRootState>> ReadRow(std::string_view volume_id);
  // CheckHealth after validate, given the stored row (and the folder's
  // reads when taken ahead).
  base::Result<RootHealth> HealthOf(std::string_view volume_id, const std::string& root,
                                    const std::optional<model::VolumeRootState>& row, FolderReads* ahead = nullptr);
  base::Result<RootHealth> PersistHealth(std::string_view volume_id, const std::string& identity,
                                         std::string_view status);
  base::Error RecordHealthy(std::string_view volume_id, const std::string& root);
  base::Result<RootPreparation> SnapshotPreparation(std::string_view volume_id);
  // Writes the marker of the preparer's form (identity with archiving on).
  base::Error WriteOwner(std::string_view volume_id, const std::string& root);
  // Bindings whose volume maps to true, with a valid local root.
  base::Result<std::vector<model::VolumeBinding>> QualifyingBindings(const std::map<std::string, bool>& enabled);
  // The archive-aware paths (archives.cpp).
  base::Error CheckArchivingAvailable(std::string_view volume_id, const std::string& root);
  base::Result<RootPreparation> PrepareWithArchives(std::string_view volume_id, const std::string& root,
                                                    RootPreparation prep);

  std::string sync_root_;
  std::string clean_sync_root_;
  std::shared_ptr<VolumeRootBindingStore> bindings_;
  std::shared_ptr<VolumeRootStateStore> root_states_;
  // The untagged store's listing, when it offers one.
  VolumeRootStateLister* root_state_lister_ = nullptr;
  VolumeOwnerIdentity identity_;
  bool archive_enabled_ = false;
  base::Clock* clock_;
  RootIdentityReader read_root_identity_;
  bool identity_reader_replaced_ = false;
  VolumeOwnerWriter write_volume_owner_;
};

// Archiving off.
std::shared_ptr<VolumeRootPreparerImpl> NewVolumeRootPreparer(std::string sync_root,
                                                              std::shared_ptr<VolumeRootBindingStore> bindings,
                                                              std::shared_ptr<VolumeRootStateStore> root_states,
                                                              base::Clock* clock = nullptr);
// Archiving on, foreign folders archived and owned ones marked for owner.
std::shared_ptr<VolumeRootPreparerImpl> NewArchivingVolumeRootPreparer(
    std::string sync_root, std::shared_ptr<VolumeRootBindingStore> bindings,
    std::shared_ptr<VolumeRootStateStore> root_states, VolumeOwnerIdentity owner, base::Clock* clock = nullptr);

}  // namespace orveldrive::coordinator
