// The S3 front's request steps over one server's collaborators: routing
// tests, the access guard and the credential step, the error writers and
// the reads. Internal to the component; a Front lives for one call.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include <string>
#include <string_view>

#include "orvel-drive/client/proxy/apiclient/errors.h"
#include "orvel-drive/client/proxy/s3/listing.h"
#include "orvel-drive/client/proxy/s3/server.h"

namespace orveldrive::s3 {

inline constexpr size_t kStatExpansionLimit = 1 << 20;

// Wraps each request's writer: keeps the first status, counts the body
// bytes and carries the request for the error writers.
class LoggingResponseWriter final : public ResponseWriter {
 public:
  LoggingResponseWriter(ResponseWriter& inner, const Request& request) : inner_(inner), request_(request) {}
  ResponseHeader& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    inner_.WriteHeader(status);
  }
  base::Error Write(std::string_view p) override {
    if (status_ == 0) WriteHeader(200);
    base::Error err = inner_.Write(p);
    if (!err) bytes_written_ += static_cast<int64_t>(p.size());
    return err;
  }
  const Request* ErrorRequest() const override { return &request_; }
  // 200 when none was sent.
  int StatusCode() const { return status_ == 0 ? 200 : status_; }
  int64_t BytesWritten() const { return bytes_written_; }

 private:
  ResponseWriter& inner_;
  const Request& request_;
  int status_ = 0;
  int64_t bytes_written_ = 0;
};

// What a copy source or rename target names. Ok false: nothing routable;
// Ok with no runtime: a bucket that is not mounted.
struct CopySourceRef {
  std::string Bucket;
  std::string Key;
  RuntimePtr Runtime;
  bool Ok = false;
};

class Front {
 public:
  explicit Front(const Server& s) : s_(s) {}

  // Mount-root tests; all false without a mount root.
  bool IsAggregateDirectoryRequest(std::string_view key) const;
  bool IsRawAggregateDirectoryRequest(const Request& r) const;
  bool IsPrefixRouteMountRoot(const std::string& bucket, const std::string& key) const;
  std::optional<RoutedKey> RouteAggregatePath(std::string_view full_key) const;
  bool IsSharedAggregateRoute(std::string_view bucket) const;
  bool IsSharedAggregatePath(std::string_view path) const;
  bool IsLocalView() const { return s_.rule_scope_ == 3; }
  // The bucket answers carry: the request's own bucket when it routes,
  // else the storage bucket of the runtime's credential, else the
  // request's bucket (possibly empty).
  std::string BucketNameOf(const Request& r, const RuntimePtr& runtime) const;

  // Error writers.
  void WriteS3Error(ResponseWriter& w, std::string_view resource, const apiclient::S3Error& e) const;
  void WriteRequestS3Error(ResponseWriter& w, const Request& r, const apiclient::S3Error& e) const;
  void WriteErr(ResponseWriter& w, std::string_view resource, const base::Error& err) const;
  static apiclient::S3Error MapRequestError(const base::Error& err);

  // The physical key, or nullopt after the refusal was written.
  std::optional<std::string> GuardAndResolve(ResponseWriter& w, const Request& r,
                                             const volumemanager::VolumeRuntime& rt, std::string_view key,
                                             std::string_view op) const;
  bool CheckCapacity(ResponseWriter& w, const Request& r, int64_t volume_id) const;
  base::Result<transport::Credential> ZorbCred(const Request& r, const volumemanager::VolumeRuntime& rt) const;

  // Reads.
  void HandleHead(ResponseWriter& w, const Request& r, const volumemanager::VolumeRuntime& rt,
                  const std::string& key) const;
  void HandleGet(ResponseWriter& w, const Request& r, const volumemanager::VolumeRuntime& rt,
                 const std::string& key) const;
  bool ServeGitRootDirectoryProbe(ResponseWriter& w, const Request& r, const volumemanager::VolumeRuntime& rt,
                                  const std::string& key) const;
  bool WriteVirtualDirectoryHead(ResponseWriter& w, const Request& r, const std::string& physical,
                                 const transport::Credential& cred) const;
  bool ServeVirtualDirectory(ResponseWriter& w, const Request& r, const std::string& physical,
                             const transport::Credential& cred) const;
  bool RewriteStatExpansion(ResponseWriter& w, const Request& r, transport::GetResult& res,
                            const std::string& physical) const;

  // Listing.
  void HandleList(ResponseWriter& w, const Request& r, RuntimePtr rt) const;
  void WriteAggregateDirectoryList(ResponseWriter& w, const Request& r, const std::string& request_prefix) const;
  ListBucketResult EmptyListBucketResult(const Request& r, std::string bucket, std::string prefix) const;
  void WriteList(ResponseWriter& w, const Request& r, const ListBucketResult& result) const;
  // The bucket of an answer without a volume: the request's, or the
  // storage bucket of any mounted volume.
  std::string ListBucketName(const Request& r) const;

  // Writes.
  CopySourceRef ResolveCopySource(const std::string& normalized) const;
  void HandlePut(ResponseWriter& w, const Request& r, const volumemanager::VolumeRuntime& rt,
                 const std::string& key) const;
  void HandleCopy(ResponseWriter& w, const Request& r, const volumemanager::VolumeRuntime& rt,
                  const std::string& dst_key, const std::string& source) const;
  void HandleDelete(ResponseWriter& w, const Request& r, const volumemanager::VolumeRuntime& rt,
                    const std::string& key) const;
  void HandleSetObjectMeta(ResponseWriter& w, const Request& r, const volumemanager::VolumeRuntime& rt,
                           const std::string& key) const;
  // Multipart uploads.
  void HandleCreateMultipartUpload(ResponseWriter& w, const Request& r, const RuntimePtr& rt,
                                   const std::string& key) const;
  void HandleUploadPart(ResponseWriter& w, const Request& r, const volumemanager::VolumeRuntime& rt,
                        const std::string& key) const;
  void HandleUploadPartCopy(ResponseWriter& w, const Request& r, const volumemanager::VolumeRuntime& rt,
                            const std::string& dst_key, const std::string& source) const;
  void HandleCompleteMultipartUpload(ResponseWriter& w, const Request& r, const RuntimePtr& rt,
                                     const std::string& key) const;
  void HandleAbortMultipartUpload(ResponseWriter& w, const Request& r, const volumemanager::VolumeRuntime& rt,
                                  const std::string& key) const;
  // Rename.
  void HandleRename(ResponseWriter& w, const Request& r, const RuntimePtr& src_rt, const std::string& src_key,
                    const std::string& target) const;

  // The change event of a write, queued when the server has a reporter.
  void Report(const Request& r, apiclient::ChangeEvent event) const;
  std::string Author() const;
  std::string DeviceID() const;

 private:
  std::pair<std::string, bool> ResolveRenameDirectoryMarker(const Request& r, const volumemanager::VolumeRuntime& rt,
                                                            const std::string& src_phys,
                                                            const std::string& src_key) const;
  void RenameSameVolume(ResponseWriter& w, const Request& r, const volumemanager::VolumeRuntime& rt,
                        const std::string& src_phys, const std::string& dst_phys) const;
  void RenameCrossVolume(ResponseWriter& w, const Request& r, const volumemanager::VolumeRuntime& src_rt,
                         const volumemanager::VolumeRuntime& dst_rt, const std::string& src_phys,
                         const std::string& dst_phys) const;
  bool HasVirtualDirectory(const Request& r, const std::string& physical, const transport::Credential& cred) const;

  const Server& s_;
};

// Closes a storage body on every way out of a handler.
struct BodyCloser {
  transport::GetResult& res;
  ~BodyCloser() {
    if (res.Body) (void)res.Body->Close();
  }
};

// Reads an inner body ahead on a task of its own into a few large pieces,
// so that whoever reads this one (a client socket, a storage upload) and
// whatever the inner one reads from overlap. Only that task reads the
// inner body; Close stops it and leaves closing the inner body to its
// owner. One reader at a time.
class ReadAheadBody final : public base::Body {
 public:
  static constexpr size_t kPiece = 512 << 10;
  static constexpr size_t kPieces = 4;

  explicit ReadAheadBody(base::Body& inner);
  ~ReadAheadBody() override;
  ReadAheadBody(const ReadAheadBody&) = delete;
  ReadAheadBody& operator=(const ReadAheadBody&) = delete;
  base::IOResult Read(char* p, size_t len) override;
  base::Error Close() override;

 private:
  struct Piece {
    std::unique_ptr<char[]> data;
    size_t n = 0;
    size_t off = 0;
  };
  void Fill();

  base::Body& inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<char[]>> free_;
  std::deque<Piece> full_;
  bool stop_ = false;
  bool read_done_ = false;
  bool clean_end_ = false;
  base::Error err_;
  std::thread reader_;
};

// The body to hand to a storage upload: read ahead when it is large or of
// unknown length, else body itself (null stays null).
class UploadBody {
 public:
  UploadBody(base::Body* body, int64_t length);
  base::Body* get();

 private:
  base::MemoryBody none_{""};
  base::Body* body_;
  std::optional<ReadAheadBody> ahead_;
};

// Fixed answers.
void WriteMountRootHead(ResponseWriter& w);
void WriteExistingDirectoryHead(ResponseWriter& w, int64_t content_length);
void WriteMountRootStat(ResponseWriter& w, const Request& r);
void WriteBucketProbe(ResponseWriter& w);

// Header and body steps of the reads.
void ForwardZORBHeaders(ResponseWriter& w, const base::Header& storage);
void EnsureContentLength(ResponseWriter& w, int64_t length);
std::map<std::string, std::string> ExtraQuery(const Request& r, std::string_view skip);
base::Error CopyBody(ResponseWriter& w, base::Body& body);

// The answers of the fixed errors.
apiclient::S3Error InvalidArgument(std::string detail);
apiclient::S3Error MethodNotAllowed();
apiclient::S3Error NotImplemented();
apiclient::S3Error InsufficientStorage();
apiclient::S3Error StsUnavailable();

}  // namespace orveldrive::s3
