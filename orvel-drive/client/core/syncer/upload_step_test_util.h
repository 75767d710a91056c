// Fixture of the upload step tests: the commit fixture's real ledger and
// volume root, with the whole stage wired around a scripted uploader: path
// locks, an upload limiter, the connectivity tracker, the runtime policy,
// the destructive-event fence, the git exclusion hook and the work
// counters. The file system can run a hook before a chosen stat.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "orvel-drive/client/core/syncer/upload_commit_test_util.h"
#include "orvel-drive/client/core/syncerror/syncerror.h"
#include "testing/fake_uploader/fake_uploader.h"

namespace orveldrive::syncer::testing {

// The counting file system with a hook before every stat (its number from 1).
class HookFS final : public detector::FS {
 public:
  explicit HookFS(std::shared_ptr<CountingFS> inner) : inner_(std::move(inner)) {}
  base::Result<std::string> HashFile(const std::string& abs_path) override { return inner_->HashFile(abs_path); }
  base::Result<detector::StatResult> Stat(const std::string& abs_path) override {
    const int n = ++stats_;
    if (before_stat) before_stat(n);
    return inner_->Stat(abs_path);
  }
  std::function<void(int)> before_stat;

 private:
  std::shared_ptr<CountingFS> inner_;
  std::atomic<int> stats_{0};
};

class StepTest : public CommitTest {
 protected:
  void SetUp() override {
    CommitTest::SetUp();
    Build();
  }

  // (Re)builds the stage; the options below take effect here.
  void Build() {
    counting_ = std::make_shared<fake_uploader::CountingUploadQueue>(queue_);
    hook_fs_ = std::make_shared<HookFS>(fs_);
    UploadAdapterConfig cfg{"v1", "Docs"};
    cfg.Policy = policy_;
    cfg.Limiter = limiter_;
    cfg.BatchMax = batch_max_;
    adapter_ = std::make_unique<UploadAdapter>(std::move(cfg), counting_, db_.get(), uploader_, hook_fs_,
                                               std::make_shared<MapperUploadPaths>(pathmap::NewMapper("v1", root_),
                                                                                   LocalNamesOfTheLedger()),
                                               locker_, history_, clock_);
    adapter_->WithFailures(std::make_shared<LedgerFailureSink>(*db_))
        .WithConnectivity(tracker_)
        .WithSyncWorkMetrics(work_)
        .WithDestructiveEventFence(fence_);
    if (exclude_prefix_) {
      adapter_->WithExcludedPath([p = *exclude_prefix_](std::string_view path) {
        return path == p || path.starts_with(p + "/");
      });
    }
  }

  // Local names as the volume's pipeline keeps them, when keep_local_names_.
  pathmap::LocalNames LocalNamesOfTheLedger() {
    pathmap::LocalNames names;
    if (!keep_local_names_) return names;
    names.recorded = [this](std::string_view logical) -> std::optional<std::string> {
      auto st = db_->ReadSQL().QueryRow("SELECT local_path FROM file_index WHERE volume_id = 'v1' AND logical_path = ?",
                                        {logical});
      if (!st) return std::nullopt;
      return st->Text(0);
    };
    names.exists = [](const std::string& p) {
      return std::filesystem::symlink_status(p).type() != std::filesystem::file_type::not_found;
    };
    return names;
  }

  void SetSizeLimit(int64_t limit) {
    runtimepolicy::Policy p = policy_->Get();
    p.MaxUploadFileSizeBytes = limit;
    policy_->Set(p);
  }
  // The upload's work counters so far.
  syncwork::Work UploadWork() {
    for (const syncwork::Work& w : work_->Cumulative(now()).Works) {
      if (w.Kind == syncwork::Kind::kUpload && w.Source == syncwork::Source::kConsumer) return w;
    }
    return {};
  }
  base::Error RunOne(const model::PendingUpload& u, bool* progressed = nullptr) {
    bool p = false;
    base::Error err = adapter_->UploadOneWithProgress(base::Context::Background(), u, p);
    if (progressed) *progressed = p;
    return err;
  }
  BatchOutcome RunBatch() { return adapter_->RunUploadsWithResult(base::Context::Background()); }
  // An upsert of a new file with the given content, queued.
  model::PendingUpload QueuedFile(const std::string& op_id, const std::string& logical,
                                  const std::string& content = "hello", int64_t created_at = 0) {
    Write(logical, content);
    model::PendingUpload u = FileIntent(op_id, logical);
    if (created_at != 0) u.CreatedAt = created_at;
    return Queue(u);
  }
  model::PendingUpload Intent(const std::string& op_id, const std::string& op, const std::string& kind,
                              const std::string& logical, int64_t created_at = 0) {
    model::PendingUpload u;
    u.OpID = op_id;
    u.ClientOpID = "c-" + op_id;
    u.VolumeID = "v1";
    u.Op = op;
    u.Kind = kind;
    u.LogicalPath = logical;
    u.State = op == "delete" ? "deleted_local" : "dirty";
    u.CreatedAt = created_at != 0 ? created_at : now();
    u.UpdatedAt = now();
    return u;
  }

  std::shared_ptr<fake_uploader::ScriptedUploader> uploader_ = std::make_shared<fake_uploader::ScriptedUploader>();
  std::shared_ptr<fake_uploader::CountingUploadQueue> counting_;
  std::shared_ptr<HookFS> hook_fs_;
  std::shared_ptr<runtimepolicy::Store> policy_ = std::make_shared<runtimepolicy::Store>(clock_);
  std::shared_ptr<ratelimit::Limiter> limiter_ = ratelimit::New(3);
  std::shared_ptr<PathLocker> locker_ = NewPathLocker();
  std::shared_ptr<connectivity::Tracker> tracker_ = std::make_shared<connectivity::Tracker>(syncerror::CodeOf);
  std::shared_ptr<syncwork::Tracker> work_ = std::make_shared<syncwork::Tracker>(clock_);
  std::shared_ptr<DestructiveEventFence> fence_;
  std::optional<std::string> exclude_prefix_;
  int batch_max_ = 0;
  bool keep_local_names_ = false;
};

}  // namespace orveldrive::syncer::testing
