// Fakes of the S3 front's collaborators for its tests: a resolver with
// per-path decisions, a volume table under the real mount router, scripted
// credentials and capacity answers, a storage transport that records its
// calls, and a request builder.
#pragma once


#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/proxy/apiclient/errors.h"
#include "orvel-drive/client/proxy/metricreporter/types.h"
#include "orvel-drive/client/proxy/mountrouter.h"
#include "orvel-drive/client/proxy/s3/adapters.h"
#include "orvel-drive/client/proxy/s3/http.h"
#include "orvel-drive/client/proxy/s3/server.h"

namespace orveldrive::s3::testing {

// Decisions by logical path; every path of a known volume maps to itself.
class FakeResolver final : public Resolver {
 public:
  std::set<int64_t> volumes;
  std::set<std::string> hidden, readonly;
  std::vector<std::string> git_roots;
  std::map<std::string, std::string> overrides;  // logical -> physical relative key
  std::set<std::string> unmapped;
  // logical dir -> relative physical prefixes (default: the dir itself)
  std::map<std::string, std::vector<std::string>> dir_prefixes;
  // relative physical prefix -> the logical prefix the overlay shows it as
  std::map<std::string, std::string> overlay;

  std::optional<std::vector<viewrule::Entry>> ApplyOverlay(int64_t v, std::vector<viewrule::Entry> e) const override {
    if (!volumes.count(v)) return std::nullopt;
    for (auto& entry : e) {
      for (const auto& [from, to] : overlay) {
        if (entry.Path.rfind(from, 0) == 0) {
          entry.Path = to + entry.Path.substr(from.size());
          break;
        }
      }
    }
    return e;
  }
  std::optional<resolver::AccessDecision> CheckAccess(int64_t v, std::string_view logical) const override {
    if (!volumes.count(v)) return std::nullopt;
    std::string l(logical);
    resolver::AccessDecision d;
    d.Hidden = hidden.count(l) > 0;
    d.Readonly = readonly.count(l) > 0;
    for (const auto& root : git_roots) {
      if (l == root || l.rfind(root + "/", 0) == 0) d.GitRoot = root;
    }
    if (auto it = overrides.find(l); it != overrides.end()) d.ZorbKeyOverride = it->second;
    return d;
  }
  std::optional<std::vector<std::string>> LogicalDirToPrefixes(int64_t v, std::string_view dir) const override {
    if (!volumes.count(v)) return std::nullopt;
    if (auto it = dir_prefixes.find(std::string(dir)); it != dir_prefixes.end()) return it->second;
    return std::vector<std::string>{std::string(dir)};
  }
  std::optional<std::string> LogicalToPhysical(int64_t v, std::string_view logical) const override {
    if (!volumes.count(v)) return std::nullopt;
    return std::string(logical);
  }
  std::optional<std::string> PhysicalKeyForAccess(int64_t v, std::string_view logical,
                                                  const resolver::AccessDecision& d) const override {
    if (!volumes.count(v) || unmapped.count(std::string(logical))) return std::nullopt;
    if (!d.ZorbKeyOverride.empty()) return d.ZorbKeyOverride;
    return std::string(logical);
  }
};

class MapSource final : public proxy::VolumeSource {
 public:
  void Add(volumemanager::VolumeRuntime rt) {
    std::lock_guard lock(mu_);
    auto id = rt.VolumeID;
    routes_[id] = std::make_shared<const volumemanager::VolumeRuntime>(std::move(rt));
  }
  proxy::RuntimePtr Route(int64_t id) const override {
    std::lock_guard lock(mu_);
    auto it = routes_.find(id);
    return it == routes_.end() ? nullptr : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<int64_t, proxy::RuntimePtr> routes_;
};

class FakeCredentials final : public VolumeCredentials {
 public:
  base::Error fail;
  bool null_credential = false;
  std::atomic<int> calls{0};
  volumemanager::Credential cred{.AccessKeyID = "fake-access-key",
                                 .SecretAccessKey = "fake-secret-key",
                                 .Bucket = "b-1",
                                 .Endpoint = "http://127.0.0.1:1",
                                 .Region = "zorb-local",
                                 .Generation = 3};
  // Access keys that differ from cred's for some volumes.
  std::map<int64_t, std::pair<std::string, std::string>> keys;
  base::Result<std::shared_ptr<const volumemanager::Credential>> Credential(const base::Context&,
                                                                           int64_t volume_id) override {
    ++calls;
    if (fail) return fail;
    if (null_credential) return std::shared_ptr<const volumemanager::Credential>();
    auto out = std::make_shared<volumemanager::Credential>(cred);
    if (auto it = keys.find(volume_id); it != keys.end()) {
      out->AccessKeyID = it->second.first;
      out->SecretAccessKey = it->second.second;
    }
    return std::shared_ptr<const volumemanager::Credential>(std::move(out));
  }
  std::string Author() const override { return "device-dev-1"; }
  std::string DeviceID() const override { return "dev-1"; }
};

class FakeCapacity final : public CapacityChecker {
 public:
  base::Error fail;
  bool allowed = true;
  std::atomic<int> calls{0};
  base::Result<bool> CheckUsage(const base::Context&, int64_t) override {
    ++calls;
    if (fail) return fail;
    return allowed;
  }
};

// Records every call; HEAD, GET and LIST answer through the functions
// (not found when unset), every other operation fails.
class FakeTransport final : public transport::Transport {
 public:
  struct Call {
    std::string op, key;
    transport::Credential cred;
    std::string version, range;
    std::map<std::string, std::string> extra;
  };
  std::function<base::Result<transport::HeadResult>(const std::string& key)> head;
  std::function<base::Result<transport::GetResult>(const std::string& key)> get;
  std::function<base::Result<transport::ListResult>(const std::string& prefix)> list;

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t count() const { return calls().size(); }

  base::Result<transport::HeadResult> HeadObject(const base::Context&, const transport::Credential& cred,
                                                 const std::string& key, const transport::HeadOptions& o) override {
    Record({"head", key, cred, o.VersionID, "", o.ExtraQuery});
    return head ? head(key) : base::Result<transport::HeadResult>(transport::ErrNotFound);
  }
  base::Result<transport::GetResult> GetObject(const base::Context&, const transport::Credential& cred,
                                               const std::string& key, const transport::GetOptions& o) override {
    Record({"get", key, cred, o.VersionID, o.Range, o.ExtraQuery});
    return get ? get(key) : base::Result<transport::GetResult>(transport::ErrNotFound);
  }
  base::Result<transport::ListResult> ListObjectsV2(const base::Context&, const transport::Credential& cred,
                                                    const std::string& prefix, const std::string&, const std::string&,
                                                    int32_t limit) override {
    Record({"list", prefix, cred, "", std::to_string(limit), {}});
    return list ? list(prefix) : base::Result<transport::ListResult>(transport::ListResult{});
  }
  base::Error AbortMultipartUpload(const base::Context&, const transport::Credential&, const std::string& k,
                                   const std::string&) override {
    return Unexpected("abort", k);
  }
  base::Result<transport::CompleteMultipartUploadResult> CompleteMultipartUpload(
      const base::Context&, const transport::Credential&, const std::string& k, const std::string&,
      const std::vector<transport::UploadedPart>&) override {
    return Unexpected("complete", k);
  }
  base::Result<transport::CopyResult> CopyObject(const base::Context&, const transport::Credential&,
                                                 const std::string& k, const std::string&,
                                                 const transport::Meta&) override {
    return Unexpected("copy", k);
  }
  base::Result<transport::CreateMultipartUploadResult> CreateMultipartUpload(const base::Context&,
                                                                             const transport::Credential&,
                                                                             const std::string& k,
                                                                             const transport::Meta&,
                                                                             const std::string&) override {
    return Unexpected("create", k);
  }
  base::Result<transport::HeadBucketResult> HeadBucket(const base::Context&, const transport::Credential&) override {
    return Unexpected("head-bucket", "");
  }
  base::Result<transport::PutResult> PutObject(const base::Context&, const transport::Credential&,
                                               const std::string& k, base::Body*, int64_t,
                                               const transport::PutOptions&) override {
    return Unexpected("put", k);
  }
  base::Result<transport::SetObjectMetaResult> SetObjectMeta(const base::Context&, const transport::Credential&,
                                                             const std::string& k, const transport::Meta&,
                                                             const std::string&, const std::string&,
                                                             const std::string&) override {
    return Unexpected("setmeta", k);
  }
  base::Result<transport::UploadPartResult> UploadPart(const base::Context&, const transport::Credential&,
                                                       const std::string& k, const std::string&, int, base::Body*,
                                                       int64_t) override {
    return Unexpected("part", k);
  }

 private:
  void Record(Call c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  base::Error Unexpected(const std::string& op, const std::string& key) {
    Record({op, key, {}, "", "", {}});
    return base::NewError("fake transport: unexpected " + op);
  }
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

class RecordingEvents final : public EventReporter {
 public:
  void Report(const base::Context&, apiclient::ChangeEvent event) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<apiclient::ChangeEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<apiclient::ChangeEvent> events_;
};

// Tree deletes handed to whatever a test installs; none installed answers
// with an error.
class SwitchTrash final : public TrashOps {
 public:
  std::shared_ptr<TrashOps> inner;
  base::Result<trashops::DeleteTreeResult> DeleteTree(const base::Context& ctx, const trashops::Target& target,
                                                      std::string_view key) override {
    if (!inner) return base::NewError("fake trash: none installed");
    return inner->DeleteTree(ctx, target, key);
  }
};

class RecordingSink final : public metricreporter::Sink {
 public:
  void Report(const metricreporter::Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }
  std::vector<metricreporter::Record> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<metricreporter::Record> records_;
};

// Routes the drive core's log into memory while it lives.
class LogCapture {
 public:
  LogCapture() : log_(std::make_shared<base::MemoryWriter>()) { logs::SetOutput(log_); }
  ~LogCapture() { logs::SetOutput(std::shared_ptr<base::Writer>(&base::StderrWriter(), [](base::Writer*) {})); }
  size_t Count(std::string_view needle) const { return log_->Count(needle); }
  std::string Text() const { return log_->Text(); }

 private:
  std::shared_ptr<base::MemoryWriter> log_;
};

struct RequestSpec {
  std::string method = "GET";
  std::string target = "/";  // path and query, escaped
  std::string host = "127.0.0.1:9000";
  std::vector<std::pair<std::string, std::string>> headers;
};

inline RequestSpec Req(std::string method, std::string target, std::string host = "127.0.0.1:9000") {
  return RequestSpec{std::move(method), std::move(target), std::move(host), {}};
}
inline RequestSpec ReqH(std::string method, std::string target,
                        std::vector<std::pair<std::string, std::string>> headers) {
  return RequestSpec{std::move(method), std::move(target), "127.0.0.1:9000", std::move(headers)};
}

inline Request MakeRequest(const RequestSpec& spec) {
  Request r;
  r.method = spec.method;
  size_t q = spec.target.find('?');
  r.raw_path = spec.target.substr(0, q);
  r.path = base::PercentDecode(r.raw_path, false).value_or(r.raw_path);
  if (q != std::string::npos) r.query = Query::Parse(spec.target.substr(q + 1));
  r.host = spec.host;
  r.remote_addr = "127.0.0.1:50000";
  for (const auto& [n, v] : spec.headers) r.header.Add(n, v);
  return r;
}

// A front over the fakes: volumes "docs" (id 1, prefix "vol1") and
// "work" (id 2, prefix "vol2", mounted subtree "team"), the subscribed
// "shared/pub" (id 3, prefix "vol3") and the key prefix route "pfx" of
// volume 1.
struct FrontWorld {
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  std::shared_ptr<MapSource> source = std::make_shared<MapSource>();
  std::shared_ptr<proxy::MountRouter> router = std::make_shared<proxy::MountRouter>(source);
  std::shared_ptr<FakeCredentials> creds = std::make_shared<FakeCredentials>();
  std::shared_ptr<FakeCapacity> capacity = std::make_shared<FakeCapacity>();
  std::shared_ptr<transport::Transport> tx;
  std::shared_ptr<FakeTransport> fake_tx = std::make_shared<FakeTransport>();
  std::shared_ptr<accesspolicy::Store> policy = accesspolicy::NewStore(nullptr);
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<SwitchTrash> trash = std::make_shared<SwitchTrash>();
  std::shared_ptr<Server> server;

  explicit FrontWorld(int32_t scope = 3, std::string mount_root = "mnt",
                      std::shared_ptr<transport::Transport> storage = nullptr) {
    tx = storage ? storage : fake_tx;
    resolver->volumes = {1, 2, 3};
    Add(1, "docs", "vol1", "", false);
    Add(2, "work", "vol2", "team", false);
    Add(3, "shared/pub", "vol3", "", true);
    router->PutPrefix("pfx", 1);
    Config cfg;
    cfg.Resolver = resolver;
    cfg.Router = std::make_shared<MountRouterAdapter>(router);
    cfg.VM = creds;
    cfg.Tx = tx;
    cfg.API = capacity;
    cfg.Reporter = events;
    cfg.Trash = trash;
    cfg.Policy = policy;
    cfg.MountRoot = mount_root;
    cfg.RuleScope = scope;
    cfg.MetricSink = sink;
    cfg.MetricEnvironment = 1;
    cfg.MetricUserID = 11;
    cfg.MetricAccountID = 22;
    cfg.MetricDeviceID = "dev-1";
    server = New(std::move(cfg));
  }

  void Add(int64_t id, const std::string& name, const std::string& prefix, const std::string& sub, bool subscribed) {
    volumemanager::VolumeRuntime rt;
    rt.VolumeID = id;
    rt.PrefixPath = prefix;
    rt.Sub.PrefixPath = sub;
    rt.Credential = std::make_shared<const volumemanager::Credential>(creds->cred);
    source->Add(rt);
    router->Put(name, id, subscribed);
  }

  RecordingWriter Serve(const RequestSpec& spec) {
    RecordingWriter w;
    Request r = MakeRequest(spec);
    server->ServeHTTP(w, r);
    return w;
  }
};

}  // namespace orveldrive::s3::testing
