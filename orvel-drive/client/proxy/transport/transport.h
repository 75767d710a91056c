// The backend proxy's door to object storage: the `Transport` contract that
// the object service, the tree deletes and the S3 front program against,
// the optional capabilities an implementation may add, the records that
// pass through them and the error tests every caller reads a storage
// failure with.
//
// Every operation takes a cancellation context and the short-lived
// credential of the call; a key names an object in the credential's
// bucket. An operation returns its record or an error, never both.
// Capabilities are found at run time through the `As…()` queries, null
// when not offered; a transport offers a capability wholly or not at all.
//
// Implementations are shared by every task of the process and must be safe
// for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_header.h"
#include "base/io.h"
#include "base/result.h"

namespace orveldrive::transport {

using Meta = std::map<std::string, std::string>;

// Passed by value on every call; a transport keeps nothing of it beyond
// the client pool's key, which holds no secret.
struct Credential {
  int64_t VolumeID = 0;        // 0 or less: the call is not tied to a volume
  uint64_t STSGeneration = 0;  // larger: a newer issue; 0 when none
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // empty: a credential without one
  std::string Endpoint;
  std::string Region;
  std::string Bucket;
};

struct PutOptions {
  transport::Meta Meta;
  std::string ContentType;
  std::string IfMatch;  // empty: no condition
  bool ForbidOverwrite = false;
};

struct GetOptions {
  std::string VersionID;  // empty: latest
  std::string Range;      // an HTTP byte-range value; empty: whole object
  std::string IfMatch;
  std::map<std::string, std::string> ExtraQuery;  // sent unchanged
};

struct HeadOptions {
  std::string VersionID;
  std::map<std::string, std::string> ExtraQuery;
};

struct PutResult {
  std::string VersionID;
  std::string ETag;
  int64_t Size = 0;
  std::string RequestID;
  int64_t EventTimeMs = 0;  // 0: no event time
  std::string LastModified;
};

struct GetResult {
  std::unique_ptr<base::Body> Body;  // the caller must close it
  int64_t ContentLength = 0;
  std::string ETag;
  std::string VersionID;
  std::string ContentType;
  std::string LastModified;
  std::string ContentRange;
  std::string RequestID;
  uint64_t HashCrc64ecma = 0;
  std::string StorageClass;
  std::string ObjectType;
  base::Header Header;
};

struct HeadResult {
  int64_t ContentLength = 0;
  std::string ETag;
  std::string VersionID;
  std::string ContentType;
  std::string LastModified;
  int64_t EventTimeMs = 0;
  std::string RequestID;
  uint64_t HashCrc64ecma = 0;
  std::string StorageClass;
  std::string ObjectType;
  transport::Meta Meta;
  base::Header Header;
};

struct ListedObject {
  std::string Key;
  int64_t Size = 0;
  std::string ETag;
  int64_t ModifiedAtMs = 0;
  uint64_t HashCrc64ecma = 0;
  std::string StorageClass;
  std::string ObjectType;
  std::string OwnerID;
  std::string OwnerDisplayName;
  transport::Meta Meta;
};

struct ListResult {
  std::vector<ListedObject> Objects;
  std::vector<std::string> CommonPrefixes;
  std::string NextCursor;
  bool HasMore = false;
};

struct CopyResult {
  std::string VersionID;
  std::string ETag;
  std::string LastModified;
  int64_t EventTimeMs = 0;
  std::string RequestID;
};

struct DeleteObjectResult {
  std::string RequestID;
};

struct SetObjectMetaResult {
  std::string RequestID;
};

struct CreateMultipartUploadResult {
  std::string UploadID;
  std::string RequestID;
  std::string Bucket;
  std::string Key;
};

struct UploadPartResult {
  int PartNumber = 0;
  std::string ETag;
  std::string RequestID;
  uint64_t HashCrc64ecma = 0;
};

struct UploadPartCopyResult {
  int PartNumber = 0;
  std::string ETag;
  std::string LastModified;
  std::string CopySourceVersionID;
  std::string RequestID;
};

// One part named to CompleteMultipartUpload (JSON keys "part_number" and
// "etag").
struct UploadedPart {
  int PartNumber = 0;
  std::string ETag;
};

struct CompleteMultipartUploadResult {
  std::string VersionID;
  std::string ETag;
  std::string RequestID;
  int64_t EventTimeMs = 0;
  std::string Location;
  uint64_t HashCrc64ecma = 0;
};

struct HeadBucketResult {
  std::string RequestID;
  std::string Region;
  base::Header Header;
};

// Delete without condition.
class ObjectDeleter {
 public:
  virtual ~ObjectDeleter() = default;
  virtual base::Result<DeleteObjectResult> DeleteObject(const base::Context& ctx, const Credential& cred,
                                                        const std::string& key) = 0;
};

// The conditional copy and delete a rename is made of. An empty condition
// sends no header.
class ConditionalObjectMover {
 public:
  virtual ~ConditionalObjectMover() = default;
  virtual base::Result<CopyResult> CopyObjectConditional(const base::Context& ctx, const Credential& cred,
                                                         const std::string& src_bucket, const std::string& src_key,
                                                         const std::string& dst_key, const Meta& meta,
                                                         const std::string& src_if_match,
                                                         const std::string& dst_if_match,
                                                         bool dst_must_not_exist) = 0;
  virtual base::Result<DeleteObjectResult> DeleteObjectConditional(const base::Context& ctx, const Credential& cred,
                                                                   const std::string& key,
                                                                   const std::string& if_match) = 0;
};

class UploadPartCopier {
 public:
  virtual ~UploadPartCopier() = default;
  virtual base::Result<UploadPartCopyResult> UploadPartCopy(const base::Context& ctx, const Credential& cred,
                                                            const std::string& src_key, const std::string& dst_key,
                                                            const std::string& upload_id, int part_number,
                                                            const std::string& copy_source_range) = 0;
};

// Deletes one stored version by its id (not the latest one unless named).
class ObjectVersionDeleter {
 public:
  virtual ~ObjectVersionDeleter() = default;
  virtual base::Result<DeleteObjectResult> DeleteObjectVersion(const base::Context& ctx, const Credential& cred,
                                                               const std::string& key,
                                                               const std::string& version_id) = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;

  virtual base::Error AbortMultipartUpload(const base::Context& ctx, const Credential& cred, const std::string& key,
                                           const std::string& upload_id) = 0;
  virtual base::Result<CompleteMultipartUploadResult> CompleteMultipartUpload(
      const base::Context& ctx, const Credential& cred, const std::string& key, const std::string& upload_id,
      const std::vector<UploadedPart>& parts) = 0;
  virtual base::Result<CopyResult> CopyObject(const base::Context& ctx, const Credential& cred,
                                              const std::string& src_key, const std::string& dst_key,
                                              const Meta& meta) = 0;
  virtual base::Result<CreateMultipartUploadResult> CreateMultipartUpload(const base::Context& ctx,
                                                                          const Credential& cred,
                                                                          const std::string& key, const Meta& meta,
                                                                          const std::string& content_type) = 0;
  virtual base::Result<GetResult> GetObject(const base::Context& ctx, const Credential& cred, const std::string& key,
                                            const GetOptions& opts) = 0;
  virtual base::Result<HeadBucketResult> HeadBucket(const base::Context& ctx, const Credential& cred) = 0;
  virtual base::Result<HeadResult> HeadObject(const base::Context& ctx, const Credential& cred,
                                              const std::string& key, const HeadOptions& opts) = 0;
  // limit 0 or less: the SDK's default page size.
  virtual base::Result<ListResult> ListObjectsV2(const base::Context& ctx, const Credential& cred,
                                                 const std::string& prefix, const std::string& delimiter,
                                                 const std::string& cursor, int32_t limit) = 0;
  virtual base::Result<PutResult> PutObject(const base::Context& ctx, const Credential& cred, const std::string& key,
                                            base::Body* body, int64_t size, const PutOptions& opts) = 0;
  virtual base::Result<SetObjectMetaResult> SetObjectMeta(const base::Context& ctx, const Credential& cred,
                                                          const std::string& key, const Meta& meta,
                                                          const std::string& content_type,
                                                          const std::string& cache_control,
                                                          const std::string& content_disposition) = 0;
  virtual base::Result<UploadPartResult> UploadPart(const base::Context& ctx, const Credential& cred,
                                                    const std::string& key, const std::string& upload_id,
                                                    int part_number, base::Body* body, int64_t size) = 0;

  // The optional capabilities; null when not offered. The object returned
  // lives as long as the transport.
  virtual ObjectDeleter* AsObjectDeleter() { return nullptr; }
  virtual ConditionalObjectMover* AsConditionalObjectMover() { return nullptr; }
  virtual UploadPartCopier* AsUploadPartCopier() { return nullptr; }
  virtual ObjectVersionDeleter* AsObjectVersionDeleter() { return nullptr; }
};

// "transport: not found". No transport here returns it; IsNotFound accepts
// it for implementations that do.
extern const base::Error ErrNotFound;
// "transport: endpoint/region/bucket required"
extern const base::Error ErrEndpointRequired;

// An error that carries an HTTP status of its own (the raw-HTTP read error).
class HTTPStatusCoder {
 public:
  virtual ~HTTPStatusCoder() = default;
  virtual int HTTPStatusCode() const = 0;
};

// A HEAD that ran out of its time budget: "transport: HEAD request timed
// out (budget 1m0s)". Wraps base::DeadlineExceeded, so a deadline test
// through the chain matches it.
class HeadTimeoutError final : public base::ErrorNode {
 public:
  explicit HeadTimeoutError(base::Duration budget);
  base::Duration Duration() const { return budget_; }
  bool Timeout() const { return true; }

 private:
  base::Duration budget_;
};
base::Error NewHeadTimeoutError(base::Duration budget);

// The HTTP status a storage error carries; 0 for none and for no error.
int StatusCode(const base::Error& err);
// ErrNotFound in the chain, or status 404.
bool IsNotFound(const base::Error& err);
// Status 412 (a failed if-match condition).
bool IsPreconditionFailed(const base::Error& err);

// Whether err reports a time-out: a network error in its chain that says
// so (a client's time-out, ETIMEDOUT) or the context deadline.
bool ReportsTimeout(const base::Error& err);

// The version rule: a version id that, trimmed of blanks, is "null" in any
// letter case becomes empty; everything else passes unchanged.
std::string CleanVersionID(std::string_view version_id);

}  // namespace orveldrive::transport
