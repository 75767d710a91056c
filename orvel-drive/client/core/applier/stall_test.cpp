// A newer remote change stored through the pull's fence while a download
// of the older one is held by the peer: the older download never reaches
// the tree and the newer row stays queued.
#include <gtest/gtest.h>

#include <thread>

#include "orvel-drive/client/core/applier/applier_test_util.h"
#include "testing/loopback_http/server.h"

namespace orveldrive::applier {
namespace {

using namespace std::chrono_literals;
using testutil::Row;
using testutil::Volume;

using testutil::kPlan;

class StallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fetcher_ = std::make_shared<fake_objects::HttpFetcher>([this](const FetchSpec&) { return server_.Url("/stall"); });
    testutil::WriteAll(v_.Local(kPlan), "old");
    v_.Index(kPlan, "file", "clean", "old", testutil::MtimeNs(v_.Local(kPlan)), "v1");
    row_ = Row("upsert", kPlan, 10);
    row_.ZorbVersionID = "v2";
    v_.Pending(row_);
  }
  void TearDown() override { server_.Release(); }

  // Waits (bounded) until the stalled download has its temporary file.
  bool WaitForTemporary() {
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      std::error_code ec;
      if (testutil::fs::exists(v_.TmpDir(), ec) && !testutil::fs::is_empty(v_.TmpDir(), ec)) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // The pull stores the newer state of the path under its fence and
  // supersedes the apply of the older one.
  void StoreNewerRow() {
    auto newer = Row("upsert", kPlan, 20);
    newer.ZorbVersionID = "v3";
    base::Error err = v_.locker().FenceSupersedeContext(base::Context::Background(), {kPlan}, {kPlan},
                                                        [&] { return dao::PendingApplyDAO(v_.db()).Upsert(newer); });
    ASSERT_FALSE(err) << err.text();
  }

  void ExpectOlderChangeDropped() {
    EXPECT_TRUE(testutil::fs::is_empty(v_.TmpDir())) << "the temporary file stayed";
    EXPECT_EQ(testutil::ReadAll(v_.Local(kPlan)), "old");
    EXPECT_EQ(testutil::Count(v_.db(), "SELECT seq FROM pending_applies WHERE apply_id = '7'"), 20);
    EXPECT_EQ(testutil::Count(v_.db(), "SELECT count(*) FROM file_index WHERE remote_version_id = 'v1'"), 1);
    EXPECT_EQ(fetcher_->Stats().opened, fetcher_->Stats().closed);
  }

  loopback_http::Server server_;
  std::shared_ptr<fake_objects::HttpFetcher> fetcher_;
  Volume v_;
  model::PendingApply row_;
};

TEST_F(StallTest, SupersessionEndsTheStalledDownload) {
  Applier& a = v_.Build({.fetcher = fetcher_});
  base::Error locked;
  Outcome out;
  std::thread apply([&] {
    // As the apply stage runs a row: under its path lock.
    locked = v_.locker().WithLocksContext(base::Context::Background(), {kPlan}, [&](const base::Context& ctx) {
      out = a.ApplyContext(ctx, row_);
      return out.err;
    });
  });
  ASSERT_TRUE(WaitForTemporary());
  StoreNewerRow();
  apply.join();
  EXPECT_EQ(locked, syncer::ErrPathSuperseded) << locked.text();
  EXPECT_TRUE(base::Is(out.err, base::Canceled)) << out.err.text();
  ExpectOlderChangeDropped();
}

TEST_F(StallTest, DownloadFinishedAfterTheNewerRowIsDiscarded) {
  Applier& a = v_.Build({.fetcher = fetcher_});
  Outcome out;
  std::thread apply([&] { out = a.ApplyContext(base::Context::Background(), row_); });
  ASSERT_TRUE(WaitForTemporary());
  StoreNewerRow();
  server_.Release();
  apply.join();
  ASSERT_FALSE(out.err) << out.err.text();
  EXPECT_EQ(out.result, (Result{.Done = true, .NoOp = true, .Reason = "download superseded by newer pending state"}));
  ExpectOlderChangeDropped();
}

}  // namespace
}  // namespace orveldrive::applier
