// Fixture of the pending scan queue tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "orvel-drive/client/internal/store/dao/dao_test_util.h"
#include "orvel-drive/client/internal/store/dao/pending_scan.h"

namespace orveldrive::dao::testing {

// Replaces the file at path with `bytes` bytes.
inline void WriteFile(const std::string& path, size_t bytes) {
  // An existing file is emptied first, so a smaller size really shrinks it. The stream closes when
  // the function returns, so a following lstat sees the full size.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << std::string(bytes, 'x');
}

class ScanQueueTest : public LedgerTest {
 protected:
  // First and last seen are both set to seen. The hint differs from the logical paths that the
  // tests hand to FailUnchanged, so the overwrite shows. ID, retry count and status keep their
  // defaults.
  static model::PendingScan Scan(const std::string& vol, const std::string& path, const std::string& reason,
                                 int64_t mask, int64_t seen, int64_t after, bool recursive = false) {
    model::PendingScan s;
    s.VolumeID = vol;
    s.LocalPath = path;
    s.LogicalPathHint = "hint" + path;
    s.Recursive = recursive;
    s.EventMask = mask;
    s.Reason = reason;
    s.FirstSeenAt = seen;
    s.LastSeenAt = seen;
    s.ScanAfterAt = after;
    return s;
  }

  // The stored row of id (ID 0 when there is none).
  model::PendingScan Row(int64_t id) {
    auto pool = sql();
    // The order of the columns must match the indices 0 to 14 read below.
    auto st = pool.QueryRow(
        "SELECT id, volume_id, local_path, logical_path_hint, recursive, event_mask, reason, first_seen_at, "
        "last_seen_at, scan_after_at, retry_count, status, lease_owner, lease_until, platform_event_id "
        "FROM pending_scans WHERE id = ?",
        {id});
    model::PendingScan s;
    // Every failure of the query ends here, not only a missing row, so callers see ID 0 in both
    // cases.
    if (!st.ok()) return s;
    s.ID = st->Int64(0);
    s.VolumeID = st->Text(1);
    s.LocalPath = st->Text(2);
    s.LogicalPathHint = st->OptText(3);
    s.Recursive = st->Bool(4);
    s.EventMask = st->Int64(5);
    s.Reason = st->Text(6);
    s.FirstSeenAt = st->Int64(7);
    s.LastSeenAt = st->Int64(8);
    s.ScanAfterAt = st->Int64(9);
    s.RetryCount = st->Int64(10);
    s.Status = st->Text(11);
    s.LeaseOwner = st->OptText(12);
    s.LeaseUntil = st->OptInt64(13);
    s.PlatformEventID = st->OptText(14);
    return s;
  }

  int64_t MustEnqueue(const PendingScanDAO& dao, const model::PendingScan& s) {
    auto id = dao.Enqueue(s);
    EXPECT_TRUE(id.ok()) << id.error().text();
    // EXPECT does not stop the test, so a failed enqueue yields -1, which then fails to match in
    // the caller's checks.
    return id.ok() ? *id : -1;
  }

  int64_t RowCount() {
    auto pool = sql();
    return QueryInt(pool, "SELECT COUNT(*) FROM pending_scans");
  }

  // The per-volume counters disagree with a recount: a description of the
  // first difference, else empty.
  std::string CounterDrift() {
    auto pool = sql();
    // The UNION takes in volumes that have only queue rows or only a counter row, and COALESCE
    // reads a missing counter row as 0. A volume with two pending rows and no counter row is thus
    // reported as 0 against 2.
    auto st = pool.Query(
        "WITH v(volume_id) AS (SELECT volume_id FROM pending_scans UNION SELECT volume_id FROM volume_queue_stats) "
        "SELECT v.volume_id, COALESCE(q.pending_scan_count, 0), COALESCE(q.scan_error_count, 0), "
        "(SELECT COUNT(*) FROM pending_scans p WHERE p.volume_id = v.volume_id AND p.status = 'pending'), "
        "(SELECT COUNT(*) FROM pending_scans p WHERE p.volume_id = v.volume_id AND p.status = 'error') "
        "FROM v LEFT JOIN volume_queue_stats q ON q.volume_id = v.volume_id");
    // A query error comes back as text, so it fails a comparison with the empty string just as a
    // difference does.
    if (!st.ok()) return st.error().text();
    while (true) {
      auto row = st->Step();
      if (!row.ok()) return row.error().text();
      if (!*row) return "";
      if (st->Int64(1) != st->Int64(3) || st->Int64(2) != st->Int64(4)) {
        return st->Text(0) + ": counters pending=" + std::to_string(st->Int64(1)) +
               " error=" + std::to_string(st->Int64(2)) + ", recount pending=" + std::to_string(st->Int64(3)) +
               " error=" + std::to_string(st->Int64(4));
      }
    }
  }
};

}  // namespace orveldrive::dao::testing
