#include "orvel-drive/client/proxy/gitbinds.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/io.h"
#include "base/json.h"
#include "orvel-drive/client/internal/logs/logs.h"

namespace orveldrive::proxy {
namespace {

using gitbind::Hold;
using gitbind::InitMode;
using gitbind::Root;

TEST(GitRemoteURLTest, StandardAndCustomChecks) {
  struct Case {
    const char* url;
    bool standard;
    bool custom;
  };
  const Case cases[] = {
      {"https://code.example.com/team/repo.git", true, true},
      {"HTTPS://code.example.com/repo.git", true, true},
      {"http://code.example.com:8080/repo", true, true},
      {"https://code.example.com", true, true},
      {"https://[::1]/repo.git", true, true},
      {"https://code.example.com/repo.git?ref=main", true, false},
      // A "#" after the host belongs to the path, in both checks.
      {"https://code.example.com/a#b", true, true},
      {"https://code.example.com/a?x=1#b", true, false},
      {"https://code.example.com#frag", false, false},
      {"ssh://git@code.example.com/repo.git", false, false},
      {"ssh://code.example.com/repo.git", false, false},
      {"ftp://code.example.com/repo.git", false, false},
      {"git@code.example.com:team/repo.git", false, false},
      {"https://user:secret@code.example.com/repo.git", false, false},
      {"https://@code.example.com/repo.git", false, false},
      // Text after a bracketed host is user information to git, not a path.
      {"https://[::1]@code.example.com/repo.git", false, false},
      {"https://[::1]:443@code.example.com", false, false},
      {"https://[::1]@", false, false},
      {"https:///repo.git", false, false},
      {"https:repo.git", false, false},
      {"/team/repo.git", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidGitRemoteURL(c.url), c.standard) << c.url;
    EXPECT_EQ(ValidCustomGitRemoteURL(c.url), c.custom) << c.url;
  }
}

TEST(GitDirBindConfigTest, BindingIDsAndDecoding) {
  for (const char* ok : {"1", "42", "9007199254740993"}) EXPECT_TRUE(ValidBindingID(ok)) << ok;
  for (const char* bad : {"", "0", "0123", "4a", "-1", " 42", "4 2", "\xd9\xa1"}) {
    EXPECT_FALSE(ValidBindingID(bad)) << bad;
  }

  auto full = ParseGitDirBindConfig(
      R"({"schema_version":2,"binding_id":"42","repository_id":"r","device_id":"d","remote_url":"u",)"
      R"("custom_remote_url":"c","extra":{"x":[1]}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->SchemaVersion, 2);
  EXPECT_EQ(full->BindingID, "42");
  EXPECT_EQ(full->RepositoryID, "r");
  EXPECT_EQ(full->DeviceID, "d");
  EXPECT_EQ(full->RemoteURL, "u");
  EXPECT_EQ(full->CustomRemoteURL, "c");
  EXPECT_EQ(LocalGitRepositoryID(*full), "42");

  auto nulls = ParseGitDirBindConfig(R"({"schema_version":null,"device_id":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->SchemaVersion, 0);
  EXPECT_FALSE(LocalGitRepositoryID(*nulls));

  for (const char* bad : {"", "not json", "[]", "\"x\"", "{", R"({"schema_version":"2"})",
                          R"({"schema_version":2.5})", R"({"schema_version":4294967298})",
                          R"({"schema_version":-2147483649})", R"({"binding_id":42})", R"({"device_id":true})"}) {
    EXPECT_FALSE(ParseGitDirBindConfig(bad)) << bad;
  }
}

std::string Standard(const std::string& binding_id = "42",
                     const std::string& remote = "https://code.example.com/t/r.git",
                     const std::string& device = "dev-1", int schema = 2) {
  return base::MarshalJSON(base::json{
      {"schema_version", schema}, {"binding_id", binding_id}, {"device_id", device}, {"remote_url", remote}});
}

std::string Custom(const std::string& remote = "https://code.example.com/c.git", const std::string& repository = "") {
  return base::MarshalJSON(base::json{{"schema_version", 3},
                                      {"binding_id", "7"},
                                      {"device_id", "dev-2"},
                                      {"repository_id", repository},
                                      {"custom_remote_url", remote}});
}

class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override { logs::SetOutput(log_); }
  void TearDown() override { logs::SetOutput(nullptr); }

  // Volume 1 "docs" and 3 "shared" are owned, 2 "team" is subscribed;
  // volume 9 is not mounted.
  static GitBindEnvironment Env() {
    GitBindEnvironment env;
    env.local_root = "/Users/u/SyncRoot";
    env.device_id = "dev-1";
    env.mount_name = [](int64_t id) -> std::optional<std::string> {
      switch (id) {
        case 1: return "docs";
        case 2: return "shared/team";
        case 3: return "shared";
        default: return std::nullopt;
      }
    };
    return env;
  }

  std::shared_ptr<base::MemoryWriter> log_ = std::make_shared<base::MemoryWriter>();
};

TEST_F(PlanTest, EachBindingBecomesARootAHoldOrNothing) {
  enum Outcome { kRoot, kCustomRoot, kHold, kNothing };
  struct Case {
    const char* name;
    int64_t volume;
    std::string path;
    std::string attr;
    Outcome outcome;
    std::string target;   // of a root
    std::string warning;  // the one warning expected; empty: none
    std::function<void(GitBindEnvironment&)> tweak = nullptr;
  };
  const std::string invalid = "skip invalid git_dir projection";
  const std::string kRootDir = "/Users/u/SyncRoot";
  const std::map<int64_t, std::string> ledger = {{1, kRootDir + "/docs (2)"}, {3, kRootDir + "/shared"}};
  const Case cases[] = {
      {"not json", 1, "a/b", "{oops", kHold, "", invalid},
      {"blank device", 1, "a/b", Standard("42", "https://code.example.com/t/r.git", " \t "), kHold, "", invalid},
      {"leading zero id", 1, "a/b", Standard("0123"), kHold, "", "skip git_dir projection outside current protocol"},
      {"schema 1", 1, "a/b", Standard("42", "https://code.example.com/t/r.git", "dev-1", 1), kHold, "",
       "skip git_dir projection outside current protocol"},
      {"standard", 1, "a/b", Standard(), kRoot, kRootDir + "/docs/a/b", ""},
      {"another device's binding", 1, "a/b", Standard("42", "https://code.example.com/t/r.git", "dev-9"), kRoot,
       kRootDir + "/docs/a/b", ""},
      {"subscribed", 2, "a/b", Standard(), kRoot, kRootDir + "/shared/team/a/b", ""},
      {"ssh remote", 1, "a/b", Standard("42", "ssh://code.example.com/r.git"), kHold, "", invalid},
      {"user information", 1, "a/b", Standard("42", "https://u:p@code.example.com/r.git"), kHold, "", invalid},
      {"no host", 1, "a/b", Standard("42", "https:///r.git"), kHold, "", invalid},
      {"custom", 1, "c", Custom(), kCustomRoot, kRootDir + "/docs/c", ""},
      {"custom with a query", 1, "c", Custom("https://code.example.com/c.git?x=1"), kHold, "", invalid},
      {"custom with a repository", 1, "c", Custom("https://code.example.com/c.git", "r9"), kHold, "", invalid},
      {"unmounted", 9, "a/b", Standard(), kHold, "", "skip git_dir projection for unmounted"},
      {"custom unmounted", 9, "c", Custom(), kHold, "", "skip custom git_dir projection for unmounted"},
      {"relative local root", 1, "a/b", Standard(), kHold, "", "skip git_dir projection with invalid local root",
       [](GitBindEnvironment& e) { e.local_root = "SyncRoot"; }},
      {"custom relative local root", 1, "c", Custom(), kHold, "",
       "skip custom git_dir projection with invalid local root", [](GitBindEnvironment& e) { e.local_root = ""; }},
      {"climbing out of the volume", 1, "a/../../x", Standard(), kHold, "", invalid},
      {"climbing out of the root", 1, "../../../x", Custom(), kHold, "", invalid},
      {"cloud, other platform, this device", 1, "a/b",
       Standard("42", "https://code.example.com/t/r.git?token=s3cret#top"), kNothing, "",
       "skip non-ECS cloud git bind volume=1 path=\\\"a/b\\\" remote=https://code.example.com/t/r.git",
       [](GitBindEnvironment& e) { e.cloud = true; }},
      {"cloud, other platform, another device", 1, "a/b", Standard("42", "https://code.example.com/t/r.git", "x"),
       kNothing, "", "", [](GitBindEnvironment& e) { e.cloud = true; }},
      {"cloud, ECS", 1, "a/b", Standard(), kNothing, "", "",
       [](GitBindEnvironment& e) { e.cloud = e.ecs = true; }},
      {"custom in the cloud", 1, "c", Custom(), kHold, "", "skip custom git_dir projection outside ECS bind runtime",
       [](GitBindEnvironment& e) { e.cloud = e.ecs = true; }},
      // The volume's own folder when the ledger names one.
      {"folder of the binding", 1, "a/b", Standard(), kRoot, kRootDir + "/docs (2)/a/b", "",
       [&](GitBindEnvironment& e) { e.folders = ledger; }},
      // Without a folder of its own, a subscribed volume would land in the
      // owned volume "shared".
      {"inside another volume's folder", 2, "a/b", Standard(), kHold, "", invalid,
       [&](GitBindEnvironment& e) { e.folders = ledger; }},
      {"folder outside the root", 1, "a/b", Standard(), kHold, "", invalid,
       [](GitBindEnvironment& e) { e.folders = {{1, "/elsewhere/docs"}}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitBindEnvironment env = Env();
    if (c.tweak) c.tweak(env);
    const size_t lines_before = log_->Count("[proxy] skip");
    GitBindPlan plan = PlanGitBinds({{c.volume, c.path, c.attr}}, env);

    switch (c.outcome) {
      case kRoot:
      case kCustomRoot: {
        ASSERT_EQ(plan.roots.size(), 1u);
        EXPECT_TRUE(plan.holds.empty());
        const Root& r = plan.roots[0];
        EXPECT_EQ(r.VolumeID, c.volume);
        EXPECT_EQ(r.LogicalPath, c.path);
        EXPECT_EQ(r.DeviceID, "dev-1");  // always this device's
        EXPECT_EQ(r.BindTarget, c.target);
        EXPECT_EQ(r.BindSource, "");
        if (c.outcome == kRoot) {
          EXPECT_EQ(r.Mode, InitMode::kLocal);
          EXPECT_EQ(r.TargetRoot, "");
          EXPECT_EQ(r.RemoteURL, base::ParseJSON(c.attr)->at("remote_url"));
        } else {
          EXPECT_EQ(r.Mode, InitMode::kLocalCustom);
          EXPECT_EQ(r.TargetRoot, env.local_root);
          EXPECT_EQ(r.RemoteURL, base::ParseJSON(c.attr)->at("custom_remote_url"));
        }
        break;
      }
      case kHold:
        EXPECT_TRUE(plan.roots.empty());
        ASSERT_EQ(plan.holds.size(), 1u);
        EXPECT_EQ(plan.holds[0].VolumeID, c.volume);
        EXPECT_EQ(plan.holds[0].LogicalPath, c.path);
        break;
      case kNothing:
        EXPECT_TRUE(plan.roots.empty());
        EXPECT_TRUE(plan.holds.empty());
        break;
    }
    const size_t lines = log_->Count("[proxy] skip") - lines_before;
    if (c.warning.empty()) {
      EXPECT_EQ(lines, 0u);
    } else {
      EXPECT_EQ(lines, 1u);
      std::vector<std::string> got = log_->Lines(c.warning);
      ASSERT_FALSE(got.empty()) << log_->Text();
      if (c.outcome == kHold) {
        EXPECT_NE(got.back().find(c.warning + " volume=" + std::to_string(c.volume) + " path=\\\"" + c.path),
                  std::string::npos)
            << got.back();
      }
      EXPECT_EQ(got.back().find("s3cret"), std::string::npos);
      EXPECT_EQ(got.back().find("#top"), std::string::npos);
    }
  }
}

TEST_F(PlanTest, RootsAndHoldsKeepTheBindingOrder) {
  GitBindPlan plan = PlanGitBinds({{1, "a", Standard()}, {1, "b", "x"}, {2, "c", Standard()}, {9, "d", Standard()}},
                                  Env());
  ASSERT_EQ(plan.roots.size(), 2u);
  EXPECT_EQ(plan.roots[0].LogicalPath, "a");
  EXPECT_EQ(plan.roots[1].LogicalPath, "c");
  ASSERT_EQ(plan.holds.size(), 2u);
  EXPECT_EQ(plan.holds[0].LogicalPath, "b");
  EXPECT_EQ(plan.holds[1].LogicalPath, "d");
}

Root SomeRoot(int64_t volume, std::string path) {
  return Root{.VolumeID = volume,
              .LogicalPath = std::move(path),
              .DeviceID = "dev-1",
              .BindTarget = "/r/docs/a",
              .RemoteURL = "https://h/r.git",
              .Mode = InitMode::kLocal};
}

TEST(GitBindFingerprintTest, OrderFreeAndEveryFieldCounts) {
  const std::vector<Root> roots = {SomeRoot(2, "b"), SomeRoot(1, "z"), SomeRoot(1, "a")};
  const std::vector<Hold> holds = {{3, "y"}, {3, "x"}};
  const auto base = GitBindSnapshotFingerprint(roots, holds);

  std::vector<Root> reversed(roots.rbegin(), roots.rend());
  std::vector<Hold> reversed_holds(holds.rbegin(), holds.rend());
  EXPECT_EQ(GitBindSnapshotFingerprint(reversed, reversed_holds), base);

  const std::vector<std::function<void(Root&)>> root_changes = {
      [](Root& r) { r.VolumeID = 7; },          [](Root& r) { r.LogicalPath += "x"; },
      [](Root& r) { r.DeviceID = "dev-2"; },    [](Root& r) { r.BindSource = "/s"; },
      [](Root& r) { r.BindTarget += "/x"; },    [](Root& r) { r.TargetRoot = "/r"; },
      [](Root& r) { r.RemoteURL += "x"; },      [](Root& r) { r.Mode = InitMode::kLocalCustom; },
  };
  for (size_t i = 0; i < root_changes.size(); ++i) {
    std::vector<Root> changed = roots;
    root_changes[i](changed[1]);
    EXPECT_NE(GitBindSnapshotFingerprint(changed, holds), base) << "root change " << i;
  }
  EXPECT_NE(GitBindSnapshotFingerprint(roots, {{3, "y"}}), base);       // a hold gone
  EXPECT_NE(GitBindSnapshotFingerprint(roots, {{3, "y"}, {4, "x"}}), base);
  // A hold that becomes a root.
  std::vector<Root> more = roots;
  more.push_back(SomeRoot(3, "x"));
  EXPECT_NE(GitBindSnapshotFingerprint(more, {{3, "y"}}), base);
  // Field boundaries count: the same bytes split differently.
  Root ab = SomeRoot(1, "ab"), a = SomeRoot(1, "a");
  a.DeviceID = "bdev-1";
  EXPECT_NE(GitBindSnapshotFingerprint({ab}, {}), GitBindSnapshotFingerprint({a}, {}));
  EXPECT_NE(GitBindSnapshotFingerprint({}, {}), GitBindSnapshotFingerprint({}, {{0, ""}}));
}

TEST(GitBindSnapshotsTest, AnEqualSnapshotIsReconciledOnceAfterItsSuccess) {
  GitBindSnapshots snapshots;
  std::vector<size_t> calls;
  base::Error next;
  auto reconcile = [&](const base::Context&, const std::vector<Root>& roots, const std::vector<Hold>&) {
    calls.push_back(roots.size());
    return next;
  };
  const base::Context& ctx = base::Context::Background();
  const GitBindPlan plan{{SomeRoot(1, "a"), SomeRoot(2, "b")}, {{3, "h"}}};
  const GitBindPlan reordered{{SomeRoot(2, "b"), SomeRoot(1, "a")}, {{3, "h"}}};

  next = base::NewError("git failed");
  EXPECT_EQ(snapshots.Reconcile(ctx, plan, reconcile).text(), "git failed");
  next = {};
  EXPECT_FALSE(snapshots.Reconcile(ctx, plan, reconcile));  // a failure is not remembered
  EXPECT_FALSE(snapshots.Reconcile(ctx, plan, reconcile));
  EXPECT_FALSE(snapshots.Reconcile(ctx, reordered, reconcile));
  EXPECT_EQ(calls.size(), 2u);

  const GitBindPlan fewer{{SomeRoot(1, "a")}, {{3, "h"}}};
  next = base::NewError("git failed again");
  EXPECT_TRUE(snapshots.Reconcile(ctx, fewer, reconcile));
  EXPECT_EQ(calls.size(), 3u);
  next = {};
  EXPECT_FALSE(snapshots.Reconcile(ctx, plan, reconcile));  // the last success is still this one
  EXPECT_EQ(calls.size(), 3u);
}

}  // namespace
}  // namespace orveldrive::proxy
