// Shared pieces of the collector, window and runner tests: a real ledger
// with helpers that write queue rows, a coordinator view set by the test,
// and a collector wired to both.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "orvel-drive/client/core/heartbeat/collector.h"
#include "orvel-drive/client/internal/store/test_util.h"

namespace orveldrive::heartbeat::testing {

// A coordinator whose answers are set by the test. The setters are independent: recording a worker
// exit does not change the volume's state, and the enabled count is not derived from the switches.
// The lock lets a test change values while another thread builds a request, and the getters return
// copies taken under it.
class FakeCoordinator final : public CoordinatorView {
 public:
  // The state and the per-volume switch are set together: leaving out the last argument turns the
  // switch on, even for a "paused" volume.
  void Set(const std::string& id, std::string state, bool user_enabled = true) {
    std::lock_guard lock(mu_);
    sync_.States[id] = std::move(state);
    if (user_enabled) sync_.UserEnabled.insert(id);
    else sync_.UserEnabled.erase(id);
  }
  void SetDeviceEnabled(bool on) {
    std::lock_guard lock(mu_);
    sync_.DeviceSyncEnabled = on;
  }
  void SetRoot(std::string status, std::string code = "") {
    std::lock_guard lock(mu_);
    root_ = {std::move(status), std::move(code)};
  }
  void SetExit(const std::string& id, WorkerExit e) {
    std::lock_guard lock(mu_);
    exits_[id] = std::move(e);
  }
  void SetEnabledCount(int64_t n) {
    std::lock_guard lock(mu_);
    enabled_count_ = n;
  }

  SyncState SyncStateSnapshot() const override {
    std::lock_guard lock(mu_);
    return sync_;
  }
  RootStatus SyncRootStatus() const override {
    std::lock_guard lock(mu_);
    return root_;
  }
  std::map<std::string, WorkerExit> WorkerExits() const override {
    std::lock_guard lock(mu_);
    return exits_;
  }
  int64_t EnabledVolumeCount() const override {
    std::lock_guard lock(mu_);
    return enabled_count_;
  }

 private:
  mutable std::mutex mu_;
  // The struct's own default is off, which would make every volume sync_disabled, so the fake
  // starts with the device switch on.
  SyncState sync_{.DeviceSyncEnabled = true};
  RootStatus root_;
  std::map<std::string, WorkerExit> exits_;
  int64_t enabled_count_ = 0;
};

// A ledger whose queue rows the test writes; times are Unix ms.
class Ledger {
 public:
  // A failed open is recorded as a test failure and leaves db() null.
  explicit Ledger(base::Clock* clock) {
    auto db = store::DB::OpenWithOptions(dir_.File("core.db"), store::OpenOptions{1, clock});
    EXPECT_TRUE(db.ok()) << db.error().text();
    if (db.ok()) db_ = std::move(*db);
  }
  store::DB* db() const { return db_.get(); }

  // The binding is written as enabled and active; whether the volume runs or is paused comes from
  // the coordinator, not from here.
  void Volume(const std::string& id) {
    Exec("INSERT INTO volume_bindings(volume_id, volume_name, local_root, enabled, status, created_at, updated_at) "
         "VALUES (?, ?, '/r', 1, 'active', 1, 1)",
         {id, id});
  }
  void Upload(const std::string& id, int64_t created_ms) {
    // The counter is shared by the queue helpers and goes up before use, so repeated calls for one
    // volume give different ids and paths.
    const std::string op = "u" + std::to_string(++seq_);
    Exec("INSERT INTO pending_uploads(op_id, client_op_id, volume_id, op, kind, logical_path, state, retry_count, "
         "created_at, updated_at) VALUES (?, ?, ?, 'create', 'file', ?, 'pending', 0, ?, ?)",
         {op, op, id, op, created_ms, created_ms});
  }
  void Apply(const std::string& id, int64_t created_ms) {
    const std::string a = "a" + std::to_string(++seq_);
    // The counter also fills the seq column, so a later apply has a higher seq, though not always
    // the next one.
    Exec("INSERT INTO pending_applies(apply_id, volume_id, seq, op, kind, logical_path, state, retry_count, "
         "created_at, updated_at) VALUES (?, ?, ?, 'create', 'file', ?, 'pending', 0, ?, ?)",
         {a, id, seq_, a, created_ms, created_ms});
  }
  void Scan(const std::string& id, int64_t first_ms) {
    const std::string p = "/r/s" + std::to_string(++seq_);
    Exec("INSERT INTO pending_scans(volume_id, local_path, reason, status, first_seen_at, last_seen_at, "
         "scan_after_at) VALUES (?, ?, 'fs_event', 'pending', ?, ?, 0)",
         {id, p, first_ms, first_ms});
  }
  // Here the caller picks the seq, since tests check the order and the cut by it.
  void Stuck(const std::string& id, int64_t seq, int64_t first_ms) {
    Exec("INSERT INTO stuck_changes(volume_id, seq, object_key, event_type, error_code, first_seen_at) "
         "VALUES (?, ?, 'k', 1, 'E', ?)",
         {id, seq, first_ms});
  }
  // Sets the count, it does not add to it: calls with 2 and then 5 leave 5, which is 3 new files
  // between two requests. The upsert leaves the other columns of an existing row as they are.
  void ErrorFiles(const std::string& id, int64_t n) {
    Exec("INSERT INTO volume_queue_stats(volume_id, upload_error_count) VALUES (?, ?) "
         "ON CONFLICT(volume_id) DO UPDATE SET upload_error_count = excluded.upload_error_count",
         {id, n});
  }
  // The fixed code E_UP is what the diagnostic's LastFailureCode is compared with.
  void Failure(const std::string& id, int64_t at_ms) {
    const std::string t = "f" + std::to_string(++seq_);
    Exec("INSERT INTO sync_failures(task_id, history_id, volume_id, logical_path, kind, op, direction, source, "
         "error_code, error_message, state, first_failed_at, updated_at) VALUES (?, ?, ?, 'y', 'file', 'create', "
         "'upload', 'local', 'E_UP', 'm', 'retrying', ?, ?)",
         {t, "h" + t, id, at_ms, at_ms});
  }
  void Root(const std::string& id, std::string status, std::string code) {
    Exec("INSERT INTO volume_root_states(volume_id, root_file_id, root_status, error_code, error_message, updated_at) "
         "VALUES (?, 'f', ?, ?, '', 1)",
         {id, status, code});
  }
  void Exec(std::string_view sql, store::Args args = {}) {
    store::Pool pool = db_->SQL();
    store::testutil::MustExec(pool, sql, args);
  }

 private:
  // Declared before the database, so it is destroyed after it and the directory outlives the open
  // file.
  store::testutil::TempDir dir_;
  std::unique_ptr<store::DB> db_;
  int64_t seq_ = 0;
};

// A collector over a ledger, a fake coordinator and default limiters.
struct CollectorRig {
  // Must stay the first member: the ledger, policy, metrics and sync work below are built with it,
  // and members are initialised in the order of declaration.
  base::FakeClock clock{base::FromUnixMillis(1'750'000'000'000)};
  Ledger ledger{&clock};
  FakeCoordinator coord;
  runtimepolicy::Store policy{clock};
  windowmetrics::Collector metrics{clock};
  syncwork::Registry sync_work{clock};
  Limiters limits{ratelimit::New(3), ratelimit::New(3), ratelimit::New(1)};
  // Declared last, so it is destroyed first, while the objects it points to still exist.
  Collector collector;

  CollectorRig() {
    collector.Stats.emplace(ledger.db());
    collector.Stuck.emplace(ledger.db());
    collector.Roots.emplace(ledger.db());
    collector.Coord = &coord;
    // Copies the shared pointers, so the rig and the collector use the same three limiters.
    collector.Limits = limits;
    collector.Policy = &policy;
    collector.Device = "dev-1";
    collector.Version = "1.2.3";
    collector.BootID = "boot-1";
    collector.Started = NowMs() - 1000;
    collector.Metrics = &metrics;
    collector.SyncWorkMetrics = &sync_work;
    collector.SQLite = ledger.db();
    collector.Clock = &clock;
  }
  int64_t NowMs() const { return base::UnixMillis(clock.Now()); }
  // A running, enabled volume.
  void Running(const std::string& id) {
    // A running volume needs both halves: the ledger supplies the row and the coordinator its
    // state. A test that wants a row without a state calls Volume directly.
    ledger.Volume(id);
    coord.Set(id, "running");
  }
};

}  // namespace orveldrive::heartbeat::testing
