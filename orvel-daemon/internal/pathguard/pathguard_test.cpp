/*
 * Runs the pathguard functions against tables of inputs and, where links matter, against a real
 * directory tree. The plain TEST cases work on text and create nothing on disk. The Fixture tests
 * build files and symbolic links under a fresh directory whose own path is resolved, then compare
 * returned paths with ones built from that same root. The open tests also check what the returned
 * descriptor leads to, once while another thread keeps changing the tree. Table rows are checked
 * with EXPECT, so one failing row does not hide the others.
 */
#include "orvel-daemon/internal/pathguard/pathguard.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace orveldaemon::pathguard {
namespace {

namespace fs = std::filesystem;

// A temporary directory, its own path resolved, removed at the end.
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = fs::temp_directory_path().string() + "/pathguard-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in the string's own buffer, so from here on tmpl names the
    // directory that was made.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    char buf[PATH_MAX];
    // The system's temporary directory may itself lie behind a link, as on macOS. Without
    // resolving it here, the expected paths built from root_ would differ from results that have
    // their links resolved.
    ASSERT_NE(::realpath(tmpl.c_str(), buf), nullptr);
    root_ = buf;
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // An empty rel gives the root itself, without a trailing slash.
  std::string P(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }
  std::string Dir(const std::string& rel) const {
    fs::create_directories(P(rel));
    return P(rel);
  }
  std::string File(const std::string& rel) const {
    fs::create_directories(fs::path(P(rel)).parent_path());
    std::ofstream(P(rel)) << "x";
    return P(rel);
  }
  // The target is stored as given, so a relative one is read from the directory that holds the
  // link, not from root_. It need not exist yet, which lets the tests build loops and chains. The
  // check is EXPECT because ASSERT cannot be used in a function that returns a value.
  std::string Link(const std::string& target, const std::string& rel) const {
    fs::create_directories(fs::path(P(rel)).parent_path());
    EXPECT_EQ(::symlink(target.c_str(), P(rel).c_str()), 0) << rel;
    return P(rel);
  }

  std::string root_;
};

TEST(ResolverTest, HomeExpansionAndCwd) {
  // The first value is the home directory, the second the directory that relative paths start
  // from.
  Resolver r{"/Users/a", "/Users/a/Orvel"};
  struct Case {
    std::string in, want;
  };
  // The tilde counts only as the whole first part: "~" and "~/..." expand, while "~b/x" and a
  // tilde further in stay as they are. The expanded path is also cleaned, so "~/x/../y" loses its
  // x.
  for (const auto& c : std::vector<Case>{
           {"~", "/Users/a"}, {"~/x/../y", "/Users/a/y"}, {"~b/x", "~b/x"}, {"a/~/b", "a/~/b"}, {"/abs", "/abs"}}) {
    EXPECT_EQ(r.ExpandHome(c.in), c.want) << c.in;
  }
  // An empty directory means the default one, and a relative one is joined to it. The parent step
  // is taken on the text: /tmp/../var gives /var even on a system where /tmp is a link.
  for (const auto& c : std::vector<Case>{{"", "/Users/a/Orvel"},
                                         {"/tmp/../var", "/var"},
                                         {"..", "/Users/a"},
                                         {"proj/src", "/Users/a/Orvel/proj/src"},
                                         {"~/x", "/Users/a/x"}}) {
    EXPECT_EQ(r.EffectiveCwd(c.in), c.want) << c.in;
  }
  // Two joins happen here: "sub" is placed under the default directory, then the file under that.
  // A home-relative or absolute file ignores "sub" altogether.
  EXPECT_EQ(r.ResolveFilePath("f.txt", "sub"), "/Users/a/Orvel/sub/f.txt");
  EXPECT_EQ(r.ResolveFilePath("~/f.txt", "sub"), "/Users/a/f.txt");
  EXPECT_EQ(r.ResolveFilePath("/etc//x/.", "sub"), "/etc/x");
}

TEST(PathWithinRootTest, Lexical) {
  struct Case {
    const char *path, *root;
    bool want;
  };
  // The comparison goes by whole parts, not by characters: /ab begins with the text /a but is not
  // inside it. "..x" is an ordinary name, whereas /a/../b is cleaned to /b and so falls outside.
  // Letter case counts.
  for (const auto& c : std::vector<Case>{{"/a/b", "/a", true},
                                         {"/a", "/a/", true},
                                         {"/ab", "/a", false},
                                         {"/a", "/a/b", false},
                                         {"/a/..x", "/a", true},
                                         {"/a/../b", "/a", false},
                                         {"/A/b", "/a", false},
                                         {"/anything", "/", true}}) {
    EXPECT_EQ(PathWithinRoot(c.path, c.root), c.want) << c.path << " in " << c.root;
  }
}

TEST_F(Fixture, ResolveLinks) {
  Dir("real/sub");
  File("real/file");
  Link("real", "rel-link");                  // relative, parts behind it
  Link(P("real"), "abs-link");
  Link("self", "self");                      // loop of one
  Link("loop-b", "loop-a");
  Link("loop-a", "loop-b");
  Link("../real", "nested/up");              // relative to the link's own directory
  struct Case {
    std::string in;
    std::string want;  // "" means not ok
  };
  // Links are resolved as far as the path exists and the missing rest is appended unchanged, so
  // rel-link/missing/tail becomes real/missing/tail. Loops fail, and so does a path that goes on
  // below a regular file.
  const std::vector<Case> cases = {
      {P("real/sub"), P("real/sub")},
      {P("rel-link/sub/x/y"), P("real/sub/x/y")},
      {P("abs-link/sub"), P("real/sub")},
      {P("nested/up/sub"), P("real/sub")},
      {P("missing/a/b"), P("missing/a/b")},
      {P("rel-link/missing/tail"), P("real/missing/tail")},
      {P("self"), ""},
      {P("loop-a/x"), ""},
      {P("real/file/more"), ""},
  };
  for (const auto& c : cases) {
    auto [got, ok] = ResolvePathLinks(c.in);
    // The expected flag is derived from want, so a failed resolution must also return an empty
    // path.
    EXPECT_EQ(ok, !c.want.empty()) << c.in;
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST_F(Fixture, LinkChainLimit) {
  Dir("end");
  // chain/l0 -> chain/l1 -> ... -> chain/lN -> end
  auto chain = [&](const std::string& name, int links) {
    // Targets inside the chain are bare names because they are read from chain/, where the links
    // live. With 40 links, a0 points to a1 and so on until a39 points to end, which makes exactly
    // 40 links to follow.
    for (int i = 0; i < links; ++i) {
      std::string target = i + 1 == links ? P("end") : name + std::to_string(i + 1);
      Link(target, "chain/" + name + std::to_string(i));
    }
    return P("chain/" + name + "0");
  };
  // These two calls pin the limit from both sides: 40 links are followed, 41 are refused. The
  // prefixes a and b keep the two chains from sharing links.
  auto [p40, ok40] = ResolvePathLinks(chain("a", 40) + "/x");
  EXPECT_TRUE(ok40);
  EXPECT_EQ(p40, P("end/x"));
  auto [p41, ok41] = ResolvePathLinks(chain("b", 41));
  EXPECT_FALSE(ok41);
  EXPECT_EQ(p41, "");
}

TEST_F(Fixture, AssertWithinRoots) {
  Dir("root/in");
  Dir("outside");
  Link(P("outside"), "root/escape");
  Link(P("root"), "root-link");
  // The /tmp -> /private/tmp alias of macOS.
  Dir("private/tmp/x");
  Link("private/tmp", "tmp");
  Link("self", "self");

  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> roots;
    std::string want_path;
    bool want_ok;
  };
  // Both the path and the roots are resolved before they are compared, so either side may be given
  // through an alias. A refused path still comes back in resolved form, as "link out" shows with
  // outside/f; in the loop case, which cannot be resolved, it comes back as given. Roots that are
  // empty or cannot be resolved are passed over, and an empty list admits nothing.
  const std::vector<Case> cases = {
      {"inside", P("root/in/f"), {P("root")}, P("root/in/f"), true},
      {"missing tail", P("root/new/deeper"), {P("root")}, P("root/new/deeper"), true},
      {"link out", P("root/escape/f"), {P("root")}, P("outside/f"), false},
      {"root is a link", P("root/in"), {P("root-link")}, P("root/in"), true},
      {"path through the root link", P("root-link/in"), {P("root-link")}, P("root/in"), true},
      {"private form in alias root", P("private/tmp/x/y"), {P("tmp/x")}, P("private/tmp/x/y"), true},
      {"alias path in private root", P("tmp/x/y"), {P("private/tmp/x")}, P("private/tmp/x/y"), true},
      {"loop", P("self/x"), {P("")}, P("self/x"), false},
      {"empty and bad roots skipped", P("root/in"), {"", P("self"), P("root")}, P("root/in"), true},
      {"no roots", P("root/in"), {}, P("root/in"), false},
      {"root not yet there", P("root/later/x"), {P("root/later")}, P("root/later/x"), true},
  };
  for (const auto& c : cases) {
    auto [got, ok] = AssertWithinRoots(c.path, c.roots);
    EXPECT_EQ(ok, c.want_ok) << c.name;
    EXPECT_EQ(got, c.want_path) << c.name;
  }
}

TEST_F(Fixture, OpenWithinRoots) {
  File("root/in/f");
  File("outside/secret");
  Link(P("outside"), "root/escape");
  auto in = OpenWithinRoots(P("root/in/f"), {P("root")}, O_RDONLY);
  ASSERT_TRUE(in.ok()) << in.error().text();
  // By its text this path is inside the root; the refusal depends on following the link. The error
  // must be recognisable as ErrOutsideRoots, not just any failure to open.
  auto out = OpenWithinRoots(P("root/escape/secret"), {P("root")}, O_RDONLY);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(base::Is(out.error(), ErrOutsideRoots));
  // The last part does not exist yet, so the check has to accept a missing name in a directory
  // that is inside the root. O_EXCL makes the open fail if the file were already there.
  auto created = OpenWithinRoots(P("root/in/new"), {P("root")}, O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(created.ok()) << created.error().text();
  EXPECT_TRUE(fs::exists(P("root/in/new")));
}

// A thread keeps swapping a directory for a link that leads out; no open
// through the descriptor form ever lands outside the root.
TEST_F(Fixture, OpenWithinRootsUnderLinkSwap) {
  File("root/d/f");
  File("outside/f");
  Dir("root/d-real");
  // The copy is a new file with its own inode, which lets the loop below tell it from outside/f
  // although both hold the same content.
  fs::copy_file(P("root/d/f"), P("root/d-real/f"));
  Link(P("outside"), "root/d-evil");
  // The directory has to go first, since a link cannot be made under a name that is taken.
  fs::remove_all(P("root/d"));
  Link("d-real", "root/d");
  // Device and inode identify the outside file. A path would not do, because root/d may point
  // elsewhere by the time an open has returned.
  struct stat outside{};
  ASSERT_EQ(::stat(P("outside/f").c_str(), &outside), 0);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    std::string tmp = P("root/d.tmp");
    bool evil = false;
    while (!stop.load()) {
      evil = !evil;
      ::unlink(tmp.c_str());
      // Each new link is made under a temporary name and then renamed over root/d. The rename
      // replaces the old link in one step, so the reader finds one link or the other and no gap
      // between them. The unlink before it clears a temporary name left by a failed rename.
      if (::symlink(evil ? P("outside").c_str() : "d-real", tmp.c_str()) != 0) continue;
      ::rename(tmp.c_str(), P("root/d").c_str());
    }
  });
  int opened = 0, escaped = 0;
  for (int i = 0; i < 10000; ++i) {
    auto fd = OpenWithinRoots(P("root/d/f"), {P("root")}, O_RDONLY);
    // A refusal is an expected outcome whenever the link leads out at that moment, so it is not
    // counted as a failure.
    if (!fd.ok()) continue;
    ++opened;
    struct stat st{};
    ASSERT_EQ(::fstat(fd.value().get(), &st), 0);
    if (st.st_ino == outside.st_ino && st.st_dev == outside.st_dev) ++escaped;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(escaped, 0);
  // Without this check the test would also pass if each open had been refused.
  EXPECT_GT(opened, 0);
}

TEST_F(Fixture, ManagedInstallTargets) {
  std::string home = Dir("home");
  Dir("other");
  Link(P("other"), "home/Orvel");  // a link out of home
  std::string home2 = Dir("home2");
  using K = ManagedInstallTargetKind;
  struct Case {
    const char* name;
    std::string home, target;
    K kind;
    std::string plugin_id;  // "" means none
  };
  // The targets do not exist below home2, so a location is judged before anything is installed
  // there. A release has exactly five parts under home: Orvel, .Plugins, the id, releases and the
  // version. The fixed parts are case-sensitive, while the id comes back in lower case, MyPlug as
  // myplug.
  const std::vector<Case> cases = {
      {"release", home2, home2 + "/Orvel/.Plugins/MyPlug/releases/1.0", K::kPluginRelease, "myplug"},
      {"lower fixed parts", home2, home2 + "/orvel/.plugins/p/releases/1.0", K::kInvalid, ""},
      {"outside home", home2, "/Orvel/.Plugins/p/releases/1", K::kInvalid, ""},
      {"link out of home", home, home + "/Orvel/.Plugins/p/releases/1", K::kInvalid, ""},
      {"six parts", home2, home2 + "/Orvel/.Plugins/p/releases/1/x", K::kInvalid, ""},
      {"skills", home2, home2 + "/Orvel/Drive/team/docs/.skills", K::kDriveSkills, ""},
      {"drive skills itself", home2, home2 + "/Orvel/Drive/.skills", K::kDriveSkills, ""},
      {"bad middle part", home2, home2 + "/Orvel/Drive/te:am/.skills", K::kInvalid, ""},
      {"relative home", "home2", home2 + "/Orvel/Drive/.skills", K::kInvalid, ""},
      {"relative target", home2, "Orvel/Drive/.skills", K::kInvalid, ""},
      {"non-ascii id", home2, home2 + "/Orvel/.Plugins/pl\xc3\xbcg/releases/1", K::kPluginRelease, ""},
      {"id with colon", home2, home2 + "/Orvel/.Plugins/a:b/releases/1", K::kInvalid, "a:b"},
  };
  for (const auto& c : cases) {
    // Kind and id are compared separately because the two functions can disagree: the non-ASCII
    // name counts as a release but yields no id, and "a:b" yields an id although its kind is
    // invalid.
    EXPECT_EQ(ClassifyManagedInstallTarget(c.home, c.target), c.kind) << c.name;
    auto [id, ok] = PluginIDFromInstalledRoot(c.home, c.target);
    EXPECT_EQ(ok, !c.plugin_id.empty()) << c.name;
    EXPECT_EQ(id, c.plugin_id) << c.name;
  }
}

TEST(PortablePathPartTest, Table) {
  struct Case {
    std::string part;
    bool want;
  };
  // Device names are refused in either letter case and also with an extension, as in Con.txt, but
  // COM0, LPT0 and COM10 are not among them. The string with a zero byte needs its explicit
  // length; without it the text would end at the zero and test plain "a".
  const std::vector<Case> cases = {
      {"notes.txt", true}, {"COM0", true}, {"LPT0", true}, {"con.tar.gz", true}, {".bashrc", true},
      {"COM10", true},     {"console", true},
      {"con", false},      {"Con.txt", false}, {"lpt9.log", false}, {"nul", false}, {"aux.", false},
      {"", false},         {".", false},       {"..", false},       {"a.", false},  {"a ", false},
      {"a:b", false},      {"a\\b", false},    {"a/b", false},      {std::string("a\0b", 3), false},
      {"a<b", false},      {"a|b", false},     {"a?b", false},      {"a*b", false}, {"a\"b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPortablePathPart(c.part), c.want) << c.part;
}

}  // namespace
}  // namespace orveldaemon::pathguard
