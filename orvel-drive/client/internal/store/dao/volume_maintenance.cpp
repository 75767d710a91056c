/*
 * Deletes, clears or rewrites the ledger rows of whole volumes with SQL built from constant table
 * lists. Table and column names are joined into the statements, since SQL cannot bind them, while
 * ids and paths go in as bound parameters. The steps of an operation share one DB::WithTx
 * callback, and the first error it returns rolls back what ran before. The rebase can also run on
 * a transaction of the caller, who then has to roll back on error.
 */
#include "orvel-drive/client/internal/store/dao/volume_maintenance.h"

#include <set>

#include "base/text.h"

namespace orveldrive::dao {

using base::Error;
using base::Errorf;

namespace {

// Each table named here needs a volume_id column. A new table with rows per volume belongs in this
// list, or PurgeVolume leaves its rows behind.
constexpr std::string_view kVolumeScopedTables[] = {
    "volume_queue_stats",  "file_index",       "sync_progress",     "pending_applies",
    "initial_sync_runs",   "pending_uploads",  "pending_scans",     "pending_move_sources",
    "local_recovery_jobs", "local_recovery_frontier", "applied_changes", "sync_history",
    "sync_failures",       "audit_findings",   "stuck_changes",     "volume_root_states",
    "sync_excluded_roots",
};

// The purge list without sync_history and audit_findings, which therefore outlive a reset.
constexpr std::string_view kSyncStateTables[] = {
    "volume_queue_stats", "file_index",          "sync_progress",           "pending_applies",
    "initial_sync_runs",  "pending_uploads",     "pending_scans",           "pending_move_sources",
    "local_recovery_jobs", "local_recovery_frontier", "applied_changes",    "volume_root_states",
    "sync_failures",      "stuck_changes",       "sync_excluded_roots",
};

struct RebaseTarget {
  std::string_view table;
  std::string_view column;
  bool nullable;
  // True where the column can hold the root itself, not just paths below it; such a row becomes
  // exactly the new root.
  bool root;
};

constexpr RebaseTarget kRebaseTargets[] = {
    {"file_index", "local_path", false, false},
    {"file_index", "conflict_copy_path", true, false},
    {"pending_scans", "local_path", false, false},
    {"pending_move_sources", "local_path", false, false},
    {"local_recovery_jobs", "root_path", false, true},
    {"local_recovery_frontier", "local_path", false, true},
};

}  // namespace

Error PurgeVolume(store::DB& db, std::string_view volumeID) {
  if (volumeID.empty()) return base::NewError("dao: purge volume: empty volume id");
  std::string vol(volumeID);
  return db.WithTx([&](store::Tx& tx) -> Error {
    for (std::string_view table : kVolumeScopedTables) {
      std::string sql = "DELETE FROM " + std::string(table) + " WHERE volume_id = ?";
      if (auto r = tx.Exec(sql, {vol}); !r.ok()) {
        return Errorf("dao: purge volume {} from {}: {}", vol, table, r.error());
      }
    }
    struct Global {
      std::string_view table;
      std::string_view what;
    };
    constexpr Global kGlobal[] = {
        {"sync_failure_page_snapshots", "failure snapshots"},
        {"sync_failure_page_snapshot_meta", "failure snapshot metadata"},
        {"sync_failure_page_snapshot_scopes", "failure snapshot scopes"},
        {"sync_history_page_snapshots", "history snapshots"},
        {"sync_history_page_snapshot_meta", "history snapshot metadata"},
    };
    // These deletes have no WHERE, so purging A also drops the pages of B; a reset selects failure
    // pages by volume instead.
    for (const auto& g : kGlobal) {
      if (auto r = tx.Exec("DELETE FROM " + std::string(g.table)); !r.ok()) {
        return Errorf("dao: purge volume {} {}: {}", vol, g.what, r.error());
      }
    }
    if (auto r = tx.Exec("DELETE FROM volume_bindings WHERE volume_id = ?", {vol}); !r.ok()) {
      return Errorf("dao: purge volume {} binding: {}", vol, r.error());
    }
    return {};
  });
}

Error RebaseVolumePaths(store::DB& db, std::string_view volumeID, std::string_view oldRoot,
                        std::string_view newRoot) {
  if (oldRoot.empty() || oldRoot == newRoot) return {};
  return db.WithTx([&](store::Tx& tx) -> Error { return RebaseVolumePathsTx(tx, volumeID, oldRoot, newRoot); });
}

// Run it once per move: when the new root lies below the old one, a repeat matches again. Moving
// /a to /a/b turns /a/x into /a/b/x, and a second run makes that /a/b/b/x.
Error RebaseVolumePathsTx(store::SQLiteQueryer& q, std::string_view volumeID, std::string_view oldRoot,
                          std::string_view newRoot) {
  // With an empty old root the test below would compare just the first character with '/', so each
  // absolute path would match and get newRoot put in front.
  if (oldRoot.empty() || oldRoot == newRoot) return {};
  std::string vol(volumeID);
  std::string oldR(oldRoot);
  std::string newR(newRoot);
  // length() and substr() count characters, not bytes; the comparison
  // itself is exact.
  for (const auto& t : kRebaseTargets) {
    std::string col(t.column);
    // || binds tighter than =, so the column's prefix is compared with old root plus slash. For
    // /a/old (6 characters) the prefix has 7: /a/old/x matches, while /a/older/x gives /a/olde and
    // does not. The kept suffix starts at character 7, slash included: /b/new plus /x. Roots are
    // expected without a trailing slash.
    std::string below = "substr(" + col + ", 1, length(?2) + 1) = ?2 || '/'";
    std::string sql = "UPDATE " + std::string(t.table) + " SET " + col + " = CASE WHEN " + below +
                      " THEN ?3 || substr(" + col + ", length(?2) + 1) ELSE ?3 END WHERE volume_id = ?1 AND ";
    if (t.nullable) sql += col + " IS NOT NULL AND ";
    // AND binds tighter than OR, so without the parentheses the root comparison would match rows
    // of other volumes too.
    sql += t.root ? "(" + below + " OR " + col + " = ?2)" : below;
    auto r = q.Exec(sql, {vol, oldR, newR});
    if (!r.ok()) return Errorf("dao: rebase {}.{} {}: {}", t.table, t.column, vol, r.error());
  }
  return {};
}

Error ResetVolumeSyncStates(store::DB& db, const std::vector<std::string>& volumeIDs) {
  if (volumeIDs.empty()) return {};
  std::vector<std::string> ordered;
  std::set<std::string> seen;
  // All ids are checked before the transaction opens, so {"A", ""} fails with A untouched.
  for (const auto& id : volumeIDs) {
    if (id.empty()) return base::NewError("dao: reset volume sync state: empty volume id");
  }
  for (const auto& id : volumeIDs) {
    if (seen.insert(id).second) ordered.push_back(id);
  }
  // Finds pages by their rows and by their scopes, where an empty volume_id stands for all
  // volumes. The scopes are deleted last because this lookup reads them: a page known only by its
  // scope could not be found once that row is gone.
  constexpr std::string_view kSnapshotsOfVolume =
      "(SELECT snapshot_id FROM sync_failure_page_snapshots WHERE volume_id = ?1 "
      "UNION SELECT snapshot_id FROM sync_failure_page_snapshot_scopes WHERE volume_id = ?1 OR volume_id = '')";
  return db.WithTx([&](store::Tx& tx) -> Error {
    for (const auto& vol : ordered) {
      if (auto r = tx.Exec("DELETE FROM sync_failure_page_snapshot_meta WHERE snapshot_id IN " +
                               std::string(kSnapshotsOfVolume),
                           {vol});
          !r.ok()) {
        return Errorf("dao: clear sync failure snapshot metadata for {}: {}", vol, r.error());
      }
      if (auto r = tx.Exec("DELETE FROM sync_failure_page_snapshots WHERE snapshot_id IN " +
                               std::string(kSnapshotsOfVolume),
                           {vol});
          !r.ok()) {
        return Errorf("dao: clear sync failure snapshots for {}: {}", vol, r.error());
      }
      if (auto r = tx.Exec("DELETE FROM sync_failure_page_snapshot_scopes WHERE volume_id = ? OR volume_id = ''", {vol});
          !r.ok()) {
        return Errorf("dao: clear sync failure snapshot scopes for {}: {}", vol, r.error());
      }
      for (std::string_view table : kSyncStateTables) {
        if (table == "volume_root_states") continue;
        if (auto r = tx.Exec("DELETE FROM " + std::string(table) + " WHERE volume_id = ?", {vol}); !r.ok()) {
          return Errorf("dao: reset volume sync state {} for {}: {}", table, vol, r.error());
        }
      }
      if (auto r = tx.Exec("DELETE FROM volume_root_states WHERE volume_id = ?", {vol}); !r.ok()) {
        return Errorf("dao: clear volume root state for {}: {}", vol, r.error());
      }
    }
    return {};
  });
}

}  // namespace orveldrive::dao
