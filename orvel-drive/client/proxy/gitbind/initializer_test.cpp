/*
 * Runs the initializer against real git repositories in a temporary folder and reads the results
 * back with git itself. The fixture gives each test its own folder, initializer and log buffer,
 * and sets a test host as the code host. Where the git calls themselves are not the subject, a
 * counting runner that always fails stands in for git, and replaced system operations simulate a
 * missing git or stale listings. Success is asserted with ASSERT_FALSE on the returned error,
 * because a set error converts to true.
 */
#include "orvel-drive/client/proxy/gitbind/initializer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <sstream>

#include "base/io.h"
#include "base/text.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/proxy/gitbind/errors.h"
#include "platform/process/process.h"

namespace orveldrive::gitbind {
namespace {

namespace fs = std::filesystem;

// Assigned to code_host, so the results do not depend on the host the build was configured with.
constexpr char kHost[] = "code.orvel.test";

// A file that cannot be opened reads as an empty string, so comparing two reads proves something
// only if the file is known to exist.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// git in dir, blind to any repository above dir and to GIT_DIR and the like.
base::Result<std::string> GitIn(const std::string& dir, std::vector<std::string> args,
                                std::vector<std::string> extra_env = {}) {
  platform::process::SpawnRequest req;
  req.argv = {"git", "-C", dir};
  req.argv.insert(req.argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  // The filter runs before extra_env is added, so a test can still pass in a variable the filter
  // would remove.
  env = GitStepEnvironment(env, dir);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  req.env = env;
  return platform::process::CombinedOutput(base::Context::Background(), std::move(req));
}

// Puts an error into the returned text, so a failed git call shows its reason in the EXPECT_EQ
// output instead of ending the test on a missing value.
std::string Trimmed(const base::Result<std::string>& r) {
  return r.ok() ? std::string(base::TrimSpace(*r)) : "<error: " + r.error().text() + ">";
}

// A command runner that records calls and fails every one.
class CountingRunner final : public GitCommandRunner {
 public:
  base::Result<std::string> Run(const base::Context&, const std::string&, const std::string&,
                                const std::vector<std::string>&) const override {
    calls++;
    return base::NewError("exit status 1");
  }
  // Mutable because Run is const, and atomic so that counting stays valid if calls overlap.
  mutable std::atomic<int> calls{0};
};

class GitInitializerTest : public ::testing::Test {
 protected:
  // The umask is fixed because mkdir applies it to the requested mode: 0755 under 022 stays 0755,
  // while under 077 it would become 0700 and the permission checks would fail.
  void SetUp() override {
    ::umask(022);
    char tmpl[] = "/tmp/orvel-gitinit-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a string literal.
    dir_ = mkdtemp(tmpl);
    init_ = NewGitInitializerWithRoutingHeaders(nullptr);
    init_->code_host = kHost;
    logs::SetOutput(log_);
  }
  void TearDown() override {
    // The deleter does nothing because this shared_ptr does not own the stderr writer. Resetting
    // here also undoes a test that installed its own log buffer.
    logs::SetOutput(std::shared_ptr<base::Writer>(&base::StderrWriter(), [](base::Writer*) {}));
    fs::remove_all(dir_);
  }
  std::string P(std::string_view rel) { return dir_ + "/" + std::string(rel); }

  base::Context ctx_ = base::Context::Background();
  std::string dir_;
  std::shared_ptr<SystemGitInitializer> init_;
  std::shared_ptr<base::MemoryWriter> log_ = std::make_shared<base::MemoryWriter>();
};

// Checks which origins get credential keys and under which URL. The remote keeps the URL as it was
// given, while the keys use the form without query and fragment and with a lower-case scheme. A
// repository that came with an origin must keep its config file byte for byte.
TEST_F(GitInitializerTest, EnsureConfiguresOnlyNewCodeHostOrigins) {
  struct Case {
    std::string name;
    std::string url;
    bool preexisting_origin;
    std::string configured_as;  // the URL the keys are written for; empty: nothing configured
  } cases[] = {
      {"plain", "https://example.com/team/repo.git", false, ""},
      {"code_host", "https://code.orvel.test/team/repo.git", false, "https://code.orvel.test/team/repo.git"},
      {"query_and_fragment_dropped", "https://code.orvel.test/team/r.git?x=1#top", false,
       "https://code.orvel.test/team/r.git"},
      {"port", "https://code.orvel.test:8443/team/repo.git", false, "https://code.orvel.test:8443/team/repo.git"},
      {"letter_case", "HTTPS://Code.ORVEL.test/team/repo.git", false, "https://Code.ORVEL.test/team/repo.git"},
      {"http", "http://code.orvel.test/team/repo.git", false, ""},
      {"userinfo", "https://me@code.orvel.test/team/repo.git", false, ""},
      {"existing_origin_kept", "https://code.orvel.test/team/repo.git", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three levels are missing below the temporary folder, for example "plain", "plain/a" and
    // "plain/a/b", so the mode of intermediate directories is tested too.
    std::string target = P(c.name + "/a/b");
    std::string old_origin = "https://elsewhere.example/old.git";
    if (c.preexisting_origin) {
      fs::create_directories(target);
      ASSERT_TRUE(GitIn(target, {"init"}).ok());
      ASSERT_TRUE(GitIn(target, {"remote", "add", "origin", old_origin}).ok());
    }
    // Read after the origin was added and before Ensure runs, so any later write to the file shows
    // up as a difference.
    std::string config_before = c.preexisting_origin ? ReadFile(target + "/.git/config") : "";
    ASSERT_FALSE(init_->Ensure(ctx_, target, c.url, true)) << c.url;

    for (std::string level : {P(c.name), P(c.name + "/a"), target}) {
      struct stat st {};
      ASSERT_EQ(0, ::lstat(level.c_str(), &st));
      // The mask drops the file type bits and keeps the permission, set-id and sticky bits. The
      // folders made by create_directories pass as well, since 0777 under umask 022 gives 0755.
      EXPECT_EQ(0755u, st.st_mode & 07777) << level;
    }
    // The top level must be the target itself; a repository found further up would print another
    // path.
    EXPECT_EQ(target, Trimmed(GitIn(target, {"rev-parse", "--show-toplevel"})));
    EXPECT_EQ(c.preexisting_origin ? old_origin : c.url, Trimmed(GitIn(target, {"remote", "get-url", "origin"})));
    if (c.preexisting_origin) {
      EXPECT_EQ(config_before, ReadFile(target + "/.git/config"));
      continue;
    }
    auto creds = GitIn(target, {"config", "--local", "--get-regexp", "^(credential|http)\\."});
    if (c.configured_as.empty()) {
      EXPECT_FALSE(creds.ok()) << *creds;  // no such keys: exit status 1
      continue;
    }
    const std::string& u = c.configured_as;
    EXPECT_EQ("git", Trimmed(GitIn(target, {"config", "--local", "credential." + u + ".username"})));
    EXPECT_EQ(std::string(kCredentialHelper),
              Trimmed(GitIn(target, {"config", "--local", "credential." + u + ".helper"})));
    EXPECT_EQ("false", Trimmed(GitIn(target, {"config", "--local", "credential.interactive"})));
    // The fixture passes no routing headers, so the key must be absent, and git config exits with
    // an error for an absent key.
    EXPECT_FALSE(GitIn(target, {"config", "--local", "--get-all", "http." + u + ".extraHeader"}).ok());
  }
  // Spells the helper out a second time, because a comparison with the constant alone would pass
  // whatever it contained.
  EXPECT_EQ(R"(!f() { test -n "$ORVEL_API_TOKEN" || exit 1; printf 'username=git\npassword=%s\n' "$ORVEL_API_TOKEN"; }; f)",
            kCredentialHelper);
}

TEST_F(GitInitializerTest, RoutingHeadersReplaceStaleLines) {
  // Of the three X-Kelvo-Env values one survives: " ppe-1 " is trimmed, the empty one is skipped,
  // and the one with a line break is refused. With X-Use-Ppe that makes two lines in the config.
  base::HeaderMap headers{{"X-Kelvo-Env", {" ppe-1 ", "", "bad\r\nInjected: 1"}}, {"X-Use-Ppe", {"1"}}};
  auto init = NewGitInitializerWithRoutingHeaders(&headers);
  init->code_host = kHost;
  // The initializer copied the map when it was built, so this value must not show up in the
  // result.
  headers["X-Use-Ppe"] = {"changed after construction"};
  std::string target = P("headers");
  std::string url = "https://code.orvel.test/h.git";
  fs::create_directories(target);
  ASSERT_TRUE(GitIn(target, {"init"}).ok());
  // The repository has this old line but no origin, so Ensure adds the origin and goes on to the
  // configuration, where the line has to disappear.
  ASSERT_TRUE(GitIn(target, {"config", "--local", "--add", "http." + url + ".extraHeader", "X-Stale: 1"}).ok());
  ASSERT_FALSE(init->Ensure(ctx_, target, url, true));
  EXPECT_EQ("X-Kelvo-Env: ppe-1\nX-Use-Ppe: 1",
            Trimmed(GitIn(target, {"config", "--local", "--get-all", "http." + url + ".extraHeader"})));
}

// Lets git ask the configured helper for a credential, once with the token in the environment and
// once without, and then checks that the token was not written to disk.
TEST_F(GitInitializerTest, CredentialHelperAnswersGitFromTheEnvironmentOnly) {
  std::string target = P("peer");
  std::string url = "https://code.orvel.test/team/peer.git";
  ASSERT_FALSE(init_->Ensure(ctx_, target, url, true));
  const std::string token = "tok-5f3a9c71e2";
  // The argument after the script becomes $0, so the URL is handed over without being quoted into
  // the script. The empty line after "url=" ends the request that git reads from standard input.
  std::vector<std::string> fill = {"sh", "-c", "printf 'url=%s\\n\\n' \"$0\" | git credential fill", url};
  auto run = [&](std::vector<std::string> env_extra) {
    platform::process::SpawnRequest req;
    req.argv = fill;
    req.dir = target;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env = GitStepEnvironment(env, target);
    // A token already set in the environment of the test run would make the second call succeed,
    // so it is removed before env_extra is added.
    std::erase_if(env, [](const std::string& e) { return e.starts_with("ORVEL_API_TOKEN="); });
    // Makes git fail instead of waiting for input on a terminal when the helper gives no answer.
    env.push_back("GIT_TERMINAL_PROMPT=0");
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    req.env = env;
    return platform::process::CombinedOutput(ctx_, std::move(req));
  };
  auto with_token = run({"ORVEL_API_TOKEN=" + token});
  ASSERT_TRUE(with_token.ok()) << with_token.error().text();
  EXPECT_NE(std::string::npos, with_token->find("username=git\n")) << *with_token;
  EXPECT_NE(std::string::npos, with_token->find("password=" + token + "\n")) << *with_token;

  auto without = run({});
  ASSERT_FALSE(without.ok());
  auto* exit = base::As<platform::process::ExitStatusError>(without.error());
  ASSERT_NE(nullptr, exit);
  // The status is a raw wait status with the exit code in its second byte: 128 is held as 32768,
  // and the shift by 8 brings it back. The shell returns the code of the last command in the pipe,
  // which is git.
  EXPECT_EQ(128, exit->status() >> 8);

  // Searches the regular files below .git, not just config, so a token stored anywhere else in the
  // repository is found too.
  for (const auto& entry : fs::recursive_directory_iterator(target + "/.git")) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(std::string::npos, ReadFile(entry.path()).find(token)) << entry.path();
  }
}

// Places targets inside an existing repository and compares that repository's config before and
// after. Without the ceiling, "rev-parse" would succeed through the outer repository, "git init"
// would be skipped, and the origin would go into the outer config.
TEST_F(GitInitializerTest, NeverWritesIntoAnEnclosingRepository) {
  std::string outer = P("home");
  fs::create_directories(outer);
  ASSERT_TRUE(GitIn(outer, {"init"}).ok());
  const std::string outer_config = ReadFile(outer + "/.git/config");
  std::string url = "https://code.orvel.test/team/node.git";

  struct Case {
    std::string name;
    bool custom;
    bool git_dir_env;  // GIT_DIR in the caller's environment points at the outer repository
  } cases[] = {
      {"drive/node", false, false},
      {"drive/custom", true, false},
      {"drive/with-git-dir", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = outer + "/" + c.name;
    // Set in this process because the real runner builds the child's environment from its own;
    // GitStepEnvironment has to filter the two out.
    if (c.git_dir_env) {
      ::setenv("GIT_DIR", (outer + "/.git").c_str(), 1);
      ::setenv("GIT_WORK_TREE", outer.c_str(), 1);
    }
    base::Error err = c.custom ? init_->EnsureCustom(ctx_, target, url) : init_->Ensure(ctx_, target, url, true);
    ::unsetenv("GIT_DIR");
    ::unsetenv("GIT_WORK_TREE");
    // Both variables are cleared before this point, since a failing ASSERT returns at once and
    // would otherwise leave them set for later tests.
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(target, Trimmed(GitIn(target, {"rev-parse", "--show-toplevel"})));
    EXPECT_EQ(url, Trimmed(GitIn(target, {"remote", "get-url", "origin"})));
    EXPECT_EQ(outer_config, ReadFile(outer + "/.git/config"));
  }

  // A git-directory node below another one gets its own repository too.
  std::string nested = outer + "/drive/node/inner";
  ASSERT_FALSE(init_->Ensure(ctx_, nested, "https://code.orvel.test/team/inner.git", true));
  EXPECT_EQ(nested, Trimmed(GitIn(nested, {"rev-parse", "--show-toplevel"})));
  // Making the inner repository must leave the origin of the node around it as it was.
  EXPECT_EQ(url, Trimmed(GitIn(outer + "/drive/node", {"remote", "get-url", "origin"})));

  // A repository at the target itself is left as it is.
  const std::string own_config = ReadFile(outer + "/drive/node/.git/config");
  // Passes a different URL on purpose: the existing origin wins, and Ensure returns without
  // changing the config.
  ASSERT_FALSE(init_->Ensure(ctx_, outer + "/drive/node", "https://code.orvel.test/other.git", true));
  EXPECT_EQ(own_config, ReadFile(outer + "/drive/node/.git/config"));
  EXPECT_EQ(outer_config, ReadFile(outer + "/.git/config"));
}

// Covers the checks that come before the first git command, in their order: the target and URL
// first, then the search for git. The counters show how far a call got.
TEST_F(GitInitializerTest, BadTargetsAndMissingGitFailBeforeAnySpawn) {
  auto runner = std::make_shared<CountingRunner>();
  std::atomic<int> lookups{0};
  init_->command = runner;
  init_->ops.look_path = [&](const std::string&) -> base::Result<std::string> {
    lookups++;
    return base::NewError("not found");
  };
  std::string runtime;
  // Captures runtime by reference, so the loop below changes the folder by assigning to the
  // variable.
  init_->ops.runtime_path = [&](const std::string& name) { return name == "ORVEL_RUNTIME_PATH" ? runtime : ""; };

  struct Case {
    std::string path, url;
    std::string ensure_err, custom_err;
  } cases[] = {
      {"/", "https://x/y", "invalid git initialization target", "invalid custom git initialization target"},
      {"  /  ", "https://x/y", "invalid git initialization target", "invalid custom git initialization target"},
      {".", "https://x/y", "invalid git initialization target", "invalid custom git initialization target"},
      {"rel/x", "https://x/y", "invalid git initialization target", "invalid custom git initialization target"},
      {"", "https://x/y", "invalid git initialization target", "invalid custom git initialization target"},
      {P("ok"), "  ", "invalid git initialization target", "invalid custom git initialization target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + "|" + c.url);
    EXPECT_EQ(c.ensure_err, init_->Ensure(ctx_, c.path, c.url, true).text());
    EXPECT_EQ(c.custom_err, init_->EnsureCustom(ctx_, c.path, c.url).text());
  }
  // Still zero after all the bad targets, so they were refused before any search for git.
  EXPECT_EQ(0, lookups.load());

  // No git on the search path and no usable runtime folder.
  fs::create_directories(P("rt-dir/git"));
  fs::create_directories(P("rt-plain"));
  std::ofstream(P("rt-plain/git")) << "#!/bin/sh\n";
  fs::permissions(P("rt-plain/git"), fs::perms(0644));
  fs::create_directories(P("rt-empty"));
  // In turn: no folder set, "git" as a directory, "git" as a file with mode 0644, a folder without
  // "git", and a folder that does not exist.
  for (std::string rt : {std::string(), P("rt-dir"), P("rt-plain"), P("rt-empty"), P("missing")}) {
    SCOPED_TRACE(rt);
    runtime = rt;
    EXPECT_EQ(ErrGitNotAvailable, init_->Ensure(ctx_, P("t"), "https://x/y", true));
    EXPECT_EQ(ErrGitNotAvailable, init_->EnsureCustom(ctx_, P("t"), "https://x/y"));
  }
  // The runner replaces the real one for both entry points, so zero means that no git command was
  // attempted.
  EXPECT_EQ(0, runner->calls.load());

  // The runtime folder's git is used when the search path has none.
  auto real = platform::process::LookPath("git");
  ASSERT_TRUE(real.ok());
  fs::create_directories(P("rt-link"));
  // Works because the candidate is checked with stat, which follows the link to the real
  // executable.
  fs::create_symlink(*real, P("rt-link/git"));
  // The spaces around the path must be trimmed before "git" is joined to it.
  runtime = "  " + P("rt-link") + " ";
  // The counting runner fails each call, so the real one is needed again for an Ensure that has to
  // succeed. look_path still reports no git, which leaves the runtime folder as the source.
  init_->command = std::make_shared<ExecGitCommandRunner>();
  ASSERT_FALSE(init_->Ensure(ctx_, P("via-runtime"), "https://x/y", true));
  EXPECT_EQ(P("via-runtime"), Trimmed(GitIn(P("via-runtime"), {"rev-parse", "--show-toplevel"})));
}

// Separates two cases: a link in the part of the path that has to be created, which the directory
// walk refuses, and a link or a file at the target itself, which the type check refuses.
TEST_F(GitInitializerTest, SymbolicLinksAndMissingFolders) {
  fs::create_directories(P("real"));
  fs::create_directory_symlink(P("real"), P("link"));

  base::Error custom = init_->EnsureCustom(ctx_, P("link/node"), "https://x/y");
  EXPECT_EQ("create custom git directory: git initialization path has unsafe component \"" + P("link") + "\"",
            custom.text());
  base::Error created = init_->Ensure(ctx_, P("link/node"), "https://x/y", true);
  EXPECT_EQ("create git directory: git initialization path has unsafe component \"" + P("link") + "\"",
            created.text());
  // Had the link been followed, the new folder would have appeared here.
  EXPECT_FALSE(fs::exists(P("real/node")));

  // The target exists, so no directory is created; lstat reports the link itself, and it fails the
  // directory check although it points to a directory.
  EXPECT_EQ("git initialization target must be a directory",
            init_->Ensure(ctx_, P("link"), "https://x/y", true).text());
  std::ofstream(P("file")) << "x";
  EXPECT_EQ("git initialization target must be a directory",
            init_->Ensure(ctx_, P("file"), "https://x/y", true).text());

  base::Error missing = init_->Ensure(ctx_, P("absent/node"), "https://x/y", false);
  ASSERT_TRUE(missing);
  // With create_missing false the lstat error comes back as it is, so its errno can be read and no
  // parent folder is made.
  EXPECT_EQ(ENOENT, base::ErrnoOf(missing));
  EXPECT_FALSE(fs::exists(P("absent")));
}

// Runs through the folder states EnsureCustom tells apart. A missing folder, an empty one and one
// with an empty .git are initialised; a folder with other content passes only if git sees a work
// tree in it.
TEST_F(GitInitializerTest, EnsureCustomEligibility) {
  std::string url = "https://code.orvel.test/team/custom.git";
  struct Case {
    std::string name;
    std::function<void(const std::string&)> setup;
    std::string err;  // empty: origin set
  } cases[] = {
      {"missing", [](const std::string&) {}, ""},
      {"empty", [](const std::string& p) { fs::create_directories(p); }, ""},
      {"empty_git_dir", [](const std::string& p) { fs::create_directories(p + "/.git"); }, ""},
      {"file_in_worktree",
       [](const std::string& p) {
         fs::create_directories(p);
         ASSERT_TRUE(GitIn(p, {"init"}).ok());
         // With .git and README the listing has two entries, so the folder is not eligible for
         // "git init" and is accepted through "rev-parse".
         std::ofstream(p + "/README") << "x";
       },
       ""},
      {"file_not_worktree",
       [](const std::string& p) {
         fs::create_directories(p);
         std::ofstream(p + "/README") << "x";
       },
       "custom git directory is non-empty but is not a worktree"},
      {"nonempty_git_not_worktree",
       [](const std::string& p) {
         fs::create_directories(p + "/.git");
         // One entry in .git is enough to rule out "git init", and git does not recognise the
         // folder as a repository, so the call is refused.
         std::ofstream(p + "/.git/junk") << "x";
       },
       "custom git directory is non-empty but is not a worktree"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = P("custom-" + c.name);
    c.setup(target);
    base::Error err = init_->EnsureCustom(ctx_, target, url);
    if (!c.err.empty()) {
      EXPECT_EQ(c.err, err.text());
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(url, Trimmed(GitIn(target, {"remote", "get-url", "origin"})));
    // Custom directories never get the credential configuration.
    EXPECT_FALSE(GitIn(target, {"config", "--local", "--get-regexp", "^credential\\."}).ok());
    EXPECT_EQ(target, Trimmed(GitIn(target, {"rev-parse", "--show-toplevel"})));
  }
}

// Traces the three listing attempts. With two stale results, attempts 1 and 2 each log a warning
// and pause, and attempt 3 succeeds. With three, the last attempt logs "retry_exhausted" without a
// pause, giving three warnings and two pauses.
TEST_F(GitInitializerTest, StaleListingsAreRetriedTwice) {
  struct Case {
    int stale;  // listings failing with ESTALE before one succeeds
    size_t warn_lines, pauses;
    bool fails;
  } cases[] = {{0, 0, 0, false}, {2, 2, 2, false}, {3, 3, 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stale);
    auto log = std::make_shared<base::MemoryWriter>();
    logs::SetOutput(log);
    // A fresh initializer for each case; look_path is left alone, so a git on the search path is
    // still needed to get as far as the listing.
    auto init = NewGitInitializerWithRoutingHeaders(nullptr);
    auto runner = std::make_shared<CountingRunner>();
    init->command = runner;  // "init" fails: the listing outcome is what matters
    int listings = 0;
    size_t pauses = 0;
    init->ops.read_dir = [&](const std::string&) -> base::Result<std::vector<platform::fsops::DirEntry>> {
      // The counter is compared before it goes up: with stale = 2, the calls that see 0 and 1 fail
      // and the one that sees 2 succeeds.
      if (listings++ < c.stale) return base::ErrnoError("open dir", ESTALE);
      return std::vector<platform::fsops::DirEntry>{};
    };
    // Takes the place of the real sleep, and checks the requested length as well as counting the
    // calls.
    init->pause = [&](base::Duration d) {
      EXPECT_EQ(base::milliseconds(10), d);
      pauses++;
    };
    std::string target = P("stale-" + std::to_string(c.stale));
    // The custom entry point is used because Ensure does not list the folder.
    base::Error err = init->EnsureCustom(ctx_, target, "https://x/y");
    auto lines = log->Lines("[proxy.gitbind] stale file handle");
    EXPECT_EQ(c.warn_lines, lines.size());
    EXPECT_EQ(c.pauses, pauses);
    for (size_t i = 0; i < lines.size(); ++i) {
      // The path is quoted inside the message, and the log line quotes the whole message again
      // after "msg=", so the expected text is built in the same two steps.
      std::string want = "msg=" + base::Quote(fmt::format(
                                      "[proxy.gitbind] stale file handle path={} attempt={} max_attempts=3 outcome={}",
                                      base::Quote(target), i + 1, i + 1 < 3 ? "retrying" : "retry_exhausted"));
      EXPECT_NE(std::string::npos, lines[i].find("level=WARN")) << lines[i];
      EXPECT_NE(std::string::npos, lines[i].find(want)) << lines[i] << "\nwant " << want;
    }
    if (c.fails) {
      EXPECT_TRUE(base::Is(err, ErrStaleFileHandle)) << err.text();
      EXPECT_EQ(ESTALE, base::ErrnoOf(err));
      EXPECT_EQ(fmt::format("inspect custom git directory: stale file handle path={}: open dir: {}",
                            base::Quote(target), ::strerror(ESTALE)),
                err.text());
      // A failed inspection must end the call before "git init" is tried.
      EXPECT_EQ(0, runner->calls.load());
    } else {
      // The empty listing makes the folder eligible, so "git init" is the first command and meets
      // the failing runner.
      EXPECT_EQ("git init: exit status 1", err.text());
    }
  }
}

TEST(StaleReadDirLogPathTest, RedactsAndCuts) {
  EXPECT_EQ("/a/b", StaleReadDirLogPath("/a/b"));
  // Of the 600 bytes 512 are kept, and the marker is added after them.
  std::string longer(600, 'x');
  EXPECT_EQ(std::string(512, 'x') + "...<truncated>", StaleReadDirLogPath(longer));
}

TEST(SanitizeRemoteURLTest, DropsSecretsAndRefusesNonURLs) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"https://user:pw@code.orvel.test/team/r.git?token=1#f", "https://code.orvel.test/team/r.git"},
      {"ssh://git@host:22/r.git", "ssh://host:22/r.git"},
      {"git@host:team/r.git", "<invalid>"},
      {"/local/path", "<invalid>"},
      {"", "<invalid>"},
      {"https:///nohost", "<invalid>"},
      {"https://[::1]@user:pw@code.orvel.test/r.git", "<invalid>"},
      {"https://[::1]:443/r.git", "https://[::1]:443/r.git"},
  };
  // Covers URLs that lose user information, query and fragment, and inputs that must give
  // "<invalid>": the form without a scheme, a bare path, an empty string, an empty host, and a
  // bracketed address placed before the "@", which leaves the host in doubt. The same address as a
  // real host is kept with its port.
  for (const auto& c : cases) EXPECT_EQ(c.want, SanitizeRemoteURL(c.raw)) << c.raw;
}

}  // namespace
}  // namespace orveldrive::gitbind
