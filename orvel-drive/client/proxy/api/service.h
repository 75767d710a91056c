// The logical object service of the backend proxy: the one entry through
// which the drive core reads, writes and deletes objects by logical path.
//
// A caller names a volume by its mount name (the bucket) and an object by
// its logical key below that mount. Every single-object operation passes
// one guard: the volume is routed, the key checked, access decided by the
// environment policy and by the volume's view rules (a hidden path is
// missing, never forbidden; a read-only one refuses writes; a git-managed
// tree refuses everything), the logical path mapped to its physical key;
// then the volume's short-lived credential is fetched and the transport
// called. Each operation is one request record of the metric sink, unless
// its context already carries a span of an outer owner.
//
// Thread safety: the service is read-only after construction and may be
// called from any number of tasks at once; its dependencies must be safe
// for concurrent use. A body returned by Get may be read by one task and
// closed by another; its record is finished exactly once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "orvel-drive/client/proxy/accesspolicy/accesspolicy.h"
#include "orvel-drive/client/proxy/apiclient/errors.h"
#include "orvel-drive/client/proxy/apiclient/types.h"
#include "orvel-drive/client/proxy/metricreporter/span.h"
#include "orvel-drive/client/proxy/metricreporter/types.h"
#include "orvel-drive/client/proxy/resolver/resolver.h"
#include "orvel-drive/client/proxy/transport/transport.h"
#include "orvel-drive/client/proxy/trashops/trashops.h"
#include "orvel-drive/client/proxy/volumemanager/volumemanager.h"

namespace orveldrive::apiclient {
class Client;
}

namespace orveldrive::api {

using RuntimePtr = std::shared_ptr<const volumemanager::VolumeRuntime>;

// The view rules and node attributes of the mounted volumes; nullopt when
// the volume is unknown.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual std::optional<std::vector<viewrule::Entry>> ApplyOverlay(int64_t volume_id,
                                                                   std::vector<viewrule::Entry> entries) const = 0;
  virtual std::optional<resolver::AccessDecision> CheckAccess(int64_t volume_id, std::string_view logical) const = 0;
  virtual std::optional<std::vector<std::string>> LogicalDirToPrefixes(int64_t volume_id,
                                                                       std::string_view dir) const = 0;
  virtual std::optional<std::string> PhysicalKeyForAccess(int64_t volume_id, std::string_view logical,
                                                          const resolver::AccessDecision& decision) const = 0;
  virtual std::optional<std::string> PhysicalToLogical(int64_t volume_id, std::string_view physical) const = 0;
};
std::shared_ptr<Resolver> ResolverFrom(std::shared_ptr<const resolver::Resolver> r);

// Mount name to volume route.
class VolumeRouter {
 public:
  virtual ~VolumeRouter() = default;
  // Null when nothing is mounted under the name.
  virtual RuntimePtr Route(const std::string& bucket) const = 0;
};

// Queues the change event of a completed write; never waits for the
// backend.
class EventReporter {
 public:
  virtual ~EventReporter() = default;
  virtual void Report(const base::Context& ctx, apiclient::ChangeEvent event) = 0;
};

class TrashOps {
 public:
  virtual ~TrashOps() = default;
  virtual base::Result<trashops::DeleteTreeResult> DeleteTree(const base::Context& ctx,
                                                              const trashops::Target& target,
                                                              std::string_view key) = 0;
};
std::shared_ptr<TrashOps> TrashFrom(std::shared_ptr<const trashops::Ops> ops);

class CapacityChecker {
 public:
  virtual ~CapacityChecker() = default;
  // Whether a write into the volume is allowed.
  virtual base::Result<bool> CheckUsage(const base::Context& ctx, int64_t volume_id) = 0;
};
std::shared_ptr<CapacityChecker> CapacityFromClient(std::shared_ptr<apiclient::Client> client);

struct Config {
  std::shared_ptr<api::Resolver> Resolver;
  std::shared_ptr<VolumeRouter> Router;
  std::shared_ptr<volumemanager::Manager> VM;
  std::shared_ptr<transport::Transport> Tx;
  std::shared_ptr<EventReporter> Reporter;  // null: no change events
  std::shared_ptr<TrashOps> Trash;
  std::shared_ptr<const accesspolicy::Store> Policy;  // null: everything allowed
  std::shared_ptr<CapacityChecker> Capacity;          // null: always allowed
  std::shared_ptr<metricreporter::Sink> MetricSink;   // null: no request records
  metricreporter::Environment MetricEnvironment = metricreporter::Environment::kDesktop;
  int64_t MetricUserID = 0;  // written when above 0
  int64_t MetricAccountID = 0;
  std::string MetricDeviceID;  // written when not empty
};

struct HeadRequest {
  std::string Bucket;
  std::string Key;
  std::string VersionID;
};

struct HeadResponse {
  int64_t ContentLength = 0;
  std::string ETag;
  std::string VersionID;
  std::string ContentType;
  std::string LastModified;
  transport::Meta Meta;
};

struct GetRequest {
  std::string Bucket;
  std::string Key;
  std::string VersionID;
  std::string Range;  // an HTTP byte range; empty: whole object
};

struct GetResponse {
  std::unique_ptr<base::Body> Body;  // the caller must close it
  int64_t ContentLength = 0;
  std::string ETag;
  std::string VersionID;
  std::string ContentType;
  std::string LastModified;
  std::string ContentRange;
};

struct PutRequest {
  std::string Bucket;
  std::string Key;
  base::Body* Body = nullptr;  // required; the caller keeps it
  int64_t Size = 0;
  std::string ContentType;
  transport::Meta Meta;
  // Storage-side conditions of the write: the etag the object must still
  // have, or that no object may exist yet. Neither: an unconditional put.
  std::string IfMatch;
  bool ForbidOverwrite = false;
};

struct PutResponse {
  std::string ETag;
  std::string VersionID;
  int64_t Size = 0;
  std::string RequestID;
  int64_t EventTimeMs = 0;
};

struct DeleteRequest {
  std::string Bucket;
  std::string Key;
  std::string IfMatch;  // etag a file must still have; empty: no condition
};

struct DeleteResponse {
  bool Deleted = false;
};

// 40000 with the message, class "invalid_argument".
base::Error InvalidParam(std::string message);
// The metric error type of an operation's outcome.
std::string MetricErrorType(const base::Error& err);

class Service {
 public:
  explicit Service(Config cfg);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  base::Result<HeadResponse> Head(const base::Context& ctx, const HeadRequest& req) const;
  base::Result<GetResponse> Get(const base::Context& ctx, const GetRequest& req) const;
  base::Result<PutResponse> Put(const base::Context& ctx, const PutRequest& req) const;
  base::Result<DeleteResponse> Delete(const base::Context& ctx, const DeleteRequest& req) const;

 private:
  struct Op {
    base::Context ctx;
    std::shared_ptr<metricreporter::Span> span;
    bool owned = false;
  };
  struct Guarded {
    RuntimePtr route;
    std::string physical;
    std::string logical;
  };

  Op BeginOperation(const base::Context& ctx, std::string_view name) const;
  base::Result<RuntimePtr> RouteOf(const std::string& bucket) const;
  base::Result<Guarded> Guard(const std::string& bucket, const std::string& key, std::string_view operation) const;
  base::Result<transport::Credential> ZorbCred(const base::Context& ctx, const volumemanager::VolumeRuntime& route) const;
  base::Error CheckCapacity(const base::Context& ctx, int64_t volume_id) const;
  base::Result<HeadResponse> DoHead(const base::Context& ctx, const HeadRequest& req) const;
  base::Result<PutResponse> DoPut(const base::Context& ctx, const PutRequest& req) const;
  base::Result<DeleteResponse> DoDelete(const base::Context& ctx, const DeleteRequest& req) const;

  Config cfg_;
};

std::shared_ptr<Service> New(Config cfg);

// The span's close: when owned, finished with the outcome and, when
// given, the response byte count.
void FinishOperation(const std::shared_ptr<metricreporter::Span>& span, bool owned, const base::Error& err,
                     std::optional<int64_t> response_bytes = std::nullopt);
// SetVolumeID on the span ctx carries, if any.
void SetOperationVolume(const base::Context& ctx, int64_t volume_id);
// Empty when allowed, else 40000 "key required" or "invalid key".
base::Error ValidateKey(std::string_view key, bool allow_empty);

}  // namespace orveldrive::api
