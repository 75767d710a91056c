/*
 * Runs ProxyDownloader against an in-memory fetcher first and against HTTP bodies from a loopback
 * server after that. Each fixture owns a temporary root, names a download directory beneath it and
 * hands both to the downloader. A test scripts what the fetcher delivers, downloads, then compares
 * the result with the bytes on disk, the names left in the directory and the counts of opened and
 * closed bodies. A finished download leaves a file the downloader keeps track of until
 * ReleaseTemp, and the sweep test depends on that state.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "base/io.h"
#include "orvel-drive/client/core/applier/download.h"
#include "testing/fake_objects/fake_objects.h"
#include "testing/loopback_http/server.h"

namespace orveldrive::applier {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake_objects::MemoryObject;

constexpr auto kLong = 60s;  // generous bound of every wait

// A file that cannot be opened reads as an empty string, so an equal empty result does not prove
// that the file exists.
std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TempRoot {
 public:
  TempRoot() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/orvel-dl-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempRoot() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The names in a directory; empty when it does not exist.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) {
    out.insert(it->path().filename().string());
  }
  return out;
}

// With the defaults nothing is announced for the object, and a body of any length passes: the HTTP
// test fetches 3000000 bytes with expect_size 0.
DownloadSpec Spec(const std::string& path, int64_t expect_size = 0, std::string expect_hash = "") {
  DownloadSpec s;
  s.VolumeID = "7";
  s.LogicalPath = path;
  s.ZorbVersionID = "v1";
  s.ExpectSize = expect_size;
  s.ExpectHash = std::move(expect_hash);
  return s;
}

class ProxyDownloaderTest : public ::testing::Test {
 protected:
  ProxyDownloaderTest()
      : tmp_dir_(root_.path() + "/vol/.orvel-drive/tmp/downloads"),
        fetcher_(std::make_shared<fake_objects::MemoryFetcher>()),
        dl_(std::make_shared<ProxyDownloader>(fetcher_, tmp_dir_, root_.path())) {}

  // The order of these members matters: tmp_dir_ is built from root_ and dl_ from both, and the
  // root is removed only after the downloader is gone. The download directory is only named here,
  // not created.
  TempRoot root_;
  std::string tmp_dir_;
  std::shared_ptr<fake_objects::MemoryFetcher> fetcher_;
  std::shared_ptr<ProxyDownloader> dl_;
};

TEST_F(ProxyDownloaderTest, LengthsAndHashesOfTheTransfer) {
  struct Case {
    std::string name;
    MemoryObject obj;
    int64_t expect_size;
    std::string expect_hash;
    std::string error;  // empty: success
  };
  const std::string twelve = "hello world!";
  // The second value of an object is the length the storage announces, and -1 announces none. The
  // copied bytes are checked against that length, not against expect_size: the first case expects
  // 10 and succeeds with 12, while 11 bytes under an announced 12 fail although the bytes are
  // intact.
  const std::vector<Case> cases = {
      {"feed announced 10, storage 12, 12 arrive", {twelve}, 10, "", ""},
      {"storage announces 12, 11 arrive", {twelve.substr(0, 11), 12}, 12, "",
       "applier: downloaded size mismatch: volume=7 path=p version=v1 copied=11 content_length=12"},
      {"storage announces 12, 13 arrive", {twelve + "!", 12}, 0, "",
       "applier: downloaded size mismatch: volume=7 path=p version=v1 copied=13 content_length=12"},
      {"no content length: any count accepted", {twelve, -1, "e", "v", 5}, 3, "", ""},
      {"announced hash differs: a warning only", {twelve}, 12, std::string(64, 'a'), ""},
      {"empty object", {""}, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fetcher_->Put("p", c.obj);
    auto r = dl_->DownloadContext(base::Context::Background(), Spec("p", c.expect_size, c.expect_hash));
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
      // This holds only because each successful case before it removed its own file.
      EXPECT_TRUE(Names(tmp_dir_).empty()) << "a failed download left a file";
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    // Size and hash describe the bytes that arrived, so the case announcing 64 times the letter a
    // still reports the real hash of its content.
    EXPECT_EQ(r->Size, int64_t(c.obj.content.size()));
    EXPECT_EQ(r->Hash, base::Sha256Hex(c.obj.content));
    EXPECT_EQ(r->ETag, c.obj.etag);
    EXPECT_EQ(r->ZorbVersionID, c.obj.version);
    EXPECT_EQ(fs::path(r->TmpPath).parent_path().string(), tmp_dir_);
    // The sweeps choose files by this prefix; a name without it would never be collected.
    EXPECT_TRUE(fs::path(r->TmpPath).filename().string().starts_with("dl-"));
    EXPECT_EQ(ReadAll(r->TmpPath), c.obj.content);
    struct stat st {};
    ASSERT_EQ(::stat(r->TmpPath.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: only the owner may read or write
    // a download.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // As a consumer that took the file away would do, the test removes it first and releases the
    // path afterwards, so a release must cope with a path that no longer exists.
    fs::remove(r->TmpPath);
    dl_->ReleaseTemp(r->TmpPath);
  }
  EXPECT_EQ(fetcher_->Stats().opened, fetcher_->Stats().closed) << "every body is closed";
}

TEST_F(ProxyDownloaderTest, FetchFailuresAndRootHealth) {
  const base::Error boom = base::NewError("boom");
  fetcher_->Fail("gone", ErrObjectNotFound);
  fetcher_->Fail("broken", boom);
  auto r = dl_->Download(Spec("gone"));
  // Not found comes back as the bare sentinel, so callers can compare it directly; other fetch
  // errors are wrapped with the path, and base::Is still finds the cause.
  EXPECT_TRUE(!r.ok() && r.error() == ErrObjectNotFound);
  r = dl_->Download(Spec("broken"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "applier: fetch broken: boom");
  EXPECT_TRUE(base::Is(r.error(), boom));

  auto not_ready = std::make_shared<ProxyDownloader>(NewNotReadyFetcher(), tmp_dir_, root_.path());
  r = not_ready->Download(Spec("x"));
  EXPECT_TRUE(!r.ok() && r.error() == ErrDownloaderNotReady);

  // The fresh guard wins over the cached one.
  const base::Error gone = base::NewError("root gone");
  // An empty error means healthy. The two guards disagree on purpose: the download can fail only
  // if the fresh one is asked.
  dl_->WithRootHealthGuard([] { return base::Error(); });
  dl_->WithFreshRootHealthGuard([&] { return gone; });
  fetcher_->Put("p", {"x"});
  r = dl_->Download(Spec("p"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "applier: volume root unavailable: root gone");
  EXPECT_TRUE(base::Is(r.error(), ErrVolumeRootUnavailable));
  EXPECT_TRUE(base::Is(r.error(), gone));
  // The guard is asked before the storage, so an unavailable root costs no fetch.
  EXPECT_EQ(fetcher_->Fetches("p"), 0);
}

TEST_F(ProxyDownloaderTest, TemporaryDirectoryStaysBeneathTheSyncRoot) {
  // A link in the volume's state directory must not carry downloads outside.
  TempRoot outside;
  fs::create_directories(root_.path() + "/vol");
  // The link stands where the downloader would make its state directory. A plain recursive mkdir
  // would follow it and create tmp/downloads in the other root, which the last check would see.
  fs::create_directory_symlink(outside.path(), root_.path() + "/vol/.orvel-drive");
  fetcher_->Put("p", {"content"});
  auto r = dl_->Download(Spec("p"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text().starts_with("applier: mkdir tmp: ")) << r.error().text();
  EXPECT_TRUE(Names(outside.path()).empty());
}

TEST_F(ProxyDownloaderTest, ContextEndClosesAStalledBody) {
  fetcher_->Put("p", {"content", fake_objects::kAnnounceContent, "e", "v", SIZE_MAX, true});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // DownloadContext blocks this thread, so another one cancels. Waiting for the stall first makes
  // sure the cancel hits an open body and not a fetch that has yet to start.
  std::thread canceller([&, cancel = cancel] {
    ASSERT_TRUE(fetcher_->WaitStalled(1, kLong));
    cancel();
  });
  auto r = dl_->DownloadContext(ctx, Spec("p"));
  // The join comes before the first ASSERT, because an early return with a joinable thread would
  // terminate the process.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), base::Canceled);
  EXPECT_EQ(fetcher_->Stats().closed, 1);
  EXPECT_TRUE(Names(tmp_dir_).empty());
}

TEST_F(ProxyDownloaderTest, Sweeps) {
  // A directory with the prefix and a file without it surround the one stale file; a sweep may
  // take only files whose names start with dl-.
  fs::create_directories(tmp_dir_ + "/dl-subdir");
  std::ofstream(tmp_dir_ + "/dl-old") << "x";
  std::ofstream(tmp_dir_ + "/keep.txt") << "x";
  const std::set<std::string> kept = {"dl-subdir", "keep.txt"};

  // An unhealthy root skips the build-time sweep without spending it.
  bool healthy = false;
  // The guard captures healthy by reference, so setting it below changes the answer without
  // installing a new guard.
  dl_->WithRootHealthGuard([&] { return healthy ? base::Error() : base::NewError("unmounted"); });
  dl_->CleanupStaleTemps();
  EXPECT_TRUE(Names(tmp_dir_).count("dl-old"));
  healthy = true;
  fetcher_->Put("p", {"content"});
  auto tracked = dl_->Download(Spec("p"));  // the first download sweeps
  ASSERT_TRUE(tracked.ok()) << tracked.error().text();
  const std::string tracked_name = fs::path(tracked->TmpPath).filename().string();
  EXPECT_EQ(Names(tmp_dir_), (std::set<std::string>{"dl-subdir", "keep.txt", tracked_name}));

  // The stale sweep ran once; later leftovers wait for the inactive sweep.
  std::ofstream(tmp_dir_ + "/dl-later") << "x";
  dl_->CleanupStaleTemps();
  EXPECT_TRUE(Names(tmp_dir_).count("dl-later"));
  dl_->CleanupInactiveTemps();
  EXPECT_EQ(Names(tmp_dir_), (std::set<std::string>{"dl-subdir", "keep.txt", tracked_name}));

  // Released: the next inactive sweep takes it.
  auto second = dl_->Download(Spec("p"));
  ASSERT_TRUE(second.ok());
  // An empty path must be accepted and must not release anything else: the second download still
  // survives the next sweep.
  dl_->ReleaseTemp("");
  dl_->ReleaseTemp(tracked->TmpPath);
  dl_->CleanupInactiveTemps();
  EXPECT_FALSE(Names(tmp_dir_).count(tracked_name));
  EXPECT_TRUE(fs::exists(second->TmpPath));

  // Stopped: unreleased files go too.
  dl_->CleanupStoppedTemps();
  EXPECT_EQ(Names(tmp_dir_), kept);

  // A missing directory is a silent no-op for every sweep.
  fs::remove_all(root_.path() + "/vol");
  dl_->CleanupInactiveTemps();
  dl_->CleanupStoppedTemps();
  EXPECT_FALSE(fs::exists(tmp_dir_));
}

// Over HTTP from the loopback server.
class HttpDownloadTest : public ::testing::Test {
 protected:
  // The lambda reads server_, which is therefore declared first, built before the fetcher and
  // destroyed after it. The logical path becomes the URL path with its query, so a spec such as
  // bytes?n=0 picks the server's answer.
  HttpDownloadTest()
      : fetcher_(std::make_shared<fake_objects::HttpFetcher>(
            [this](const FetchSpec& s) { return server_.Url("/" + s.LogicalPath); })),
        tmp_dir_(root_.path() + "/vol/.orvel-drive/tmp/downloads"),
        dl_(std::make_shared<ProxyDownloader>(fetcher_, tmp_dir_, root_.path())) {}

  loopback_http::Server server_;
  std::shared_ptr<fake_objects::HttpFetcher> fetcher_;
  TempRoot root_;
  std::string tmp_dir_;
  std::shared_ptr<ProxyDownloader> dl_;
};

std::string Pattern(size_t n) {
  std::string s(n, 'a');
  // The letters repeat every 26 bytes, which no power of two is a multiple of. A lost block of
  // 65536 bytes shifts the rest by 65536 % 26 = 16 letters, so it shows in the content as well as
  // in the size.
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 26);
  return s;
}

TEST_F(HttpDownloadTest, BodiesWithAndWithoutLength) {
  struct Case {
    std::string path;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"bytes?n=3000000", Pattern(3000000)},
                                         {"bytes?n=0", ""},
                                         {"chunked", "onetwothree"},
                                         {"hello", "hello world"}}) {
    SCOPED_TRACE(c.path);
    auto r = dl_->Download(Spec(c.path));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->Size, int64_t(c.want.size()));
    EXPECT_EQ(r->Hash, base::Sha256Hex(c.want));
    EXPECT_EQ(ReadAll(r->TmpPath), c.want);
  }
  auto gone = dl_->Download(Spec("status?code=404"));
  EXPECT_TRUE(!gone.ok() && gone.error() == ErrObjectNotFound);
  auto failed = dl_->Download(Spec("status?code=503"));
  ASSERT_FALSE(failed.ok());
  // The path appears twice because the fetcher's own message already names it and the downloader
  // puts its prefix in front.
  EXPECT_EQ(failed.error().text(), "applier: fetch status?code=503: fetch status?code=503: status 503");
  EXPECT_EQ(fetcher_->Stats().opened, fetcher_->Stats().closed);
}

TEST_F(HttpDownloadTest, ContextEndDuringStallClosesTheBody) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // The stalled answer's headers are in once the body is open.
    for (auto until = std::chrono::steady_clock::now() + kLong;
         fetcher_->Stats().opened == 0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    cancel();
  });
  auto r = dl_->DownloadContext(ctx, Spec("stall"));
  canceller.join();
  // Called before the first ASSERT, so that an early return cannot skip it.
  server_.Release();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), base::Canceled);
  EXPECT_EQ(fetcher_->Stats().opened, 1);
  EXPECT_EQ(fetcher_->Stats().closed, 1);
  EXPECT_TRUE(Names(tmp_dir_).empty());
}

TEST_F(HttpDownloadTest, RefusedConnectionKeepsItsErrno) {
  // Port 1 on the loopback address normally has no listener, so the connect is refused at once.
  auto refused = std::make_shared<fake_objects::HttpFetcher>([](const FetchSpec&) {
    return std::string("http://127.0.0.1:1/x");
  });
  ProxyDownloader dl(refused, tmp_dir_, root_.path());
  auto r = dl.Download(Spec("x"));
  ASSERT_FALSE(r.ok());
  // The errno must survive the downloader's wrapping, since the failure code below is derived from
  // the same error.
  EXPECT_EQ(base::ErrnoOf(r.error()), ECONNREFUSED) << r.error().text();
  EXPECT_EQ(connectivity::DefaultFailureCode(r.error()), "network_unavailable");
}

}  // namespace
}  // namespace orveldrive::applier
