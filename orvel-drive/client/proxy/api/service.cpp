/*
 * Serves object reads, writes, deletes, renames and listings for volumes that clients address as
 * buckets. A public method opens or joins a metric span, then the request is routed, checked
 * against the process policy and the resolver's view rules, mapped to a physical key and sent to
 * the transport with the volume's credential. Rename is a conditional copy followed by a
 * conditional delete, with metadata on the copy that lets a retry finish it. Listings go the other
 * way: storage keys pass the overlay and the filters and are folded into one entry per name. Put
 * and rename also hand change events to the reporter, when there is one.
 */
#include "orvel-drive/client/proxy/api/service.h"

#include <map>
#include <mutex>
#include <set>

#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/proxy/apiclient/client.h"
#include "orvel-drive/client/proxy/gitroot/gitroot.h"
#include "orvel-drive/client/proxy/keyguard/keyguard.h"
#include "orvel-drive/client/proxy/readableprefix/readableprefix.h"
#include "orvel-drive/client/proxy/utils/utils.h"
#include "base/sentinel.h"

namespace orveldrive::api {
namespace {

using apiclient::MakeS3Error;
using apiclient::S3Error;

// Shares ownership of the resolver and forwards each call unchanged, empty optionals included.
// What an empty one means is settled by the callers below: from CheckAccess or ApplyOverlay it
// becomes NoSuchKey, while a missing snapshot generation counts as 0.
class ResolverAdapter final : public Resolver {
 public:
  explicit ResolverAdapter(std::shared_ptr<const resolver::Resolver> r) : r_(std::move(r)) {}
  std::optional<std::vector<viewrule::Entry>> ApplyOverlay(int64_t v, std::vector<viewrule::Entry> e) const override {
    return r_->ApplyOverlay(v, std::move(e));
  }
  std::optional<resolver::AccessDecision> CheckAccess(int64_t v, std::string_view logical) const override {
    return r_->CheckAccess(v, logical);
  }
  std::optional<std::vector<std::string>> LogicalDirToPrefixes(int64_t v, std::string_view dir) const override {
    return r_->LogicalDirToPrefixes(v, dir);
  }
  std::optional<std::string> PhysicalKeyForAccess(int64_t v, std::string_view logical,
                                                  const resolver::AccessDecision& d) const override {
    return r_->PhysicalKeyForAccess(v, logical, &d);
  }
  std::optional<std::string> PhysicalToLogical(int64_t v, std::string_view physical) const override {
    return r_->PhysicalToLogical(v, physical);
  }
  std::optional<std::vector<viewrule::Entry>> GitRootChildren(int64_t v, std::string_view dir) const override {
    return r_->GitRootChildren(v, dir);
  }
  std::optional<std::vector<std::string>> GitRootsUnder(int64_t v, std::string_view dir) const override {
    return r_->GitRootsUnder(v, dir);
  }
  std::optional<uint64_t> EffectiveTreeSnapshotGeneration(int64_t v) const override {
    return r_->EffectiveTreeSnapshotGeneration(v);
  }

 private:
  std::shared_ptr<const resolver::Resolver> r_;
};

class TrashAdapter final : public TrashOps {
 public:
  explicit TrashAdapter(std::shared_ptr<const trashops::Ops> ops) : ops_(std::move(ops)) {}
  base::Result<trashops::DeleteTreeResult> DeleteTree(const base::Context& ctx, const trashops::Target& t,
                                                      std::string_view key) override {
    return ops_->DeleteTree(ctx, t, key);
  }

 private:
  std::shared_ptr<const trashops::Ops> ops_;
};

// A result of true means that the volume may take more data. An error is passed on as it is, and
// CheckCapacity decides what to do with it.
class CapacityAdapter final : public CapacityChecker {
 public:
  explicit CapacityAdapter(std::shared_ptr<apiclient::Client> c) : c_(std::move(c)) {}
  base::Result<bool> CheckUsage(const base::Context& ctx, int64_t volume_id) override {
    return c_->CheckUsage(ctx, volume_id);
  }

 private:
  std::shared_ptr<apiclient::Client> c_;
};

// write makes read-only rules refuse the operation; create_target also has the new key checked by
// keyguard.
struct OpKind {
  bool write = false;
  bool create_target = false;
};

// A name that is not listed counts as a read. A new writing operation has to be added here, or
// Guard will let it through on read-only paths.
OpKind KindOf(std::string_view op) {
  if (op == "put" || op == "copy" || op == "multipart-init" || op == "multipart-part" || op == "multipart-complete") {
    return {true, true};
  }
  if (op == "delete" || op == "setmeta") return {true, false};
  return {};
}

int64_t NowMs() { return base::UnixMillis(base::SystemClock().Now()); }

// Not-found errors arrive in two forms: as an S3 error with status 404, which this layer itself
// makes with NoSuchKey, and as the transport's own error. HeadRenameSource has already converted
// its error when the rename code asks, so both forms must be recognised.
bool IsNotFoundError(const base::Error& err) {
  if (const auto* s3 = base::As<apiclient::S3ErrorNode>(err); s3 && s3->s3().HTTPStatus == 404) return true;
  return transport::IsNotFound(err);
}

base::Error Internal(std::string message) {
  return apiclient::MakeError({.Code = -1, .Message = std::move(message), .Class = std::string(apiclient::kClassInternal)});
}

// The storage body of a Get, counting what it delivers; the request's
// record ends, once, at the end of the stream, a read error or Close.
class MeteredBody final : public base::Body {
 public:
  using Finish = std::function<void(int64_t bytes, const base::Error& err)>;
  MeteredBody(std::unique_ptr<base::Body> inner, Finish finish)
      : inner_(std::move(inner)), finish_(std::move(finish)) {}

  // Bytes are counted even when they arrive together with an error or the end of the stream. The
  // end of the stream finishes the record as a success, any other error as a failure. The total is
  // copied under the lock, so finish_ runs without holding it.
  base::IOResult Read(char* p, size_t len) override {
    base::IOResult r = inner_->Read(p, len);
    int64_t total;
    {
      std::lock_guard lock(mu_);
      bytes_ += static_cast<int64_t>(r.n);
      total = bytes_;
    }
    if (r.err) {
      const base::Error err = base::Is(r.err, base::ErrEOF) ? base::Error() : r.err;
      std::call_once(once_, [&] { finish_(total, err); });
    }
    return r;
  }

  // Closing before the end finishes the record with the bytes delivered so far and the error of
  // Close, if there is one. After the end of the stream or a read error, call_once makes this a
  // plain close, so the first outcome stands. A caller must therefore read to the end or close the
  // body for the record to be completed here.
  base::Error Close() override {
    base::Error err = inner_->Close();
    int64_t total;
    {
      std::lock_guard lock(mu_);
      total = bytes_;
    }
    std::call_once(once_, [&] { finish_(total, err); });
    return err;
  }

  int64_t Remaining() const override { return inner_->Remaining(); }

 private:
  std::unique_ptr<base::Body> inner_;
  Finish finish_;
  std::mutex mu_;
  int64_t bytes_ = 0;
  std::once_flag once_;
};

}  // namespace

std::shared_ptr<Resolver> ResolverFrom(std::shared_ptr<const resolver::Resolver> r) {
  return std::make_shared<ResolverAdapter>(std::move(r));
}
std::shared_ptr<TrashOps> TrashFrom(std::shared_ptr<const trashops::Ops> ops) {
  return std::make_shared<TrashAdapter>(std::move(ops));
}
std::shared_ptr<CapacityChecker> CapacityFromClient(std::shared_ptr<apiclient::Client> client) {
  return std::make_shared<CapacityAdapter>(std::move(client));
}

base::Error InvalidParam(std::string message) {
  return apiclient::MakeError(
      {.Code = 40000, .Message = std::move(message), .Class = std::string(apiclient::kClassInvalidArgument)});
}

// Timeouts are recognised first, whatever status the error may also carry. For S3 errors the
// status decides: 403 gives "permission", 412 "conflict" and 501 "server". 507 is counted as
// "client" although it is above 500, so a full quota does not show up as a server failure.
std::string MetricErrorType(const base::Error& err) {
  if (!err) return "none";
  if (transport::ReportsTimeout(err)) return "timeout";
  if (const auto* node = base::As<apiclient::S3ErrorNode>(err)) {
    const int s = node->s3().HTTPStatus;
    if (s < 400) return "none";
    if (s == 401 || s == 403) return "permission";
    if (s == 404) return "not_found";
    if (s == 409 || s == 412) return "conflict";
    if (s < 500 || s == 507) return "client";
    return "server";
  }
  if (transport::IsNotFound(err)) return "not_found";
  if (transport::IsPreconditionFailed(err)) return "conflict";
  return "unknown";
}

// Only the operation that created the span finishes it. An operation that runs inside another one
// has owned set to false and leaves the record to the outer one. Time and error type are worked
// out before the callback, which just stores them.
void FinishOperation(const std::shared_ptr<metricreporter::Span>& span, bool owned, const base::Error& err,
                     std::optional<int64_t> response_bytes) {
  if (!owned || !span) return;
  const int64_t now = NowMs();
  const std::string type = MetricErrorType(err);
  span->Finish([&](metricreporter::Record& r) {
    r.FinishedAtMs = now;
    r.Success = !err;
    r.ErrorType = type;
    r.ResponseBytes = response_bytes;
  });
}

// The last call before the span finishes decides the recorded volume, which is why rename sets it
// again after fetching the source's credential. Without a span in the context this does nothing.
void SetOperationVolume(const base::Context& ctx, int64_t volume_id) {
  if (auto span = metricreporter::SpanFromContext(ctx)) span->SetVolumeID(volume_id);
}

// Looks at the key one segment at a time, so "a/../b" is refused while "a/..b" passes. Empty
// segments are allowed, which lets directory keys such as "a/" through. Listings apply the same
// check to the keys that storage returns.
base::Error ValidateKey(std::string_view key, bool allow_empty) {
  if (key.empty()) return allow_empty ? base::Error() : InvalidParam("key required");
  if (key.find('\0') != std::string_view::npos) return InvalidParam("invalid key");
  size_t start = 0;
  for (;;) {
    const size_t slash = key.find('/', start);
    const std::string_view seg = key.substr(start, slash == std::string_view::npos ? key.npos : slash - start);
    if (seg == "." || seg == "..") return InvalidParam("invalid key");
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

// Lets a quoted and an unquoted form of the same tag compare equal: both "abc" in quotes and a
// bare abc give abc.
std::string NormalizeETag(std::string_view etag) {
  std::string_view v = base::TrimSpace(etag);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

namespace {

constexpr std::string_view kMetaAuthor = "author";
// The operation id, source key and source volume identify a copy as the work of one particular
// rename, and the source ETag tells a retry which source version was copied. These names are
// stored on objects, so changing one would keep retries from recognising copies made under the old
// name.
constexpr std::string_view kMetaOpID = kRenameClientOpIDMeta;
constexpr std::string_view kMetaSourceKey = "orvel-rename-source-key";
constexpr std::string_view kMetaSourceVolume = "orvel-rename-source-volume-id";
constexpr std::string_view kMetaSourceETag = "orvel-rename-source-etag";

transport::Meta RenameMetadata(const std::string& author, const std::string& op_id, const std::string& src_key,
                               int64_t src_volume, const std::string& src_etag) {
  return {{std::string(kMetaAuthor), author},
          {std::string(kMetaOpID), op_id},
          {std::string(kMetaSourceKey), src_key},
          {std::string(kMetaSourceVolume), std::to_string(src_volume)},
          {std::string(kMetaSourceETag), src_etag}};
}

// The value under name, compared without regard to case; empty when absent.
std::string MetaValue(const transport::Meta& meta, std::string_view name) {
  for (const auto& [k, v] : meta) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

bool IsPreconditionFailedErr(const base::Error& err) {
  if (const auto* s3 = base::As<apiclient::S3ErrorNode>(err); s3 && s3->s3().HTTPStatus == 412) return true;
  return transport::IsPreconditionFailed(err);
}

base::Error SourcePreconditionFailed() {
  return MakeS3Error(
      S3Error{.HTTPStatus = 412, .Code = "PreconditionFailed", .Message = "source if-match precondition failed"});
}

// Builds a recovered rename's answer from the target as it stands now, since the answer of the
// original copy is no longer at hand.
RenameResponse AnswerFromHead(const transport::HeadResult& h) {
  return RenameResponse{h.ETag, h.VersionID, h.ContentLength, h.RequestID, h.EventTimeMs};
}

}  // namespace

Service::Service(Config cfg) : cfg_(std::move(cfg)) {}

std::shared_ptr<Service> New(Config cfg) { return std::make_shared<Service>(std::move(cfg)); }

// Joins the span already in the context, if there is one, so nested operations yield one record.
// Without a sink there is no span and FinishOperation has nothing to do. A new span starts with
// the error type "unknown", which FinishOperation overwrites, and goes into the returned context;
// callers must pass that context on for inner calls to find it.
Service::Op Service::BeginOperation(const base::Context& ctx, std::string_view name) const {
  if (auto outer = metricreporter::SpanFromContext(ctx)) return {ctx, std::move(outer), false};
  if (!cfg_.MetricSink) return {ctx, nullptr, false};
  metricreporter::Record r;
  r.Environment = cfg_.MetricEnvironment;
  r.Protocol = metricreporter::Protocol::kLocal;
  r.InterfaceName = std::string(name);
  r.Method = "LOCAL";
  if (cfg_.MetricUserID > 0) r.UserID = cfg_.MetricUserID;
  r.AccountID = cfg_.MetricAccountID;
  if (!cfg_.MetricDeviceID.empty()) r.DeviceID = cfg_.MetricDeviceID;
  r.StartedAtMs = NowMs();
  r.ErrorType = "unknown";
  auto span = metricreporter::NewSpan(std::move(r), cfg_.MetricSink.get());
  return {metricreporter::WithSpan(ctx, span), span, true};
}

// An unknown bucket is answered like a missing object, and so is any bucket when no router is
// configured. Only a blank name is an invalid parameter.
base::Result<RuntimePtr> Service::RouteOf(const std::string& bucket) const {
  if (base::TrimSpace(bucket).empty()) return InvalidParam("bucket required");
  RuntimePtr route = cfg_.Router ? cfg_.Router->Route(bucket) : nullptr;
  if (!route) return MakeS3Error(apiclient::NoSuchKey());
  return route;
}

// Turns a client's bucket and key into a route, a logical path and a physical key, or refuses. The
// process policy is asked before the resolver, and each of them is checked for hidden before
// read-only: a hidden path answers NoSuchKey even to a write, so AccessDenied does not reveal that
// it exists.
base::Result<Service::Guarded> Service::Guard(const std::string& bucket, const std::string& key,
                                              std::string_view operation) const {
  auto route = RouteOf(bucket);
  if (!route.ok()) return route.error();
  if (base::Error err = ValidateKey(key, false)) return err;
  const RuntimePtr& rt = *route;
  std::string logical = utils::JoinLogical(rt->Sub.PrefixPath, key);
  const OpKind kind = KindOf(operation);

  const accesspolicy::Decision pd = accesspolicy::Decide(cfg_.Policy.get(), rt.get(), logical, kind.write);
  if (pd.Hidden) return MakeS3Error(apiclient::NoSuchKey());
  if (kind.write && pd.Readonly) return MakeS3Error(apiclient::AccessDeniedErr());

  auto d = cfg_.Resolver->CheckAccess(rt->VolumeID, logical);
  if (!d || d->Hidden) return MakeS3Error(apiclient::NoSuchKey());
  if (kind.write && d->Readonly) return MakeS3Error(apiclient::AccessDeniedErr());
  // This is not limited to writes: a path inside a git root is refused for head and get as well.
  if (!d->GitRoot.empty()) return MakeS3Error(apiclient::GitRootZORBWriteBlockedErr());

  auto rel = cfg_.Resolver->PhysicalKeyForAccess(rt->VolumeID, logical, *d);
  if (!rel || utils::IsL2(*rel)) return MakeS3Error(apiclient::NoSuchKey());
  // Keeps directory keys apart from file keys. When "docs/" maps to the physical key "p/docs", the
  // slash is put back to give "p/docs/", the key of the directory marker rather than that of a
  // file named docs.
  if (key.ends_with('/') && !rel->empty() && !rel->ends_with('/')) *rel += '/';
  std::string physical = utils::JoinKeyFull(rt->PrefixPath, *rel);
  // Just operations that create a key are checked, so an object already stored under such a key
  // can still be read or deleted. Both the client's key and the physical key are judged.
  if (kind.create_target) {
    if (base::Error err = keyguard::ValidateCreateTarget(key, physical)) return InvalidParam(err.text());
  }
  return Guarded{rt, std::move(physical), std::move(logical)};
}

// Converts the volume manager's credential into the transport's form. As a side effect it records
// the route's volume on the current span, so a caller that fetches the credential of a second
// volume has to set the intended volume again afterwards.
base::Result<transport::Credential> Service::ZorbCred(const base::Context& ctx,
                                                      const volumemanager::VolumeRuntime& route) const {
  SetOperationVolume(ctx, route.VolumeID);
  auto cred = cfg_.VM->Credential(ctx, route.VolumeID);
  if (!cred.ok()) return cred.error();
  // A successful result can still hold a null credential, which must be caught before it is
  // dereferenced.
  if (!*cred) return Internal("credential is nil");
  const volumemanager::Credential& c = **cred;
  transport::Credential out;
  out.VolumeID = route.VolumeID;
  out.STSGeneration = c.Generation;
  out.AccessKeyID = c.AccessKeyID;
  out.SecretAccessKey = c.SecretAccessKey;
  out.SessionToken = c.SessionToken;
  out.Endpoint = c.Endpoint;
  out.Region = c.Region;
  out.Bucket = c.Bucket;
  return out;
}

base::Result<HeadResponse> Service::Head(const base::Context& ctx, const HeadRequest& req) const {
  Op op = BeginOperation(ctx, "head_object");
  auto r = DoHead(op.ctx, req);
  FinishOperation(op.span, op.owned, r.ok() ? base::Error() : r.error());
  return r;
}

base::Result<HeadResponse> Service::DoHead(const base::Context& ctx, const HeadRequest& req) const {
  auto g = Guard(req.Bucket, req.Key, "head");
  if (!g.ok()) return g.error();
  SetOperationVolume(ctx, g->route->VolumeID);
  auto cred = ZorbCred(ctx, *g->route);
  if (!cred.ok()) return cred.error();
  auto h = cfg_.Tx->HeadObject(ctx, *cred, g->physical, transport::HeadOptions{.VersionID = req.VersionID});
  // Only a missing object is turned into NoSuchKey. Other errors keep their identity, so a caller
  // can still tell a denied read from a missing object.
  if (!h.ok()) return IsNotFoundError(h.error()) ? MakeS3Error(apiclient::NoSuchKey()) : h.error();
  return HeadResponse{h->ContentLength, h->ETag,  h->VersionID,     h->ContentType,
                      h->LastModified,  h->Meta, h->HashCrc64ecma};
}

base::Result<GetResponse> Service::Get(const base::Context& ctx, const GetRequest& req) const {
  Op op = BeginOperation(ctx, "get_object");
  // Early exits go through this helper, because no outer wrapper finishes the record here.
  auto fail = [&](base::Error err) -> base::Result<GetResponse> {
    FinishOperation(op.span, op.owned, err);
    return err;
  };
  auto g = Guard(req.Bucket, req.Key, "get");
  if (!g.ok()) return fail(g.error());
  SetOperationVolume(op.ctx, g->route->VolumeID);
  auto cred = ZorbCred(op.ctx, *g->route);
  if (!cred.ok()) return fail(cred.error());
  auto r = cfg_.Tx->GetObject(op.ctx, *cred, g->physical,
                              transport::GetOptions{.VersionID = req.VersionID, .Range = req.Range});
  if (!r.ok()) {
    logs::Warnf(
        "[proxy] get object failed bucket={} key={} volume={} logical={} physical={} zorb_bucket={} version={} "
        "range={}: {}",
        req.Bucket, req.Key, g->route->VolumeID, g->logical, g->physical, cred->Bucket, req.VersionID, req.Range,
        r.error().text());
    // Only a missing object is missing: a denied, failed or timed-out read
    // keeps its error, so the caller tries again instead of dropping work.
    return fail(IsNotFoundError(r.error()) ? MakeS3Error(apiclient::NoSuchKey()) : r.error());
  }
  GetResponse out;
  out.Body = std::move(r->Body);
  out.ContentLength = r->ContentLength;
  out.ETag = r->ETag;
  out.VersionID = r->VersionID;
  out.ContentType = r->ContentType;
  out.LastModified = r->LastModified;
  out.ContentRange = r->ContentRange;
  // A returned body has not been read yet, so success and byte count are still unknown. When this
  // call owns the span, MeteredBody finishes the record at the end of the stream or on Close, and
  // the lambda holds the span until then. Without a body the record ends now, with no byte count;
  // a joined span is left to its owner.
  if (op.owned && out.Body) {
    out.Body = std::make_unique<MeteredBody>(
        std::move(out.Body),
        [span = op.span](int64_t bytes, const base::Error& err) { FinishOperation(span, true, err, bytes); });
  } else {
    FinishOperation(op.span, op.owned, {});
  }
  return out;
}

// Fails open: without a checker, or when the check itself fails, the write goes ahead. Only a
// definite refusal stops it, with status 507.
base::Error Service::CheckCapacity(const base::Context& ctx, int64_t volume_id) const {
  if (!cfg_.Capacity) return {};
  auto allowed = cfg_.Capacity->CheckUsage(ctx, volume_id);
  if (!allowed.ok()) {
    logs::Warnf("[proxy.api] check capacity failed; allow. volume_id={} err={}", volume_id, allowed.error().text());
    return {};
  }
  if (!*allowed) {
    return MakeS3Error(S3Error{.HTTPStatus = 507, .Code = "InsufficientStorage", .Message = "storage quota exceeded"});
  }
  return {};
}

base::Result<PutResponse> Service::Put(const base::Context& ctx, const PutRequest& req) const {
  Op op = BeginOperation(ctx, "put_object");
  auto r = DoPut(op.ctx, req);
  FinishOperation(op.span, op.owned, r.ok() ? base::Error() : r.error());
  return r;
}

base::Result<PutResponse> Service::DoPut(const base::Context& ctx, const PutRequest& req) const {
  if (!req.Body) return InvalidParam("body required");
  auto g = Guard(req.Bucket, req.Key, "put");
  if (!g.ok()) return g.error();
  const volumemanager::VolumeRuntime& rt = *g->route;
  SetOperationVolume(ctx, rt.VolumeID);
  // Capacity is checked before the credential is fetched and the body is sent, so a write over
  // quota costs no upload.
  if (base::Error err = CheckCapacity(ctx, rt.VolumeID)) return err;
  auto cred = ZorbCred(ctx, rt);
  if (!cred.ok()) return cred.error();

  transport::PutOptions opts;
  opts.Meta = req.Meta;
  // An author given by the caller is kept; a missing or empty one is replaced by the volume
  // manager's author. The change is made on the copy in opts, not on the request.
  if (auto it = opts.Meta.find("author"); it == opts.Meta.end() || it->second.empty()) {
    opts.Meta["author"] = cfg_.VM->Author();
  }
  opts.ContentType = req.ContentType;
  opts.IfMatch = req.IfMatch;
  opts.ForbidOverwrite = req.ForbidOverwrite;
  auto put = cfg_.Tx->PutObject(ctx, *cred, g->physical, req.Body, req.Size, opts);
  if (!put.ok()) {
    const int status = transport::StatusCode(put.error());
    // For a conditional write, 409 and 412 both mean that the condition did not hold, and callers
    // see a single 412. Without a condition a 409 has another cause and is returned as it is.
    if ((!req.IfMatch.empty() || req.ForbidOverwrite) && (status == 412 || status == 409)) {
      return MakeS3Error(S3Error{.HTTPStatus = 412, .Code = "PreconditionFailed", .Message = "precondition failed"});
    }
    return put.error();
  }
  // The event is sent only after storage has accepted the object, and Put does not wait for a
  // confirmation as rename does. The key is the physical one, and the volume prefix travels along
  // with it.
  if (cfg_.Reporter) {
    apiclient::ChangeEvent ev;
    ev.ObjectKey = g->physical;
    ev.EventType = apiclient::kEventObjectWritten;
    ev.EventTimeMs = put->EventTimeMs;
    ev.ETag = put->ETag;
    ev.VersionID = put->VersionID;
    ev.Size = put->Size;
    ev.RequestID = put->RequestID;
    ev.VolumeID = rt.VolumeID;
    ev.SourceDeviceID = cfg_.VM->DeviceID();
    ev.VolumePrefix = rt.PrefixPath;
    cfg_.Reporter->Report(ctx, std::move(ev));
  }
  return PutResponse{put->ETag, put->VersionID, put->Size, put->RequestID, put->EventTimeMs};
}

base::Result<DeleteResponse> Service::Delete(const base::Context& ctx, const DeleteRequest& req) const {
  Op op = BeginOperation(ctx, "delete_object");
  auto r = DoDelete(op.ctx, req);
  FinishOperation(op.span, op.owned, r.ok() ? base::Error() : r.error());
  return r;
}

// Repeats Guard's policy and resolver checks instead of calling it, because DeleteTree takes the
// client's key together with the target and no physical key is needed here. A change to the access
// rules in Guard has to be made here too.
base::Result<DeleteResponse> Service::DoDelete(const base::Context& ctx, const DeleteRequest& req) const {
  auto route = RouteOf(req.Bucket);
  if (!route.ok()) return route.error();
  const volumemanager::VolumeRuntime& rt = **route;
  SetOperationVolume(ctx, rt.VolumeID);
  if (base::Error err = ValidateKey(req.Key, false)) return err;
  const std::string logical = utils::JoinLogical(rt.Sub.PrefixPath, req.Key);
  const accesspolicy::Decision pd = accesspolicy::Decide(cfg_.Policy.get(), &rt, logical, true);
  if (pd.Hidden) return MakeS3Error(apiclient::NoSuchKey());
  if (pd.Readonly) return MakeS3Error(apiclient::AccessDeniedErr());
  auto d = cfg_.Resolver->CheckAccess(rt.VolumeID, logical);
  if (!d || d->Hidden) return MakeS3Error(apiclient::NoSuchKey());
  if (d->Readonly) return MakeS3Error(apiclient::AccessDeniedErr());
  if (!d->GitRoot.empty()) return MakeS3Error(apiclient::GitRootZORBWriteBlockedErr());
  auto cred = ZorbCred(ctx, rt);
  if (!cred.ok()) return cred.error();

  trashops::Target t;
  t.VolumeID = rt.VolumeID;
  t.VolumePrefix = rt.PrefixPath;
  t.Sub = rt.Sub;
  t.Cred = *cred;
  t.DeviceID = cfg_.VM->DeviceID();
  t.Author = cfg_.VM->Author();
  t.IfMatchETag = req.IfMatch;
  auto r = cfg_.Trash->DeleteTree(ctx, t, req.Key);
  if (!r.ok()) {
    const base::Error& err = r.error();
    if (base::Is(err, trashops::ErrNotFound)) return MakeS3Error(apiclient::NoSuchKey());
    if (base::Is(err, trashops::ErrReadonly)) return MakeS3Error(apiclient::AccessDeniedErr());
    if (base::Is(err, trashops::ErrPreconditionFailed)) {
      return MakeS3Error(
          S3Error{.HTTPStatus = 412, .Code = "PreconditionFailed", .Message = "if-match precondition failed"});
    }
    return err;
  }
  // DeleteTree can succeed as a call and still list keys it could not delete. The 500 then does
  // not mean that nothing happened: other objects of the tree may already be gone.
  if (!r->Failed.empty()) {
    return MakeS3Error(S3Error{.HTTPStatus = 500, .Code = "InternalError", .Message = "partial delete failure"});
  }
  return DeleteResponse{true};
}

base::Result<RenameResponse> Service::Rename(const base::Context& ctx, const RenameRequest& req) const {
  Op op = BeginOperation(ctx, "rename_object");
  auto r = DoRename(op.ctx, req);
  FinishOperation(op.span, op.owned, r.ok() ? base::Error() : r.error());
  return r;
}

// The request is taken by value because directory keys are completed with a slash below. The order
// of steps is the contract: recover an earlier attempt, check capacity, pin the source version by
// its ETag, copy, delete the source, report. Each storage change is conditional, so a concurrent
// writer makes a step fail instead of losing data.
base::Result<RenameResponse> Service::DoRename(const base::Context& ctx, RenameRequest req) const {
  if (base::TrimSpace(req.SourceBucket).empty() || base::TrimSpace(req.SourceKey).empty()) {
    return InvalidParam("source bucket/key required");
  }
  if (req.IsDir) {
    if (!req.SourceKey.empty() && !req.SourceKey.ends_with('/')) req.SourceKey += '/';
    if (!req.Key.empty() && !req.Key.ends_with('/')) req.Key += '/';
  }
  // The source needs the rights of a delete and the target those of a copy. The target's key is
  // therefore checked as a new key, while a source stored under a key that would be refused today
  // can still be moved away.
  auto src = Guard(req.SourceBucket, req.SourceKey, "delete");
  if (!src.ok()) return src.error();
  if (auto span = metricreporter::SpanFromContext(ctx)) span->SetSourceVolumeID(src->route->VolumeID);
  auto dst = Guard(req.Bucket, req.Key, "copy");
  if (!dst.ok()) return dst.error();
  const volumemanager::VolumeRuntime& srt = *src->route;
  const volumemanager::VolumeRuntime& drt = *dst->route;
  SetOperationVolume(ctx, drt.VolumeID);
  // With equal keys the copy would land on the source, and the delete that follows would remove
  // the object itself.
  if (srt.VolumeID == drt.VolumeID && src->physical == dst->physical) {
    return InvalidParam("rename source and target must differ");
  }
  transport::ConditionalObjectMover* mover = cfg_.Tx->AsConditionalObjectMover();
  if (!mover) {
    return MakeS3Error(
        S3Error{.HTTPStatus = 501, .Code = "NotImplemented", .Message = "conditional rename is not supported"});
  }
  const RenameSides sides{req, srt, src->physical, drt, dst->physical};
  {
    // Runs before the capacity check on purpose. When an earlier attempt with the same operation
    // id has already made the copy, finishing it takes no more space, so a volume that has since
    // filled up must not block it.
    auto rec = RecoverRenameProgress(ctx, *mover, sides);
    if (!rec.ok()) return rec.error();
    if (*rec) return **rec;
  }
  if (base::Error err = CheckCapacity(ctx, drt.VolumeID)) return err;
  auto head = HeadRenameSource(ctx, srt, src->physical, req.SourceIfMatch);
  if (!head.ok()) {
    // The source may be missing because another attempt with the same operation id finished after
    // the first recovery check. If the target carries this rename's marks, the call answers with
    // success; otherwise the original error is returned.
    auto rec = RecoverCompletedRename(ctx, sides, head.error());
    if (!rec.ok()) return rec.error();
    if (*rec) return **rec;
    return head.error();
  }
  // The source's ETag is stored on the copy, so that a later retry deletes exactly the version
  // that was copied and not a newer one.
  const transport::Meta meta =
      RenameMetadata(cfg_.VM->Author(), req.ClientOpID, src->physical, srt.VolumeID, head->ETag);

  // One credential serves both sides only if volume and prefix agree. Otherwise the source gets
  // its own credential, and src_cred.Bucket below then names the source's bucket.
  const bool one_volume = srt.VolumeID == drt.VolumeID && srt.PrefixPath == drt.PrefixPath;
  auto dst_cred = ZorbCred(ctx, drt);
  if (!dst_cred.ok()) return dst_cred.error();
  transport::Credential src_cred = *dst_cred;
  if (!one_volume) {
    auto c = ZorbCred(ctx, srt);
    if (!c.ok()) return c.error();
    src_cred = std::move(*c);
    // ZorbCred has just put the source volume on the span; the record belongs to the target
    // volume.
    SetOperationVolume(ctx, drt.VolumeID);
  }

  // The copy runs with the target's credential and carries conditions on both ends: the source
  // must still have the ETag from the head request, and the target must meet what the caller asked
  // for.
  auto copy = mover->CopyObjectConditional(ctx, *dst_cred, src_cred.Bucket, src->physical, dst->physical, meta,
                                           head->ETag, req.TargetIfMatch, req.TargetMustNotExist);
  if (!copy.ok()) {
    // A failed condition may be due to this rename's own earlier copy. With TargetMustNotExist,
    // for example, a first attempt whose answer was lost has already created the target. Recovery
    // recognises it by its metadata and completes the rename; any other object there leaves the
    // copy's error standing.
    if (IsPreconditionFailedErr(copy.error())) {
      auto rec = RecoverRenameProgress(ctx, *mover, sides);
      if (!rec.ok()) return rec.error();
      if (*rec) return **rec;
    }
    return copy.error();
  }

  // Tied to the copied ETag: if someone rewrote the source after the copy, the delete fails and
  // their new content stays.
  auto del = mover->DeleteObjectConditional(ctx, src_cred, src->physical, head->ETag);
  if (!del.ok() && IsNotFoundError(del.error())) {
    // The source went between the copy and its delete: another writer's
    // move or delete, or a first delete of ours whose answer was lost. The
    // copy stands at the target either way, and the rename ends here as a
    // retry with its operation id would end it. Given up instead, it would
    // leave an object that no change event announces.
    logs::Infof("[proxy.api] rename source gone before its delete; the rename stands key={} source={}",
                dst->physical, src->physical);
    del = transport::DeleteObjectResult{};
  }
  // Any other failure, such as a timeout, leaves both objects in place. A retry with the same
  // operation id then finds the copy and deletes the source. The delete's error is returned in
  // either case, whether or not the undo worked.
  if (!del.ok()) {
    if (IsPreconditionFailedErr(del.error())) {
      // The source changed after the copy: take the copy back. Where the
      // target did not exist before, the copy is the whole target; where it
      // replaced an object, only the copy's own version goes, so the prior
      // object is current again.
      if (req.TargetMustNotExist) {
        (void)mover->DeleteObjectConditional(ctx, *dst_cred, dst->physical, copy->ETag);
      } else if (auto* versions = cfg_.Tx->AsObjectVersionDeleter(); versions && !copy->VersionID.empty()) {
        (void)versions->DeleteObjectVersion(ctx, *dst_cred, dst->physical, copy->VersionID);
      } else {
        logs::Warnf("[proxy.api] rename undo left the copy in place key={} version={}", dst->physical,
                    copy->VersionID);
      }
    }
    return del.error();
  }

  RenameResponse out{copy->ETag, copy->VersionID, head->ContentLength, copy->RequestID, copy->EventTimeMs};
  // Both objects have already changed when this fails, so the caller sees an error although the
  // move is done. A retry with the same operation id finds the finished target and reports it
  // again.
  if (base::Error err = ReportRenameConfirmed(ctx, sides, out)) return err;
  return out;
}

// An empty wanted accepts whatever version is there. Otherwise both tags are normalised first, so
// quotes make no difference, and a mismatch gives 412. That status differs from the 404 of a
// missing source, and recovery relies on the difference.
base::Result<transport::HeadResult> Service::HeadRenameSource(const base::Context& ctx,
                                                              const volumemanager::VolumeRuntime& route,
                                                              const std::string& key,
                                                              const std::string& wanted) const {
  auto cred = ZorbCred(ctx, route);
  if (!cred.ok()) return cred.error();
  auto h = cfg_.Tx->HeadObject(ctx, *cred, key, {});
  if (!h.ok()) {
    if (transport::IsNotFound(h.error())) return MakeS3Error(apiclient::NoSuchKey());
    return h.error();
  }
  if (!wanted.empty() && NormalizeETag(h->ETag) != NormalizeETag(wanted)) return SourcePreconditionFailed();
  return std::move(*h);
}

// Returns the target when its metadata names this operation id, this source key and this source
// volume. A copy with the same id but another source key does not count. Failures give the same
// empty result as a foreign object, so callers fetch the credential themselves first in order to
// report that error.
std::optional<transport::HeadResult> Service::OwnRenameTarget(const base::Context& ctx, const RenameSides& s) const {
  auto cred = ZorbCred(ctx, s.dst);
  if (!cred.ok()) return std::nullopt;
  auto h = cfg_.Tx->HeadObject(ctx, *cred, s.dst_key, {});
  if (!h.ok()) return std::nullopt;
  if (MetaValue(h->Meta, kMetaOpID) != s.req.ClientOpID || MetaValue(h->Meta, kMetaSourceKey) != s.src_key ||
      MetaValue(h->Meta, kMetaSourceVolume) != std::to_string(s.src.VolumeID)) {
    return std::nullopt;
  }
  return std::move(*h);
}

// Has three outcomes: an error, an empty optional when there is nothing to resume, or the finished
// answer. If the source still has the recorded ETag, its delete is made up for here; if it is
// gone, just the report is left to do. If it has changed since the copy, the 412 from
// HeadRenameSource is returned and the new content is kept.
base::Result<std::optional<RenameResponse>> Service::RecoverRenameProgress(const base::Context& ctx,
                                                                           transport::ConditionalObjectMover& mover,
                                                                           const RenameSides& s) const {
  // Without an id a copy cannot be recognised. MetaValue returns an empty string for an absent
  // field, so an empty id would also equal the metadata of an object that has none.
  if (s.req.ClientOpID.empty()) return std::optional<RenameResponse>();
  if (auto cred = ZorbCred(ctx, s.dst); !cred.ok()) return cred.error();
  auto target = OwnRenameTarget(ctx, s);
  SetOperationVolume(ctx, s.dst.VolumeID);
  if (!target) return std::optional<RenameResponse>();
  const std::string recorded = MetaValue(target->Meta, kMetaSourceETag);
  auto head = HeadRenameSource(ctx, s.src, s.src_key, recorded);
  // Fetching the source's credential moved the span to the source volume, so the target volume is
  // set again, here and after the next fetch.
  SetOperationVolume(ctx, s.dst.VolumeID);
  if (head.ok()) {
    auto cred = ZorbCred(ctx, s.src);
    SetOperationVolume(ctx, s.dst.VolumeID);
    if (!cred.ok()) return cred.error();
    auto del = mover.DeleteObjectConditional(ctx, *cred, s.src_key, recorded);
    if (!del.ok()) return del.error();
  } else if (!IsNotFoundError(head.error())) {
    return head.error();
  }
  const RenameResponse out = AnswerFromHead(*target);
  if (base::Error err = ReportRenameConfirmed(ctx, s, out)) return err;
  return std::optional<RenameResponse>(out);
}

// Used when the head request for the source has failed. Only a missing source can mean that the
// rename is complete, so a 412 or a transport error gives an empty result and the caller returns
// its own error. There is no source left to delete, just the report to repeat.
base::Result<std::optional<RenameResponse>> Service::RecoverCompletedRename(const base::Context& ctx,
                                                                            const RenameSides& s,
                                                                            const base::Error& head_err) const {
  if (s.req.ClientOpID.empty() || !IsNotFoundError(head_err)) return std::optional<RenameResponse>();
  if (auto cred = ZorbCred(ctx, s.dst); !cred.ok()) return cred.error();
  auto target = OwnRenameTarget(ctx, s);
  if (!target) return std::optional<RenameResponse>();
  const RenameResponse out = AnswerFromHead(*target);
  if (base::Error err = ReportRenameConfirmed(ctx, s, out)) return err;
  return std::optional<RenameResponse>(out);
}

// Rename waits for the reporter's confirmation, because this one event tells others about both the
// new key and the vanished one. A reporter that cannot confirm is an error, while having no
// reporter at all is accepted. Retries may send the event again for the same target, with its ETag
// and version.
base::Error Service::ReportRenameConfirmed(const base::Context& ctx, const RenameSides& s,
                                           const RenameResponse& r) const {
  if (!cfg_.Reporter) return {};
  apiclient::ChangeEvent ev;
  ev.ObjectKey = s.dst_key;
  ev.OriginKey = s.src_key;
  ev.OriginVolumeID = s.src.VolumeID;
  ev.EventType = apiclient::kEventRenamed;
  ev.EventTimeMs = r.EventTimeMs;
  ev.ETag = r.ETag;
  ev.VersionID = r.VersionID;
  ev.Size = r.Size;
  ev.RequestID = r.RequestID;
  ev.VolumeID = s.dst.VolumeID;
  ev.SourceDeviceID = cfg_.VM->DeviceID();
  ev.VolumePrefix = s.dst.PrefixPath;
  ConfirmedReporter* confirmed = cfg_.Reporter->AsConfirmedReporter();
  if (!confirmed) return Internal("rename change reporter does not support confirmation");
  if (base::Error err = confirmed->ReportConfirmed(ctx, ev)) return base::Wrap(err, "report rename change");
  return {};
}

// Returned unwrapped, so that a caller can recognise it and choose another way to list the tree.
const base::Error ErrFlatTreeListUnsupported =
    base::NewSentinel("proxy api: flat effective tree list unsupported for multiple physical prefixes");

namespace {

// The two kinds of token have different prefixes, so a token from one listing is refused by the
// other. A change in the layout of the JSON behind a prefix calls for a new prefix.
constexpr std::string_view kTreeCursorPrefix = "orvel-tree-v1:";
constexpr std::string_view kListCursorPrefix = "orvel-list-v1:";

// Removes a single slash: "docs/" gives "docs", while "docs//" keeps one.
std::string TrimOneSlash(std::string_view p) {
  if (p.ends_with('/')) p.remove_suffix(1);
  return std::string(p);
}

// Drops the volume root's own marker, whose relative key is empty, as well as trash paths and keys
// that ValidateKey would refuse from a client. A listing therefore does not offer names that a
// later request could not use.
bool IsSafeListEntryKey(std::string_view rel) {
  return !rel.empty() && !utils::IsTrashRel(rel) && !ValidateKey(rel, true);
}

// "a/b/" gives "a", and "a" gives the empty string, which ends the walk up the tree in the page
// listing.
std::string ParentTreeListPath(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// Storage has no directories, so a key that ends in a slash is taken as a directory with a marker
// object. Directories known only as common prefixes are built in DoList without the marker flag.
viewrule::Entry EntryOfListed(const transport::ListedObject& o, std::string rel) {
  viewrule::Entry e;
  e.Path = std::move(rel);
  if (o.Key.ends_with('/')) {
    e.Type = viewrule::kEntryDirectory;
    e.DirectoryMarker = true;
  } else {
    e.Type = viewrule::kEntryFile;
  }
  e.Size = o.Size;
  e.ETag = o.ETag;
  e.ModifiedAtMs = o.ModifiedAtMs;
  return e;
}

bool IsDirType(int32_t t) { return t == viewrule::kEntryDirectory || t == viewrule::kEntryGitRoot; }

// The answer's entries in byte order of their names (the map's order).
std::vector<ObjectEntry> ToObjectEntries(const std::map<std::string, viewrule::Entry>& folded,
                                         std::string_view root) {
  std::vector<ObjectEntry> out;
  out.reserve(folded.size());
  for (const auto& [name, e] : folded) {
    ObjectEntry o;
    // Entry paths include the route's mounted sub-path, while clients use keys relative to it.
    // With the root "team", the path "team/docs" becomes "docs", and as a directory "docs/".
    o.Key = utils::RelativizeUnder(root, e.Path).first;
    if (IsDirType(e.Type)) {
      o.Type = "dir";
      o.Key = TrimOneSlash(o.Key) + "/";
      o.DirectoryMarker = e.DirectoryMarker;
    } else {
      o.Type = "file";
    }
    o.Size = e.Size;
    o.ETag = e.ETag;
    o.ModifiedAtMs = e.ModifiedAtMs;
    out.push_back(std::move(o));
  }
  return out;
}

// The name an entry is folded under; empty when it lies outside root.
std::string FoldName(std::string_view root, const std::string& path) {
  // "docs" and "docs/" fold to the same name, so a file, a marker and a common prefix meet in one
  // map slot. The root itself gives an empty name too, and the callers skip it.
  auto [rel, ok] = utils::RelativizeUnder(root, path);
  return ok ? TrimOneSlash(rel) : std::string();
}

// A token comes from the client, so each stage can fail and returns an error: the prefix, the
// base64, the JSON and its type.
base::Result<base::json> DecodeCursorJSON(std::string_view token, std::string_view prefix) {
  if (!token.starts_with(prefix)) return base::Errorf("cursor prefix");
  auto raw = base::Base64URLDecode(token.substr(prefix.size()));
  if (!raw.ok()) return raw.error();
  auto j = base::ParseJSON(*raw);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return base::Errorf("cursor is not an object");
  return std::move(*j);
}

// With two prefixes the indexes 0 and 1 are accepted and 2 is refused, so callers can use the
// index without another check. A missing index means 0, which is still out of range when there are
// no prefixes. A missing storage cursor starts the prefix from its beginning.
base::Result<DecodedCursor> CursorFields(const base::json& j, size_t prefix_count) {
  DecodedCursor out;
  if (auto it = j.find("i"); it != j.end()) {
    if (!it->is_number_integer()) return base::Errorf("cursor index");
    const int64_t i = it->get<int64_t>();
    if (i < 0 || static_cast<uint64_t>(i) >= prefix_count) return base::Errorf("cursor index out of range");
    out.Index = static_cast<int>(i);
  } else if (prefix_count == 0) {
    return base::Errorf("cursor index out of range");
  }
  if (auto it = j.find("c"); it != j.end()) {
    if (!it->is_string()) return base::Errorf("cursor token");
    out.Cursor = it->get<std::string>();
  }
  return out;
}

}  // namespace

// The scope is a hash of the view the page was made from; decoding compares it, which ties the
// cursor to that view.
std::string EncodeEffectiveTreeCursor(int index, const std::string& storage_cursor, const std::string& scope) {
  base::ordered_json j;
  j["i"] = index;
  j["c"] = storage_cursor;
  j["s"] = scope;
  return std::string(kTreeCursorPrefix) + base::Base64URLEncode(base::MarshalJSON(j));
}

base::Result<DecodedCursor> DecodeEffectiveTreeCursor(std::string_view token, std::string_view scope,
                                                      size_t prefix_count) {
  // No token means the first page. This is accepted before the range check, even with no prefixes,
  // so a caller must look at the prefix count before using index 0.
  if (token.empty()) return DecodedCursor{};
  auto j = DecodeCursorJSON(token, kTreeCursorPrefix);
  if (!j.ok()) return j.error();
  std::string s;
  if (auto it = j->find("s"); it != j->end()) {
    if (!it->is_string()) return base::Errorf("cursor scope");
    s = it->get<std::string>();
  }
  // A token without a scope is compared as an empty string and so does not match the hash that the
  // service passes.
  if (s != scope) return base::Errorf("cursor from another scope");
  return CursorFields(*j, prefix_count);
}

// Carries no scope, unlike the tree cursor: decoding checks just that the index fits the current
// number of prefixes.
std::string EncodeListCursor(int index, const std::string& storage_cursor) {
  base::ordered_json j;
  j["i"] = index;
  j["c"] = storage_cursor;
  return std::string(kListCursorPrefix) + base::Base64URLEncode(base::MarshalJSON(j));
}

base::Result<DecodedCursor> DecodeListCursor(std::string_view token, size_t prefix_count) {
  if (token.empty()) return DecodedCursor{};
  auto j = DecodeCursorJSON(token, kListCursorPrefix);
  if (!j.ok()) return j.error();
  return CursorFields(*j, prefix_count);
}

// One logical directory can be backed by several physical ones, and the result may also be empty.
// Each non-empty prefix ends in exactly one slash, since storage compares plain strings: "docs"
// would also list "docs2/a", while "docs/" does not.
base::Result<std::vector<std::string>> Service::PhysicalPrefixes(const volumemanager::VolumeRuntime& route,
                                                                 std::string_view logical_dir) const {
  auto rels = cfg_.Resolver->LogicalDirToPrefixes(route.VolumeID, logical_dir);
  if (!rels) return MakeS3Error(apiclient::NoSuchKey());
  std::vector<std::string> out;
  for (const std::string& p : *rels) {
    if (utils::IsL2(p)) continue;
    std::string full = utils::JoinKeyFull(route.PrefixPath, p);
    if (!p.empty()) full = TrimOneSlash(full) + "/";
    out.push_back(std::move(full));
  }
  return out;
}

// Removes hidden entries and keeps read-only ones. It has to run after the overlay, because the
// policy judges logical paths.
std::vector<viewrule::Entry> Service::FilterPolicy(std::vector<viewrule::Entry> entries,
                                                   const volumemanager::VolumeRuntime& route) const {
  std::erase_if(entries, [&](const viewrule::Entry& e) {
    return accesspolicy::Decide(cfg_.Policy.get(), &route, e.Path, false).Hidden;
  });
  return entries;
}

base::Result<ListResponse> Service::List(const base::Context& ctx, const ListRequest& req) const {
  Op op = BeginOperation(ctx, "list_objects_v2");
  auto r = DoList(op.ctx, req);
  FinishOperation(op.span, op.owned, r.ok() ? base::Error() : r.error());
  return r;
}

base::Result<ListResponse> Service::DoList(const base::Context& ctx, const ListRequest& req) const {
  auto route = RouteOf(req.Bucket);
  if (!route.ok()) return route.error();
  const volumemanager::VolumeRuntime& rt = **route;
  SetOperationVolume(ctx, rt.VolumeID);
  if (base::Error err = ValidateKey(req.Prefix, true)) return err;
  const std::string dir = utils::JoinLogical(rt.Sub.PrefixPath, req.Prefix);
  ListResponse out{.Bucket = req.Bucket, .Prefix = req.Prefix};
  // A directory hidden by the process policy lists as empty, while one hidden by the resolver is
  // answered with NoSuchKey just below.
  if (utils::IsTrashRel(dir) || accesspolicy::Decide(cfg_.Policy.get(), &rt, dir, false).Hidden) return out;
  auto d = cfg_.Resolver->CheckAccess(rt.VolumeID, dir);
  if (!d || d->Hidden) return MakeS3Error(apiclient::NoSuchKey());
  if (!d->GitRoot.empty()) return MakeS3Error(apiclient::GitRootZORBWriteBlockedErr());
  auto prefixes = PhysicalPrefixes(rt, dir);
  if (!prefixes.ok()) return prefixes.error();

  // One prefix pages with the storage's own token; several are listed one
  // after the other behind a cursor that also names the prefix.
  const bool composite = prefixes->size() > 1;
  // With a single prefix the client's token goes to storage untouched; with several it is replaced
  // by the decoded index and storage cursor.
  DecodedCursor at{0, req.Cursor};
  if (composite) {
    auto c = DecodeListCursor(req.Cursor, prefixes->size());
    if (!c.ok()) return InvalidParam("invalid list cursor");
    at = std::move(*c);
  }
  auto cred = ZorbCred(ctx, rt);
  if (!cred.ok()) return cred.error();
  const std::string delimiter = req.Delimiter.empty() ? "/" : req.Delimiter;
  const int32_t limit = req.Limit > 0 ? req.Limit : 200;

  std::vector<viewrule::Entry> entries;
  // Each call makes at most one storage listing: with one prefix the loop ends by itself, with
  // several it breaks after the first pass. With no prefixes it does not run at all, but git roots
  // can still be added below.
  for (size_t i = static_cast<size_t>(at.Index); i < prefixes->size(); ++i) {
    const std::string& prefix = (*prefixes)[i];
    auto page = cfg_.Tx->ListObjectsV2(ctx, *cred, prefix, delimiter, at.Cursor, limit);
    if (!page.ok()) return page.error();
    for (const auto& o : page->Objects) {
      std::string rel = utils::Relativize(rt.PrefixPath, o.Key);
      if (IsSafeListEntryKey(rel)) entries.push_back(EntryOfListed(o, std::move(rel)));
    }
    for (const auto& cp : page->CommonPrefixes) {
      std::string rel = utils::Relativize(rt.PrefixPath, cp);
      if (!IsSafeListEntryKey(rel)) continue;
      viewrule::Entry e;
      e.Path = std::move(rel);
      e.Type = viewrule::kEntryDirectory;
      entries.push_back(std::move(e));
    }
    // The same prefix goes on in the next page. With three prefixes and more to come in the
    // second, the cursor holds index 1 and the storage token; once that prefix is used up, the
    // next cursor holds index 2 and an empty token. A page can therefore be empty while HasMore is
    // true, and clients must go by HasMore.
    if (page->HasMore) {
      out.HasMore = true;
      out.NextCursor = composite ? EncodeListCursor(static_cast<int>(i), page->NextCursor) : page->NextCursor;
      break;
    }
    if (composite) {
      // One storage listing per page: the next prefix starts the next page.
      if (i + 1 < prefixes->size()) {
        out.HasMore = true;
        out.NextCursor = EncodeListCursor(static_cast<int>(i + 1), "");
      }
      break;
    }
  }

  auto overlaid = cfg_.Resolver->ApplyOverlay(rt.VolumeID, std::move(entries));
  if (!overlaid) return MakeS3Error(apiclient::NoSuchKey());
  entries = std::move(*overlaid);
  // The direct children are preferred, and an empty list counts as an answer. Only when the
  // resolver has none are they derived from the full list of roots. They are added before the
  // filters, so policy and readable prefixes apply to git roots too.
  if (auto children = cfg_.Resolver->GitRootChildren(rt.VolumeID, dir)) {
    entries = gitroot::AddMissingChildren(std::move(entries), *children);
  } else if (auto roots = cfg_.Resolver->GitRootsUnder(rt.VolumeID, dir)) {
    entries = gitroot::AddMissingDirectChildren(std::move(entries), dir, *roots);
  }
  entries = readableprefix::Filter(FilterPolicy(std::move(entries), rt), rt.ReadablePrefixes);
  std::sort(entries.begin(), entries.end(),
            [](const viewrule::Entry& a, const viewrule::Entry& b) { return a.Path < b.Path; });

  std::map<std::string, viewrule::Entry> folded;
  for (auto& e : entries) {
    std::string name = FoldName(rt.Sub.PrefixPath, e.Path);
    if (name.empty()) continue;
    // One name yields one entry. A directory takes the place of a file with the same name, and of
    // two directories the first stays but gains the marker flag if the second has it. A common
    // prefix "docs/" and its marker object thus become a single entry with the flag set.
    auto it = folded.find(name);
    if (it == folded.end()) {
      folded.emplace(std::move(name), std::move(e));
    } else if (e.Type == viewrule::kEntryDirectory) {
      if (it->second.Type == viewrule::kEntryDirectory) {
        if (e.DirectoryMarker) it->second.DirectoryMarker = true;
      } else {
        it->second = std::move(e);
      }
    }
  }
  out.Entries = ToObjectEntries(folded, rt.Sub.PrefixPath);
  return out;
}

// Hashes what shapes the tree view: the route, its rules, the physical prefixes, the resolver's
// generation and the current policy. If the policy is replaced between two pages, the hash changes
// and the old cursor is refused, so a client starts again instead of joining halves of two
// different views. The hash also depends on field names and order, so editing them invalidates
// cursors already handed out.
std::string Service::EffectiveTreeViewScope(const volumemanager::VolumeRuntime& route,
                                            const std::vector<std::string>& physical_prefixes) const {
  base::ordered_json j;
  j["volume_id"] = route.VolumeID;
  j["prefix_path"] = route.PrefixPath;
  j["sub_prefix_path"] = route.Sub.PrefixPath;
  j["readable_prefixes"] = route.ReadablePrefixes.empty() ? base::ordered_json(nullptr)
                                                          : base::ordered_json(route.ReadablePrefixes);
  j["rule_version"] = route.RuleVersion;
  j["physical_prefixes"] =
      physical_prefixes.empty() ? base::ordered_json(nullptr) : base::ordered_json(physical_prefixes);
  j["resolver_generation"] = cfg_.Resolver->EffectiveTreeSnapshotGeneration(route.VolumeID).value_or(0);
  std::shared_ptr<const accesspolicy::Policy> policy = cfg_.Policy ? cfg_.Policy->Current() : nullptr;
  j["policy"] = policy ? accesspolicy::ToJSON(*policy) : base::ordered_json(nullptr);
  const base::Sha256Digest d = base::Sha256(base::MarshalJSON(j));
  return base::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

base::Result<EffectiveTreePageResponse> Service::ListEffectiveTreePage(const base::Context& ctx,
                                                                       const EffectiveTreePageRequest& req) const {
  Op op = BeginOperation(ctx, "list_effective_tree_page");
  auto r = DoListEffectiveTreePage(op.ctx, req);
  FinishOperation(op.span, op.owned, r.ok() ? base::Error() : r.error());
  return r;
}

base::Result<EffectiveTreePageResponse> Service::DoListEffectiveTreePage(const base::Context& ctx,
                                                                         const EffectiveTreePageRequest& req) const {
  auto route = RouteOf(req.Bucket);
  if (!route.ok()) return route.error();
  const volumemanager::VolumeRuntime& rt = **route;
  SetOperationVolume(ctx, rt.VolumeID);
  EffectiveTreePageResponse out{.Bucket = req.Bucket};
  const std::string& root = rt.Sub.PrefixPath;
  if (utils::IsTrashRel(root) || accesspolicy::Decide(cfg_.Policy.get(), &rt, root, false).Hidden) return out;
  auto prefixes = PhysicalPrefixes(rt, root);
  if (!prefixes.ok()) return prefixes.error();
  const std::string scope = EffectiveTreeViewScope(rt, *prefixes);
  // The cursor is checked before the number of prefixes, so a stale one is reported as invalid
  // even if the directory now has no prefixes or several.
  auto at = DecodeEffectiveTreeCursor(req.Cursor, scope, prefixes->size());
  if (!at.ok()) return InvalidParam("invalid effective tree cursor");
  if (prefixes->empty()) return out;
  if (prefixes->size() > 1) return ErrFlatTreeListUnsupported;
  auto cred = ZorbCred(ctx, rt);
  if (!cred.ok()) return cred.error();
  // No limit gives 500, and a request for 5000 is cut to 1000.
  const int32_t limit = req.Limit <= 0 ? 500 : std::min<int32_t>(req.Limit, 1000);
  const std::string& prefix = prefixes->front();
  // The empty delimiter makes storage return the whole sub-tree as a flat list, without common
  // prefixes.
  auto page = cfg_.Tx->ListObjectsV2(ctx, *cred, prefix, "", at->Cursor, limit);
  if (!page.ok()) return page.error();
  // An empty cursor means the first page, so passing it on would make the client read the same
  // page again and again. Failing here prevents that loop.
  if (page->HasMore && page->NextCursor.empty()) {
    return base::Errorf("effective tree list bucket={} prefix={} returned has_more with empty cursor",
                        base::json(req.Bucket).dump(), base::json(prefix).dump());
  }

  std::map<std::string, viewrule::Entry> by_key;
  for (const auto& o : page->Objects) {
    std::string rel = utils::Relativize(rt.PrefixPath, o.Key);
    if (!IsSafeListEntryKey(rel)) continue;
    std::string name = TrimOneSlash(rel);
    if (name.empty()) continue;
    viewrule::Entry e = EntryOfListed(o, rel);
    // The overlay may change Path, so the storage path is kept in its own field to tell afterwards
    // which of the listed entries came through.
    e.PhysicalPath = rel;
    auto it = by_key.find(name);
    if (it == by_key.end()) {
      // A file "docs" and a marker "docs/" share one name before the overlay sees them, and the
      // directory wins in whichever order they arrive.
      by_key.emplace(std::move(name), std::move(e));
    } else if (e.Type == viewrule::kEntryDirectory && it->second.Type != viewrule::kEntryDirectory) {
      it->second = std::move(e);
    }
  }
  std::vector<viewrule::Entry> listed;
  listed.reserve(by_key.size());
  for (auto& [name, e] : by_key) listed.push_back(std::move(e));

  // Passed as a copy, because listed is needed again below to find what the overlay dropped.
  auto overlaid = cfg_.Resolver->ApplyOverlay(rt.VolumeID, listed);
  if (!overlaid) return MakeS3Error(apiclient::NoSuchKey());
  std::vector<viewrule::Entry> entries = std::move(*overlaid);

  // A directory whose files were all dropped is still part of the tree:
  // its ancestors pass the overlay on their own.
  std::set<std::string_view> kept;
  for (const auto& e : entries) kept.insert(e.PhysicalPath);
  std::set<std::string> seen;
  std::vector<viewrule::Entry> candidates;
  for (const auto& e : listed) {
    if (kept.contains(e.PhysicalPath)) continue;
    for (std::string p = ParentTreeListPath(e.Path); !p.empty(); p = ParentTreeListPath(p)) {
      // A path seen before has had its ancestors added already, so the walk can stop. A dropped
      // "a/b/c.txt" adds "a/b" and "a"; a dropped "a/d.txt" after it adds nothing new.
      if (!seen.insert(p).second) break;
      viewrule::Entry c;
      c.Path = c.PhysicalPath = p;
      c.Type = viewrule::kEntryDirectory;
      candidates.push_back(std::move(c));
    }
  }
  // The set holds views into strings owned by entries. It is emptied before entries grows, since a
  // reallocation would leave those views dangling.
  kept.clear();
  if (!candidates.empty()) {
    // The parents go through the overlay as entries of their own, so a directory that is itself
    // hidden does not come back because of a dropped file.
    auto dirs = cfg_.Resolver->ApplyOverlay(rt.VolumeID, std::move(candidates));
    if (!dirs) return MakeS3Error(apiclient::NoSuchKey());
    for (auto& e : *dirs) entries.push_back(std::move(e));
  }
  entries = readableprefix::Filter(FilterPolicy(std::move(entries), rt), rt.ReadablePrefixes);

  std::map<std::string, viewrule::Entry> folded;
  for (auto& e : entries) {
    std::string name = FoldName(root, e.Path);
    if (name.empty()) continue;
    auto it = folded.find(name);
    // Different storage paths can end up under one logical name after the overlay. The first entry
    // stays, unless it is a file and a directory or git root follows.
    if (it == folded.end()) {
      folded.emplace(std::move(name), std::move(e));
    } else if (IsDirType(e.Type) && !IsDirType(it->second.Type)) {
      it->second = std::move(e);
    }
  }
  out.Entries = ToObjectEntries(folded, root);
  // The index is 0 because just one prefix gets this far. Filters may have removed the whole page,
  // so an empty page with HasMore set is possible here as well.
  if (page->HasMore) {
    out.HasMore = true;
    out.NextCursor = EncodeEffectiveTreeCursor(0, page->NextCursor, scope);
  }
  return out;
}

}  // namespace orveldrive::api
