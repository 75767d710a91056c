/*
 * Turns the ledger's state into one log line per pass. Build reads the counts, AnomalyReason gives
 * each volume at most one reason, and volumes with a reason get raw rows from the query table.
 * QueryRows writes each row as finished JSON text, so Marshal only has to join those texts between
 * the keys. Run repeats Log, and Log turns a failed Build into a warning, so a bad read costs one
 * line and not the loop. The row buffer and the column layouts are members reused by successive
 * queries without a lock, so one Logger must not build two snapshots at once.
 */
#include "orvel-drive/client/core/diagnostics/diagnostics.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "base/failpoint.h"
#include "base/json.h"
#include "base/jsontoken.h"
#include "base/task.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/dao/read_snapshot.h"

namespace orveldrive::diagnostics {
namespace {

// The placeholders come in the order QueryRows binds them: volume id, then row limit. An empty
// order drops the ORDER BY, as sync_progress does. The pieces are pasted in as they are, so they
// must be fixed SQL text and not input.
std::string Select(std::string_view columns, std::string_view table, std::string_view order) {
  std::string sql = "SELECT ";
  sql += columns;
  sql += " FROM ";
  sql += table;
  sql += " WHERE volume_id = ?";
  if (!order.empty()) {
    sql += " ORDER BY ";
    sql += order;
  }
  sql += " LIMIT ?";
  return sql;
}

// The names become the keys under sqlite_rows, so renaming one changes the logged line. The sort
// decides which rows survive the limit: queues and findings keep their oldest, the ASC tables,
// while the DESC tables keep the most recently updated.
std::vector<Query> BuildQueries() {
  // failed_scans is written out because it needs a status filter, a named index and a CASE. An
  // error starting with the 19-character marker is cut to 1024 characters; any other text, and
  // NULL too, is replaced by the fixed notice and stays out of the log. INDEXED BY makes SQLite
  // reject the statement when that index is missing, so dropping the index breaks this query
  // instead of slowing it.
  return {
      {"volume_bindings",
       Select("volume_id, volume_name, local_root, enabled, status, volume_prefix_path, rule_version, created_at, "
              "updated_at",
              "volume_bindings", "updated_at DESC")},
      {"volume_root_states",
       Select("volume_id, root_file_id, root_status, error_code, error_message, updated_at", "volume_root_states",
              "updated_at DESC")},
      {"sync_progress",
       Select("volume_id, last_synced_seq, last_pull_at, last_apply_at, need_full_sync, full_sync_requested_at",
              "sync_progress", "")},
      {"pending_scans",
       Select("id, logical_path_hint, recursive, event_mask, reason, first_seen_at, last_seen_at, scan_after_at, "
              "retry_count, status",
              "pending_scans", "first_seen_at ASC")},
      {kFailedScansQuery,
       "SELECT id, recursive, event_mask, first_seen_at, last_seen_at, retry_count, status, "
       "CASE WHEN substr(error, 1, 19) = 'scan_diagnostic_v1 ' THEN substr(error, 1, 1024) "
       "ELSE '[legacy diagnostic unavailable]' END AS error "
       "FROM pending_scans INDEXED BY idx_pending_scans_volume_status_first_seen "
       "WHERE volume_id = ? AND status = 'error' ORDER BY first_seen_at ASC LIMIT ?"},
      {"pending_uploads",
       Select("op_id, client_op_id, op, logical_path, from_logical_path, state, retry_count, error, created_at, "
              "updated_at",
              "pending_uploads", "created_at ASC")},
      {"pending_applies",
       Select("apply_id, seq, op, kind, directory_marker, logical_path, from_logical_path, state, retry_count, "
              "next_retry_at, error, created_at, updated_at",
              "pending_applies", "created_at ASC")},
      {"file_index",
       Select("logical_path, kind, platform_file_id, remote_version_id, state, last_seq, dirty_base_version_id, "
              "delete_base_version_id, conflict_copy_path, updated_at",
              "file_index", "updated_at DESC")},
      {"sync_history",
       Select("task_id, logical_path, op, direction, status, error_code, error_message, started_at, finished_at, "
              "updated_at",
              "sync_history", "updated_at DESC")},
      {"sync_failures",
       Select("task_id, logical_path, op, direction, error_code, error_message, state, first_failed_at, updated_at",
              "sync_failures", "updated_at DESC")},
      {"stuck_changes",
       Select("seq, object_key, event_type, error_code, first_seen_at", "stuck_changes", "first_seen_at ASC")},
      {"audit_findings",
       Select("logical_path, kind, classification, file_index_state, first_seen_at, last_seen_at, last_reason",
              "audit_findings", "first_seen_at ASC")},
  };
}

// Returns the table's own element and not a copy, because Layout works from its address. An
// unknown name is a programming error and throws, unlike ledger failures, which come back as
// base::Error.
const Query& FindQuery(std::string_view name) {
  for (const Query& q : Queries()) {
    if (q.name == name) return q;
  }
  throw std::logic_error("unknown diagnostic query");
}

// Age in whole seconds of an oldest time; 0 when unset or not in the past.
int64_t AgeSeconds(int64_t oldest_ms, int64_t now_ms) {
  if (oldest_ms <= 0 || oldest_ms >= now_ms) return 0;
  // The partial second is dropped: 599,999 ms gives 599, still short of a 600 s threshold.
  return (now_ms - oldest_ms) / 1000;
}

// The line is written as text directly: a snapshot holds up to 48,000
// rows, and a document tree of them costs far more than the reads.
void AppendInt(std::string& out, int64_t v) {
  // The longest value, -9223372036854775808, has 20 characters, so 24 always suffice and ec can
  // stay unread.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// The comma before a key is the caller's job, since only the caller knows whether a member came
// before it.
void AppendKey(std::string& out, std::string_view key) {
  base::jsontoken::AppendString(out, key);
  out += ':';
}

}  // namespace

// Built on first use, which C++ guards against concurrent callers, and not changed afterwards.
// Pointers into it therefore stay valid, which VolumeRows and Layout rely on.
const std::vector<Query>& Queries() {
  static const std::vector<Query> queries = BuildQueries();
  return queries;
}

// Plain strings are escaped here, but rows are appended untouched: they are already JSON objects,
// and escaping them would turn each into a string.
std::string Marshal(const Snapshot& s) {
  std::string out = "{";
  AppendKey(out, "core_version");
  base::jsontoken::AppendString(out, s.CoreVersion);
  out += ',';
  AppendKey(out, "boot_id");
  base::jsontoken::AppendString(out, s.BootID);
  out += ',';
  AppendKey(out, "device_id");
  base::jsontoken::AppendString(out, s.DeviceID);
  // This is a format string, so {{ and }} are literal braces; the {}}} at its end is one
  // placeholder and the brace that closes counts. The leading comma follows device_id.
  out += fmt::format(
      R"(,"generated_at_ms":{},"counts":{{"VolumeCount":{},"PendingScanCount":{},"PendingUploadCount":{},)"
      R"("PendingApplyCount":{},"FileTooLargeCount":{},"ErrorFileCount":{}}})",
      s.GeneratedAtMs, s.Counts.VolumeCount, s.Counts.PendingScanCount, s.Counts.PendingUploadCount,
      s.Counts.PendingApplyCount, s.Counts.FileTooLargeCount, s.Counts.ErrorFileCount);
  // Without abnormal volumes the member is left out, not written as an empty list, so readers must
  // treat it as optional.
  if (!s.AbnormalVolumes.empty()) {
    out += R"(,"abnormal_volumes":[)";
    for (size_t i = 0; i < s.AbnormalVolumes.size(); ++i) {
      const VolumeSnapshot& v = s.AbnormalVolumes[i];
      if (i > 0) out += ',';
      out += '{';
      AppendKey(out, "volume_id");
      base::jsontoken::AppendString(out, v.VolumeID);
      out += ',';
      AppendKey(out, "reason_code");
      base::jsontoken::AppendString(out, v.ReasonCode);
      out += R"(,"sqlite_rows":{)";
      bool first = true;
      for (const auto& [name, rows] : v.SQLiteRows) {  // a std::map: byte order
        if (!first) out += ',';
        // Cleared before the null case can continue, or the next name would lose its comma.
        first = false;
        AppendKey(out, name);
        if (!rows) {
          out += "null";
          continue;
        }
        out += '[';
        for (size_t r = 0; r < rows->size(); ++r) {
          if (r > 0) out += ',';
          out += (*rows)[r];
        }
        out += ']';
      }
      // Closes sqlite_rows and then the volume. This is not a format string, so both braces are
      // written.
      out += "}}";
    }
    out += ']';
  }
  out += '}';
  return out;
}

// The first match wins, so the order of the rules is their priority: a stuck change hides
// everything else, and scan errors show only when nothing else applies. The queue rules test the
// count as well as the age, because with a threshold of 0 an empty queue's age of 0 would pass.
// The result points at a constant or is empty, so it does not depend on the arguments' lifetime.
std::string_view AnomalyReason(const dao::VolumeRuntimeCounts& v, const runtimepolicy::Policy& p, int64_t now_ms) {
  const int64_t backlog = p.UploadApplyBacklogThresholdSeconds;
  if (v.StuckChangeCount > 0) return kReasonPullStuck;
  if (v.ErrorFileCount >= p.ContinuousFailureThreshold) return kReasonContinuousFailure;
  if (v.PendingApplyCount > 0 && AgeSeconds(v.OldestApplyAtMs, now_ms) >= backlog) return kReasonQueueBacklogged;
  if (v.PendingUploadCount > 0 && AgeSeconds(v.OldestUploadAtMs, now_ms) >= backlog) return kReasonQueueBacklogged;
  if (v.PendingScanCount > 0 && AgeSeconds(v.OldestScanAtMs, now_ms) >= p.ScanBacklogThresholdSeconds) {
    return kReasonQueueBacklogged;
  }
  if (v.ScanErrorCount > 0) return kReasonScanFailed;
  return {};
}

// The lower bound matters beyond zero: SQLite reads a negative LIMIT as no limit, so -5 must
// become 1. At the other end 50 becomes 20.
int RowLimit(const runtimepolicy::Policy& p) { return std::clamp<int>(p.DiagnosticSnapshotRowLimit, 1, kMaxRowLimit); }

// db, stats and clock are borrowed and must outlive the logger. A null db or stats is accepted
// here and reported by Build. The layout vectors get one slot per query and are not resized later.
Logger::Logger(store::DB* db, dao::RuntimeStatsDAO* stats, std::string version, std::string boot_id,
               std::string device, base::Clock& clock)
    : db_(db),
      stats_(stats),
      version_(std::move(version)),
      boot_id_(std::move(boot_id)),
      device_(std::move(device)),
      clock_(clock),
      layouts_(Queries().size()),
      layouts_ready_(Queries().size(), false) {
  row_.reserve(512);
}

base::Error Logger::Run(const base::Context& ctx, runtimepolicy::Store* policy) {
  if (policy == nullptr) return base::NewError("runtime snapshot policy store not configured");
  // Subscribed before the first Get, so no change can fall between reading the policy and
  // subscribing to it.
  auto [changed, unsubscribe] = policy->Subscribe();
  while (true) {
    const runtimepolicy::Policy p = policy->Get();
    Log(p);
    // At least one second, so an interval of 0 or less cannot make the loop spin.
    const base::Duration interval = std::chrono::seconds(std::max<int32_t>(p.RuntimeSnapshotIntervalSeconds, 1));
    // A timeout and a policy change both lead to the next pass; only cancellation leaves the loop.
    // The wait starts after Log returns, so the time spent building adds to the period, and a
    // policy change starts a full new interval.
    if (changed.WaitFor(ctx, interval, clock_) == base::WakeSignal::Wake::kCanceled) {
      unsubscribe();
      return ctx.Err();
    }
  }
}

void Logger::Log(const runtimepolicy::Policy& p) {
  base::Result<Snapshot> snap = Build(p);
  if (!snap.ok()) {
    logs::Warnf("[core_runtime_snapshot] build failed core_version={} boot_id={} device_id={} err={}", version_,
                boot_id_, device_, logs::Redact(snap.error().text()));
    return;
  }
  // any_of keeps this to one call however many volumes qualify. Trigger is tested first because
  // calling an empty std::function throws. It runs on the logging thread, before the line is
  // written.
  if (Trigger && std::any_of(snap->AbnormalVolumes.begin(), snap->AbnormalVolumes.end(),
                             [](const VolumeSnapshot& v) { return v.ReasonCode != kReasonScanFailed; })) {
    Trigger();
  }
  // The encoder replaces invalid text rather than failing, so there is no
  // encoding failure to report.
  logs::Infof("[core_runtime_snapshot] {}", logs::Redact(Marshal(*snap)));
}

base::Result<Snapshot> Logger::Build(const runtimepolicy::Policy& p) {
  if (db_ == nullptr || stats_ == nullptr) return base::NewError("runtime snapshot logger not configured");
  BASE_TRY(dao::RuntimeCounts counts, stats_->Counts());
  BASE_TRY(auto per_volume, stats_->VolumeCounts(kMaxVolumes));
  Snapshot s{version_, boot_id_, device_, base::UnixMillis(clock_.Now()), counts, {}};
  // One instant serves the whole snapshot, so all ages are measured against the time printed in
  // the line.
  const int64_t now_ms = s.GeneratedAtMs;
  const int limit = RowLimit(p);
  for (const dao::VolumeRuntimeCounts& v : per_volume.first) {
    const std::string_view reason = AnomalyReason(v, p, now_ms);
    if (reason.empty()) continue;
    VolumeSnapshot vs{v.VolumeID, std::string(reason), {}};
    // A volume with only scan errors costs one query instead of the whole table. The rows are read
    // after the counts and may be gone by then; nullopt keeps the key in the output as null,
    // whereas VolumeRows drops empty results.
    if (reason == kReasonScanFailed) {
      BASE_TRY(Rows rows, QueryRows(FindQuery(kFailedScansQuery), v.VolumeID, limit));
      vs.SQLiteRows[std::string(kFailedScansQuery)] = rows.empty() ? std::nullopt : std::optional<Rows>(rows);
    } else {
      BASE_TRY(vs.SQLiteRows, VolumeRows(v.VolumeID, limit, v.ScanErrorCount > 0));
    }
    s.AbnormalVolumes.push_back(std::move(vs));
  }
  return s;
}

// Runs the queries one after another and gives up at the first error, dropping the rows gathered
// so far. Each query gets a new deadline, so the default 2 s bounds a single read and not the
// volume: 12 slow reads can add up to about 24 s.
base::Result<std::map<std::string, std::optional<Rows>>> Logger::VolumeRows(std::string_view volume_id, int limit,
                                                                            bool with_failed_scans) {
  std::vector<const Query*> queries;
  for (const Query& q : Queries()) {
    if (q.name != kFailedScansQuery || with_failed_scans) queries.push_back(&q);
  }
  // Fixes the order of execution, and so which query's error is reported first. The output needs
  // no sorting, as the map orders itself.
  std::sort(queries.begin(), queries.end(), [](const Query* a, const Query* b) { return a->name < b->name; });
  std::map<std::string, std::optional<Rows>> out;
  for (const Query* q : queries) {
    base::Result<Rows> rows = QueryRows(*q, volume_id, limit);
    if (!rows.ok()) return rows.error();
    if (!rows->empty()) out[std::string(q->name)] = std::move(*rows);
  }
  return out;
}

const Logger::RowLayout& Logger::Layout(const Query& q, const store::Stmt& st) {
  // The slot is q's distance from the start of the table, so q must be an element of Queries(); a
  // copy would give a meaningless index.
  const size_t at = static_cast<size_t>(&q - Queries().data());
  RowLayout& layout = layouts_.at(at);
  const size_t count = static_cast<size_t>(st.ColumnCount());
  // Only the column count is compared, which relies on each query's text staying the same while
  // the process runs.
  if (layouts_ready_.at(at) && layout.size() == count) return layout;
  // Members in byte order of the column names; each key written once.
  std::vector<std::pair<std::string, int>> columns;
  for (int c = 0; c < st.ColumnCount(); ++c) columns.emplace_back(st.ColumnName(c), c);
  std::sort(columns.begin(), columns.end());
  layout.clear();
  // For columns seq, op, kind the layout becomes 2 with {"kind":, then 1 with ,"op":, then 0 with
  // ,"seq":. Writing a row then only alternates key texts and values.
  for (const auto& [name, c] : columns) {
    std::string key = layout.empty() ? "{" : ",";
    AppendKey(key, name);
    layout.emplace_back(c, std::move(key));
  }
  layouts_ready_.at(at) = true;
  return layout;
}

base::Result<Rows> Logger::QueryRows(const Query& q, std::string_view volume_id, int limit) {
  const base::Duration timeout = queryTimeout > base::Duration::zero() ? queryTimeout : kDefaultQueryTimeout;
  // One deadline covers opening the statement and every step. It is declared before st, so the
  // statement is destroyed while the context still exists.
  dao::ReadDeadline deadline(clock_, timeout);
  const base::Context& ctx = deadline.ctx;
  // A failure after the deadline is the deadline's.
  auto failed = [&](const base::Error& err) {
    base::Error ended = ctx.Err();
    return base::Errorf("runtime snapshot {}: {}", q.name, ended ? ended : err);
  };
  // Placed after the deadline has started, so time a test spends in this hook counts against the
  // query.
  ORVEL_FAILPOINT("diagnostics.query");
  base::Result<store::Stmt> st = db_->ReadSQL().Query(ctx, q.sql, {volume_id, limit});
  if (!st.ok()) return failed(st.error());
  const RowLayout& layout = Layout(q, *st);
  Rows rows;
  // A negative limit would turn into a huge size_t; Build itself passes 1 to 20.
  rows.reserve(static_cast<size_t>(std::max(limit, 0)));
  // Each row is written into one buffer that keeps its capacity and then
  // copied out at its exact size: one allocation per row however long it
  // grows, and no slack kept in the snapshot.
  std::string& row = row_;
  while (true) {
    base::Result<bool> more = st->Step();
    if (!more.ok()) return failed(more.error());
    if (!*more) break;
    row.clear();
    for (const auto& [c, key] : layout) {
      row += key;
      // SQLite types values and not columns, so one column can hold an integer in one row and null
      // in the next. The type is asked for every cell.
      switch (st->ColumnType(c)) {
        case store::Stmt::Type::kInteger:
          AppendInt(row, st->Int64(c));
          break;
        case store::Stmt::Type::kFloat:
          row += base::MarshalJSON(base::json(st->Double(c)));  // NaN and infinities as null
          break;
        case store::Stmt::Type::kText:
          base::jsontoken::AppendString(row, st->TextView(c));
          break;
        case store::Stmt::Type::kBlob:
          base::jsontoken::AppendString(row, st->BlobView(c));
          break;
        case store::Stmt::Type::kNull:
          row += "null";
          break;
      }
    }
    // The opening brace is part of the first key text, so a layout without columns has to supply
    // both braces here.
    row += layout.empty() ? "{}" : "}";
    rows.emplace_back(row);
  }
  return rows;
}

void Log(Logger* l, const runtimepolicy::Policy& p) {
  if (l == nullptr) {
    logs::Warnf("[core_runtime_snapshot] logger is nil");
    return;
  }
  l->Log(p);
}

// Passes no clock, so the logger runs on the system clock. Trigger and queryTimeout are left for
// the caller to set before Run.
std::unique_ptr<Logger> NewSnapshotLogger(store::DB* db, dao::RuntimeStatsDAO* stats, std::string version,
                                          std::string boot_id, std::string device) {
  return std::make_unique<Logger>(db, stats, std::move(version), std::move(boot_id), std::move(device));
}

}  // namespace orveldrive::diagnostics
