// The uploader contract's fallbacks, the fake-upload switch and the queue
// capabilities the stage discovers.
#include <gtest/gtest.h>

#include <thread>

#include "orvel-drive/client/core/syncer/syncer_test_util.h"
#include "orvel-drive/client/core/syncer/upload.h"

namespace orveldrive::syncer {
namespace {

using testing::ScopedLogCapture;

// The expectations further down repeat this size, hash and path as literals, so a change here has
// to be carried into them. Only the operation varies between callers.
UploadSpec Spec(std::string op) {
  UploadSpec s;
  s.VolumeID = "v1";
  s.Op = std::move(op);
  s.Kind = "file";
  s.LogicalPath = "docs/a.txt";
  s.LocalHash = "ab12";
  s.Size = 77;
  return s;
}

// The capture spans the whole loop, so its log grows with each pass. The count of one still holds
// per pass because the searched line contains the operation's name.
TEST(UploaderFallbackTest, NotReadyRefusesEveryOp) {
  ScopedLogCapture log;
  NotReadyUploader up;
  for (const char* op : {"upsert", "delete", "move"}) {
    auto r = up.Upload(base::Context::Background(), Spec(op));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), ErrUploaderNotReady));
    EXPECT_EQ(log->Count(std::string("level=WARN msg=\"[syncer] upload requested but proxy not ready: volume=v1 op=") +
                         op + " path=docs/a.txt\""),
              1u)
        << log->Text();
  }
  EXPECT_EQ(ErrUploaderNotReady.text(), "syncer: uploader (proxy) not ready");
}

// Two uploads of an identical spec show that the version id is made per call, while size and hash
// come straight from the spec.
TEST(UploaderFallbackTest, FakeSuccessWritesNothingAndEchoesTheSpec) {
  FakeSuccessUploader up;
  auto a = up.Upload(base::Context::Background(), Spec("upsert"));
  auto b = up.Upload(base::Context::Background(), Spec("upsert"));
  ASSERT_TRUE(a.ok() && b.ok());
  // Calling rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(a->ZorbVersionID.rfind("fake-", 0), 0u);
  // A UUID in text form has 36 characters, hyphens included, so with the five of the prefix the id
  // is 41 long.
  EXPECT_EQ(a->ZorbVersionID.size(), 5u + 36u) << "fake- and a UUID";
  EXPECT_NE(a->ZorbVersionID, b->ZorbVersionID);
  EXPECT_EQ(a->Size, 77);
  EXPECT_EQ(a->Hash, "ab12");
  EXPECT_EQ(a->EventTimeMs, 0);
  EXPECT_EQ(a->Seq, 0);
}

TEST(UploaderFallbackTest, FakeUploadSwitch) {
  // Case and surrounding whitespace, tabs and newlines included, do not matter.
  for (const char* on : {"1", "on", "yes", "true", " Yes ", "TRUE", "\tOn\n"}) EXPECT_TRUE(FakeUploadRequested(on)) << on;
  // The whole value has to match: "y" is too short, and "yes please" is refused although it begins
  // with an accepted word.
  for (const char* off : {"", "0", "no", "false", "y", "yes please", "2"}) EXPECT_FALSE(FakeUploadRequested(off)) << off;

  ScopedLogCapture log;
  EXPECT_EQ(FakeUploaderFromEnv(nullptr), nullptr);
  EXPECT_EQ(FakeUploaderFromEnv("off"), nullptr);
  // This has to come before the enabling call below, because the capture accumulates and would
  // then hold the warning.
  EXPECT_EQ(log->Text(), "");
  auto up = FakeUploaderFromEnv(" Yes ");
  // The cast also yields null when no uploader was returned, so one check covers both presence and
  // type.
  ASSERT_NE(dynamic_cast<FakeSuccessUploader*>(up.get()), nullptr);
  EXPECT_EQ(log->Count("level=WARN msg=\"[core] ORVEL_DRIVE_FAKE_UPLOAD enabled (test-only: uploads are FAKED, NO "
                       "real ZORB write)\""),
            1u)
      << log->Text();
}

TEST(UploadErrorsTest, SentinelTexts) {
  EXPECT_EQ(ErrUploadVersionConflict.text(), "syncer: upload version conflict (remote newer)");
  EXPECT_EQ(ErrUploadSourceMissing.text(), "syncer: move source already missing");
  EXPECT_EQ(ErrUploadAlreadyDeleted.text(), "syncer: upload delete target already absent");
  EXPECT_EQ(ErrUploadLocalPathUnsafe.text(), "syncer: unsafe local upload path");
  EXPECT_EQ(ErrUploadReceiptMissingETag.text(), "syncer: successful upload receipt missing remote etag");
}

// A queue with the four required operations and the deferral only.
class SmallQueue : public UploadQueueSource, public UploadDeferrer {
 public:
  base::Error Delete(std::string_view) override { return {}; }
  base::Result<std::vector<model::PendingUpload>> ListDue(std::string_view, int64_t, int) override {
    return std::vector<model::PendingUpload>{};
  }
  base::Error MarkRetry(std::string_view, std::string_view, int64_t, std::string_view, int64_t) override {
    return {};
  }
  base::Result<bool> UpdateValidation(std::string_view, std::string_view, const std::optional<std::string>&, int64_t,
                                      int64_t, int64_t) override {
    return false;
  }
  // The call is recorded before the scripted error is returned, so a failing deferral shows up in
  // the list too. A default error means success.
  base::Error DeferUnchanged(const model::PendingUpload& u, int64_t next) override {
    deferred.emplace_back(u.OpID, next);
    return fail;
  }
  std::vector<std::pair<std::string, int64_t>> deferred;
  base::Error fail;
};

// Only the required operations.
class BareQueue final : public UploadQueueSource {
 public:
  base::Error Delete(std::string_view) override { return {}; }
  base::Result<std::vector<model::PendingUpload>> ListDue(std::string_view, int64_t, int) override {
    return std::vector<model::PendingUpload>{};
  }
  base::Error MarkRetry(std::string_view, std::string_view, int64_t, std::string_view, int64_t) override {
    return {};
  }
  base::Result<bool> UpdateValidation(std::string_view, std::string_view, const std::optional<std::string>&, int64_t,
                                      int64_t, int64_t) override {
    return false;
  }
};

TEST(UploadAdapterTest, DiscoversWhatTheQueueOffers) {
  base::FakeClock clock;
  auto small = std::make_shared<SmallQueue>();
  // The config leaves out its third field here, which is why the batch limit checked below is the
  // default; the second adapter sets it to 7.
  UploadAdapter a({"v1", "Docs"}, small, nullptr, std::make_shared<NotReadyUploader>(), nullptr, nullptr, nullptr,
                  nullptr, clock);
  EXPECT_EQ(a.batch_max(), kUploadBatchMax);
  EXPECT_NE(a.queue_caps().defer, nullptr);
  EXPECT_EQ(a.queue_caps().get, nullptr);
  EXPECT_EQ(a.queue_caps().exists, nullptr);
  EXPECT_EQ(a.queue_caps().move_from, nullptr);
  EXPECT_EQ(a.queue_caps().move_validation, nullptr);
  EXPECT_EQ(a.queue_caps().receipt, nullptr);
  EXPECT_EQ(a.queue_caps().discard, nullptr);
  EXPECT_EQ(a.receipt_recoverer(), nullptr);

  model::PendingUpload u;
  u.OpID = "op1";
  ASSERT_FALSE(a.DeferUpload(u, "path_busy"));
  ASSERT_EQ(small->deferred.size(), 1u);
  // The queue receives an absolute due time in milliseconds, not a delay: the fake clock's present
  // plus 3000 for this reason.
  EXPECT_EQ(small->deferred[0].second, base::UnixMillis(clock.Now()) + 3000);
  // The queue's error is the caller's.
  small->fail = base::NewError("dao: defer upload \"op1\": busy");
  EXPECT_TRUE(base::Is(a.DeferUpload(u, "network"), small->fail));

  UploadAdapter bare({"v1", "Docs", 7}, std::make_shared<BareQueue>(), nullptr, std::make_shared<NotReadyUploader>(),
                     nullptr, nullptr, nullptr, nullptr, clock);
  EXPECT_EQ(bare.batch_max(), 7);
  EXPECT_EQ(bare.queue_caps().defer, nullptr);
  // Nothing to defer with: no error either.
  EXPECT_FALSE(bare.DeferUpload(u, "upload_paused"));
  // Without sinks the bookkeeping writes nothing and does not fail.
  bare.Backoff(u, base::NewError("x"));
  // These calls have no expectation attached; the test passes if they return normally with neither
  // database nor history sink.
  bare.RecordHistory(u, UploadResult{}, "success", {});
  bare.DeleteHistory(u);
  bare.RecordFileTooLargeHistory(u, 10);
}

TEST(UploadRetryDelayTest, DoublesFromTwoSecondsAndHoldsAtSixty) {
  using std::chrono::seconds;
  // The delay is two seconds doubled count times: 1 gives 4 and 4 gives 32, while 5 would give 64
  // and is held at 60. A negative count acts like 0, and 1000 must reach the cap without
  // overflowing.
  const std::pair<int64_t, base::Duration> rows[] = {{-3, seconds(2)}, {0, seconds(2)},  {1, seconds(4)},
                                                     {4, seconds(32)}, {5, seconds(60)}, {1000, seconds(60)}};
  for (const auto& [count, want] : rows) EXPECT_EQ(UploadRetryDelay(count), want) << count;
  // With no random source the delay comes back unchanged.
  EXPECT_EQ(JitteredDelay(seconds(2), 0.2, nullptr), seconds(2));
  // A fraction far above one with the lowest draw must end at zero, never at a negative wait.
  EXPECT_EQ(JitteredDelay(seconds(2), 5, [] { return 0.0; }), base::Duration::zero());
}

TEST(UniformRandomTest, InUnitIntervalOnEveryThread) {
  std::vector<std::thread> threads;
  // All threads share this counter, hence the atomic. The vector needs no lock, as it is sized
  // beforehand and each thread writes only its own element.
  std::atomic<int> bad{0};
  std::vector<double> firsts(8);
  for (int t = 0; t < 8; ++t) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      firsts[t] = UniformRandom();
      for (int i = 0; i < 10000; ++i) {
        double r = UniformRandom();
        // Written as a negated range test so that a NaN, which fails both comparisons, is counted
        // as bad too.
        if (!(r >= 0 && r < 1)) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  // std::unique drops only adjacent duplicates, so the values are sorted first; it returns the end
  // exactly when no two threads drew the same first value.
  std::sort(firsts.begin(), firsts.end());
  EXPECT_EQ(std::unique(firsts.begin(), firsts.end()), firsts.end()) << "each thread has its own seed";
}

}  // namespace
}  // namespace orveldrive::syncer
