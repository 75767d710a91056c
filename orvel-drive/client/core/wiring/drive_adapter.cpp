#include "orvel-drive/client/core/wiring/drive_adapter.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/crypto.h"
#include "base/failpoint.h"
#include "base/io.h"
#include "base/text.h"
#include "orvel-drive/client/core/syncerror/syncerror.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/proxy/apiclient/errors.h"
#include "orvel-drive/client/proxy/transport/transport.h"
#include "platform/filepath/filepath.h"
#include "platform/fsops/fsops.h"

namespace orveldrive::wiring {

namespace {

using Clock = std::chrono::steady_clock;

// The HTTP status of a failed call: the object service's own answer, or
// the storage's, which a rename passes on as it came (a copy refused on its
// conditions is the storage's 412).
int S3Status(const base::Error& err) {
  if (const auto* s3 = base::As<apiclient::S3ErrorNode>(err)) return s3->s3().HTTPStatus;
  return transport::StatusCode(err);
}

const apiclient::S3Error* S3Of(const base::Error& err) {
  const auto* s3 = base::As<apiclient::S3ErrorNode>(err);
  return s3 ? &s3->s3() : nullptr;
}

bool FacadeNotReady(const base::Error& err) { return base::Is(err, driveapi::ErrNotReady); }

base::Duration Elapsed(Clock::time_point start) {
  return std::chrono::duration_cast<base::Duration>(Clock::now() - start);
}

std::string ElapsedMs(Clock::time_point start) {
  return base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(Clock::now() - start));
}

void Observe(const std::shared_ptr<windowmetrics::Collector>& m, windowmetrics::Operation op,
             const base::Error& err, Clock::time_point start, int64_t bytes) {
  if (!m) return;
  m->Observe(windowmetrics::Target::kProxy, op, windowmetrics::Classify(err), Elapsed(start), bytes);
}

transport::Meta OpMeta(const syncer::UploadSpec& spec) {
  transport::Meta meta;
  if (!spec.ClientOpID.empty()) meta["client-op-id"] = spec.ClientOpID;
  return meta;
}

syncer::UploadResult FromWrite(const std::string& version, int64_t size, const std::string& etag, int64_t event_ms) {
  return {.ZorbVersionID = version, .Size = size, .Hash = etag, .EventTimeMs = event_ms, .Seq = 0};
}

base::Error Unsafe() { return syncer::ErrUploadLocalPathUnsafe; }

// The value of an object's metadata under name (any letter case); nullopt
// when it has none.
std::optional<std::string> StoredMeta(const transport::Meta& meta, std::string_view name) {
  for (const auto& [k, v] : meta) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return std::nullopt;
}

// The "client-op-id" of an object's metadata; nullopt when it has none.
std::optional<std::string> StoredOpID(const transport::Meta& meta) { return StoredMeta(meta, "client-op-id"); }

// Whether the object a guard found is this intent's own earlier write (a
// run that ended between the write and its commit): same op id, an etag.
bool OwnWrite(const api::HeadResponse& head, const syncer::UploadSpec& spec) {
  if (spec.ClientOpID.empty() || base::TrimSpace(head.ETag).empty()) return false;
  auto stored = StoredOpID(head.Meta);
  return stored && *stored == spec.ClientOpID;
}

void LogOwnWriteReplaced(const std::string& bucket, const syncer::UploadSpec& spec, const api::HeadResponse& head) {
  logs::Infof("[wiring] own earlier write holds older content; replacing it bucket={} key={} op={} version={} size={}",
              bucket, spec.LogicalPath, spec.ClientOpID, head.VersionID, head.ContentLength);
}

syncer::UploadResult OwnWriteResult(const std::string& bucket, const syncer::UploadSpec& spec,
                                    const api::HeadResponse& head) {
  logs::Infof("[wiring] upload receipt recovered from own write bucket={} key={} op={} version={}", bucket,
              spec.LogicalPath, spec.ClientOpID, head.VersionID);
  return {.ZorbVersionID = head.VersionID, .Size = head.ContentLength, .Hash = head.ETag, .EventTimeMs = 0, .Seq = 0};
}

// An opened local file with what fstat said of it when it was opened.
struct OpenedFile {
  platform::fsops::Fd fd;
  struct stat st {};
};

base::Result<OpenedFile> CheckRegular(platform::fsops::Fd fd) {
  OpenedFile f{.fd = std::move(fd)};
  if (::fstat(f.fd.get(), &f.st) != 0) {
    return base::Errorf("driveadapter: inspect local file: {}", base::ErrnoError("fstat", errno));
  }
  if (!S_ISREG(f.st.st_mode)) return Unsafe();
  // Opened without blocking (a FIFO must not stall the open); reads block.
  const int fl = ::fcntl(f.fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(f.fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return f;
}

// Whether the opened file still holds what it held when opened: a write
// moves its modification time. The change time would also move when the
// file is only renamed or replaced at its path, which leaves the opened
// version whole.
bool SameVersion(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The body of an upload: the opened file as the version the intent
// validated, exactly its size. The request's length is that size, so a
// file replaced or rewritten between the validation and the end of the
// read would give the store bytes of two versions, or the head of a
// longer file: a content no side wrote. The file must have the intent's
// size when opened, and it must be unchanged (size and modification time)
// once its last byte is read; otherwise that last read fails, the request
// ends short of its length and the store keeps nothing.
class ValidatedFileBody final : public base::Body {
 public:
  ValidatedFileBody(OpenedFile f, int64_t size) : f_(std::move(f)), file_(f_.fd.get(), false), size_(size) {}
  base::IOResult Read(char* p, size_t len) override {
    if (!f_.fd.valid()) return {0, base::ErrClosed};
    if (pos_ >= size_) return {0, base::ErrEOF};
    base::IOResult r = file_.Read(p, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), size_ - pos_)));
    ORVEL_FAILPOINT("driveadapter.upload.chunk_read");
    if (base::Is(r.err, base::ErrEOF)) return {0, Changed()};
    if (r.err) return r;
    pos_ += static_cast<int64_t>(r.n);
    if (pos_ == size_) {
      struct stat now {};
      if (::fstat(f_.fd.get(), &now) != 0) return {0, base::ErrnoError("fstat", errno)};
      if (!SameVersion(f_.st, now)) return {0, Changed()};
    }
    return r;
  }
  base::Error Close() override {
    if (!f_.fd.valid()) return base::ErrClosed;
    (void)file_.Close();
    if (const int e = f_.fd.Close(); e != 0) return base::ErrnoError("close", e);
    return {};
  }
  bool CanSeek() const override { return true; }
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override {
    if (!f_.fd.valid()) return base::ErrClosed;
    const int64_t from = whence == base::Whence::kStart ? 0 : whence == base::Whence::kCurrent ? pos_ : size_;
    const int64_t to = from + offset;
    if (to < 0 || to > size_) return base::NewError("driveadapter: seek outside the upload");
    if (auto at = file_.Seek(to, base::Whence::kStart); !at.ok()) return at.error();
    pos_ = to;
    return to;
  }
  int64_t Remaining() const override { return f_.fd.valid() ? size_ - pos_ : -1; }
  // The store's client leaves it open when it sends it, and seeks it back
  // for a retry; the uploader closes it.
  bool IsFileHandle() const override { return true; }

 private:
  static base::Error Changed() {
    return base::Errorf("driveadapter: local file changed while it was read: {}", syncer::ErrUploadLocalChanged);
  }

  OpenedFile f_;
  base::FileBody file_;  // reads and seeks f_'s descriptor; f_ owns it
  int64_t size_;
  int64_t pos_ = 0;
};

base::Result<std::unique_ptr<base::Body>> ValidatedBody(OpenedFile f, const syncer::UploadSpec& spec) {
  if (f.st.st_size != spec.Size) {
    return base::Errorf("driveadapter: local file has {} bytes, the upload was validated at {}: {}",
                        static_cast<int64_t>(f.st.st_size), spec.Size, syncer::ErrUploadLocalChanged);
  }
  return std::unique_ptr<base::Body>(std::make_unique<ValidatedFileBody>(std::move(f), spec.Size));
}

bool RefusedLink(const base::Error& err) {
  const int e = base::ErrnoOf(err);
  return e == ELOOP || e == ENOTDIR || e == EXDEV;
}

// The upload's local file, opened read-only as a regular file: beneath
// the intent's root when it has one, with no symbolic link followed in any
// component; read as the version of the intent's size (ValidatedFileBody).
base::Result<std::unique_ptr<base::Body>> OpenRegularUploadFile(const syncer::UploadSpec& spec) {
  namespace fsops = platform::fsops;
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  if (!spec.LocalRoot.empty()) {
    auto rel = platform::filepath::Rel(spec.LocalRoot, spec.LocalPath);
    if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../") || rel->starts_with("/")) return Unsafe();
    auto root = fsops::OpenDir(spec.LocalRoot);
    if (!root.ok()) return base::Errorf("driveadapter: open upload root: {}", root.error());
    auto fd = fsops::OpenBeneath(root->get(), *rel, kFlags, 0, fsops::Links::kRefuse);
    if (!fd.ok()) {
      if (RefusedLink(fd.error())) return Unsafe();
      return base::Errorf("driveadapter: open local file: {}", fd.error());
    }
    BASE_TRY(OpenedFile file, CheckRegular(std::move(*fd)));
    return ValidatedBody(std::move(file), spec);
  }
  const int raw = ::open(spec.LocalPath.c_str(), kFlags | O_CLOEXEC);
  if (raw < 0) {
    const int e = errno;
    if (e == ELOOP) return Unsafe();
    return base::Errorf("driveadapter: open local file: {}", base::ErrnoError("open " + spec.LocalPath, e));
  }
  BASE_TRY(OpenedFile file, CheckRegular(fsops::Fd(raw)));
  return ValidatedBody(std::move(file), spec);
}

// Whether this intent's own earlier write holds the content the intent
// uploads now. A run can end between the write and its commit, and the
// file can change before the next run revalidates the intent under the
// same op id; an object of other content is then an older version of the
// file, not the receipt of this upload. The storage's CRC-64 tells contents
// of one length apart (the local file is read for it); without one, the
// length decides.
base::Result<bool> OwnWriteIsCurrent(const api::HeadResponse& head, const syncer::UploadSpec& spec) {
  if (head.ContentLength != spec.Size) return false;
  if (head.HashCrc64ecma == 0) return true;
  BASE_TRY(std::unique_ptr<base::Body> body, OpenRegularUploadFile(spec));
  base::Crc64 crc;
  std::string buf(1 << 16, '\0');
  for (;;) {
    base::IOResult r = body->Read(buf.data(), buf.size());
    crc.Update(std::string_view(buf.data(), r.n));
    if (base::Is(r.err, base::ErrEOF)) break;
    if (r.err) {
      (void)body->Close();
      return base::Errorf("driveadapter: read local file for the own-write check: {}", r.err);
    }
  }
  (void)body->Close();
  return crc.value() == head.HashCrc64ecma;
}

// The fetched body as the download chain reads it. A body is one task's
// at a time, yet the chain closes it from another thread to end a Read
// blocked there: Close first cancels the fetch's own context, which ends
// that Read on the reading thread, and closes the body once no Read runs.
// Closing it under the reader instead would pull its connection away.
class FetchedBody final : public applier::FetchBody {
 public:
  FetchedBody(std::unique_ptr<base::Body> body, base::CancelFunc cancel)
      : body_(std::move(body)), cancel_(std::move(cancel)) {}
  ~FetchedBody() override { Close(); }
  base::IOResult Read(char* p, size_t len) override {
    std::lock_guard lock(mu_);
    if (closed_) return {0, base::ErrClosed};
    return body_->Read(p, len);
  }
  void Close() override {
    cancel_();
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    (void)body_->Close();
  }

 private:
  std::mutex mu_;  // held by a Read for its whole length
  std::unique_ptr<base::Body> body_;
  base::CancelFunc cancel_;
  bool closed_ = false;
};

// Skips "." and "./" silently; nullopt also for unsafe keys, which are
// logged.
std::optional<std::string> NormalizeTreeListKey(const std::string& key, std::string_view warn_prefix,
                                                std::string_view volume) {
  if (key == "." || key == "./") return std::nullopt;
  bool unsafe = key.find('\0') != std::string::npos;
  for (size_t start = 0; !unsafe && start <= key.size();) {
    size_t end = key.find('/', start);
    if (end == std::string::npos) end = key.size();
    std::string_view seg(key.data() + start, end - start);
    if (seg == "." || seg == "..") unsafe = true;
    start = end + 1;
  }
  if (unsafe) {
    logs::Warnf("[wiring] {} volume={} ignored unsafe entry key={}", warn_prefix, volume, base::Quote(key));
    return std::nullopt;
  }
  return key;
}

std::optional<syncer::TreeEntry> ConvertEntry(const api::ObjectEntry& e, std::string_view warn_prefix,
                                              std::string_view volume) {
  auto key = NormalizeTreeListKey(e.Key, warn_prefix, volume);
  if (!key) return std::nullopt;
  if (e.Type == "dir" || key->ends_with('/')) {
    std::string path = *key;
    if (path.ends_with('/')) path.pop_back();
    return syncer::TreeEntry{.LogicalPath = path,
                             .Kind = "directory",
                             .DirectoryMarker = e.DirectoryMarker,
                             .ModifiedAtMs = e.ModifiedAtMs};
  }
  return syncer::TreeEntry{
      .LogicalPath = *key, .Kind = "file", .Size = e.Size, .Etag = e.ETag, .ModifiedAtMs = e.ModifiedAtMs};
}

}  // namespace

std::string NormalizeEtag(std::string_view etag) { return api::NormalizeETag(etag); }

ObjectProbe NewObjectProbe(std::shared_ptr<driveapi::Client> drive, int64_t volume_id) {
  return [drive = std::move(drive), volume_id](const base::Context& ctx,
                                               const std::string& path) -> base::Result<std::optional<std::string>> {
    auto [bucket, found] = drive->BucketForVolume(volume_id);
    if (!found) return applier::ErrDownloaderNotReady;
    auto [hctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
    auto head = drive->Head(hctx, {.Bucket = bucket, .Key = path});
    cancel();
    if (head.ok()) return std::optional<std::string>(path.ends_with('/') ? head->VersionID : head->ETag);
    if (FacadeNotReady(head.error())) return applier::ErrDownloaderNotReady;
    if (S3Status(head.error()) == 404) return std::optional<std::string>();
    return base::Errorf("driveadapter: head {}: {}", base::Quote(path), ClassifyRemoteSyncError(head.error()));
  };
}

base::Error ClassifyRemoteSyncError(const base::Error& err) {
  if (!err) return err;
  auto coded = [&](std::string_view code) { return syncerror::WithCode(err, code); };
  if (base::As<transport::HeadTimeoutError>(err)) return coded(syncerror::kRequestTimeout);
  if (const auto* s3 = S3Of(err)) {
    if (s3->HTTPStatus == 507 || s3->Class == apiclient::kClassCapacity) return coded(syncerror::kCloudStorageFull);
    if (s3->HTTPStatus == 503 || s3->Class == apiclient::kClassTransientUpstream ||
        s3->Class == apiclient::kClassRateLimit) {
      return coded(syncerror::kNetworkUnavailable);
    }
  }
  if (base::As<apiclient::Error>(err)) {
    const auto cls = apiclient::ClassOf(err);
    if (cls == apiclient::kClassCapacity) return coded(syncerror::kCloudStorageFull);
    if (cls == apiclient::kClassRateLimit || cls == apiclient::kClassTransientUpstream) {
      return coded(syncerror::kNetworkUnavailable);
    }
  }
  return err;
}

// ---- Uploader ----

DriveUploader::DriveUploader(std::shared_ptr<driveapi::Client> drive, int64_t volume_id,
                             std::shared_ptr<windowmetrics::Collector> metrics, std::string device_id)
    : drive_(std::move(drive)), volume_id_(volume_id), metrics_(std::move(metrics)), device_id_(std::move(device_id)) {}

bool DriveUploader::OwnEarlierWrite(const api::HeadResponse& head, const syncer::UploadSpec& spec) const {
  if (OwnWrite(head, spec)) return true;
  if (!spec.MayHaveLanded || device_id_.empty() || base::TrimSpace(head.ETag).empty()) return false;
  // Sync writes carry an op id (a rename's copy its own key of it); the
  // "author" names the device that wrote ("device-<id>", or "cloud-<id>"
  // for a cloud device).
  if (!StoredOpID(head.Meta) && !StoredMeta(head.Meta, api::kRenameClientOpIDMeta)) return false;
  const std::optional<std::string> author = StoredMeta(head.Meta, "author");
  return author && (*author == "device-" + device_id_ || *author == "cloud-" + device_id_);
}

base::Result<syncer::UploadResult> DriveUploader::Upload(const base::Context& ctx, const syncer::UploadSpec& spec) {
  const auto start = Clock::now();
  base::Result<syncer::UploadResult> r = syncer::ErrUploaderNotReady;
  if (auto [bucket, found] = drive_->BucketForVolume(volume_id_); found) r = DoUpload(ctx, bucket, spec);
  Observe(metrics_, windowmetrics::Operation::kUpload, r.ok() ? base::Error() : r.error(), start,
          r.ok() ? r->Size : 0);
  return r;
}

base::Result<syncer::UploadResult> DriveUploader::DoUpload(const base::Context& ctx, const std::string& bucket,
                                                           const syncer::UploadSpec& spec) {
  if (spec.Op == "move") return Move(ctx, bucket, spec);
  if (spec.Op == "delete") return Remove(ctx, bucket, spec);
  if (spec.Kind == "directory") {
    if (!spec.BaseEtag.empty()) {
      if (base::Error err = RemoveReplacedFile(ctx, bucket, spec)) return err;
    }
    std::string key = spec.LogicalPath;
    if (key.ends_with('/')) key.pop_back();
    key += "/";
    base::StringBody empty("");
    auto put = drive_->Put(ctx, {.Bucket = bucket, .Key = key, .Body = &empty, .Size = 0, .Meta = OpMeta(spec)});
    if (!put.ok()) {
      if (FacadeNotReady(put.error())) return syncer::ErrUploaderNotReady;
      return ClassifyRemoteSyncError(put.error());
    }
    return FromWrite(put->VersionID, put->Size, put->ETag, put->EventTimeMs);
  }
  return PutFile(ctx, bucket, spec);
}

base::Result<syncer::UploadResult> DriveUploader::Move(const base::Context& ctx, const std::string& bucket,
                                                       const syncer::UploadSpec& spec) {
  auto r = drive_->Rename(ctx, {.Bucket = bucket,
                                .Key = spec.LogicalPath,
                                .SourceBucket = bucket,
                                .SourceKey = spec.FromLogicalPath,
                                .SourceIfMatch = spec.BaseEtag,
                                .TargetIfMatch = spec.TargetBaseEtag,
                                .TargetMustNotExist = spec.TargetMustNotExist,
                                .ClientOpID = spec.ClientOpID,
                                .IsDir = spec.Kind == "directory"});
  if (!r.ok()) {
    if (FacadeNotReady(r.error())) return syncer::ErrUploaderNotReady;
    const int status = S3Status(r.error());
    if (status == 404) return syncer::ErrUploadSourceMissing;
    if (status == 412) return syncer::ErrUploadVersionConflict;
    return ClassifyRemoteSyncError(r.error());
  }
  return FromWrite(r->VersionID, r->Size, r->ETag, r->EventTimeMs);
}

base::Result<syncer::UploadResult> DriveUploader::Remove(const base::Context& ctx, const std::string& bucket,
                                                         const syncer::UploadSpec& spec) {
  auto r = drive_->Delete(ctx, {.Bucket = bucket, .Key = spec.LogicalPath, .IfMatch = spec.BaseEtag});
  if (!r.ok() && S3Status(r.error()) == 412 && spec.MayHaveLanded) {
    // The path changed since the base; a write of this device that an
    // upload cut off before its commit left there is no one else's change,
    // and goes on the condition of its own ETag.
    auto head = drive_->Head(ctx, {.Bucket = bucket, .Key = spec.LogicalPath});
    if (head.ok() && OwnEarlierWrite(*head, spec)) {
      logs::Infof("[wiring] own unrecorded write stands where a delete's base was; deleting it bucket={} key={} "
                  "version={}",
                  bucket, spec.LogicalPath, head->VersionID);
      r = drive_->Delete(ctx, {.Bucket = bucket, .Key = spec.LogicalPath, .IfMatch = head->ETag});
    } else if (!head.ok() && S3Status(head.error()) == 404) {
      return syncer::ErrUploadAlreadyDeleted;
    }
  }
  if (!r.ok()) {
    if (FacadeNotReady(r.error())) return syncer::ErrUploaderNotReady;
    const int status = S3Status(r.error());
    if (status == 404) return syncer::ErrUploadAlreadyDeleted;
    if (status == 412) return syncer::ErrUploadVersionConflict;
    return ClassifyRemoteSyncError(r.error());
  }
  return syncer::UploadResult{};
}

base::Result<syncer::UploadResult> DriveUploader::PutFile(const base::Context& ctx, const std::string& bucket,
                                                          const syncer::UploadSpec& spec) {
  api::PutRequest req{.Bucket = bucket, .Key = spec.LogicalPath, .Size = spec.Size, .Meta = OpMeta(spec)};
  if (spec.TargetMustNotExist) {
    auto head = drive_->Head(ctx, {.Bucket = bucket, .Key = spec.LogicalPath});
    if (head.ok() && OwnEarlierWrite(*head, spec)) {
      BASE_TRY(bool current, OwnWriteIsCurrent(*head, spec));
      if (current) return OwnWriteResult(bucket, spec, *head);
      LogOwnWriteReplaced(bucket, spec, *head);
      req.IfMatch = head->ETag;
    } else if (head.ok()) {
      logs::Warnf("[wiring] create/create conflict: remote object already exists bucket={} key={} etag={} size={}",
                  bucket, spec.LogicalPath, head->ETag, head->ContentLength);
      return base::MakeError<syncer::UploadConflictError>(head->VersionID, head->ETag, head->ContentLength);
    } else {
      if (FacadeNotReady(head.error())) return syncer::ErrUploaderNotReady;
      if (S3Status(head.error()) != 404) {
        return base::Errorf("driveadapter: head {} for create guard: {}", base::Quote(spec.LogicalPath),
                            ClassifyRemoteSyncError(head.error()));
      }
      req.ForbidOverwrite = true;
    }
  } else if (!spec.BaseEtag.empty()) {
    auto head = drive_->Head(ctx, {.Bucket = bucket, .Key = spec.LogicalPath});
    if (!head.ok()) {
      if (FacadeNotReady(head.error())) return syncer::ErrUploaderNotReady;
      if (S3Status(head.error()) != 404) {
        return base::Errorf("driveadapter: head {} for etag guard: {}", base::Quote(spec.LogicalPath),
                            ClassifyRemoteSyncError(head.error()));
      }
      // No file at the path: the base may be a folder that the file
      // replaced locally.
      if (base::Error err = RemoveReplacedFolder(ctx, bucket, spec)) return err;
      req.ForbidOverwrite = true;
    } else if (NormalizeEtag(head->ETag) != NormalizeEtag(spec.BaseEtag)) {
      if (!OwnEarlierWrite(*head, spec)) {
        return base::MakeError<syncer::UploadConflictError>(head->VersionID, head->ETag, head->ContentLength);
      }
      BASE_TRY(bool current, OwnWriteIsCurrent(*head, spec));
      if (current) return OwnWriteResult(bucket, spec, *head);
      LogOwnWriteReplaced(bucket, spec, *head);
      req.IfMatch = head->ETag;
    } else {
      req.IfMatch = head->ETag;
    }
  }
  BASE_TRY(std::unique_ptr<base::Body> body, OpenRegularUploadFile(spec));
  req.Body = body.get();
  auto put = drive_->Put(ctx, req);
  (void)body->Close();
  if (!put.ok()) {
    if (FacadeNotReady(put.error())) return syncer::ErrUploaderNotReady;
    // The write's own condition failed: another writer came between the
    // guard and the write.
    if ((req.ForbidOverwrite || !req.IfMatch.empty()) && S3Status(put.error()) == 412) {
      return syncer::ErrUploadVersionConflict;
    }
    return ClassifyRemoteSyncError(put.error());
  }
  return FromWrite(put->VersionID, put->Size, put->ETag, put->EventTimeMs);
}

base::Error DriveUploader::RemoveReplacedFolder(const base::Context& ctx, const std::string& bucket,
                                                const syncer::UploadSpec& spec) {
  std::string marker_key = spec.LogicalPath;
  if (marker_key.ends_with('/')) marker_key.pop_back();
  marker_key += "/";
  auto marker = drive_->Head(ctx, {.Bucket = bucket, .Key = marker_key});
  if (!marker.ok()) {
    if (FacadeNotReady(marker.error())) return syncer::ErrUploaderNotReady;
    if (S3Status(marker.error()) == 404) {
      return base::Errorf("{}: {}", syncer::ErrUploadVersionConflict, syncer::ErrUploadBaseMissing);
    }
    return base::Errorf("driveadapter: head {} for folder guard: {}", base::Quote(marker_key),
                        ClassifyRemoteSyncError(marker.error()));
  }
  if (NormalizeEtag(marker->ETag) != NormalizeEtag(spec.BaseEtag)) return syncer::ErrUploadVersionConflict;
  logs::Infof("[wiring] a file replaces a folder; removing the folder first bucket={} key={}", bucket,
              spec.LogicalPath);
  return RemoveReplaced(ctx, bucket, spec);
}

base::Error DriveUploader::RemoveReplacedFile(const base::Context& ctx, const std::string& bucket,
                                              const syncer::UploadSpec& spec) {
  std::string key = spec.LogicalPath;
  if (key.ends_with('/')) key.pop_back();
  auto head = drive_->Head(ctx, {.Bucket = bucket, .Key = key});
  if (!head.ok()) {
    if (FacadeNotReady(head.error())) return syncer::ErrUploaderNotReady;
    if (S3Status(head.error()) == 404) return {};  // nothing left to replace
    return base::Errorf("driveadapter: head {} for file guard: {}", base::Quote(key),
                        ClassifyRemoteSyncError(head.error()));
  }
  if (NormalizeEtag(head->ETag) != NormalizeEtag(spec.BaseEtag)) return syncer::ErrUploadVersionConflict;
  logs::Infof("[wiring] a folder replaces a file; removing the file first bucket={} key={}", bucket, key);
  syncer::UploadSpec file = spec;
  file.LogicalPath = key;
  return RemoveReplaced(ctx, bucket, file);
}

base::Error DriveUploader::RemoveReplaced(const base::Context& ctx, const std::string& bucket,
                                          const syncer::UploadSpec& spec) {
  auto del = drive_->Delete(ctx, {.Bucket = bucket, .Key = spec.LogicalPath, .IfMatch = spec.BaseEtag});
  if (del.ok()) return {};
  if (FacadeNotReady(del.error())) return syncer::ErrUploaderNotReady;
  const int status = S3Status(del.error());
  if (status == 404) return {};
  if (status == 412) return syncer::ErrUploadVersionConflict;
  return ClassifyRemoteSyncError(del.error());
}

base::Result<syncer::UploadResult> DriveUploader::RecoverUploadReceipt(const base::Context& ctx,
                                                                       const syncer::UploadSpec& spec,
                                                                       std::string_view version_id) {
  auto [bucket, found] = drive_->BucketForVolume(volume_id_);
  if (!found) return syncer::ErrUploaderNotReady;
  if (spec.ClientOpID.empty()) return syncer::ErrUploadReceiptMissingETag;
  // A folder's write is its marker.
  std::string key = spec.LogicalPath;
  if (spec.Kind == "directory" && !key.ends_with('/')) key += "/";
  auto head = drive_->Head(ctx, {.Bucket = bucket, .Key = key});
  if (!head.ok()) {
    if (FacadeNotReady(head.error())) return syncer::ErrUploaderNotReady;
    if (S3Status(head.error()) == 404) return syncer::ErrUploadVersionConflict;
    return base::Errorf("driveadapter: recover ETag for successful put {}: {}", base::Quote(spec.LogicalPath),
                        ClassifyRemoteSyncError(head.error()));
  }
  // The intent's own write, or, where an earlier attempt of the path may
  // have landed unrecorded under op ids since replaced, a sync write of
  // this device.
  auto stored = StoredOpID(head->Meta);
  const bool own = stored && *stored == spec.ClientOpID;
  if (!own && !(spec.MayHaveLanded && OwnEarlierWrite(*head, spec))) return syncer::ErrUploadVersionConflict;
  if (base::TrimSpace(head->ETag).empty()) return syncer::ErrUploadReceiptMissingETag;
  return FromWrite(std::string(version_id), head->ContentLength, head->ETag, 0);
}

// ---- Fetcher ----

DriveFetcher::DriveFetcher(std::shared_ptr<driveapi::Client> drive, int64_t volume_id,
                           std::shared_ptr<windowmetrics::Collector> metrics)
    : drive_(std::move(drive)), volume_id_(volume_id), metrics_(std::move(metrics)) {}

base::Result<applier::FetchResult> DriveFetcher::Fetch(const base::Context& ctx, const applier::FetchSpec& spec) {
  const auto start = Clock::now();
  auto finish = [&](base::Result<applier::FetchResult> r) {
    Observe(metrics_, windowmetrics::Operation::kDownload, r.ok() ? base::Error() : r.error(), start,
            r.ok() ? std::max<int64_t>(r->Size, 0) : 0);
    return r;
  };
  auto [bucket, found] = drive_->BucketForVolume(volume_id_);
  if (!found) return finish(applier::ErrFetcherNotReady);
  logs::Debugf("[wiring] drive fetch request volume={} bucket={} key={} version={}", spec.VolumeID, bucket,
               spec.LogicalPath, spec.ZorbVersionID);
  // The body's own scope: its Close ends a read in progress through it.
  auto [fetch_ctx, cancel] = base::WithCancel(ctx);
  auto got = drive_->Get(fetch_ctx, {.Bucket = bucket, .Key = spec.LogicalPath, .VersionID = spec.ZorbVersionID});
  if (!got.ok()) {
    cancel();
    if (FacadeNotReady(got.error())) return finish(applier::ErrFetcherNotReady);
    const auto* s3 = S3Of(got.error());
    if (s3 && s3->HTTPStatus == 404 && s3->Code == "NoSuchKey") {
      return finish(base::Errorf("drive fetch bucket={} key={}: {}", base::Quote(bucket),
                                 base::Quote(spec.LogicalPath), applier::ErrObjectNotFound));
    }
    return finish(base::Errorf("drive fetch bucket={} key={} version={}: {}", base::Quote(bucket),
                               base::Quote(spec.LogicalPath), base::Quote(spec.ZorbVersionID),
                               ClassifyRemoteSyncError(got.error())));
  }
  logs::Debugf("[wiring] drive fetch opened volume={} bucket={} key={} version={} content_length={}", spec.VolumeID,
               bucket, spec.LogicalPath, spec.ZorbVersionID, got->ContentLength);
  applier::FetchResult r{.Body = std::make_shared<FetchedBody>(std::move(got->Body), cancel),
                         .Size = got->ContentLength,
                         .ETag = got->ETag,
                         .VersionID = got->VersionID};
  return finish(std::move(r));
}

// ---- Tree listers ----

FlatDriveTreeLister::FlatDriveTreeLister(std::shared_ptr<driveapi::Client> drive, int64_t volume_id,
                                         std::shared_ptr<windowmetrics::Collector> metrics,
                                         base::Duration list_timeout)
    : drive_(std::move(drive)),
      volume_id_(volume_id),
      metrics_(std::move(metrics)),
      list_timeout_(list_timeout > base::Duration::zero() ? list_timeout : kListTimeout) {}

base::Result<syncer::ListEffectiveTreeResult> FlatDriveTreeLister::ListEffectiveTree(
    const base::Context& ctx, const syncer::ListEffectiveTreeInput& in) {
  const auto start = Clock::now();
  auto finish = [&](base::Result<syncer::ListEffectiveTreeResult> r) {
    Observe(metrics_, windowmetrics::Operation::kTreeList, r.ok() ? base::Error() : r.error(), start, 0);
    return r;
  };
  auto [bucket, found] = drive_->BucketForVolume(volume_id_);
  if (!found) return finish(syncer::ErrTreeListerNotReady);
  auto [lctx, cancel] = base::WithTimeout(ctx, list_timeout_);
  auto page = drive_->ListEffectiveTreePage(lctx, {.Bucket = bucket, .Cursor = in.Cursor, .Limit = in.Limit});
  cancel();
  if (!page.ok()) {
    if (FacadeNotReady(page.error())) return finish(syncer::ErrTreeListerNotReady);
    if (base::Is(page.error(), driveapi::ErrFlatTreeListUnsupported)) {
      return finish(syncer::ErrFlatTreeListUnsupported);
    }
    return finish(base::Errorf("flat tree list volume={} cursor={} after={}: {}", in.VolumeID,
                               base::Quote(in.Cursor), ElapsedMs(start), page.error()));
  }
  syncer::ListEffectiveTreeResult out;
  for (const auto& e : page->Entries) {
    if (auto t = ConvertEntry(e, "flat tree list", in.VolumeID)) out.Entries.push_back(std::move(*t));
  }
  out.NextCursor = page->NextCursor;
  out.HasMore = page->HasMore;
  if (out.HasMore && (out.NextCursor.empty() || out.NextCursor == in.Cursor)) {
    return finish(base::Errorf("flat tree list volume={} returned invalid continuation cursor {}", in.VolumeID,
                               base::Quote(out.NextCursor)));
  }
  logs::Debugf("[wiring] flat tree list volume={} cursor={} entries={} has_more={} duration={}", in.VolumeID,
               base::Quote(in.Cursor), out.Entries.size(), out.HasMore, ElapsedMs(start));
  return finish(std::move(out));
}

DriveTreeLister::DriveTreeLister(std::shared_ptr<driveapi::Client> drive, int64_t volume_id,
                                 std::shared_ptr<windowmetrics::Collector> metrics, base::Duration list_timeout)
    : drive_(std::move(drive)),
      volume_id_(volume_id),
      metrics_(std::move(metrics)),
      list_timeout_(list_timeout > base::Duration::zero() ? list_timeout : kListTimeout) {}

base::Result<syncer::ListEffectiveTreeResult> DriveTreeLister::ListEffectiveTree(
    const base::Context& ctx, const syncer::ListEffectiveTreeInput& in) {
  const auto start = Clock::now();
  auto finish = [&](base::Result<syncer::ListEffectiveTreeResult> r) {
    Observe(metrics_, windowmetrics::Operation::kTreeList, r.ok() ? base::Error() : r.error(), start, 0);
    return r;
  };
  auto [bucket, found] = drive_->BucketForVolume(volume_id_);
  if (!found) return finish(syncer::ErrTreeListerNotReady);
  syncer::ListEffectiveTreeResult out;
  std::deque<std::string> queue{in.Cursor};
  std::set<std::string> seen{in.Cursor};
  // Where each directory's entry stands in the result: a directory's own
  // marker is listed under its prefix, after its parent listed it without
  // one, and one entry carries both (a second one would be dropped by the
  // bootstrap as an apply already queued, and the marker with it).
  std::unordered_map<std::string, size_t> dir_at;
  while (!queue.empty()) {
    const std::string prefix = queue.front();
    queue.pop_front();
    std::string cursor;
    for (;;) {
      if (base::Error err = ctx.Err()) return finish(err);
      const auto page_start = Clock::now();
      auto [lctx, cancel] = base::WithTimeout(ctx, list_timeout_);
      auto page = drive_->List(lctx, {.Bucket = bucket, .Prefix = prefix, .Cursor = cursor, .Limit = in.Limit});
      cancel();
      if (!page.ok()) {
        if (FacadeNotReady(page.error())) return finish(syncer::ErrTreeListerNotReady);
        return finish(base::Errorf("tree list volume={} prefix={} cursor={} after={}: {}", in.VolumeID,
                                   base::Quote(prefix), base::Quote(cursor), ElapsedMs(page_start), page.error()));
      }
      logs::Debugf("[wiring] tree list volume={} prefix={} cursor={} entries={} has_more={} duration={}", in.VolumeID,
                   base::Quote(prefix), base::Quote(cursor), page->Entries.size(), page->HasMore,
                   ElapsedMs(page_start));
      for (const auto& e : page->Entries) {
        auto t = ConvertEntry(e, "tree list", in.VolumeID);
        if (!t) continue;
        if (t->Kind == "directory") {
          if (t->LogicalPath.empty()) continue;
          if (seen.insert(e.Key).second) queue.push_back(e.Key);
          auto [at, added] = dir_at.try_emplace(t->LogicalPath, out.Entries.size());
          if (!added) {
            syncer::TreeEntry& kept = out.Entries[at->second];
            if (t->DirectoryMarker && !kept.DirectoryMarker) {
              kept.DirectoryMarker = true;
              kept.ModifiedAtMs = t->ModifiedAtMs;
            }
            continue;
          }
        }
        out.Entries.push_back(std::move(*t));
      }
      if (!page->HasMore) break;
      if (page->NextCursor.empty() || page->NextCursor == cursor) {
        return finish(base::Errorf("tree list volume={} prefix={} returned invalid continuation cursor {}",
                                   in.VolumeID, base::Quote(prefix), base::Quote(page->NextCursor)));
      }
      cursor = page->NextCursor;
    }
  }
  return finish(std::move(out));
}

AdaptiveDriveTreeLister::AdaptiveDriveTreeLister(std::shared_ptr<driveapi::Client> drive, int64_t volume_id,
                                                 std::shared_ptr<runtimepolicy::Store> policy,
                                                 std::shared_ptr<windowmetrics::Collector> metrics)
    : policy_(std::move(policy)), flat_(drive, volume_id, metrics), bfs_(drive, volume_id, metrics) {}

base::Result<syncer::ListEffectiveTreeResult> AdaptiveDriveTreeLister::ListEffectiveTree(
    const base::Context& ctx, const syncer::ListEffectiveTreeInput& in) {
  const runtimepolicy::Policy p = runtimepolicy::Get(policy_.get());
  const bool flat = in.Mode == syncer::TreeListMode::kFlat ||
                    (in.Mode == syncer::TreeListMode::kAdaptive &&
                     (p.ProxyRequestConfig.FlatTreeListEnabled || !in.Cursor.empty()));
  if (!flat) return bfs_.ListEffectiveTree(ctx, in);
  syncer::ListEffectiveTreeInput adjusted = in;
  if (adjusted.Limit <= 0) adjusted.Limit = p.ProxyRequestConfig.TreeListPageSize;
  auto r = flat_.ListEffectiveTree(ctx, adjusted);
  if (r.ok() || !base::Is(r.error(), syncer::ErrFlatTreeListUnsupported) || !in.Cursor.empty()) return r;
  logs::Infof("[wiring] flat tree list unavailable for volume={}; falling back to BFS", in.VolumeID);
  return bfs_.ListEffectiveTree(ctx, adjusted);
}

}  // namespace orveldrive::wiring
