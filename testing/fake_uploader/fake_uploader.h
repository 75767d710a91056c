// Fakes of the volume's uploader for tests of the upload stage and the
// volume runner, and parts of the future local cloud emulator.
//
// ScriptedUploader answers per logical path with a scripted result or
// error (any upload error value, a network failure, a timeout, anything
// else), succeeds with a fresh version otherwise, can hold calls until the
// test releases them and counts calls in flight. RecoveringUploader adds
// the optional receipt recovery. FolderUploader keeps every written
// version as a file under a folder, with the current version per path, so
// a test can compare the ledger with what the remote side holds, also
// across a crash of the writing process. CountingUploadQueue wraps a queue
// that offers every optional capability and counts its listings.
//
// Thread safety: all are safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvel-drive/client/core/syncer/upload.h"

namespace fake_uploader {

using orveldrive::syncer::UploadResult;
using orveldrive::syncer::UploadSpec;

// A failure that the sync error codes classify as "network_unavailable".
base::Error NetworkError();
// A failure with the code "request_timeout".
base::Error TimeoutError();

class ScriptedUploader : public orveldrive::syncer::Uploader {
 public:
  // Calls for path answer err until the script changes.
  void Fail(const std::string& path, base::Error err);
  // Calls for path answer r.
  void Answer(const std::string& path, UploadResult r);
  // Back to the default answer: success with version "v<n>" (n counts all
  // successful answers), the UploadSpec's size and the ETag "etag-<n>".
  void Clear(const std::string& path);
  // While held, calls (for path, or every call when path is empty) wait
  // inside the uploader until Release or their context ends.
  void Hold(const std::string& path = "");
  void Release(const std::string& path = "");
  // fn runs in every call once it is counted in flight (outside the
  // uploader's lock), e.g. to change the local file or read the ledger
  // while the transfer runs.
  void OnCall(std::function<void(const UploadSpec&)> fn);
  // Waits (bounded by limit) until n calls are in flight.
  bool WaitInFlight(int n, std::chrono::milliseconds limit) const;

  int Calls() const;
  int Calls(const std::string& path) const;
  int InFlight() const;
  int MaxInFlight() const;
  // Every spec received, in call order.
  std::vector<UploadSpec> Specs() const;
  // The paths of which two or more calls overlapped in time.
  std::vector<std::string> OverlappedPaths() const;
  void ResetCounts();

  base::Result<UploadResult> Upload(const base::Context& ctx, const UploadSpec& spec) override;

 protected:
  // One answer: waits while held, then the script.
  base::Result<UploadResult> Respond(const base::Context& ctx, const UploadSpec& spec);

 private:
  bool HeldLocked(const std::string& path) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::function<void(const UploadSpec&)> on_call_;
  std::map<std::string, base::Error> errors_;
  std::map<std::string, UploadResult> answers_;
  bool hold_all_ = false;
  std::map<std::string, bool> held_;
  std::map<std::string, int> path_calls_;
  std::map<std::string, int> path_in_flight_;
  std::vector<std::string> overlapped_;
  std::vector<UploadSpec> specs_;
  int calls_ = 0;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  int64_t versions_ = 0;
};

// A scripted uploader that can recover receipts: the same script answers.
class RecoveringUploader final : public ScriptedUploader, public orveldrive::syncer::ReceiptRecoverer {
 public:
  base::Result<UploadResult> RecoverUploadReceipt(const base::Context& ctx, const UploadSpec& spec,
                                                  std::string_view version_id) override;
  // The version ids the recoveries were asked for.
  std::vector<std::string> RecoveredVersions() const;

 private:
  mutable std::mutex rmu_;
  std::vector<std::string> recovered_;
};

// Writes versions into a folder: "<folder>/objects/<n>" holds the content
// of version "v<n>"; "<folder>/current/<hex of the logical path>" names
// the path's current version (or "-" once deleted), replaced atomically.
// ETags are the content's SHA-256.
class FolderUploader final : public orveldrive::syncer::Uploader {
 public:
  explicit FolderUploader(std::string folder);
  base::Result<UploadResult> Upload(const base::Context& ctx, const UploadSpec& spec) override;

  struct Current {
    std::string version;
    std::string content;
  };
  // The path's current version and its content; nullopt when none or deleted.
  std::optional<Current> CurrentOf(const std::string& logical_path) const;

 private:
  base::Result<int64_t> NextVersion();
  base::Error SetCurrent(const std::string& logical_path, const std::string& version) const;

  std::string folder_;
  std::mutex mu_;
};

// Forwards everything to a queue that offers every optional capability
// (the ledger's), counting the listings.
class CountingUploadQueue final : public orveldrive::syncer::UploadQueueSource,
                                  public orveldrive::syncer::UploadGetter,
                                  public orveldrive::syncer::UploadDeferrer,
                                  public orveldrive::syncer::UploadExistence,
                                  public orveldrive::syncer::MoveSourceLookup,
                                  public orveldrive::syncer::MoveValidationUpdater,
                                  public orveldrive::syncer::UploadReceiptMarker,
                                  public orveldrive::syncer::TerminalHistoryDiscarder {
 public:
  // Throws std::invalid_argument when inner lacks a capability.
  explicit CountingUploadQueue(std::shared_ptr<orveldrive::syncer::UploadQueueSource> inner);

  int ListDueCalls() const { return list_due_calls_.load(); }

  base::Error Delete(std::string_view op_id) override;
  base::Result<std::vector<orveldrive::model::PendingUpload>> ListDue(std::string_view volume_id, int64_t now_ms,
                                                                       int limit) override;
  base::Error MarkRetry(std::string_view op_id, std::string_view state, int64_t next_retry_at_ms,
                        std::string_view err_msg, int64_t now_ms) override;
  base::Result<bool> UpdateValidation(std::string_view op_id, std::string_view state,
                                      const std::optional<std::string>& local_hash, int64_t size, int64_t mtime_ns,
                                      int64_t now_ms) override;
  base::Result<orveldrive::model::PendingUpload> Get(std::string_view op_id) override;
  base::Error DeferUnchanged(const orveldrive::model::PendingUpload& intent, int64_t next_retry_at) override;
  base::Result<bool> Exists(std::string_view op_id) override;
  base::Result<bool> HasMoveFromAtOrBelow(std::string_view volume_id, std::string_view logical_path) override;
  base::Result<bool> UpdateMoveValidation(std::string_view op_id, const std::optional<std::string>& followup,
                                          const std::optional<std::string>& local_platform_file_id,
                                          const std::optional<std::string>& local_hash, int64_t size,
                                          int64_t mtime_ns, int64_t now_ms) override;
  base::Result<bool> MarkUploadReceiptPending(std::string_view op_id, std::string_view marker,
                                              std::string_view version_id, int64_t now_ms) override;
  base::Result<bool> DiscardWithHistory(std::string_view op_id,
                                        const orveldrive::model::SyncHistory& history) override;

 private:
  std::shared_ptr<orveldrive::syncer::UploadQueueSource> inner_;
  orveldrive::syncer::UploadQueueCaps caps_;
  std::atomic<int> list_due_calls_{0};
};

}  // namespace fake_uploader
