/*
 * Exercises the LocalFS returned by NewOSLocalFS, and PrepareConflictRoot, on real files, links,
 * pipes and mounts under /tmp. The fixture builds a fresh root next to an outside directory, with
 * links leading from one to the other. Tests pass full paths to the file system and then mostly
 * check the disk through std::filesystem, so the code under test does not vouch for itself. A
 * base::Error is true on failure: EXPECT_TRUE around a call means it must be refused, EXPECT_FALSE
 * that it must succeed. The no-replace install and directory move are reached by dynamic_cast from
 * the same object.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "base/io.h"
#include "orvel-drive/client/core/applier/applier_test_util.h"
#include "orvel-drive/client/core/applier/localfs.h"
#include "platform/file_identity.h"

namespace orveldrive::applier {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a match with non-empty content also
// proves that the file exists. Links are followed.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Truncates an existing file and follows links. The stream is a temporary, so the content is
// flushed and closed when the statement ends. The parent directory must already exist.
void WriteFile(const std::string& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

// Everything below dir: type, link target or content, mode.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  // Keyed by full path, so two snapshots compare equal whatever order the directory iteration
  // returns.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto& e = *it;
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    // st_mode from lstat holds the type bits as well as the permissions, and for a link they are
    // the link's own. Times are not recorded, so a mere touch does not show as a difference.
    std::string v = std::to_string(st.st_mode) + ":";
    // Links must be tested first: is_regular_file follows them and would record the target's
    // content instead of the link.
    if (e.is_symlink()) {
      v += "link:" + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      v += "file:" + ReadFile(e.path());
    } else {
      v += "dir";
    }
    out[e.path().string()] = v;
  }
  return out;
}

class OSLocalFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/orvel-rootfs-XXXXXX";
    base_ = mkdtemp(tmpl);
    root_ = base_ + "/root";
    outside_ = base_ + "/outside";
    fs::create_directories(root_ + "/in/sub");
    fs::create_directories(outside_ + "/dir");
    WriteFile(outside_ + "/secret", "secret");
    WriteFile(outside_ + "/dir/victim", "victim");
    WriteFile(root_ + "/a.txt", "hello");
    fs::create_directory_symlink(outside_, root_ + "/abs_out");
    fs::create_directory_symlink("../outside", root_ + "/rel_out");
    // Resolved step by step: "in/.." is back at the root, the next ".." is base_, and "outside" is
    // then the directory beside the root. The path starts inside and leaves only midway.
    fs::create_directory_symlink("in/../../outside", root_ + "/dotdot_out");
    fs::create_directory_symlink("in/sub", root_ + "/inner");
    // Unlike the links above, this one points to a file, so it tests the last path component
    // rather than a parent.
    fs::create_symlink(outside_ + "/secret", root_ + "/final_out");
    fsys_ = NewOSLocalFS(root_);
  }
  // remove_all deletes links themselves and does not descend through them.
  void TearDown() override { fs::remove_all(base_); }
  std::string R(const std::string& rel) { return root_ + "/" + rel; }

  std::string base_, root_, outside_;
  std::shared_ptr<LocalFS> fsys_;
};

TEST_F(OSLocalFSTest, AttacksAreRefusedAndTouchNothingOutside) {
  // Taken once for all six bases and compared at the end, so a change made outside by any call in
  // the loop shows up.
  auto before = Snapshot(outside_);
  auto* mover = dynamic_cast<DirectoryMover*>(fsys_.get());
  auto* installer = dynamic_cast<NoReplaceInstaller*>(fsys_.get());
  ASSERT_NE(mover, nullptr);
  ASSERT_NE(installer, nullptr);
  const std::string bases[] = {
      root_ + "/../outside",  // lexical ".."
      outside_,               // absolute path outside
      R("abs_out"),           // absolute symbolic link
      R("rel_out"),           // relative link leading out
      R("dotdot_out"),        // link whose ".." climbs out
      R("in/../rel_out"),     // link reached through ".."
  };
  for (const auto& b : bases) {
    SCOPED_TRACE(b);
    // Both sources are put back in every round, so that a refusal comes from the other path and
    // not from a missing source.
    WriteFile(R("tmp.part"), "new");
    fs::create_directories(R("mydir"));
    EXPECT_TRUE(fsys_->AtomicReplace(R("tmp.part"), b + "/secret"));
    EXPECT_TRUE(fsys_->AtomicReplace(R("tmp.part"), b + "/newfile"));
    EXPECT_TRUE(fsys_->Rename(R("tmp.part"), b + "/dir/victim"));
    // Escapes are tried in both directions: here the outside path is the source, and a success
    // would bring the secret into the root.
    EXPECT_TRUE(fsys_->Rename(b + "/secret", R("stolen")));
    EXPECT_TRUE(fsys_->CopyFile(R("a.txt"), b + "/copy"));
    EXPECT_TRUE(fsys_->CopyFile(b + "/secret", R("stolen")));
    EXPECT_FALSE(fsys_->LocalFingerprint(b + "/secret").ok());
    EXPECT_FALSE(fsys_->Lstat(b + "/secret").ok());
    EXPECT_TRUE(fsys_->MkdirAll(b + "/newdir/deeper"));
    EXPECT_TRUE(fsys_->Remove(b + "/secret"));
    EXPECT_TRUE(fsys_->Remove(b + "/dir/victim"));
    // These two calls return no error, so a refusal shows as an empty identity and a zero time,
    // the same values a missing file gives.
    EXPECT_EQ(fsys_->PlatformFileID(b + "/secret"), "");
    EXPECT_EQ(fsys_->LocalMtimeNs(b + "/secret"), 0);
    EXPECT_TRUE(installer->InstallFileNoReplace(R("a.txt"), b + "/installed"));
    EXPECT_TRUE(installer->InstallFileNoReplace(b + "/secret", R("installed")));
    EXPECT_TRUE(mover->MoveDirectoryNoReplace(R("mydir"), b + "/moved", ""));
    EXPECT_TRUE(mover->MoveDirectoryNoReplace(b + "/dir", R("moved"), ""));
    EXPECT_FALSE(fs::exists(R("stolen")));
    EXPECT_FALSE(fs::exists(R("installed")));
    EXPECT_FALSE(fs::exists(R("moved")));
  }
  // A final link to the outside is acted on itself, never followed out.
  EXPECT_FALSE(fsys_->LocalFingerprint(R("final_out")).ok());
  // The copy is refused outright: neither the secret nor the link itself may turn up under the new
  // name.
  EXPECT_TRUE(fsys_->CopyFile(R("final_out"), R("stolen")));
  EXPECT_EQ(fsys_->PlatformFileID(R("final_out")), "");
  auto info = fsys_->Lstat(R("final_out"));
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->IsSymlink());
  WriteFile(R("tmp.part"), "new");
  // The rename replaces the link, not its target. Reading "new" back would also succeed through a
  // surviving link, so it is the snapshot comparison below that proves the outside file was not
  // written.
  EXPECT_FALSE(fsys_->AtomicReplace(R("tmp.part"), R("final_out")));
  EXPECT_EQ(ReadFile(R("final_out")), "new");
  fs::create_symlink(outside_ + "/secret", R("final_out2"));
  EXPECT_FALSE(fsys_->Remove(R("final_out2")));
  // symlink_status looks at the link itself. A plain exists would follow it, and would also be
  // false if the target had been deleted instead of the link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(R("final_out2"))));

  EXPECT_EQ(Snapshot(outside_), before);
  // The message quotes the path as the caller gave it, with its "..", not a resolved form.
  EXPECT_EQ(fsys_->Lstat(root_ + "/../outside/secret").error().text(),
            "applier: path \"" + root_ + "/../outside/secret\" escapes local fs root \"" + root_ + "\"");
}

TEST_F(OSLocalFSTest, LinksInsideTheRootAreFollowed) {
  WriteFile(R("in/sub/f"), "inner");
  auto fp = fsys_->LocalFingerprint(R("inner/f"));
  ASSERT_TRUE(fp.ok()) << fp.error().text();
  EXPECT_EQ(fp->hash, base::Sha256Hex("inner"));
  // "inner" points to "in/sub", so what is made through the link is looked up under the real path.
  EXPECT_FALSE(fsys_->MkdirAll(R("inner/made")));
  EXPECT_TRUE(fs::is_directory(R("in/sub/made")));
  EXPECT_FALSE(fsys_->CopyFile(R("inner/f"), R("inner/copy")));
  EXPECT_EQ(ReadFile(R("in/sub/copy")), "inner");
}

// A check of the path followed by a separate use of it would fail here, because the directory can
// turn into a link between the two.
TEST_F(OSLocalFSTest, SymlinkSwappedInMidOperationNeverLeadsOut) {
  fs::create_directories(R("swap"));
  fs::create_directory_symlink(outside_ + "/dir", R("swap_alt"));
  WriteFile(R("swap/victim"), "mine");
  auto before = Snapshot(outside_);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // RENAME_EXCHANGE swaps both names in one step, so "swap" exists at every moment, either as
    // the real directory or as the link to the outside one.
    const std::string a = R("swap"), b = R("swap_alt");
    while (!stop.load()) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  for (int i = 0; i < 300; ++i) {
    std::string n = std::to_string(i);
    // The helper follows links, so it writes straight into the root and never through "swap";
    // otherwise the test itself could change the outside directory. The results below are ignored
    // because success and refusal are both right, depending on the moment.
    WriteFile(R("t" + n), "t");
    (void)fsys_->MkdirAll(R("swap/d" + n));
    (void)fsys_->CopyFile(R("a.txt"), R("swap/c" + n));
    (void)fsys_->AtomicReplace(R("t" + n), R("swap/victim"));
    (void)fsys_->Remove(R("swap/victim"));
    (void)fsys_->LocalFingerprint(R("swap/victim"));
    (void)fsys_->PlatformFileID(R("swap/victim"));
  }
  // The thread must be joined before the locals it captures by reference go away, and destroying a
  // joinable std::thread would end the process.
  stop = true;
  swapper.join();
  EXPECT_EQ(Snapshot(outside_), before);
}

TEST_F(OSLocalFSTest, NoReplaceOperationsNeverOverwrite) {
  WriteFile(R("backup.txt"), "old backup");
  EXPECT_EQ(fsys_->CopyFile(R("a.txt"), R("backup.txt")), ErrConflictBackupExists);
  EXPECT_EQ(ReadFile(R("backup.txt")), "old backup");
  // Names starting with ".conflict-" are the copy's temporaries. The root is the destination's
  // parent here, so a leftover would lie directly in it.
  for (const auto& e : fs::directory_iterator(root_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".conflict-")) << e.path();
  }
  // A fresh copy lands with the content and creates its parents.
  ASSERT_FALSE(fsys_->CopyFile(R("a.txt"), R("Conflict/Vol/a (x).txt")));
  EXPECT_EQ(ReadFile(R("Conflict/Vol/a (x).txt")), "hello");
  EXPECT_EQ(ReadFile(R("a.txt")), "hello");

  auto* installer = dynamic_cast<NoReplaceInstaller*>(fsys_.get());
  WriteFile(R("prepared"), "converted");
  EXPECT_TRUE(installer->InstallFileNoReplace(R("prepared"), R("backup.txt")));
  EXPECT_EQ(ReadFile(R("backup.txt")), "old backup");
  // A refused install leaves its source in place; the successful one below consumes it, unlike
  // CopyFile, which keeps the source.
  EXPECT_TRUE(fs::exists(R("prepared")));
  ASSERT_FALSE(installer->InstallFileNoReplace(R("prepared"), R("published")));
  EXPECT_EQ(ReadFile(R("published")), "converted");
  EXPECT_FALSE(fs::exists(R("prepared")));

  auto* mover = dynamic_cast<DirectoryMover*>(fsys_.get());
  fs::create_directories(R("src/d"));
  WriteFile(R("src/d/f"), "f");
  fs::create_directories(R("taken"));  // even an empty directory is not replaced
  base::Error err = mover->MoveDirectoryNoReplace(R("src"), R("taken"), "");
  ASSERT_TRUE(err);
  // The cause stays readable as an errno behind the added message prefix, so callers need not
  // parse text.
  EXPECT_EQ(base::ErrnoOf(err), EEXIST) << err.text();
  EXPECT_TRUE(err.text().starts_with("applier: move directory to Conflict: ")) << err.text();
  EXPECT_TRUE(fs::exists(R("src/d/f")));
  // The third argument is the identity the source is expected to have. An empty string skips that
  // comparison, as in the call above, while a different identity stops the move before anything
  // changes.
  EXPECT_EQ(mover->MoveDirectoryNoReplace(R("src"), R("dst"), "feed:1").text(),
            "applier: directory identity changed before backup");
  EXPECT_TRUE(fs::exists(R("src/d/f")));
  // Even with no expected identity, a source that is a plain file is refused with the same
  // message.
  EXPECT_EQ(mover->MoveDirectoryNoReplace(R("a.txt"), R("dst2"), "").text(),
            "applier: directory identity changed before backup");
  std::string id = fsys_->PlatformFileID(R("src"));
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(mover->MoveDirectoryNoReplace(R("src"), R("Conflict/deep/src"), id));
  EXPECT_EQ(ReadFile(R("Conflict/deep/src/d/f")), "f");
  // The move keeps the directory's identity, even into parents that were created for it.
  EXPECT_EQ(fsys_->PlatformFileID(R("Conflict/deep/src")), id);
}

TEST_F(OSLocalFSTest, ReplaceAndRename) {
  WriteFile(R("dl.tmp"), "v2");
  WriteFile(R("in/target"), "v1");
  ASSERT_FALSE(fsys_->AtomicReplace(R("dl.tmp"), R("in/target")));
  EXPECT_EQ(ReadFile(R("in/target")), "v2");
  EXPECT_FALSE(fs::exists(R("dl.tmp")));
  // Rename creates the missing parents "new" and "new/parents" on its own.
  ASSERT_FALSE(fsys_->Rename(R("in/target"), R("new/parents/moved")));
  EXPECT_EQ(ReadFile(R("new/parents/moved")), "v2");
  base::Error err = fsys_->AtomicReplace(R("missing.tmp"), R("x"));
  ASSERT_TRUE(err);
  EXPECT_EQ(base::ErrnoOf(err), ENOENT);
  EXPECT_TRUE(err.text().starts_with("applier: atomic rename \"" + R("missing.tmp") + "\" -> \"" + R("x") + "\": "))
      << err.text();
  WriteFile(R("file"), "f");
  // "file" is a regular file, so it cannot serve as a parent. The error comes from that step and
  // names the parent rather than the whole target.
  err = fsys_->Rename(R("a.txt"), R("file/under"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("applier: mkdir parent \"" + R("file") + "\": ")) << err.text();
}

TEST_F(OSLocalFSTest, InspectionAndRemoval) {
  // A missing file is a successful fingerprint with exists set to false, whereas Lstat below
  // reports ENOENT for the same path.
  auto missing = fsys_->LocalFingerprint(R("nope"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->exists);
  EXPECT_EQ(missing->size, 0);
  EXPECT_EQ(missing->hash, "");
  auto dir = fsys_->LocalFingerprint(R("in"));
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(dir->exists);
  // A directory exists but has no hash, so an empty hash alone does not mean that the path is
  // missing.
  EXPECT_EQ(dir->hash, "");
  auto file = fsys_->LocalFingerprint(R("a.txt"));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->size, 5);
  EXPECT_EQ(file->hash, base::Sha256Hex("hello"));
  EXPECT_TRUE(fsys_->LocalFingerprint(root_)->exists);  // the root itself is accepted
  ::mkfifo(R("pipe").c_str(), 0600);
  EXPECT_FALSE(fsys_->LocalFingerprint(R("pipe")).ok());  // fails instead of blocking
  // Nothing opens the other end of the pipe, so a blocking open for reading in either call would
  // hang the test.
  EXPECT_TRUE(fsys_->CopyFile(R("pipe"), R("pipe-copy")));

  EXPECT_EQ(base::ErrnoOf(fsys_->Lstat(R("nope")).error()), ENOENT);
  EXPECT_EQ(base::ErrnoOf(fsys_->Lstat(R("nope/deeper")).error()), ENOENT);
  EXPECT_EQ(fsys_->LocalMtimeNs(R("nope")), 0);
  EXPECT_EQ(fsys_->PlatformFileID(R("nope")), "");
  EXPECT_GT(fsys_->LocalMtimeNs(R("a.txt")), 0);
  EXPECT_TRUE(fsys_->Lstat(root_)->IsDir());

  EXPECT_FALSE(fsys_->Remove(R("nope")));
  // Removing what is already gone counts as success, also when the parent is missing, so a removal
  // can be repeated.
  EXPECT_FALSE(fsys_->Remove(R("nope/deeper")));
  // "in" still holds "sub". Removal is not recursive, and the error matches both the sentinel and
  // the errno.
  base::Error err = fsys_->Remove(R("in"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrDirectoryNotEmpty));
  EXPECT_EQ(base::ErrnoOf(err), ENOTEMPTY);
  EXPECT_TRUE(err.text().starts_with("applier: directory not empty: ")) << err.text();
  EXPECT_FALSE(fsys_->Remove(R("in/sub")));
  EXPECT_FALSE(fsys_->Remove(R("a.txt")));
  EXPECT_FALSE(fs::exists(R("a.txt")));
  // The root can be inspected, as above, but not removed.
  EXPECT_TRUE(fsys_->Remove(root_));
  EXPECT_FALSE(fsys_->MkdirAll(R("x/y/z")));
  // Repeating the call on an existing directory succeeds.
  EXPECT_FALSE(fsys_->MkdirAll(R("x/y/z")));
  WriteFile(R("plain"), "p");
  EXPECT_TRUE(fsys_->MkdirAll(R("plain/sub")).text().starts_with("applier: mkdir directory \"" + R("plain/sub")));
}

TEST_F(OSLocalFSTest, IdentityIsStableAcrossRenameAndDistinct) {
  WriteFile(R("one"), "1");
  WriteFile(R("two"), "2");
  std::string one = fsys_->PlatformFileID(R("one"));
  std::string two = fsys_->PlatformFileID(R("two"));
  ASSERT_FALSE(one.empty());
  platform::FileIdentity parsed;
  EXPECT_TRUE(platform::ParseFileIdentity(one, &parsed)) << one;
  // The string has the same form and value as the one from platform::IdentifyFile, so identities
  // from both sources can be compared directly.
  EXPECT_EQ(one, platform::IdentifyFile(R("one"))->String());
  EXPECT_NE(one, two);
  // The new name is in another directory, so the identity cannot depend on the path.
  ASSERT_FALSE(fsys_->Rename(R("one"), R("in/sub/renamed")));
  EXPECT_EQ(fsys_->PlatformFileID(R("in/sub/renamed")), one);
  // Through a link inside the root: the identity of its target.
  fs::create_symlink("two", R("to_two"));
  EXPECT_EQ(fsys_->PlatformFileID(R("to_two")), two);
}

TEST_F(OSLocalFSTest, CopyOnFullDiskLeavesNoTemporary) {
  std::string small = base_ + "/small";
  fs::create_directories(small);
  // Mounting needs privileges, so the test is skipped where they are lacking.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs: " << strerror(errno);
  }
  // The source takes 40 KiB of the 64 KiB, which leaves at most 24 KiB: a second copy runs out of
  // space after it has started.
  WriteFile(small + "/big", std::string(40 * 1024, 'b'));
  auto fsys = NewOSLocalFS(small);
  base::Error err = fsys->CopyFile(small + "/big", small + "/Conflict/big (1)");
  // Names are collected before the unmount and checked after it, because a failing ASSERT returns
  // at once and would leave the mount in the way of TearDown.
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(small)) names.push_back(e.path().filename().string());
  ::umount(small.c_str());
  ASSERT_TRUE(err);
  EXPECT_EQ(base::ErrnoOf(err), ENOSPC) << err.text();
  EXPECT_TRUE(err.text().starts_with("applier: copy conflict content: ")) << err.text();
  for (const auto& n : names) EXPECT_FALSE(n.starts_with(".conflict-")) << n;
}

TEST_F(OSLocalFSTest, CopyOfAFileRewrittenMeanwhileIsRefused) {
  WriteFile(R("doc.txt"), std::string(300 * 1024, 'o'));
  // Declared outside the block so that the result outlives rewrite, whose scope has to end before
  // the second, undisturbed copy.
  base::Error err;
  {
    // An editor saves over the file after the copy's first chunk: a copy
    // would hold the old version's beginning only. None is made, and no
    // temporary stays behind.
    testutil::RewriteAtFailpoint rewrite("applier.copy.chunk_written", R("doc.txt"), "the editor's new version");
    err = fsys_->CopyFile(R("doc.txt"), R("Conflict/doc (1).txt"));
    // Proves that the copy reached the failpoint; without a hit, the checks below would say
    // nothing about a rewrite during the copy.
    ASSERT_GE(rewrite.hits(), 1);
  }
  EXPECT_EQ(err, ErrConflictSourceChanged) << err.text();
  EXPECT_FALSE(fs::exists(R("Conflict/doc (1).txt")));
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".conflict-")) << e.path();
  }
  EXPECT_EQ(ReadFile(R("doc.txt")), "the editor's new version");
  // Left alone, the same file copies whole.
  ASSERT_FALSE(fsys_->CopyFile(R("doc.txt"), R("Conflict/doc (1).txt")));
  EXPECT_EQ(ReadFile(R("Conflict/doc (1).txt")), "the editor's new version");
}

// Adds the candidate names in order of preference. Prepare can be called repeatedly, and each call
// chooses anew from what is on disk.
class ConflictRootTest : public OSLocalFSTest {
 protected:
  std::vector<std::string> Candidates() { return {R("Conflict"), R("Conflict (1)"), R("Conflict (2)")}; }
  base::Result<std::string> Prepare() { return PrepareConflictRoot(root_, Candidates()); }
};

TEST_F(ConflictRootTest, ClaimsAndChoosesAgain) {
  auto chosen = Prepare();
  ASSERT_TRUE(chosen.ok()) << chosen.error().text();
  EXPECT_EQ(*chosen, R("Conflict"));
  std::string marker = R("Conflict/.orvel-drive/conflict-root-owner");
  std::string id = platform::IdentifyFile(R("Conflict"))->String();
  // The marker is a fixed first line and then the identity of the folder that holds it, each ended
  // by a line feed.
  EXPECT_EQ(ReadFile(marker), "orvel-drive-conflict-root-v1\n" + id + "\n");
  // Masking with perms::all and comparing for equality makes this exact: 0600 for the marker and
  // 0700 for its directory, with nothing for group or others.
  EXPECT_EQ(fs::status(marker).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(R("Conflict/.orvel-drive")).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(*Prepare(), R("Conflict"));
  // Any valid marker proves ownership, even after the folder was recreated.
  fs::remove_all(R("Conflict"));
  // The marker was deleted along with the folder, so the name is free here and is claimed afresh.
  EXPECT_EQ(*Prepare(), R("Conflict"));
}

TEST_F(ConflictRootTest, UserFoldersAndLinksAreNeverUsed) {
  fs::create_directories(R("Conflict"));  // the user's own folder
  WriteFile(R("Conflict/mine"), "m");
  fs::create_directories(R("target"));
  fs::create_directory_symlink("target", R("Conflict (1)"));
  // The first candidate has no marker and the second is a link. The link is passed over although
  // its target is a directory inside the root.
  EXPECT_EQ(*Prepare(), R("Conflict (2)"));
  // Rejected candidates must stay untouched, including the directory behind the link.
  EXPECT_FALSE(fs::exists(R("Conflict/.orvel-drive")));
  EXPECT_FALSE(fs::exists(R("target/.orvel-drive")));
  // The first free candidate is claimed again once the user's folder goes.
  fs::remove_all(R("Conflict"));
  // An earlier claim on "Conflict (2)" does not bind later calls: the order of the candidates
  // decides.
  EXPECT_EQ(*Prepare(), R("Conflict"));
}

TEST_F(ConflictRootTest, InvalidMarkersAreNotOwnership) {
  const std::string id = "0123456789abcdef0123456789abcdef:42";
  const std::string invalid[] = {
      "orvel-drive-conflict-root-v1\n" + id,                  // no final line feed
      "orvel-drive-conflict-root-v1\n\n",                     // empty identity
      "orvel-drive-conflict-root-v1\n" + id + "\n" + id + "\n",  // two identity lines
      "other-marker-v1\n" + id + "\n",                        // different first line
      "orvel-drive-conflict-root-v1\n" + std::string(500, 'x') + "\n",  // 530 bytes
      "orvel-drive-conflict-root-v1\n",
  };
  for (const auto& content : invalid) {
    SCOPED_TRACE(content.substr(0, 60));
    // Longer content is checked only through Prepare below, which reads it from disk. The 530
    // bytes are 28 for the first line's text, 500 for the filler and two line feeds.
    if (content.size() <= 512) {
      EXPECT_FALSE(ConflictRootMarkerValid(content));
    }
    fs::remove_all(R("Conflict"));
    // The previous round claimed this folder, so it is removed to make every round start from a
    // free second candidate.
    fs::remove_all(R("Conflict (1)"));
    fs::create_directories(R("Conflict/.orvel-drive"));
    WriteFile(R("Conflict/.orvel-drive/conflict-root-owner"), content);
    EXPECT_EQ(*Prepare(), R("Conflict (1)"));
  }
  // The same identity in the right form is accepted, so the rejections above come from the form
  // and not from the identity.
  EXPECT_TRUE(ConflictRootMarkerValid("orvel-drive-conflict-root-v1\n" + id + "\n"));
}

TEST_F(ConflictRootTest, OnlyDirectChildrenOfTheRootQualify) {
  // In order: the root itself, a grandchild, a child of the outside directory and a sibling of the
  // root. None is a direct child, so the call fails and creates nothing at the paths checked
  // below.
  auto r = PrepareConflictRoot(root_, {root_, R("in/Conflict"), outside_ + "/Conflict", base_ + "/Conflict"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "no safe conflict backup directory available");
  EXPECT_FALSE(fs::exists(R("in/Conflict")));
  EXPECT_FALSE(fs::exists(base_ + "/Conflict"));
  WriteFile(R("Conflict"), "a file");
  // A plain file that holds the first name is passed over like a user's folder.
  EXPECT_EQ(*Prepare(), R("Conflict (1)"));
  EXPECT_FALSE(PrepareConflictRoot(base_ + "/missing-root", Candidates()).ok());
}

}  // namespace
}  // namespace orveldrive::applier
