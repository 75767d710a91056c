// The raw-HTTP read path: HeadObject and GetObject as plain HTTP requests
// to presigned URLs, every other operation passed to an inner transport
// (the zorb transport). The SDK only signs: a short-lived client per read,
// closed when the read returns; the request, its time-outs and the answer
// go through a plain HTTP client shared by all reads, so no SDK retries,
// no CRC-64 check of whole objects and no metadata decoding apply.
//
// A presigned URL carries its signature and session token in its query:
// no error text of this path holds a URL's query, only method, host and
// path.
//
// Its fields never change after construction; any number of tasks use it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "orvel-drive/client/proxy/transport/transport.h"
#include "orvel-drive/client/proxy/transport/zorb_transport.h"
#include "zorb/request.h"

namespace orveldrive::transport {

class ZorbHTTPError final : public base::ErrorNode, public HTTPStatusCoder {
 public:
  ZorbHTTPError(int status_code, std::string request_id, std::string message);
  int HTTPStatusCode() const override { return status_code_; }
  const std::string& RequestID() const { return request_id_; }
  const std::string& Message() const { return message_; }

 private:
  int status_code_;
  std::string request_id_;
  std::string message_;
};

base::Error NewZorbHTTPError(int status_code, std::string request_id, std::string message);

// The error of an answer with status 400 or above: its first 4096 body
// bytes trimmed, else its status line ("404 Not Found"), as the message.
base::Error ParseHTTPError(zorb::Response& resp);

// A copy of extra with "versionId" set to version_id when that is not empty.
std::map<std::string, std::string> MergeQuery(const std::map<std::string, std::string>& extra,
                                              const std::string& version_id);

struct RawHTTPOptions {
  HeadTimeoutFunc head_timeout;  // absent: HEADs have no budget
  // Appended to the options of each signing client (tests pass a clock).
  std::vector<zorb::ClientOption> signer_options;
};

class RawHTTPTransport final : public Transport,
                               public ObjectDeleter,
                               public ConditionalObjectMover,
                               public UploadPartCopier {
 public:
  // http: the plain HTTP client of the two reads (NewPlainHTTPTransport;
  // tests hand in their own).
  RawHTTPTransport(std::shared_ptr<Transport> inner, std::shared_ptr<zorb::Transport> http,
                   RawHTTPOptions options = {});

  base::Result<HeadResult> HeadObject(const base::Context& ctx, const Credential& cred, const std::string& key,
                                      const HeadOptions& opts) override;
  base::Result<GetResult> GetObject(const base::Context& ctx, const Credential& cred, const std::string& key,
                                    const GetOptions& opts) override;

  base::Error AbortMultipartUpload(const base::Context& ctx, const Credential& cred, const std::string& key,
                                   const std::string& upload_id) override;
  base::Result<CompleteMultipartUploadResult> CompleteMultipartUpload(const base::Context& ctx,
                                                                      const Credential& cred, const std::string& key,
                                                                      const std::string& upload_id,
                                                                      const std::vector<UploadedPart>& parts) override;
  base::Result<CopyResult> CopyObject(const base::Context& ctx, const Credential& cred, const std::string& src_key,
                                      const std::string& dst_key, const Meta& meta) override;
  base::Result<CreateMultipartUploadResult> CreateMultipartUpload(const base::Context& ctx, const Credential& cred,
                                                                  const std::string& key, const Meta& meta,
                                                                  const std::string& content_type) override;
  base::Result<HeadBucketResult> HeadBucket(const base::Context& ctx, const Credential& cred) override;
  base::Result<ListResult> ListObjectsV2(const base::Context& ctx, const Credential& cred, const std::string& prefix,
                                         const std::string& delimiter, const std::string& cursor,
                                         int32_t limit) override;
  base::Result<PutResult> PutObject(const base::Context& ctx, const Credential& cred, const std::string& key,
                                    base::Body* body, int64_t size, const PutOptions& opts) override;
  base::Result<SetObjectMetaResult> SetObjectMeta(const base::Context& ctx, const Credential& cred,
                                                  const std::string& key, const Meta& meta,
                                                  const std::string& content_type, const std::string& cache_control,
                                                  const std::string& content_disposition) override;
  base::Result<UploadPartResult> UploadPart(const base::Context& ctx, const Credential& cred, const std::string& key,
                                            const std::string& upload_id, int part_number, base::Body* body,
                                            int64_t size) override;

  // The inner transport's capabilities, or a fixed error without a request.
  base::Result<DeleteObjectResult> DeleteObject(const base::Context& ctx, const Credential& cred,
                                                const std::string& key) override;
  base::Result<CopyResult> CopyObjectConditional(const base::Context& ctx, const Credential& cred,
                                                 const std::string& src_bucket, const std::string& src_key,
                                                 const std::string& dst_key, const Meta& meta,
                                                 const std::string& src_if_match, const std::string& dst_if_match,
                                                 bool dst_must_not_exist) override;
  base::Result<DeleteObjectResult> DeleteObjectConditional(const base::Context& ctx, const Credential& cred,
                                                           const std::string& key,
                                                           const std::string& if_match) override;
  base::Result<UploadPartCopyResult> UploadPartCopy(const base::Context& ctx, const Credential& cred,
                                                    const std::string& src_key, const std::string& dst_key,
                                                    const std::string& upload_id, int part_number,
                                                    const std::string& copy_source_range) override;

  ObjectDeleter* AsObjectDeleter() override { return this; }
  ConditionalObjectMover* AsConditionalObjectMover() override { return this; }
  UploadPartCopier* AsUploadPartCopier() override { return this; }
  // Deleting one version passes to the inner transport's, when it has one.
  ObjectVersionDeleter* AsObjectVersionDeleter() override { return inner_->AsObjectVersionDeleter(); }

 private:
  struct Signed;
  base::Result<Signed> Presign(const Credential& cred, const std::string& key, const std::string& method,
                               const std::string& version_id, const std::map<std::string, std::string>& extra) const;

  std::shared_ptr<Transport> inner_;
  std::shared_ptr<zorb::Transport> http_;
  HeadTimeoutFunc head_timeout_;
  std::vector<zorb::ClientOption> signer_options_;
};

// The plain HTTP client of the reads: zorb/http with its default settings.
std::shared_ptr<zorb::Transport> NewPlainHTTPTransport();
// Over inner, with a new plain HTTP client; without and with a HEAD budget.
std::unique_ptr<RawHTTPTransport> NewRawHTTPTransport(std::shared_ptr<Transport> inner);
std::unique_ptr<RawHTTPTransport> NewRawHTTPTransportWithHeadTimeout(std::shared_ptr<Transport> inner,
                                                                    HeadTimeoutFunc head_timeout);

}  // namespace orveldrive::transport
