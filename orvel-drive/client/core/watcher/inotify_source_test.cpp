/*
 * Tests the mask mapping, the hand-off queue with its overflow states, the counters, path
 * resolution and the handling of directories that cannot be watched. Records are fed straight into
 * Emit and Start is not called, so the queue tests depend on no kernel timing. Watch failures are
 * produced by an add_watch hook that sets errno for chosen paths. The counters of
 * RuntimeWatchStats belong to the whole process, so tests compare them with a value read earlier.
 */
#include "orvel-drive/client/core/watcher/inotify_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "orvel-drive/client/core/watcher/watcher_test_util.h"

namespace orveldrive::watcher {
namespace {

namespace fs = std::filesystem;
namespace fw = platform::fswatch;

// Gives each test its own temporary directory with an empty root in it, and removes both
// afterwards. Files placed in base_ but outside root_ are not below the source's root.
class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvel-source-XXXXXX";
    // Resolved at once, because the temporary directory may itself be reached through a link, and
    // the expected paths are compared as text with resolved ones.
    base_ = fs::canonical(mkdtemp(tmpl)).string();
    root_ = base_ + "/root";
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(base_); }
  // A failed creation is recorded and gives nullptr, so tests that go on to use the pointer rely
  // on success.
  std::unique_ptr<InotifySource> Make(fw::Options options = {}) {
    auto src = InotifySource::New(root_, std::move(options));
    EXPECT_TRUE(src.ok()) << src.error().text();
    return src.ok() ? std::move(*src) : nullptr;
  }
  // Empties the hand-off queue only; events in the overflow buffer stay there.
  std::vector<NormalizedEvent> Drain(InotifySource& src) {
    std::vector<NormalizedEvent> out;
    while (auto ev = src.TakeEvent()) out.push_back(*ev);
    return out;
  }

  std::string base_, root_;
};

// Each row gives a kernel mask and the four fields expected from it. The root bits and the
// overflow bit have rows of their own, as they leave the mapping early.
TEST(InotifyMaskTest, KernelBitsBecomeEventMasks) {
  struct Case {
    uint32_t in;
    EventMask mask;
    bool candidate, root_changed, lost;
  } cases[] = {
      {IN_CREATE, kMaskCreate, false, false, false},
      {IN_CREATE | IN_ISDIR, kMaskCreate, false, false, false},
      {IN_MODIFY, kMaskWrite, false, false, false},
      {IN_CLOSE_WRITE, kMaskWrite, false, false, false},
      {IN_DELETE, kMaskRemove, false, false, false},
      {IN_MOVED_FROM, kMaskRename, true, false, false},
      {IN_MOVED_TO | IN_ISDIR, kMaskRename, true, false, false},
      {IN_ATTRIB, kMaskAttribute, false, false, false},
      {IN_DELETE_SELF, kMaskRename, false, true, false},
      {IN_MOVE_SELF, kMaskRename, true, true, false},
      {IN_UNMOUNT, kMaskRename, false, true, false},
      {IN_Q_OVERFLOW, 0, false, false, true},
      {IN_ISDIR, 0, false, false, false},
      {IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE, 0, false, false, false},
  };
  for (const auto& c : cases) {
    MappedRecord m = MapInotifyMask(c.in);
    EXPECT_EQ(m.mask, c.mask) << std::hex << c.in;
    EXPECT_EQ(m.directory_candidate, c.candidate) << std::hex << c.in;
    EXPECT_EQ(m.root_changed, c.root_changed) << std::hex << c.in;
    EXPECT_EQ(m.lost, c.lost) << std::hex << c.in;
  }
}

// Each record is taken straight after it is emitted, so an event left over by one row would show
// up in the next. The second row also checks that "/a//b/" is cleaned to "/a/b", and the third
// that a record of a directory below is addressed to the root.
TEST_F(SourceTest, RecordsBecomeNormalizedEvents) {
  auto src = Make();
  struct Case {
    fw::Event in;
    std::optional<NormalizedEvent> want;
  } cases[] = {
      {{root_ + "/a", IN_CREATE}, NormalizedEvent{root_ + "/a", kMaskCreate, false, false}},
      {{root_ + "/a//b/", IN_MOVED_TO}, NormalizedEvent{root_ + "/a/b", kMaskRename, false, true}},
      {{root_ + "/x", IN_DELETE_SELF}, NormalizedEvent{root_, kMaskRename, false, false}},
      {{root_, IN_MOVE_SELF}, NormalizedEvent{root_, kMaskRename, false, true}},
      {{root_, IN_ATTRIB}, std::nullopt},  // the root's own metadata
      {{root_ + "/f", IN_ISDIR}, std::nullopt},
      {{root_ + "/f", IN_OPEN}, std::nullopt},
  };
  for (const auto& c : cases) {
    src->Emit(c.in);
    auto got = src->TakeEvent();
    EXPECT_EQ(got, c.want) << c.in.path << " " << std::hex << c.in.mask;
  }
}

TEST_F(SourceTest, FullQueueSwitchesToOverflowBatchesReplayedInPathOrder) {
  auto src = Make();
  // Fills the queue to exactly its capacity, which must not raise the signal yet.
  for (size_t i = 0; i < kEventQueueCapacity; ++i) src->Emit({root_ + "/q" + std::to_string(i), IN_CREATE});
  EXPECT_FALSE(src->TakeOverflowSignal());
  // The first event beyond capacity. This path comes again two lines down, to show that the masks
  // merge.
  src->Emit({root_ + "/z", IN_CREATE});
  src->Emit({root_ + "/m", IN_MODIFY});
  src->Emit({root_ + "/z", IN_ATTRIB});
  // Once overflowing, events go to the buffer even when the queue has room.
  EXPECT_EQ(Drain(*src).size(), kEventQueueCapacity);
  // Emitted last but sorted first in the batch, since the buffer is a map keyed by path.
  src->Emit({root_ + "/a", IN_MOVED_TO});
  EXPECT_TRUE(src->TakeOverflowSignal());
  EXPECT_FALSE(src->TakeOverflowSignal());  // one slot
  auto [batch, complete] = src->TakeOverflowEvents();
  ASSERT_TRUE(complete);
  std::vector<NormalizedEvent> want = {
      {root_ + "/a", kMaskRename, false, true},
      {root_ + "/m", kMaskWrite, false, false},
      {root_ + "/z", kMaskCreate | kMaskAttribute, false, false},
  };
  // Four events in the buffer give three records, as the two for /z share one.
  EXPECT_EQ(batch, want);
  EXPECT_FALSE(src->TakeOverflowSignal());  // nothing left
  // Overflow mode is off again: the queue takes events.
  src->Emit({root_ + "/after", IN_CREATE});
  // The new event is found in the queue, which shows that taking the last batch ended overflow
  // mode.
  EXPECT_EQ(Drain(*src).size(), 1u);
  EXPECT_FALSE(src->TakeOverflowEvents().second);
}

TEST_F(SourceTest, OverflowBatchesRotateUntilTheNinthFullOneLosesEverything) {
  auto src = Make();
  for (size_t i = 0; i < kEventQueueCapacity; ++i) src->Emit({root_ + "/q" + std::to_string(i), IN_CREATE});
  // Padding to seven digits makes text order equal number order: p0000009 sorts before p0000010,
  // whereas p10 would sort before p9.
  auto path = [&](size_t i) {
    char name[32];
    snprintf(name, sizeof name, "/p%07zu", i);
    return root_ + name;
  };
  // Two batches: the 32769th distinct path starts the second.
  for (size_t i = 0; i <= kOverflowBatchPaths; ++i) src->Emit({path(i), IN_MODIFY});
  ASSERT_TRUE(src->TakeOverflowSignal());
  auto first = src->TakeOverflowEvents();
  ASSERT_TRUE(first.second);
  // The full batch comes out first, without the path that caused the rotation.
  ASSERT_EQ(first.first.size(), kOverflowBatchPaths);
  EXPECT_EQ(first.first.front().AbsPath, path(0));
  EXPECT_TRUE(std::is_sorted(first.first.begin(), first.first.end(),
                             [](const auto& a, const auto& b) { return a.AbsPath < b.AbsPath; }));
  EXPECT_TRUE(src->TakeOverflowSignal());  // the rest is signalled again
  auto second = src->TakeOverflowEvents();
  ASSERT_TRUE(second.second);
  ASSERT_EQ(second.first.size(), 1u);
  EXPECT_EQ(second.first[0].AbsPath, path(kOverflowBatchPaths));

  // Eight full batches waiting, then one more rotation: all is lost.
  Drain(*src);
  // The queue was drained, so it must be filled again before events reach the overflow buffer.
  for (size_t i = 0; i < kEventQueueCapacity; ++i) src->Emit({root_ + "/q" + std::to_string(i), IN_CREATE});
  // 32768 * 9 = 294912 paths fill eight waiting batches and the current one. The loop below runs
  // to fill inclusive, and that one further path causes the loss.
  const size_t fill = kOverflowBatchPaths * (kOverflowMaxFullBatches + 1);
  for (size_t i = 0; i <= fill; ++i) src->Emit({path(i), IN_MODIFY});
  EXPECT_TRUE(src->TakeOverflowSignal());
  auto lost = src->TakeOverflowEvents();
  EXPECT_FALSE(lost.second);
  EXPECT_TRUE(lost.first.empty());
  // After the loss is taken the source is back to normal.
  Drain(*src);
  src->Emit({root_ + "/fresh", IN_CREATE});
  EXPECT_EQ(Drain(*src).size(), 1u);
}

// The second Close and the destructor must leave the count alone, or it would fall below its
// starting value. An event emitted after Close must not reach the queue.
TEST_F(SourceTest, CloseCountsOnceAndDropsLaterEvents) {
  auto before = RuntimeWatchStats();
  auto src = Make();
  EXPECT_EQ(RuntimeWatchStats().first, before.first + 1);
  EXPECT_FALSE(src->Close());
  EXPECT_FALSE(src->Close());
  EXPECT_EQ(RuntimeWatchStats().first, before.first);
  src->Emit({root_ + "/late", IN_CREATE});
  EXPECT_FALSE(src->TakeEvent().has_value());
  src.reset();
  EXPECT_EQ(RuntimeWatchStats().first, before.first);
}

TEST_F(SourceTest, CanonicalEventPath) {
  // /link leads to /real, so one directory has two spellings, and filelink adds a link as the last
  // element of a path. The /link/gone case names a directory that was never made, which looks the
  // same as a deleted one.
  fs::create_directories(base_ + "/real/dir");
  fs::create_directory_symlink(base_ + "/real", base_ + "/link");
  std::ofstream(base_ + "/real/file") << "x";
  fs::create_symlink(base_ + "/real/file", base_ + "/real/filelink");
  struct Case {
    std::string in, want;
  } cases[] = {
      {base_ + "/link/gone/deeper", base_ + "/real/gone/deeper"},  // deleted under a linked folder
      {base_ + "/link/dir/", base_ + "/real/dir"},
      {base_ + "/link/filelink", base_ + "/real/file"},  // a final link is replaced by its target
      {base_ + "/real/./dir/../file", base_ + "/real/file"},
      {"rel/../x//y", "x/y"},
      {"", "."},
      {"/nonexistent-orvel-root/a", "/nonexistent-orvel-root/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalEventPath(c.in), c.want) << c.in;
}

TEST_F(SourceTest, DirectoryThatCannotBeWatchedIsCountedLoggedOnceAndLosesDetail) {
  testutil::ScopedLogCapture logs;
  fs::create_directories(root_ + "/full1");
  fs::create_directories(root_ + "/full2");
  fw::Options options;
  // Fails for paths containing "/full" with the error of an exhausted watch limit and passes the
  // others on to the kernel.
  options.add_watch = [](int fd, const char* path, uint32_t mask) {
    if (std::string(path).find("/full") != std::string::npos) {
      errno = ENOSPC;
      return -1;
    }
    return inotify_add_watch(fd, path, mask);
  };
  auto src = Make(options);
  const int64_t failures = RuntimeWatchStats().second;
  // The call succeeds although two directories below the root fail: those are reported through the
  // counter and the loss signal, not the result.
  ASSERT_FALSE(src->AddRecursive(root_));
  EXPECT_EQ(RuntimeWatchStats().second, failures + 2);
  EXPECT_TRUE(src->TakeOverflowSignal());
  // False here means that detail was lost, as the signal was raised just before.
  EXPECT_FALSE(src->TakeOverflowEvents().second);
  fs::create_directories(root_ + "/full3");
  // Here the directory asked for is itself refused, so its error is returned and counted as well.
  EXPECT_EQ(base::ErrnoOf(src->AddRecursive(root_ + "/full3")), ENOSPC);
  EXPECT_EQ(RuntimeWatchStats().second, failures + 3);
  EXPECT_TRUE(src->TakeOverflowSignal());
  std::string text = logs->Text();
  size_t first = text.find("fs.inotify.max_user_watches=");
  EXPECT_NE(first, std::string::npos) << text;
  // Three failures in two reports, but the limit is named in a single log line.
  EXPECT_EQ(text.find("fs.inotify.max_user_watches=", first + 1), std::string::npos) << text;
  // A directory that vanished before its watch is not a failure.
  EXPECT_EQ(base::ErrnoOf(src->AddRecursive(root_ + "/never")), ENOENT);
  EXPECT_EQ(RuntimeWatchStats().second, failures + 3);
}


// Directories refused for their permissions, and entries the watcher
// kept as such, are handed over once each to be tried again; directories
// refused for the watch limit are not kept.
TEST_F(SourceTest, DirectoriesRefusedForTheirPermissionsAreHandedOverOnce) {
  fs::create_directories(root_ + "/a/denied/below");
  fs::create_directories(root_ + "/b/denied");
  fs::create_directories(root_ + "/full");
  fw::Options options;
  // Two kinds of refusal: EACCES for names ending in /denied, which are kept, and ENOSPC for
  // /full, which is not.
  options.add_watch = [](int fd, const char* path, uint32_t mask) {
    const std::string_view p(path);
    if (p.ends_with("/denied") || p.ends_with("/full")) {
      errno = p.ends_with("/full") ? ENOSPC : EACCES;
      return -1;
    }
    return inotify_add_watch(fd, path, mask);
  };
  auto src = Make(options);
  ASSERT_FALSE(src->AddRecursive(root_));
  // Only the refused directory is handed over; the one below it does not appear on its own.
  EXPECT_EQ(src->TakeRefusedAtOrBelow(root_ + "/a"), std::vector<std::string>{root_ + "/a/denied"});
  EXPECT_TRUE(src->TakeRefusedAtOrBelow(root_ + "/a").empty());
  // A refused directory above the path asked for does not match.
  EXPECT_TRUE(src->TakeRefusedAtOrBelow(root_ + "/b/denied/x").empty());
  // Tried again and refused again, it is kept again.
  EXPECT_EQ(base::ErrnoOf(src->AddRecursive(root_ + "/b/denied")), EACCES);
  // Asking at the root gives a single entry: a/denied was taken before and full was never kept.
  EXPECT_EQ(src->TakeRefusedAtOrBelow(root_), std::vector<std::string>{root_ + "/b/denied"});
  EXPECT_TRUE(src->TakeRefusedAtOrBelow(root_).empty());
  // An entry the watcher could not look at is kept with them.
  src->KeepRefused(root_ + "/c/unseen");
  EXPECT_EQ(src->TakeRefusedAtOrBelow(root_ + "/c"), std::vector<std::string>{root_ + "/c/unseen"});
}

}  // namespace
}  // namespace orveldrive::watcher
