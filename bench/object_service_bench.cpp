// Two comparisons against the fake object storage in the same run, each
// with the counter "vs_transport": the transport's time over the
// service's (1 = the service adds nothing).
//
// BM_Head: HEADs of one 4 KiB object through the logical object service
// (routing, access guard with view rules and the environment policy,
// credential step, one request record per call) and, interleaved in the
// same loop, straight through HeadObject of the same transport; it should
// stay at 0.85 or above.
//
// BM_EffectiveTreePaging: the whole effective tree of 100,000 objects
// paged through the service against the same listing through
// ListObjectsV2; it should stay at 0.7 or above.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "orvel-drive/client/proxy/api/service.h"
#include "orvel-drive/client/proxy/transport/zorb_transport.h"
#include "testing/fake_zorb/fake_zorb.h"
#include "testing/fake_zorb_transport/loopback_transport.h"

namespace {

namespace api = orveldrive::api;
namespace tr = orveldrive::transport;
namespace vm = orveldrive::volumemanager;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "object_service_bench: %s\n", why.c_str());
  std::abort();
}

class NoRules final : public orveldrive::resolver::APIClient {
 public:
  base::Result<orveldrive::apiclient::RuleSetResult> GetActiveRule(const base::Context&,
                                                                   const std::string& line) override {
    orveldrive::apiclient::RuleSetResult r;
    r.BusinessLine = line;
    return r;
  }
};

class FixedIssuer final : public vm::UserStsIssuer {
 public:
  explicit FixedIssuer(orveldrive::apiclient::StsCredential c) : c_(std::move(c)) {}
  base::Result<orveldrive::apiclient::StsCredential> IssueUserSts(
      const base::Context&, const orveldrive::apiclient::IssueUserStsArgs&) override {
    return c_;
  }

 private:
  orveldrive::apiclient::StsCredential c_;
};

class OneVolume final : public api::VolumeRouter {
 public:
  explicit OneVolume(std::shared_ptr<vm::Manager> m) : m_(std::move(m)) {}
  api::RuntimePtr Route(const std::string& bucket) const override { return bucket == "main" ? m_->Route(1) : nullptr; }

 private:
  std::shared_ptr<vm::Manager> m_;
};

class NullSink final : public orveldrive::metricreporter::Sink {
 public:
  void Report(const orveldrive::metricreporter::Record&) override {}
};

// The service over the real resolver and volume manager, and the same
// transport with the volume's credential, against one fake storage.
struct World {
  std::unique_ptr<fake_zorb::Server> fake;
  std::shared_ptr<tr::ZorbTransport> tx;
  std::shared_ptr<api::Service> svc;
  tr::Credential cred;

  World() {
    fake_zorb::Options o;
    o.buckets = {"b-1"};
    auto started = fake_zorb::Server::Start(std::move(o));
    if (!started.ok()) Fail(started.error().text());
    fake = std::move(*started);
    const auto& key = fake->credentials().front();
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(fake->port());
    tr::ZorbTransportOptions opts;
    opts.client_options = {zorb::WithTransport(std::make_shared<fake_zorb_transport::LoopbackTransport>(fake->port()))};
    tx = std::make_shared<tr::ZorbTransport>(std::move(opts));

    const auto bg = base::Context::Background();
    auto res = std::make_shared<orveldrive::resolver::Resolver>(std::make_shared<NoRules>(),
                                                                orveldrive::viewrule::Scope::kLocal);
    if (auto err = res->BootstrapWithNodeAttributes(bg, {1, 1, "drive", "vol1"}, nullptr)) Fail(err.text());
    auto manager = std::make_shared<vm::Manager>(vm::Config{
        .DeviceID = "d1",
        .UserIssuer = std::make_shared<FixedIssuer>(orveldrive::apiclient::StsCredential{
            key.access_key, key.secret, key.token, 4'102'444'800'000, "b-1", ""})});
    vm::VolumeRuntime rt;
    rt.VolumeID = 1;
    rt.PrefixPath = "vol1";
    rt.BusinessLine = "drive";
    auto route_cred = std::make_shared<vm::Credential>();
    route_cred->Endpoint = endpoint;
    route_cred->Region = fake->region();
    rt.Credential = route_cred;
    manager->PutRoute(rt);

    api::Config c;
    c.Resolver = api::ResolverFrom(res);
    c.Router = std::make_shared<OneVolume>(manager);
    c.VM = manager;
    c.Tx = tx;
    c.Policy = orveldrive::accesspolicy::NewStore(
        std::make_shared<const orveldrive::accesspolicy::Policy>(orveldrive::accesspolicy::ForLocal()));
    c.MetricSink = std::make_shared<NullSink>();
    svc = api::New(std::move(c));

    cred.VolumeID = 1;
    cred.AccessKeyID = key.access_key;
    cred.SecretAccessKey = key.secret;
    cred.SessionToken = key.token;
    cred.Endpoint = endpoint;
    cred.Region = fake->region();
    cred.Bucket = "b-1";
  }
};

void BM_Head(benchmark::State& state) {
  World w;
  const auto bg = base::Context::Background();
  auto& tx = w.tx;
  auto& svc = w.svc;
  auto& cred = w.cred;
  const std::string data(4096, 'h');
  base::StringBody body(data);
  if (auto r = tx->PutObject(bg, cred, "vol1/docs/a.txt", &body, int64_t(data.size()), {}); !r.ok()) {
    Fail(r.error().text());
  }

  using Clock = std::chrono::steady_clock;
  Clock::duration tx_time{}, svc_time{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (auto r = tx->HeadObject(bg, cred, "vol1/docs/a.txt", {}); !r.ok()) Fail(r.error().text());
    auto t1 = Clock::now();
    if (auto r = svc->Head(bg, {.Bucket = "main", .Key = "docs/a.txt"}); !r.ok()) Fail(r.error().text());
    auto t2 = Clock::now();
    tx_time += t1 - t0;
    svc_time += t2 - t1;
  }
  state.counters["vs_transport"] = double(tx_time.count()) / double(svc_time.count());
}
BENCHMARK(BM_Head)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// 100,000 objects in 100 directories paged at 1,000 a page: the whole
// effective tree through the service against the same listing straight
// through ListObjectsV2, one after the other in each round.
void BM_EffectiveTreePaging(benchmark::State& state) {
  World w;
  const auto bg = base::Context::Background();
  constexpr int kObjects = 100'000;
  for (int i = 0; i < kObjects; ++i) {
    if (auto r = w.fake->Seed("b-1", fmt::format("vol1/d{:03}/file-{:06}.txt", i / 1000, i), "x"); !r.ok()) {
      Fail(r.error().text());
    }
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration tx_time{}, svc_time{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    size_t listed = 0;
    std::string token;
    do {
      auto page = w.tx->ListObjectsV2(bg, w.cred, "vol1/", "", token, 1000);
      if (!page.ok()) Fail(page.error().text());
      listed += page->Objects.size();
      token = page->HasMore ? page->NextCursor : "";
    } while (!token.empty());
    auto t1 = Clock::now();
    size_t entries = 0;
    std::string cursor;
    do {
      auto page = w.svc->ListEffectiveTreePage(bg, {.Bucket = "main", .Cursor = cursor, .Limit = 1000});
      if (!page.ok()) Fail(page.error().text());
      entries += page->Entries.size();
      cursor = page->HasMore ? page->NextCursor : "";
    } while (!cursor.empty());
    auto t2 = Clock::now();
    if (listed != kObjects || entries < kObjects) Fail(fmt::format("listed {} objects, {} entries", listed, entries));
    tx_time += t1 - t0;
    svc_time += t2 - t1;
  }
  state.counters["vs_transport"] = double(tx_time.count()) / double(svc_time.count());
}
BENCHMARK(BM_EffectiveTreePaging)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
