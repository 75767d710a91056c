// PendingMoveSourceDAO: rename pairing (table pending_move_sources).
//
// A local rename arrives as two unrelated observations: a path that vanished
// and a new path with the same stable file identity. The vanished path is
// held here for a short pairing window instead of becoming a delete at once;
// holding it changes neither its file_index row nor the remote object. A new
// path with the same identity inside the window turns the pair into one
// "move" upload intent (PromoteToMove); a window that ends without a partner
// turns the source into a "delete" intent (ExpireToDelete). Directories
// without a marker object exist remotely only through their children and are
// moved or dropped in the ledger alone.
//
// Every conversion is one transaction and consumes the held row with a
// compare-and-delete on its identity (generation, volume, logical path,
// platform file id); pairing also requires the row to be unexpired at the
// partner's detection time and expiry requires expires_at not to have moved,
// so of a pairing and an expiry racing for one source exactly one wins. The
// loser sees ErrNotFound inside a MoveMutationError (promotions) or false
// (expiries) and nothing half done.
//
// Holds only the ledger handle; safe for concurrent use. All statements run
// on the writer connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/internal/model/model.h"
#include "orvel-drive/client/internal/store/db.h"
#include "base/sentinel.h"

namespace orveldrive::dao {

// Length of the pairing window the detector gives a held source.
inline constexpr int64_t kMoveSourceWindowMs = 10000;

// The failure of one step of a promotion: "dao: operation=<op>: <cause>".
// The cause stays in the chain (ErrNotFound for a lost race).
class MoveMutationError : public base::ErrorNode {
 public:
  MoveMutationError(std::string operation, base::Error cause);
  // The name of the failed step, for failure diagnostics.
  const std::string& DiagnosticOperation() const { return operation_; }

 private:
  std::string operation_;
};

// Cause of "implicit_target_appeared".
inline const base::Error ErrImplicitMoveTargetAppeared =
    base::NewSentinel("implicit directory move target ledger appeared");
inline const base::Error ErrInvalidImplicitDirectoryMove = base::NewSentinel("dao: invalid implicit directory move");
inline const base::Error ErrImplicitMoveTargetNotClean =
    base::NewSentinel("dao: implicit move target is not a clean directory");
inline const base::Error ErrExpireBlockedByNonDelete =
    base::NewSentinel("expire move source blocked by active non-delete intent");

class PendingMoveSourceDAO {
 public:
  explicit PendingMoveSourceDAO(store::DB& db) : db_(&db) {}

  // Holds a source. A repeated hold of the same path keeps its generation and
  // never extends its window; an identity already held under another path
  // of the volume fails.
  base::Error Put(const model::PendingMoveSource& src) const;
  // ErrNotFound (unwrapped) when none or when fileID is empty.
  base::Result<model::PendingMoveSource> FindByPlatformFileID(std::string_view volumeID,
                                                              std::string_view fileID) const;
  // Deletes the row only while it is still the one read.
  base::Error Delete(const model::PendingMoveSource& src) const;
  // Rows whose window ended at nowMs, earliest first, at most limit.
  base::Result<std::vector<model::PendingMoveSource>> ListExpired(std::string_view volumeID, int64_t nowMs,
                                                                  int limit) const;
  // Keeps the window of the volume's rows open up to untilMs while a scan
  // due at nowMs, of an event seen before the row's window ends, still
  // waits: the scan may find where the entry went. Returns the rows kept.
  base::Result<int64_t> HoldForWaitingScans(std::string_view volumeID, int64_t nowMs, int64_t untilMs) const;

  // Consumes the source (unexpired at move.CreatedAt), discards the older
  // intents of source and target, and inserts the move intent, which keeps
  // the earlier upsert time of the target's intent (EarlierUpsertQueuedAt:
  // the target's upsert, or one that intent replaced) and is else unchanged.
  // The same move already queued (same source and target, same guards, not
  // in "error") is refreshed in place instead: it takes the intent's look
  // at the file and state and keeps its op ids and created_at, since an
  // attempt of it may have reached the store under those ids.
  base::Error PromoteToMove(const model::PendingMoveSource& src, const model::PendingUpload& move) const;
  // Moves an implicit directory in the ledger: the clean row at the target
  // (previous) takes the new identity in place, or target is inserted.
  base::Error PromoteImplicitDirectory(const model::PendingMoveSource& src, const model::FileIndex& target,
                                       const std::optional<model::FileIndex>& previous) const;
  // Consumes the expired source, marks its file_index row deleted and
  // writes the delete intent. True only when the intent was written.
  base::Result<bool> ExpireToDelete(const model::PendingMoveSource& src, const model::PendingUpload& del) const;
  // Consumes an expired implicit directory and removes its ledger row.
  base::Result<bool> ExpireImplicitDirectory(const model::PendingMoveSource& src) const;

 private:
  store::DB* db_;
};
inline PendingMoveSourceDAO NewPendingMoveSourceDAO(store::DB& db) { return PendingMoveSourceDAO(db); }

}  // namespace orveldrive::dao
