// Device-level tables and small per-volume observation tables: device
// settings, the local mirror of the device subscription, the auditor's
// findings, stuck remote changes and permanently excluded roots.
//
// Every access object holds only the ledger handle and is safe for
// concurrent use; statements run on the writer connection unless noted.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/core/syncexclude/syncexclude.h"
#include "orvel-drive/client/internal/model/model.h"
#include "orvel-drive/client/internal/store/db.h"

namespace orveldrive::dao {

class DeviceConfigDAO {
 public:
  explicit DeviceConfigDAO(store::DB* db) : db_(db) {}
  base::Error Set(const model::DeviceConfig& c);
  base::Result<model::DeviceConfig> Get(std::string_view key);
  // Writes every row in one transaction: all of them or none. On failure
  // *failed (when given) is the index of the row whose write failed, or the
  // last index when the commit itself failed.
  base::Error SetAll(const std::vector<model::DeviceConfig>& rows, size_t* failed = nullptr);

 private:
  store::DB* db_;
};
// The upsert and the deletion of one row, for writers that run them inside
// their own transaction.
base::Error SetDeviceConfig(store::SQLiteQueryer& q, const model::DeviceConfig& c);
base::Error DeleteDeviceConfig(store::SQLiteQueryer& q, std::string_view key);

inline DeviceConfigDAO NewDeviceConfigDAO(store::DB* db) { return DeviceConfigDAO(db); }

class DeviceSubscriptionDAO {
 public:
  explicit DeviceSubscriptionDAO(store::DB* db) : db_(db) {}
  base::Error Upsert(const model::DeviceSubscription& s);
  base::Result<model::DeviceSubscription> Get(std::string_view deviceID, int64_t userID, int64_t accountID);

 private:
  store::DB* db_;
};
inline DeviceSubscriptionDAO NewDeviceSubscriptionDAO(store::DB* db) { return DeviceSubscriptionDAO(db); }

class AuditFindingDAO {
 public:
  explicit AuditFindingDAO(store::DB* db) : db_(db) {}
  // Keeps first_seen_at of the first sighting.
  base::Error Upsert(const model::AuditFinding& f);
  // Ordered by first_seen_at.
  base::Result<std::vector<model::AuditFinding>> ListByVolume(std::string_view volumeID);
  base::Error DeleteByLogicalPath(std::string_view volumeID, std::string_view logicalPath);

 private:
  store::DB* db_;
};
inline AuditFindingDAO NewAuditFindingDAO(store::DB* db) { return AuditFindingDAO(db); }

class StuckChangeDAO {
 public:
  explicit StuckChangeDAO(store::DB* db) : db_(db) {}
  // Records the change once; an existing (volume, seq) stays as it is.
  base::Error Insert(const model::StuckChange& c);
  // Deletes the volume's stuck changes at or below seq.
  base::Error ClearUpTo(std::string_view volumeID, int64_t seq);
  // At most limit stuck changes by volume and seq, and the total; on the read side.
  base::Result<std::pair<std::vector<model::StuckChange>, int64_t>> ListAll(int limit);

 private:
  store::DB* db_;
};
inline StuckChangeDAO NewStuckChangeDAO(store::DB* db) { return StuckChangeDAO(db); }

// The exclusion registry's store of excluded roots.
class SyncExcludedRootDAO final : public syncexclude::Store {
 public:
  explicit SyncExcludedRootDAO(store::DB* db) : db_(db) {}
  base::Error InsertIgnore(const model::SyncExcludedRoot& r) override;
  // Ordered by volume, path and reason.
  base::Result<std::vector<model::SyncExcludedRoot>> List() override;

 private:
  store::DB* db_;
};
inline SyncExcludedRootDAO NewSyncExcludedRootDAO(store::DB* db) { return SyncExcludedRootDAO(db); }

}  // namespace orveldrive::dao
