/*
 * Drives the upload, probe, fetch and tree listing adapters through the drive facade against
 * in-memory object services, and checks both the answer and the requests it took. Most cases seed
 * the store directly, make one call on an adapter, then compare the error or result with the
 * request counts and with what stands in the store. Hooks on the fake service run before a request
 * is applied, which lets a case refuse it or slip in another writer's object at that point. Small
 * scripted services stand in where a case needs a blocked read or exact listing pages. An adapter
 * keeps the facade it was built with, so a case that swaps in a new facade has to build a new
 * adapter too.
 */
#include "orvel-drive/client/core/wiring/drive_adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>
#include <map>

#include "base/failpoint.h"
#include "base/io.h"
#include "orvel-drive/client/core/syncerror/syncerror.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/proxy/apiclient/errors.h"
#include "orvel-drive/client/proxy/transport/transport.h"
#include "testing/fake_object_service/fake_object_service.h"
#include "zorb/errors.h"

namespace orveldrive::wiring {
namespace {

namespace fs = std::filesystem;
using fake_object_service::FakeObjectService;
using ::testing::HasSubstr;

// The one id the resolver below knows. Cases use 7 for a volume without a bucket, and the text
// "42" in the specs is this same number.
constexpr int64_t kVolume = 42;
constexpr const char* kBucket = "team";

// Answers the bucket look-up that comes before each adapter call. The false in the pair means that
// no bucket is known, which the adapters turn into their not-ready errors.
class Names final : public driveapi::VolumeNameResolver {
 public:
  std::pair<std::string, bool> VolumeName(int64_t id) override {
    if (id == kVolume) return {kBucket, true};
    return {"", false};
  }
};

// Collects log text for as long as it lives. It must exist before the call whose lines are wanted,
// and since the output is set for the whole logs module, two of them at once would take it from
// each other.
class ScopedLogs {
 public:
  ScopedLogs() : out_(std::make_shared<base::MemoryWriter>()) { logs::SetOutput(out_); }
  ~ScopedLogs() { logs::SetOutput(nullptr); }
  std::string Text() const { return out_->Text(); }

 private:
  std::shared_ptr<base::MemoryWriter> out_;
};

// Gives each test its own directory tree, store and facade. The uploader_ has no device id, so it
// can tell its own earlier writes by their op id alone; cases about this device's author build an
// uploader with an id.
class DriveAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/orvel-adapter-XXXXXX";
    base_ = mkdtemp(tmpl);
    root_ = base_ + "/vol";
    fs::create_directories(root_ + "/docs/sub");
    fs::create_directories(base_ + "/outside");
    Put("docs/a.txt", "alpha");
    Put("docs/sub/deep.txt", "deep");
    // Lies beside the root, not below it: the target for paths that leave the root.
    std::ofstream(base_ + "/outside/secret") << "secret";
    // Both links lead to places inside the root that would be fine to read directly. A refusal of
    // them therefore comes from the link itself and not from where it ends.
    fs::create_directory_symlink(root_ + "/docs", root_ + "/docs_link");
    fs::create_symlink(root_ + "/docs/a.txt", root_ + "/docs/a_link.txt");
    svc_->AddBucket(kBucket);
    drive_->BindVolumeNameResolver(std::make_shared<Names>());
    // The uploader_ was built before this line with the same facade pointer. Its calls work all
    // the same because bucket and service are asked for on each call, not at construction.
    drive_->Bind(svc_);
  }
  // Removes the links themselves without following them, so the order in which the tree is taken
  // down does not matter.
  void TearDown() override { fs::remove_all(base_); }

  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before the next step opens it. The parent directory has to exist already.
  void Put(const std::string& rel, const std::string& data) { std::ofstream(root_ + "/" + rel) << data; }

  // An upsert without any guard: neither a base ETag nor the must-not-exist flag is set, so the
  // upload goes straight to its Put. The size plays the validated length and has to match the
  // local file for the upload to succeed, such as 5 for "alpha".
  syncer::UploadSpec FileSpec(const std::string& logical, const std::string& local_rel, int64_t size) {
    return {.VolumeID = "42",
            .Op = "upsert",
            .Kind = "file",
            .LogicalPath = logical,
            .LocalPath = root_ + "/" + local_rel,
            .LocalRoot = root_,
            .ClientOpID = "op-1",
            .Size = size};
  }

  // The order of these members matters: uploader_ is initialised from drive_ and metrics_, and
  // members are built in the order of their declaration, so it has to stay last.
  std::string base_, root_;
  std::shared_ptr<FakeObjectService> svc_ = std::make_shared<FakeObjectService>();
  std::shared_ptr<driveapi::Client> drive_ = driveapi::New();
  std::shared_ptr<windowmetrics::Collector> metrics_ = std::make_shared<windowmetrics::Collector>();
  DriveUploader uploader_{drive_, kVolume, metrics_};
};

// What stands remotely before a case runs: nothing, the file "docs/a.txt"
// (and "docs/from.txt"), or a folder marker "docs/a.txt/".
enum class Remote { kAbsent, kPresent, kFolder };

// Checks for each kind of intent which requests it makes, and that a failed condition stops before
// the write. A count that is too high matters as much as a wrong error: a Put after a conflict
// would overwrite someone's object.
TEST_F(DriveAdapterTest, UploadDecisionsByOpKindAndCondition) {
  struct Case {
    std::string name;
    Remote remote;  // "docs/a.txt" (and "docs/from.txt" for moves) before the call
    syncer::UploadSpec spec;
    base::Error want;  // nil: success
    // Exact numbers of requests the service saw, refused ones included. Seeding with Write does
    // not add to them.
    int heads, puts, renames, deletes;
    std::string written_key;  // where the call's version must stand; "" none
    std::string gone_key = "";  // a key that must no longer stand
  };
  auto file = FileSpec("docs/a.txt", "docs/a.txt", 5);
  auto create = file;
  // Asks for a Head before the Put, so the same upload that took 0 Heads and 1 Put takes 1 and 1.
  create.TargetMustNotExist = true;
  auto guarded = file;
  guarded.BaseEtag = "PLACEHOLDER";  // replaced by the remote etag, quoted and with a blank
  auto stale = file;
  // Matches no stored object, whatever stands at the path.
  stale.BaseEtag = "\"not-the-etag\"";
  syncer::UploadSpec dir{.Op = "upsert", .Kind = "directory", .LogicalPath = "docs/new/", .ClientOpID = "op-d"};
  // A delete makes no Head: its condition travels on the delete request. That is why the cases
  // "changed" and "gone" still count one delete, the one the service turned down.
  syncer::UploadSpec del{.Op = "delete", .Kind = "file", .LogicalPath = "docs/a.txt", .BaseEtag = "PLACEHOLDER"};
  auto del_stale = del;
  del_stale.BaseEtag = "other";
  // Without a base ETag the move takes whatever version stands at the source. The variant below
  // adds one that cannot match.
  syncer::UploadSpec move{.Op = "move",
                          .Kind = "file",
                          .LogicalPath = "docs/to.txt",
                          .ClientOpID = "op-m",
                          .FromLogicalPath = "docs/from.txt"};
  auto move_stale = move;
  move_stale.BaseEtag = "other";
  // A folder replaced by a file, and a file replaced by a folder.
  syncer::UploadSpec dir_over_file{
      .Op = "upsert", .Kind = "directory", .LogicalPath = "docs/a.txt", .ClientOpID = "op-d", .BaseEtag = "PLACEHOLDER"};
  auto dir_over_stale = dir_over_file;
  dir_over_stale.BaseEtag = "\"not-the-etag\"";
  // The numbers after the wanted error are Heads, Puts, renames and deletes. An ETag guard needs a
  // second Head only when no file stands at the path, to see whether a folder marker does. So a
  // missing base costs 2 Heads and no write, while a matching folder costs 2 Heads, 1 delete of
  // the marker and 1 Put of the file. A folder that replaces a file makes 1 Head, and a file
  // already gone merely saves the delete.
  const std::vector<Case> cases = {
      {"plain upsert", Remote::kAbsent, file, {}, 0, 1, 0, 0, "docs/a.txt"},
      {"plain upsert over an object", Remote::kPresent, file, {}, 0, 1, 0, 0, "docs/a.txt"},
      {"create, absent", Remote::kAbsent, create, {}, 1, 1, 0, 0, "docs/a.txt"},
      {"create, present", Remote::kPresent, create, syncer::ErrUploadVersionConflict, 1, 0, 0, 0, ""},
      {"etag guard, matching", Remote::kPresent, guarded, {}, 1, 1, 0, 0, "docs/a.txt"},
      {"etag guard, changed", Remote::kPresent, stale, syncer::ErrUploadVersionConflict, 1, 0, 0, 0, ""},
      {"etag guard, gone", Remote::kAbsent, stale, syncer::ErrUploadBaseMissing, 2, 0, 0, 0, ""},
      {"etag guard naming the folder the file replaces", Remote::kFolder, guarded, {}, 2, 1, 0, 1, "docs/a.txt"},
      {"etag guard, the folder changed", Remote::kFolder, stale, syncer::ErrUploadVersionConflict, 2, 0, 0, 0, ""},
      {"directory over the file it replaces", Remote::kPresent, dir_over_file, {}, 1, 1, 0, 1, "docs/a.txt/",
       "docs/a.txt"},
      {"directory over a file that changed", Remote::kPresent, dir_over_stale, syncer::ErrUploadVersionConflict, 1,
       0, 0, 0, ""},
      {"directory over a file already gone", Remote::kAbsent, dir_over_file, {}, 1, 1, 0, 0, "docs/a.txt/"},
      {"directory with a slash", Remote::kAbsent, dir, {}, 0, 1, 0, 0, "docs/new/"},
      {"delete, matching", Remote::kPresent, del, {}, 0, 0, 0, 1, ""},
      {"delete, changed", Remote::kPresent, del_stale, syncer::ErrUploadVersionConflict, 0, 0, 0, 1, ""},
      {"delete, gone", Remote::kAbsent, del, syncer::ErrUploadAlreadyDeleted, 0, 0, 0, 1, ""},
      {"move", Remote::kPresent, move, {}, 0, 0, 1, 0, "docs/to.txt"},
      {"move, source changed", Remote::kPresent, move_stale, syncer::ErrUploadVersionConflict, 0, 0, 1, 0, ""},
      {"move, source gone", Remote::kAbsent, move, syncer::ErrUploadSourceMissing, 0, 0, 1, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service starts its counters at zero and holds nothing from the case before. The facade
    // is renewed with it, and the uploader is built afterwards because uploader_ still points at
    // the fixture's first facade.
    svc_ = std::make_shared<FakeObjectService>();
    svc_->AddBucket(kBucket);
    drive_ = driveapi::New();
    drive_->BindVolumeNameResolver(std::make_shared<Names>());
    drive_->Bind(svc_);
    DriveUploader up(drive_, kVolume, nullptr);
    auto spec = c.spec;
    if (c.remote == Remote::kPresent) {
      auto v = svc_->Write(kBucket, "docs/a.txt", "older");
      // The source carries a foreign op id. The check after the move expects "op-m" at the target,
      // so a rename that merely copied the old metadata would fail.
      svc_->Write(kBucket, "docs/from.txt", "moving", {{"client-op-id", "earlier"}});
      // The added blank makes the guard prove that it trims before it compares: the stored text
      // and the same text with a trailing space have to count as one ETag.
      if (spec.BaseEtag == "PLACEHOLDER") spec.BaseEtag = v.ETag + " ";
    } else if (c.remote == Remote::kFolder) {
      auto v = svc_->Write(kBucket, "docs/a.txt/", "");
      if (spec.BaseEtag == "PLACEHOLDER") spec.BaseEtag = v.ETag;
    } else if (spec.BaseEtag == "PLACEHOLDER") {
      // The base has to name something even though nothing stands there. Left empty, the spec
      // would ask for no condition at all.
      spec.BaseEtag = "\"gone\"";
    }
    auto r = up.Upload(base::Context::Background(), spec);
    if (c.want) {
      ASSERT_FALSE(r.ok());
      // Looks through wrapping, since a conflict can arrive inside an error that also describes
      // the object found.
      EXPECT_TRUE(base::Is(r.error(), c.want)) << r.error().text();
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text();
    }
    EXPECT_EQ(svc_->CountCalls("head"), c.heads);
    EXPECT_EQ(svc_->CountCalls("put"), c.puts);
    EXPECT_EQ(svc_->CountCalls("rename"), c.renames);
    EXPECT_EQ(svc_->CountCalls("delete"), c.deletes);
    // Set only in cases that succeed, so the result may be read here without another check. The
    // result has to describe the very version now standing at the key.
    if (!c.written_key.empty()) {
      auto cur = svc_->Current(kBucket, c.written_key);
      ASSERT_TRUE(cur.has_value());
      EXPECT_EQ(r->ZorbVersionID, cur->VersionID);
      // Compared as stored, without trimming: the receipt keeps the ETag's text as the service
      // gave it.
      EXPECT_EQ(r->Hash, cur->ETag);
      EXPECT_EQ(r->Size, static_cast<int64_t>(cur->Data.size()));
      EXPECT_EQ(cur->Meta["client-op-id"], spec.ClientOpID);
      // The seeded object held "older", so this tells a real write of the local bytes from a
      // receipt that merely points at the object already there.
      if (spec.Kind == "file" && spec.Op == "upsert") {
        EXPECT_EQ(cur->Data, "alpha");
      }
      if (spec.Kind == "directory") EXPECT_EQ(cur->Data, "");
      // A logical path that already ends in a slash must not get a second one, which would store
      // the marker under "docs/new//".
      if (c.name == "directory with a slash") EXPECT_EQ(svc_->Keys(kBucket), std::vector<std::string>{"docs/new/"});
    }
    // A path must not be file and folder at once: after "docs/a.txt/" is written, the file
    // "docs/a.txt" has to be gone.
    if (!c.gone_key.empty()) EXPECT_FALSE(svc_->Current(kBucket, c.gone_key));
    if (c.name == "delete, matching") {
      EXPECT_FALSE(svc_->Current(kBucket, "docs/a.txt"));
    }
  }
}

// A rename passes the storage's refusal of its copy or delete on as the
// storage gave it; its status decides as the object service's would.
TEST_F(DriveAdapterTest, AStorageRefusalOfAMoveIsReadByItsStatus) {
  // Builds storage errors that differ in nothing but the status. The message speaks of a
  // precondition even for 404 and 500, so code that went by the text would fail those cases.
  auto storage = [](int status) {
    zorb::ZorbServerErrorFields f;
    f.base.message = "a precondition of the copy does not hold";
    f.info.status_code = status;
    return base::MakeError<zorb::ZorbServerError>(std::move(f));
  };
  // A 412 means the source is not the expected version and a 404 that it is not there. A 500 says
  // nothing about either, so it must not be turned into a decision about the file.
  struct Case {
    const char* name;
    base::Error remote;
    base::Error want;  // nil: passed on as it came
  } cases[] = {
      {"412", storage(412), syncer::ErrUploadVersionConflict},
      {"404", storage(404), syncer::ErrUploadSourceMissing},
      {"500", storage(500), {}},
  };
  syncer::UploadSpec move{.Op = "move",
                          .Kind = "file",
                          .LogicalPath = "docs/to.txt",
                          .ClientOpID = "op-m",
                          .FromLogicalPath = "docs/from.txt"};
  // With the source in place, the outcome of each case can come from the hook's error alone.
  svc_->Write(kBucket, "docs/from.txt", "moving");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An error returned by the hook becomes the answer of the request; an empty one lets the
    // request go on.
    svc_->SetHook([&](const std::string& op, const std::string&) { return op == "rename" ? c.remote : base::Error(); });
    auto r = uploader_.Upload(base::Context::Background(), move);
    ASSERT_FALSE(r.ok());
    if (c.want) {
      EXPECT_TRUE(base::Is(r.error(), c.want)) << r.error().text();
    } else {
      EXPECT_TRUE(base::Is(r.error(), c.remote)) << r.error().text();
      // Reading a server failure as a conflict would make a passing fault look like another
      // device's change.
      EXPECT_FALSE(base::Is(r.error(), syncer::ErrUploadVersionConflict));
    }
  }
}

// The guard's Head sees a state that permits the write, and the state changes before the Put. Only
// the condition carried by the Put itself can notice that, for both kinds of guard.
TEST_F(DriveAdapterTest, AnotherWriterBetweenGuardAndWriteIsAVersionConflict) {
  for (bool create : {true, false}) {
    SCOPED_TRACE(create ? "create guard" : "etag guard");
    // Drops the hook of the pass before, which would otherwise still be in place while this one is
    // being set up.
    svc_->SetHook({});
    auto base_version = svc_->Write(kBucket, "docs/a.txt", "base");
    auto spec = FileSpec("docs/a.txt", "docs/a.txt", 5);
    // The create guard needs a path where nothing stands. At "docs/a.txt", seeded just above, its
    // Head would already report the conflict and the Put would not be reached.
    if (create) {
      spec.LogicalPath = "docs/race.txt";
      spec.TargetMustNotExist = true;
    } else {
      spec.BaseEtag = base_version.ETag;
    }
    // The other device writes after our Head and before our Put.
    svc_->SetHook([&, key = spec.LogicalPath](const std::string& op, const std::string&) {
      // Runs when the Put has arrived but is not yet applied, so its condition is tested against
      // "theirs". The hook holds its own copy of the key because the service keeps the hook after
      // this pass's spec is gone.
      if (op == "put") svc_->Write(kBucket, key, "theirs");
      return base::Error();
    });
    auto r = uploader_.Upload(base::Context::Background(), spec);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), syncer::ErrUploadVersionConflict) << r.error().text();
    // The error alone would not show that the other device's bytes survived.
    EXPECT_EQ(svc_->Current(kBucket, spec.LogicalPath)->Data, "theirs");
  }
}

// Covers a repeat of an intent whose object was stored but not recorded. Both guards fail on the
// face of it, since the path is taken or the ETag has moved on; the op id on the object found
// turns that into a receipt. The id is stored under "Client-Op-Id", so the look-up has to ignore
// the case of the key.
TEST_F(DriveAdapterTest, AGuardThatFindsItsOwnEarlierWriteReturnsIt) {
  for (bool create : {true, false}) {
    SCOPED_TRACE(create ? "create guard" : "etag guard");
    auto base_version = svc_->Write(kBucket, "docs/a.txt", "base");
    auto spec = FileSpec("docs/a.txt", "docs/a.txt", 5);
    if (create) {
      spec.TargetMustNotExist = true;
    } else {
      spec.BaseEtag = base_version.ETag;
    }
    // The earlier run wrote the object and ended before its commit.
    auto own = svc_->Write(kBucket, "docs/a.txt", "alpha", {{"Client-Op-Id", spec.ClientOpID}});
    // The service is shared by both passes, so the count is compared with its value just before
    // the call and not with a fixed number.
    const int puts = svc_->CountCalls("put");
    auto r = uploader_.Upload(base::Context::Background(), spec);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // The receipt comes from the Head's answer: version, size and ETag of the object already
    // stored. The unchanged number of Puts shows that nothing was sent again.
    EXPECT_EQ(*r, (syncer::UploadResult{.ZorbVersionID = own.VersionID, .Size = 5, .Hash = own.ETag}));
    EXPECT_EQ(svc_->CountCalls("put"), puts);
    // Another intent's object stays a conflict, which names the file found.
    spec.ClientOpID = "op-other";
    auto other = uploader_.Upload(base::Context::Background(), spec);
    ASSERT_FALSE(other.ok());
    EXPECT_TRUE(base::Is(other.error(), syncer::ErrUploadVersionConflict)) << other.error().text();
    // The typed error inside the conflict lets the caller learn which object stood in the way
    // without asking the store again.
    const auto* found = base::As<syncer::UploadConflictError>(other.error());
    ASSERT_NE(found, nullptr) << other.error().text();
    EXPECT_EQ(found->VersionID(), own.VersionID);
    EXPECT_EQ(found->ETag(), own.ETag);
    EXPECT_EQ(found->Size(), 5);
  }
}

// An earlier write of the path that may have landed unrecorded (a run that
// ended before its commit) under another op id than the intent's: a sync
// write of this device is that write, any other object a conflict. A delete
// on the ledger's older base removes that write too.
TEST_F(DriveAdapterTest, ASyncWriteOfThisDeviceIsAnOlderVersionWhenAnEarlierWriteMayHaveLanded) {
  // Ownership needs three things together here: the intent says an earlier write may have landed,
  // the author names this device, and the object carries an op id of a sync write or of a rename.
  // The last four cases each take one of them away and have to end in a conflict. Here the
  // uploader knows itself as "dev-9", which matches the authors "device-dev-9" and "cloud-dev-9".
  DriveUploader uploader(drive_, kVolume, metrics_, "dev-9");
  struct Case {
    const char* name;
    transport::Meta meta;  // of the object found at the path
    std::string data;
    bool may_have_landed;
    // kReplaced expects one new Put over the object found, kReceipt expects that object to be
    // returned with no Put, and kConflict expects it to be left alone. For a delete the first two
    // are the same: the object goes.
    enum { kReplaced, kReceipt, kConflict } want;
  };
  const std::vector<Case> cases = {
      {"this device's sync write of older content", {{"author", "device-dev-9"}, {"client-op-id", "op-0"}}, "old",
       true, Case::kReplaced},
      {"this device's sync write of the same content", {{"Author", "device-dev-9"}, {"client-op-id", "op-0"}},
       "alpha", true, Case::kReceipt},
      {"this device as a cloud device", {{"author", "cloud-dev-9"}, {"client-op-id", "op-0"}}, "old", true,
       Case::kReplaced},
      {"this device's rename copy", {{"author", "device-dev-9"}, {"Orvel-Rename-Client-Op-Id", "op-0"}}, "old", true,
       Case::kReplaced},
      {"no earlier write can have landed", {{"author", "device-dev-9"}, {"client-op-id", "op-0"}}, "old", false,
       Case::kConflict},
      {"a write of this device that is no sync write (no op id)", {{"author", "device-dev-9"}}, "old", true,
       Case::kConflict},
      {"another device's sync write", {{"author", "device-dev-8"}, {"client-op-id", "op-0"}}, "old", true,
       Case::kConflict},
      {"an object without an author", {{"client-op-id", "op-0"}}, "old", true, Case::kConflict},
  };
  // Every case runs under each of the three, because all of them can meet an unrecorded earlier
  // write.
  enum Guard { kCreate, kEtag, kDelete };
  for (Guard guard : {kCreate, kEtag, kDelete}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(guard == kCreate ? "create guard: " : guard == kEtag ? "etag guard: " : "delete: ") +
                   c.name);
      // Written anew in each pass, since the pass before may have replaced or deleted the object.
      // The write of "found" further down then makes this ETag out of date, so the condition as
      // given cannot hold.
      auto base_version = svc_->Write(kBucket, "docs/a.txt", "base");
      auto spec = FileSpec("docs/a.txt", "docs/a.txt", 5);  // the local file holds "alpha"
      if (guard == kDelete) {
        // Carries no op id, so the author and the op id on the object are all a delete can go by.
        spec = syncer::UploadSpec{
            .Op = "delete", .Kind = "file", .LogicalPath = "docs/a.txt", .BaseEtag = base_version.ETag};
      }
      // The only input that separates the first case from the fifth: same object, same author, but
      // a conflict when it is false.
      spec.MayHaveLanded = c.may_have_landed;
      if (guard == kCreate) {
        spec.TargetMustNotExist = true;
      } else {
        spec.BaseEtag = base_version.ETag;
      }
      auto found = svc_->Write(kBucket, "docs/a.txt", c.data, c.meta);
      const int puts = svc_->CountCalls("put");
      auto r = uploader.Upload(base::Context::Background(), spec);
      if (guard == kDelete) {
        if (c.want == Case::kConflict) {
          ASSERT_FALSE(r.ok());
          EXPECT_TRUE(base::Is(r.error(), syncer::ErrUploadVersionConflict)) << r.error().text();
          // A refused delete must leave the other object with its content.
          EXPECT_EQ(svc_->Current(kBucket, "docs/a.txt")->Data, c.data);
        } else {
          ASSERT_TRUE(r.ok()) << r.error().text();
          EXPECT_FALSE(svc_->Current(kBucket, "docs/a.txt"));
        }
        // The checks below count Puts and compare contents, neither of which applies to a delete.
        continue;
      }
      switch (c.want) {
        case Case::kReplaced:
          ASSERT_TRUE(r.ok()) << r.error().text();
          // One Put more than before: the older content "old" is replaced by the local "alpha".
          EXPECT_EQ(svc_->CountCalls("put"), puts + 1);
          EXPECT_EQ(svc_->Current(kBucket, "docs/a.txt")->Data, "alpha");
          break;
        case Case::kReceipt:
          ASSERT_TRUE(r.ok()) << r.error().text();
          // The object found already holds "alpha", so sending it again would only add a version.
          // Its own version id serves as the receipt.
          EXPECT_EQ(svc_->CountCalls("put"), puts);
          EXPECT_EQ(r->ZorbVersionID, found.VersionID);
          break;
        case Case::kConflict:
          ASSERT_FALSE(r.ok());
          EXPECT_TRUE(base::Is(r.error(), syncer::ErrUploadVersionConflict)) << r.error().text();
          EXPECT_EQ(svc_->CountCalls("put"), puts);
          EXPECT_EQ(svc_->Current(kBucket, "docs/a.txt")->Data, c.data);
          break;
      }
    }
  }
}

// A run ended between its write and the commit, and the file changed
// before the next run revalidated the intent under the same op id: the
// object found is an older version of the file, and the new content
// replaces it on the condition of that object's ETag.
TEST_F(DriveAdapterTest, AnOwnEarlierWriteOfOlderContentIsReplaced) {
  // The same op id alone does not prove that the content is current. With "alp" the size tells, 3
  // bytes against 5; with "ALPHA" the sizes are equal and only the checksum differs. The race
  // cases show that replacing one's own write is conditional as well.
  struct Case {
    const char* name;
    bool create;
    bool race;  // another writer comes between the guard and the write
    std::string own = "alp";  // what the earlier write stored
  };
  for (const Case& c : std::vector<Case>{{"create guard", true, false},
                                         {"etag guard", false, false},
                                         {"create guard, another writer", true, true},
                                         {"etag guard, another writer", false, true},
                                         // Told apart by the storage's CRC-64.
                                         {"create guard, older content of the same length", true, false, "ALPHA"},
                                         {"etag guard, older content of the same length", false, false, "ALPHA"}}) {
    SCOPED_TRACE(c.name);
    // The race cases leave their hook behind, and the cases after them need a Put that nobody
    // interferes with.
    svc_->SetHook({});
    auto base_version = svc_->Write(kBucket, "docs/a.txt", "base");
    auto spec = FileSpec("docs/a.txt", "docs/a.txt", 5);  // the local file holds "alpha"
    if (c.create) {
      spec.TargetMustNotExist = true;
    } else {
      spec.BaseEtag = base_version.ETag;
    }
    // Stands for the write of the run that ended early. It takes the place of "base", so the ETag
    // guard too finds an object other than the one it names.
    auto own = svc_->Write(kBucket, "docs/a.txt", c.own, {{"client-op-id", spec.ClientOpID}});
    if (c.race) {
      // The guard has accepted the object as its own by now, and the Put is bound to that object's
      // ETag. The write made here changes the ETag, so the Put has to fail.
      svc_->SetHook([&](const std::string& op, const std::string&) {
        if (op == "put") svc_->Write(kBucket, "docs/a.txt", "theirs");
        return base::Error();
      });
    }
    const int puts = svc_->CountCalls("put");
    auto r = uploader_.Upload(base::Context::Background(), spec);
    if (c.race) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), syncer::ErrUploadVersionConflict) << r.error().text();
      EXPECT_EQ(svc_->Current(kBucket, "docs/a.txt")->Data, "theirs");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(svc_->CountCalls("put"), puts + 1);
    auto now = svc_->Current(kBucket, "docs/a.txt");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->Data, "alpha");
    // Returning the earlier version would record the old content as the current state of the file.
    EXPECT_NE(r->ZorbVersionID, own.VersionID);
    EXPECT_EQ(r->ZorbVersionID, now->VersionID);
    EXPECT_EQ(r->Size, 5);
  }
}

// While it lives, the first read of an upload's body runs `change`.
class ChangeAfterFirstRead {
 public:
  // The callback and the flag are set before the hook is installed, so a read that triggers it at
  // once already finds them. An empty callback is allowed and makes the hook do nothing.
  explicit ChangeAfterFirstRead(std::function<void()> change) {
    Change() = std::move(change);
    Fired() = false;
    base::SetFailpointHook(&Hook);
  }
  // Taken down in the opposite order: first the hook, then the callback it would call.
  ~ChangeAfterFirstRead() {
    base::SetFailpointHook(nullptr);
    Change() = nullptr;
  }
  // A copy's destructor would remove the hook while the first object still relies on it.
  ChangeAfterFirstRead(const ChangeAfterFirstRead&) = delete;
  ChangeAfterFirstRead& operator=(const ChangeAfterFirstRead&) = delete;

 private:
  // The hook is a plain function with no object passed to it, so its state has to be static. It
  // follows that only one instance may live at a time.
  static std::function<void()>& Change() {
    static std::function<void()> f;
    return f;
  }
  static std::atomic<bool>& Fired() {
    static std::atomic<bool> fired{false};
    return fired;
  }
  static void Hook(std::string_view name) {
    // The name is tested first so that another failpoint cannot use up the single shot. The
    // exchange lets exactly one caller through even if reads run on several threads.
    if (name == "driveadapter.upload.chunk_read" && !Fired().exchange(true) && Change()) Change()();
  }
};

// The request's length is the validated size: a file that is no longer
// that version, when opened or while it is read, must not give the store
// the head of another file or bytes of two versions.
TEST_F(DriveAdapterTest, AFileThatIsNoLongerTheValidatedVersionWritesNothing) {
  // The two contents have the same length, so a rewrite in place leaves the size as it was and has
  // to be noticed by something other than the length.
  const std::string big(256 * 1024, 'o');
  const std::string other(256 * 1024, 'n');
  const std::string path = root_ + "/docs/big.bin";
  // Puts a different file under the name. A reader that has the old one open keeps reading the old
  // bytes, whereas a write in place changes the file under the reader.
  auto replace_by_rename = [&](const std::string& content) {
    std::ofstream(path + ".tmp", std::ios::binary) << content;
    fs::rename(path + ".tmp", path);
  };
  // A change made before the upload shows when the file is opened, by its size: the longer file
  // has 262148 bytes against the validated 262144. A change made during the upload has to be found
  // while or after reading. The last case is the one that succeeds, since the opened file was
  // neither written nor cut.
  struct Case {
    std::string name;
    std::function<void()> before;  // after the validation, before the upload
    std::function<void()> during;  // after the first chunk is read
    std::string want;              // what the store holds after the call; "" nothing
  } cases[] = {
      {"replaced by a longer file", [&] { replace_by_rename(big + "tail"); }, nullptr, ""},
      {"replaced by a shorter file", [&] { replace_by_rename("short"); }, nullptr, ""},
      {"rewritten in place, same size", nullptr, [&] { std::ofstream(path, std::ios::binary) << other; }, ""},
      {"grown in place", nullptr, [&] { std::ofstream(path, std::ios::binary | std::ios::app) << "more"; }, ""},
      {"truncated in place", nullptr, [&] { fs::resize_file(path, 1024); }, ""},
      // The opened file is the validated version, read whole.
      {"replaced by rename while read", nullptr, [&] { replace_by_rename(other); }, big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the file, which the case before has replaced, rewritten or cut.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << big;
    // The index comes from the element's address, which works because the loop takes references
    // into a plain array. With a key for each case, "nothing stored" cannot be blurred by an
    // earlier success.
    const std::string key = "docs/big-" + std::to_string(&c - cases) + ".bin";
    // The validated size is fixed here, before the change is made, just as an intent keeps the
    // size it was validated with.
    auto spec = FileSpec(key, "docs/big.bin", static_cast<int64_t>(big.size()));
    if (c.before) c.before();
    // Needs a value because the call happens in an inner scope. If the upload did not run, this
    // error would fail the checks below.
    base::Result<syncer::UploadResult> r = base::NewError("not run");
    {
      // The scope ends the hook before the next case rewrites the file.
      ChangeAfterFirstRead change(c.during);
      r = uploader_.Upload(base::Context::Background(), spec);
    }
    auto stored = svc_->Current(kBucket, key);
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(base::Is(r.error(), syncer::ErrUploadLocalChanged)) << r.error().text();
      // An error is not enough: a truncated or mixed object must not have been stored on the way
      // to it.
      EXPECT_FALSE(stored.has_value()) << stored->Data.size() << " bytes stored";
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->Data, c.want);
    EXPECT_EQ(r->Size, static_cast<int64_t>(c.want.size()));
  }
}

// Every refused path has to stop before a Put, whether the fault is a link, the kind of the file
// or its place relative to the root.
TEST_F(DriveAdapterTest, UnsafeLocalPathsWriteNothing) {
  fs::create_directory(root_ + "/fifo_dir");
  // Opening a pipe for reading normally waits for a writer. None comes here, so an upload that
  // simply opened the path would hang instead of being refused.
  ASSERT_EQ(mkfifo((root_ + "/fifo_dir/pipe").c_str(), 0600), 0);
  struct Case {
    std::string name, local, root;
  } cases[] = {
      {"link as last component", root_ + "/docs/a_link.txt", root_},
      {"link in an inner component", root_ + "/docs_link/a.txt", root_},
      {"a directory", root_ + "/docs/sub", root_},
      {"a fifo", root_ + "/fifo_dir/pipe", root_},
      {"outside the root", base_ + "/outside/secret", root_},
      {"climbing out", root_ + "/../outside/secret", root_},
      {"the root itself", root_, root_},
      {"no root, a link", root_ + "/docs/a_link.txt", ""},
      {"no root, a directory", root_ + "/docs", ""},
  };
  // In "climbing out" the path begins with the root's text and still leaves it through "..", so
  // comparing prefixes is not enough. The two cases with an empty root show that links and
  // directories are refused even when there is no root to compare with.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = FileSpec("docs/x.txt", "unused", 5);
    spec.LocalPath = c.local;
    spec.LocalRoot = c.root;
    auto r = uploader_.Upload(base::Context::Background(), spec);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), syncer::ErrUploadLocalPathUnsafe) << r.error().text();
  }
  // Counted over all the cases together, as they share the fixture's service.
  EXPECT_EQ(svc_->CountCalls("put"), 0);
  // The guard runs first: a create guard's Head precedes the refusal.
  auto spec = FileSpec("docs/x.txt", "docs/a_link.txt", 5);
  spec.TargetMustNotExist = true;
  EXPECT_EQ(uploader_.Upload(base::Context::Background(), spec).error(), syncer::ErrUploadLocalPathUnsafe);
  // Exactly one because the specs of the loop have no guard and so made no Head.
  EXPECT_EQ(svc_->CountCalls("head"), 1);
  EXPECT_EQ(svc_->CountCalls("put"), 0);
  // A missing file is an open failure, not a refusal.
  auto missing = uploader_.Upload(base::Context::Background(), FileSpec("docs/m.txt", "docs/missing.txt", 1));
  ASSERT_FALSE(missing.ok());
  // The file may simply have been removed, so the caller gets the failed open and not the verdict
  // on the path.
  EXPECT_THAT(missing.error().text(), HasSubstr("driveadapter: open local file: "));
  // A path below the root through plain directories is written.
  auto deep = uploader_.Upload(base::Context::Background(), FileSpec("docs/sub/deep.txt", "docs/sub/deep.txt", 4));
  // The counterpart of the refusals: two directory levels below the root, with a size of 4 that
  // matches "deep".
  ASSERT_TRUE(deep.ok()) << deep.error().text();
  EXPECT_EQ(svc_->Current(kBucket, "docs/sub/deep.txt")->Data, "deep");
}

// Separates two things the caller treats differently: a volume that cannot be served yet, and a
// service that answered with a failure. The second part checks that a failure gets its code
// without losing the original error.
TEST_F(DriveAdapterTest, NotReadyAndRemoteFailureCodes) {
  // Unknown volume, then a facade with resolvers but no service.
  DriveUploader unknown(drive_, 7, nullptr);
  EXPECT_EQ(unknown.Upload(base::Context::Background(), FileSpec("a", "docs/a.txt", 5)).error(),
            syncer::ErrUploaderNotReady);
  auto half = driveapi::New();
  // The bucket is known here, so the call gets past the name look-up and fails only because no
  // service is bound.
  half->BindVolumeNameResolver(std::make_shared<Names>());
  DriveUploader unbound(half, kVolume, nullptr);
  auto guarded = FileSpec("a", "docs/a.txt", 5);
  guarded.BaseEtag = "e";
  // The first request differs between the two specs: the plain one starts with a Put, the guarded
  // one with a Head. Both have to translate the unbound facade in the same way.
  for (const auto& spec : {FileSpec("a", "docs/a.txt", 5), guarded}) {
    EXPECT_EQ(unbound.Upload(base::Context::Background(), spec).error(), syncer::ErrUploaderNotReady);
  }
  EXPECT_EQ(unbound.RecoverUploadReceipt(base::Context::Background(), guarded, "v1").error(),
            syncer::ErrUploaderNotReady);

  // Status and class are each enough by themselves. A 403 with class "capacity" is a full store
  // while a 403 "AccessDenied" stays uncoded, and a backend error can carry a class even under
  // status 200.
  struct Case {
    std::string name;
    base::Error remote;
    std::string code;  // "" : passed on uncoded
  } cases[] = {
      {"head time-out", transport::NewHeadTimeoutError(std::chrono::seconds(60)), "request_timeout"},
      {"507", apiclient::MakeS3Error({.HTTPStatus = 507, .Code = "InsufficientStorage"}), "cloud_storage_full"},
      {"capacity class", apiclient::MakeS3Error({.HTTPStatus = 403, .Class = "capacity"}), "cloud_storage_full"},
      {"503", apiclient::MakeS3Error({.HTTPStatus = 503, .Code = "SlowDown"}), "network_unavailable"},
      {"rate limit class", apiclient::MakeS3Error({.HTTPStatus = 429, .Class = "rate_limit"}), "network_unavailable"},
      {"backend capacity", apiclient::MakeError({.Code = 1, .HTTPStatus = 200, .Class = "capacity"}),
       "cloud_storage_full"},
      {"backend transient", apiclient::MakeError({.Code = 1, .HTTPStatus = 502, .Class = "transient_upstream"}),
       "network_unavailable"},
      {"other", apiclient::MakeS3Error({.HTTPStatus = 403, .Code = "AccessDenied"}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the Put fails. The upload has no guard, so that is also its first request.
    svc_->SetHook([&](const std::string& op, const std::string&) { return op == "put" ? c.remote : base::Error(); });
    auto r = uploader_.Upload(base::Context::Background(), FileSpec("docs/a.txt", "docs/a.txt", 5));
    ASSERT_FALSE(r.ok());
    // Three properties of the coded error: the cause can still be found in it, its text is
    // unchanged, and the code is read through the typed error. For an uncoded one the cast gives
    // null, which counts as "".
    EXPECT_TRUE(base::Is(r.error(), c.remote));
    EXPECT_EQ(r.error().text(), c.remote.text());
    const auto* coded = base::As<syncerror::Error>(r.error());
    EXPECT_EQ(coded ? coded->Code() : "", c.code);
  }
  // No error in has to mean no error out; a code wrapped around nothing would turn success into
  // failure.
  EXPECT_FALSE(ClassifyRemoteSyncError({}));
}

// The probe has three outcomes that must stay apart: an ETag, a definite "none", and an error when
// the question could not be answered.
TEST_F(DriveAdapterTest, ObjectProbeAnswersTheStoredEtagOrNone) {
  auto probe = NewObjectProbe(drive_, kVolume);
  auto none = probe(base::Context::Background(), "docs/a.txt");
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_FALSE(none->has_value());

  auto written = uploader_.Upload(base::Context::Background(), FileSpec("docs/a.txt", "docs/a.txt", 5));
  ASSERT_TRUE(written.ok()) << written.error().text();
  auto held = probe(base::Context::Background(), "docs/a.txt");
  ASSERT_TRUE(held.ok()) << held.error().text();
  ASSERT_TRUE(held->has_value());
  // Trimmed on both sides, since only the value counts here and not whether it came with quotes.
  EXPECT_EQ(NormalizeEtag(**held), NormalizeEtag(written->Hash));

  // A folder marker is answered by its version: markers all share one ETag.
  auto marker = uploader_.Upload(base::Context::Background(),
                                 {.Op = "upsert", .Kind = "directory", .LogicalPath = "docs/box/", .ClientOpID = "op-d"});
  ASSERT_TRUE(marker.ok()) << marker.error().text();
  ASSERT_FALSE(marker->ZorbVersionID.empty());
  auto folder = probe(base::Context::Background(), "docs/box/");
  ASSERT_TRUE(folder.ok()) << folder.error().text();
  // The fallback text makes a missing answer show up as a failed comparison instead of reading an
  // empty optional.
  EXPECT_EQ(folder->value_or("none"), marker->ZorbVersionID);

  // A failed look-up is no answer: neither "none" nor an etag.
  const base::Error refused = apiclient::MakeS3Error({.HTTPStatus = 503, .Code = "SlowDown"});
  // Fails the look-up for a path that does hold a file. Reported as "none", it would make an
  // existing object look absent.
  svc_->SetHook([&](const std::string& op, const std::string&) { return op == "head" ? refused : base::Error(); });
  auto failed = probe(base::Context::Background(), "docs/a.txt");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(base::Is(failed.error(), refused));

  auto half = driveapi::New();
  half->BindVolumeNameResolver(std::make_shared<Names>());
  // The name resolves but no service is bound; the check below it has a service but no bucket.
  // Both give the downloader's not-ready error, not the uploader's.
  EXPECT_EQ(NewObjectProbe(half, kVolume)(base::Context::Background(), "docs/a.txt").error(),
            applier::ErrDownloaderNotReady);
  EXPECT_EQ(NewObjectProbe(drive_, 7)(base::Context::Background(), "docs/a.txt").error(),
            applier::ErrDownloaderNotReady);
}

// Recovery is given a version id from an earlier write and has to decide from the object now at
// the path whether that write was this intent's. The id is handed back as given, while size and
// ETag come from the object.
TEST_F(DriveAdapterTest, ReceiptRecovery) {
  auto spec = FileSpec("docs/a.txt", "docs/a.txt", 5);
  struct Case {
    std::string name;
    std::map<std::string, std::string> meta;  // nullopt-like: empty map with absent object below
    bool present;
    // The blank override shows that an ETag is trimmed before it is tested for being empty: two
    // spaces count as none.
    std::string etag_override;  // "-": keep
    std::string op_id;
    base::Error want;
    // With the flag set, an object with op id "op-0" and author "device-dev-1" is accepted for
    // intent "op-1". Without it, or with author "device-dev-2", the same look-up is a conflict.
    bool may_have_landed = false;  // an earlier attempt of the path may have written unrecorded
  } cases[] = {
      {"own write, key in another case", {{"Client-Op-Id", "op-1"}}, true, "-", "op-1", {}},
      {"own write, empty etag", {{"client-op-id", "op-1"}}, true, "  ", "op-1", syncer::ErrUploadReceiptMissingETag},
      {"another writer's object", {{"client-op-id", "op-2"}}, true, "-", "op-1", syncer::ErrUploadVersionConflict},
      {"no op id stored", {}, true, "-", "op-1", syncer::ErrUploadVersionConflict},
      {"object gone", {}, false, "-", "op-1", syncer::ErrUploadVersionConflict},
      {"intent without op id", {{"client-op-id", ""}}, true, "-", "", syncer::ErrUploadReceiptMissingETag},
      {"this device's earlier write under another op id, which may have landed",
       {{"client-op-id", "op-0"}, {"author", "device-dev-1"}}, true, "-", "op-1", {}, true},
      {"this device's earlier write under another op id, none expected",
       {{"client-op-id", "op-0"}, {"author", "device-dev-1"}}, true, "-", "op-1", syncer::ErrUploadVersionConflict},
      {"another device's write under another op id, which may have landed",
       {{"client-op-id", "op-0"}, {"author", "device-dev-2"}}, true, "-", "op-1", syncer::ErrUploadVersionConflict,
       true},
  };
  // The case without an op id stores an empty one as well. The two texts are equal, yet the
  // receipt is refused, because two missing ids do not prove a common origin.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_ = std::make_shared<FakeObjectService>();
    svc_->AddBucket(kBucket);
    drive_ = driveapi::New();
    drive_->BindVolumeNameResolver(std::make_shared<Names>());
    drive_->Bind(svc_);
    // The id that makes "device-dev-1" this device and "device-dev-2" another one.
    DriveUploader up(drive_, kVolume, nullptr, "dev-1");
    std::string etag;
    if (c.present) {
      etag = svc_->Write(kBucket, "docs/a.txt", "alpha", c.meta).ETag;
      // Applied after the write because the service gives the object its own ETag first.
      if (c.etag_override != "-") svc_->SetETag(kBucket, "docs/a.txt", c.etag_override);
    }
    auto s = spec;
    s.ClientOpID = c.op_id;
    s.MayHaveLanded = c.may_have_landed;
    auto r = up.RecoverUploadReceipt(base::Context::Background(), s, "v-stored");
    if (c.want) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(base::Is(r.error(), c.want)) << r.error().text();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, (syncer::UploadResult{.ZorbVersionID = "v-stored", .Size = 5, .Hash = etag}));
    // Recovery only looks; it must not write the content again.
    EXPECT_EQ(svc_->CountCalls("put"), 0);
  }
}

// A folder's write is its marker, which the look-up finds under the
// folder's key.
TEST_F(DriveAdapterTest, ReceiptRecoveryOfAFolderLooksAtItsMarker) {
  DriveUploader up(drive_, kVolume, nullptr);
  // The path has no trailing slash, but the marker is stored as "docs/d/", so the look-up has to
  // add it. Without that, the second call would find nothing either.
  auto spec = FileSpec("docs/d", "docs/d", 0);
  spec.Kind = "directory";
  spec.ClientOpID = "op-1";
  // Asked before the marker exists: a version id alone is no proof that the folder was written.
  auto none = up.RecoverUploadReceipt(base::Context::Background(), spec, "v-stored");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(base::Is(none.error(), syncer::ErrUploadVersionConflict)) << none.error().text();
  const std::string etag = svc_->Write(kBucket, "docs/d/", "", {{"client-op-id", "op-1"}}).ETag;
  auto r = up.RecoverUploadReceipt(base::Context::Background(), spec, "v-stored");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, (syncer::UploadResult{.ZorbVersionID = "v-stored", .Size = 0, .Hash = etag}));
}

// Follows a fetch from the opened body to the errors. Only a missing object becomes the not-found
// error; other failures keep their meaning and name bucket, key and version.
TEST_F(DriveAdapterTest, FetchOpensBodiesAndMapsMissingObjects) {
  auto v = svc_->Write(kBucket, "docs/a.txt", "remote bytes");
  DriveFetcher fetcher(drive_, kVolume, metrics_);
  auto r = fetcher.Fetch(base::Context::Background(), {.VolumeID = "42", .LogicalPath = "docs/a.txt"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Size, 12);
  EXPECT_EQ(r->ETag, v.ETag);
  EXPECT_EQ(r->VersionID, v.VersionID);
  // The limit is well above the 12 bytes stored, so surplus data would show.
  auto all = base::ReadUpTo(*r->Body, 100);
  EXPECT_EQ(all.data, "remote bytes");
  // Closed twice on purpose: the second call has to be harmless, since more than one owner may
  // close the shared body.
  r->Body->Close();
  r->Body->Close();

  auto gone = fetcher.Fetch(base::Context::Background(), {.VolumeID = "42", .LogicalPath = "docs/none"});
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(base::Is(gone.error(), applier::ErrObjectNotFound));
  EXPECT_THAT(gone.error().text(), HasSubstr("drive fetch bucket=\"team\" key=\"docs/none\": "));

  // Also a 404, but for the bucket. The status alone therefore must not decide, or a missing
  // bucket would make each of its files look deleted.
  svc_->SetHook([](const std::string& op, const std::string&) {
    return op == "get" ? apiclient::MakeS3Error({.HTTPStatus = 404, .Code = "NoSuchBucket"}) : base::Error();
  });
  auto other = fetcher.Fetch(base::Context::Background(),
                             {.VolumeID = "42", .LogicalPath = "docs/a.txt", .ZorbVersionID = "v9"});
  ASSERT_FALSE(other.ok());
  EXPECT_FALSE(base::Is(other.error(), applier::ErrObjectNotFound));
  EXPECT_THAT(other.error().text(), HasSubstr("version=\"v9\": s3: 404 NoSuchBucket"));

  DriveFetcher unknown(drive_, 7, nullptr);
  // The empty spec shows that readiness is settled before the spec matters.
  EXPECT_EQ(unknown.Fetch(base::Context::Background(), {}).error(), applier::ErrFetcherNotReady);
  DriveFetcher unbound(driveapi::New(), kVolume, nullptr);
  EXPECT_EQ(unbound.Fetch(base::Context::Background(), {}).error(), applier::ErrFetcherNotReady);
}

// A body whose Read blocks until the request's context ends, and which
// records a Close that came while a Read was still running.
class BlockingBody final : public base::Body {
 public:
  // The flags belong to the service below, which has to outlive the body. The body keeps its own
  // context because the read goes on after the Get has returned.
  BlockingBody(base::Context ctx, std::atomic<bool>* reading, std::atomic<bool>* overlapped)
      : ctx_(std::move(ctx)), reading_(reading), overlapped_(overlapped) {}
  base::IOResult Read(char*, size_t) override {
    // Set before the wait begins, so the test can tell that the reader has entered the read.
    reading_->store(true);
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The condition is never true and nobody signals the variable, so the end of the context is
    // the only way out.
    base::WaitUntil(ctx_, cv, lock, [] { return false; });
    // Cleared before returning, so a Close that comes after the read has ended is not taken for an
    // overlap.
    reading_->store(false);
    return {0, ctx_.Err()};
  }
  base::Error Close() override {
    // Records the overlap instead of failing here, as the test looks at it once both threads are
    // done.
    if (reading_->load()) overlapped_->store(true);
    return {};
  }

 private:
  base::Context ctx_;
  std::atomic<bool>* reading_;
  std::atomic<bool>* overlapped_;
};

// Serves nothing but Get. The other requests give an error, so a fetch that made one would be
// noticed.
class BlockingGets final : public driveapi::ObjectService {
 public:
  // Written by the thread that reads and looked at by the test's thread, hence atomic.
  std::atomic<bool> reading{false}, overlapped{false};
  base::Result<api::GetResponse> Get(const base::Context& ctx, const api::GetRequest&) override {
    api::GetResponse r;
    r.Body = std::make_unique<BlockingBody>(ctx, &reading, &overlapped);
    // Promises bytes that do not arrive, as a stalled connection would.
    r.ContentLength = 100;
    return r;
  }
  base::Result<api::ListResponse> List(const base::Context&, const api::ListRequest&) override { return Nope(); }
  base::Result<api::EffectiveTreePageResponse> ListEffectiveTreePage(const base::Context&,
                                                                     const api::EffectiveTreePageRequest&) override {
    return Nope();
  }
  base::Result<api::HeadResponse> Head(const base::Context&, const api::HeadRequest&) override { return Nope(); }
  base::Result<api::PutResponse> Put(const base::Context&, const api::PutRequest&) override { return Nope(); }
  base::Result<api::RenameResponse> Rename(const base::Context&, const api::RenameRequest&) override { return Nope(); }
  base::Result<api::DeleteResponse> Delete(const base::Context&, const api::DeleteRequest&) override { return Nope(); }

 private:
  static base::Error Nope() { return base::NewError("blocking: not scripted"); }
};

// The download chain closes a fetched body from another thread to end a
// Read blocked in it (as at shutdown). The read ends through the fetch's
// context, and the body underneath is closed only after it has returned:
// closing it under the reader would pull its connection away.
TEST_F(DriveAdapterTest, CloseFromAnotherThreadEndsABlockedReadBeforeClosingTheBody) {
  auto svc = std::make_shared<BlockingGets>();
  auto drive = driveapi::New();
  drive->BindVolumeNameResolver(std::make_shared<Names>());
  drive->Bind(svc);
  DriveFetcher fetcher(drive, kVolume, nullptr);
  auto r = fetcher.Fetch(base::Context::Background(), {.VolumeID = "42", .LogicalPath = "docs/a.txt"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Shares ownership with the result, so the same body serves the reading and the closing thread.
  std::shared_ptr<applier::FetchBody> body = r->Body;
  // Written by the reader and looked at only after join, so it needs no lock.
  base::IOResult got;
  std::thread reader([&] {
    char buf[16];
    got = body->Read(buf, sizeof buf);
  });
  while (!svc->reading.load()) std::this_thread::yield();  // the Read is blocked
  // Has to end the context first and then wait for the reader to leave. Waiting first would hang,
  // since only the context ends this read; closing the inner body first would set the overlap
  // flag.
  body->Close();
  reader.join();
  EXPECT_TRUE(base::Is(got.err, base::Canceled)) << got.err.text();
  EXPECT_FALSE(svc->overlapped.load());
  char buf[4];
  // After the close, a read reports the closed body and no longer the cancellation that ended the
  // earlier one.
  EXPECT_TRUE(base::Is(body->Read(buf, sizeof buf).err, base::ErrClosed));
}

// Pages scripted by (prefix or "tree", cursor).
class ScriptedPages final : public driveapi::ObjectService {
 public:
  struct Page {
    std::vector<api::ObjectEntry> entries;
    std::string next;
    bool more = false;
  };
  // Breadth-first listings are found by prefix and cursor, flat ones by the word "tree" and the
  // cursor, so one script can hold both kinds.
  std::map<std::pair<std::string, std::string>, Page> pages;
  // Keeps the order of the requests as well as their number, which is how the tests see the path a
  // lister took.
  std::vector<std::string> asked;

  base::Result<api::ListResponse> List(const base::Context&, const api::ListRequest& req) override {
    asked.push_back("list " + req.Prefix + "|" + req.Cursor);
    auto it = pages.find({req.Prefix, req.Cursor});
    // A prefix that was not scripted is an empty directory, not an error.
    if (it == pages.end()) return api::ListResponse{};
    return api::ListResponse{.Entries = it->second.entries, .NextCursor = it->second.next, .HasMore = it->second.more};
  }
  base::Result<api::EffectiveTreePageResponse> ListEffectiveTreePage(
      const base::Context&, const api::EffectiveTreePageRequest& req) override {
    // An empty cursor leaves two spaces in the text, which is why the expected string is "tree
    // limit=500".
    asked.push_back("tree " + req.Cursor + " limit=" + std::to_string(req.Limit));
    auto it = pages.find({"tree", req.Cursor});
    // A flat page that was not scripted plays a service without flat listing. Leaving the page out
    // is how a test asks for the refusal.
    if (it == pages.end()) return driveapi::ErrFlatTreeListUnsupported;
    return api::EffectiveTreePageResponse{
        .Entries = it->second.entries, .NextCursor = it->second.next, .HasMore = it->second.more};
  }
  base::Result<api::HeadResponse> Head(const base::Context&, const api::HeadRequest&) override { return Nope(); }
  base::Result<api::GetResponse> Get(const base::Context&, const api::GetRequest&) override { return Nope(); }
  base::Result<api::PutResponse> Put(const base::Context&, const api::PutRequest&) override { return Nope(); }
  base::Result<api::RenameResponse> Rename(const base::Context&, const api::RenameRequest&) override { return Nope(); }
  base::Result<api::DeleteResponse> Delete(const base::Context&, const api::DeleteRequest&) override { return Nope(); }

 private:
  static base::Error Nope() { return base::NewError("scripted: not scripted"); }
};

// The fixed size and ETag make a plausible entry; the listing tests look at kinds and paths.
api::ObjectEntry File(std::string key) { return {.Key = std::move(key), .Type = "file", .Size = 3, .ETag = "\"e\""}; }
api::ObjectEntry Dir(std::string key) { return {.Key = std::move(key), .Type = "dir"}; }

// Puts the kind in front, so a file and a folder of the same name cannot be mixed up in a
// comparison.
std::vector<std::string> Paths(const syncer::ListEffectiveTreeResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.Entries) out.push_back(e.Kind + ":" + e.LogicalPath);
  return out;
}

// A directory's own marker shows only in the listing of its prefix, after
// the parent listed it without: the walk keeps one entry that carries it.
TEST(DriveTreeListers, BreadthFirstWalksEveryDirectoryAndSkipsUnsafeKeys) {
  auto pages = std::make_shared<ScriptedPages>();
  // The keys "." and "./" stand for the listed directory itself and are dropped without a log
  // line. The cursor "c1" makes the root take two pages.
  pages->pages[{"", ""}] = {{File("."), Dir("./"), Dir("a/"), File("top.txt")}, "c1", true};
  // None of these keys may become a path: one climbs out of the tree, one has a dot component, one
  // is a bare slash. The names "escape" and "x" must not appear in the result.
  pages->pages[{"", "c1"}] = {{File("../escape"), File("x/./y"), Dir("/")}, "", false};
  // The same key the root page listed without a marker, now with the flag and a time that can be
  // recognised in the merged entry.
  api::ObjectEntry marker = Dir("a/");
  marker.DirectoryMarker = true;
  marker.ModifiedAtMs = 7;
  // The marker comes last in its own listing, after the children, so the walk has to go back to an
  // entry it has already put out.
  pages->pages[{"a/", ""}] = {{File("a/in.txt"), Dir("a/b/"), marker}, "", false};
  pages->pages[{"a/b/", ""}] = {{File("a/b/c.txt")}, "", false};
  auto drive = driveapi::New();
  drive->BindVolumeNameResolver(std::make_shared<Names>());
  drive->Bind(pages);
  ScopedLogs logs;
  DriveTreeLister lister(drive, kVolume, nullptr);
  auto r = lister.ListEffectiveTree(base::Context::Background(), {.VolumeID = "42"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Breadth-first order: both root pages, then the children of "a", then those of "a/b".
  // "directory:a" occurs once although two listings returned it.
  EXPECT_EQ(Paths(*r), (std::vector<std::string>{"directory:a", "file:top.txt", "file:a/in.txt", "directory:a/b",
                                                 "file:a/b/c.txt"}));
  // The first entry was made from the root page and filled in later from the marker. "a/b" had no
  // marker in its own listing, so its flag stays false.
  EXPECT_TRUE(r->Entries[0].DirectoryMarker);
  EXPECT_EQ(r->Entries[0].ModifiedAtMs, 7);
  EXPECT_FALSE(r->Entries[3].DirectoryMarker);
  EXPECT_FALSE(r->HasMore);
  // One request for each page, and each directory is listed once. The marker "a/" found inside
  // "a/" must not lead to a second listing.
  EXPECT_EQ(pages->asked, (std::vector<std::string>{"list |", "list |c1", "list a/|", "list a/b/|"}));
  const std::string text = logs.Text();
  // The key is quoted in the message and the log output escapes those quotes, hence the
  // backslashes in the expected text.
  EXPECT_THAT(text, HasSubstr("[wiring] tree list volume=42 ignored unsafe entry key=\\\"../escape\\\""));
  EXPECT_THAT(text, HasSubstr("ignored unsafe entry key=\\\"x/./y\\\""));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("key=\\\".\\\"")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("key=\\\"./\\\"")));
}

// A page that claims to have more but gives no new cursor would make the lister ask for the same
// page for ever, so it has to end in an error.
TEST(DriveTreeListers, RepeatedOrEmptyContinuationCursorsAreErrors) {
  for (bool flat : {true, false}) {
    for (const std::string next : {"", "same"}) {
      SCOPED_TRACE(std::string(flat ? "flat" : "bfs") + " next=" + next);
      auto pages = std::make_shared<ScriptedPages>();
      const std::string start = flat ? "same" : "";
      // The last value says that more pages follow. The flat call asks with "same" and gets "" or
      // "same" back. The breadth-first walk starts with the cursor "", so for it an empty cursor
      // and a repeated one are the same text.
      pages->pages[{flat ? "tree" : "", start}] = {{File("f")}, next.empty() ? "" : (flat ? "same" : ""), true};
      if (!flat && !next.empty()) pages->pages[{"", ""}].next = "";  // equal to the page's cursor ""
      auto drive = driveapi::New();
      drive->BindVolumeNameResolver(std::make_shared<Names>());
      drive->Bind(pages);
      base::Result<syncer::ListEffectiveTreeResult> r = base::NewError("unset");
      if (flat) {
        r = FlatDriveTreeLister(drive, kVolume, nullptr)
                .ListEffectiveTree(base::Context::Background(), {.VolumeID = "42", .Cursor = start});
      } else {
        r = DriveTreeLister(drive, kVolume, nullptr).ListEffectiveTree(base::Context::Background(), {.VolumeID = "42"});
      }
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().text(), HasSubstr("returned invalid continuation cursor"));
    }
  }
}

// The first request shows which lister was chosen. A cursor comes from flat paging, so it selects
// flat even with the switch off. For the same reason a refusal with a cursor is an error: a
// breadth-first walk would begin again at the root instead of going on from there.
TEST(DriveTreeListers, AdaptiveModes) {
  struct Case {
    std::string name;
    syncer::TreeListMode mode;
    bool flat_enabled;
    std::string cursor;
    bool flat_supported;
    std::string first_call;  // the first request the service sees
    bool want_ok;
  } cases[] = {
      {"auto, switch off, no cursor", syncer::TreeListMode::kAdaptive, false, "", true, "list |", true},
      {"auto, switch on", syncer::TreeListMode::kAdaptive, true, "", true, "tree  limit=500", true},
      {"auto, cursor, switch off", syncer::TreeListMode::kAdaptive, false, "k", true, "tree k limit=500", true},
      {"bfs even when switched on", syncer::TreeListMode::kBFS, true, "", true, "list |", true},
      {"flat", syncer::TreeListMode::kFlat, false, "", true, "tree  limit=500", true},
      {"flat refused, no cursor: falls back", syncer::TreeListMode::kFlat, false, "", false, "tree  limit=500", true},
      {"flat refused with a cursor: error", syncer::TreeListMode::kFlat, false, "k", false, "tree k limit=500",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pages = std::make_shared<ScriptedPages>();
    // Without these pages the service answers that flat listing is not supported.
    if (c.flat_supported) {
      pages->pages[{"tree", ""}] = {{File("f")}, "", false};
      pages->pages[{"tree", "k"}] = {{File("g")}, "", false};
    }
    // Present in every case, so the fallback has something to list.
    pages->pages[{"", ""}] = {{File("f")}, "", false};
    auto drive = driveapi::New();
    drive->BindVolumeNameResolver(std::make_shared<Names>());
    drive->Bind(pages);
    auto policy = runtimepolicy::NewStore();
    auto p = policy->Get();
    // The switch takes effect only once the changed policy is put back with Set.
    p.ProxyRequestConfig.FlatTreeListEnabled = c.flat_enabled;
    policy->Set(p);
    AdaptiveDriveTreeLister lister(drive, kVolume, policy, nullptr);
    auto r = lister.ListEffectiveTree(base::Context::Background(),
                                      {.VolumeID = "42", .Cursor = c.cursor, .Mode = c.mode});
    ASSERT_FALSE(pages->asked.empty());
    EXPECT_EQ(pages->asked.front(), c.first_call);
    EXPECT_EQ(r.ok(), c.want_ok);
    if (!c.want_ok) {
      // The facade's own error for the missing feature has to arrive as the syncer's.
      EXPECT_EQ(r.error(), syncer::ErrFlatTreeListUnsupported);
    }
    // The first request was flat and the last one is a plain listing: the fallback took place
    // within the same call, and the caller sees only success.
    if (c.name.starts_with("flat refused, no cursor")) {
      EXPECT_EQ(pages->asked.back(), "list |");
    }
  }
  auto unbound = driveapi::New();
  // Also built without a policy store: a missing one must not break the call before the not-ready
  // answer.
  AdaptiveDriveTreeLister lister(unbound, kVolume, nullptr, nullptr);
  EXPECT_EQ(lister.ListEffectiveTree(base::Context::Background(), {}).error(), syncer::ErrTreeListerNotReady);
  auto half = driveapi::New();
  half->BindVolumeNameResolver(std::make_shared<Names>());
  // Both listers have to translate an unbound service themselves, and the flat one must not take
  // it for a refusal and fall back.
  for (auto mode : {syncer::TreeListMode::kBFS, syncer::TreeListMode::kFlat}) {
    EXPECT_EQ(AdaptiveDriveTreeLister(half, kVolume, nullptr, nullptr)
                  .ListEffectiveTree(base::Context::Background(), {.Mode = mode})
                  .error(),
              syncer::ErrTreeListerNotReady);
  }
}

}  // namespace
}  // namespace orveldrive::wiring
