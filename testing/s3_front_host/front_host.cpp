/*
 * Assembles an S3 front from real proxy components and in-process fakes of the object storage and
 * the backend, as described by a JSON state. Start brings up the fakes first, because the volumes
 * need the storage's address and the API client needs the backend's. It then registers each volume
 * with the resolver, the volume manager and the router under one id, and seeds its objects. The
 * listening host starts last, so no request meets a half-built state. A malformed state ends Start
 * with an error.
 */
#include "testing/s3_front_host/front_host.h"

#include <fstream>
#include <mutex>

#include "orvel-drive/client/proxy/accesspolicy/accesspolicy.h"
#include "orvel-drive/client/proxy/apiclient/client.h"
#include "orvel-drive/client/proxy/mountrouter.h"
#include "orvel-drive/client/proxy/reporter/reporter.h"
#include "orvel-drive/client/proxy/resolver/resolver.h"
#include "orvel-drive/client/proxy/s3/adapters.h"
#include "orvel-drive/client/proxy/s3/host.h"
#include "orvel-drive/client/proxy/s3/server.h"
#include "orvel-drive/client/proxy/transport/observed.h"
#include "orvel-drive/client/proxy/transport/zorb_transport.h"
#include "orvel-drive/client/proxy/trashops/trashops.h"
#include "orvel-drive/client/proxy/volumemanager/volumemanager.h"
#include "testing/fake_backend/fake_backend.h"
#include "testing/fake_backend/proxy_routes.h"
#include "testing/fake_zorb/fake_zorb.h"

namespace s3_front_host {

using namespace orveldrive;

// Members are destroyed in reverse order: the host goes first, then the front it serves, then the
// two fakes behind them. Keep this order when adding members.
struct FrontHost::Impl {
  std::unique_ptr<fake_zorb::Server> zorb;
  std::unique_ptr<fake_backend::Server> backend;
  std::shared_ptr<s3::Server> front;
  std::unique_ptr<s3::Host> host;
};

namespace {

base::Error Invalid(std::string_view what) { return base::Errorf("s3_front_host: state: {}", what); }

// Sends each event to the backend fake at once and appends it to a file.
class HostEvents final : public s3::EventReporter {
 public:
  HostEvents(std::shared_ptr<reporter::EventSender> sender, std::string path)
      : sender_(std::move(sender)), path_(std::move(path)) {}
  // A failed send is only printed, and the event is still written to the file, so the file shows
  // what the front reported even when the backend refused it.
  void Report(const base::Context& ctx, apiclient::ChangeEvent e) override {
    auto sent = sender_->ReportChangeEvents(ctx, {e});
    if (!sent.ok()) std::fprintf(stderr, "s3_front_host: change report: %s\n", sent.error().text().c_str());
    // An empty path turns the file off; the backend has already been told.
    if (path_.empty()) return;
    base::ordered_json j{{"event_type", e.EventType}, {"object_key", e.ObjectKey},  {"origin_key", e.OriginKey},
                         {"origin_volume_id", e.OriginVolumeID}, {"volume_id", e.VolumeID}, {"size", e.Size},
                         {"etag", e.ETag}};
    // Held until the stream, declared after it, has flushed and closed, so lines of concurrent
    // reports do not mix and each event is in the file once Report returns.
    std::lock_guard lock(mu_);
    std::ofstream out(path_, std::ios::app);
    out << base::MarshalJSON(j) << "\n";
  }

 private:
  std::shared_ptr<reporter::EventSender> sender_;
  std::string path_;
  std::mutex mu_;
};

}  // namespace

base::Result<std::unique_ptr<FrontHost>> FrontHost::Start(const base::json& state, Options options) {
  if (!state.is_object()) return Invalid("not an object");
  auto impl = std::make_unique<Impl>();

  fake_zorb::Options zo;
  zo.buckets = {kBucket};
  zo.dir = options.zorb_dir;
  // The credentials the backend fake issues, one per issue.
  for (int n = 1; n <= 64; ++n) {
    const std::string i = std::to_string(n);
    zo.credentials.push_back({"AKFAKE" + i, "fake-secret-" + i, "fake-session-" + i});
  }
  BASE_TRY(impl->zorb, fake_zorb::Server::Start(std::move(zo)));

  impl->backend = std::make_unique<fake_backend::Server>();
  // The bucket must be the one created in the storage fake above and named in each volume's
  // credential below.
  impl->backend->proxy().SetCredentialBucket(kBucket, "");
  auto api = apiclient::New(apiclient::Config{.BaseURL = impl->backend->BaseURL()});

  // An absent "rules" means an empty list; a value of another type is refused rather than ignored.
  const base::json rules = state.value("rules", base::json::array());
  if (!rules.is_array()) return Invalid("\"rules\" is not a list");
  // The business line "drive" is repeated in the resolver's bootstrap and in each volume's route
  // below; the three have to agree for these rules to apply to the volumes.
  impl->backend->proxy().SetRuleSet(
      "drive", {{"business_line", "drive"}, {"rule_version", 1}, {"active", true}, {"rules", rules}});
  // One switch picks the variant for the whole setup: rule scope, scene, access policy, trash
  // options and metric environment all follow it, so a new component that distinguishes the two
  // should read it too.
  const bool cloud = state.value("cloud", false);
  auto resolver = std::make_shared<resolver::Resolver>(resolver::APIFromClient(api),
                                                       cloud ? viewrule::Scope::kCloud : viewrule::Scope::kLocal);
  auto vm = std::make_shared<volumemanager::Manager>(volumemanager::Config{
      .DeviceID = "s3-front-host", .Scene = cloud ? 2 : 1, .UserIssuer = volumemanager::IssuerFromClient(api)});
  auto router = std::make_shared<proxy::MountRouter>(proxy::SourceFromManager(vm));
  auto policy = accesspolicy::NewStore(
      std::make_shared<const accesspolicy::Policy>(cloud ? accesspolicy::ForCloud() : accesspolicy::ForLocal()));

  const base::json volumes = state.value("volumes", base::json::array());
  if (!volumes.is_array()) return Invalid("\"volumes\" is not a list");
  for (const auto& v : volumes) {
    // Checks presence and type before the reads below, which take the three fields without a
    // fallback.
    if (!v.is_object() || !v.contains("id") || !v["id"].is_number_integer() || !v.contains("name") ||
        !v["name"].is_string() || !v.contains("prefix") || !v["prefix"].is_string()) {
      return Invalid("a volume needs \"id\", \"name\" and \"prefix\"");
    }
    const int64_t id = v["id"].get<int64_t>();
    const std::string name = v["name"].get<std::string>();
    const std::string prefix = v["prefix"].get<std::string>();
    auto attrs = std::make_shared<resolver::Attributes>();
    const base::json git_dirs = v.value("git_dirs", base::json::array());
    const base::json objects = v.value("objects", base::json::object());
    const base::json generated = v.value("generated", base::json::object());
    for (const auto& g : git_dirs) {
      // Marks the node at this path as a git directory, with an empty JSON object as the
      // attribute's text. Entries that are not strings are skipped, unlike bad object contents,
      // which fail the start.
      if (g.is_string()) (*attrs)[g.get<std::string>()]["git_dir"] = "{}";
    }
    // The attributes go in together with the volume, so attrs has to be filled before this call.
    // The account id 1 matches the route's AccountID and the metric account below.
    BASE_RETURN_IF_ERROR(resolver->BootstrapWithNodeAttributes(base::Context::Background(), {id, 1, "drive", prefix}, attrs));

    volumemanager::VolumeRuntime rt;
    rt.VolumeID = id;
    rt.AccountID = 1;
    rt.PrefixPath = prefix;
    rt.BusinessLine = "drive";
    rt.Sub.VolumeID = id;
    rt.Sub.PrefixPath = v.value("sub_prefix", std::string());
    // Endpoint and region come from the running storage fake, so its port need not be known in
    // advance.
    auto cred = std::make_shared<volumemanager::Credential>();
    cred->Endpoint = impl->zorb->BaseUrl();
    cred->Region = impl->zorb->region();
    cred->Bucket = kBucket;
    rt.Credential = cred;
    vm->PutRoute(std::move(rt));
    // Ties the name to the id whose route was just stored, so a lookup by name leads to the same
    // volume in the manager.
    router->Put(name, id, v.value("subscribed", false));

    for (const auto& [key, text] : objects.items()) {
      if (!text.is_string()) return Invalid("object contents are strings");
      // Keys in the state are relative to the volume: prefix "p/1" and key "a.txt" are stored as
      // "p/1/a.txt".
      BASE_TRY(auto ignored, impl->zorb->Seed(kBucket, prefix + "/" + key, text.get<std::string>()));
      (void)ignored;
    }
    // Only a size is given here and the storage fake makes the content, so large objects need no
    // text in the state.
    for (const auto& [key, size] : generated.items()) {
      // The unsigned check refuses negative sizes such as -5 before the value is read as uint64_t.
      if (!size.is_number_unsigned()) return Invalid("generated sizes are byte counts");
      BASE_TRY(auto ignored, impl->zorb->SeedPattern(kBucket, prefix + "/" + key, size.get<uint64_t>()));
      (void)ignored;
    }
  }

  s3::Config cfg;
  cfg.Resolver = std::make_shared<s3::ResolverAdapter>(resolver);
  cfg.Router = std::make_shared<s3::MountRouterAdapter>(router);
  cfg.VM = std::make_shared<s3::ManagerCredentials>(vm);
  // The front and the trash operations below share this transport, so the storage traffic of both
  // passes the same observer.
  std::shared_ptr<transport::Transport> tx =
      transport::NewObservedTransport(std::make_shared<transport::ZorbTransport>());
  cfg.Tx = tx;
  cfg.API = std::make_shared<s3::ClientCapacity>(api);
  cfg.Reporter = std::make_shared<HostEvents>(reporter::SenderFromClient(api), options.events_file);
  cfg.Trash = std::make_shared<s3::OpsTrash>(std::make_shared<const trashops::Ops>(
      trashops::ResolverFrom(resolver), trashops::APIFromClient(api), tx, trashops::Options{.Cloud = cloud}));
  cfg.Policy = policy;
  cfg.MountRoot = state.value("mount_root", std::string());
  cfg.RuleScope = cloud ? 1 : 3;
  cfg.MetricEnvironment = cloud ? 2 : 1;
  cfg.MetricAccountID = 1;
  cfg.MetricDeviceID = "s3-front-host";
  impl->front = s3::New(std::move(cfg));
  // From here requests can arrive, so everything the front uses must be in place before this line.
  BASE_TRY(impl->host, s3::Host::Start(impl->front, {.port = options.port}));
  return std::unique_ptr<FrontHost>(new FrontHost(std::move(impl)));
}

FrontHost::FrontHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FrontHost::~FrontHost() {
  // The host stops before the storage fake, so the front takes no more requests by the time its
  // storage goes. The backend fake is left to the destruction of impl_.
  impl_->host->Stop();
  impl_->zorb->Stop();
}

uint16_t FrontHost::port() const { return impl_->host->port(); }
fake_zorb::Server& FrontHost::zorb() { return *impl_->zorb; }

}  // namespace s3_front_host
