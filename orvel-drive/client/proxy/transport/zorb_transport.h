// The transport over the object storage SDK: each call takes the pooled
// SDK client of its credential, runs one SDK operation, maps the answer
// into the transport's records and gives the client back (a successful
// get hands that step to its body's Close).
//
// Writes report an event time, the moment the service took the change:
// "Last-Modified", else "Date" of the reply, else one HEAD of what was
// written, else the local clock with one warning line. A copy never HEADs
// and never takes the local clock. HEADs run under a time budget from the
// head-time-out source (1 ns to 300 s; anything else is 60 s); one that
// runs out fails with HeadTimeoutError.
//
// One instance serves every task of the process; it keeps no per-call
// state outside the call. It lives as long as the process: a get's body
// gives its client back to the pool and must be closed while the
// transport is there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "orvel-drive/client/proxy/transport/client_pool.h"
#include "orvel-drive/client/proxy/transport/transport.h"
#include "zorb/client.h"

namespace orveldrive::transport {

// The time budget of a HEAD; absent: HEADs have no budget of their own.
using HeadTimeoutFunc = std::function<base::Duration()>;

struct ZorbTransportOptions {
  HeadTimeoutFunc head_timeout;
  // Appended to every client's options after the region and the
  // credentials (the SDK's HTTP transport by default; tests pass their own).
  std::vector<zorb::ClientOption> client_options;
  // The event-time fallback; the system clock when null.
  base::Clock* clock = nullptr;
};

// The pool's client factory: endpoint, region and bucket must be set
// (ErrEndpointRequired); static credentials with the token only when there
// is one; the region option, then the credentials, then `extra`.
base::Result<std::shared_ptr<zorb::ClientV2>> BuildClient(const Credential& cred,
                                                          const std::vector<zorb::ClientOption>& extra = {});

// The budget a head-time-out source gives: its value from 1 ns to 300 s,
// else 60 s; 0 without a source.
base::Duration HeadBudget(const HeadTimeoutFunc& head_timeout);

// The caller's context bounded by the HEAD budget (unchanged without a
// source) and its cancel step.
struct HeadContext {
  base::Context ctx;
  base::Duration budget{0};
  base::CancelFunc cancel;
};
HeadContext HeadRequestContext(const base::Context& caller, const HeadTimeoutFunc& head_timeout);
// A HEAD's error as the caller sees it: unchanged when there is no budget
// or the caller's own context ended; HeadTimeoutError when the budget ran
// out or the exchange reports a time-out; else unchanged.
base::Error HeadRequestError(const base::Context& caller, const HeadContext& head, const base::Error& err);

// Event time from a reply header: "Last-Modified", else "Date", as an HTTP
// date in Unix ms; 0 when neither parses.
int64_t EventTimeFromHeader(const base::Header& h);
// Event time of a copy: its last-modified text as an HTTP date or RFC 3339,
// else the reply header as above; may be 0.
int64_t CopyEventTimeMs(std::string_view last_modified, const base::Header& h);

class ZorbTransport final : public Transport,
                            public ObjectDeleter,
                            public ConditionalObjectMover,
                            public UploadPartCopier,
                            public ObjectVersionDeleter {
 public:
  explicit ZorbTransport(ZorbTransportOptions options = {});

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
  base::Result<GetResult> GetObject(const base::Context& ctx, const Credential& cred, const std::string& key,
                                    const GetOptions& opts) override;
  base::Result<HeadBucketResult> HeadBucket(const base::Context& ctx, const Credential& cred) override;
  base::Result<HeadResult> HeadObject(const base::Context& ctx, const Credential& cred, const std::string& key,
                                      const HeadOptions& opts) override;
  base::Result<ListResult> ListObjectsV2(const base::Context& ctx, const Credential& cred, const std::string& prefix,
                                         const std::string& delimiter, const std::string& cursor,
                                         int32_t limit) override;
  // A reply whose CRC-64 differs from the bytes sent has still stored the
  // object: that version is deleted again before the error is returned.
  base::Result<PutResult> PutObject(const base::Context& ctx, const Credential& cred, const std::string& key,
                                    base::Body* body, int64_t size, const PutOptions& opts) override;
  base::Result<SetObjectMetaResult> SetObjectMeta(const base::Context& ctx, const Credential& cred,
                                                  const std::string& key, const Meta& meta,
                                                  const std::string& content_type, const std::string& cache_control,
                                                  const std::string& content_disposition) override;
  base::Result<UploadPartResult> UploadPart(const base::Context& ctx, const Credential& cred, const std::string& key,
                                            const std::string& upload_id, int part_number, base::Body* body,
                                            int64_t size) override;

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
  base::Result<DeleteObjectResult> DeleteObjectVersion(const base::Context& ctx, const Credential& cred,
                                                       const std::string& key, const std::string& version_id) override;

  ObjectDeleter* AsObjectDeleter() override { return this; }
  ConditionalObjectMover* AsConditionalObjectMover() override { return this; }
  UploadPartCopier* AsUploadPartCopier() override { return this; }
  ObjectVersionDeleter* AsObjectVersionDeleter() override { return this; }

  ClientPool<zorb::ClientV2>& pool() { return pool_; }

 private:
  using Lease = ClientPool<zorb::ClientV2>::Lease;
  int64_t EventTimeAfterWrite(const base::Context& ctx, const zorb::ClientV2& client, const base::Header& reply,
                              const std::string& bucket, const std::string& key, const std::string& version_id,
                              std::string_view operation, const std::string& request_id) const;
  void DropCorruptVersion(const base::Context& ctx, const zorb::ClientV2& client, const std::string& bucket,
                          const std::string& key, const base::Error& err) const;

  HeadTimeoutFunc head_timeout_;
  base::Clock* clock_;
  ClientPool<zorb::ClientV2> pool_;
};

std::unique_ptr<ZorbTransport> NewZORBTransport();
std::unique_ptr<ZorbTransport> NewZORBTransportWithHeadTimeout(HeadTimeoutFunc head_timeout);

}  // namespace orveldrive::transport
