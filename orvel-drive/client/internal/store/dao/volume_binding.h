// Per-volume tables outside the file index: the volume bindings of this
// device, the identity and health of each volume's local root, and how far
// each volume's change feed has been pulled, applied and acknowledged.
//
// The access objects hold only the ledger handle and are safe for
// concurrent use. The acknowledged position of a progress row never moves
// backwards: the rule is enforced inside the statements, so writes may land
// in any order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/internal/model/model.h"
#include "orvel-drive/client/internal/store/db.h"

namespace orveldrive::dao {

class VolumeBindingDAO {
 public:
  explicit VolumeBindingDAO(store::DB* db) : db_(db) {}
  // Inserts or replaces every column but created_at, which keeps the first value.
  base::Error Upsert(const model::VolumeBinding& b);
  // Upsert of every binding in order, in one transaction. On a failed row
  // the rows before it are still committed and that failure is returned.
  base::Error UpsertAll(const std::vector<model::VolumeBinding>& bindings);
  base::Result<model::VolumeBinding> Get(std::string_view volumeID);
  // Ordered by created_at.
  base::Result<std::vector<model::VolumeBinding>> List();
  // The same list into out, reusing the bindings and the room of the texts
  // out already holds; on an error out holds the rows read before it.
  base::Error ListInto(std::vector<model::VolumeBinding>& out);
  base::Error Delete(std::string_view volumeID);

 private:
  store::DB* db_;
};
// The binding upsert, for writers that run it inside their own transaction.
base::Error UpsertVolumeBinding(store::SQLiteQueryer& q, const model::VolumeBinding& b);

inline VolumeBindingDAO NewVolumeBindingDAO(store::DB* db) { return VolumeBindingDAO(db); }

class VolumeRootStateDAO {
 public:
  explicit VolumeRootStateDAO(store::DB* db) : db_(db) {}
  base::Error Upsert(const model::VolumeRootState& s);
  // ErrNotFound when the root was never materialised.
  base::Result<model::VolumeRootState> Get(std::string_view volumeID);
  // Ordered by volume id.
  base::Result<std::vector<model::VolumeRootState>> List();
  base::Error Delete(std::string_view volumeID);

 private:
  store::DB* db_;
};
inline VolumeRootStateDAO NewVolumeRootStateDAO(store::DB* db) { return VolumeRootStateDAO(db); }

class SyncProgressDAO {
 public:
  explicit SyncProgressDAO(store::DB* db) : db_(db) {}
  // Inserts or replaces the row; last_acked_seq only grows.
  base::Error Upsert(const model::SyncProgress& p);
  // On the read side under the read deadline.
  base::Result<model::SyncProgress> Get(std::string_view volumeID);
  // Raises last_acked_seq to ackedSeq; a volume without a row stays without.
  base::Error MarkAcked(std::string_view volumeID, int64_t ackedSeq);

 private:
  base::Error Write(std::string_view volumeID, const store::SQLiteProfiledFunc& fn);
  store::DB* db_;
};
inline SyncProgressDAO NewSyncProgressDAO(store::DB* db) { return SyncProgressDAO(db); }

// The upsert of a progress row, for writers that run it inside their own
// transaction.
base::Error UpsertSyncProgress(const base::Context& ctx, store::SQLiteQueryer& q, const model::SyncProgress& p);

}  // namespace orveldrive::dao
