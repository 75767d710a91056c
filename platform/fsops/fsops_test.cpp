/*
 * Runs the fsops helpers against a real directory tree under /tmp and checks how they treat links,
 * taken names and paths that leave the root. Each test starts from a fresh tree whose links lead
 * inside and outside the root, acts on it by path or through a handle such as root_fd_, then
 * compares errno values and rereads the disk. A bare base::Error converts to true when it holds an
 * error, so EXPECT_FALSE around a call expects success, while .ok() is true on success.
 */
#include "platform/fsops/fsops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"

namespace platform::fsops {
namespace {

namespace fs = std::filesystem;

// The fixture puts root and outside side by side under base_. Any way from root to outside/secret
// must therefore leave the root, either by .. or through a link, which lets the tests tell an
// escape from a harmless lookup.
class FsopsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvel-fsops-XXXXXX";
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a string literal.
    base_ = mkdtemp(tmpl);
    root_ = base_ + "/root";
    fs::create_directories(root_ + "/in/sub");
    fs::create_directories(base_ + "/outside");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the next line runs.
    std::ofstream(base_ + "/outside/secret") << "s";
    std::ofstream(root_ + "/in/sub/f") << "f";
    // Two links lead to the same outside directory, one with an absolute target and one with a
    // relative target. A resolver meets them differently: the first restarts at /, the second
    // climbs above the root. The link inner is the counterpart that stays inside.
    fs::create_directory_symlink(base_ + "/outside", root_ + "/abs_out");
    fs::create_directory_symlink("../outside", root_ + "/rel_out");
    fs::create_directory_symlink("in/sub", root_ + "/inner");
    fs::create_symlink("/etc/passwd", root_ + "/abs_file");
    // The default flags give an O_PATH handle. It can anchor lookups relative to the root, but it
    // cannot be flushed, which FullSyncFlushesDirectories relies on.
    auto fd = OpenDir(root_);
    ASSERT_TRUE(fd.ok()) << fd.error().text();
    root_fd_ = std::move(*fd);
  }
  // remove_all deletes links themselves and does not follow them, so the target of abs_file is
  // left alone.
  void TearDown() override { fs::remove_all(base_); }
  std::string base_, root_;
  Fd root_fd_;
};

// Here a link is refused wherever it stands and wherever it leads, even inside the root. ELOOP
// marks that refusal and ENOENT an ordinary missing name, so the two cases stay distinguishable.
TEST_F(FsopsTest, NoSymlinksOpenRefusesEveryLinkOnTheWay) {
  struct Case {
    std::string path;
    int want_errno;  // 0: opens
  } cases[] = {
      {root_ + "/in/sub/f", 0},
      {root_ + "/inner/f", ELOOP},         // a link in the middle
      {root_ + "/abs_file", ELOOP},        // the last component
      {root_ + "/abs_out/secret", ELOOP},  // a link leading outside
      {root_ + "/in/missing", ENOENT},
      {"/proc/self/root/etc/passwd", ELOOP},  // a magic link
  };
  for (const auto& c : cases) {
    auto fd = OpenNoSymlinks(c.path, O_RDONLY | O_NONBLOCK);
    if (c.want_errno == 0) {
      EXPECT_TRUE(fd.ok()) << c.path << ": " << fd.error().text();
    } else {
      // This has to be an ASSERT, because the next line reads fd.error(), which is there only
      // after a failure.
      ASSERT_FALSE(fd.ok()) << c.path;
      EXPECT_EQ(base::ErrnoOf(fd.error()), c.want_errno) << c.path << ": " << fd.error().text();
    }
  }
  // The last component need not exist: the call opens the parent and hands back the final name,
  // here in/sub and "new".
  auto parent = OpenParentNoSymlinks(root_ + "/in/sub/new");
  ASSERT_TRUE(parent.ok()) << parent.error().text();
  EXPECT_EQ(parent->name, "new");
  EXPECT_TRUE(FullSync(parent->dir.get()).ok());
  // The link is in the parent part of the path, so it is refused although inner leads to a real
  // directory.
  EXPECT_EQ(base::ErrnoOf(OpenParentNoSymlinks(root_ + "/inner/new").error()), ELOOP);
  EXPECT_FALSE(OpenParentNoSymlinks("relative/x").ok());
  // In the shortest absolute path the parent is / itself, and the name must still come out as
  // "tmp" without a slash.
  auto top = OpenParentNoSymlinks("/tmp");
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->name, "tmp");
}

TEST_F(FsopsTest, TempFilesAreNewAndRenamedThroughTheirDirectory) {
  auto dir = OpenDir(root_ + "/in", O_RDONLY);
  ASSERT_TRUE(dir.ok());
  // Two calls with the same prefix and suffix must differ in the part between them, or the second
  // would meet the first one's file.
  auto a = CreateTempAt(dir->get(), ".t-", ".tmp", 0600);
  auto b = CreateTempAt(dir->get(), ".t-", ".tmp", 0600);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->name, b->name);
  EXPECT_TRUE(a->name.starts_with(".t-") && a->name.ends_with(".tmp")) << a->name;
  // The data goes in through the descriptor before the rename, so "target" changes from "old" to
  // "new" in one step.
  ASSERT_EQ(::write(a->fd.get(), "new", 3), 3);
  std::ofstream(root_ + "/in/target") << "old";
  ASSERT_TRUE(RenameAt(dir->get(), a->name, "target").ok());
  std::ifstream in(root_ + "/in/target");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  EXPECT_FALSE(fs::exists(root_ + "/in/" + a->name));
  // A missing source must report ENOENT.
  EXPECT_EQ(base::ErrnoOf(RenameAt(dir->get(), "missing", "x")), ENOENT);
}

// By default links are followed as long as the whole walk stays below the handle. EXDEV marks an
// attempt to leave: in/../in/sub/f goes up one level and is still at the root, while
// in/../../outside/secret goes up twice and is refused. An absolute link or path is refused as
// well, since it starts at / and not at the root.
TEST_F(FsopsTest, ResolutionStaysBeneathTheRoot) {
  struct Case {
    const char* rel;
    int want_errno;  // 0: opens
  } cases[] = {
      {"in/sub/f", 0},          {"inner/f", 0},           {"in/../in/sub/f", 0},
      {"../outside/secret", EXDEV}, {"in/../../outside/secret", EXDEV}, {"abs_out/secret", EXDEV},
      {"rel_out/secret", EXDEV}, {"abs_file", EXDEV},     {"/etc/passwd", EXDEV},
      {"missing", ENOENT},
  };
  for (const auto& c : cases) {
    auto fd = OpenBeneath(root_fd_.get(), c.rel, O_RDONLY);
    if (c.want_errno == 0) {
      EXPECT_TRUE(fd.ok()) << c.rel << ": " << fd.error().text();
    } else {
      ASSERT_FALSE(fd.ok()) << c.rel;
      EXPECT_EQ(base::ErrnoOf(fd.error()), c.want_errno) << c.rel << ": " << fd.error().text();
    }
  }
}

// With Links::kRefuse the same lookup also rejects links that stay inside. abs_out/secret now
// gives ELOOP instead of EXDEV, because the link is refused before its target matters;
// ../outside/secret has no link and keeps EXDEV.
TEST_F(FsopsTest, RefusingLinksRefusesThemInEveryComponent) {
  // This link resolves to in/sub/f, an existing file below the root, so an ELOOP for it can come
  // only from the ban on links in the last component.
  fs::create_symlink("sub/f", root_ + "/in/last_link");
  struct Case {
    const char* rel;
    int want_errno;  // 0: opens
  } cases[] = {
      {"in/sub/f", 0},       {"inner/f", ELOOP},        {"in/last_link", ELOOP},
      {"abs_out/secret", ELOOP}, {"../outside/secret", EXDEV}, {"missing", ENOENT},
  };
  for (const auto& c : cases) {
    auto fd = OpenBeneath(root_fd_.get(), c.rel, O_RDONLY, 0, Links::kRefuse);
    if (c.want_errno == 0) {
      EXPECT_TRUE(fd.ok()) << c.rel << ": " << fd.error().text();
    } else {
      ASSERT_FALSE(fd.ok()) << c.rel;
      EXPECT_EQ(base::ErrnoOf(fd.error()), c.want_errno) << c.rel << ": " << fd.error().text();
    }
  }
}

// After the first exchange a holds "b" and b holds "a". The failed exchange with a missing name
// must leave that state as it is and must not create the missing name.
TEST_F(FsopsTest, ExchangeSwapsTwoNamesOrNothing) {
  std::ofstream(root_ + "/a") << "a";
  std::ofstream(root_ + "/b") << "b";
  auto read = [&](const std::string& name) {
    std::ifstream in(root_ + "/" + name);
    std::string got;
    in >> got;
    return got;
  };
  // The result is a base::Error, so false means the swap succeeded.
  ASSERT_FALSE(Exchange(root_fd_.get(), "a", root_fd_.get(), "b"));
  EXPECT_EQ(read("a"), "b");
  EXPECT_EQ(read("b"), "a");
  base::Error err = Exchange(root_fd_.get(), "a", root_fd_.get(), "missing");
  EXPECT_EQ(base::ErrnoOf(err), ENOENT);
  EXPECT_EQ(read("a"), "b");
  EXPECT_FALSE(fs::exists(root_ + "/missing"));
}

// A refused rename must leave both names in place: b keeps its content and a still exists. The
// second call shows that a free target works and that the source name then disappears.
TEST_F(FsopsTest, RenameNoReplaceNeverOverwrites) {
  std::ofstream(root_ + "/a") << "a";
  std::ofstream(root_ + "/b") << "b";
  base::Error err = RenameNoReplace(root_fd_.get(), "a", root_fd_.get(), "b");
  EXPECT_EQ(base::ErrnoOf(err), EEXIST);
  std::ifstream in(root_ + "/b");
  std::string got;
  in >> got;
  // A plain rename would have put "a" here.
  EXPECT_EQ(got, "b");
  EXPECT_TRUE(fs::exists(root_ + "/a"));
  EXPECT_FALSE(RenameNoReplace(root_fd_.get(), "a", root_fd_.get(), "c")) ;
  EXPECT_FALSE(fs::exists(root_ + "/a"));
  EXPECT_TRUE(fs::exists(root_ + "/c"));
}

// An identity belongs to the file and not to its name. The handle opened as x still gives the same
// identity after the file moves to in/x2, while y, with equal size and type, gives another one.
TEST_F(FsopsTest, IdentifyFdMatchesPathIdentityAndSurvivesRename) {
  std::ofstream(root_ + "/x") << "x";
  std::ofstream(root_ + "/y") << "y";
  // O_PATH is enough to identify a file; no read access to its content is requested.
  auto fd = OpenBeneath(root_fd_.get(), "x", O_PATH);
  ASSERT_TRUE(fd.ok());
  auto by_fd = IdentifyFd(fd->get());
  auto by_path = IdentifyFile(root_ + "/x");
  ASSERT_TRUE(by_fd.ok()) << by_fd.error().text();
  ASSERT_TRUE(by_path.ok());
  EXPECT_EQ(by_fd->String(), by_path->String());
  fs::rename(root_ + "/x", root_ + "/in/x2");
  auto moved = IdentifyFd(fd->get());
  ASSERT_TRUE(moved.ok()) << moved.error().text();
  EXPECT_EQ(moved->String(), by_path->String());
  auto other = IdentifyFile(root_ + "/y");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->String(), by_path->String());
  // A deleted object has no identity any more.
  fs::remove(root_ + "/in/x2");
  // The handle is still open here, so the failure comes from the removed name and not from a
  // closed descriptor.
  EXPECT_FALSE(IdentifyFd(fd->get()).ok());
}

// Flushing needs a descriptor opened for reading. The same kind of directory succeeds with
// O_RDONLY and fails through the O_PATH root handle.
TEST_F(FsopsTest, FullSyncFlushesDirectories) {
  auto fd = OpenBeneath(root_fd_.get(), "in", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(fd.ok());
  EXPECT_FALSE(FullSync(fd->get()));
  EXPECT_TRUE(FullSync(root_fd_.get()));  // O_PATH handles cannot be flushed
}

TEST_F(FsopsTest, MkdirAllCreatesMissingParentsAndRefusesFiles) {
  ::umask(022);
  ASSERT_FALSE(MkdirAll(base_ + "/made/a/b"));
  struct stat st {};
  ASSERT_EQ(::stat((base_ + "/made/a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The umask is fixed at 022 above so that this does not depend on the environment: a request for
  // 0777 or for 0755 both end as 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(MkdirAll(base_ + "/made/a/b"));  // already there
  // Doubled slashes, a . component and a trailing slash name the same existing directory, so this
  // too must succeed.
  EXPECT_FALSE(MkdirAll(base_ + "/made//a/./b/"));
  // A file in the way, as the target or as a parent.
  base::Error err = MkdirAll(base_ + "/outside/secret");
  // Something exists at the target, but it is a file, so the answer is ENOTDIR and not success for
  // an existing name.
  EXPECT_EQ(base::ErrnoOf(err), ENOTDIR) << err.text();
  err = MkdirAll(base_ + "/outside/secret/under");
  EXPECT_EQ(base::ErrnoOf(err), ENOTDIR) << err.text();
  // The message carries the whole path that was asked for, although the component in the way is
  // its parent.
  EXPECT_EQ(err.text(), "mkdir " + base_ + "/outside/secret/under: Not a directory");
  // Relative paths count from the working directory.
  std::string cwd = fs::current_path();
  fs::current_path(base_);
  err = MkdirAll("rel/x");
  // The working directory belongs to the whole process, so it is restored before the result is
  // checked.
  fs::current_path(cwd);
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(fs::is_directory(base_ + "/rel/x"));
}

// Reads the file byte for byte, including blanks and newlines that >> would skip. A file that
// cannot be opened gives an empty string, so callers compare with non-empty text.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The empty directory is the telling case: a plain rename of a directory onto an empty directory
// succeeds and replaces it. A file and a link must give the same EEXIST, so that callers have one
// error to test for.
TEST_F(FsopsTest, RenamePathNoReplaceRefusesEveryTakenName) {
  fs::create_directory(root_ + "/src");
  std::ofstream(root_ + "/src/keep") << "k";
  fs::create_directory(root_ + "/empty");
  std::ofstream(root_ + "/file") << "f";
  for (const char* taken : {"empty", "file", "abs_out"}) {
    base::Error err = RenamePathNoReplace(root_ + "/src", root_ + "/" + taken);
    EXPECT_EQ(base::ErrnoOf(err), EEXIST) << taken << ": " << err.text();
  }
  // The text names both paths, source first.
  EXPECT_EQ(RenamePathNoReplace(root_ + "/src", root_ + "/empty").text(),
            "rename " + root_ + "/src " + root_ + "/empty: File exists");
  // The source held a file named keep, so an empty target shows that nothing was moved in.
  EXPECT_TRUE(fs::is_empty(root_ + "/empty"));
  EXPECT_FALSE(RenamePathNoReplace(root_ + "/src", root_ + "/moved"));
  EXPECT_EQ(ReadText(root_ + "/moved/keep"), "k");
  // A link is moved itself.
  EXPECT_FALSE(RenamePathNoReplace(root_ + "/abs_out", root_ + "/link2"));
  // is_symlink looks at the name itself, so it would fail if the call had moved the directory
  // behind the link.
  EXPECT_TRUE(fs::is_symlink(root_ + "/link2"));
  EXPECT_EQ(ReadText(base_ + "/outside/secret"), "s");
}

// Creating must either leave the complete file under its name or leave the name as it was. The
// final listing also catches temporary files left behind by the successful call or by the refused
// ones.
TEST_F(FsopsTest, CreateFileNoReplaceWritesWholeFilesOnly) {
  ::umask(022);
  auto dir = OpenBeneath(root_fd_.get(), "in", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir.ok());
  base::Error created = CreateFileNoReplace(dir->get(), "marker", "1234\n", 0600);
  ASSERT_FALSE(created) << created.text();
  EXPECT_EQ(ReadText(root_ + "/in/marker"), "1234\n");
  struct stat st {};
  ASSERT_EQ(::lstat((root_ + "/in/marker").c_str(), &st), 0);
  // The mode must be exactly the one asked for; 0600 has no bits that the umask of 022 would
  // clear.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A taken name, a file or a link, is never replaced.
  base::Error err = CreateFileNoReplace(dir->get(), "marker", "other\n", 0600);
  EXPECT_EQ(base::ErrnoOf(err), EEXIST) << err.text();
  EXPECT_EQ(ReadText(root_ + "/in/marker"), "1234\n");
  // The link leads to an existing file outside the root. Following it and writing would change "s"
  // to "x", which the check on secret would show.
  fs::create_symlink(base_ + "/outside/secret", root_ + "/in/link");
  EXPECT_EQ(base::ErrnoOf(CreateFileNoReplace(dir->get(), "link", "x", 0600)), EEXIST);
  EXPECT_EQ(ReadText(base_ + "/outside/secret"), "s");
  // Nothing but the created files is left in the directory.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_ + "/in")) names.push_back(e.path().filename());
  // A directory iterator has no fixed order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"link", "marker", "sub"}));
}

// Removal must delete links as entries and leave what they lead to. The links sit at the top, in
// the middle and at the deepest level, so a check made only on the first level would not pass.
TEST_F(FsopsTest, RemoveAllAtNeverFollowsLinks) {
  // A tree with links to the outside at every level, to a directory and
  // to a file, and a directory without permissions for others.
  fs::create_directories(root_ + "/doomed/a/b/c");
  std::ofstream(root_ + "/doomed/top") << "t";
  std::ofstream(root_ + "/doomed/a/b/c/deep") << "d";
  fs::create_directory_symlink(base_ + "/outside", root_ + "/doomed/out_dir");
  fs::create_symlink(base_ + "/outside/secret", root_ + "/doomed/a/out_file");
  fs::create_directory_symlink(base_ + "/outside", root_ + "/doomed/a/b/c/out_deep");
  fs::create_symlink("missing", root_ + "/doomed/a/dangling");
  ::chmod((root_ + "/doomed/a/b").c_str(), 0700);
  ASSERT_FALSE(RemoveAllAt(root_fd_.get(), "doomed"));
  // symlink_status is needed because a plain exists follows links and would report a leftover
  // dangling link as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/doomed")));
  EXPECT_EQ(ReadText(base_ + "/outside/secret"), "s");
  // The name itself may be a link: it goes, its target stays.
  ASSERT_FALSE(RemoveAllAt(root_fd_.get(), "abs_out"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/abs_out")));
  EXPECT_EQ(ReadText(base_ + "/outside/secret"), "s");
  // A missing name is done already; a path is not a name.
  EXPECT_FALSE(RemoveAllAt(root_fd_.get(), "missing"));
  EXPECT_EQ(base::ErrnoOf(RemoveAllAt(root_fd_.get(), "in/sub")), EINVAL);
  // Taken as a name, .. would mean the parent of the root, so it is rejected before anything is
  // removed.
  EXPECT_EQ(base::ErrnoOf(RemoveAllAt(root_fd_.get(), "..")), EINVAL);
  EXPECT_TRUE(fs::exists(root_ + "/in/sub/f"));
}

// The expected types are those of the entries themselves: inner leads to a directory but is listed
// as S_IFLNK. The result is compared without sorting, so the order by name is part of what is
// checked.
TEST_F(FsopsTest, ReadDirListsEntriesThemselvesInNameOrder) {
  auto entries = ReadDir(root_);
  ASSERT_TRUE(entries.ok()) << entries.error().text();
  std::vector<std::pair<std::string, mode_t>> got;
  for (const DirEntry& e : *entries) got.emplace_back(e.name, e.type);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, mode_t>>{
                     {"abs_file", S_IFLNK}, {"abs_out", S_IFLNK}, {"in", S_IFDIR}, {"inner", S_IFLNK},
                     {"rel_out", S_IFLNK}}));
  auto missing = ReadDir(root_ + "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(base::ErrnoOf(missing.error()), ENOENT);
}

// The directory holds 299 files and one subdirectory, 300 entries in all. Pages of 128 therefore
// come as 128, 128 and 44, and an empty page marks the end.
TEST_F(FsopsTest, DirStreamReadsInPagesAndCountsEntries) {
  std::string dir = base_ + "/many";
  fs::create_directories(dir + "/d");
  for (int i = 0; i < 299; ++i) std::ofstream(dir + "/f" + std::to_string(i)) << "x";
  auto s = DirStream::Open(dir);
  ASSERT_TRUE(s.ok()) << s.error().text();
  std::vector<std::string> names;
  std::vector<size_t> pages;
  for (;;) {
    auto page = s->Read(128);
    ASSERT_TRUE(page.ok()) << page.error().text();
    // The size is stored before the loop can break, so the closing 0 is recorded too.
    pages.push_back(page->size());
    if (page->empty()) break;
    for (const auto& e : *page) {
      names.push_back(e.name);
      EXPECT_EQ(e.type, e.name == "d" ? S_IFDIR : S_IFREG) << e.name;
    }
  }
  EXPECT_EQ(pages, (std::vector<size_t>{128, 128, 44, 0}));
  EXPECT_EQ(s->Count(), 300);
  std::sort(names.begin(), names.end());
  // In a sorted list duplicates are neighbours, so unique returns end() only if there are none.
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end()) << "no entry twice, no . or ..";

  // A fresh stream skipped by the count lands where the first one was.
  auto first = DirStream::Open(dir);
  auto again = DirStream::Open(dir);
  ASSERT_TRUE(first.ok() && again.ok());
  // One stream skips 256 entries in a single read, the other in reads of 200 and 56. The following
  // ten must match, so the position depends on the number of entries read and not on the page
  // sizes.
  auto head = first->Read(256);
  ASSERT_TRUE(again->Read(200).ok() && again->Read(56).ok());
  auto a = first->Read(10), b = again->Read(10);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(a->size(), b->size());
  for (size_t i = 0; i < a->size(); ++i) EXPECT_EQ((*a)[i].name, (*b)[i].name);

  EXPECT_EQ(base::ErrnoOf(DirStream::Open(dir + "/f1").error()), ENOTDIR);
  fs::create_directory_symlink(dir, base_ + "/link");
  int e = base::ErrnoOf(DirStream::Open(base_ + "/link").error());
  EXPECT_TRUE(e == ENOTDIR || e == ELOOP) << "a final link is not followed: " << e;
}

// OpenAt looks up the name below the given descriptor; the third argument is the path the stream
// reports in path() and in its errors.
TEST_F(FsopsTest, DirStreamOpenAtIsRelativeToItsParent) {
  std::string dir = base_ + "/parent";
  fs::create_directories(dir + "/sub");
  std::ofstream(dir + "/sub/f") << "x";
  std::ofstream(dir + "/file") << "x";
  fs::create_directory_symlink(dir + "/sub", dir + "/link");
  auto parent = DirStream::Open(dir);
  ASSERT_TRUE(parent.ok()) << parent.error().text();
  auto sub = DirStream::OpenAt(parent->fd(), "sub", dir + "/sub");
  ASSERT_TRUE(sub.ok()) << sub.error().text();
  EXPECT_EQ(sub->path(), dir + "/sub");
  auto page = sub->Read(10);
  ASSERT_TRUE(page.ok() && page->size() == 1u);
  EXPECT_EQ((*page)[0].name, "f");
  EXPECT_EQ((*page)[0].type, S_IFREG);

  auto missing = DirStream::OpenAt(parent->fd(), "missing", dir + "/missing");
  EXPECT_EQ(base::ErrnoOf(missing.error()), ENOENT);
  // The lookup itself used only the short name, so the full path in the message must come from the
  // third argument.
  EXPECT_NE(missing.error().text().find(dir + "/missing"), std::string::npos) << missing.error().text();
  EXPECT_EQ(base::ErrnoOf(DirStream::OpenAt(parent->fd(), "file", dir + "/file").error()), ENOTDIR);
  int e = base::ErrnoOf(DirStream::OpenAt(parent->fd(), "link", dir + "/link").error());
  EXPECT_TRUE(e == ENOTDIR || e == ELOOP) << "a final link is not followed: " << e;
}

// Every component is checked on the way down. On a link or a file in the way the error carries the
// path up to and including that component, so in/sub/f/x reports in/sub/f.
TEST_F(FsopsTest, MkdirAllNoFollowCreatesAndRefusesLinks) {
  ::umask(022);
  struct Case {
    std::string rel;
    std::string unsafe;  // empty: succeeds
  } cases[] = {
      {"new/a/b", ""},
      {"in//sub/c", ""},
      {"inner/x", "inner"},        // a link inside the root is still refused
      {"abs_out/x", "abs_out"},
      {"in/sub/f/x", "in/sub/f"},  // a file in the way
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto r = MkdirAllNoFollow(root_fd_.get(), c.rel, 0755);
    if (c.unsafe.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      struct stat st {};
      ASSERT_EQ(0, ::lstat((root_ + "/" + c.rel).c_str(), &st));
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(0755u, st.st_mode & 0777);
    } else {
      ASSERT_FALSE(r.ok());
      auto* u = base::As<UnsafeComponentError>(r.error());
      ASSERT_NE(nullptr, u) << r.error().text();
      EXPECT_EQ(c.unsafe, u->prefix());
    }
  }
  // Following abs_out would have created x here.
  EXPECT_FALSE(fs::exists(base_ + "/outside/x"));
}

}  // namespace
}  // namespace platform::fsops
