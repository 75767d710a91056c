/*
 * Reads and maintains file_index rows by logical path, local path or platform file id. Full rows
 * go through Select and ScanFileIndex, which depend on one shared column list, and long key lists
 * are split into batches that PrepareList binds. Some reads offer their body to a caller profile
 * first and run it on an ordinary connection if none takes it. Resolving a local path cleans it,
 * queries it together with its ancestors and picks the nearest usable mapping. Single-row lookups
 * report a missing row as ErrNotFound, lists come back empty, and updates and deletions that match
 * nothing succeed.
 */
#include "orvel-drive/client/internal/store/dao/file_index.h"

#include "base/text.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/dao/read_side.h"
#include "orvel-drive/client/internal/store/dao/read_snapshot.h"
#include "orvel-drive/client/internal/store/local_path.h"

namespace orveldrive::dao {

using base::Error;
using base::Errorf;
using base::Quote;
using base::Result;
using model::FileIndex;
using store::Arg;
using store::Stmt;

namespace {

// Limits how many paths go into one IN list, and so the bound parameters of a statement: at most
// 500 paths and the volume id. 1200 paths take three statements with 500, 500 and 200.
constexpr size_t kBatchSize = 500;
// The order is a contract with ScanFileIndex, which reads by position. A column added in the
// middle shifts the indexes after it, so both have to change together.
constexpr std::string_view kColumns =
    "volume_id, logical_path, local_path, kind, directory_marker, platform_volume_id, platform_file_id, "
    "remote_version_id, remote_etag, size, local_mtime_ns, local_hash, state, last_seq, dirty_base_version_id, "
    "delete_base_version_id, conflict_copy_path, path_alias, updated_at";

// Expects a statement that selects exactly kColumns and stands on a row. The Opt readers keep null
// apart from an empty text or zero.
FileIndex ScanFileIndex(const Stmt& st) {
  FileIndex r;
  r.VolumeID = st.Text(0);
  r.LogicalPath = st.Text(1);
  r.LocalPath = st.Text(2);
  r.Kind = st.Text(3);
  r.DirectoryMarker = st.Bool(4);
  r.PlatformVolumeID = st.OptText(5);
  r.PlatformFileID = st.OptText(6);
  r.RemoteVersionID = st.OptText(7);
  r.RemoteEtag = st.OptText(8);
  r.Size = st.OptInt64(9);
  r.LocalMtimeNS = st.OptInt64(10);
  r.LocalHash = st.OptText(11);
  r.State = st.Text(12);
  r.LastSeq = st.OptInt64(13);
  r.DirtyBaseVersionID = st.OptText(14);
  r.DeleteBaseVersionID = st.OptText(15);
  r.ConflictCopyPath = st.OptText(16);
  r.PathAlias = st.OptText(17);
  r.UpdatedAt = st.Int64(18);
  return r;
}

std::string Select(std::string_view where) {
  return std::string("SELECT ") + std::string(kColumns) + " FROM file_index WHERE " + std::string(where);
}

// Gives "?,?,?" for 3 and an empty string for 0.
std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += i == 0 ? "?" : ",?";
  return out;
}

// Prepares sql on q and binds the volume id followed by values.
Result<Stmt> PrepareList(const base::Context& ctx, store::SQLiteQueryer& q, std::string_view sql,
                         std::string_view volumeID, const std::vector<std::string>& values, size_t from, size_t to) {
  BASE_TRY(Stmt st, q.Prepare(ctx, sql));
  BASE_RETURN_IF_ERROR(st.Bind(1, volumeID));
  // SQLite numbers parameters from 1 and the volume id takes that place, so the values start at 2.
  // In a second batch with from = 500, values[500] is bound at 2 again.
  for (size_t i = from; i < to; i++) BASE_RETURN_IF_ERROR(st.Bind(static_cast<int>(i - from + 2), values[i]));
  return st;
}

// Runs fn under the volume's caller profile when one takes it, else on the
// writer connection without a deadline.
Error ProfiledElseOnWriter(store::DB& db, std::string_view volumeID, store::SQLiteCaller caller,
                           const store::SQLiteProfiledFunc& fn) {
  auto prof = db.WithSQLiteCallerProfile(volumeID, caller, fn);
  // handled decides, not the error: when a profile took the call and failed, its error is returned
  // and the body is not run again on the writer.
  if (prof.handled) return prof.err;
  auto pool = db.SQL();
  return fn(base::Context::Background(), pool);
}

struct LocalPathMapping {
  std::string logicalPath;
  std::string localPath;
  std::string kind;
  std::string state;
  int64_t updatedAt = 0;
};

// Ranks two rows that stand for the same local path. A row that is not deleted_local wins even if
// it is older, so "clean" at 5 beats "deleted_local" at 9; then the later update wins, then the
// smaller logical path, which makes the choice independent of the order in which rows arrive.
bool BetterLocalPathMapping(const LocalPathMapping& a, const LocalPathMapping& b) {
  bool aLive = a.state != "deleted_local", bLive = b.state != "deleted_local";
  if (aLive != bLive) return aLive;
  if (a.updatedAt != b.updatedAt) return a.updatedAt > b.updatedAt;
  return a.logicalPath < b.logicalPath;
}

}  // namespace

// Normalizes by text alone, without asking the file system: empty and "." elements vanish and ".."
// removes the element before it. "/a//b/../c/" becomes "/a/c" and "a/.." becomes ".". Only "/"
// separates, so a backslash stays part of a name.
std::string CleanLedgerLocalPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The <= lets the loop handle the end of the path as a last, empty element; i then moves past
  // the size and the loop stops.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    if (el.empty() || el == ".") {
    } else if (el == "..") {
      // An earlier ".." is not a name that can be taken back, so "../../x" keeps both. At the
      // start of a rooted path there is nothing above, so "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

namespace {
std::string DirOf(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  // Keeps the slash in the cut, so that the parent of "/a" is cleaned from "/" and stays "/";
  // without it the empty rest would turn into ".".
  return CleanLedgerLocalPath(std::string_view(p).substr(0, slash + 1));
}
}  // namespace

// Lists the path and its ancestors from nearest to farthest: "/a/b" gives "/a/b", "/a", "/". The
// order matters to ResolveLogicalPathByLocalPath, which takes the first match. Expects a cleaned
// path, whose parents end at "/" or ".", and each of these is its own parent, which ends the loop.
std::vector<std::string> LedgerLocalPathCandidates(std::string_view cleaned) {
  std::vector<std::string> out{std::string(cleaned)};
  while (true) {
    std::string parent = DirOf(out.back());
    if (parent == out.back()) break;
    out.push_back(parent);
  }
  return out;
}

// Builds a LIKE pattern for what lies below root but not root itself, because the separator is
// part of the prefix: "/m/a" becomes "/m/a/%" and does not match "/m/ab". A root of nothing but
// separators becomes "/%".
std::string LocalPathPrefixPattern(std::string_view root) {
  while (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.remove_suffix(1);
  std::string prefix;
  if (root.empty()) {
    // With a backslash, or without a slash, the root is taken as a Windows path, so "C:" continues
    // with a backslash.
    prefix = "/";
  } else if (root.find('\\') != std::string_view::npos || root.find('/') == std::string_view::npos) {
    prefix = std::string(root) + "\\";
  } else {
    prefix = std::string(root) + "/";
  }
  // The % is appended after the escaping so that it keeps its wildcard meaning. Queries that use
  // the pattern need the ESCAPE '\\' clause.
  return EscapeLike(prefix) + '%';
}

Result<FileIndex> FileIndexDAO::Get(std::string_view volumeID, std::string_view logicalPath) const {
  ReadDeadline dl(*clock_);
  auto pool = db_->ReadSQL();
  auto st = pool.QueryRow(dl.ctx, Select("volume_id = ? AND logical_path = ?"), {volumeID, logicalPath});
  if (!st.ok()) {
    // An empty result counts as not found only while the context is still valid. Once it has
    // ended, the caller gets an error instead, and cannot mistake a timeout for a missing row.
    if (base::Is(st.error(), store::ErrNoRows) && !dl.ctx.Err()) return ErrNotFound;
    return Errorf("dao: file_index get {}/{}: {}", volumeID, logicalPath,
                  NormalizeReadSnapshotError(dl.ctx, st.error()));
  }
  return ScanFileIndex(*st);
}

// Paths without a row are simply absent from the map, and an empty list returns an empty map
// without touching the database.
Result<std::map<std::string, FileIndex>> FileIndexDAO::GetByPaths(std::string_view volumeID,
                                                                  const std::vector<std::string>& paths) const {
  std::map<std::string, FileIndex> out;
  auto pool = db_->SQL();
  auto ctx = base::Context::Background();
  for (size_t from = 0; from < paths.size(); from += kBatchSize) {
    size_t to = std::min(paths.size(), from + kBatchSize);
    std::string sql = Select("volume_id = ? AND logical_path IN (" + Placeholders(to - from) + ")");
    // The optional hook sees the SQL text once per batch, before the statement is prepared.
    if (on_statement_) on_statement_(sql);
    auto st = PrepareList(ctx, pool, sql, volumeID, paths, from, to);
    if (!st.ok()) return Errorf("dao: file_index batch get {}: {}", Quote(volumeID), st.error());
    while (true) {
      auto row = st->Step();
      if (!row.ok()) return Errorf("dao: file_index batch rows: {}", row.error());
      if (!*row) break;
      FileIndex r = ScanFileIndex(*st);
      // The key is copied out first, because r is moved from in the next line.
      std::string key = r.LogicalPath;
      out[key] = std::move(r);
    }
  }
  return out;
}

// The result is keyed by store::LocalPathIdentityKey of the stored path, not by the text that was
// passed in, so a caller has to look entries up with the same function. The collation in the query
// may match a spelling that differs from the request.
Result<std::map<std::string, FileIndex>> FileIndexDAO::GetByLocalPaths(
    std::string_view volumeID, const std::vector<std::string>& localPaths) const {
  std::map<std::string, FileIndex> out;
  if (localPaths.empty()) return out;
  auto body = [&](const base::Context& ctx, store::SQLiteQueryer& q) -> Error {
    // The map lives outside the body, so each run starts by emptying it; otherwise rows of an
    // earlier, broken-off run would mix with the new ones.
    out.clear();
    for (size_t from = 0; from < localPaths.size(); from += kBatchSize) {
      size_t to = std::min(localPaths.size(), from + kBatchSize);
      std::string sql = Select("volume_id = ? AND local_path COLLATE ORVEL_LOCAL_PATH IN (" +
                               Placeholders(to - from) + ")");
      if (on_statement_) on_statement_(sql);
      auto st = PrepareList(ctx, q, sql, volumeID, localPaths, from, to);
      if (!st.ok()) return Errorf("dao: batch get local paths {}: {}", Quote(volumeID), st.error());
      while (true) {
        auto row = st->Step();
        if (!row.ok()) return Errorf("dao: batch get local paths {}: {}", Quote(volumeID), row.error());
        if (!*row) break;
        FileIndex r = ScanFileIndex(*st);
        std::string key = store::LocalPathIdentityKey(r.LocalPath);
        out[key] = std::move(r);
      }
    }
    return {};
  };
  Error err = ProfiledElseOnWriter(*db_, volumeID, store::SQLiteCaller::kFileIndexGetByLocalPaths, body);
  if (err) return err;
  return out;
}

Result<FileIndex> FileIndexDAO::FindByPlatformFileID(std::string_view volumeID, std::string_view fileID) const {
  // An empty id names no file, so it is answered without a query and cannot match rows that store
  // an empty text.
  if (fileID.empty()) return ErrNotFound;
  auto st = db_->SQL().QueryRow(Select("volume_id = ? AND platform_file_id = ? LIMIT 1"), {volumeID, fileID});
  if (!st.ok()) {
    if (base::Is(st.error(), store::ErrNoRows)) return ErrNotFound;
    return Errorf("dao: file_index find by platform_file_id {}/{}: {}", volumeID, fileID, st.error());
  }
  return ScanFileIndex(*st);
}

// Asks whether any row below localPath changed at or after sinceMs; a row updated exactly then
// counts, and the path's own row does not. The state is not filtered, so rows in deleted_local
// count too.
Result<bool> FileIndexDAO::HasDescendantLocalPathSince(std::string_view volumeID, std::string_view localPath,
                                                       int64_t sinceMs) const {
  auto st = db_->SQL().QueryRow(
      "SELECT EXISTS (SELECT 1 FROM file_index WHERE volume_id = ? AND local_path LIKE ? ESCAPE '\\' "
      "AND updated_at >= ?)",
      {volumeID, LocalPathPrefixPattern(localPath), sinceMs});
  if (!st.ok()) {
    return Errorf("dao: file_index has local descendant {}/{}: {}", Quote(volumeID), Quote(localPath), st.error());
  }
  return st->Bool(0);
}

Result<std::vector<std::string>> FileIndexDAO::ListLocalPathsPageUnderRoot(std::string_view volumeID,
                                                                           std::string_view root,
                                                                           std::string_view after,
                                                                           int limit) const {
  // Zero or a negative limit means the default page size; passed on to SQLite, a negative one
  // would remove the limit.
  if (limit <= 0) limit = 128;
  // Pages by key and not by offset: the caller passes the last path of one page as after for the
  // next. The strict comparison avoids repeating that path, and rows deleted between two pages do
  // not shift the rest.
  auto st = db_->SQL().Query(
      "SELECT local_path FROM file_index WHERE volume_id = ? AND local_path LIKE ? ESCAPE '\\' "
      "AND local_path > ? ORDER BY local_path ASC LIMIT ?",
      {volumeID, LocalPathPrefixPattern(root), after, limit});
  if (!st.ok()) return Errorf("dao: page local paths under root {}: {}", Quote(root), st.error());
  std::vector<std::string> out;
  while (true) {
    BASE_TRY(bool row, st->Step());
    if (!row) break;
    out.push_back(st->Text(0));
  }
  return out;
}

Result<std::vector<std::string>> FileIndexDAO::ListLocalPathsByVolume(std::string_view volumeID) const {
  auto st = db_->SQL().Query("SELECT local_path FROM file_index WHERE volume_id = ?", {volumeID});
  if (!st.ok()) return Errorf("dao: file_index list local_paths {}: {}", Quote(volumeID), st.error());
  std::vector<std::string> out;
  while (true) {
    auto row = st->Step();
    if (!row.ok()) return Errorf("dao: file_index scan local_path: {}", row.error());
    if (!*row) break;
    out.push_back(st->Text(0));
  }
  return out;
}

// Below p are exactly the paths in [p + "/", p + "0"): "0" follows "/",
// and neither has another letter case.
Result<std::vector<std::string>> FileIndexDAO::ListLocalPathsBelow(std::string_view volumeID,
                                                                   std::string_view localPath) const {
  while (!localPath.empty() && localPath.back() == '/') localPath.remove_suffix(1);
  const std::string dir(localPath);
  // For "/m/a" the bounds are "/m/a/" and "/m/a0": "/m/a/x" lies inside, "/m/a" and "/m/ab"
  // outside. The collation has to be named in both comparisons, or letter case would be judged
  // differently from the other local path lookups.
  auto st = db_->SQL().Query(
      "SELECT local_path FROM file_index WHERE volume_id = ? AND local_path COLLATE ORVEL_LOCAL_PATH > ? "
      "AND local_path COLLATE ORVEL_LOCAL_PATH < ? ORDER BY local_path COLLATE ORVEL_LOCAL_PATH",
      {volumeID, dir + "/", dir + "0"});
  if (!st.ok()) return Errorf("dao: file_index local paths below {}: {}", Quote(localPath), st.error());
  std::vector<std::string> out;
  while (true) {
    auto row = st->Step();
    if (!row.ok()) return Errorf("dao: file_index local paths below {}: {}", Quote(localPath), row.error());
    if (!*row) break;
    out.push_back(st->Text(0));
  }
  return out;
}

// Below d are the logical paths in [d + "/", d + "0"), as in
// ListLocalPathsBelow, here in binary order.
Result<std::vector<std::string>> FileIndexDAO::ListBareImplicitDirectories(std::string_view volumeID) const {
  // Finds clean directories without a marker that nothing in the ledger still needs. A child row
  // in any state, deleted_local included, disqualifies its directory, and so does a pending upload
  // or move source at or below it, counting where an upload moves from. A null from_logical_path
  // makes its comparisons null, which leaves the decision to the other conditions. As a listed
  // directory has no rows below it, the result never holds both a directory and its descendant.
  auto st = db_->SQL().Query(
      "SELECT d.logical_path FROM file_index AS d WHERE d.volume_id = ?1 AND d.logical_path != '' "
      "AND d.kind = 'directory' AND d.directory_marker = 0 AND d.state = 'clean' "
      "AND NOT EXISTS (SELECT 1 FROM file_index AS c WHERE c.volume_id = ?1 "
      "AND c.logical_path > d.logical_path || '/' AND c.logical_path < d.logical_path || '0') "
      "AND NOT EXISTS (SELECT 1 FROM pending_uploads AS u WHERE u.volume_id = ?1 AND ("
      "u.logical_path = d.logical_path OR u.from_logical_path = d.logical_path "
      "OR (u.logical_path > d.logical_path || '/' AND u.logical_path < d.logical_path || '0') "
      "OR (u.from_logical_path > d.logical_path || '/' AND u.from_logical_path < d.logical_path || '0'))) "
      "AND NOT EXISTS (SELECT 1 FROM pending_move_sources AS m WHERE m.volume_id = ?1 AND ("
      "m.logical_path = d.logical_path "
      "OR (m.logical_path > d.logical_path || '/' AND m.logical_path < d.logical_path || '0'))) "
      "ORDER BY d.logical_path DESC",
      {volumeID});
  if (!st.ok()) return Errorf("dao: file_index bare implicit directories {}: {}", Quote(volumeID), st.error());
  std::vector<std::string> out;
  while (true) {
    auto row = st->Step();
    if (!row.ok()) return Errorf("dao: file_index bare implicit directories {}: {}", Quote(volumeID), row.error());
    if (!*row) break;
    out.push_back(st->Text(0));
  }
  return out;
}

Result<std::vector<FileIndex>> FileIndexDAO::ListByVolume(std::string_view volumeID) const {
  // Taken before the read so that the observation covers the whole operation, including the time
  // spent in the profile or waiting for the writer.
  base::Time start = db_->clock().Now();
  std::vector<FileIndex> out;
  auto body = [&](const base::Context& ctx, store::SQLiteQueryer& q) -> Error {
    out.clear();
    auto st = q.Query(ctx, Select("volume_id = ?"), {volumeID});
    if (!st.ok()) return Errorf("dao: file_index list {}: {}", Quote(volumeID), st.error());
    while (true) {
      auto row = st->Step();
      if (!row.ok()) return Errorf("dao: file_index list {}: {}", Quote(volumeID), row.error());
      if (!*row) break;
      out.push_back(ScanFileIndex(*st));
    }
    return {};
  };
  Error err = ProfiledElseOnWriter(*db_, volumeID, store::SQLiteCaller::kFileIndexListByVolume, body);
  // Reported before the error check, so failed reads are observed along with successful ones.
  detail::ObserveOperation(*db_, store::SQLiteOperation::kFileIndexVolumeRead, start, err);
  if (err) return err;
  return out;
}

Result<std::string> FileIndexDAO::ResolveKnownKind(std::string_view volumeID, std::string_view logicalPath) const {
  // The priority column ranks the sources: the index, then uploads, applies and move sources. A
  // deleted_local index row is left out, so if it says file while a pending upload says directory,
  // the answer is directory.
  auto st = db_->SQL().QueryRow(
      "SELECT kind FROM ("
      "SELECT kind, 1 AS priority FROM file_index WHERE volume_id = ?1 "
      "AND orvel_path_scope_match(logical_path, ?2, 1, 1) = 1 AND state != 'deleted_local' "
      "UNION ALL SELECT kind, 2 FROM pending_uploads WHERE volume_id = ?1 "
      "AND orvel_path_scope_match(logical_path, ?2, 1, 1) = 1 "
      "UNION ALL SELECT kind, 3 FROM pending_applies WHERE volume_id = ?1 "
      "AND orvel_path_scope_match(logical_path, ?2, 1, 1) = 1 "
      "UNION ALL SELECT kind, 4 FROM pending_move_sources WHERE volume_id = ?1 "
      "AND orvel_path_scope_match(logical_path, ?2, 1, 1) = 1"
      ") ORDER BY priority ASC LIMIT 1",
      {volumeID, logicalPath});
  if (!st.ok()) {
    if (base::Is(st.error(), store::ErrNoRows)) return ErrNotFound;
    return Errorf("dao: resolve known kind {}/{}: {}", volumeID, logicalPath, st.error());
  }
  return st->Text(0);
}

// Ignores deleted_local rows, both for the path itself and for the ancestors it could be derived
// from.
Result<std::string> FileIndexDAO::ResolveLiveLogicalPathByLocalPath(std::string_view volumeID,
                                                                    std::string_view localPath) const {
  return ResolveLogicalPathByLocalPath(volumeID, localPath, true);
}

// Accepts deleted_local rows too, so a path that was removed locally still resolves; a live row
// for the same local path is preferred.
Result<std::string> FileIndexDAO::ResolveKnownLogicalPathByLocalPath(std::string_view volumeID,
                                                                     std::string_view localPath) const {
  return ResolveLogicalPathByLocalPath(volumeID, localPath, false);
}

// Looks at the path's own row alone and derives nothing from a parent directory, so a path that
// was never recorded is not found. Deleted rows count.
Result<std::string> FileIndexDAO::ResolveRecordedLogicalPathByLocalPath(std::string_view volumeID,
                                                                        std::string_view localPath) const {
  return ResolveLogicalPathByLocalPath(volumeID, localPath, false, true);
}

Result<std::string> FileIndexDAO::ResolveLogicalPathByLocalPath(std::string_view volumeID,
                                                                std::string_view localPath, bool liveOnly,
                                                                bool exactOnly) const {
  std::string cleaned = CleanLedgerLocalPath(localPath);
  std::vector<std::string> candidates =
      exactOnly ? std::vector<std::string>{cleaned} : LedgerLocalPathCandidates(cleaned);
  std::string sql =
      "SELECT logical_path, local_path, kind, state, updated_at FROM file_index WHERE volume_id = ? AND "
      "local_path COLLATE ORVEL_LOCAL_PATH IN (" +
      Placeholders(candidates.size()) + ")";
  // Filtering here rather than after the read also removes deleted ancestors, so the search goes
  // on to the next live directory above.
  if (liveOnly) sql += " AND state != 'deleted_local'";
  if (on_statement_) on_statement_(sql);

  // One slot for each candidate, at the same index, so the order from nearest to farthest survives
  // although rows arrive in no set order.
  std::vector<std::optional<LocalPathMapping>> best(candidates.size());
  std::map<std::string, size_t> byKey;
  // If two candidates share an identity key, emplace keeps the first, which is the nearer one.
  for (size_t i = 0; i < candidates.size(); i++) byKey.emplace(store::LocalPathIdentityKey(candidates[i]), i);
  auto body = [&](const base::Context& ctx, store::SQLiteQueryer& q) -> Error {
    for (auto& b : best) b.reset();
    auto st = PrepareList(ctx, q, sql, volumeID, candidates, 0, candidates.size());
    if (!st.ok()) return st.error();
    while (true) {
      auto row = st->Step();
      if (!row.ok()) return row.error();
      if (!*row) break;
      LocalPathMapping m{st->Text(0), st->Text(1), st->Text(2), st->Text(3), st->Int64(4)};
      auto it = byKey.find(store::LocalPathIdentityKey(m.localPath));
      // The key only finds the slot; the row is used after LocalPathEqual confirms that it and the
      // candidate are the same path.
      if (it == byKey.end() || !store::LocalPathEqual(m.localPath, candidates[it->second])) continue;
      auto& slot = best[it->second];
      if (!slot || BetterLocalPathMapping(m, *slot)) slot = std::move(m);
    }
    return {};
  };
  auto prof = db_->WithSQLiteCallerProfile(volumeID, store::SQLiteCaller::kFileIndexResolveLocalPath, body);
  Error err;
  if (prof.handled) {
    err = prof.err;
  } else {
    // Without a profile this read goes to the read side under its own deadline, unlike
    // ProfiledElseOnWriter, which uses the writer without one.
    ReadDeadline dl(*clock_);
    auto pool = db_->ReadSQL();
    err = NormalizeReadSnapshotError(dl.ctx, body(dl.ctx, pool));
  }
  if (err) return Errorf("dao: resolve logical path rows {}/{}: {}", volumeID, localPath, err);
  for (size_t i = 0; i < candidates.size(); i++) {
    if (!best[i]) continue;
    // A row for the path itself answers whatever its kind is; the directory check below concerns
    // ancestors.
    if (i == 0) return best[i]->logicalPath;
    // A file cannot have anything below it, so its mapping is passed over and a directory farther
    // up may still answer.
    if (best[i]->kind != "directory") continue;
    const std::string& anc = candidates[i];
    // Makes sure that a separator follows the ancestor, since the return below drops exactly one
    // character there. For "/m/docs/a.txt" and ancestor "/m/docs", mapped to "d", position 7 is
    // the slash and the result is "d/a.txt".
    if (cleaned.size() <= anc.size() || (cleaned[anc.size()] != '/' && cleaned[anc.size()] != '\\')) {
      return ErrNotFound;
    }
    // A backslash below the ancestor is part of a name, as the file system
    // holds it: the candidates above split at slashes only.
    return best[i]->logicalPath + "/" + cleaned.substr(anc.size() + 1);
  }
  return ErrNotFound;
}

// Runs inside the caller's transaction, so the deletion stands or falls with the caller's other
// writes. Rows updated exactly at beforeMs stay, and the result is the number of rows removed,
// which may be 0.
Result<int64_t> DeleteFileIndexBelowBeforeTx(store::Tx& tx, std::string_view volumeID, std::string_view logicalRoot,
                                             int64_t beforeMs) {
  auto r = tx.Exec(
      "DELETE FROM file_index WHERE volume_id = ?1 AND " ORVEL_BELOW("file_index", "?2") " AND updated_at < ?3",
      {volumeID, logicalRoot, beforeMs});
  if (!r.ok()) {
    return Errorf("dao: file_index delete below {}/{} before {}: {}", Quote(volumeID), Quote(logicalRoot), beforeMs,
                  r.error());
  }
  return r->rows_affected;
}

Error FileIndexDAO::Delete(std::string_view volumeID, std::string_view logicalPath) const {
  auto r = db_->SQL().Exec("DELETE FROM file_index WHERE volume_id = ? AND logical_path = ?", {volumeID, logicalPath});
  if (!r.ok()) return Errorf("dao: file_index delete {}/{}: {}", volumeID, logicalPath, r.error());
  return {};
}

// Changes an existing row and never creates one: without a row for the path nothing is written,
// and the call still succeeds. The state is stored as given, without a check against the previous
// one.
Error FileIndexDAO::MarkDirty(std::string_view volumeID, std::string_view logicalPath, std::string_view state,
                              std::string_view dirtyBaseVersionID, int64_t nowMs) const {
  // An empty version id is stored as null, so that "no base version" has one form in the table and
  // reads back as an unset optional.
  std::optional<std::string> base;
  if (!dirtyBaseVersionID.empty()) base = std::string(dirtyBaseVersionID);
  auto r = db_->SQL().Exec(
      "UPDATE file_index SET state = ?, dirty_base_version_id = ?, updated_at = ? "
      "WHERE volume_id = ? AND logical_path = ?",
      {state, base, nowMs, volumeID, logicalPath});
  if (!r.ok()) return Errorf("dao: file_index mark dirty {}/{}: {}", volumeID, logicalPath, r.error());
  return {};
}

}  // namespace orveldrive::dao
