#include "orvel-drive/client/core/driveapi/driveapi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testing/fake_object_service/fake_object_service.h"

namespace orveldrive::driveapi {
namespace {

using fake_object_service::FakeObjectService;

class Names : public VolumeNameResolver {
 public:
  std::pair<std::string, bool> VolumeName(int64_t id) override {
    if (id == 7) return {"team", true};
    return {"", false};
  }
};

class NamesAndKeys final : public Names, public ObjectKeyResolver {
 public:
  std::pair<std::string, bool> ObjectKeyToLogical(int64_t id, std::string_view key) override {
    if (id == 7 && key.starts_with("vol/7/")) return {std::string(key.substr(6)), true};
    return {"", false};
  }
};

TEST(DriveFacade, UnboundAnswersNotReadyWithoutReachingAService) {
  auto c = New();
  EXPECT_FALSE(c->Ready());
  EXPECT_EQ(c->BucketForVolume(7), std::make_pair(std::string(), false));
  EXPECT_EQ(c->ObjectKeyToLogical(7, "vol/7/a"), std::make_pair(std::string(), false));
  base::Context ctx = base::Context::Background();
  base::MemoryBody body("x");
  EXPECT_EQ(c->Put(ctx, {.Bucket = "team", .Key = "a", .Body = &body, .Size = 1}).error(), ErrNotReady);
  EXPECT_EQ(c->Head(ctx, {}).error(), ErrNotReady);
  EXPECT_EQ(c->Get(ctx, {}).error(), ErrNotReady);
  EXPECT_EQ(c->List(ctx, {}).error(), ErrNotReady);
  EXPECT_EQ(c->ListEffectiveTreePage(ctx, {}).error(), ErrNotReady);
  EXPECT_EQ(c->Rename(ctx, {}).error(), ErrNotReady);
  EXPECT_EQ(c->Delete(ctx, {}).error(), ErrNotReady);
  EXPECT_EQ(ErrNotReady.text(), "driveapi: proxy data plane not ready");

  c->Bind(nullptr);
  c->BindVolumeNameResolver(nullptr);
  EXPECT_FALSE(c->Ready());
  EXPECT_FALSE(c->BucketForVolume(7).second);
}

TEST(DriveFacade, ResolversBindSeparatelyFromTheService) {
  auto c = New();
  c->BindVolumeNameResolver(std::make_shared<Names>());
  EXPECT_EQ(c->BucketForVolume(7), std::make_pair(std::string("team"), true));
  EXPECT_EQ(c->VolumeName(7), std::make_pair(std::string("team"), true));
  EXPECT_FALSE(c->BucketForVolume(8).second);
  // A resolver without key mapping leaves it unbound.
  EXPECT_FALSE(c->ObjectKeyToLogical(7, "vol/7/a").second);
  // Resolvers bound, service not: operations still not ready.
  EXPECT_EQ(c->Head(base::Context::Background(), {.Bucket = "team", .Key = "a"}).error(), ErrNotReady);

  c->BindVolumeNameResolver(std::make_shared<NamesAndKeys>());
  EXPECT_EQ(c->ObjectKeyToLogical(7, "vol/7/a/b"), std::make_pair(std::string("a/b"), true));
}

TEST(DriveFacade, BoundServiceAnswersAndErrorsPassUnchanged) {
  auto c = New();
  auto svc = std::make_shared<FakeObjectService>();
  svc->AddBucket("team");
  const base::Error refused = base::NewError("scripted refusal");
  svc->SetHook([&](const std::string& op, const std::string&) { return op == "get" ? refused : base::Error(); });
  c->Bind(svc);
  ASSERT_TRUE(c->Ready());
  base::MemoryBody body("hello");
  auto put = c->Put(base::Context::Background(), {.Bucket = "team", .Key = "a", .Body = &body, .Size = 5});
  ASSERT_TRUE(put.ok()) << put.error().text();
  auto head = c->Head(base::Context::Background(), {.Bucket = "team", .Key = "a"});
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->ETag, put->ETag);
  EXPECT_EQ(c->Get(base::Context::Background(), {.Bucket = "team", .Key = "a"}).error(), refused);
  EXPECT_EQ(c->ListEffectiveTreePage(base::Context::Background(), {.Bucket = "nope"}).error().text(),
            FakeObjectService().ListEffectiveTreePage(base::Context::Background(), {.Bucket = "nope"}).error().text());
  svc->SetFlatUnsupported(true);
  EXPECT_EQ(c->ListEffectiveTreePage(base::Context::Background(), {.Bucket = "team"}).error(), ErrFlatTreeListUnsupported);
  EXPECT_EQ(ErrFlatTreeListUnsupported, api::ErrFlatTreeListUnsupported);
}

TEST(DriveFacade, BindingWhileEightThreadsCall) {
  auto c = New();
  auto svc = std::make_shared<FakeObjectService>();
  svc->AddBucket("team");
  svc->Write("team", "a", "x");
  std::atomic<bool> stop{false};
  std::atomic<int> bound_heads{0}, not_ready{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto h = c->Head(base::Context::Background(), {.Bucket = "team", .Key = "a"});
        if (h.ok()) {
          bound_heads++;
        } else if (h.error() == ErrNotReady) {
          not_ready++;
        } else {
          other++;
        }
        auto [bucket, found] = c->BucketForVolume(7);
        if (found && bucket != "team") other++;
        auto [logical, ok] = c->ObjectKeyToLogical(7, "vol/7/a");
        if (ok && logical != "a") other++;
        (void)c->Ready();
      }
    });
  }
  c->BindVolumeNameResolver(std::make_shared<NamesAndKeys>());
  c->Bind(svc);
  // Wait until every reader can have seen the binding: heads succeed.
  while (bound_heads.load() < 64) std::this_thread::yield();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_TRUE(c->Ready());
}

}  // namespace
}  // namespace orveldrive::driveapi
