/*
 * Runs real inotify watches over a scratch tree and checks the events, watch counts and errors
 * that come out. A test changes the disk on its own thread, the reader thread hands event groups
 * to `Sink`, and the test blocks there until the expected path and bits show up. `Open` creates
 * the watch and adds the root, and `Start` then sets the reader going, so a test can prepare the
 * tree or the options first. The test of unwatchable directories replaces the `add_watch` call and
 * needs no reader at all.
 */
#include "platform/fswatch/fswatch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/io.h"
#include "platform/fswatch/fswatch_test_util.h"

namespace platform::fswatch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects deliveries; waits are bounded so a missing event fails the test
// instead of hanging it.
class Sink {
 public:
  // The callback holds a bare pointer to this sink and runs on the reader thread, so the sink must
  // outlive the reader.
  RecursiveWatch::Deliver Deliver() {
    return [this](const std::vector<Event>& group) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.insert(events_.end(), group.begin(), group.end());
      cv_.notify_all();
    };
  }
  // Waits until an event for path carries all bits of mask.
  bool WaitFor(const std::string& path, uint32_t mask) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate scans everything collected so far, so an event that arrived before the wait
    // began still counts.
    return cv_.wait_for(lock, 10s, [&] {
      for (const Event& e : events_) {
        if (e.path == path && (e.mask & mask) == mask) return true;
      }
      return false;
    });
  }
  std::vector<Event> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(events_, {});
  }
  bool Saw(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Event& e : events_) {
      if (e.path == path) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

class FswatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, which therefore has to be a writable array.
    char tmpl[] = "/tmp/orvel-fswatch-XXXXXX";
    // The watch wants a root without symbolic links and builds event paths on it; without
    // canonical, the comparisons would fail wherever /tmp is a link.
    base_ = fs::canonical(mkdtemp(tmpl)).string();
    root_ = base_ + "/root";
    fs::create_directories(root_ + "/a/b");
    fs::create_directories(base_ + "/outside");
  }
  void TearDown() override {
    // Stops the reader before the tree goes away, so the cleanup's own deletions are not
    // delivered. Null when the test has already reset the watch.
    if (watch_) watch_->Close();
    fs::remove_all(base_);
  }
  void Open(Options options = {}) {
    Stage stage;
    auto w = RecursiveWatch::New(root_, sink_.Deliver(), std::move(options), &stage);
    ASSERT_TRUE(w.ok()) << w.error().text();
    watch_ = std::move(*w);
    ASSERT_FALSE(watch_->AddRecursive(root_, nullptr));
  }
  void Write(const std::string& path, const std::string& text = "x") { std::ofstream(path) << text; }

  std::string base_, root_;
  Sink sink_;
  // Declared after sink_, hence destroyed before it: the reader has ended by the time the sink its
  // callback uses goes away.
  std::unique_ptr<RecursiveWatch> watch_;
};

TEST_F(FswatchTest, ReportsChangesAnywhereBelowTheRoot) {
  Open();
  ASSERT_FALSE(watch_->Start());
  EXPECT_EQ(watch_->WatchCount(), 3u);
  struct Case {
    std::function<void()> op;
    std::string path;
    uint32_t mask;
  } cases[] = {
      {[&] { Write(root_ + "/a/b/f"); }, root_ + "/a/b/f", IN_CREATE},
      {[&] { Write(root_ + "/a/b/f", "more"); }, root_ + "/a/b/f", IN_MODIFY},
      {[] {}, root_ + "/a/b/f", IN_CLOSE_WRITE},
      {[&] { fs::permissions(root_ + "/a/b/f", fs::perms::owner_all); }, root_ + "/a/b/f", IN_ATTRIB},
      {[&] { fs::rename(root_ + "/a/b/f", root_ + "/a/g"); }, root_ + "/a/b/f", IN_MOVED_FROM},
      {[] {}, root_ + "/a/g", IN_MOVED_TO},
      {[&] { fs::remove(root_ + "/a/g"); }, root_ + "/a/g", IN_DELETE},
      {[&] { fs::create_directory(root_ + "/d"); }, root_ + "/d", IN_CREATE | IN_ISDIR},
  };
  // The cases run in order and build on each other. One with an empty op waits for a further event
  // of the operation before it: a rename yields IN_MOVED_FROM on the old path and then IN_MOVED_TO
  // on the new one.
  for (const auto& c : cases) {
    c.op();
    EXPECT_TRUE(sink_.WaitFor(c.path, c.mask)) << c.path << " mask " << c.mask;
  }
}

TEST_F(FswatchTest, RenamedDirectoryKeepsItsSubtreeUnderTheNewName) {
  Open();
  ASSERT_FALSE(watch_->Start());
  fs::rename(root_ + "/a", root_ + "/z");
  ASSERT_TRUE(sink_.WaitFor(root_ + "/z", IN_MOVED_TO | IN_ISDIR));
  Write(root_ + "/z/b/f");
  // Only the watch on the former a/b can report this file, so the new path shows that the table
  // entry of a nested directory was renamed too.
  EXPECT_TRUE(sink_.WaitFor(root_ + "/z/b/f", IN_CREATE));
  EXPECT_FALSE(sink_.Saw(root_ + "/a/b/f"));
  EXPECT_EQ(watch_->WatchCount(), 3u);
}

TEST_F(FswatchTest, DirectoryMovedOutOrIntoASkippedOneLosesItsWatches) {
  Options options;
  options.skip = [](std::string_view rel) { return rel == "skip"; };
  fs::create_directories(root_ + "/c/d");
  fs::create_directories(root_ + "/skip");
  Open(options);
  ASSERT_FALSE(watch_->Start());
  EXPECT_EQ(watch_->WatchCount(), 5u);  // root, a, a/b, c, c/d

  fs::rename(root_ + "/a", base_ + "/outside/a");
  ASSERT_TRUE(sink_.WaitFor(root_ + "/a", IN_MOVED_FROM | IN_ISDIR));
  fs::rename(root_ + "/c", root_ + "/skip/c");
  ASSERT_TRUE(sink_.WaitFor(root_ + "/c", IN_MOVED_FROM | IN_ISDIR));
  Write(base_ + "/outside/a/b/f");
  Write(root_ + "/skip/c/d/f");
  // A barrier for the negative checks below: kernel records come in order, so once the sentinel's
  // event is here, any event from the two earlier writes would be here as well.
  Write(root_ + "/sentinel");
  ASSERT_TRUE(sink_.WaitFor(root_ + "/sentinel", IN_CLOSE_WRITE));
  for (const Event& e : sink_.Take()) {
    EXPECT_EQ(e.path.find("/f"), std::string::npos) << e.path;
    EXPECT_EQ(e.path.find("/skip/"), std::string::npos) << e.path;
  }
  // Only the root is left of the five: a, a/b, c and c/d are gone.
  EXPECT_EQ(watch_->WatchCount(), 1u);
}

TEST_F(FswatchTest, RootRemovedOrMovedIsReportedOnTheRoot) {
  // Each round needs a fresh root and a fresh watch, since the round before destroyed both.
  for (uint32_t want : {IN_MOVE_SELF, IN_DELETE_SELF}) {
    fs::create_directories(root_);
    Open();
    ASSERT_FALSE(watch_->Start());
    if (want == IN_MOVE_SELF) {
      fs::rename(root_, base_ + "/moved");
      fs::remove_all(base_ + "/moved");
    } else {
      fs::remove_all(root_);
    }
    EXPECT_TRUE(sink_.WaitFor(root_, want));
    watch_.reset();
    sink_.Take();
  }
}

TEST_F(FswatchTest, FullKernelQueueIsReportedAsOverflow) {
  testutil::ReaderGate gate(/*paused=*/true);
  Options options;
  gate.Install(options);
  Open(options);
  ASSERT_FALSE(watch_->Start());
  // The reader is held at the gate, so nothing drains the queue while the flood fills it.
  ASSERT_TRUE(testutil::FloodKernelQueue(root_));
  gate.Resume();
  EXPECT_TRUE(sink_.WaitFor(root_, IN_Q_OVERFLOW));
  watch_.reset();  // its reader calls the gate: stop it while the gate lives
}

TEST_F(FswatchTest, DirectoriesThatCannotBeWatchedAreListedNotSkippedSilently) {
  fs::create_directories(root_ + "/full/deeper");
  fs::create_directories(root_ + "/denied");
  Options options;
  // Fails by path suffix and passes the rest to the real call, so both errno values appear without
  // touching system limits or permissions.
  options.add_watch = [](int fd, const char* path, uint32_t mask) {
    std::string p(path);
    if (p.ends_with("/full")) {
      errno = ENOSPC;
      return -1;
    }
    if (p.ends_with("/denied")) {
      errno = EACCES;
      return -1;
    }
    return inotify_add_watch(fd, path, mask);
  };
  Stage stage;
  auto w = RecursiveWatch::New(root_, sink_.Deliver(), options, &stage);
  ASSERT_TRUE(w.ok());
  watch_ = std::move(*w);
  std::vector<WatchFailure> failures;
  ASSERT_FALSE(watch_->AddRecursive(root_, &failures));
  // Directory listing order is unspecified; sorting puts "denied" before "full".
  std::sort(failures.begin(), failures.end(), [](auto& a, auto& b) { return a.path < b.path; });
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].path, root_ + "/denied");
  EXPECT_EQ(failures[0].error, EACCES);
  EXPECT_EQ(failures[1].path, root_ + "/full");
  EXPECT_EQ(failures[1].error, ENOSPC);
  EXPECT_EQ(watch_->WatchCount(), 3u);  // root, a, a/b; nothing below "full"

  // The same failure that was a list entry during the walk is the call's own error when the
  // directory is the one asked for.
  base::Error err = watch_->AddRecursive(root_ + "/full", nullptr);
  EXPECT_EQ(base::ErrnoOf(err), ENOSPC) << err.text();
  EXPECT_EQ(base::ErrnoOf(watch_->AddRecursive(root_ + "/gone", nullptr)), ENOENT);
  EXPECT_TRUE(watch_->AddRecursive(base_ + "/outside", nullptr));
}

TEST_F(FswatchTest, CloseStopsTheReaderAndIsIdempotent) {
  Open();
  ASSERT_FALSE(watch_->Start());
  // An Error converts to true when it holds one: the second Start is refused.
  EXPECT_TRUE(watch_->Start());
  watch_->Close();
  watch_->Close();
  EXPECT_EQ(watch_->WatchCount(), 0u);
  EXPECT_TRUE(watch_->AddRecursive(root_, nullptr));
  Write(root_ + "/late");
  // Needs no waiting, because Close has already waited for the reader to end.
  EXPECT_FALSE(sink_.Saw(root_ + "/late"));
}

}  // namespace
}  // namespace platform::fswatch
