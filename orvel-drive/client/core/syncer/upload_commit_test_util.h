// Fixture of the commit tests: a real migrated ledger, real files under a
// volume root, and the real file system behind a counting (and, where a
// test asks, failing) wrapper.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel-drive/client/core/detector/osfs.h"
#include "orvel-drive/client/core/pathmap/pathmap.h"
#include "orvel-drive/client/core/syncer/ledger_queue.h"
#include "orvel-drive/client/core/syncer/upload.h"
#include "orvel-drive/client/internal/store/dao/dao_test_util.h"
#include "orvel-drive/client/internal/store/dao/pending_upload.h"

namespace orveldrive::syncer::testing {

// The real file system, counting its probes; a scripted error replaces the
// answer of the next calls while it is set, and a scripted change runs once
// just before the next read of a file.
class CountingFS final : public detector::FS {
 public:
  base::Result<std::string> HashFile(const std::string& abs_path) override {
    ++hashes;
    if (before_hash) std::exchange(before_hash, nullptr)();
    if (hash_error) return hash_error;
    return os_.HashFile(abs_path);
  }
  base::Result<detector::StatResult> Stat(const std::string& abs_path) override {
    ++stats;
    if (stat_error) return stat_error;
    return os_.Stat(abs_path);
  }
  std::atomic<int> stats{0};
  std::atomic<int> hashes{0};
  base::Error stat_error;
  base::Error hash_error;
  std::function<void()> before_hash;

 private:
  detector::OSFS os_;
};

// What a test reads back of one file_index row.
struct FileIndexView {
  std::string state;
  std::optional<std::string> remote_version, remote_etag, dirty_base, delete_base, platform_file_id, local_hash;
  std::optional<int64_t> last_seq, size, mtime_ns;
  int64_t directory_marker = 0;
};

class CommitTest : public dao::testing::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    root_ = dir_.File("root");
    std::filesystem::create_directories(root_);
    queue_ = std::make_shared<LedgerUploadQueue>(*db_);
    history_ = std::make_shared<LedgerHistorySink>(*db_);
    fs_ = std::make_shared<CountingFS>();
    adapter_ = std::make_unique<UploadAdapter>(
        UploadAdapterConfig{"v1", "Docs"}, queue_, db_.get(), std::make_shared<NotReadyUploader>(), fs_,
        std::make_shared<MapperUploadPaths>(pathmap::NewMapper("v1", root_)), nullptr, history_, clock_);
    adapter_->WithFailures(std::make_shared<LedgerFailureSink>(*db_));
  }

  std::string Local(const std::string& logical) const { return root_ + "/" + logical; }
  void Write(const std::string& logical, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(Local(logical)).parent_path());
    std::ofstream(Local(logical), std::ios::binary | std::ios::trunc) << content;
  }
  detector::StatResult StatOf(const std::string& logical) {
    auto st = detector::OSFS().Stat(Local(logical));
    EXPECT_TRUE(st.ok());
    return st.ok() ? *st : detector::StatResult{};
  }
  std::string HashOf(const std::string& logical) {
    auto h = detector::OSFS().HashFile(Local(logical));
    EXPECT_TRUE(h.ok());
    return h.ok() ? *h : std::string();
  }
  // Moves the file's modification time by delta_ns, content unchanged.
  void Touch(const std::string& logical, int64_t delta_ns) {
    auto t = std::filesystem::last_write_time(Local(logical));
    std::filesystem::last_write_time(Local(logical), t + std::chrono::nanoseconds(delta_ns));
  }

  // An upsert of the file as the detector queues it: fingerprint, hash and
  // identity of what is on disk now.
  model::PendingUpload FileIntent(const std::string& op_id, const std::string& logical) {
    detector::StatResult st = StatOf(logical);
    model::PendingUpload u;
    u.OpID = op_id;
    u.ClientOpID = "c-" + op_id;
    u.VolumeID = "v1";
    u.Op = "upsert";
    u.Kind = "file";
    u.LogicalPath = logical;
    u.BaseVersionID = "v1-old";
    u.BaseEtag = "etag-old";
    if (!st.IsDir) u.LocalHash = HashOf(logical);
    u.Size = st.Size;
    u.LocalMtimeNS = st.MtimeNs;
    u.PlatformVolumeID = "pv";
    u.PlatformFileID = st.PlatformFileID;
    u.State = "dirty";
    u.CreatedAt = u.UpdatedAt = now();
    return u;
  }
  // A queued delete of the path, with the path's row.
  model::PendingUpload QueuedDelete(const std::string& logical, const std::string& kind = "file") {
    FileRow(logical, "pf");
    model::PendingUpload u;
    u.OpID = "op1";
    u.ClientOpID = "c-op1";
    u.VolumeID = "v1";
    u.Op = "delete";
    u.Kind = kind;
    u.LogicalPath = logical;
    u.State = "deleted_local";
    u.CreatedAt = u.UpdatedAt = now();
    return Queue(u);
  }
  // The paths the adapter hands to the detector from now on, as (logical,
  // local, whether all below is looked at too).
  using Rescans = std::vector<std::tuple<std::string, std::string, bool>>;
  std::shared_ptr<Rescans> RecordRescans() {
    auto out = std::make_shared<Rescans>();
    adapter_->WithLocalRescan([out](const std::string& logical, const std::string& local, bool below) {
      out->emplace_back(logical, local, below);
    });
    return out;
  }
  // Inserts the intent; the trigger writes its "queued" history.
  model::PendingUpload Queue(const model::PendingUpload& u) {
    {
      auto pool = sql();
      auto st = pool.Prepare(std::string("INSERT INTO pending_uploads(") + dao::kPendingUploadColumns +
                             ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      EXPECT_TRUE(st.ok());
      EXPECT_FALSE(dao::BindPendingUpload(*st, u));
      auto ran = st->Run();
      EXPECT_TRUE(ran.ok()) << ran.error().text();
    }
    auto back = queue_->Get(u.OpID);
    EXPECT_TRUE(back.ok());
    return back.ok() ? *back : u;
  }
  void FileRow(const std::string& logical, const std::optional<std::string>& platform_file_id,
               const std::string& state = "clean", std::optional<int64_t> last_seq = std::nullopt) {
    auto pool = sql();
    dao::testing::MustExec(
        pool,
        "INSERT INTO file_index(volume_id, logical_path, local_path, kind, platform_file_id, remote_version_id, "
        "remote_etag, state, last_seq, conflict_copy_path, updated_at) VALUES ('v1', ?, ?, 'file', ?, 'v1-old', "
        "'etag-old', ?, ?, 'kept-copy', 1)",
        {logical, Local(logical), platform_file_id, state, last_seq});
  }
  std::optional<FileIndexView> Index(const std::string& logical) {
    auto pool = sql();
    auto st = pool.QueryRow(
        "SELECT state, remote_version_id, remote_etag, dirty_base_version_id, delete_base_version_id, "
        "platform_file_id, local_hash, last_seq, size, local_mtime_ns, directory_marker FROM file_index "
        "WHERE volume_id = 'v1' AND logical_path = ?",
        {logical});
    if (!st.ok()) return std::nullopt;
    return FileIndexView{st->Text(0),      st->OptText(1),  st->OptText(2),  st->OptText(3),
                         st->OptText(4),   st->OptText(5),  st->OptText(6),  st->OptInt64(7),
                         st->OptInt64(8),  st->OptInt64(9), st->Int64(10)};
  }
  std::optional<model::PendingUpload> IntentAt(const std::string& logical) {
    auto pool = sql();
    auto st = pool.QueryRow(std::string("SELECT ") + dao::kPendingUploadColumns +
                                " FROM pending_uploads WHERE volume_id = 'v1' AND logical_path = ?",
                            {logical});
    if (!st.ok()) return std::nullopt;
    return dao::ScanPendingUpload(*st);
  }
  int64_t IntentCount() {
    auto pool = sql();
    return dao::testing::QueryInt(pool, "SELECT COUNT(*) FROM pending_uploads");
  }
  // pending/file-too-large/error counters of the volume.
  std::string Stats() {
    auto pool = sql();
    return dao::testing::QueryText(
        pool,
        "SELECT COALESCE((SELECT pending_upload_count || '/' || file_too_large_count || '/' || upload_error_count "
        "FROM volume_queue_stats WHERE volume_id = 'v1'), '0/0/0')");
  }
  // Makes the chosen statement of a commit fail: a trigger raising ABORT.
  void AbortOn(const std::string& when) {
    auto pool = sql();
    dao::testing::MustExec(pool, "CREATE TRIGGER test_abort " + when + " BEGIN SELECT RAISE(ABORT, 'injected'); END");
  }
  // Empties the ledger tables and the volume root between rows.
  void Reset() {
    auto pool = sql();
    dao::testing::MustExec(pool, "DROP TRIGGER IF EXISTS test_abort");
    dao::testing::MustExec(pool, "DELETE FROM pending_uploads");
    dao::testing::MustExec(pool, "DELETE FROM file_index");
    dao::testing::MustExec(pool, "DELETE FROM sync_history");
    dao::testing::MustExec(pool, "DELETE FROM sync_failures");
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    fs_->stats = 0;
    fs_->hashes = 0;
    fs_->hash_error = base::Error();
  }
  // The op id of a newer local intent taking over the row of op_id.
  void TakeOver(const std::string& op_id, const std::string& op = "upsert") {
    auto pool = sql();
    dao::testing::MustExec(pool,
             "UPDATE pending_uploads SET op_id = 'newer', client_op_id = 'c-newer', op = ?, state = ? "
             "WHERE op_id = ?",
             {op, op == "delete" ? "deleted_local" : "dirty", op_id});
  }
  model::PendingUpload MoveIntent(const std::string& op_id) {
    Write("new.txt", "hello");
    const std::string pfid = StatOf("new.txt").PlatformFileID;
    FileRow("old.txt", pfid);
    model::PendingUpload u = FileIntent(op_id, "new.txt");
    u.Op = "move";
    u.FromLogicalPath = "old.txt";
    u.LocalPlatformFileID = pfid;
    return u;
  }
  int64_t now() const { return base::UnixMillis(clock_.Now()); }

  std::string root_;
  std::shared_ptr<LedgerUploadQueue> queue_;
  std::shared_ptr<LedgerHistorySink> history_;
  std::shared_ptr<CountingFS> fs_;
  std::unique_ptr<UploadAdapter> adapter_;
};

}  // namespace orveldrive::syncer::testing
