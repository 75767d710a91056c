#include "orvel-drive/client/proxy/transport/observed.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "orvel-drive/client/proxy/metricreporter/span.h"
#include "zorb/errors.h"

namespace orveldrive::transport {

namespace {

using metricreporter::Span;
using metricreporter::ZORBCall;

int64_t TransportMetricsNow() { return base::UnixMillis(base::SystemClock().Now()); }

base::Error ErrOf(const base::Error& err) { return err; }
template <class T>
base::Error ErrOf(const base::Result<T>& r) {
  return r.error();
}

// One storage call's record while the call runs.
struct Call {
  std::shared_ptr<Span> span;
  ZORBCall record;

  void Finish(const base::Error& err, std::optional<int64_t> response_bytes) {
    record.FinishedAtMs = TransportMetricsNow();
    record.Success = !err;
    if (int status = StatusCode(err); status != 0) record.StatusCode = status;
    record.ErrorType = std::string(ErrorClass(err));
    record.ResponseBytes = response_bytes;
    span->AddZORBCall(std::move(record));
  }
};

std::optional<Call> BeginCall(const base::Context& ctx, const Credential& cred, std::string_view name,
                              std::string_view method, std::optional<int64_t> request_bytes) {
  std::shared_ptr<Span> span = metricreporter::SpanFromContext(ctx);
  if (!span) return std::nullopt;
  Call c{std::move(span), {}};
  c.record.InterfaceName = std::string(name);
  c.record.Method = std::string(method);
  c.record.StartedAtMs = TransportMetricsNow();
  if (cred.VolumeID > 0) c.record.VolumeID = cred.VolumeID;
  c.record.RequestBytes = request_bytes;
  return c;
}

// Runs fn as one observed call without response bytes.
template <class Fn>
auto Observe(const base::Context& ctx, const Credential& cred, std::string_view name, std::string_view method,
             std::optional<int64_t> request_bytes, Fn&& fn) -> decltype(fn()) {
  std::optional<Call> call = BeginCall(ctx, cred, name, method, request_bytes);
  if (!call) return fn();
  auto r = fn();
  call->Finish(ErrOf(r), std::nullopt);
  return r;
}

// Counts the bytes read and completes the get's record once: at the end of
// the stream, at a failing read or at Close, whichever comes first.
class ObservedReadCloser final : public base::Body {
 public:
  ObservedReadCloser(std::unique_ptr<base::Body> inner, Call call)
      : inner_(std::move(inner)), call_(std::move(call)) {}

  base::IOResult Read(char* p, size_t len) override {
    base::IOResult r = inner_->Read(p, len);
    int64_t total;
    {
      std::lock_guard lock(mu_);
      bytes_ += static_cast<int64_t>(r.n);
      total = bytes_;
    }
    if (r.err) Finish(total, base::Is(r.err, base::ErrEOF) ? base::Error() : r.err);
    return r;
  }
  base::Error Close() override {
    base::Error err = inner_->Close();
    int64_t total;
    {
      std::lock_guard lock(mu_);
      total = bytes_;
    }
    Finish(total, err);
    return err;
  }
  int64_t Remaining() const override { return inner_->Remaining(); }

 private:
  void Finish(int64_t total, const base::Error& err) {
    if (finished_.exchange(true)) return;
    call_.Finish(err, total);
  }

  std::unique_ptr<base::Body> inner_;
  std::mutex mu_;
  int64_t bytes_ = 0;
  std::atomic<bool> finished_{false};
  Call call_;
};

class ObservedTransport final : public Transport,
                                public ObjectDeleter,
                                public ConditionalObjectMover,
                                public UploadPartCopier,
                                public ObjectVersionDeleter {
 public:
  explicit ObservedTransport(std::shared_ptr<Transport> inner)
      : inner_(std::move(inner)),
        deleter_(inner_->AsObjectDeleter()),
        mover_(inner_->AsConditionalObjectMover()),
        copier_(inner_->AsUploadPartCopier()),
        version_deleter_(inner_->AsObjectVersionDeleter()) {}

  base::Error AbortMultipartUpload(const base::Context& ctx, const Credential& cred, const std::string& key,
                                   const std::string& upload_id) override {
    return Observe(ctx, cred, "abort_multipart_upload", "DELETE", std::nullopt,
                   [&] { return inner_->AbortMultipartUpload(ctx, cred, key, upload_id); });
  }
  base::Result<CompleteMultipartUploadResult> CompleteMultipartUpload(
      const base::Context& ctx, const Credential& cred, const std::string& key, const std::string& upload_id,
      const std::vector<UploadedPart>& parts) override {
    return Observe(ctx, cred, "complete_multipart_upload", "POST", std::nullopt,
                   [&] { return inner_->CompleteMultipartUpload(ctx, cred, key, upload_id, parts); });
  }
  base::Result<CopyResult> CopyObject(const base::Context& ctx, const Credential& cred, const std::string& src_key,
                                      const std::string& dst_key, const Meta& meta) override {
    return Observe(ctx, cred, "copy_object", "PUT", std::nullopt,
                   [&] { return inner_->CopyObject(ctx, cred, src_key, dst_key, meta); });
  }
  base::Result<CreateMultipartUploadResult> CreateMultipartUpload(const base::Context& ctx, const Credential& cred,
                                                                  const std::string& key, const Meta& meta,
                                                                  const std::string& content_type) override {
    return Observe(ctx, cred, "create_multipart_upload", "POST", std::nullopt,
                   [&] { return inner_->CreateMultipartUpload(ctx, cred, key, meta, content_type); });
  }
  base::Result<GetResult> GetObject(const base::Context& ctx, const Credential& cred, const std::string& key,
                                    const GetOptions& opts) override {
    std::optional<Call> call = BeginCall(ctx, cred, "get_object", "GET", std::nullopt);
    if (!call) return inner_->GetObject(ctx, cred, key, opts);
    base::Result<GetResult> r = inner_->GetObject(ctx, cred, key, opts);
    if (!r || !r->Body) {
      call->Finish(ErrOf(r), std::nullopt);
      return r;
    }
    GetResult out = std::move(r).value();
    out.Body = std::make_unique<ObservedReadCloser>(std::move(out.Body), std::move(*call));
    return out;
  }
  base::Result<HeadBucketResult> HeadBucket(const base::Context& ctx, const Credential& cred) override {
    return Observe(ctx, cred, "head_bucket", "HEAD", std::nullopt, [&] { return inner_->HeadBucket(ctx, cred); });
  }
  base::Result<HeadResult> HeadObject(const base::Context& ctx, const Credential& cred, const std::string& key,
                                      const HeadOptions& opts) override {
    std::optional<Call> call = BeginCall(ctx, cred, "head_object", "HEAD", std::nullopt);
    if (!call) return inner_->HeadObject(ctx, cred, key, opts);
    base::Result<HeadResult> r = inner_->HeadObject(ctx, cred, key, opts);
    call->Finish(ErrOf(r), r ? std::optional<int64_t>(r->ContentLength) : std::nullopt);
    return r;
  }
  base::Result<ListResult> ListObjectsV2(const base::Context& ctx, const Credential& cred, const std::string& prefix,
                                         const std::string& delimiter, const std::string& cursor,
                                         int32_t limit) override {
    return Observe(ctx, cred, "list_objects_v2", "GET", std::nullopt,
                   [&] { return inner_->ListObjectsV2(ctx, cred, prefix, delimiter, cursor, limit); });
  }
  base::Result<PutResult> PutObject(const base::Context& ctx, const Credential& cred, const std::string& key,
                                    base::Body* body, int64_t size, const PutOptions& opts) override {
    return Observe(ctx, cred, "put_object", "PUT", size,
                   [&] { return inner_->PutObject(ctx, cred, key, body, size, opts); });
  }
  base::Result<SetObjectMetaResult> SetObjectMeta(const base::Context& ctx, const Credential& cred,
                                                  const std::string& key, const Meta& meta,
                                                  const std::string& content_type, const std::string& cache_control,
                                                  const std::string& content_disposition) override {
    return Observe(ctx, cred, "set_object_meta", "POST", std::nullopt, [&] {
      return inner_->SetObjectMeta(ctx, cred, key, meta, content_type, cache_control, content_disposition);
    });
  }
  base::Result<UploadPartResult> UploadPart(const base::Context& ctx, const Credential& cred, const std::string& key,
                                            const std::string& upload_id, int part_number, base::Body* body,
                                            int64_t size) override {
    return Observe(ctx, cred, "upload_part", "PUT", size,
                   [&] { return inner_->UploadPart(ctx, cred, key, upload_id, part_number, body, size); });
  }

  base::Result<DeleteObjectResult> DeleteObject(const base::Context& ctx, const Credential& cred,
                                                const std::string& key) override {
    return Observe(ctx, cred, "delete_object", "DELETE", std::nullopt,
                   [&] { return deleter_->DeleteObject(ctx, cred, key); });
  }
  base::Result<CopyResult> CopyObjectConditional(const base::Context& ctx, const Credential& cred,
                                                 const std::string& src_bucket, const std::string& src_key,
                                                 const std::string& dst_key, const Meta& meta,
                                                 const std::string& src_if_match, const std::string& dst_if_match,
                                                 bool dst_must_not_exist) override {
    return Observe(ctx, cred, "copy_object", "PUT", std::nullopt, [&] {
      return mover_->CopyObjectConditional(ctx, cred, src_bucket, src_key, dst_key, meta, src_if_match,
                                           dst_if_match, dst_must_not_exist);
    });
  }
  base::Result<DeleteObjectResult> DeleteObjectConditional(const base::Context& ctx, const Credential& cred,
                                                           const std::string& key,
                                                           const std::string& if_match) override {
    return Observe(ctx, cred, "delete_object", "DELETE", std::nullopt,
                   [&] { return mover_->DeleteObjectConditional(ctx, cred, key, if_match); });
  }
  base::Result<UploadPartCopyResult> UploadPartCopy(const base::Context& ctx, const Credential& cred,
                                                    const std::string& src_key, const std::string& dst_key,
                                                    const std::string& upload_id, int part_number,
                                                    const std::string& copy_source_range) override {
    return Observe(ctx, cred, "upload_part_copy", "PUT", std::nullopt, [&] {
      return copier_->UploadPartCopy(ctx, cred, src_key, dst_key, upload_id, part_number, copy_source_range);
    });
  }
  base::Result<DeleteObjectResult> DeleteObjectVersion(const base::Context& ctx, const Credential& cred,
                                                       const std::string& key,
                                                       const std::string& version_id) override {
    return Observe(ctx, cred, "delete_object", "DELETE", std::nullopt,
                   [&] { return version_deleter_->DeleteObjectVersion(ctx, cred, key, version_id); });
  }

  ObjectDeleter* AsObjectDeleter() override { return deleter_ ? this : nullptr; }
  ConditionalObjectMover* AsConditionalObjectMover() override { return mover_ ? this : nullptr; }
  UploadPartCopier* AsUploadPartCopier() override { return copier_ ? this : nullptr; }
  ObjectVersionDeleter* AsObjectVersionDeleter() override { return version_deleter_ ? this : nullptr; }

 private:
  std::shared_ptr<Transport> inner_;
  ObjectDeleter* deleter_;
  ConditionalObjectMover* mover_;
  UploadPartCopier* copier_;
  ObjectVersionDeleter* version_deleter_;
};

}  // namespace

std::string_view ErrorClass(const base::Error& err) {
  if (!err) return "none";
  if (ReportsTimeout(err)) return "timeout";
  switch (StatusCode(err)) {
    case 401:
    case 403:
      return "permission";
    case 404:
      return "not_found";
    case 409:
    case 412:
      return "conflict";
    default:
      return "zorb";
  }
}

std::unique_ptr<Transport> NewObservedTransport(std::shared_ptr<Transport> inner) {
  return std::make_unique<ObservedTransport>(std::move(inner));
}

}  // namespace orveldrive::transport
