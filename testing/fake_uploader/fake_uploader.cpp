/*
 * Answers upload calls in tests, either from a script kept in memory or by writing versions to a
 * folder, and passes queue calls through while counting listings. In the scripted uploader both
 * entry points end in Respond, which books the call in, runs the hook, waits while held, picks an
 * answer and books the call out, all on state behind one mutex. The folder uploader keeps its
 * state in files: content goes under objects, and one file per path under current names the
 * version in force. The queue wrapper checks its inner queue once at construction and afterwards
 * only forwards.
 */
#include "testing/fake_uploader/fake_uploader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/crypto.h"
#include "orvel-drive/client/core/syncer/subtree_admission.h"
#include "orvel-drive/client/core/syncerror/syncerror.h"

namespace fake_uploader {

namespace syncer = orveldrive::syncer;

base::Error NetworkError() {
  return orveldrive::syncerror::NewNetOpError("dial", "tcp", "127.0.0.1:9", base::NewError("connection refused"));
}

base::Error TimeoutError() {
  return orveldrive::syncerror::WithCode(base::NewError("upload request timed out"), "request_timeout");
}

// ---- ScriptedUploader ----

void ScriptedUploader::Fail(const std::string& path, base::Error err) {
  std::lock_guard lock(mu_);
  // A path has an error or an answer, not both: each setter erases the other's entry, so the last
  // one called wins although Respond looks at errors_ first.
  answers_.erase(path);
  errors_[path] = std::move(err);
}

void ScriptedUploader::Answer(const std::string& path, UploadResult r) {
  std::lock_guard lock(mu_);
  errors_.erase(path);
  answers_[path] = std::move(r);
}

void ScriptedUploader::Clear(const std::string& path) {
  std::lock_guard lock(mu_);
  errors_.erase(path);
  answers_.erase(path);
}

void ScriptedUploader::Hold(const std::string& path) {
  std::lock_guard lock(mu_);
  if (path.empty()) {
    hold_all_ = true;
  } else {
    held_[path] = true;
  }
}

void ScriptedUploader::Release(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    // An empty path lifts the general hold and every single hold. Releasing one path while the
    // general hold is on lets nothing through, since HeldLocked still sees hold_all_.
    if (path.empty()) {
      hold_all_ = false;
      held_.clear();
    } else {
      held_.erase(path);
    }
  }
  cv_.notify_all();
}

void ScriptedUploader::OnCall(std::function<void(const UploadSpec&)> fn) {
  std::lock_guard lock(mu_);
  on_call_ = std::move(fn);
}

// The caller must hold mu_; the function reads the hold state without locking.
bool ScriptedUploader::HeldLocked(const std::string& path) const { return hold_all_ || held_.contains(path); }

bool ScriptedUploader::WaitInFlight(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return in_flight_ >= n; });
}

int ScriptedUploader::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int ScriptedUploader::Calls(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = path_calls_.find(path);
  return it == path_calls_.end() ? 0 : it->second;
}

int ScriptedUploader::InFlight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

int ScriptedUploader::MaxInFlight() const {
  std::lock_guard lock(mu_);
  return max_in_flight_;
}

std::vector<UploadSpec> ScriptedUploader::Specs() const {
  std::lock_guard lock(mu_);
  return specs_;
}

std::vector<std::string> ScriptedUploader::OverlappedPaths() const {
  std::lock_guard lock(mu_);
  return overlapped_;
}

void ScriptedUploader::ResetCounts() {
  std::lock_guard lock(mu_);
  calls_ = 0;
  // Calls still running will count themselves down later, so in_flight_ and path_in_flight_ stay
  // and the peak restarts from the current number. versions_ stays too, so default versions do not
  // repeat after a reset.
  max_in_flight_ = in_flight_;
  path_calls_.clear();
  specs_.clear();
  overlapped_.clear();
}

base::Result<UploadResult> ScriptedUploader::Upload(const base::Context& ctx, const UploadSpec& spec) {
  return Respond(ctx, spec);
}

base::Result<UploadResult> ScriptedUploader::Respond(const base::Context& ctx, const UploadSpec& spec) {
  std::vector<std::string> paths{spec.LogicalPath};
  // A move occupies two paths, so both are checked for overlap and counted; only LogicalPath picks
  // the script, the hold and the call count.
  if (!spec.FromLogicalPath.empty()) paths.push_back(spec.FromLogicalPath);
  std::unique_lock lock(mu_);
  ++calls_;
  ++path_calls_[spec.LogicalPath];
  specs_.push_back(spec);
  // The check runs before this call adds its own paths, or it would always find itself. A path is
  // recorded once per busy path it overlaps, so overlapped_ can hold repeats.
  for (const auto& [busy, n] : path_in_flight_) {
    if (n == 0) continue;
    for (const std::string& p : paths) {
      if (syncer::PathsOverlap(busy, p)) overlapped_.push_back(p);
    }
  }
  for (const std::string& p : paths) ++path_in_flight_[p];
  ++in_flight_;
  max_in_flight_ = std::max(max_in_flight_, in_flight_);
  cv_.notify_all();
  // The hook is copied under the lock and run without it, so it may itself call this uploader. The
  // script is read only afterwards, so a Fail or Answer made by the hook counts for this very
  // call.
  if (std::function<void(const UploadSpec&)> on_call = on_call_) {
    lock.unlock();
    on_call(spec);
    lock.lock();
  }

  // Waits while held; a context end is noticed within a short poll.
  while (HeldLocked(spec.LogicalPath) && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(20));

  base::Result<UploadResult> answer = UploadResult{};
  // The script is read after the wait, and an ended context wins over it: a call that was held and
  // cancelled gives the context's error even when an answer is set.
  if (ctx.Done()) {
    answer = ctx.Err();
  } else if (auto e = errors_.find(spec.LogicalPath); e != errors_.end()) {
    answer = e->second;
  } else if (auto a = answers_.find(spec.LogicalPath); a != answers_.end()) {
    answer = a->second;
  } else {
    // Only this branch advances versions_, so scripted answers use up no number: after v1 and a
    // scripted error, the next default call gives v2.
    const int64_t n = ++versions_;
    answer = UploadResult{"v" + std::to_string(n), spec.Size, "etag-" + std::to_string(n), 0, 0};
  }
  for (const std::string& p : paths) {
    if (--path_in_flight_[p] == 0) path_in_flight_.erase(p);
  }
  --in_flight_;
  cv_.notify_all();
  return answer;
}

base::Result<UploadResult> RecoveringUploader::RecoverUploadReceipt(const base::Context& ctx, const UploadSpec& spec,
                                                                    std::string_view version_id) {
  {
    std::lock_guard lock(rmu_);
    recovered_.emplace_back(version_id);
  }
  return Respond(ctx, spec);
}

std::vector<std::string> RecoveringUploader::RecoveredVersions() const {
  std::lock_guard lock(rmu_);
  return recovered_;
}

// ---- FolderUploader ----

namespace {

// Turns a logical path into one flat file name, so slashes create no folders: a/b becomes p612f62.
// The leading p gives even an empty path a name. The loop takes unsigned char because a negative
// char would index outside kDigits.
std::string HexName(const std::string& s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "p";
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

base::Result<std::string> ReadNoFollow(const std::string& path) {
  // O_NOFOLLOW makes open fail when the last path component is a symbolic link. Any other open
  // failure, such as a missing file, gets the same error.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return syncer::ErrUploadLocalPathUnsafe;
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return base::NewError("fake upload: read failed");
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

base::Error WriteReplace(const std::string& path, const std::string& data) {
  // The data goes to a neighbour file first and the rename swaps it in, so a reader finds the old
  // content or the new, never a part. Two writers of one path would share the .tmp name, so their
  // calls must not overlap; Upload holds mu_ for this.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out.flush()) return base::NewError("fake upload: write " + tmp);
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return base::NewError("fake upload: rename " + path + ": " + ec.message());
  return {};
}

}  // namespace

FolderUploader::FolderUploader(std::string folder) : folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_ + "/objects");
  std::filesystem::create_directories(folder_ + "/current");
}

base::Error FolderUploader::SetCurrent(const std::string& logical_path, const std::string& version) const {
  return WriteReplace(folder_ + "/current/" + HexName(logical_path), version);
}

std::optional<FolderUploader::Current> FolderUploader::CurrentOf(const std::string& logical_path) const {
  std::ifstream in(folder_ + "/current/" + HexName(logical_path), std::ios::binary);
  if (!in) return std::nullopt;
  std::string version((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Deletion writes a dash instead of removing the file, and it reads as no current version.
  if (version.empty() || version == "-") return std::nullopt;
  std::ifstream obj(folder_ + "/objects/" + version, std::ios::binary);
  if (!obj) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(obj)), std::istreambuf_iterator<char>());
  return Current{version, content};
}

base::Result<UploadResult> FolderUploader::Upload(const base::Context& ctx, const UploadSpec& spec) {
  if (ctx.Done()) return ctx.Err();
  std::lock_guard lock(mu_);
  auto current = CurrentOf(spec.LogicalPath);
  if (spec.Op == "delete") {
    if (!current) return syncer::ErrUploadAlreadyDeleted;
    if (!spec.BaseEtag.empty() && base::Sha256Hex(current->content) != spec.BaseEtag) {
      return syncer::ErrUploadVersionConflict;
    }
    if (base::Error err = SetCurrent(spec.LogicalPath, "-")) return err;
    return UploadResult{};
  }
  if (spec.Op == "move") {
    auto source = CurrentOf(spec.FromLogicalPath);
    if (!source) return syncer::ErrUploadSourceMissing;
    if (spec.TargetMustNotExist && current) return syncer::ErrUploadVersionConflict;
    // The target is set before the source is marked deleted, so a stop between the two leaves both
    // paths naming the version rather than neither. No object is copied.
    if (base::Error err = SetCurrent(spec.LogicalPath, source->version)) return err;
    if (base::Error err = SetCurrent(spec.FromLogicalPath, "-")) return err;
    return UploadResult{source->version, static_cast<int64_t>(source->content.size()),
                        base::Sha256Hex(source->content), 0, 0};
  }
  // With TargetMustNotExist any current version is a conflict. Otherwise a conflict needs a
  // current version, a BaseEtag and a differing hash; with no current version the BaseEtag is not
  // looked at.
  if (spec.TargetMustNotExist ? current.has_value()
                              : (current && !spec.BaseEtag.empty() &&
                                 base::Sha256Hex(current->content) != spec.BaseEtag)) {
    return syncer::ErrUploadVersionConflict;
  }
  std::string content;
  if (spec.Kind != "directory") {
    auto data = ReadNoFollow(spec.LocalPath);
    if (!data.ok()) return data.error();
    content = std::move(*data);
  }
  auto uuid = base::NewUUIDv4();
  if (!uuid.ok()) return uuid.error();
  const std::string version = "v-" + *uuid;
  // The object is written before the path names it, so CurrentOf does not meet a name whose object
  // is still to come. A failure in between leaves an unnamed object and the old current version.
  if (base::Error err = WriteReplace(folder_ + "/objects/" + version, content)) return err;
  if (base::Error err = SetCurrent(spec.LogicalPath, version)) return err;
  return UploadResult{version, static_cast<int64_t>(content.size()), base::Sha256Hex(content), 0, 0};
}

// ---- CountingUploadQueue ----

CountingUploadQueue::CountingUploadQueue(std::shared_ptr<syncer::UploadQueueSource> inner)
    : inner_(std::move(inner)), caps_(syncer::CapsOf(inner_.get())) {
  // The forwarding methods below use these capabilities without a check, so a missing one must
  // stop construction. inner_ is declared before caps_ and is therefore filled first, which the
  // call to CapsOf needs.
  if (!caps_.get || !caps_.defer || !caps_.exists || !caps_.move_from || !caps_.move_validation || !caps_.receipt ||
      !caps_.discard) {
    throw std::invalid_argument("CountingUploadQueue: the inner queue lacks a capability");
  }
}

base::Error CountingUploadQueue::Delete(std::string_view op_id) { return inner_->Delete(op_id); }
base::Result<std::vector<orveldrive::model::PendingUpload>> CountingUploadQueue::ListDue(std::string_view volume_id,
                                                                                          int64_t now_ms, int limit) {
  // Counted before forwarding, so a listing that fails counts too.
  ++list_due_calls_;
  return inner_->ListDue(volume_id, now_ms, limit);
}
base::Error CountingUploadQueue::MarkRetry(std::string_view op_id, std::string_view state, int64_t next_retry_at_ms,
                                           std::string_view err_msg, int64_t now_ms) {
  return inner_->MarkRetry(op_id, state, next_retry_at_ms, err_msg, now_ms);
}
base::Result<bool> CountingUploadQueue::UpdateValidation(std::string_view op_id, std::string_view state,
                                                         const std::optional<std::string>& local_hash, int64_t size,
                                                         int64_t mtime_ns, int64_t now_ms) {
  return inner_->UpdateValidation(op_id, state, local_hash, size, mtime_ns, now_ms);
}
base::Result<orveldrive::model::PendingUpload> CountingUploadQueue::Get(std::string_view op_id) {
  return caps_.get->Get(op_id);
}
base::Error CountingUploadQueue::DeferUnchanged(const orveldrive::model::PendingUpload& intent,
                                                int64_t next_retry_at) {
  return caps_.defer->DeferUnchanged(intent, next_retry_at);
}
base::Result<bool> CountingUploadQueue::Exists(std::string_view op_id) { return caps_.exists->Exists(op_id); }
base::Result<bool> CountingUploadQueue::HasMoveFromAtOrBelow(std::string_view volume_id,
                                                             std::string_view logical_path) {
  return caps_.move_from->HasMoveFromAtOrBelow(volume_id, logical_path);
}
base::Result<bool> CountingUploadQueue::UpdateMoveValidation(
    std::string_view op_id, const std::optional<std::string>& followup,
    const std::optional<std::string>& local_platform_file_id, const std::optional<std::string>& local_hash,
    int64_t size, int64_t mtime_ns, int64_t now_ms) {
  return caps_.move_validation->UpdateMoveValidation(op_id, followup, local_platform_file_id, local_hash, size,
                                                     mtime_ns, now_ms);
}
base::Result<bool> CountingUploadQueue::MarkUploadReceiptPending(std::string_view op_id, std::string_view marker,
                                                                 std::string_view version_id, int64_t now_ms) {
  return caps_.receipt->MarkUploadReceiptPending(op_id, marker, version_id, now_ms);
}
base::Result<bool> CountingUploadQueue::DiscardWithHistory(std::string_view op_id,
                                                           const orveldrive::model::SyncHistory& history) {
  return caps_.discard->DiscardWithHistory(op_id, history);
}

}  // namespace fake_uploader
