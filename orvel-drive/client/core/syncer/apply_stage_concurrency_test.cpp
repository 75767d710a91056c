// Windows of parallel downloads from a loopback HTTP peer while the pull
// stores newer versions of the same paths through its fence.
#include <gtest/gtest.h>

#include <thread>

#include "orvel-drive/client/core/syncer/apply_stage.h"
#include "orvel-drive/client/core/syncer/apply_stage_test_util.h"
#include "testing/loopback_http/server.h"

namespace orveldrive::syncer {
namespace {

using testing::StageFixture;
using namespace std::chrono_literals;

// Version "v<seq>" of a path has 1000 + seq bytes.
int64_t SizeOf(const std::string& version) { return 1000 + std::stoll(version.substr(1)); }

TEST(ApplyWindowTest, WhichRowsShareAWindow) {
  struct Case {
    std::string name;
    int limit;  // 0: no limiter
    std::vector<std::pair<std::string, std::string>> rows;  // op, path
    int gate;
    int want_peak;
  };
  // A gate waits for the wanted number of fetches at once; where they can
  // never meet it only waits briefly, and the peak shows they did not.
  for (const Case& c : std::vector<Case>{
           {"unrelated downloads share a window", 3, {{"upsert", "a/b"}, {"upsert", "a/bc"}}, 2, 2},
           {"a path below another runs after it", 3, {{"upsert", "x/y"}, {"upsert", "x/y/z.txt"}}, 2, 1},
           {"a delete flushes the window", 3, {{"upsert", "p"}, {"delete", "q"}, {"upsert", "r"}}, 2, 1},
           {"no limiter: one at a time", 0, {{"upsert", "m"}, {"upsert", "n"}}, 2, 1},
           {"limit 0: one at a time", -1, {{"upsert", "m"}, {"upsert", "n"}}, 2, 1},
       }) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<ratelimit::Limiter> limit;
    if (c.limit != 0) limit = ratelimit::New(std::max(c.limit, 0));
    StageFixture f({}, limit);
    int64_t seq = 1;
    for (const auto& [op, path] : c.rows) {
      if (op == "upsert") {
        f.Upsert(path, seq++);
      } else {
        f.v.Pending(f.Row(op, path, seq++));
      }
    }
    f.fetcher->SetGate(c.gate, c.want_peak >= c.gate ? 60s : 300ms);
    BatchOutcome out = f.Batch();
    ASSERT_FALSE(out.err) << out.err.text();
    EXPECT_EQ(f.fetcher->Peak(), c.want_peak);
    EXPECT_TRUE(out.result.Progressed);
    EXPECT_FALSE(out.result.More);
  }
}

TEST(ApplyWindowTest, AFileUnderAnAppliedFileWaitsForItAndQueuesARepair) {
  StageFixture f({}, ratelimit::New(3));
  f.Upsert("a/b", 1, "a file");
  f.Upsert("a/b/c.txt", 2);
  BatchOutcome out = f.Batch();
  ASSERT_FALSE(out.err) << out.err.text();
  EXPECT_EQ(applier::testutil::ReadAll(f.v.Local("a/b")), "a file");
  // The child found the file and asked for the directory it needs.
  EXPECT_EQ(f.Int("SELECT count(*) FROM pending_applies WHERE logical_path = 'a/b' AND seq = 0 AND kind = 'directory'"),
            1);
  EXPECT_EQ(f.Int("SELECT retry_count FROM pending_applies WHERE logical_path = 'a/b/c.txt'"), 1);
}

TEST(ApplyStageConcurrencyTest, PullFencesSupersedeRowsOfRunningWindows) {
  loopback_http::Server peer;
  auto fetcher = std::make_shared<fake_objects::HttpFetcher>([&peer](const applier::FetchSpec& spec) {
    return peer.Url("/bytes?n=" + std::to_string(SizeOf(spec.ZorbVersionID)));
  });
  StageFixture f(applier::testutil::Volume::Options{.fetcher = fetcher}, ratelimit::New(3));
  constexpr int kPaths = 12;
  for (int i = 0; i < kPaths; ++i) f.v.Pending(f.Row("upsert", "f" + std::to_string(i), 1 + i));

  // The pull: a newer version of every other path, each stored under the
  // path's fence and superseding whatever apply holds it.
  std::thread pull([&f] {
    dao::PendingApplyDAO applies(f.v.db());
    for (int i = 0; i < kPaths; i += 2) {
      const std::string path = "f" + std::to_string(i);
      base::Error err = f.locker->FenceSupersedeContext(base::Context::Background(), {path}, {path}, [&] {
        return applies.Upsert(f.Row("upsert", path, 100 + i));
      });
      EXPECT_FALSE(err) << err.text();
    }
  });
  for (int round = 0; round < 100 && f.Int("SELECT count(*) FROM pending_applies") > 0; ++round) {
    BatchOutcome out = f.Batch();
    ASSERT_FALSE(out.err) << out.err.text();
    if (round == 0) pull.join();
    f.clock.Advance(61s);
  }
  if (pull.joinable()) pull.join();

  EXPECT_EQ(f.Int("SELECT count(*) FROM pending_applies"), 0);
  for (int i = 0; i < kPaths; ++i) {
    SCOPED_TRACE(i);
    const std::string path = "f" + std::to_string(i);
    const std::string want = i % 2 == 0 ? "v" + std::to_string(100 + i) : "v" + std::to_string(1 + i);
    EXPECT_EQ(f.Str("SELECT remote_version_id FROM file_index WHERE logical_path = ?", {path}), want);
    EXPECT_EQ(int64_t(std::filesystem::file_size(f.v.Local(path))), SizeOf(want));
  }
  EXPECT_TRUE(!std::filesystem::exists(f.v.TmpDir()) || std::filesystem::is_empty(f.v.TmpDir()));
}

}  // namespace
}  // namespace orveldrive::syncer
