// Request intake of the S3 front: target resolution, the routing table,
// the request and response log lines and the request metric record.
#include "orvel-drive/client/proxy/s3/server.h"

#include "base/clock.h"
#include "base/text.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/proxy/metricreporter/span.h"
#include "orvel-drive/client/proxy/s3/front.h"
#include "orvel-drive/client/proxy/s3/parse.h"
#include "orvel-drive/client/proxy/utils/utils.h"

namespace orveldrive::s3 {
namespace {

int64_t NowMs() { return base::UnixMillis(base::SystemClock().Now()); }

std::string WithoutLeadingSlash(std::string_view p) {
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return std::string(p);
}

// Runs fn when it goes out of scope.
template <class F>
struct OnExit {
  F fn;
  ~OnExit() { fn(); }
};
template <class F>
OnExit(F) -> OnExit<F>;

}  // namespace

Server::Server(Config cfg)
    : resolver_(std::move(cfg.Resolver)),
      router_(std::move(cfg.Router)),
      vm_(std::move(cfg.VM)),
      tx_(std::move(cfg.Tx)),
      api_(std::move(cfg.API)),
      reporter_(std::move(cfg.Reporter)),
      trash_(std::move(cfg.Trash)),
      policy_(std::move(cfg.Policy)),
      mount_root_(NormalizeKeyPrefix(cfg.MountRoot)),
      rule_scope_(cfg.RuleScope),
      metric_sink_(std::move(cfg.MetricSink)),
      metric_environment_(cfg.MetricEnvironment),
      metric_user_id_(cfg.MetricUserID),
      metric_account_id_(cfg.MetricAccountID),
      metric_device_id_(std::move(cfg.MetricDeviceID)) {}

std::shared_ptr<Server> New(Config cfg) { return std::make_shared<Server>(std::move(cfg)); }

bool Front::IsAggregateDirectoryRequest(std::string_view key) const {
  const std::string& root = s_.mount_root_;
  if (root.empty()) return false;
  std::string k = NormalizeKeyPrefix(key);
  if (k == root) return true;
  const AggregateDirectoryRouter* agg = s_.router_ ? s_.router_->AsAggregateDirectoryRouter() : nullptr;
  return agg && agg->IsAggregateDirectoryPath(root, k);
}

bool Front::IsRawAggregateDirectoryRequest(const Request& r) const {
  return IsAggregateDirectoryRequest(WithoutLeadingSlash(r.path));
}

std::optional<RoutedKey> Front::RouteAggregatePath(std::string_view full_key) const {
  if (s_.mount_root_.empty() || !s_.router_) return std::nullopt;
  const AggregateVolumeRouter* agg = s_.router_->AsAggregateVolumeRouter();
  if (!agg) return std::nullopt;
  return agg->RouteAggregatePath(s_.mount_root_, full_key);
}

bool Front::IsPrefixRouteMountRoot(const std::string& bucket, const std::string& key) const {
  if (s_.mount_root_.empty() || !key.empty() || bucket.empty() || !s_.router_) return false;
  return RouteAggregatePath(bucket).has_value() || s_.router_->RouteByKeyPrefix(bucket).has_value();
}

bool Front::IsSharedAggregateRoute(std::string_view bucket) const {
  if (s_.mount_root_.empty()) return false;
  std::string b = NormalizeKeyPrefix(bucket);
  const std::string shared = s_.mount_root_ + "/shared";
  return b == shared || b.rfind(shared + "/", 0) == 0;
}

bool Front::IsSharedAggregatePath(std::string_view path) const {
  return IsSharedAggregateRoute(WithoutLeadingSlash(path));
}

std::string Front::BucketNameOf(const Request& r, const RuntimePtr& runtime) const {
  std::string b = BucketOf(r);
  if (!b.empty() && s_.router_ && s_.router_->Route(b)) return b;
  if (runtime && runtime->Credential && !runtime->Credential->Bucket.empty()) return runtime->Credential->Bucket;
  return b;
}

Server::Target Server::ResolveTarget(const Request& r) const {
  Front f(*this);
  struct Candidate {
    std::string bucket, key;
  };
  std::vector<Candidate> candidates;
  if (std::string b = BucketFromHost(r.host); !b.empty()) candidates.push_back({b, WithoutLeadingSlash(r.path)});
  if (auto [b, k] = ParsePathStyle(r.path); !b.empty()) candidates.push_back({b, k});

  auto resolve = [&]() -> Target {
    if (router_) {
      for (const auto& c : candidates) {
        if (RuntimePtr rt = router_->Route(c.bucket)) return {c.bucket, c.key, rt, true};
      }
    }
    const std::string full = WithoutLeadingSlash(r.path);
    if (auto agg = f.RouteAggregatePath(full); agg && agg->Runtime) return {agg->Bucket, agg->Key, agg->Runtime, true};
    for (const auto& c : candidates) {
      if (f.IsAggregateDirectoryRequest(c.key)) return {c.bucket, c.key, nullptr, true};
    }
    if (router_) {
      if (auto pr = router_->RouteByKeyPrefix(full); pr && pr->Runtime) return {pr->Bucket, pr->Key, pr->Runtime, true};
    }
    if (!candidates.empty()) return {candidates.front().bucket, candidates.front().key, nullptr, false};
    return {};
  };
  Target t = resolve();
  if (!t.key.empty() && !r.path.empty() && r.path.back() == '/' && t.key.back() != '/') t.key += '/';
  if (logs::DebugEnabled()) {
    logs::Debugf("[s3] route path={} host={} -> bucket={} key={} volID={} ok={}", base::Quote(r.path),
                 base::Quote(r.host), base::Quote(t.bucket), base::Quote(t.key), t.runtime ? t.runtime->VolumeID : 0,
                 t.routed);
  }
  return t;
}

void Server::ServeHTTP(ResponseWriter& out, Request& r) {
  if (!mount_root_.empty() && WithoutLeadingSlash(r.path) == mount_root_ + "/.") {
    r.path = "/" + mount_root_;
    r.raw_path.clear();
  }
  if (logs::DebugEnabled()) logs::Debugf("[s3] request {}", RequestLogEntry(r));

  LoggingResponseWriter w(out, r);
  const base::Time started = base::SystemClock().Now();
  OnExit log_response{[&] {
    const int status = w.StatusCode();
    std::string line = fmt::format("[s3] response method={} path={} status={} bytes={} duration={}", r.method,
                                   base::Quote(r.EscapedPath()), status, w.BytesWritten(),
                                   base::FormatDuration(base::SystemClock().Now() - started));
    logs::Log(status >= 500 ? logs::Level::kError : status >= 400 ? logs::Level::kWarn : logs::Level::kDebug, line);
  }};

  std::shared_ptr<metricreporter::Span> span;
  if (metric_sink_) {
    metricreporter::Record rec;
    rec.Environment = static_cast<metricreporter::Environment>(metric_environment_);
    rec.Protocol = metricreporter::Protocol::kS3;
    rec.InterfaceName = MetricInterface(r);
    rec.Method = r.method;
    rec.StartedAtMs = NowMs();
    if (metric_user_id_ > 0) rec.UserID = metric_user_id_;
    rec.AccountID = metric_account_id_;
    if (!metric_device_id_.empty()) rec.DeviceID = metric_device_id_;
    if (r.content_length >= 0) rec.RequestBytes = r.content_length;
    rec.ErrorType = "unknown";
    span = metricreporter::NewSpan(std::move(rec), metric_sink_.get());
    r.ctx = metricreporter::WithSpan(r.ctx, span);
  }
  OnExit finish_span{[&] {
    if (!span) return;
    const int status = w.StatusCode();
    const int64_t bytes = w.BytesWritten();
    span->Finish([&](metricreporter::Record& rec) {
      rec.FinishedAtMs = NowMs();
      rec.StatusCode = status;
      rec.ResponseBytes = bytes;
      rec.Success = status < 400;
      rec.ErrorType = ErrorTypeForStatus(status);
    });
  }};

  Target t = ResolveTarget(r);
  if (span && t.runtime) span->SetVolumeID(t.runtime->VolumeID);
  Route(w, r, t);
}

void Server::Route(ResponseWriter& w, Request& r, const Target& t) const {
  Front f(*this);
  const std::string& m = r.method;
  const std::string& key = t.key;
  if (t.bucket.empty()) return f.WriteS3Error(w, r.path, InvalidArgument("bucket is required"));
  if (!IsValidKey(key)) return f.WriteS3Error(w, r.path, InvalidArgument("invalid key"));
  if (!t.routed && !key.empty()) return f.WriteS3Error(w, r.path, apiclient::NoSuchKey());
  if (f.IsLocalView() && (f.IsSharedAggregateRoute(t.bucket) || f.IsSharedAggregatePath(r.path))) {
    return f.WriteS3Error(w, r.path, apiclient::NoSuchKey());
  }
  if (key.empty() && IsListObjectsRequest(r)) return HandleList(w, r, t.runtime);
  if (f.IsAggregateDirectoryRequest(key) || f.IsRawAggregateDirectoryRequest(r) ||
      f.IsPrefixRouteMountRoot(t.bucket, key)) {
    if (m == "GET" && r.query.Has("stat")) return WriteMountRootStat(w, r);
    if (m == "GET" || m == "HEAD") return WriteMountRootHead(w);
    return f.WriteS3Error(w, r.path, MethodNotAllowed());
  }
  if (key.empty()) {
    if (m == "GET") return HandleList(w, r, t.runtime);
    if (m == "HEAD") return WriteBucketProbe(w);
    if (m == "DELETE") return w.WriteHeader(204);
    if (m == "OPTIONS") {
      w.Header().Set("Access-Control-Allow-Origin", "*");
      w.Header().Set("Access-Control-Allow-Methods", "GET, HEAD, PUT, POST, DELETE");
      w.Header().Set("Access-Control-Allow-Headers", "*");
    }
    return w.WriteHeader(200);
  }
  if (!t.runtime) return f.WriteS3Error(w, r.path, apiclient::NoSuchKey());
  const volumemanager::VolumeRuntime& rt = *t.runtime;
  if (utils::IsTrashRel(utils::JoinLogical(rt.Sub.PrefixPath, key))) {
    return f.WriteS3Error(w, r.path, m == "PUT" ? apiclient::AccessDeniedErr() : apiclient::NoSuchKey());
  }
  if (m == "HEAD") return f.HandleHead(w, r, rt, key);
  if (m == "GET") return f.HandleGet(w, r, rt, key);
  const Query& q = r.query;
  const bool part = q.Has("uploadId") && q.Has("partNumber");
  const std::string source = CopySource(r);
  const bool write = m == "PUT" || m == "DELETE" ||
                     (m == "POST" && (q.Has("uploads") || q.Has("uploadId") || q.Has("metadata")));
  if (write && !tx_) {
    return f.WriteErr(w, r.path, apiclient::MakeError({.Code = -1, .Message = "s3: no storage transport configured"}));
  }
  if (m == "PUT") {
    if (part) {
      return source.empty() ? f.HandleUploadPart(w, r, rt, key) : f.HandleUploadPartCopy(w, r, rt, key, source);
    }
    if (q.Has("rename")) return f.HandleRename(w, r, t.runtime, key, q.Get("name"));
    return source.empty() ? f.HandlePut(w, r, rt, key) : f.HandleCopy(w, r, rt, key, source);
  }
  if (m == "POST") {
    if (q.Has("uploads")) return f.HandleCreateMultipartUpload(w, r, t.runtime, key);
    if (q.Has("uploadId")) return f.HandleCompleteMultipartUpload(w, r, t.runtime, key);
    if (q.Has("metadata")) return f.HandleSetObjectMeta(w, r, rt, key);
  }
  if (m == "DELETE") {
    return q.Has("uploadId") ? f.HandleAbortMultipartUpload(w, r, rt, key) : f.HandleDelete(w, r, rt, key);
  }
  f.WriteS3Error(w, r.path, MethodNotAllowed());
}

}  // namespace orveldrive::s3
