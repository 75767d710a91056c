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

// The metadata key under which a rename's copy carries the rename's client
// operation id.
inline constexpr std::string_view kRenameClientOpIDMeta = "orvel-rename-client-op-id";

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
  // Optional capabilities; nullopt when the resolver lacks them (or knows
  // nothing for the volume).
  // The direct children of dir on the way to git roots below it.
  virtual std::optional<std::vector<viewrule::Entry>> GitRootChildren(int64_t, std::string_view) const {
    return std::nullopt;
  }
  // Logical paths of the git roots at or below dir.
  virtual std::optional<std::vector<std::string>> GitRootsUnder(int64_t, std::string_view) const {
    return std::nullopt;
  }
  // Changes whenever the volume's rules or node attributes are refreshed.
  virtual std::optional<uint64_t> EffectiveTreeSnapshotGeneration(int64_t) const { return std::nullopt; }
};
std::shared_ptr<Resolver> ResolverFrom(std::shared_ptr<const resolver::Resolver> r);

// Mount name to volume route.
class VolumeRouter {
 public:
  virtual ~VolumeRouter() = default;
  // Null when nothing is mounted under the name.
  virtual RuntimePtr Route(const std::string& bucket) const = 0;
};

// Sends one change event to the backend now; fails when the send fails
// or the backend refuses the event.
class ConfirmedReporter {
 public:
  virtual ~ConfirmedReporter() = default;
  virtual base::Error ReportConfirmed(const base::Context& ctx, const apiclient::ChangeEvent& event) = 0;
};

// Queues the change event of a completed write; never waits for the
// backend.
class EventReporter {
 public:
  virtual ~EventReporter() = default;
  virtual void Report(const base::Context& ctx, apiclient::ChangeEvent event) = 0;
  // The optional synchronous send; null when not offered.
  virtual ConfirmedReporter* AsConfirmedReporter() { return nullptr; }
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
  uint64_t HashCrc64ecma = 0;  // the storage's CRC-64 of the data; 0: not given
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

// Moves one object by a conditional copy and a conditional delete of the
// source. A retry with the same ClientOpID finishes a half-done attempt.
struct RenameRequest {
  std::string Bucket;  // target mount
  std::string Key;     // target logical key
  std::string SourceBucket;
  std::string SourceKey;
  std::string SourceIfMatch;  // etag the source must have; empty: any
  std::string TargetIfMatch;  // etag an existing target must have; empty: no condition
  bool TargetMustNotExist = false;
  std::string ClientOpID;  // empty: no recovery
  bool IsDir = false;      // both keys name directory marker objects
};

struct RenameResponse {
  std::string ETag;
  std::string VersionID;
  int64_t Size = 0;
  std::string RequestID;
  int64_t EventTimeMs = 0;
};

struct ListRequest {
  std::string Bucket;
  std::string Prefix;  // logical directory below the mount
  std::string Delimiter;  // empty: "/"
  std::string Cursor;     // from the previous page
  int32_t Limit = 0;      // 0 or less: 200
};

struct ObjectEntry {
  std::string Key;   // relative to the mount's root; a directory's ends with "/"
  std::string Type;  // "dir" or "file"
  bool DirectoryMarker = false;
  int64_t Size = 0;
  std::string ETag;
  int64_t ModifiedAtMs = 0;
};

struct ListResponse {
  std::string Bucket;
  std::string Prefix;
  std::vector<ObjectEntry> Entries;
  std::string NextCursor;
  bool HasMore = false;
};

struct EffectiveTreePageRequest {
  std::string Bucket;
  std::string Cursor;  // empty: the first page
  int32_t Limit = 0;   // 0 or less: 500; at most 1000
};

struct EffectiveTreePageResponse {
  std::string Bucket;
  std::vector<ObjectEntry> Entries;
  std::string NextCursor;
  bool HasMore = false;
};

// The flat tree needs the mount's root in one physical prefix; callers
// then list directory by directory. Compared by identity.
extern const base::Error ErrFlatTreeListUnsupported;

// The effective tree cursor: "orvel-tree-v1:" + base64url of
// {"i": index, "c": storage token, "s": scope}.
std::string EncodeEffectiveTreeCursor(int index, const std::string& storage_cursor, const std::string& scope);
struct DecodedCursor {
  int Index = 0;
  std::string Cursor;
};
// Empty token: the first page. Fails on any other format, an index not
// below prefix_count or another scope.
base::Result<DecodedCursor> DecodeEffectiveTreeCursor(std::string_view token, std::string_view scope,
                                                      size_t prefix_count);
// A directory listing's cursor over several physical prefixes:
// "orvel-list-v1:" + base64url of {"i": prefix index, "c": storage token}.
std::string EncodeListCursor(int index, const std::string& storage_cursor);
base::Result<DecodedCursor> DecodeListCursor(std::string_view token, size_t prefix_count);

// Trims white space, then double quotes, at both ends.
std::string NormalizeETag(std::string_view etag);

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
  base::Result<RenameResponse> Rename(const base::Context& ctx, const RenameRequest& req) const;
  base::Result<ListResponse> List(const base::Context& ctx, const ListRequest& req) const;
  base::Result<EffectiveTreePageResponse> ListEffectiveTreePage(const base::Context& ctx,
                                                                const EffectiveTreePageRequest& req) const;
  // The hash of everything that shapes the volume's effective tree.
  std::string EffectiveTreeViewScope(const volumemanager::VolumeRuntime& route,
                                     const std::vector<std::string>& physical_prefixes) const;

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
  base::Result<RenameResponse> DoRename(const base::Context& ctx, RenameRequest req) const;
  base::Result<ListResponse> DoList(const base::Context& ctx, const ListRequest& req) const;
  base::Result<EffectiveTreePageResponse> DoListEffectiveTreePage(const base::Context& ctx,
                                                                  const EffectiveTreePageRequest& req) const;
  base::Result<std::vector<std::string>> PhysicalPrefixes(const volumemanager::VolumeRuntime& route,
                                                          std::string_view logical_dir) const;
  std::vector<viewrule::Entry> FilterPolicy(std::vector<viewrule::Entry> entries,
                                            const volumemanager::VolumeRuntime& route) const;
  // The sides of one rename.
  struct RenameSides {
    const RenameRequest& req;
    const volumemanager::VolumeRuntime& src;
    const std::string& src_key;
    const volumemanager::VolumeRuntime& dst;
    const std::string& dst_key;
  };
  base::Result<transport::HeadResult> HeadRenameSource(const base::Context& ctx,
                                                       const volumemanager::VolumeRuntime& route,
                                                       const std::string& key, const std::string& wanted) const;
  // Null: nothing to recover.
  base::Result<std::optional<RenameResponse>> RecoverRenameProgress(const base::Context& ctx,
                                                                    transport::ConditionalObjectMover& mover,
                                                                    const RenameSides& s) const;
  base::Result<std::optional<RenameResponse>> RecoverCompletedRename(const base::Context& ctx,
                                                                     const RenameSides& s,
                                                                     const base::Error& head_err) const;
  // The target's head when it holds this operation's copy; null otherwise.
  std::optional<transport::HeadResult> OwnRenameTarget(const base::Context& ctx, const RenameSides& s) const;
  base::Error ReportRenameConfirmed(const base::Context& ctx, const RenameSides& s, const RenameResponse& r) const;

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
