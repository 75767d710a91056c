// Fixture pieces of the tests that run a volume's whole pipeline: volume
// 42 mounted as "vol" (objects under "vol42/"), a real ledger, a sync root
// "<tmp>/sync" with the volume folder "vol", and the object service
// scripted in memory behind the drive facade.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "orvel-drive/client/core/coordinator/coordinator.h"
#include "orvel-drive/client/core/driveapi/driveapi.h"
#include "orvel-drive/client/core/runtimepolicy/runtimepolicy.h"
#include "orvel-drive/client/core/wiring/pipeline.h"
#include "orvel-drive/client/internal/store/db.h"
#include "orvel-drive/client/internal/store/test_util.h"
#include "testing/fake_object_service/fake_object_service.h"

namespace orveldrive::wiring::testutil {

inline constexpr int64_t kVol42 = 42;

// Volume 42 is mounted as "vol"; its objects live under "vol42/".
class Mounts final : public driveapi::VolumeNameResolver, public driveapi::ObjectKeyResolver {
 public:
  std::pair<std::string, bool> VolumeName(int64_t id) override {
    if (id == kVol42) return {"vol", true};
    return {"", false};
  }
  std::pair<std::string, bool> ObjectKeyToLogical(int64_t id, std::string_view key) override {
    if (id == kVol42 && key.starts_with("vol42/")) return {std::string(key.substr(6)), true};
    return {"", false};
  }
};

// Waits until cond holds, at most limit (generous for loaded machines).
inline bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PipelineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvel-pipeline-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    sync_root_ = base_ + "/sync";
    root_ = sync_root_ + "/vol";
    std::filesystem::create_directories(root_);
    db_ = store::testutil::MustOpen(base_ + "/core.db");
    svc_->AddBucket("vol");
    drive_->BindVolumeNameResolver(std::make_shared<Mounts>());
    drive_->Bind(svc_);
  }
  void TearDown() override {
    if (db_) (void)db_->Close();
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  Deps BaseDeps() {
    Deps d;
    d.DB = db_.get();
    d.Drive = drive_;
    d.Policy = runtimepolicy::NewStore();
    return d;
  }
  coordinator::VolumeInfo Info() {
    coordinator::VolumeInfo v;
    v.VolumeID = "42";
    v.VolumeName = "vol";
    v.LocalRoot = root_;
    v.Enabled = true;
    v.VolumePrefixPath = "vol42/";
    return v;
  }

  std::string base_, sync_root_, root_;
  std::unique_ptr<store::DB> db_;
  std::shared_ptr<fake_object_service::FakeObjectService> svc_ =
      std::make_shared<fake_object_service::FakeObjectService>();
  std::shared_ptr<driveapi::Client> drive_ = driveapi::New();
};

}  // namespace orveldrive::wiring::testutil
