// PullPersistDAO: the one durable write of a pulled change-feed page.
//
// `PersistPullBatch` stores, in one write transaction, the apply rows of a
// prefix of a pulled page (for each: raise the supersession fence of the
// path's older rows, then the seq-guarded upsert of the apply queue) and the
// volume's new pull cursor. Either the rows and their cursor are both in the
// ledger or neither is, so the cursor never runs ahead of its rows and a
// failed call can be repeated, in a smaller prefix if need be, without
// duplicates or stale fences. The acknowledged cursor never moves back.
//
// Stateless around the ledger handle; safe for concurrent use. The caller
// (the pull stage) holds the path guards of the batch; the DAO takes no lock.
#pragma once

#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "orvel-drive/client/internal/model/model.h"
#include "orvel-drive/client/internal/store/db.h"

namespace orveldrive::dao {

class PullPersistDAO {
 public:
  explicit PullPersistDAO(store::DB& db) : db_(&db) {}

  // Every row must belong to progress.VolumeID (not empty). The transaction
  // is bound to ctx: an ended ctx leaves the ledger untouched and its error
  // is in the returned chain.
  base::Error PersistPullBatch(const base::Context& ctx, const model::SyncProgress& progress,
                               const std::vector<model::PendingApply>& applies) const;

 private:
  store::DB* db_;
};

}  // namespace orveldrive::dao
