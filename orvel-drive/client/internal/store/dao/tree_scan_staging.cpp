/*
 * Stages a listing in two SQLite tables: one of merged entries and one of directories still to be
 * expanded. UpsertBatch binds file columns as NULL where they are absent or the entry is a
 * directory, and leaves the merging of repeated paths to the conflict clause of kStageEntry.
 * AddDirectoryFrontier and TakeUnexpandedDirectories form a work queue whose expanded flag stops a
 * directory from being handed out twice. Writes run inside WithTx, where a returned error undoes
 * the whole call; ListPage reads outside such a transaction. Begin has to precede the staging of a
 * new scan, because it deletes by volume and not by scan id.
 */
#include "orvel-drive/client/internal/store/dao/tree_scan_staging.h"

#include <optional>

#include "base/text.h"

namespace orveldrive::dao {

using base::Error;
using base::Errorf;
using base::Quote;
using base::Result;

namespace {

// A directory (stored or new) nulls the file columns; an explicit marker
// keeps its time against implied directories; a file never turns a
// directory back.
constexpr const char* kStageEntry =
    "INSERT INTO tree_scan_staging(scan_id, volume_id, logical_path, kind, directory_marker, zorb_version_id, size, "
    "content_hash, remote_etag, modified_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(scan_id, logical_path) DO UPDATE SET "
    "kind = CASE WHEN tree_scan_staging.kind = 'directory' OR excluded.kind = 'directory' THEN 'directory' "
    "ELSE 'file' END, "
    "directory_marker = CASE WHEN tree_scan_staging.directory_marker = 1 OR excluded.directory_marker = 1 THEN 1 "
    "ELSE 0 END, "
    "zorb_version_id = CASE WHEN tree_scan_staging.kind = 'directory' OR excluded.kind = 'directory' THEN NULL "
    "ELSE excluded.zorb_version_id END, "
    "size = CASE WHEN tree_scan_staging.kind = 'directory' OR excluded.kind = 'directory' THEN NULL "
    "ELSE excluded.size END, "
    "content_hash = CASE WHEN tree_scan_staging.kind = 'directory' OR excluded.kind = 'directory' THEN NULL "
    "ELSE excluded.content_hash END, "
    "remote_etag = CASE WHEN tree_scan_staging.kind = 'directory' OR excluded.kind = 'directory' THEN NULL "
    "ELSE excluded.remote_etag END, "
    "modified_at_ms = CASE "
    "WHEN tree_scan_staging.kind = 'directory' AND tree_scan_staging.directory_marker = 1 "
    "AND excluded.directory_marker = 0 THEN tree_scan_staging.modified_at_ms "
    "WHEN excluded.kind = 'directory' AND excluded.directory_marker = 1 THEN excluded.modified_at_ms "
    "WHEN tree_scan_staging.kind = 'directory' THEN tree_scan_staging.modified_at_ms "
    "ELSE excluded.modified_at_ms END";

// Turns the empty text that stands for an absent value in TreeScanEntry into NULL; ListPage reads
// that NULL back as empty text.
std::optional<std::string> NullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Maps 0 and negative limits to 500, which also keeps SQLite from reading a negative LIMIT as no
// limit. Larger values pass uncapped: 10000 stays 10000.
int Limit(int limit) { return limit <= 0 ? kTreeScanPageSize : limit; }

}  // namespace

Error TreeScanStagingDAO::Begin(std::string_view volumeID) const {
  return db_->WithTx([&](store::Tx& tx) -> Error {
    // The frontier is matched by scan id alone, so the volume's scans are looked up through their
    // staged rows. This delete must run first: once the staged rows are gone the subquery finds
    // nothing and the frontier rows would stay behind.
    auto r = tx.Exec(
        "DELETE FROM tree_scan_directory_frontier WHERE scan_id IN "
        "(SELECT DISTINCT scan_id FROM tree_scan_staging WHERE volume_id = ?)",
        {volumeID});
    if (!r.ok()) return Errorf("dao: clear tree scan directory frontier volume {}: {}", Quote(volumeID), r.error());
    r = tx.Exec("DELETE FROM tree_scan_staging WHERE volume_id = ?", {volumeID});
    if (!r.ok()) return Errorf("dao: clear tree scan staging volume {}: {}", Quote(volumeID), r.error());
    return {};
  });
}

Error TreeScanStagingDAO::UpsertBatch(std::string_view scanID, std::string_view volumeID,
                                      const std::vector<TreeScanEntry>& entries) const {
  if (entries.empty()) return {};
  return db_->WithTx([&](store::Tx& tx) -> Error {
    // One statement serves the whole batch and entries run in order, so a path repeated within a
    // batch merges just as it does across batches. Between two files the later one wins whole,
    // even with an older time.
    auto st = tx.Prepare(kStageEntry);
    if (!st.ok()) return Errorf("dao: prepare tree scan staging batch: {}", st.error());
    for (const TreeScanEntry& e : entries) {
      // On a first insert there is no conflict and the merge clause does not run, so this check is
      // what keeps the file columns of a new directory row NULL.
      bool dir = e.Kind == "directory";
      std::optional<std::string> version, hash, etag;
      std::optional<int64_t> size;
      if (!dir) {
        version = NullIfEmpty(e.ZorbVersionID);
        hash = NullIfEmpty(e.ContentHash);
        etag = NullIfEmpty(e.RemoteEtag);
        // Size 0 is a real value, an empty file, and is stored as 0; a negative size becomes NULL.
        if (e.Size >= 0) size = e.Size;
      }
      // SQLite refuses new bindings on a statement that has run and was not reset, so each entry
      // starts with a reset.
      Error err = st->Reset();
      if (!err) {
        err = st->BindAll(
            {scanID, volumeID, e.LogicalPath, e.Kind, e.DirectoryMarker, version, size, hash, etag, e.ModifiedAtMs});
      }
      if (!err) err = st->Run().error();
      if (err) return Errorf("dao: stage tree entry {}: {}", Quote(e.LogicalPath), err);
    }
    return {};
  });
}

// The insert leaves out the expanded column and skips paths already present. A directory taken
// earlier therefore keeps expanded = 1 and does not return to the queue when another page names it
// as a parent.
Error TreeScanStagingDAO::AddDirectoryFrontier(std::string_view scanID, const std::vector<std::string>& paths) const {
  if (paths.empty()) return {};
  return db_->WithTx([&](store::Tx& tx) -> Error {
    auto st = tx.Prepare(
        "INSERT INTO tree_scan_directory_frontier(scan_id, logical_path) VALUES (?, ?) ON CONFLICT DO NOTHING");
    if (!st.ok()) return Errorf("dao: prepare tree scan directory frontier: {}", st.error());
    for (const std::string& p : paths) {
      Error err = st->Reset();
      if (!err) err = st->BindAll({scanID, p});
      if (!err) err = st->Run().error();
      if (err) return Errorf("dao: stage tree scan directory {}: {}", Quote(p), err);
    }
    return {};
  });
}

Result<std::vector<std::string>> TreeScanStagingDAO::TakeUnexpandedDirectories(std::string_view scanID,
                                                                               int limit) const {
  std::vector<std::string> out;
  Error err = db_->WithTx([&](store::Tx& tx) -> Error {
    // The list lives outside the callback, so it is emptied on entry and a repeated run could not
    // add to the paths of an earlier one.
    out.clear();
    {
      // The enclosing block ends the select before the updates below change the same table and the
      // very column it filters on.
      auto st = tx.Query(
          "SELECT logical_path FROM tree_scan_directory_frontier WHERE scan_id = ? AND expanded = 0 "
          "ORDER BY logical_path ASC LIMIT ?",
          {scanID, Limit(limit)});
      if (!st.ok()) return Errorf("dao: list unexpanded tree directories: {}", st.error());
      while (true) {
        auto row = st->Step();
        if (!row.ok()) return Errorf("dao: iterate unexpanded tree directories: {}", row.error());
        if (!*row) break;
        out.push_back(st->Text(0));
      }
    }
    if (out.empty()) return {};
    auto mark =
        tx.Prepare("UPDATE tree_scan_directory_frontier SET expanded = 1 WHERE scan_id = ? AND logical_path = ?");
    if (!mark.ok()) return Errorf("dao: mark expanded tree directory {}: {}", Quote(out.front()), mark.error());
    for (const std::string& p : out) {
      Error e = mark->Reset();
      if (!e) e = mark->BindAll({scanID, p});
      if (!e) e = mark->Run().error();
      if (e) return Errorf("dao: mark expanded tree directory {}: {}", Quote(p), e);
    }
    return {};
  });
  // After a failed mark the list still holds paths whose marks were undone. Returning the error
  // first keeps them from the caller, and a later take hands them out again.
  if (err) return err;
  return out;
}

// Pages by key: the caller passes the last path it received and gets the rows strictly after it.
// Each page is a separate query, so a row staged between two calls is seen only if its path sorts
// after the cursor.
Result<std::vector<TreeScanEntry>> TreeScanStagingDAO::ListPage(std::string_view scanID, std::string_view afterPath,
                                                                int limit) const {
  auto st = db_->SQL().Query(
      "SELECT logical_path, kind, directory_marker, zorb_version_id, size, content_hash, remote_etag, "
      "modified_at_ms FROM tree_scan_staging WHERE scan_id = ? AND logical_path > ? "
      "ORDER BY logical_path ASC LIMIT ?",
      {scanID, afterPath, Limit(limit)});
  if (!st.ok()) return Errorf("dao: list tree scan staging page: {}", st.error());
  std::vector<TreeScanEntry> out;
  while (true) {
    auto row = st->Step();
    if (!row.ok()) return Errorf("dao: iterate tree scan staging page: {}", row.error());
    if (!*row) break;
    TreeScanEntry e;
    e.LogicalPath = st->Text(0);
    e.Kind = st->Text(1);
    e.DirectoryMarker = st->Bool(2);
    e.ZorbVersionID = st->Text(3);
    e.Size = st->IsNull(4) ? -1 : st->Int64(4);
    e.ContentHash = st->Text(5);
    e.RemoteEtag = st->Text(6);
    e.ModifiedAtMs = st->Int64(7);
    out.push_back(std::move(e));
  }
  return out;
}

// Deletes by scan id in both tables, so unlike Begin it also removes the frontier of a scan that
// has no staged rows.
Error TreeScanStagingDAO::Clear(std::string_view scanID) const {
  return db_->WithTx([&](store::Tx& tx) -> Error {
    auto r = tx.Exec("DELETE FROM tree_scan_directory_frontier WHERE scan_id = ?", {scanID});
    if (!r.ok()) return Errorf("dao: clear tree scan directory frontier {}: {}", Quote(scanID), r.error());
    r = tx.Exec("DELETE FROM tree_scan_staging WHERE scan_id = ?", {scanID});
    if (!r.ok()) return Errorf("dao: clear tree scan staging scan {}: {}", Quote(scanID), r.error());
    return {};
  });
}

}  // namespace orveldrive::dao
