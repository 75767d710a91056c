// The per-path sync status view: derived on every request from the file
// index and the four queues, paged and counted in one read-only snapshot.
//
// Every path's entry is the best of its source rows (see the ranking
// below). Only paths that some queue names can have more than one source
// row, and those are few next to the file index, so the statements rank just
// them ("queued" paths) plus the index rows that a pending recursive scan
// covers ("covered" paths). Every other live index row is its own entry: the
// page reads those straight off an index in page order and stops at the
// limit, and the counts take them in one pass over the volume's rows, minus
// the rows that the ranked part already counts.

#include <string>
#include <vector>

#include "base/text.h"
#include "orvel-drive/client/internal/store/dao/file_index.h"
#include "orvel-drive/client/internal/store/dao/read_snapshot.h"

namespace orveldrive::dao {

using base::Error;
using base::Errorf;
using base::Result;

namespace {

constexpr std::string_view kLive = " != 'deleted_local'";

// Conflict rank of an index row: 0 in conflict, else 1.
std::string ConflictRank(std::string_view a) {
  std::string s(a);
  return "(CASE WHEN " + s + ".state IN ('conflicted_local', 'delete_conflicted') OR " + s +
         ".conflict_copy_path IS NOT NULL THEN 0 ELSE 1 END)";
}

std::string Live(std::string_view a) { return std::string(a) + ".state" + std::string(kLive); }

// Numbered statement parameters, bound in the order they were added.
class Params {
 public:
  std::string Add(store::Arg a) {
    args_.push_back(a);
    return "?" + std::to_string(args_.size());
  }
  Error BindTo(store::Stmt& st) const {
    for (size_t i = 0; i < args_.size(); i++) {
      BASE_RETURN_IF_ERROR(st.Bind(static_cast<int>(i + 1), args_[i]));
    }
    return {};
  }

 private:
  std::vector<store::Arg> args_;
};

// Builds the page and the count statements of one filter. The text depends
// on the filter and the cursor (a condition that is true for every row is
// left out, and so are page sources that lie wholly before the cursor), so
// that the database can answer each part from an index.
class SyncStatusSQL {
 public:
  explicit SyncStatusSQL(const SyncStatusFilter& filter) : filter_(filter) {
    if (!filter.VolumeID.empty()) vol_ = params_.Add(filter.VolumeID);
  }

  const Params& params() const { return params_; }

  std::string Page(const std::optional<SyncStatusCursor>& after, int limit) {
    std::string lim = params_.Add(limit);
    std::string out = Common();
    // Only the cursor fields that the order compares become parameters.
    Cursor c;
    if (after) {
      if (!filter_.PathOrder) {
        c.cr = params_.Add(after->ConflictRank);
        c.updated = params_.Add(after->UpdatedAt);
      }
      if (!filter_.PathOrder || vol_.empty()) c.vol = params_.Add(after->VolumeID);
      c.path = params_.Add(after->LogicalPath);
      c.rank = after->ConflictRank;
    }
    out += "SELECT volume_id, logical_path, local_path, kind, state, updated_at, cr, failed, source FROM (\n";
    out += "SELECT volume_id, logical_path, local_path, kind, state, updated_at, cr, failed, source FROM entries";
    std::string plain_order;
    if (filter_.PathOrder) {
      plain_order = "fi.volume_id ASC, fi.logical_path ASC";
      out += "\nUNION ALL SELECT * FROM (" + PlainRows(AfterPathOrder(after, c, "fi."), "", false) + " ORDER BY " +
             plain_order + " LIMIT " + lim + ")";
    } else {
      plain_order = "fi.updated_at DESC, fi.volume_id ASC, fi.logical_path ASC";
      // Plain rows in conflict, then the others: each source has one rank,
      // so only those at or after the cursor's rank take part.
      for (int rank : {0, 1}) {
        if (after && rank < c.rank) continue;
        std::string cond = after && rank == c.rank ? AfterDefaultSameRank(c, "fi.") : "";
        out += "\nUNION ALL SELECT * FROM (" +
               PlainRows(cond, ConflictRank("fi") + " = " + std::to_string(rank), rank == 0) + " ORDER BY " +
               plain_order + " LIMIT " + lim + ")";
      }
    }
    out += "\n)";
    if (filter_.PathOrder) {
      std::string cond = AfterPathOrder(after, c, "");
      if (!cond.empty()) out += " WHERE " + cond;
      out += " ORDER BY volume_id ASC, logical_path ASC";
    } else {
      if (after) {
        out += " WHERE (cr > " + c.cr + " OR (cr = " + c.cr + " AND " + AfterDefaultSameRank(c, "") + "))";
      }
      out += " ORDER BY cr ASC, updated_at DESC, volume_id ASC, logical_path ASC";
    }
    out += " LIMIT " + lim;
    return out;
  }

  // Conflict, failed, syncing, synced.
  std::string Count() {
    std::string out = Common();
    // A plain index row counts as an entry of source "index" that has not
    // failed; the rows of the queued and covered paths are taken out again
    // and their ranked entries counted instead.
    std::string cr = ConflictRank("fi");
    out +=
        ", weighed(cr, failed, source, state, w) AS (\n"
        "SELECT cr, failed, source, state, 1 FROM entries\n"
        "UNION ALL SELECT " +
        cr +
        ", 0, 'index', fi.state, -1 FROM (SELECT volume_id, logical_path FROM queued "
        "UNION SELECT volume_id, logical_path FROM covered) AS u JOIN file_index AS fi ON fi.volume_id = u.volume_id "
        "AND fi.logical_path = u.logical_path WHERE " +
        Live("fi") + "\n)\n";
    // Conflict and syncing state of a plain row, each tested once per row.
    out +=
        "SELECT p.conflict + e.conflict, e.failed, p.syncing + e.syncing, "
        "p.total - p.conflict - p.syncing + e.synced FROM (\n"
        "SELECT COUNT(*) AS total, COALESCE(SUM(fi.conflict_copy_path IS NOT NULL OR fi.state IN "
        "('conflicted_local', 'delete_conflicted')), 0) AS conflict, COALESCE(SUM(fi.conflict_copy_path IS NULL "
        "AND fi.state IN ('pending_scan', 'pending_move', 'dirty')), 0) AS syncing "
        "FROM file_index AS fi WHERE " +
        Live("fi") + Filter(PassVolume(true), "fi.logical_path") +
        "\n) AS p, (\n"
        "SELECT COALESCE(SUM(CASE WHEN cr = 0 THEN w ELSE 0 END), 0) AS conflict, "
        "COALESCE(SUM(CASE WHEN cr != 0 AND failed THEN w ELSE 0 END), 0) AS failed, "
        "COALESCE(SUM(CASE WHEN cr != 0 AND NOT failed AND (source != 'index' OR state IN "
        "('pending_scan', 'pending_move', 'dirty')) THEN w ELSE 0 END), 0) AS syncing, "
        "COALESCE(SUM(CASE WHEN cr != 0 AND NOT failed AND NOT (source != 'index' OR state IN "
        "('pending_scan', 'pending_move', 'dirty')) THEN w ELSE 0 END), 0) AS synced FROM weighed\n) AS e";
    return out;
  }

 private:
  struct Cursor {
    std::string cr, updated, vol, path;
    int rank = 0;
  };

  // " AND ..." for the volume, visibility and scope of a path column.
  std::string Filter(std::string_view volCol, std::string_view pathCol) {
    std::string v(volCol), p(pathCol);
    std::string out;
    if (!vol_.empty()) out += " AND " + v + " = " + vol_;
    out += " AND orvel_logical_path_visible(" + p + ") = 1";
    const PathScope& s = filter_.Scope;
    if (s.LogicalPath.empty() && s.Recursive) return out;  // the whole volume
    if (scope_path_.empty()) scope_path_ = params_.Add(s.LogicalPath);
    if (!s.LogicalPath.empty() && s.Exact) return out + " AND " + p + " = " + scope_path_;
    if (!s.LogicalPath.empty()) {
      // Every path in the scope is the scope path or starts with it and a
      // slash; the range lets an index narrow the rows.
      out += " AND " + p + " >= " + scope_path_ + " AND " + p + " < " + scope_path_ + " || '0'";
    }
    if (scope_flags_.empty()) scope_flags_ = params_.Add(s.Recursive) + ", " + params_.Add(s.Exact);
    return out + " AND orvel_path_scope_match(" + p + ", " + scope_path_ + ", " + scope_flags_ + ") = 1";
  }

  // Default order, rows of the cursor's rank: after it by time, volume, path.
  static std::string AfterDefaultSameRank(const Cursor& c, std::string_view prefix) {
    std::string a(prefix);
    return a + "updated_at <= " + c.updated + " AND (" + a + "updated_at < " + c.updated + " OR " + a + "volume_id > " +
           c.vol + " OR (" + a + "volume_id = " + c.vol + " AND " + a + "logical_path > " + c.path + "))";
  }

  std::string AfterPathOrder(const std::optional<SyncStatusCursor>& after, const Cursor& c,
                             std::string_view prefix) const {
    if (!after) return "";
    std::string a(prefix);
    if (!vol_.empty()) return a + "logical_path > " + c.path;
    return a + "volume_id >= " + c.vol + " AND (" + a + "volume_id > " + c.vol + " OR " + a + "logical_path > " +
           c.path + ")";
  }

  // Live index rows of paths that are neither queued nor covered: each is
  // its own entry. A full pass reads the table in storage order instead of
  // through the volume's index, which would cost a lookup per row.
  std::string PlainRows(const std::string& cond, const std::string& rankCond, bool fullPass) {
    std::string out = "SELECT fi.volume_id, fi.logical_path, fi.local_path, fi.kind, fi.state, fi.updated_at, " +
                      ConflictRank("fi") + " AS cr, 0 AS failed, 'index' AS source FROM file_index AS fi WHERE " +
                      Live("fi");
    if (!rankCond.empty()) out += " AND " + rankCond;
    out += Filter(PassVolume(fullPass), "fi.logical_path");
    if (!cond.empty()) out += " AND " + cond;
    return out + " AND " + NotQueuedOrCovered("fi");
  }

  // The volume column of a pass over file_index. A pass that must look at
  // every row of the scope reads the table in storage order (the unary plus
  // keeps the indexes out): going through an index costs a random lookup per
  // row, many times the cost of the scan once the scope holds more than a
  // small part of the table, and nothing tells which scopes are small.
  static std::string PassVolume(bool fullPass, std::string_view alias = "fi") {
    std::string col = std::string(alias) + ".volume_id";
    return fullPass ? "+" + col : col;
  }

  static std::string NotQueuedOrCovered(std::string_view alias) {
    std::string a(alias);
    return "NOT EXISTS (SELECT 1 FROM queued AS nq WHERE nq.volume_id = " + a +
           ".volume_id AND nq.logical_path = " + a +
           ".logical_path) AND NOT EXISTS (SELECT 1 FROM covered AS nc WHERE nc.volume_id = " + a +
           ".volume_id AND nc.logical_path = " + a + ".logical_path)";
  }

  // The common table expressions: queued and covered paths and their
  // ranked entries ("entries").
  std::string Common() {
    std::string vol_ps = vol_.empty() ? "" : " AND ps.volume_id = " + vol_;
    std::string cr = ConflictRank("fi");
    auto same_live = [](std::string_view q) {
      std::string a(q);
      return "fi.volume_id = " + a + ".volume_id AND fi.logical_path = " + a + ".logical_path AND fi.state" +
             std::string(kLive);
    };
    auto no_live_index = [&](std::string_view q) {
      return "NOT EXISTS (SELECT 1 FROM file_index AS fi WHERE " + same_live(q) + ")";
    };
    auto no_upload = [](std::string_view q) {
      std::string a(q);
      return "NOT EXISTS (SELECT 1 FROM pending_uploads AS pu2 WHERE pu2.volume_id = " + a +
             ".volume_id AND pu2.logical_path = " + a + ".logical_path)";
    };
    std::string out = "WITH queued(volume_id, logical_path) AS MATERIALIZED (\n";
    out += "SELECT pu.volume_id, pu.logical_path FROM pending_uploads AS pu WHERE 1" +
           Filter("pu.volume_id", "pu.logical_path") + "\n";
    out += "UNION SELECT pa.volume_id, pa.logical_path FROM pending_applies AS pa WHERE 1" +
           Filter("pa.volume_id", "pa.logical_path") + "\n";
    out += "UNION SELECT pm.volume_id, pm.logical_path FROM pending_move_sources AS pm WHERE 1" +
           Filter("pm.volume_id", "pm.logical_path") + "\n";
    out +=
        "UNION SELECT ps.volume_id, ps.logical_path_hint FROM pending_scans AS ps WHERE ps.logical_path_hint IS "
        "NOT NULL" +
        Filter("ps.volume_id", "ps.logical_path_hint") + "\n";
    // Pending scans that cover more than their hint path, one row per hint
    // and depth with its latest sighting: the recursive ones, and a plain
    // scan of the volume root, which covers the paths directly under it.
    out +=
        "), recursive_scans(volume_id, hint, deep, seen) AS MATERIALIZED (\n"
        "SELECT ps.volume_id, ps.logical_path_hint, ps.recursive != 0, MAX(ps.last_seen_at) FROM pending_scans AS ps "
        "WHERE ps.status = 'pending' AND (ps.recursive != 0 OR ps.logical_path_hint = '') AND "
        "ps.logical_path_hint IS NOT NULL" +
        vol_ps + " GROUP BY ps.volume_id, ps.logical_path_hint, ps.recursive != 0\n";
    // Live index rows that such a scan covers: under an empty hint all of
    // the volume (a plain scan: the paths without a slash), else the hint
    // and the paths below it.
    out +=
        "), covered(volume_id, logical_path, seen) AS MATERIALIZED (\n"
        "SELECT volume_id, logical_path, MAX(seen) FROM (\n"
        "SELECT fw.volume_id, fw.logical_path, rs.seen FROM recursive_scans AS rs JOIN file_index AS fw ON " +
        PassVolume(true, "fw") + " = rs.volume_id WHERE rs.hint = '' AND (rs.deep OR instr(fw.logical_path, '/') = 0) AND " +
        Live("fw") + Filter(PassVolume(true, "fw"), "fw.logical_path") +
        "\n"
        "UNION ALL SELECT fi.volume_id, fi.logical_path, rs.seen FROM recursive_scans AS rs JOIN file_index AS fi ON "
        "fi.volume_id = rs.volume_id AND fi.logical_path >= rs.hint AND fi.logical_path < rs.hint || '0' "
        "WHERE rs.hint != '' AND rs.deep AND orvel_path_scope_match(fi.logical_path, rs.hint, 1, 0) = 1 AND " +
        Live("fi") + Filter("fi.volume_id", "fi.logical_path") +
        "\n"
        ") GROUP BY volume_id, logical_path\n";
    // Every source row of the queued paths.
    out += "), sources AS (\n";
    // 1 live index rows
    out += "SELECT fi.volume_id, fi.logical_path, fi.local_path, fi.kind, fi.state, fi.updated_at, " + cr +
           " AS cr, 'index' AS source FROM queued AS q JOIN file_index AS fi ON " + same_live("q") + "\n";
    // 2 uploads without a live index row
    out +=
        "UNION ALL SELECT pu.volume_id, pu.logical_path, '', pu.kind, pu.state, pu.updated_at, 1, 'upload' "
        "FROM pending_uploads AS pu WHERE " +
        no_live_index("pu") + Filter("pu.volume_id", "pu.logical_path") + "\n";
    // 3 uploads paired with their index row
    out += "UNION ALL SELECT fi.volume_id, fi.logical_path, fi.local_path, fi.kind, pu.state, pu.updated_at, " + cr +
           ", 'upload' FROM pending_uploads AS pu JOIN file_index AS fi ON " + same_live("pu") + " WHERE 1" +
           Filter("pu.volume_id", "pu.logical_path") + "\n";
    // 4 applies with neither an index row nor an upload
    out +=
        "UNION ALL SELECT pa.volume_id, pa.logical_path, '', pa.kind, pa.state, pa.updated_at, 1, 'apply' "
        "FROM pending_applies AS pa WHERE " +
        no_live_index("pa") + " AND " + no_upload("pa") + Filter("pa.volume_id", "pa.logical_path") + "\n";
    // 5 applies paired with their index row, no upload
    out += "UNION ALL SELECT fi.volume_id, fi.logical_path, fi.local_path, fi.kind, pa.state, pa.updated_at, " + cr +
           ", 'apply' FROM pending_applies AS pa JOIN file_index AS fi ON " + same_live("pa") + " WHERE " +
           no_upload("pa") + Filter("pa.volume_id", "pa.logical_path") + "\n";
    // 6 pending scans over the index rows they cover: a plain scan its hint
    // path, a recursive one (as "covered") its hint and every path below
    out +=
        "UNION ALL SELECT fi.volume_id, fi.logical_path, fi.local_path, fi.kind, 'pending_scan', ps.last_seen_at, "
        "1, 'scan' FROM pending_scans AS ps JOIN file_index AS fi ON fi.volume_id = ps.volume_id AND "
        "fi.logical_path = ps.logical_path_hint AND " +
        Live("fi") +
        " WHERE ps.status = 'pending' AND "
        "ps.recursive = 0 AND ps.logical_path_hint IS NOT NULL" +
        Filter("ps.volume_id", "ps.logical_path_hint") + "\n";
    out +=
        "UNION ALL SELECT fi.volume_id, fi.logical_path, fi.local_path, fi.kind, 'pending_scan', c.seen, 1, 'scan' "
        "FROM queued AS q JOIN covered AS c ON c.volume_id = q.volume_id AND c.logical_path = q.logical_path "
        "JOIN file_index AS fi ON fi.volume_id = c.volume_id AND fi.logical_path = c.logical_path\n";
    // 7 pending scans of paths known nowhere else
    out +=
        "UNION ALL SELECT ps.volume_id, ps.logical_path_hint, '', 'unknown', 'pending_scan', ps.last_seen_at, 1, "
        "'scan' FROM pending_scans AS ps WHERE ps.status = 'pending' AND ps.logical_path_hint IS NOT NULL" +
        Filter("ps.volume_id", "ps.logical_path_hint") +
        " AND NOT EXISTS (SELECT 1 FROM file_index AS fi WHERE fi.volume_id = ps.volume_id "
        "AND fi.logical_path = ps.logical_path_hint AND " +
        Live("fi") +
        ") "
        "AND NOT EXISTS (SELECT 1 FROM pending_uploads AS pu WHERE pu.volume_id = ps.volume_id "
        "AND pu.logical_path = ps.logical_path_hint) "
        "AND NOT EXISTS (SELECT 1 FROM pending_applies AS pa WHERE pa.volume_id = ps.volume_id "
        "AND pa.logical_path = ps.logical_path_hint) "
        "AND NOT EXISTS (SELECT 1 FROM pending_move_sources AS pm WHERE pm.volume_id = ps.volume_id "
        "AND pm.logical_path = ps.logical_path_hint)\n";
    // 8 move sources
    out +=
        "UNION ALL SELECT pm.volume_id, pm.logical_path, pm.local_path, pm.kind, 'pending_move', pm.detected_at, 1, "
        "'move_source' FROM pending_move_sources AS pm WHERE 1" +
        Filter("pm.volume_id", "pm.logical_path") + "\n";
    // 9 failed scans
    out +=
        "UNION ALL SELECT ps.volume_id, ps.logical_path_hint, ps.local_path, 'unknown', 'error', ps.last_seen_at, 1, "
        "'scan' FROM pending_scans AS ps WHERE ps.status = 'error' AND ps.logical_path_hint IS NOT NULL" +
        Filter("ps.volume_id", "ps.logical_path_hint") + "\n";
    // The path's entry is its best row: a conflict first, then by source
    // (scan, move source, upload, apply, index), then the newest.
    out +=
        "), ranked AS (\n"
        "SELECT s.volume_id, s.logical_path, s.local_path, s.kind, s.state, s.updated_at, s.cr, s.source, "
        "ROW_NUMBER() OVER (PARTITION BY s.volume_id, s.logical_path ORDER BY s.cr ASC, "
        "CASE s.source WHEN 'scan' THEN 0 WHEN 'move_source' THEN 1 WHEN 'upload' THEN 2 WHEN 'apply' THEN 3 "
        "ELSE 4 END ASC, s.updated_at DESC) AS row_num FROM sources AS s\n";
    // Entries of the queued paths with their failure flag, and of the
    // covered paths that no queue names: the index row when it is in
    // conflict, else the latest covering scan over it. Materialised, so that
    // a page's cursor condition is not pushed into the sources, where it
    // would make the planner walk the index by path instead of the queues.
    out +=
        "), entries(volume_id, logical_path, local_path, kind, state, updated_at, cr, failed, source) AS MATERIALIZED (\n"
        "SELECT r.volume_id, r.logical_path, r.local_path, r.kind, r.state, r.updated_at, r.cr, "
        "(EXISTS (SELECT 1 FROM pending_uploads AS pu WHERE pu.volume_id = r.volume_id "
        "AND pu.logical_path = r.logical_path AND pu.state IN ('error', 'file_too_large')) "
        "OR EXISTS (SELECT 1 FROM pending_applies AS pa WHERE pa.volume_id = r.volume_id "
        "AND pa.logical_path = r.logical_path AND pa.state = 'error') "
        "OR EXISTS (SELECT 1 FROM pending_scans AS ps WHERE ps.volume_id = r.volume_id "
        "AND ps.logical_path_hint = r.logical_path AND ps.status = 'error')), r.source "
        "FROM ranked AS r WHERE r.row_num = 1\n"
        "UNION ALL SELECT fi.volume_id, fi.logical_path, fi.local_path, fi.kind, CASE WHEN " +
        cr + " = 0 THEN fi.state ELSE 'pending_scan' END, CASE WHEN " + cr +
        " = 0 THEN fi.updated_at ELSE c.seen END, " + cr + ", 0, CASE WHEN " + cr +
        " = 0 THEN 'index' ELSE 'scan' END FROM covered AS c JOIN file_index AS fi ON "
        "fi.volume_id = c.volume_id AND fi.logical_path = c.logical_path "
        "WHERE NOT EXISTS (SELECT 1 FROM queued AS nq WHERE nq.volume_id = c.volume_id AND nq.logical_path = "
        "c.logical_path)\n"
        ")\n";
    return out;
  }

  const SyncStatusFilter& filter_;
  Params params_;
  std::string vol_;
  std::string scope_path_, scope_flags_;  // added when first used
};

}  // namespace

std::string SyncStatusPageSQL(const SyncStatusFilter& filter, const std::optional<SyncStatusCursor>& after) {
  return SyncStatusSQL(filter).Page(after, 50);
}

std::string SyncStatusCountSQL(const SyncStatusFilter& filter) { return SyncStatusSQL(filter).Count(); }

Result<SyncStatusPage> FileIndexDAO::ListAndCountForSyncStatus(const SyncStatusFilter& filter,
                                                               const std::optional<SyncStatusCursor>& after,
                                                               int limit) const {
  base::Time start = clock_->Now();
  if (limit < 1) limit = 50;
  auto run = [&]() -> Result<SyncStatusPage> {
    auto snap = BeginReadOnlySnapshot(*db_);
    if (!snap.ok()) return Errorf("dao: begin sync status read transaction: {}", snap.error());
    const base::Context& ctx = snap->ctx;
    auto norm = [&](const Error& e) { return NormalizeReadSnapshotError(ctx, e); };
    store::Tx& tx = *snap->tx;

    SyncStatusPage out;
    {
      SyncStatusSQL sql(filter);
      std::string text = sql.Page(after, limit);
      auto st = tx.Prepare(ctx, text);
      if (!st.ok()) return Errorf("dao: file_index list for sync status: {}", norm(st.error()));
      if (Error e = sql.params().BindTo(*st)) return Errorf("dao: file_index list for sync status: {}", norm(e));
      while (true) {
        auto row = st->Step();
        if (!row.ok()) return norm(row.error());
        if (!*row) break;
        SyncStatusRow r;
        r.VolumeID = st->Text(0);
        r.LogicalPath = st->Text(1);
        r.LocalPath = st->Text(2);
        r.Kind = st->Text(3);
        r.State = st->Text(4);
        r.UpdatedAt = st->Int64(5);
        r.ConflictRank = st->Int(6);
        r.Failed = st->Bool(7);
        r.Source = st->Text(8);
        out.Rows.push_back(std::move(r));
      }
    }
    {
      SyncStatusSQL sql(filter);
      std::string text = sql.Count();
      auto st = tx.Prepare(ctx, text);
      Error e = st.ok() ? sql.params().BindTo(*st) : st.error();
      if (!e) {
        auto row = st->Step();
        if (!row.ok()) {
          e = row.error();
        } else if (!*row) {
          e = base::NewError("no rows");
        }
      }
      if (e) return Errorf("dao: count sync status: {}", norm(e));
      out.Counts.Conflict = st->Int64(0);
      out.Counts.Failed = st->Int64(1);
      out.Counts.Syncing = st->Int64(2);
      out.Counts.Synced = st->Int64(3);
    }
    if (Error e = tx.Commit()) return Errorf("dao: commit sync status read transaction: {}", norm(e));
    return out;
  };
  auto out = run();
  db_->ObserveSQLite(store::SQLiteOperation::kSyncStatusQuery, start, out.ok() ? Error() : out.error());
  return out;
}

}  // namespace orveldrive::dao
