#include "orvel-daemon/internal/packageinstall/packageinstall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "orvel-daemon/internal/packageinstall/test_archives.h"
#include "orvel-drive/client/internal/httpclient/httpclient.h"
#include "testing/https_fixture/fixture.h"

namespace orveldaemon::packageinstall {
namespace {

namespace stdfs = std::filesystem;
using namespace testarchives;

constexpr const char* kRelease = "Orvel/.Plugins/acme.tools/releases/1.0.0";
constexpr const char* kSkills = "Orvel/Drive/team/.skills";

class InstallTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    auto f = https_fixture::Fixture::Start();
    ASSERT_TRUE(f.ok()) << f.error().text();
    fixture_ = std::move(*f);
  }
  static void TearDownTestSuite() { fixture_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(fixture_);
    char tmpl[] = "/tmp/pkginstall-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    work_ = home_ + "/.work";
    stdfs::create_directories(work_);
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(home_, ec);
  }

  Config Defaults() {
    Config cfg;
    cfg.home_dir = home_;
    orveldrive::httpclient::Options o;
    o.timeout = base::Duration::zero();
    o.ca_file = fixture_->certs().ca_file;
    cfg.http_client = std::make_shared<orveldrive::httpclient::Client>(o);
    return cfg;
  }

  // A path unique to this test for a file served by the fixture.
  std::string Serve(const std::string& local, base::json answer = base::json::object()) {
    const std::string name = std::to_string(++served_) + "-" + stdfs::path(local).filename().string();
    stdfs::copy_file(local, fixture_->dir() + "/" + name, stdfs::copy_options::overwrite_existing);
    answer["file"] = name;
    const std::string path = "/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                             "/" + name;
    EXPECT_FALSE(fixture_->Route(path, answer));
    return fixture_->Url(path);
  }

  std::string Target(const std::string& rel) const { return home_ + "/" + rel; }

  // Builds a ZIP of files (path -> content) with Debian's zip.
  std::string MakeZip(const Tree& files) {
    const std::string dir = work_ + "/src" + std::to_string(++made_);
    for (const auto& [path, data] : files) {
      if (data == "<dir>") {
        stdfs::create_directories(dir + "/" + path);
      } else {
        WriteFile(dir + "/" + path, data, path.ends_with(".sh") ? 0755 : 0644);
      }
    }
    const std::string out = work_ + "/pkg" + std::to_string(made_) + ".zip";
    ZipTree(dir, out);
    return out;
  }

  std::string MakePyZip(const std::vector<Entry>& entries, bool flip = false, bool deflate = false) {
    const std::string out = work_ + "/py" + std::to_string(++made_) + ".zip";
    PyZip(out, entries, flip, deflate);
    return out;
  }

  // No staging directory left beside the target.
  void ExpectNoStaging(const std::string& target) {
    std::error_code ec;
    for (auto& e : stdfs::directory_iterator(stdfs::path(target).parent_path(), ec)) {
      EXPECT_EQ(e.path().filename().string().find(".stage-"), std::string::npos) << e.path();
    }
  }

  static inline std::unique_ptr<https_fixture::Fixture> fixture_;
  std::string home_;
  std::string work_;
  int made_ = 0;
  int served_ = 0;
};

struct Outcome {
  std::string reason;  // empty: success
  std::string message;
  std::string installed;
};

Outcome Install(Installer& installer, const std::string& url, const std::string& target) {
  auto r = installer.Install(base::Context::Background(), {url, target, {}});
  if (r.ok()) return {"", "", r->installed_path};
  return {ReasonOf(r.error()), r.error().text(), ""};
}

TEST_F(InstallTest, Table) {
  const std::string kNotHTTPS = "packageinstall: package URL must be an HTTPS URL without credentials or fragment";
  struct Case {
    std::string name;
    std::function<std::string(InstallTest&)> url;  // makes the package and serves it
    std::string target = kRelease;
    Tree before;  // the target's tree before the install
    std::string reason;
    std::string message;  // exact, or a prefix when it ends with "…"
    Tree after;           // the target's tree after
    std::string installed;  // relative to home; empty: the target
  };
  const Tree kKept = {{"keep.txt", "mine"}, {"a.txt", "old"}};
  const std::vector<Case> cases = {
      {"http URL", [](InstallTest&) { return "http://127.0.0.1/p.zip"; }, kRelease, kKept, "INVALID_ARGUMENT",
       kNotHTTPS, kKept},
      {"user information", [](InstallTest& t) { return "https://u:p@localhost:" + std::to_string(t.fixture_->port()) + "/x"; },
       kRelease, {}, "INVALID_ARGUMENT", kNotHTTPS, {}},
      {"fragment", [](InstallTest& t) { return t.fixture_->Url("/x#frag"); }, kRelease, {}, "INVALID_ARGUMENT",
       kNotHTTPS, {}},
      {"relative target", [](InstallTest& t) { return t.fixture_->Url("/x"); }, "relative", {}, "INVALID_ARGUMENT",
       "packageinstall: targetDir must be a host-native absolute path", {}},
      {"plugin folder is no release", [](InstallTest& t) { return t.fixture_->Url("/x"); }, "Orvel/.Plugins/acme", {},
       "INVALID_ARGUMENT", "packageinstall: targetDir is not a supported plugin release or Drive skills directory", {}},
      {"HTTP 404", [](InstallTest& t) { return t.fixture_->Url("/missing.zip"); }, kRelease, kKept, "DOWNLOAD_FAILED",
       "packageinstall: download returned HTTP 404", kKept},
      {"redirect to http",
       [](InstallTest& t) {
         const std::string path = "/redirect-http";
         EXPECT_FALSE(t.fixture_->Route(path, {{"redirect", "http://localhost/p.zip"}}));
         return t.fixture_->Url(path);
       },
       kRelease, {}, "DOWNLOAD_FAILED",
       "packageinstall: download package: Get \"http://localhost/p.zip\": " + kNotHTTPS, {}},
      {"redirect to user information",
       [](InstallTest& t) {
         const std::string path = "/redirect-userinfo";
         EXPECT_FALSE(t.fixture_->Route(path, {{"redirect", "https://me:secret@localhost/p.zip"}}));
         return t.fixture_->Url(path);
       },
       kRelease, {}, "DOWNLOAD_FAILED", "packageinstall: download package: Get \"https://localhost/p.zip\": " + kNotHTTPS,
       {}},
      {"single folder flattened, after a relative redirect, chunked",
       [](InstallTest& t) {
         const std::string url = t.Serve(t.MakeZip({{"top/a.txt", "A"}, {"top/sub/run.sh", "#!/bin/sh\n"}}),
                                         {{"chunked", true}});
         const std::string path = "/to-flat";
         EXPECT_FALSE(t.fixture_->Route(path, {{"status", 307}, {"redirect", url.substr(url.find("/", 8))}}));
         return t.fixture_->Url(path);
       },
       kRelease, {}, "", "", {{"a.txt", "A"}, {"sub", "<dir>"}, {"sub/run.sh", "#!/bin/sh\n"}}},
      {"extra files kept",
       [](InstallTest& t) { return t.Serve(t.MakeZip({{"a.txt", "new"}, {"b.txt", "B"}})); }, kRelease, kKept, "", "",
       {{"keep.txt", "mine"}, {"a.txt", "new"}, {"b.txt", "B"}}},
      {"review becomes skill_review",
       [](InstallTest& t) { return t.Serve(t.MakeZip({{"review/SKILL.md", "# r"}})); }, kSkills, {}, "", "",
       {{"skill_review", "<dir>"}, {"skill_review/SKILL.md", "# r"}}},
      {"two top-level entries in a skill",
       [](InstallTest& t) { return t.Serve(t.MakeZip({{"review/SKILL.md", "# r"}, {"other.txt", "x"}})); }, kSkills,
       {}, "ARCHIVE_INVALID", "packageinstall: skill archive must contain exactly one top-level directory", {}},
      {"names equal but for case",
       [](InstallTest& t) { return t.Serve(t.MakePyZip({{"Readme.txt", "1"}, {"README.TXT", "2"}})); }, kRelease, {},
       "ARCHIVE_INVALID", "packageinstall: duplicate archive path \"README.TXT\"", {}},
      {"file, then a path below it",
       [](InstallTest& t) { return t.Serve(t.MakePyZip({{"x", "1"}, {"x/y", "2"}})); }, kRelease, {},
       "ARCHIVE_INVALID", "packageinstall: archive path conflicts with file \"x\"", {}},
      {"path below, then the file",
       [](InstallTest& t) { return t.Serve(t.MakePyZip({{"x/y", "2"}, {"X", "1"}})); }, kRelease, {},
       "ARCHIVE_INVALID", "packageinstall: archive path conflicts with directory \"X\"", {}},
      {"parent part", [](InstallTest& t) { return t.Serve(t.MakePyZip({{"ok.txt", "1"}, {"../x", "2"}})); },
       kRelease, kKept, "ARCHIVE_INVALID", "packageinstall: unsafe archive path \"../x\"", kKept},
      {"absolute path", [](InstallTest& t) { return t.Serve(t.MakePyZip({{"/abs", "2"}})); }, kRelease, {},
       "ARCHIVE_INVALID", "packageinstall: unsafe archive path \"/abs\"", {}},
      {"backslash", [](InstallTest& t) { return t.Serve(t.MakePyZip({{"a\\b", "2"}})); }, kRelease, {},
       "ARCHIVE_INVALID", "packageinstall: unsafe archive path \"a\\\\b\"", {}},
      {"symlink entry from zip",
       [](InstallTest& t) {
         const std::string dir = t.work_ + "/linked";
         WriteFile(dir + "/a.txt", "A");
         stdfs::create_symlink("/etc/passwd", dir + "/link");
         const std::string out = t.work_ + "/linked.zip";
         ZipTree(dir, out);
         return t.Serve(out);
       },
       kRelease, {}, "ARCHIVE_INVALID", "packageinstall: unsupported archive entry \"link\"", {}},
      {"device attributes",
       [](InstallTest& t) { return t.Serve(t.MakePyZip({{"dev", "", (S_IFCHR | 0644u) << 16}})); }, kRelease, {},
       "ARCHIVE_INVALID", "packageinstall: unsupported archive entry \"dev\"", {}},
      {"CRC mismatch merges nothing",
       [](InstallTest& t) {
         return t.Serve(t.MakePyZip({{"a.txt", std::string(64, 'n')}, {"b.txt", "B"}}, /*flip=*/true));
       },
       kRelease, kKept, "ARCHIVE_INVALID", "packageinstall: extract archive entry: CRC error", kKept},
      {"tar.gz under its Content-Disposition name",
       [](InstallTest& t) {
         const std::string dir = t.work_ + "/tarsrc";
         WriteFile(dir + "/bin/tool", "T", 0755);
         TarGz(dir, t.work_ + "/t.tgz");
         stdfs::copy_file(t.work_ + "/t.tgz", t.work_ + "/expected.tgz");
         return t.Serve(t.work_ + "/t.tgz", {{"disposition", "attachment; filename=\"tool.tar.gz\""}});
       },
       kRelease, kKept, "", "", {}, std::string(kRelease) + "/tool.tar.gz"},
      {"named by the last URL after a redirect",
       [](InstallTest& t) {
         EXPECT_FALSE(t.fixture_->Route("/dl/final/tool.bin", {{"body", "tool"}}));
         EXPECT_FALSE(t.fixture_->Route("/dl/start", {{"status", 301}, {"redirect", t.fixture_->Url("/dl/final/tool.bin")}}));
         return t.fixture_->Url("/dl/start");
       },
       kRelease, {}, "", "", {{"tool.bin", "tool"}}, std::string(kRelease) + "/tool.bin"},
      {"package.bin without a usable name",
       [](InstallTest& t) {
         const std::string path = "/dl/bad%3Aname";
         EXPECT_FALSE(t.fixture_->Route("/dl/bad%3Aname", {{"body", "raw bytes"}}));
         return t.fixture_->Url(path);
       },
       kRelease, {}, "", "", {{"package.bin", "raw bytes"}}, std::string(kRelease) + "/package.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    stdfs::remove_all(home_ + "/Orvel", ec);
    const std::string target = c.target.starts_with("Orvel") ? Target(c.target) : c.target;
    for (const auto& [path, data] : c.before) WriteFile(target + "/" + path, data);
    Installer installer(Defaults());
    Outcome got = Install(installer, c.url(*this), target);
    EXPECT_EQ(got.reason, c.reason);
    if (c.message.ends_with("…")) {
      EXPECT_TRUE(got.message.starts_with(c.message.substr(0, c.message.size() - 3))) << got.message;
    } else {
      EXPECT_EQ(got.message, c.message);
    }
    if (c.reason.empty()) {
      EXPECT_EQ(got.installed, c.installed.empty() ? target : Target(c.installed));
    }
    if (c.name.starts_with("tar.gz")) {
      Tree want = kKept;
      want["tool.tar.gz"] = ReadFile(work_ + "/expected.tgz");
      EXPECT_EQ(Snapshot(target), want);
      struct stat st {};
      ASSERT_EQ(::stat((target + "/tool.tar.gz").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
    } else if (c.target.starts_with("Orvel")) {
      EXPECT_EQ(Snapshot(target), c.after);
      ExpectNoStaging(target);
    }
    stdfs::remove_all(work_, ec);
    stdfs::create_directories(work_);
  }
}

TEST_F(InstallTest, ModesFollowTheArchive) {
  Installer installer(Defaults());
  const std::string target = Target(kRelease);
  const size_t before = fixture_->Requests().size();
  ASSERT_EQ(Install(installer, Serve(MakeZip({{"run.sh", "x"}, {"data.txt", "y"}})), target).reason, "");
  auto reqs = fixture_->Requests();
  ASSERT_EQ(reqs.size(), before + 1);
  EXPECT_EQ(reqs.back()["method"], "GET");
  EXPECT_EQ(https_fixture::HeaderOf(reqs.back(), "Accept-Encoding"), "identity");
  struct stat st {};
  ASSERT_EQ(::stat((target + "/run.sh").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0100, 0u);
  ASSERT_EQ(::stat((target + "/data.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);
}

TEST_F(InstallTest, TargetThatIsAFileOrTheRoot) {
  Installer installer(Defaults());
  WriteFile(Target(kRelease), "a file");
  Outcome got = Install(installer, fixture_->Url("/x"), Target(kRelease));
  EXPECT_EQ(got.reason, "FILESYSTEM_ERROR");
  EXPECT_EQ(got.message, "packageinstall: target exists and is not a regular directory");
  got = Install(installer, fixture_->Url("/x"), "/");
  EXPECT_EQ(got.reason, "INVALID_ARGUMENT");
  EXPECT_EQ(got.message, "packageinstall: targetDir must not be a filesystem root");
}

TEST_F(InstallTest, DownloadLimitWithAndWithoutDeclaredLength) {
  Config cfg = Defaults();
  cfg.max_download_bytes = 1000;
  Installer installer(cfg);
  const struct {
    int size;
    bool chunked;
    std::string reason;
  } cases[] = {
      {1001, false, "DOWNLOAD_FAILED"},
      {1001, true, "DOWNLOAD_FAILED"},
      {1 << 20, true, "DOWNLOAD_FAILED"},
      {1000, true, ""},
      {1000, false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : " declared"));
    const std::string path = "/limit/" + std::to_string(++n) + ".bin";
    ASSERT_FALSE(fixture_->Route(path, {{"size", c.size}, {"chunked", c.chunked}}));
    const std::string target = Target(kRelease);
    Outcome got = Install(installer, fixture_->Url(path), target);
    EXPECT_EQ(got.reason, c.reason);
    if (!c.reason.empty()) {
      EXPECT_EQ(got.message, "packageinstall: download exceeds 1000 bytes");
      EXPECT_FALSE(stdfs::exists(target + "/" + std::to_string(n) + ".bin"));
    } else {
      EXPECT_EQ(stdfs::file_size(target + "/" + std::to_string(n) + ".bin"), 1000u);
    }
    ExpectNoStaging(target);
  }
}

TEST_F(InstallTest, ZipBombStopsAtTheExtractionCap) {
  Config cfg = Defaults();
  cfg.max_download_bytes = 1 << 20;  // extraction capped at 4 MiB
  Installer installer(cfg);
  const std::string target = Target(kRelease);
  // 64 MiB of zeros deflate to about 64 KiB.
  const std::string bomb = MakePyZip({{"zeros.bin", "", 0, int64_t{64} << 20}}, false, /*deflate=*/true);
  ASSERT_LT(stdfs::file_size(bomb), 1u << 20);
  Outcome got = Install(installer, Serve(bomb), target);
  EXPECT_EQ(got.reason, "ARCHIVE_INVALID");
  EXPECT_EQ(got.message, "packageinstall: archive expands beyond 4194304 bytes");
  EXPECT_EQ(Snapshot(target), Tree{});
  ExpectNoStaging(target);

  cfg.max_archive_entries = 10;
  Installer few(cfg);
  std::vector<Entry> many;
  for (int i = 0; i < 11; ++i) many.push_back({"f" + std::to_string(i), "x"});
  got = Install(few, Serve(MakePyZip(many)), target);
  EXPECT_EQ(got.reason, "ARCHIVE_INVALID");
  EXPECT_EQ(got.message, "packageinstall: archive has more than 10 entries");
}

TEST_F(InstallTest, LinksPlantedInTheTargetAreNeverFollowed) {
  const std::string outside = work_ + "/outside";
  stdfs::create_directories(outside);
  WriteFile(outside + "/victim.txt", "untouched");
  const std::string target = Target(kRelease);
  const std::string package = MakeZip({{"sub/evil.txt", "E"}, {"victim.txt", "E"}});

  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string message;
  } cases[] = {
      {"folder", [&] { stdfs::create_symlink(outside, target + "/sub"); },
       "packageinstall: target directory \"" + target + "/sub\" conflicts with an existing file or symlink"},
      {"file", [&] { stdfs::create_symlink(outside + "/victim.txt", target + "/victim.txt"); },
       "packageinstall: target file \"" + target + "/victim.txt\" conflicts with an existing directory or symlink"},
      {"folder above the target",
       [&] {
         const std::string other = Target("Orvel/.Plugins/other/releases");
         stdfs::create_directories(other + "/1.0.0");
         stdfs::remove_all(Target("Orvel/.Plugins/acme.tools/releases"));
         stdfs::create_directory_symlink(other, Target("Orvel/.Plugins/acme.tools/releases"));
       },
       "packageinstall: target directory \"" + Target("Orvel/.Plugins/acme.tools/releases") +
           "\" conflicts with an existing file or symlink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    stdfs::remove_all(home_ + "/Orvel", ec);
    stdfs::create_directories(target);
    c.plant();
    Installer installer(Defaults());
    Outcome got = Install(installer, Serve(package), target);
    EXPECT_EQ(got.reason, "FILESYSTEM_ERROR");
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(Snapshot(outside), (Tree{{"victim.txt", "untouched"}}));
  }
}

TEST_F(InstallTest, FailedMergeLeavesTheTargetAsItWas) {
  const std::string target = Target(kRelease);
  // Merged in lexical order: 0new/x (created), a1, a2 (replaced), then a3,
  // a folder in the target, fails; a4 and a5 are never reached.
  const Tree before = {{"a1", "old1"}, {"a2", "old2"}, {"a3", "<dir>"}, {"a3/inner", "kept"}, {"a4", "old4"}};
  for (const auto& [path, data] : before) {
    if (data == "<dir>") {
      stdfs::create_directories(target + "/" + path);
    } else {
      WriteFile(target + "/" + path, data);
    }
  }
  struct stat a1_before {};
  ASSERT_EQ(::stat((target + "/a1").c_str(), &a1_before), 0);
  Installer installer(Defaults());
  Outcome got = Install(installer,
                    Serve(MakePyZip({{"0new/x", "n"}, {"a1", "new1"}, {"a2", "new2"}, {"a3", "new3"}, {"a4", "new4"},
                                     {"a5", "new5"}})),
                    target);
  EXPECT_EQ(got.reason, "FILESYSTEM_ERROR");
  EXPECT_EQ(got.message, "packageinstall: target file \"" + target +
                             "/a3\" conflicts with an existing directory or symlink");
  EXPECT_EQ(Snapshot(target), before);
  struct stat a1_after {};
  ASSERT_EQ(::stat((target + "/a1").c_str(), &a1_after), 0);
  EXPECT_EQ(a1_after.st_ino, a1_before.st_ino);  // the very file, not a copy
  ExpectNoStaging(target);
}

TEST_F(InstallTest, NestedInstallIsRefusedAtOnceUnrelatedOnesRunTogether) {
  const std::string zip = MakeZip({{"tool/a.txt", "A"}});
  auto held = [&](const std::string& hold) { return Serve(zip, {{"hold", hold}}); };
  Installer installer(Defaults());

  const std::string skills = Target("Orvel/Drive/team/.skills");
  const std::string first_url = held("first");
  const size_t at_start = fixture_->Requests().size();
  Outcome first;
  std::thread t([&] { first = Install(installer, first_url, skills); });
  ASSERT_TRUE(fixture_->WaitRequests(at_start + 1)) << "the first install never reached the server";

  // Inside the active target, or equal to it but for case: refused at once,
  // before any download.
  for (const std::string& nested : {skills + "/sub/.skills", Target("Orvel/Drive/TEAM/.skills")}) {
    SCOPED_TRACE(nested);
    Outcome got = Install(installer, held("never"), nested);
    EXPECT_EQ(got.reason, "FILESYSTEM_ERROR");
    EXPECT_EQ(got.message, "packageinstall: target conflicts with an active installation");
  }
  EXPECT_EQ(fixture_->Requests().size(), at_start + 1);
  ASSERT_FALSE(fixture_->Release("first"));
  t.join();
  EXPECT_EQ(first.reason, "") << first.message;
  // Once it is over the same targets install again.
  EXPECT_EQ(Install(installer, Serve(MakeZip({{"again/SKILL.md", "x"}})), skills + "/sub/.skills").reason, "");

  // Two unrelated installs are both at the server before either is let go.
  const std::string url_a = held("a");
  const std::string url_b = held("b");
  const size_t before = fixture_->Requests().size();
  Outcome a;
  Outcome b;
  std::thread ta([&] { a = Install(installer, url_a, Target("Orvel/.Plugins/one/releases/1")); });
  std::thread tb([&] { b = Install(installer, url_b, Target("Orvel/.Plugins/two/releases/1")); });
  EXPECT_TRUE(fixture_->WaitRequests(before + 2));
  ASSERT_FALSE(fixture_->Release("a"));
  ASSERT_FALSE(fixture_->Release("b"));
  ta.join();
  tb.join();
  EXPECT_EQ(a.reason, "") << a.message;
  EXPECT_EQ(b.reason, "") << b.message;
}

TEST_F(InstallTest, TimeoutEndsTheDownloadAsCanceled) {
  Installer installer(Defaults());
  const std::string url = Serve(MakeZip({{"a.txt", "A"}}), {{"hold", "forever"}});
  auto r = installer.Install(base::Context::Background(), {url, Target(kRelease), std::chrono::milliseconds(300)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ReasonOf(r.error()), "CANCELED") << r.error().text();
  ExpectNoStaging(Target(kRelease));
  ASSERT_FALSE(fixture_->Release("forever"));
}

}  // namespace
}  // namespace orveldaemon::packageinstall
