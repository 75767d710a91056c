// Real operations on a watched temporary root, with inotifywait(1)
// watching the same tree as the reference for the raw events.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "orvel-drive/client/core/watcher/watcher.h"
#include "orvel-drive/client/core/watcher/watcher_test_util.h"

// Runs shell commands on a directory tree while two observers record them, then compares the rows
// the watcher queued with the masks an inotifywait child process logged to a file. For each case
// the tree is rebuilt, prepared and only then observed, so the command is the first change both
// sides can report. A sentinel file written after the command marks the point where both records
// may be read. The rows are then checked against the hand-written expectations, against the file
// system as it stands, and against the log.
extern char** environ;

namespace orveldrive::watcher {
namespace {

namespace fs = std::filesystem;
namespace fw = platform::fswatch;
using namespace testutil;

// The `&&` keeps the command from running in the wrong directory when the `cd` fails. ASSERT_EQ
// returns from this function only, so a failure is recorded while the calling test goes on.
void Shell(const std::string& dir, const std::string& cmd) {
  std::string full = "cd " + base::Quote(dir) + " && " + cmd;
  ASSERT_EQ(std::system(full.c_str()), 0) << full;
}


// inotifywait -m -r on the root, its events collected by path.
class InotifyWait {
 public:
  // Returns once the child reports on stderr that its watches stand; a command run earlier could
  // change the tree without appearing in the log. O_TRUNC matters because the cases share one
  // output path: a "Watches established." left by the previous case would end the wait too early.
  explicit InotifyWait(const std::string& root, const std::string& out) : out_(out) {
    std::string err = out + ".err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = {"inotifywait", "-m", "-r", "--format", "%w%f|%e", "-e",
                                     "create,modify,close_write,delete,moved_from,moved_to,attrib", root};
    // The pointers refer into the strings of `args`, which must stay unchanged until the spawn
    // call returns. The list ends with a null pointer, as exec requires.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "inotifywait", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << "inotifywait could not start (package inotify-tools)";
    EXPECT_TRUE(Eventually([&] {
      std::ifstream in(err);
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str().find("Watches established.") != std::string::npos;
    }));
  }
  ~InotifyWait() { Stop(); }
  // Can be called repeatedly: the test stops the child itself, and pid_ = -1 then turns the
  // destructor's call into a no-op. Because waitpid reaps the child, nothing more is written to
  // the log afterwards.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Waits until an event for path was printed.
  bool WaitFor(const std::string& path) {
    return Eventually([&] { return Events().count(path) > 0; });
  }
  // Path -> the OR of the watcher's mask bits of its events.
  std::map<std::string, EventMask> Events() const {
    // The log is parsed from its start on each call, so this works both while the child is still
    // writing and after Stop.
    std::map<std::string, EventMask> out;
    std::ifstream in(out_);
    std::string line;
    static const std::map<std::string, EventMask> bits = {
        {"CREATE", kMaskCreate}, {"MODIFY", kMaskWrite},     {"CLOSE_WRITE", kMaskWrite}, {"DELETE", kMaskRemove},
        {"MOVED_FROM", kMaskRename}, {"MOVED_TO", kMaskRename}, {"ATTRIB", kMaskAttribute},
    };
    while (std::getline(in, line)) {
      // Searched from the right because a path may contain a bar, while the event names do not.
      size_t bar = line.rfind('|');
      if (bar == std::string::npos) continue;
      std::string path = line.substr(0, bar);
      if (path.ends_with("/")) continue;  // an event of a watched directory itself
      EventMask m = 0;
      std::stringstream names(line.substr(bar + 1));
      for (std::string name; std::getline(names, name, ',');) {
        // Names without a table entry add no bit: "CREATE,ISDIR" gives just kMaskCreate, and
        // "CLOSE_WRITE,CLOSE" just kMaskWrite.
        if (auto it = bits.find(name); it != bits.end()) m |= it->second;
      }
      out[path] |= m;
    }
    return out;
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

// Real operations, each on a fresh root with a fresh watcher. `want` rows
// must be there with these values (mask exactly, or at least these bits
// when `exact` is false); `covered` paths must have a row of their own or
// a recursive row of an ancestor. Every other row must agree with what
// inotifywait saw.
TEST_F(LiveWatcherTest, RealOperationsGiveTheirMasksAndRecursiveFlags) {
  struct Want {
    std::string rel;
    EventMask mask;
    bool recursive;
    bool exact = true;
  };
  // `prepare` runs before the watcher is built, so its files are existing content and not events.
  // `covered` is a function because its paths are listed from disk after the command has run; the
  // clone does not exist before that.
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string op;  // shell command run in the root
    std::vector<Want> want;
    std::function<std::vector<std::string>()> covered;
  };
  const std::string tar_src = base_ + "/tarsrc";
  // Lists the archive's source instead of the unpacked copy, so a file that tar failed to unpack
  // would not silently leave the list. Paths are relative to tar_src, which matches their place
  // under the root, such as "t/d0/f0".
  auto tar_files = [tar_src] {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(tar_src)) out.push_back(fs::relative(e.path(), tar_src).string());
    return out;
  };
  auto clone_files = [this] {
    std::vector<std::string> out;
    // The iterator does not yield "clone" itself, which is why that folder stands in the case's
    // `want` list.
    for (auto& e : fs::recursive_directory_iterator(root_ + "/clone")) {
      out.push_back(fs::relative(e.path(), root_).string());
    }
    return out;
  };
  // In the move cases both names carry kMaskDirectoryCandidate, even for a plain file. Only the
  // recursive flag tells that a folder is now at the path: true for "e" after `mv d e`, false for
  // the vacated "d".
  const std::vector<Case> cases = {
      {"write a new file", nullptr, "echo hi > f", {{"f", kMaskCreate | kMaskWrite, false}}},
      {"append to a file", [&] { WriteFile(root_ + "/f"); }, "echo more >> f", {{"f", kMaskWrite, false}}},
      {"mkdir -p and a file at the bottom",
       nullptr,
       "mkdir -p a/b/c && touch a/b/c/f",
       {{"a", kMaskCreate, true}},
       [] { return std::vector<std::string>{"a", "a/b", "a/b/c", "a/b/c/f"}; }},
      {"move a file inside",
       [&] { WriteFile(root_ + "/x"); },
       "mv x y",
       {{"x", kMaskRename | kMaskDirectoryCandidate, false}, {"y", kMaskRename | kMaskDirectoryCandidate, false}}},
      {"move a folder inside",
       [&] { WriteFile(root_ + "/d/f"); },
       "mv d e",
       {{"d", kMaskRename | kMaskDirectoryCandidate, false}, {"e", kMaskRename | kMaskDirectoryCandidate, true}},
       [] { return std::vector<std::string>{"e/f"}; }},
      {"move a folder out", [&] { WriteFile(root_ + "/d/f"); }, "mv d ../outside/d",
       {{"d", kMaskRename | kMaskDirectoryCandidate, false}}},
      {"move a file in", [&] { WriteFile(outside_ + "/x"); }, "mv ../outside/x x",
       {{"x", kMaskRename | kMaskDirectoryCandidate, false}}},
      {"move a folder in",
       [&] { WriteFile(outside_ + "/d/sub/f"); },
       "mv ../outside/d d",
       {{"d", kMaskRename | kMaskDirectoryCandidate, true}},
       [] { return std::vector<std::string>{"d/sub", "d/sub/f"}; }},
      {"rm -rf a tree",
       [&] {
         // Removal rows are not recursive and cover nothing below them, so each entry down to
         // d/sub/b needs a row of its own.
         WriteFile(root_ + "/d/a");
         WriteFile(root_ + "/d/sub/b");
       },
       "rm -rf d",
       {{"d", kMaskRemove, false}, {"d/a", kMaskRemove, false}, {"d/sub", kMaskRemove, false},
        {"d/sub/b", kMaskRemove, false}}},
      {"chmod", [&] { WriteFile(root_ + "/f"); }, "chmod 600 f", {{"f", kMaskAttribute, false}}},
      {"tar x of 10k files",
       [&] {
         // 20 folders of 500 files make 10,000 files; with "t" and the 20 folders, `covered`
         // checks 10,021 paths.
         for (int d = 0; d < 20; ++d) {
           std::string dir = tar_src + "/t/d" + std::to_string(d);
           fs::create_directories(dir);
           for (int f = 0; f < 500; ++f) std::ofstream(dir + "/f" + std::to_string(f)) << f;
         }
         Shell(tar_src, "tar cf ../outside/a.tar t");
       },
       "tar xf ../outside/a.tar",
       {{"t", kMaskCreate, true, false}},
       tar_files},
      {"git clone of a local repository",
       [&] {
         WriteFile(outside_ + "/src/README", "readme");
         WriteFile(outside_ + "/src/lib/a.c", "int a;");
         WriteFile(outside_ + "/src/lib/deep/b.c", "int b;");
         // The identity is passed on the command line so that the commit does not depend on the
         // machine's git configuration.
         Shell(outside_ + "/src",
             "git init -q . && git add . && git -c user.name=t -c user.email=t@example.com commit -qm init");
       },
       "git clone -q ../outside/src clone",
       {{"clone", kMaskCreate, true, false}},
       clone_files},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::remove_all(outside_);
    fs::create_directories(root_);
    fs::create_directories(outside_);
    if (c.prepare) c.prepare();
    MemoryQueue queue;
    Build({}, queue);
    InotifyWait reference(root_, base_ + "/inotifywait.out");
    Start();

    Shell(root_, c.op);
    // Written after the command has finished, so its event follows the command's in the log.
    const std::string sentinel = root_ + "/zz-sentinel";
    WriteFile(sentinel);
    ASSERT_TRUE(PumpUntil([&] { return !queue.RowsOf(sentinel).empty(); }));
    ASSERT_TRUE(reference.WaitFor(sentinel));
    reference.Stop();
    // No command may end the run, for example by being taken for a change of the root itself.
    EXPECT_FALSE(run_->Done());

    // A path may come back in a later flush (tar sets a directory's times
    // after filling it): its rows are taken together, as the ledger's queue
    // merges them.
    std::map<std::string, model::PendingScan> rows;
    for (auto& r : queue.Rows()) {
      if (r.LocalPath == sentinel) continue;
      auto [it, fresh] = rows.try_emplace(r.LocalPath, r);
      if (fresh) continue;
      // A folder created and later touched by tar can give a recursive create row and then an
      // attribute row; together they stay recursive and hold both bits. Hence the tar case does
      // not ask for an exact mask.
      it->second.EventMask |= r.EventMask;
      it->second.Recursive = it->second.Recursive || r.Recursive;
    }
    auto covered = [&](const std::string& path) {
      if (rows.count(path)) return true;
      // Climbs towards the root and stops before it: for a/b/c/f it tries a/b/c, a/b and a, so a
      // row of the root would not count.
      for (std::string p = fs::path(path).parent_path().string(); p.size() > root_.size();
           p = fs::path(p).parent_path().string()) {
        if (auto it = rows.find(p); it != rows.end() && it->second.Recursive) return true;
      }
      return false;
    };
    // Unlike `covered`, this ignores the path's own row.
    auto ancestor_recursive = [&](const std::string& path) {
      for (std::string p = fs::path(path).parent_path().string(); p.size() > root_.size();
           p = fs::path(p).parent_path().string()) {
        if (auto it = rows.find(p); it != rows.end() && it->second.Recursive) return true;
      }
      return false;
    };
    for (const Want& want : c.want) {
      auto it = rows.find(root_ + "/" + want.rel);
      ASSERT_NE(it, rows.end()) << "no row for " << want.rel;
      if (want.exact) {
        EXPECT_EQ(it->second.EventMask, want.mask) << want.rel;
      } else {
        EXPECT_EQ(it->second.EventMask & want.mask, want.mask) << want.rel;
      }
      EXPECT_EQ(it->second.Recursive, want.recursive) << want.rel;
    }
    if (c.covered) {
      for (const std::string& rel : c.covered()) EXPECT_TRUE(covered(root_ + "/" + rel)) << "missed " << rel;
    }
    // Directories created or moved in are rescanned whole; nothing else is.
    for (const auto& [path, row] : rows) {
      std::error_code ec;
      // symlink_status does not follow links, so a link to a folder is no directory here. A path
      // that is gone counts as none either, without throwing, so its row must not be recursive.
      const bool dir = fs::is_directory(fs::symlink_status(path, ec));
      const bool arrived = (row.EventMask & (kMaskCreate | kMaskRename)) != 0;
      EXPECT_EQ(row.Recursive, dir && arrived) << path << " mask " << row.EventMask;
      EXPECT_EQ(row.LogicalPathHint, path.substr(root_.size() + 1));
    }
    // What inotifywait saw, the rows hold (or an ancestor is rescanned).
    for (const auto& [path, mask] : reference.Events()) {
      if (path == sentinel || path == root_) continue;
      // A new folder's watch can only be added once the folder exists, so the two observers may
      // catch different events below it; the recursive row stands in for them.
      if (ancestor_recursive(path)) continue;
      auto it = rows.find(path);
      ASSERT_NE(it, rows.end()) << "inotifywait saw " << path;
      // Checked in one direction only: a row may hold bits inotifywait has no name for, such as
      // kMaskDirectoryCandidate.
      EXPECT_EQ(it->second.EventMask & mask, mask) << path;
    }
    // Both go before `queue` leaves scope, since the watcher keeps a reference to it.
    run_.reset();
    w_.reset();
  }
}

}  // namespace
}  // namespace orveldrive::watcher
