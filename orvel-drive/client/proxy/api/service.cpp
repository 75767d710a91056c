#include "orvel-drive/client/proxy/api/service.h"

#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/text.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/proxy/apiclient/client.h"
#include "orvel-drive/client/proxy/keyguard/keyguard.h"
#include "orvel-drive/client/proxy/utils/utils.h"

namespace orveldrive::api {
namespace {

using apiclient::MakeS3Error;
using apiclient::S3Error;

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

class CapacityAdapter final : public CapacityChecker {
 public:
  explicit CapacityAdapter(std::shared_ptr<apiclient::Client> c) : c_(std::move(c)) {}
  base::Result<bool> CheckUsage(const base::Context& ctx, int64_t volume_id) override {
    return c_->CheckUsage(ctx, volume_id);
  }

 private:
  std::shared_ptr<apiclient::Client> c_;
};

struct OpKind {
  bool write = false;
  bool create_target = false;
};

OpKind KindOf(std::string_view op) {
  if (op == "put" || op == "copy" || op == "multipart-init" || op == "multipart-part" || op == "multipart-complete") {
    return {true, true};
  }
  if (op == "delete" || op == "setmeta") return {true, false};
  return {};
}

int64_t NowMs() { return base::UnixMillis(base::SystemClock().Now()); }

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

void SetOperationVolume(const base::Context& ctx, int64_t volume_id) {
  if (auto span = metricreporter::SpanFromContext(ctx)) span->SetVolumeID(volume_id);
}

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

Service::Service(Config cfg) : cfg_(std::move(cfg)) {}

std::shared_ptr<Service> New(Config cfg) { return std::make_shared<Service>(std::move(cfg)); }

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

base::Result<RuntimePtr> Service::RouteOf(const std::string& bucket) const {
  if (base::TrimSpace(bucket).empty()) return InvalidParam("bucket required");
  RuntimePtr route = cfg_.Router ? cfg_.Router->Route(bucket) : nullptr;
  if (!route) return MakeS3Error(apiclient::NoSuchKey());
  return route;
}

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
  if (!d->GitRoot.empty()) return MakeS3Error(apiclient::GitRootZORBWriteBlockedErr());

  auto rel = cfg_.Resolver->PhysicalKeyForAccess(rt->VolumeID, logical, *d);
  if (!rel || utils::IsL2(*rel)) return MakeS3Error(apiclient::NoSuchKey());
  if (key.ends_with('/') && !rel->empty() && !rel->ends_with('/')) *rel += '/';
  std::string physical = utils::JoinKeyFull(rt->PrefixPath, *rel);
  if (kind.create_target) {
    if (base::Error err = keyguard::ValidateCreateTarget(key, physical)) return InvalidParam(err.text());
  }
  return Guarded{rt, std::move(physical), std::move(logical)};
}

base::Result<transport::Credential> Service::ZorbCred(const base::Context& ctx,
                                                      const volumemanager::VolumeRuntime& route) const {
  SetOperationVolume(ctx, route.VolumeID);
  auto cred = cfg_.VM->Credential(ctx, route.VolumeID);
  if (!cred.ok()) return cred.error();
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
  if (!h.ok()) return IsNotFoundError(h.error()) ? MakeS3Error(apiclient::NoSuchKey()) : h.error();
  return HeadResponse{h->ContentLength, h->ETag, h->VersionID, h->ContentType, h->LastModified, h->Meta};
}

base::Result<GetResponse> Service::Get(const base::Context& ctx, const GetRequest& req) const {
  Op op = BeginOperation(ctx, "get_object");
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
  if (op.owned && out.Body) {
    out.Body = std::make_unique<MeteredBody>(
        std::move(out.Body),
        [span = op.span](int64_t bytes, const base::Error& err) { FinishOperation(span, true, err, bytes); });
  } else {
    FinishOperation(op.span, op.owned, {});
  }
  return out;
}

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
  if (base::Error err = CheckCapacity(ctx, rt.VolumeID)) return err;
  auto cred = ZorbCred(ctx, rt);
  if (!cred.ok()) return cred.error();

  transport::PutOptions opts;
  opts.Meta = req.Meta;
  if (auto it = opts.Meta.find("author"); it == opts.Meta.end() || it->second.empty()) {
    opts.Meta["author"] = cfg_.VM->Author();
  }
  opts.ContentType = req.ContentType;
  opts.IfMatch = req.IfMatch;
  opts.ForbidOverwrite = req.ForbidOverwrite;
  auto put = cfg_.Tx->PutObject(ctx, *cred, g->physical, req.Body, req.Size, opts);
  if (!put.ok()) {
    const int status = transport::StatusCode(put.error());
    if ((!req.IfMatch.empty() || req.ForbidOverwrite) && (status == 412 || status == 409)) {
      return MakeS3Error(S3Error{.HTTPStatus = 412, .Code = "PreconditionFailed", .Message = "precondition failed"});
    }
    return put.error();
  }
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
  if (!r->Failed.empty()) {
    return MakeS3Error(S3Error{.HTTPStatus = 500, .Code = "InternalError", .Message = "partial delete failure"});
  }
  return DeleteResponse{true};
}

}  // namespace orveldrive::api
