/*
 * Drives the read, write and edit commands against real files in a temporary tree and checks
 * result codes, messages, resulting bytes, inodes and permissions. The fixture lays out a home
 * directory with a secret key and a daemon file next to a work directory, and hands out a Commands
 * whose only allowed root is the target itself. Failures also arrive through an observer, which
 * collects them for comparison with the returned result. Races are produced without timing: a
 * failpoint hook appends to the file, steered by two globals that have to be set before the edit
 * starts.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/failpoint.h"
#include "orvel-daemon/internal/fsops/fsops.h"

namespace orveldaemon::fsops {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so an expected empty content does not prove
// that the file exists.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void Put(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}
// Zero stands for a failed stat. A rewrite renames a temporary file over the target, and as both
// exist side by side until then, they have different inode numbers; an unchanged number means the
// file was left in place.
ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}
// Keeps the set-id and sticky bits too, so that a test can see a dropped 04000.
mode_t Perm(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, hence a local array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/orvel-fsops-cmd-XXXXXX";
    base_ = mkdtemp(tmpl);
    home_ = base_ + "/home";
    fs::create_directories(home_ + "/.ssh");
    fs::create_directories(home_ + "/.orvel/daemon");
    fs::create_directories(base_ + "/work");
    Put(home_ + "/.ssh/id_rsa", "PRIVATE");
    Put(home_ + "/.orvel/daemon/runtime.json", "{}");
  }
  void TearDown() override { fs::remove_all(base_); }

  // Commands as a request of the remote operations builds them: the target
  // is its own allowed root.
  Commands For(const std::string& target) {
    // The roots callback holds its own copy of target, because the Commands lives on after For
    // returns. The observer captures the fixture, which therefore has to outlive the Commands.
    return Commands(pathguard::Resolver{"/", "/"}, [target] { return std::vector<std::string>{target}; },
                    CommandsOptions{[this](const CommandDiagnostic& d) { diags_.push_back(d); }, home_});
  }
  std::string base_, home_;
  // Filled in call order and never emptied by the fixture, so a test that checks it case by case
  // clears it first.
  std::vector<CommandDiagnostic> diags_;
};

// Set by the racing-append case: the failpoint before the edit's final
// check appends to this file once.
std::string g_race_path;
// A one-shot switch: exchange(false) lets the first hit append and turns later hits into no-ops
// until a case arms it again.
std::atomic<bool> g_race_armed{false};
void AppendOnce(std::string_view name) {
  // The name is compared first, so that another failpoint does not use up the armed shot.
  if (name != "fsops.edit.before_check" || !g_race_armed.exchange(false)) return;
  std::ofstream(g_race_path, std::ios::app) << "appended";
}

TEST_F(CommandsTest, EditTable) {
  const std::optional<std::string> none;
  // One row holds the request's fields, the starting file and the expected outcome. For example,
  // old "aa" and new "b" match "aaaaa" at 0 and 2 and leave the last letter, giving "bba".
  struct Case {
    const char* name;
    std::string mode;
    // Empty and absent are different inputs: an empty old string with replace_all puts the new one
    // between characters, while an absent new string is refused with 499.
    std::optional<std::string> old_s, new_s, append;
    std::string initial;
    // The two sizes straddle the limit: kDefaultMaxFileBytes - 1 plus the two bytes of "zz" makes
    // 209715201, one too many, while kDefaultMaxFileBytes + 1 is too large before anything is
    // appended.
    int64_t sparse_size;  // > 0: the file is that many zero bytes, not initial
    // Arms the hook, so the file grows under the edit. The edit then has to give up and keep the
    // foreign bytes: "abc" ends as "abcappended", without the edit's own change.
    bool race;
    int code;
    std::string msg;
    std::string final_content;  // unchecked for sparse files
    // Tells a rewrite from a success that had nothing to do: replacing "b" by "b" returns 0 but
    // must keep the inode.
    bool rewritten;
  } cases[] = {
      {"insert between characters", "replace_all", "", "-", none, "abc", 0, false, 0, "", "a-b-c", true},
      {"insert between utf-8 characters", "replace_all", "", "|", none, "a\xc3\xa9\xff", 0, false, 0, "",
       "a|\xc3\xa9|\xff", true},
      {"insert into one character", "replace_all", "", "-", none, "a", 0, false, 0, "", "a", true},
      {"both empty touches nothing", "replace_all", "", "", none, "abc", 0, false, 0, "", "abc", false},
      {"empty old prepends once", "replace_one", "", "x", none, "abc", 0, false, 0, "", "xabc", true},
      {"first occurrence only", "replace_one", "b", "X", none, "b b b", 0, false, 0, "", "X b b", true},
      {"every occurrence", "replace_all", "b", "XY", none, "b b b", 0, false, 0, "", "XY XY XY", true},
      {"non-overlapping from the left", "replace_all", "aa", "b", none, "aaaaa", 0, false, 0, "", "bba", true},
      {"shrinking", "replace_all", "abc", "", none, "abcXabc", 0, false, 0, "", "X", true},
      {"old string missing", "replace_one", "zz", "y", none, "abc", 0, false, 401, "old_string not found", "abc",
       false},
      {"replace by itself", "replace_all", "b", "b", none, "abc", 0, false, 0, "", "abc", false},
      {"replace by itself when missing", "replace_one", "zz", "zz", none, "abc", 0, false, 401,
       "old_string not found", "abc", false},
      {"new string absent", "replace_one", "a", none, none, "abc", 0, false, 499,
       "old_string and new_string are required", "abc", false},
      {"append_newline after a letter", "append_newline", none, none, "z", "a", 0, false, 0, "", "a\nz", true},
      {"append_newline after a line feed", "append_newline", none, none, "z", "a\n", 0, false, 0, "", "a\nz", true},
      {"append_newline to an empty file", "append_newline", none, none, "z", "", 0, false, 0, "", "z", true},
      {"append", "append", none, none, "z", "a", 0, false, 0, "", "az", true},
      {"append content absent", "append", none, none, none, "a", 0, false, 499, "append_content is required", "a",
       false},
      {"mode in another letter case", "Replace_one", "a", "b", none, "abc", 0, false, 499,
       "Unsupported mode: Replace_one", "abc", false},
      {"mode empty", "", "a", "b", none, "abc", 0, false, 499, "mode is required", "abc", false},
      {"growth past the maximum", "append", none, none, "zz", "", kDefaultMaxFileBytes - 1, false, 499,
       "Edited content too large: 209715201 bytes (max 209715200 bytes)", "", false},
      {"file over the maximum", "append", none, none, "z", "", kDefaultMaxFileBytes + 1, false, 499,
       "File too large: 209715201 bytes (max 209715200 bytes)", "", false},
      {"append racing a replacement", "replace_all", "b", "X", none, "abc", 0, true, 499, "file changed during edit",
       "abcappended", false},
      {"append racing an append", "append", none, none, "z", "abc", 0, true, 499, "file changed during edit",
       "abcappended", false},
  };
  // Installed for all rows, but it acts only in those that set race.
  base::SetFailpointHook(AppendOnce);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = base_ + "/work/f.txt";
    // Removing the file first gives each row a new one, so nothing carries over from the row
    // before.
    fs::remove(path);
    Put(path, c.initial);
    // Growing a file this way fills it with zero bytes that common file systems store as a hole,
    // so the 200 MiB rows need hardly any disk space.
    if (c.sparse_size > 0) fs::resize_file(path, static_cast<uintmax_t>(c.sparse_size));
    const ino_t before = Inode(path);
    g_race_path = path;
    // Armed after the path is set, because the hook uses the path as soon as it finds the switch
    // on.
    g_race_armed = c.race;
    diags_.clear();
    EditResult r = For(path).Edit(base::Context::Background(),
                                  EditRequest{path, c.mode, c.old_s, c.new_s, c.append, ""});
    // An edit that returned before reaching the failpoint would otherwise leave the shot armed for
    // a later one.
    g_race_armed = false;
    EXPECT_EQ(r.err_code, c.code);
    EXPECT_EQ(r.err_msg, c.msg);
    // Sparse files are not read back; the inode comparison below still shows that they were not
    // replaced.
    if (c.sparse_size == 0) EXPECT_EQ(Slurp(path), c.final_content);
    EXPECT_EQ(Inode(path) != before, c.rewritten);
    // A failure is reported exactly once and a success not at all.
    EXPECT_EQ(diags_.size(), c.code == 0 ? 0u : 1u);
    if (!diags_.empty()) {
      EXPECT_EQ(diags_[0].command, "edit");
      EXPECT_EQ(diags_[0].code, c.code);
      EXPECT_EQ(diags_[0].msg, c.msg);
    }
    // Nothing but the target is left in its directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(base_ + "/work"), fs::directory_iterator()), 1);
  }
  // The hook is not part of the fixture and would stay installed for the tests that follow.
  base::SetFailpointHook(nullptr);
}

TEST_F(CommandsTest, WriteCreatesTruncatesAndKeepsPermissions) {
  // Under this umask a plain creation with 0644 would end up as 0600, which is what gives the 0644
  // check below its meaning.
  const mode_t old_umask = ::umask(077);
  const std::string deep = base_ + "/work/a/b/new.txt";
  // Neither "a" nor "b" exists yet, so the write has to create both directories.
  auto w = For(deep).Write(base::Context::Background(), WriteRequest{deep, "hello", ""});
  EXPECT_EQ(w.err_code, 0) << w.err_msg;
  EXPECT_EQ(Slurp(deep), "hello");
  EXPECT_EQ(Perm(deep), 0644u);  // explicit, whatever the umask
  // Masked because a new directory can inherit a set-group-id bit from its parent.
  EXPECT_EQ(Perm(base_ + "/work/a/b") & 0777, 0700u);  // 0755 before the umask
  ::umask(old_umask);

  const std::string kept = base_ + "/work/kept";
  Put(kept, "old content");
  ::chmod(kept.c_str(), 04751);
  w = For(kept).Write(base::Context::Background(), WriteRequest{kept, "", ""});
  EXPECT_EQ(w.err_code, 0) << w.err_msg;
  EXPECT_EQ(Slurp(kept), "");
  EXPECT_EQ(Perm(kept), 0751u);  // the set-id bit dropped

  // These refusals share the code 399, so only the message tells the causes apart.
  struct Case {
    std::string path;
    std::optional<std::string> content;
    int code;
    std::string msg;
  } cases[] = {
      {kept, std::nullopt, 399, "content is required"},
      {base_ + "/work", "x", 399, "path is not a regular file"},
      {"", "x", 399, "File path is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = For(c.path).Write(base::Context::Background(), WriteRequest{c.path, c.content, ""});
    EXPECT_EQ(r.err_code, c.code);
    EXPECT_EQ(r.err_msg, c.msg);
  }
}

// Opening a FIFO that has no peer normally waits for one, so a lost O_NONBLOCK would show up here
// as a hang and not as a failed expectation.
TEST_F(CommandsTest, NonRegularFilesNeverBlockAndAreRefused) {
  const std::string fifo = base_ + "/work/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto read = For(fifo).Read(base::Context::Background(), ReadRequest{fifo, 0, 10, ""});
  EXPECT_EQ(read.err_code, 199);
  EXPECT_EQ(read.err_msg, "path is not a regular file");
  auto edit = For(fifo).Edit(base::Context::Background(), EditRequest{fifo, "append", {}, {}, "x", ""});
  EXPECT_EQ(edit.err_msg, "path is not a regular file");
  auto write = For(fifo).Write(base::Context::Background(), WriteRequest{fifo, "x", ""});
  EXPECT_EQ(write.err_msg, "path is not a regular file");
  // A directory can be opened read-only, so it is the type check that has to refuse it.
  auto dir = For(base_).Read(base::Context::Background(), ReadRequest{base_, 0, 10, ""});
  EXPECT_EQ(dir.err_msg, "path is not a regular file");
  const std::string missing = base_ + "/work/missing";
  // A missing file has a code of its own for reads, 201, whereas an edit answers with its general
  // 499 and says so in the message.
  EXPECT_EQ(For(missing).Read(base::Context::Background(), ReadRequest{missing, 0, 1, ""}).err_code, 201);
  auto e = For(missing).Edit(base::Context::Background(), EditRequest{missing, "append", {}, {}, "x", ""});
  EXPECT_EQ(e.err_code, 499);
  EXPECT_EQ(e.err_msg, "File not found");
}

TEST_F(CommandsTest, EndedContextsAndBadWindows) {
  const std::string path = base_ + "/work/f";
  Put(path, "abc");
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The timeout is tiny, and the loop below waits until it has really passed, so the edit is sure
  // to meet an expired context.
  auto [expired, stop] = base::WithTimeout(base::Context::Background(), std::chrono::nanoseconds(1));
  while (!expired.Done()) std::this_thread::yield();
  EXPECT_EQ(For(path).Read(cancelled, ReadRequest{path, 0, 1, ""}).err_msg, "operation canceled");
  EXPECT_EQ(For(path).Write(cancelled, WriteRequest{path, "x", ""}).err_code, 399);
  auto e = For(path).Edit(expired, EditRequest{path, "append", {}, {}, "x", ""});
  EXPECT_EQ(e.err_code, 499);
  EXPECT_EQ(e.err_msg, "operation deadline exceeded");
  // Neither the cancelled write nor the expired edit has touched the file.
  EXPECT_EQ(Slurp(path), "abc");
  // An absent limit is refused like a zero or negative one; it does not mean "to the end".
  for (auto [offset, limit] : std::vector<std::pair<int64_t, std::optional<int64_t>>>{
           {-1, 1}, {0, 0}, {0, -3}, {0, std::nullopt}}) {
    auto r = For(path).Read(base::Context::Background(), ReadRequest{path, offset, limit, ""});
    EXPECT_EQ(r.err_code, 199);
    EXPECT_EQ(r.err_msg, "Invalid offset or limit");
  }
  stop();
}

// Each path is its own allowed root here, so for the plain paths below home a 900 comes from
// protected_home and not from the containment check.
TEST_F(CommandsTest, SecretsAndTheDaemonsOwnFilesAreRefused) {
  fs::create_symlink(home_ + "/.ssh/id_rsa", base_ + "/work/key-link");
  fs::create_directory_symlink(home_ + "/.ssh", base_ + "/work/ssh-dir");
  fs::create_directories(base_ + "/elsewhere/.gnupg");
  // Home's entry is itself a link, so the real directory lies outside home. The row for
  // elsewhere/.gnupg/key reaches it without naming home at all.
  fs::create_directory_symlink(base_ + "/elsewhere/.gnupg", home_ + "/.gnupg");  // resolved form
  Put(base_ + "/elsewhere/.gnupg/key", "GPG");
  // Reads and writes are listed apart because the files below .orvel stay readable. The .orvelx
  // row shows that names are matched whole and not by prefix, and the .aws row that a secret path
  // is refused even when nothing exists there.
  struct Case {
    std::string path;
    bool reads_refused;
    bool writes_refused;
  } cases[] = {
      {home_ + "/.ssh/id_rsa", true, true},
      {base_ + "/work/key-link", true, true},
      {base_ + "/work/ssh-dir/id_rsa", true, true},
      {home_ + "/.ssh", true, true},
      {base_ + "/elsewhere/.gnupg/key", true, true},
      {home_ + "/.aws/credentials", true, true},
      {home_ + "/.orvel/daemon/runtime.json", false, true},
      {home_ + "/.orvel", false, true},
      {home_ + "/.orvelx", false, false},
      {home_ + "/notes.txt", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = For(c.path).Read(base::Context::Background(), ReadRequest{c.path, 0, 10, ""});
    // Only 900 or not 900 matters: a permitted read can still fail for another reason, as for
    // .orvel, which is a directory.
    EXPECT_EQ(r.err_code == 900, c.reads_refused) << r.err_code << " " << r.err_msg;
    if (c.reads_refused) {
      EXPECT_EQ(r.err_msg, "path outside allowed roots");
      EXPECT_TRUE(r.content.empty());
    }
    auto w = For(c.path).Write(base::Context::Background(), WriteRequest{c.path, "x", ""});
    EXPECT_EQ(w.err_code == 900, c.writes_refused) << w.err_code << " " << w.err_msg;
    auto e = For(c.path).Edit(base::Context::Background(), EditRequest{c.path, "append", {}, {}, "x", ""});
    if (c.writes_refused) EXPECT_EQ(e.err_code, 900);
  }
  // Each row tried to write "x", so unchanged content shows that the refusals came before any
  // change.
  EXPECT_EQ(Slurp(home_ + "/.ssh/id_rsa"), "PRIVATE");
  EXPECT_EQ(Slurp(home_ + "/.orvel/daemon/runtime.json"), "{}");
  // Outside the allowed roots altogether.
  Commands narrow(pathguard::Resolver{"/", "/"}, [this] { return std::vector<std::string>{base_ + "/work"}; });
  // This Commands was built without protected_home, so the roots alone cause the 900.
  auto r = narrow.Read(base::Context::Background(), ReadRequest{home_ + "/notes.txt", 0, 1, ""});
  EXPECT_EQ(r.err_code, 900);
}

}  // namespace
}  // namespace orveldaemon::fsops
