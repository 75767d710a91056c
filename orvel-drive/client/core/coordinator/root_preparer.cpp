#include "orvel-drive/client/core/coordinator/root_preparer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/failpoint.h"
#include "base/io.h"
#include "base/task.h"
#include "orvel-drive/client/core/coordinator/volume_source.h"
#include "orvel-drive/client/core/pathmap/pathmap.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/dao/volume_binding.h"
#include "platform/filepath/filepath.h"
#include "platform/fsops/fsops.h"
#include "base/sentinel.h"

namespace orveldrive::coordinator {
namespace {

namespace fp = platform::filepath;
namespace fsops = platform::fsops;

class LedgerRootStateStore final : public VolumeRootStateStore, public VolumeRootStateLister {
 public:
  explicit LedgerRootStateStore(store::DB* db) : dao_(db) {}
  base::Result<std::vector<model::VolumeRootState>> List() override { return dao_.List(); }
  base::Error Delete(std::string_view volume_id) override { return dao_.Delete(volume_id); }
  base::Result<model::VolumeRootState> Get(std::string_view volume_id) override { return dao_.Get(volume_id); }
  base::Error Upsert(const model::VolumeRootState& state) override { return dao_.Upsert(state); }

 private:
  dao::VolumeRootStateDAO dao_;
};

// Tags every failure of the root-state store so callers can tell it from
// a problem of one folder; a missing row is no failure.
class TaggedRootStateStore final : public VolumeRootStateStore {
 public:
  explicit TaggedRootStateStore(std::shared_ptr<VolumeRootStateStore> inner) : inner_(std::move(inner)) {}
  base::Error Delete(std::string_view volume_id) override { return Tag(inner_->Delete(volume_id)); }
  base::Result<model::VolumeRootState> Get(std::string_view volume_id) override {
    base::Result<model::VolumeRootState> row = inner_->Get(volume_id);
    if (row.ok() || base::Is(row.error(), dao::ErrNotFound)) return row;
    return Tag(row.error());
  }
  base::Error Upsert(const model::VolumeRootState& state) override { return Tag(inner_->Upsert(state)); }

 private:
  static base::Error Tag(const base::Error& err) {
    return err ? base::WrapWithText(err.text(), {err, ErrRootStateStore}) : err;
  }
  std::shared_ptr<VolumeRootStateStore> inner_;
};

const base::Error ErrInvalidLocalRoot = base::NewSentinel("invalid local sync directory");

// Takes back a claim of root: the marker when remove_marker, then the
// reserved directory and, when remove_root, the root itself, each only
// when empty. Walks by descriptor so that a folder swapped for a link is
// left alone.
void UndoClaim(const std::string& root, bool remove_marker, bool remove_root) {
  {
    fsops::Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return;
    const std::string reserved(kReservedDir);
    fsops::Fd state(::openat(dir.get(), reserved.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (state.valid()) {
      if (remove_marker) (void)::unlinkat(state.get(), std::string(kOwnerMarkerFile).c_str(), 0);
      state.Reset();
      (void)::unlinkat(dir.get(), reserved.c_str(), AT_REMOVEDIR);
    }
  }
  if (remove_root) (void)::rmdir(root.c_str());
}

}  // namespace

std::shared_ptr<VolumeRootBindingStore> NewLedgerBindingStore(store::DB* db) {
  return std::make_shared<LedgerVolumeBindings>(db);
}
std::shared_ptr<VolumeRootStateStore> NewLedgerRootStateStore(store::DB* db) {
  return std::make_shared<LedgerRootStateStore>(db);
}

VolumeRootPreparerImpl::VolumeRootPreparerImpl(std::string sync_root, std::shared_ptr<VolumeRootBindingStore> bindings,
                                               std::shared_ptr<VolumeRootStateStore> root_states,
                                               VolumeOwnerIdentity owner, bool archive_enabled, base::Clock* clock)
    : sync_root_(std::move(sync_root)),
      clean_sync_root_(fp::Clean(sync_root_)),
      bindings_(std::move(bindings)),
      root_states_(root_states ? std::make_shared<TaggedRootStateStore>(root_states) : nullptr),
      root_state_lister_(dynamic_cast<VolumeRootStateLister*>(root_states.get())),
      identity_(owner),
      archive_enabled_(archive_enabled),
      clock_(clock ? clock : &base::SystemClock()),
      read_root_identity_(RootIdentity),
      write_volume_owner_(WriteVolumeOwnerFile) {}

std::shared_ptr<VolumeRootPreparerImpl> NewVolumeRootPreparer(std::string sync_root,
                                                              std::shared_ptr<VolumeRootBindingStore> bindings,
                                                              std::shared_ptr<VolumeRootStateStore> root_states,
                                                              base::Clock* clock) {
  return std::make_shared<VolumeRootPreparerImpl>(std::move(sync_root), std::move(bindings), std::move(root_states),
                                                  VolumeOwnerIdentity{}, false, clock);
}

std::shared_ptr<VolumeRootPreparerImpl> NewArchivingVolumeRootPreparer(
    std::string sync_root, std::shared_ptr<VolumeRootBindingStore> bindings,
    std::shared_ptr<VolumeRootStateStore> root_states, VolumeOwnerIdentity owner, base::Clock* clock) {
  return std::make_shared<VolumeRootPreparerImpl>(std::move(sync_root), std::move(bindings), std::move(root_states),
                                                  owner, true, clock);
}

std::string_view VolumeRootPreparerImpl::PlainChildName(const std::string& root) const {
  const std::string& sync = clean_sync_root_;
  if (sync_root_.empty() || sync == "." || sync == "/" || root.size() <= sync.size() + 1 ||
      root.compare(0, sync.size(), sync) != 0 || root[sync.size()] != '/') {
    return {};
  }
  const std::string_view name = std::string_view(root).substr(sync.size() + 1);
  if (name == "." || name == ".." || name.find('/') != std::string_view::npos) return {};
  return name;
}

base::Error VolumeRootPreparerImpl::Validate(std::string_view volume_id, const std::string& root) const {
  if (volume_id.empty() || root.empty() || sync_root_.empty()) return ErrInvalidLocalRoot;
  const std::string& sync = clean_sync_root_;
  // The usual root, the clean sync root and one plain name, is its own
  // cleaned form and a direct child: only its name is left to check.
  if (const std::string_view name = PlainChildName(root); !name.empty()) {
    return pathmap::IsConflictRootName(name) ? ErrInvalidLocalRoot : base::Error();
  }
  const std::string cleaned = fp::Clean(root);
  if (sync == "." || cleaned == sync || fp::Dir(cleaned) != sync) return ErrInvalidLocalRoot;
  // A direct child of the sync root is in the conflict folder exactly when
  // it is the conflict folder.
  if (pathmap::IsConflictRootName(fp::Base(cleaned))) return ErrInvalidLocalRoot;
  return {};
}

base::Result<RootHealth> VolumeRootPreparerImpl::PersistHealth(std::string_view volume_id, const std::string& identity,
                                                               std::string_view status) {
  RootHealth health{std::string(status), "", ""};
  if (status == kRootMissing) {
    health.ErrorCode = kCodeRootMissing;
    health.ErrorMessage = kMessageRootMissing;
  } else if (status == kRootTampered) {
    health.ErrorCode = kCodeRootTampered;
    health.ErrorMessage = kMessageRootTampered;
  }
  if (!root_states_) return health;
  model::VolumeRootState row{std::string(volume_id), identity,
                             health.Status,          health.ErrorCode,
                             health.ErrorMessage,    base::UnixMillis(clock_->Now())};
  if (base::Error err = root_states_->Upsert(row)) return base::Errorf("persist local root state: {}", err);
  return health;
}

base::Error VolumeRootPreparerImpl::RecordHealthy(std::string_view volume_id, const std::string& root) {
  base::Result<std::string> identity = read_root_identity_(root);
  if (!identity.ok()) return base::Errorf("read local root identity: {}", identity.error());
  if (!identity->empty()) return PersistHealth(volume_id, *identity, kRootHealthy).error();
  BASE_RETURN_IF_ERROR(PersistHealth(volume_id, "", kRootTampered).error());
  return ErrLocalRootUnhealthy;
}

base::Result<RootPreparation> VolumeRootPreparerImpl::SnapshotPreparation(std::string_view volume_id) {
  RootPreparation prep;
  if (!root_states_) return prep;
  base::Result<model::VolumeRootState> row = root_states_->Get(volume_id);
  if (!row.ok()) {
    if (!base::Is(row.error(), dao::ErrNotFound)) {
      return base::Errorf("read local root state before prepare: {}", row.error());
    }
    prep.rootStateSnapshotted = true;
    return prep;
  }
  prep.rootStateBefore = *row;
  prep.hadRootStateBefore = true;
  prep.rootStateSnapshotted = true;
  return prep;
}

base::Error VolumeRootPreparerImpl::WriteOwner(std::string_view volume_id, const std::string& root) {
  if (archive_enabled_) return WriteVolumeOwnerIdentity(volume_id, identity_, root);
  return write_volume_owner_(volume_id, root);
}

bool VolumeRootPreparerImpl::IsManaged(std::string_view volume_id, const std::string& root) {
  base::Result<bool> managed = IsManagedVolumeRoot(volume_id, root);
  return managed.ok() && *managed;
}

base::Error VolumeRootPreparerImpl::CheckAvailable(std::string_view volume_id, const std::string& root) {
  BASE_RETURN_IF_ERROR(Validate(volume_id, root));
  base::Result<bool> managed = IsManagedVolumeRoot(volume_id, root);
  if (!managed.ok()) return base::Errorf("check local sync directory: {}", managed.error());
  if (*managed) return {};
  if (archive_enabled_) return CheckArchivingAvailable(volume_id, root);
  base::Result<struct stat> info = LstatPath(root);
  if (!info.ok()) {
    if (IsNotExist(info.error())) return {};
    return base::Errorf("check local sync directory: {}", info.error());
  }
  if (ValidateNormalDirectory(root, *info)) return ErrLocalRootOccupied;
  base::Result<bool> empty = IsEmptyDir(root);
  if (!empty.ok()) return base::Errorf("check local sync directory: {}", empty.error());
  return *empty ? base::Error() : ErrLocalRootOccupied;
}

base::Result<RootPreparation> VolumeRootPreparerImpl::Prepare(std::string_view volume_id, const std::string& root) {
  BASE_TRY(RootPreparation prep, SnapshotPreparation(volume_id));
  if (archive_enabled_) return PrepareWithArchives(volume_id, root, std::move(prep));
  BASE_RETURN_IF_ERROR(CheckAvailable(volume_id, root));
  if (IsManaged(volume_id, root)) {
    BASE_RETURN_IF_ERROR(RecordHealthy(volume_id, root));
    return prep;
  }
  // Marks an existing plain empty folder.
  auto mark_existing = [&]() -> base::Error {
    if (!IsPlainEmptyDirFromPath(root)) return ErrLocalRootOccupied;
    if (base::Error err = write_volume_owner_(volume_id, root)) {
      return base::Errorf("mark existing local sync directory: {}", err);
    }
    prep.MarkedExisting = true;
    return {};
  };
  base::Result<struct stat> info = LstatPath(root);
  if (info.ok()) {
    BASE_RETURN_IF_ERROR(mark_existing());
  } else if (!IsNotExist(info.error())) {
    return base::Errorf("check local sync directory: {}", info.error());
  } else {
    if (base::Error err = fsops::MkdirAll(sync_root_, 0755)) return base::Errorf("create sync root: {}", err);
    if (::mkdir(root.c_str(), 0755) == 0) {
      prep.CreatedRoot = true;
      ORVEL_FAILPOINT("coordinator.prepare.created_root");
      if (base::Error err = write_volume_owner_(volume_id, root)) {
        CleanupPrepared(volume_id, root, prep);
        return base::Errorf("mark local sync directory: {}", err);
      }
    } else if (errno == EEXIST) {
      // Created meanwhile by someone else.
      if (IsManaged(volume_id, root)) {
        BASE_RETURN_IF_ERROR(RecordHealthy(volume_id, root));
        return prep;
      }
      BASE_RETURN_IF_ERROR(CheckAvailable(volume_id, root));
      BASE_RETURN_IF_ERROR(mark_existing());
    } else {
      return base::Errorf("create local sync directory: {}", base::ErrnoError("mkdir " + root, errno));
    }
  }
  ORVEL_FAILPOINT("coordinator.prepare.marked");
  if (!HasOnlyOwnerMarker(volume_id, root)) {
    CleanupPrepared(volume_id, root, prep);
    return ErrLocalRootOccupied;
  }
  if (base::Error err = RecordHealthy(volume_id, root)) {
    CleanupPrepared(volume_id, root, prep);
    return err;
  }
  return prep;
}

void VolumeRootPreparerImpl::CleanupPrepared(std::string_view volume_id, const std::string& root,
                                             const RootPreparation& prep) {
  if (!prep.RestoredFrom.empty() && !prep.RestoredTo.empty() && IsManaged(volume_id, prep.RestoredTo)) {
    (void)fsops::RenamePathNoReplace(prep.RestoredTo, prep.RestoredFrom);
  } else if (prep.CreatedRoot || prep.MarkedExisting) {
    // A folder this preparation created goes even when its marker never
    // arrived, as long as it is empty: left behind, it would stand in the
    // place a foreign folder is moved back to.
    const bool managed = IsManaged(volume_id, root);
    if (managed || prep.CreatedRoot) UndoClaim(root, managed, prep.CreatedRoot);
  }
  auto move_back = [](const std::string& from, const std::string& to) {
    if (from.empty() || to.empty()) return;
    base::Result<struct stat> info = LstatPath(from);
    if (!info.ok() && IsNotExist(info.error())) (void)fsops::RenamePathNoReplace(to, from);
  };
  move_back(prep.ArchivedFrom, prep.ArchivedTo);
  move_back(prep.ExposedArchiveFrom, prep.ExposedArchiveTo);
  if (root_states_ && prep.rootStateSnapshotted) {
    if (prep.hadRootStateBefore) {
      (void)root_states_->Upsert(prep.rootStateBefore);
    } else {
      (void)root_states_->Delete(volume_id);
    }
  }
}

base::Result<std::optional<model::VolumeRootState>> VolumeRootPreparerImpl::ReadRow(std::string_view volume_id) {
  base::Result<model::VolumeRootState> got = root_states_->Get(volume_id);
  if (got.ok()) return std::optional<model::VolumeRootState>(std::move(*got));
  if (base::Is(got.error(), dao::ErrNotFound)) return std::optional<model::VolumeRootState>();
  return got.error();
}

base::Result<RootHealth> VolumeRootPreparerImpl::CheckHealth(std::string_view volume_id, const std::string& root) {
  BASE_RETURN_IF_ERROR(Validate(volume_id, root));
  std::optional<model::VolumeRootState> row;
  if (root_states_) {
    base::Result<std::optional<model::VolumeRootState>> got = ReadRow(volume_id);
    if (!got.ok()) return base::Errorf("read local root state: {}", got.error());
    row = std::move(*got);
  }
  return HealthOf(volume_id, root, row);
}

base::Result<bool> VolumeRootPreparerImpl::NeedsRecoveryElseCheckHealth(std::string_view volume_id,
                                                                        const std::string& root,
                                                                        base::Result<RootHealth>* health) {
  // NeedsRecovery reads no row without a volume id, and CheckHealth then
  // fails in validate before it would read one.
  std::optional<model::VolumeRootState> row;
  if (!volume_id.empty() && root_states_) {
    base::Result<std::optional<model::VolumeRootState>> got = ReadRow(volume_id);
    if (!got.ok()) return base::Errorf("read local root state: {}", got.error());
    row = std::move(*got);
  }
  return NeedsRecoveryElseCheckHealthOn(volume_id, root, row, health);
}

namespace {

// A folder recorded missing is not looked at until it is recovered.
bool RecordedMissing(const model::VolumeRootState* row) { return row && row->RootStatus == kRootMissing; }
bool RecordedMissing(const std::optional<model::VolumeRootState>& row) { return RecordedMissing(row ? &*row : nullptr); }
// A volume that never had a folder is healthy without one.
bool RecordedNotMaterialized(const model::VolumeRootState* row) {
  return row && row->RootFileID.empty() && row->RootStatus == kRootNotMaterialized;
}
bool RecordedNotMaterialized(const std::optional<model::VolumeRootState>& row) {
  return RecordedNotMaterialized(row ? &*row : nullptr);
}

// A round reads ahead on one thread per this many folders, on at most
// kMaxFolderReaders threads.
constexpr size_t kFoldersPerReader = 32;
constexpr size_t kMaxFolderReaders = 8;

}  // namespace

// The rows of one round by volume id; each is handed out once. The checks
// the round was told of are slots in their order: the folder of each is
// read by whichever comes first, a reader thread or the check itself, and
// a reader takes the folders in the order of the checks, so a check rarely
// waits.
class VolumeRootPreparerImpl::CheckRound final : public RecoveryThenHealthChecker {
 public:
  CheckRound(VolumeRootPreparerImpl& preparer, std::vector<model::VolumeRootState> rows)
      : preparer_(preparer), rows_(std::move(rows)) {
    // By volume id, the first listed row of an id ahead of any other (the
    // store lists them in this order already).
    auto by_id = [](const model::VolumeRootState& a, const model::VolumeRootState& b) {
      return a.VolumeID < b.VolumeID;
    };
    if (!std::is_sorted(rows_.begin(), rows_.end(), by_id)) std::stable_sort(rows_.begin(), rows_.end(), by_id);
    rowIDs_.reserve(rows_.size());
    for (const model::VolumeRootState& row : rows_) rowIDs_.push_back(row.VolumeID);
    rowServed_.assign(rows_.size(), false);
  }
  ~CheckRound() override { StopReaders(); }

  // Starts reading the folders of checks, the first check of each volume.
  void ReadAhead(std::vector<RootCheckTarget> checks) {
    checks_ = std::move(checks);
    slots_ = std::vector<Slot>(checks_.size());
    // A later check of a volume reads for itself.
    std::vector<size_t> by_volume(checks_.size());
    for (size_t i = 0; i < by_volume.size(); ++i) by_volume[i] = i;
    auto by_id = [&](size_t a, size_t b) { return checks_[a].VolumeID < checks_[b].VolumeID; };
    // The checks of a pass come in volume order already.
    if (!std::is_sorted(by_volume.begin(), by_volume.end(), by_id)) {
      std::stable_sort(by_volume.begin(), by_volume.end(), by_id);
    }
    for (size_t k = 0; k < by_volume.size(); ++k) {
      const RootCheckTarget& c = checks_[by_volume[k]];
      const bool first = k == 0 || checks_[by_volume[k - 1]].VolumeID != c.VolumeID;
      slots_[by_volume[k]].readsFolder = first && !c.VolumeID.empty() && ReadsFolder(c.VolumeID, c.Root);
    }
    order_.reserve(checks_.size());
    for (size_t i = 0; i < checks_.size(); ++i) {
      if (slots_[i].readsFolder) order_.push_back(i);
    }
    if (order_.empty()) return;
    // The folders are looked up beneath the sync root as it is now; one
    // that cannot be opened leaves every read to the full path.
    if (base::Result<fsops::Fd> dir = fsops::OpenDir(preparer_.clean_sync_root_); dir.ok()) syncDir_ = std::move(*dir);
    static const size_t hardware = std::max<size_t>(1, std::thread::hardware_concurrency());
    const size_t readers =
        std::min({kMaxFolderReaders, hardware, (order_.size() + kFoldersPerReader - 1) / kFoldersPerReader});
    // The checks themselves are the last reader.
    if (readers < 2) return;
    readers_ = std::make_unique<base::TaskGroup>(base::Context::Background());
    try {
      for (size_t t = 1; t < readers; ++t) {
        readers_->Go([this](const base::Context&) {
          for (size_t i; !stopReads_.load(std::memory_order_relaxed) &&
                         (i = nextRead_.fetch_add(1, std::memory_order_relaxed)) < order_.size();) {
            if (!Claim(order_[i])) continue;
            Read(order_[i]);
            slots_[order_[i]].state.store(kRead);
            if (checkWaits_.load()) readDone_.Notify();
          }
          return base::Error();
        });
      }
    } catch (const std::system_error&) {
      // No thread to be had (a process at its limit): the readers started
      // and the checks themselves read the rest.
    }
  }

  base::Result<bool> NeedsRecoveryElseCheckHealth(std::string_view volume_id, const std::string& root,
                                                  base::Result<RootHealth>* health) override {
    std::optional<size_t> slot;
    if (!stale_ && nextCheck_ < checks_.size() && checks_[nextCheck_].VolumeID == volume_id &&
        checks_[nextCheck_].Root == root) {
      slot = nextCheck_++;
    } else {
      MarkStale();  // a check the round was not told of
    }
    const size_t row_at = RowOf(volume_id);
    if (volume_id.empty() || !Serve(volume_id, row_at)) {
      MarkStale();
      return preparer_.NeedsRecoveryElseCheckHealth(volume_id, root, health);
    }
    std::optional<model::VolumeRootState> row;
    if (row_at != kNoRow) row = std::move(rows_[row_at]);
    const bool reads_folder = slot && slots_[*slot].readsFolder;
    FolderReads* reads = reads_folder ? ReadsOf(*slot) : nullptr;
    // Only a check that finds no marker of its volume writes to the disk;
    // one that reads its folder itself (its reader crashed) is not looked
    // into.
    if (reads ? reads->managed && !(reads->managed->ok() && **reads->managed) : reads_folder) MarkStale();
    return preparer_.NeedsRecoveryElseCheckHealthOn(volume_id, root, row, health, reads);
  }

 private:
  enum : uint8_t { kUnread, kReading, kRead };
  struct Slot {
    // The first check of its volume, and one that reads its folder.
    bool readsFolder = false;
    std::atomic<uint8_t> state{kUnread};
    std::optional<FolderReads> reads;
  };

  bool Claim(size_t i) {
    uint8_t unread = kUnread;
    return slots_[i].state.compare_exchange_strong(unread, kReading, std::memory_order_acq_rel);
  }
  void Read(size_t i) {
    const int dir = syncDir_.valid() ? syncDir_.get() : -1;
    slots_[i].reads = preparer_.ReadFolder(dir, checks_[i].VolumeID, checks_[i].Root);
  }
  // The slot's reads, made here when no reader took them; null when its
  // reader crashed.
  FolderReads* ReadsOf(size_t i) {
    if (Claim(i)) {
      Read(i);
    } else if (slots_[i].state.load() != kRead) {
      // Told before the state is looked at again, so that a reader that
      // finishes meanwhile sees the check waiting.
      checkWaits_.store(true);
      while (slots_[i].state.load() != kRead) {
        if (readDone_.Wait(readers_->context())) {
          checkWaits_.store(false);
          return nullptr;
        }
      }
      checkWaits_.store(false);
    }
    return &*slots_[i].reads;
  }
  // No read ahead is used from now on.
  void MarkStale() {
    stale_ = true;
    stopReads_.store(true, std::memory_order_relaxed);
  }
  void StopReaders() {
    stopReads_.store(true, std::memory_order_relaxed);
    if (readers_) (void)readers_->Wait();
    readers_.reset();
  }
  // Whether the first check of the volume reads its folder.
  bool ReadsFolder(const std::string& volume_id, const std::string& root) const {
    const size_t at = RowOf(volume_id);
    return preparer_.CheckReadsFolder(volume_id, root, at == kNoRow ? nullptr : &rows_[at]);
  }
  static constexpr size_t kNoRow = static_cast<size_t>(-1);
  // The first row of the volume, or kNoRow.
  size_t RowOf(std::string_view volume_id) const {
    auto it = std::lower_bound(rowIDs_.begin(), rowIDs_.end(), volume_id);
    return it != rowIDs_.end() && *it == volume_id ? static_cast<size_t>(it - rowIDs_.begin()) : kNoRow;
  }
  // True the first time the volume (its row at row_at, or none) is served.
  bool Serve(std::string_view volume_id, size_t row_at) {
    if (row_at == kNoRow) return servedWithoutRow_.insert(std::string(volume_id)).second;
    if (rowServed_[row_at]) return false;
    rowServed_[row_at] = true;
    return true;
  }

  VolumeRootPreparerImpl& preparer_;
  // The rows by volume id, their ids apart (a row handed out is moved
  // from), and whether each has been handed out.
  std::vector<model::VolumeRootState> rows_;
  std::vector<std::string> rowIDs_;
  std::vector<bool> rowServed_;
  std::unordered_set<std::string> servedWithoutRow_;
  std::vector<RootCheckTarget> checks_;
  std::vector<Slot> slots_;
  // The slots that read a folder, in order; the next one a reader takes.
  std::vector<size_t> order_;
  std::atomic<size_t> nextRead_{0};
  std::atomic<bool> stopReads_{false};
  // Set while the check waits for a folder's reads; then a reader that
  // has read a folder notifies readDone_.
  std::atomic<bool> checkWaits_{false};
  base::WakeSignal readDone_;
  fsops::Fd syncDir_;
  std::unique_ptr<base::TaskGroup> readers_;
  // The slot of the next check.
  size_t nextCheck_ = 0;
  // Set once a check may have changed a folder, or came unannounced.
  bool stale_ = false;
};

std::unique_ptr<RecoveryThenHealthChecker> VolumeRootPreparerImpl::BeginRootCheckRound(
    std::vector<RootCheckTarget> checks) {
  if (!root_states_ || !root_state_lister_) return nullptr;
  base::Result<std::vector<model::VolumeRootState>> rows = root_state_lister_->List();
  if (!rows.ok()) return nullptr;
  auto round = std::make_unique<CheckRound>(*this, std::move(*rows));
  if (!identity_reader_replaced_) round->ReadAhead(std::move(checks));
  return round;
}

bool VolumeRootPreparerImpl::CheckReadsFolder(std::string_view volume_id, const std::string& root,
                                              const model::VolumeRootState* row) const {
  return !RecordedMissing(row) && !Validate(volume_id, root) && !RecordedNotMaterialized(row);
}

VolumeRootPreparerImpl::FolderReads VolumeRootPreparerImpl::ReadFolder(int sync_dir, std::string_view volume_id,
                                                                       const std::string& root) const {
  FolderReads out;
  const std::string name(sync_dir >= 0 ? PlainChildName(root) : std::string_view());
  out.identity = name.empty() ? RootIdentity(root) : RootIdentityAt(sync_dir, name, root);
  if (out.identity.ok() && !out.identity->empty()) {
    out.managed =
        name.empty() ? IsManagedDirectory(volume_id, root) : IsManagedDirectoryAt(sync_dir, name, volume_id, root);
  }
  return out;
}

base::Result<bool> VolumeRootPreparerImpl::NeedsRecoveryElseCheckHealthOn(
    std::string_view volume_id, const std::string& root, const std::optional<model::VolumeRootState>& row,
    base::Result<RootHealth>* health, FolderReads* ahead) {
  if (RecordedMissing(row)) return true;
  if (base::Error err = Validate(volume_id, root)) {
    *health = err;
  } else {
    *health = HealthOf(volume_id, root, row, ahead);
  }
  return false;
}

base::Result<RootHealth> VolumeRootPreparerImpl::HealthOf(std::string_view volume_id, const std::string& root,
                                                          const std::optional<model::VolumeRootState>& row,
                                                          FolderReads* ahead) {
  static const std::string kNoIdentity;
  const std::string& stored = row ? row->RootFileID : kNoIdentity;
  if (RecordedNotMaterialized(row)) return RootHealth{std::string(kRootHealthy)};

  base::Result<std::string> current = ahead ? std::move(ahead->identity) : read_root_identity_(root);
  if (!current.ok()) {
    if (IsNotExist(current.error())) {
      if (!row) return RootHealth{std::string(kRootHealthy)};
      return PersistHealth(volume_id, stored, kRootMissing);
    }
    if (base::Is(current.error(), ErrRootNotNormal)) return PersistHealth(volume_id, stored, kRootTampered);
    return base::Errorf("inspect local root: {}", current.error());
  }
  if (current->empty() || (!stored.empty() && !PlatformRootIdentityMatches(stored, *current))) {
    return PersistHealth(volume_id, stored, kRootTampered);
  }

  // The identity read just saw root to be a plain directory.
  base::Result<bool> managed =
      ahead && ahead->managed ? std::move(*ahead->managed) : IsManagedDirectory(volume_id, root);
  // A malformed marker (a crash of an older writer, or an edit) in a
  // folder known by its identity is repaired like a missing one below;
  // failing here would keep the volume from ever starting again.
  const bool malformed = !managed.ok() && base::Is(managed.error(), ErrLocalRootOccupied);
  if (!managed.ok() && !malformed) return base::Errorf("check local root owner: {}", managed.error());
  if (malformed || !*managed) {
    auto write_owner = [this](std::string_view id, const std::string& folder) { return WriteOwner(id, folder); };
    if (row && stored.empty() && row->RootStatus == kRootTampered && IsPlainEmptyDirFromPath(root)) {
      // An emptied folder of the right name is adopted again.
      RootPreparation marked;
      marked.MarkedExisting = true;
      if (!write_owner(volume_id, root)) {
        if (HasOnlyOwnerMarker(volume_id, root)) {
          base::Result<std::string> again = read_root_identity_(root);
          if (again.ok() && !again->empty() && PlatformRootIdentityMatches(*current, *again)) {
            base::Result<RootHealth> health = PersistHealth(volume_id, *again, kRootHealthy);
            if (!health.ok()) CleanupPrepared(volume_id, root, marked);
            return health;
          }
        }
        CleanupPrepared(volume_id, root, marked);
      }
    }
    if (stored.empty()) return PersistHealth(volume_id, "", kRootTampered);
    if (RepairVolumeOwner(volume_id, root, write_owner)) return PersistHealth(volume_id, stored, kRootTampered);
  }
  if (row && row->RootStatus == kRootHealthy && row->RootFileID == *current && row->ErrorCode.empty() &&
      row->ErrorMessage.empty()) {
    return RootHealth{std::string(kRootHealthy)};
  }
  return PersistHealth(volume_id, *current, kRootHealthy);
}

base::Result<bool> VolumeRootPreparerImpl::NeedsRecovery(std::string_view volume_id) {
  if (volume_id.empty() || !root_states_) return false;
  base::Result<std::optional<model::VolumeRootState>> row = ReadRow(volume_id);
  if (!row.ok()) return base::Errorf("read local root state: {}", row.error());
  return *row && (*row)->RootStatus == kRootMissing;
}

base::Result<RootHealth> VolumeRootPreparerImpl::MarkTampered(std::string_view volume_id) {
  if (volume_id.empty()) return ErrInvalidLocalRoot;
  std::string stored;
  if (root_states_) {
    base::Result<model::VolumeRootState> row = root_states_->Get(volume_id);
    if (row.ok()) {
      stored = row->RootFileID;
    } else if (!base::Is(row.error(), dao::ErrNotFound)) {
      return base::Errorf("read local root state: {}", row.error());
    }
  }
  return PersistHealth(volume_id, stored, kRootTampered);
}

base::Error VolumeRootPreparerImpl::MarkObservedRootChange(std::string_view volume_id, const std::string& root) {
  BASE_RETURN_IF_ERROR(Validate(volume_id, root));
  std::string stored;
  if (root_states_) {
    base::Result<model::VolumeRootState> row = root_states_->Get(volume_id);
    if (row.ok()) {
      stored = row->RootFileID;
    } else if (!base::Is(row.error(), dao::ErrNotFound)) {
      return base::Errorf("read local root state: {}", row.error());
    }
  }
  return PersistHealth(volume_id, stored, kRootMissing).error();
}

base::Error VolumeRootPreparerImpl::MarkRenamed(std::string_view volume_id, const std::string& old_root,
                                                const std::string& new_root) {
  BASE_RETURN_IF_ERROR(Validate(volume_id, old_root));
  BASE_RETURN_IF_ERROR(Validate(volume_id, new_root));
  if (!IsManaged(volume_id, new_root)) return base::NewError("renamed root is not managed");
  return RecordHealthy(volume_id, new_root);
}

base::Error VolumeRootPreparerImpl::MarkNotMaterialized(std::string_view volume_id, const std::string& root) {
  BASE_RETURN_IF_ERROR(Validate(volume_id, root));
  if (!root_states_) return {};
  return PersistHealth(volume_id, "", kRootNotMaterialized).error();
}

base::Result<std::vector<model::VolumeBinding>> VolumeRootPreparerImpl::QualifyingBindings(
    const std::map<std::string, bool>& enabled) {
  BASE_TRY(std::vector<model::VolumeBinding> all, bindings_->List());
  std::vector<model::VolumeBinding> out;
  for (model::VolumeBinding& b : all) {
    auto it = enabled.find(b.VolumeID);
    if (it == enabled.end() || !it->second || b.LocalRoot.empty() || Validate(b.VolumeID, b.LocalRoot)) continue;
    out.push_back(std::move(b));
  }
  return out;
}

base::Error VolumeRootPreparerImpl::MarkKnownRootsMissing(const std::map<std::string, bool>& enabled) {
  if (enabled.empty() || !bindings_ || !root_states_) return {};
  BASE_TRY(std::vector<model::VolumeBinding> bindings, QualifyingBindings(enabled));
  for (const model::VolumeBinding& b : bindings) {
    base::Result<model::VolumeRootState> row = root_states_->Get(b.VolumeID);
    if (!row.ok()) {
      if (base::Is(row.error(), dao::ErrNotFound)) continue;
      return base::Errorf("read root state for volume {}: {}", b.VolumeID, row.error());
    }
    if (row->RootStatus == kRootNotMaterialized) continue;
    BASE_RETURN_IF_ERROR(PersistHealth(b.VolumeID, row->RootFileID, kRootMissing).error());
  }
  return {};
}

base::Error VolumeRootPreparerImpl::InitializePersistedEnabled(const std::map<std::string, bool>& enabled) {
  if (enabled.empty() || !bindings_ || !root_states_) return {};
  BASE_TRY(std::vector<model::VolumeBinding> bindings, QualifyingBindings(enabled));
  for (const model::VolumeBinding& b : bindings) {
    base::Result<model::VolumeRootState> row = root_states_->Get(b.VolumeID);
    if (row.ok()) continue;
    if (!base::Is(row.error(), dao::ErrNotFound)) {
      return base::Errorf("read initial root state for volume {}: {}", b.VolumeID, row.error());
    }
    base::Result<std::string> identity = read_root_identity_(b.LocalRoot);
    base::Error err;
    if (!identity.ok()) {
      if (IsNotExist(identity.error())) {
        err = PersistHealth(b.VolumeID, "", kRootMissing).error();
      } else if (base::Is(identity.error(), ErrRootNotNormal)) {
        err = PersistHealth(b.VolumeID, "", kRootTampered).error();
      } else {
        return base::Errorf("inspect initial root for volume {}: {}", b.VolumeID, identity.error());
      }
    } else if (identity->empty()) {
      err = PersistHealth(b.VolumeID, "", kRootTampered).error();
    } else {
      base::Result<bool> managed = IsManagedVolumeRoot(b.VolumeID, b.LocalRoot);
      if (!managed.ok()) return base::Errorf("check initial root owner for volume {}: {}", b.VolumeID, managed.error());
      err = *managed ? PersistHealth(b.VolumeID, *identity, kRootHealthy).error()
                     : PersistHealth(b.VolumeID, "", kRootTampered).error();
    }
    BASE_RETURN_IF_ERROR(err);
  }
  return {};
}

base::Error VolumeRootPreparerImpl::AdoptLegacyEnabled(const std::map<std::string, bool>& enabled) {
  if (enabled.empty() || !bindings_) return {};
  BASE_TRY(std::vector<model::VolumeBinding> bindings, QualifyingBindings(enabled));
  for (const model::VolumeBinding& b : bindings) {
    base::Result<bool> managed = IsManagedVolumeRoot(b.VolumeID, b.LocalRoot);
    if (!managed.ok()) return base::Errorf("check legacy root for volume {}: {}", b.VolumeID, managed.error());
    if (!*managed) {
      base::Result<struct stat> info = LstatPath(b.LocalRoot);
      if (!info.ok()) {
        if (IsNotExist(info.error())) continue;
        return base::Errorf("stat legacy root for volume {}: {}", b.VolumeID, info.error());
      }
      if (base::Error err = ValidateNormalDirectory(b.LocalRoot, *info)) {
        return base::Errorf("legacy root for volume {} is not a normal directory: {}", b.VolumeID, err);
      }
      if (base::Error err = WriteOwner(b.VolumeID, b.LocalRoot)) {
        return base::Errorf("mark legacy root for volume {}: {}", b.VolumeID, err);
      }
    }
    if (base::Error err = RecordHealthy(b.VolumeID, b.LocalRoot)) {
      return base::Errorf("record legacy root for volume {}: {}", b.VolumeID, err);
    }
  }
  return {};
}

}  // namespace orveldrive::coordinator
