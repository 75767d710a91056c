// The proxy over its real components against the backend and object
// storage fakes.
#include "orvel-drive/client/proxy/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/io.h"
#include "base/json.h"
#include "base/text.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/proxy/api/service.h"
#include "orvel-drive/client/proxy/gitbind/initializer.h"
#include "testing/fake_backend/fake_backend.h"
#include "testing/fake_backend/proxy_routes.h"
#include "testing/fake_zorb/fake_zorb.h"

namespace orveldrive::proxy {
namespace {

using fake_backend::Answer;
using fake_backend::FakeVolume;
using fake_backend::kIssueUserStsPath;
using fake_backend::kMetricsReportPath;
using fake_backend::kNodeAttributesPath;
using fake_backend::kProxyConfigPath;
using fake_backend::kVolumesListPath;

// The one bucket name in play: SetUp creates it in the object storage fake and also gives it to
// the backend fake as the bucket for the credentials it hands out, so the two sides agree on where
// objects live.
constexpr const char* kBucket = "b-1";

// Sets or clears ORVEL_CLI_PLATFORM for one test.
class PlatformEnv {
 public:
  // Null clears the variable, so a test for the unset case does not depend on what the process
  // inherited.
  explicit PlatformEnv(const char* value) {
    if (value) {
      ::setenv("ORVEL_CLI_PLATFORM", value, 1);
    } else {
      ::unsetenv("ORVEL_CLI_PLATFORM");
    }
  }
  // Leaves the variable unset instead of putting back an earlier value, so a test that depends on
  // the platform declares its own guard before it calls Build.
  ~PlatformEnv() { ::unsetenv("ORVEL_CLI_PLATFORM"); }
};

// Gives each test its own backend, object storage and context. The proxy is left for the test to
// build, because construction already reads the server configuration and the volume listing: both
// have to be set on the fakes before Build.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_zorb::Options zo;
    zo.buckets = {kBucket};
    // Registers 64 distinct credential triples, from AKFAKE1 with fake-secret-1 and fake-session-1
    // up to number 64.
    for (int n = 1; n <= 64; ++n) {
      const std::string i = std::to_string(n);
      zo.credentials.push_back({"AKFAKE" + i, "fake-secret-" + i, "fake-session-" + i});
    }
    // Storage must be running before any test calls Volume, which reads its URL and region.
    auto z = fake_zorb::Server::Start(std::move(zo));
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs with a
    // null zorb_.
    ASSERT_TRUE(z.ok()) << z.error().text();
    zorb_ = std::move(*z);
    backend_.proxy().SetCredentialBucket(kBucket, "");
  }
  void TearDown() override {
    // Cancels first, so that background work started on ctx_ is told to stop before the proxy is
    // destroyed. The explicit reset matters for derived fixtures: their members, such as the fake
    // clock, are destroyed before proxy_, which belongs to this base class.
    cancel_();
    proxy_.reset();
  }

  // Describes a volume of account 5, the same account as in Cfg, stored in the running storage
  // fake. The prefix is passed on exactly as given, so a test can hand in forms such as "/vol7/"
  // or an empty one. Nothing is listed until the result goes to AddVolume.
  FakeVolume Volume(int64_t id, std::string name, std::string prefix) {
    FakeVolume v;
    v.volume_id = id;
    v.name = std::move(name);
    v.account_id = 5;
    v.prefix_path = std::move(prefix);
    v.zorb_endpoint = zorb_->BaseUrl();
    v.zorb_region = zorb_->region();
    return v;
  }

  // A complete, valid configuration aimed at the backend fake. Tests of configuration errors start
  // from it and break one field, so that field alone can explain the failure.
  Config Cfg() {
    Config c;
    c.DeviceID = "dev-1";
    c.UserID = 11;
    c.AccountID = 5;
    c.OrvelDriveBaseURL = backend_.BaseURL();
    return c;
  }

  // Builds the proxy under test from Cfg plus the git root. Success does not mean that volumes are
  // mounted: with a refused listing New still returns a proxy, one without a snapshot.
  void Build(Options opts = {}) {
    Config c = Cfg();
    c.GitLocalRoot = git_root_;
    auto p = Proxy::New(ctx_, c, opts);
    ASSERT_TRUE(p.ok()) << p.error().text();
    // Assigning here also destroys a proxy left from an earlier Build in the same test.
    proxy_ = std::move(*p);
  }

  // Every listing answers status until Restore.
  void FailListings(int status) {
    // Replaces the handler of the listing path only, so configuration, credentials and metrics
    // keep working. A second call with another status takes the place of the first.
    backend_.Handle(std::string(kVolumesListPath),
                    [status](const fake_backend::Recorded&) { return Answer::Status(status); });
  }
  // Registers the standard proxy routes again, which undoes any handler a test put in their place,
  // be it the listing or the credential route. Volumes added while a route was failing are listed
  // afterwards.
  void Restore() { backend_.proxy().Register(backend_); }

  // The lifecycle events sent so far, as (stage, success, error code).
  std::vector<std::tuple<int, bool, std::string>> Lifecycle() {
    // Flattens the events of all reports received so far. Events reach the backend only when the
    // proxy sends them, so tests call Flush first, and a test that builds several proxies must
    // leave out the events of the earlier ones.
    std::vector<std::tuple<int, bool, std::string>> out;
    for (const auto& r : backend_.proxy().MetricReports()) {
      // Absent fields turn into an empty array, 0, false or an empty string, so an incomplete
      // event shows up as a mismatch in the test instead of an exception here.
      for (const auto& e : r.value("lifecycle_events", base::json::array())) {
        out.emplace_back(e.value("stage", 0), e.value("success", false), e.value("error_code", ""));
      }
    }
    return out;
  }

  // Counts the requests recorded since the last ClearRequests. Most tests take a count before a
  // step and compare the difference after it.
  size_t Calls(std::string_view path) { return backend_.Requests(path).size(); }

  // Owns the context and its cancel function. The two references below point into this pair, so it
  // has to be declared, and thereby initialized, before them.
  std::pair<base::Context, base::CancelFunc> scope_ = base::WithCancel(base::Context::Background());
  base::Context& ctx_ = scope_.first;
  base::CancelFunc& cancel_ = scope_.second;
  // Declared before proxy_, so that it is destroyed after it and the proxy never outlives the
  // server it talks to.
  fake_backend::Server backend_;
  std::unique_ptr<fake_zorb::Server> zorb_;
  // Null until Build succeeds.
  std::unique_ptr<Proxy> proxy_;
  std::string git_root_;  // the local git root of Build; empty: none
};

TEST_F(ProxyTest, ConfigurationErrorsStayFatal) {
  Config c = Cfg();
  c.DeviceID.clear();
  auto p = Proxy::New(ctx_, c);
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().text().find("DeviceID required"), std::string::npos);
  EXPECT_EQ(Calls(""), 0u);  // nothing was asked of the backend
}

TEST_F(ProxyTest, UnreachableBackendStartsWithoutSnapshotAndMountsOnFirstGoodRefresh) {
  // Both refusals let the proxy start, but only 403 sets access_denied. Each round uses its own
  // volume, 510 "docs503" and then 410 "docs403", so a mount from the first round cannot satisfy
  // the second.
  for (int status : {503, 403}) {
    SCOPED_TRACE(status);
    backend_.ClearRequests();
    // The metric reports pile up over both rounds. This count marks where the events of the
    // current round begin, and the erase below drops those before it.
    const size_t seen = Lifecycle().size();
    backend_.proxy().AddVolume(Volume(7 + status, "docs" + std::to_string(status), "vol7"));
    FailListings(status);
    Build();
    DiscoveryStatus st = proxy_->DiscoverySnapshotStatus();
    EXPECT_FALSE(st.has_snapshot);
    EXPECT_EQ(st.access_denied, status == 403);
    EXPECT_FALSE(proxy_->VolumeName(7 + status));

    // RefreshDiscovery returns an optional error: true means that the refresh failed, false that
    // it succeeded.
    EXPECT_TRUE(proxy_->RefreshDiscovery(ctx_));  // still refused
    Restore();
    ASSERT_FALSE(proxy_->RefreshDiscovery(ctx_)) << "refresh";
    st = proxy_->DiscoverySnapshotStatus();
    EXPECT_TRUE(st.has_snapshot);
    EXPECT_FALSE(st.access_denied);
    EXPECT_EQ(proxy_->VolumeName(7 + status), "docs" + std::to_string(status));
    EXPECT_GE(backend_.proxy().IssuedCredentials(), 1);

    // Sends the queued events now, since no background task is running to do it.
    proxy_->Flush(ctx_);
    auto events = Lifecycle();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(seen));
    EXPECT_NE(
        std::find(events.begin(), events.end(), std::tuple<int, bool, std::string>{2, false, "list_volumes_failed"}),
        events.end());
    // The start itself is reported as a failed stage-1 event, and the count below shows that the
    // later successful refresh adds no second one.
    EXPECT_NE(std::find(events.begin(), events.end(), std::tuple<int, bool, std::string>{1, false, "unknown"}),
              events.end());
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return std::get<0>(e) == 1; }), 1);
    proxy_.reset();
    backend_.proxy().RemoveVolume(7 + status);
  }
}

TEST_F(ProxyTest, MountNamesAndDuplicates) {
  // With this platform the proxy asks the backend for subscribed volumes too. The guard has to
  // exist before Build, which makes the first listing.
  PlatformEnv cloud("ecs");
  backend_.proxy().AddVolume(Volume(1, "docs", "p1"));
  backend_.proxy().AddVolume(Volume(2, "docs", "p2"));  // same name: skipped
  // A volume without a name is mounted under one made from its id, here "volume-42".
  backend_.proxy().AddVolume(Volume(42, "", "p42"));
  // Has the same name as volume 1 but does not clash with it, because subscribed volumes are
  // mounted below "shared/".
  backend_.proxy().AddVolume(Volume(3, "docs", "p3"), /*subscribed=*/true);
  Build();
  EXPECT_EQ(proxy_->VolumeName(1), "docs");
  EXPECT_FALSE(proxy_->VolumeName(2));
  EXPECT_EQ(proxy_->VolumeName(42), "volume-42");
  EXPECT_EQ(proxy_->VolumeName(3), "shared/docs");
  // The fallback is the opposite of the expected value, so a request that leaves the field out
  // fails the check.
  EXPECT_EQ(backend_.Requests(kVolumesListPath).back().json->value("include_subscribed", false), true);
  DiscoveryStatus st = proxy_->DiscoverySnapshotStatus();
  EXPECT_EQ(st.volumes.Owned.size(),
            3u);  // the skipped one is listed all the same
  EXPECT_EQ(st.volumes.Subscribed.size(), 1u);

  // The duplicate is tried, and reported, on every refresh.
  ASSERT_FALSE(proxy_->RefreshDiscovery(ctx_)) << "refresh";
  // Together with the pass in Build this makes three mount passes, hence the three duplicate
  // events expected below.
  ASSERT_FALSE(proxy_->RefreshDiscovery(ctx_)) << "refresh";
  proxy_->Flush(ctx_);
  int duplicates = 0;
  for (const auto& r : backend_.proxy().MetricReports()) {
    for (const auto& e : r.value("lifecycle_events", base::json::array())) {
      if (e.value("error_code", "") == "duplicate_mount_path") {
        ++duplicates;
        EXPECT_EQ(e.value("stage", 0), 3);
        // The event names volume 2, the one that was skipped, and not volume 1, which holds the
        // name.
        EXPECT_EQ(e.value("volume_id", ""), "2");
      }
    }
  }
  EXPECT_EQ(duplicates, 3);
}

// Without the platform variable the listing is asked for owned volumes only, so the subscribed
// "team" never reaches the proxy and is not mounted.
TEST_F(ProxyTest, OwnedOnlyOutsideTheCloud) {
  PlatformEnv desktop(nullptr);
  backend_.proxy().AddVolume(Volume(1, "docs", "p1"));
  backend_.proxy().AddVolume(Volume(3, "team", "p3"), /*subscribed=*/true);
  Build();
  EXPECT_EQ(backend_.Requests(kVolumesListPath).back().json->value("include_subscribed", true), false);
  EXPECT_EQ(proxy_->VolumeName(1), "docs");
  EXPECT_FALSE(proxy_->VolumeName(3));
}

// A refresh compares each listed volume with the mounted one and remounts it only if a field that
// matters to the mount differs. Node attribute requests serve as the counter of remounts.
TEST_F(ProxyTest, RefreshRemountsOnlyWhatChanged) {
  FakeVolume a = Volume(1, "a", "p1");
  a.readable_prefixes = {"x", "y"};
  backend_.proxy().AddVolume(a);
  backend_.proxy().AddVolume(Volume(2, "keep", "p2"));
  Build();
  ASSERT_EQ(proxy_->VolumeName(1), "a");

  // One change to volume 1 with its expected effect. The changes add up, because every case edits
  // the same object: the "prefix" case still expects the name "b" given by "renamed" before it.
  struct Case {
    const char* name;
    std::function<void(FakeVolume&)> change;
    bool remount;
    std::string mount_name;
  };
  // Rule version, tenant, owner and creation time do not touch the mount. The order of the
  // readable prefixes does: {"x", "y"} turned into {"y", "x"} counts as a change.
  const std::vector<Case> cases = {
      {"nothing", [](FakeVolume&) {}, false, "a"},
      {"rule version", [](FakeVolume& v) { v.rule_version = 9; }, false, "a"},
      {"tenant and owner",
       [](FakeVolume& v) {
         v.tenant_id = "t2";
         v.owner_user_id = 99;
         v.created_at_ms = 5;
       },
       false, "a"},
      {"reordered readable prefixes",
       [](FakeVolume& v) {
         v.readable_prefixes = {"y", "x"};
       },
       true, "a"},
      {"renamed", [](FakeVolume& v) { v.name = "b"; }, true, "b"},
      {"prefix", [](FakeVolume& v) { v.prefix_path = "p1b"; }, true, "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(a);
    ASSERT_TRUE(backend_.proxy().UpdateVolume(a));
    // Taken anew in each case, so the difference covers just one refresh. It is at most 1, which
    // also proves that volume 2 was not remounted along with volume 1.
    const size_t attrs_before = Calls(kNodeAttributesPath);
    ASSERT_FALSE(proxy_->RefreshDiscovery(ctx_)) << "refresh";
    // A remount fetches the node attributes of what it mounts; nothing else
    // does.
    EXPECT_EQ(Calls(kNodeAttributesPath) - attrs_before, c.remount ? 1u : 0u);
    EXPECT_EQ(proxy_->VolumeName(1), c.mount_name);
    EXPECT_EQ(proxy_->VolumeName(2), "keep");
  }

  // A volume that is gone from the listing loses its mount, and keys below its last prefix, "p1b",
  // no longer resolve.
  backend_.proxy().RemoveVolume(1);
  ASSERT_FALSE(proxy_->RefreshDiscovery(ctx_)) << "refresh";
  EXPECT_FALSE(proxy_->VolumeName(1));
  EXPECT_FALSE(proxy_->ObjectKeyToLogical(1, "p1b/x"));
  EXPECT_EQ(proxy_->DiscoverySnapshotStatus().volumes.Owned.size(), 1u);
}

TEST_F(ProxyTest, AccessDeniedUntilTheNextSuccess) {
  backend_.proxy().AddVolume(Volume(1, "docs", "p1"));
  Build();
  FailListings(403);
  EXPECT_TRUE(proxy_->RefreshDiscovery(ctx_));
  DiscoveryStatus st = proxy_->DiscoverySnapshotStatus();
  EXPECT_TRUE(st.access_denied);
  // The snapshot from Build survives the refusal, so access_denied and has_snapshot can both be
  // true.
  EXPECT_TRUE(st.has_snapshot);
  EXPECT_EQ(proxy_->VolumeName(1), "docs");  // mounts kept

  FailListings(503);  // another class leaves the flag as it is
  EXPECT_TRUE(proxy_->RefreshDiscovery(ctx_));
  EXPECT_TRUE(proxy_->DiscoverySnapshotStatus().access_denied);

  Restore();
  ASSERT_FALSE(proxy_->RefreshDiscovery(ctx_)) << "refresh";
  EXPECT_FALSE(proxy_->DiscoverySnapshotStatus().access_denied);
}

TEST_F(ProxyTest, ObjectKeyToLogical) {
  // The slashes around the prefix are ignored when matching: "/vol7/" covers the key
  // "vol7/a/b.txt" and gives "a/b.txt".
  backend_.proxy().AddVolume(Volume(7, "docs", "/vol7/"));
  backend_.proxy().AddVolume(Volume(8, "flat", ""));
  Build();
  // The prefix matches whole path segments only, so "vol70/a" is not below "vol7". A key that
  // names just the volume root, "vol7" or "vol7/", has no logical path, and neither has "/" in a
  // volume with an empty prefix. Outer slashes of the key are dropped: "/vol7/a/" gives "a".
  const std::vector<std::tuple<int64_t, std::string, std::optional<std::string>>> cases = {
      {7, "vol7/a/b.txt", "a/b.txt"}, {7, "/vol7/a/", "a"},         {7, "vol7", std::nullopt},
      {7, "vol7/", std::nullopt},     {7, "vol70/a", std::nullopt}, {7, "other/a", std::nullopt},
      {8, "top.txt", "top.txt"},      {8, "/", std::nullopt},       {9, "vol7/a", std::nullopt},  // not mounted
  };
  for (const auto& [volume, key, want] : cases) {
    EXPECT_EQ(proxy_->ObjectKeyToLogical(volume, key), want) << volume << " " << key;
  }
}

TEST_F(ProxyTest, SnapshotsAreCopies) {
  FakeVolume v = Volume(1, "docs", "p1");
  v.readable_prefixes = {"x"};
  backend_.proxy().AddVolume(v);
  Build();
  DiscoveryStatus st = proxy_->DiscoverySnapshotStatus();
  // Changes a nested vector and a string of the returned status. If either were shared with the
  // proxy, the second status would show it.
  st.volumes.Owned[0].ReadablePrefixes.push_back("changed");
  st.volumes.Owned[0].Name = "changed";
  DiscoveryStatus again = proxy_->DiscoverySnapshotStatus();
  EXPECT_EQ(again.volumes.Owned[0].Name, "docs");
  EXPECT_EQ(again.volumes.Owned[0].ReadablePrefixes, std::vector<std::string>{"x"});
}

TEST_F(ProxyTest, ObjectCallsAndFlushOrder) {
  backend_.proxy().AddVolume(Volume(1, "docs", "p1"));
  Build();
  // The request below holds only a pointer to this body, so it must live until Put returns.
  base::StringBody body("hello");
  api::PutRequest put;
  // Callers address a volume by its mount name in the Bucket field, not by the storage bucket b-1.
  put.Bucket = "docs";
  put.Key = "a.txt";
  put.Body = &body;
  put.Size = 5;
  auto written = proxy_->API()->Put(ctx_, put);
  ASSERT_TRUE(written.ok()) << written.error().text();
  auto head = proxy_->API()->Head(ctx_, {.Bucket = "docs", .Key = "a.txt"});
  ASSERT_TRUE(head.ok()) << head.error().text();
  EXPECT_EQ(head->ContentLength, 5);

  // Drops the requests of construction and of the object calls, so the list below holds only what
  // Flush sends.
  backend_.ClearRequests();
  proxy_->Flush(ctx_);
  std::vector<std::string> order;
  for (const auto& r : backend_.Requests()) order.push_back(r.path);
  // One write leads to exactly two requests, and the order is part of the contract: the change
  // report goes out before the metrics.
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], fake_backend::kChangeReportPath);
  EXPECT_EQ(order[1], kMetricsReportPath);
}

// Git-directory nodes of the mounted volumes made into repositories by the
// system's git below a local git root in a temporary folder.
class ProxyGitTest : public ProxyTest {
 protected:
  void SetUp() override {
    // The base part comes first, as it starts the servers; the git root only has to be known by
    // the time of Build.
    ProxyTest::SetUp();
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/proxy-git-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    git_root_ = tmpl;
    logs::SetOutput(log_);
  }
  void TearDown() override {
    // Destroys the proxy, and with it the git worker, before the log output is taken away and the
    // folder is deleted.
    ProxyTest::TearDown();
    logs::SetOutput(nullptr);
    std::filesystem::remove_all(git_root_);
  }

  // Stores a git_dir attribute whose value is JSON text. It names dev-other while the proxy runs
  // as dev-1, so the binding comes from another device. The proxy learns of it only when it next
  // fetches attributes, at a mount or in the rule task.
  void Bind(int64_t volume, std::string path, std::string binding_id, std::string remote) {
    base::json v = {{"schema_version", 2}, {"binding_id", binding_id}, {"device_id", "dev-other"},
                    {"remote_url", remote}};
    backend_.proxy().AddNodeAttribute({volume, std::move(path), "git_dir", base::MarshalJSON(v)});
  }

  // The origin of the repository at dir, as git prints it.
  std::string Origin(const std::string& dir) {
    // Runs the real git in that folder. A failure comes back as text beginning with "error: ", so
    // a failed comparison prints the reason.
    auto out = gitbind::ExecGitCommandRunner().Run(ctx_, "git", dir, {"remote", "get-url", "origin"});
    return out.ok() ? std::string(base::TrimSpace(*out)) : "error: " + out.error().text();
  }
  bool Exists(const std::string& rel) { return std::filesystem::exists(git_root_ + "/" + rel); }

  std::shared_ptr<base::MemoryWriter> log_ = std::make_shared<base::MemoryWriter>();
};

TEST_F(ProxyGitTest, GitDirectoriesBecomeRepositoriesInTheirVolumesFolders) {
  backend_.proxy().AddVolume(Volume(1, "docs", "p1"));
  backend_.proxy().AddVolume(Volume(2, "team", "p2"));
  backend_.proxy().AddVolume(Volume(3, "notes", "p3"));
  Bind(1, "a/b", "42", "https://code.example.com/team/docs.git");
  Bind(2, "x", "43", "https://code.example.com/team/x.git");
  Bind(3, "y", "044", "https://code.example.com/team/y.git");  // held: outside the protocol
  // Volume 2's folder got another name (a clash when it was bound); the
  // folder its name would give belongs to volume 9, which is not listed.
  const std::map<int64_t, std::string> folders = {{2, git_root_ + "/team (2)"}, {9, git_root_ + "/team"}};
  // Volumes missing from this map, such as 1 and 3, get the folder of their mount name below the
  // git root.
  Build({.volume_folders = [&] { return base::Result<std::map<int64_t, std::string>>(folders); }});

  ASSERT_FALSE(proxy_->RefreshGitBinds(ctx_));
  EXPECT_EQ(Origin(git_root_ + "/docs/a/b"), "https://code.example.com/team/docs.git");
  EXPECT_EQ(Origin(git_root_ + "/team (2)/x"), "https://code.example.com/team/x.git");
  // Nothing may be created in "team", although that is the name of volume 2: the map gives this
  // folder to volume 9.
  EXPECT_FALSE(Exists("team"));
  EXPECT_FALSE(Exists("notes"));
  // Warned at each pass (the worker's first and this one).
  EXPECT_GE(log_->Count("skip git_dir projection outside current protocol volume=3 path=\\\"y\\\""), 1u)
      << log_->Text();

  // The held binding in volume 3 counts as a git root too, even though no repository was made for
  // it.
  EXPECT_EQ(proxy_->GitRootsSnapshot(),
            (std::vector<resolver::GitRoot>{{1, "a/b"}, {2, "x"}, {3, "y"}}));
  EXPECT_EQ(proxy_->GitRootsRefreshInterval(), proxy_->SnapshotConfig().RuleRefreshInterval);

  // The same snapshot is not reconciled again, even with a repository gone.
  std::filesystem::remove_all(git_root_ + "/docs");
  // Returns without error and without work, because the last pass over this same snapshot
  // succeeded.
  ASSERT_FALSE(proxy_->RefreshGitBinds(ctx_));
  EXPECT_FALSE(Exists("docs"));
}

// The worker starts with the first successful mount pass of an offline
// start; a failed reconcile is logged and reported as a stage-5 event.
TEST_F(ProxyGitTest, OfflineStartBindsOnTheFirstMountPassAndReportsFailures) {
  backend_.proxy().AddVolume(Volume(1, "docs", "p1"));
  Bind(1, "a/b", "42", "https://code.example.com/team/docs.git");
  // Puts a plain file at docs/a, where the binding "a/b" needs a folder, so that the reconcile
  // fails.
  std::filesystem::create_directories(git_root_ + "/docs");
  std::ofstream(git_root_ + "/docs/a") << "a file where a folder must go";
  FailListings(503);
  Build();
  // Nothing is mounted yet, so there is no binding that could fail.
  EXPECT_EQ(log_->Count("git_dir bind reconciliation failed"), 0u);
  Restore();
  // Succeeds even though the binding does not: the worker reconciles on its own, which is why the
  // test waits for its log line.
  ASSERT_FALSE(proxy_->RefreshDiscovery(ctx_));
  ASSERT_TRUE(log_->WaitFor("[proxy] git_dir bind reconciliation failed; git data-plane remains blocked: "))
      << log_->Text();
  proxy_->Flush(ctx_);
  auto events = Lifecycle();
  EXPECT_NE(std::find(events.begin(), events.end(),
                      std::tuple<int, bool, std::string>{5, false, "git_bind_reconcile_failed"}),
            events.end());

  // A failed snapshot is tried again.
  std::filesystem::remove(git_root_ + "/docs/a");
  // Unlike a snapshot that was reconciled successfully, a failed one is taken up again although no
  // attribute changed.
  ASSERT_FALSE(proxy_->RefreshGitBinds(ctx_));
  EXPECT_EQ(Origin(git_root_ + "/docs/a/b"), "https://code.example.com/team/docs.git");
}

// Reloaded node attributes and changed mounts wake the worker: each blocked
// target makes a failed pass that the worker logs.
TEST_F(ProxyGitTest, RuleAndDiscoveryRefreshesWakeTheWorker) {
  // Sets the tasks apart on the clock: rules run at 60 s and discovery at 90 s, while the
  // credentials, at ten hours, stay out of the way. Each step below can thus wake the worker for
  // one reason only.
  backend_.proxy().SetConfig({{"rule_refresh_interval_ms", 60000},
                              {"discovery_refresh_interval_ms", 90000},
                              {"sts_refresh_interval_ms", 36000000}});
  backend_.proxy().AddVolume(Volume(1, "docs", "p1"));
  for (const char* folder : {"docs", "more"}) {
    std::filesystem::create_directories(git_root_ + "/" + folder);
    std::ofstream(git_root_ + "/" + folder + "/a") << "a file where a folder must go";
  }
  base::FakeClock clock;
  Build({.clock = &clock});
  proxy_->StartBackground(ctx_);
  // Waits until every task has its timer on the fake clock. A task that starts waiting after an
  // Advance would count its interval from the later time.
  clock.WaitForTimers(6);
  const std::string failed = "[proxy] git_dir bind reconciliation failed";
  EXPECT_EQ(log_->Count(failed), 0u);  // nothing to bind at start

  Bind(1, "a/b", "42", "https://code.example.com/team/docs.git");
  clock.Advance(base::minutes(1));  // the rule task reloads the attributes
  ASSERT_TRUE(log_->WaitFor(failed, 1)) << log_->Text();
  clock.WaitForTimers(6);

  backend_.proxy().AddVolume(Volume(2, "more", "p2"));
  Bind(2, "a/b", "43", "https://code.example.com/team/more.git");
  clock.Advance(base::seconds(30));  // only the discovery task: volume 2 mounts
  // The count is the total so far: one failure from the rule task and one from the discovery task.
  ASSERT_TRUE(log_->WaitFor(failed, 2)) << log_->Text();
  clock.WaitForTimers(6);

  // Removes both obstacles, so that the next pass can finish the two bindings.
  for (const char* folder : {"docs", "more"}) std::filesystem::remove(git_root_ + "/" + folder + "/a");
  ASSERT_FALSE(proxy_->RefreshGitBinds(ctx_));
  EXPECT_EQ(Origin(git_root_ + "/docs/a/b"), "https://code.example.com/team/docs.git");
  EXPECT_EQ(Origin(git_root_ + "/more/a/b"), "https://code.example.com/team/more.git");
}

// The loops on a fake clock. Six waits are on it once every task is idle:
// the configuration ticker and the five periodic tasks.
class ProxyLoopTest : public ProxyTest {
 protected:
  static constexpr size_t kWaits = 6;
  // Builds on the fake clock and returns once all tasks are idle, so request counts taken
  // afterwards are stable. Server intervals and volumes must be set before this call.
  void Start() {
    Build({.clock = &clock_});
    proxy_->StartBackground(ctx_);
    clock_.WaitForTimers(kWaits);
  }
  // Moves the clock and waits until every task waits again.
  void Advance(base::Duration d) {
    // Tasks run on their own threads once the clock moves. Without the wait that follows, a test
    // could read its counts before their work is done.
    clock_.Advance(d);
    clock_.WaitForTimers(kWaits);
  }
  base::FakeClock clock_;
};

TEST_F(ProxyLoopTest, ZeroServerIntervalsKeepDefaults) {
  // A zero means "not set" and does not produce a task that runs without pause. Build alone
  // applies the server configuration, so no loop is needed here.
  backend_.proxy().SetConfig({{"flush_interval_ms", 0},
                              {"rule_refresh_interval_ms", 0},
                              {"sts_refresh_interval_ms", 0},
                              {"policy_refresh_interval_ms", 0},
                              {"discovery_refresh_interval_ms", 0}});
  Build();
  Config c = proxy_->SnapshotConfig();
  EXPECT_EQ(c.FlushInterval, base::seconds(5));
  EXPECT_EQ(c.RuleRefreshInterval, base::minutes(10));
  EXPECT_EQ(c.StsRefreshInterval, base::minutes(10));
  EXPECT_EQ(c.PolicyRefreshInterval, base::minutes(1));
  EXPECT_EQ(c.DiscoveryRefreshInterval, base::seconds(10));
  EXPECT_EQ(proxy_->DiscoveryRefreshInterval(), base::seconds(10));
}

// The timeline: the first wait runs until 10:00, the configuration pass at 5:00 brings 20 s, 5:20
// passes without a listing, 10:00 lists once and 10:20 lists again.
TEST_F(ProxyLoopTest, LoweredDiscoveryIntervalAppliesAfterTheCurrentWait) {
  backend_.proxy().SetConfig({{"discovery_refresh_interval_ms", 600000},
                              {"sts_refresh_interval_ms", 36000000},
                              {"rule_refresh_interval_ms", 36000000}});
  backend_.proxy().AddVolume(Volume(1, "docs", "p1"));
  Start();
  const size_t listed = Calls(kVolumesListPath);
  EXPECT_EQ(listed, 1u);  // no pass at start

  backend_.proxy().SetConfig({{"discovery_refresh_interval_ms", 20000}});
  Advance(base::minutes(5));  // the configuration pass takes the new interval
  // The first configuration request came from Build, the second from the pass at five minutes.
  ASSERT_TRUE(backend_.WaitForRequests(kProxyConfigPath, 2));
  EXPECT_EQ(proxy_->DiscoveryRefreshInterval(), base::seconds(20));
  Advance(base::seconds(20));
  EXPECT_EQ(Calls(kVolumesListPath), listed);  // still in the 10-minute wait
  // Moves from 5:20 to exactly 10:00, the end of the wait that began at the start.
  Advance(base::minutes(5) - base::seconds(20));
  EXPECT_EQ(Calls(kVolumesListPath), listed + 1);
  Advance(base::seconds(20));
  EXPECT_EQ(Calls(kVolumesListPath), listed + 2);
}

TEST_F(ProxyLoopTest, CredentialGenerations) {
  // Puts the periodic tasks ten hours away, so that a new credential can only come from the
  // configuration pass, which runs every five minutes and compares the generation.
  backend_.proxy().SetConfig({{"sts_refresh_interval_ms", 36000000},
                              {"discovery_refresh_interval_ms", 36000000},
                              {"rule_refresh_interval_ms", 36000000}});
  backend_.proxy().SetStsTokenRefreshGeneration(1);
  backend_.proxy().AddVolume(Volume(1, "docs", "p1"));
  Start();
  // The first issue at construction, a second for generation 1.
  EXPECT_EQ(Calls(kIssueUserStsPath), 2u);
  EXPECT_EQ(proxy_->HandledStsTokenRefreshGeneration(), 1);

  Advance(base::minutes(5));  // same generation
  EXPECT_EQ(Calls(kIssueUserStsPath), 2u);

  backend_.proxy().SetStsTokenRefreshGeneration(2);
  Advance(base::minutes(5));
  EXPECT_EQ(Calls(kIssueUserStsPath), 3u);
  EXPECT_EQ(proxy_->HandledStsTokenRefreshGeneration(), 2);

  backend_.proxy().SetStsTokenRefreshGeneration(3);
  // Refuses new credentials, so the pass sees generation 3 but cannot act on it. The handled
  // generation moves only after a successful issue.
  backend_.Handle(std::string(kIssueUserStsPath),
                  [](const fake_backend::Recorded&) { return Answer::Code(40300, "no credential for you"); });
  Advance(base::minutes(5));
  EXPECT_EQ(proxy_->HandledStsTokenRefreshGeneration(), 2);  // left unhandled
  Restore();
  // Counted afresh, so the requests of the failed attempt do not matter.
  const size_t before = Calls(kIssueUserStsPath);
  Advance(base::minutes(5));  // tried again at the next configuration pass
  EXPECT_EQ(Calls(kIssueUserStsPath), before + 1);
  EXPECT_EQ(proxy_->HandledStsTokenRefreshGeneration(), 3);
}

TEST_F(ProxyLoopTest, NoMountsNoRuleOrAttributeWork) {
  backend_.proxy().SetConfig({{"rule_refresh_interval_ms", 60000}});
  Start();
  const size_t rules = Calls(fake_backend::kActiveRulePath);
  const size_t attrs = Calls(kNodeAttributesPath);
  // Two rule intervals go by, and without a mount neither of them leads to a request.
  Advance(base::minutes(1));
  Advance(base::minutes(1));
  EXPECT_EQ(Calls(fake_backend::kActiveRulePath), rules);
  EXPECT_EQ(Calls(kNodeAttributesPath), attrs);
}

TEST_F(ProxyLoopTest, RuleTaskRefreshesRulesAndAttributes) {
  // Discovery is moved out of reach, so the additional attribute request below can only come from
  // the rule task.
  backend_.proxy().SetConfig({{"rule_refresh_interval_ms", 60000}, {"discovery_refresh_interval_ms", 36000000}});
  backend_.proxy().AddVolume(Volume(1, "docs", "p1"));
  Start();
  const size_t rules = Calls(fake_backend::kActiveRulePath);
  const size_t attrs = Calls(kNodeAttributesPath);
  Advance(base::minutes(1));
  EXPECT_EQ(Calls(fake_backend::kActiveRulePath), rules + 1);
  EXPECT_EQ(Calls(kNodeAttributesPath), attrs + 1);
}

TEST_F(ProxyLoopTest, OfflineStartMountsOnTheFirstDiscoveryPass) {
  backend_.proxy().SetConfig({{"discovery_refresh_interval_ms", 10000}});
  backend_.proxy().AddVolume(Volume(1, "docs", "p1"));
  FailListings(503);
  Start();
  EXPECT_FALSE(proxy_->DiscoverySnapshotStatus().has_snapshot);
  Restore();
  Advance(base::seconds(10));
  EXPECT_TRUE(proxy_->DiscoverySnapshotStatus().has_snapshot);
  EXPECT_EQ(proxy_->VolumeName(1), "docs");
}

// Without a first listing nothing is mounted, so the task does not wait its
// whole interval (five minutes here) for it: it tries again after 1 s, 2 s,
// 4 s and so on, and keeps its interval once a listing came.
TEST_F(ProxyLoopTest, OfflineStartTriesTheFirstListingAgainSoonerThanItsInterval) {
  backend_.proxy().SetConfig({{"discovery_refresh_interval_ms", 300000}});
  backend_.proxy().AddVolume(Volume(1, "docs", "p1"));
  FailListings(503);
  Start();
  const size_t at_start = Calls(kVolumesListPath);
  Advance(base::seconds(1));
  const size_t first = Calls(kVolumesListPath);
  // Checks only that the count grew, which leaves open how many requests one failed attempt makes.
  EXPECT_GT(first, at_start);
  Advance(base::seconds(1));
  EXPECT_EQ(Calls(kVolumesListPath), first) << "the second wait is 2 s";
  Advance(base::seconds(1));
  EXPECT_GT(Calls(kVolumesListPath), first);
  EXPECT_FALSE(proxy_->DiscoverySnapshotStatus().has_snapshot);

  Restore();
  // The third wait is 4 s, from 3 s to 7 s, and this is the first attempt after the route works
  // again.
  Advance(base::seconds(4));
  EXPECT_TRUE(proxy_->DiscoverySnapshotStatus().has_snapshot);
  EXPECT_EQ(proxy_->VolumeName(1), "docs");
  const size_t listed = Calls(kVolumesListPath);
  Advance(base::minutes(4));
  EXPECT_EQ(Calls(kVolumesListPath), listed);
  Advance(base::minutes(1));
  EXPECT_EQ(Calls(kVolumesListPath), listed + 1);
}

// The discovery task against concurrent refreshes and object calls while
// the listing keeps changing.
TEST_F(ProxyTest, ConcurrentRefreshesAndObjectCalls) {
  backend_.proxy().AddVolume(Volume(1, "a", "p1"));
  backend_.proxy().AddVolume(Volume(2, "b", "p2"));
  // No fake clock is passed here: the discovery task runs in real time every 10 ms, in between the
  // eight threads.
  backend_.proxy().SetConfig({{"discovery_refresh_interval_ms", 10}});
  Build();
  proxy_->StartBackground(ctx_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing it. Everything else
    // is captured by reference, which holds because all threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (t == 0) {
          // Only thread 0 edits the listing, switching volume 1 between "a2" in even rounds and
          // "a" in odd ones, so refreshes keep finding a rename to remount.
          FakeVolume v = Volume(1, i % 2 ? "a" : "a2", "p1");
          backend_.proxy().UpdateVolume(v);
        }
        (void)proxy_->RefreshDiscovery(ctx_);
        (void)proxy_->VolumeName(1);
        (void)proxy_->ObjectKeyToLogical(2, "p2/x");
        (void)proxy_->DiscoverySnapshotStatus();
        (void)proxy_->API()->Head(ctx_, {.Bucket = "b", .Key = "missing.txt"});
      }
    });
  }
  // The results inside the threads are not checked, as they depend on timing. Once the threads are
  // done the listing has a single writer again, and the state after one more refresh is certain.
  for (auto& th : threads) th.join();
  backend_.proxy().UpdateVolume(Volume(1, "final", "p1"));
  ASSERT_FALSE(proxy_->RefreshDiscovery(ctx_)) << "refresh";
  EXPECT_EQ(proxy_->VolumeName(1), "final");
  // Volume 2 never changed, so its mount and its key mapping must have come through all the
  // remounts of volume 1.
  EXPECT_EQ(proxy_->VolumeName(2), "b");
  EXPECT_EQ(proxy_->ObjectKeyToLogical(2, "p2/x"), "x");
}

}  // namespace
}  // namespace orveldrive::proxy
