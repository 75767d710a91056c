/*
 * Runs Probe against real zsh and bash with a temporary HOME, so the start-up files a test writes
 * are the ones the shell reads, and checks the pure helpers on fixed input. The fixture changes
 * HOME of the test process itself, which reaches the shell because Probe builds on the process
 * environment. The shell tests therefore need both shells at the paths below and must not share a
 * process with threads that read HOME.
 */
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "orvel-daemon/internal/shellenv/shellenv.h"
#include "platform/process/process.h"

namespace orveldaemon::shellenv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool Has(const std::vector<std::string>& env, const std::string& entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}

// The '=' is part of the prefix, so PS1 does not match PS10=..., and PWD does not match
// OLDPWD=....
bool HasKey(const std::vector<std::string>& env, const std::string& key) {
  return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(key + "="); });
}

// Whether group pgid has no live member left; SIGKILLed members may take
// a moment to die, so this looks again for a generous while.
bool GroupEmpties(pid_t pgid) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (true) {
    // A failed listing is treated like a group that still has members: it is tried again until the
    // deadline.
    auto live = platform::process::ListGroup(pgid, 8, -1);
    if (live.ok() && live.value().empty()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// A throw-away HOME holding the start-up files of one test.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's in place, so tmpl holds the real path
    // afterwards.
    std::string tmpl = fs::temp_directory_path().string() + "/probe-home-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    // The optional tells an unset HOME from an empty one, so TearDown can restore either.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("ZDOTDIR");
  }
  void TearDown() override {
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ec;
    // The error_code overload reports a failed removal through ec and does not throw, so clean-up
    // trouble does not fail the test.
    fs::remove_all(home_, ec);
  }
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // shell reads it.
  void Write(const std::string& name, const std::string& text) { std::ofstream(home_ + "/" + name) << text; }
  // Gives an empty string when the file is missing or empty, which callers check before converting
  // it.
  std::string ReadPid(const std::string& name) {
    std::string pid;
    std::ifstream(home_ + "/" + name) >> pid;
    return pid;
  }
  static Shell Zsh() { return {"zsh", "/usr/bin/zsh"}; }
  static Shell Bash() { return {"bash", "/bin/bash"}; }

  std::string home_;
  std::optional<std::string> old_home_;
};

// The banner is printed before the begin sentinel and so falls outside the parsed range.
// PROBE_MULTI shows that a newline inside a value survives, since entries are split at NUL.
TEST_F(ProbeTest, ZshBannerAndDeniedKeys) {
  Write(".zshrc",
        "echo 'Welcome to the machine'\n"
        "export PROBE_MARK=zsh-ok\n"
        "export PROBE_MULTI=$'line one\\nline two'\n"
        "PS1='%% '\n");
  auto env = Probe(base::Context::Background(), Zsh(), home_);
  ASSERT_TRUE(env.ok()) << env.error().text();
  EXPECT_TRUE(Has(env.value(), "PROBE_MARK=zsh-ok"));
  EXPECT_TRUE(Has(env.value(), "PROBE_MULTI=line one\nline two"));
  EXPECT_TRUE(Has(env.value(), "SHELL_SESSIONS_DISABLE=1"));
  for (const char* key : {"PWD", "OLDPWD", "SHLVL", "_", "PS1", "PROMPT", "ZSH_EVAL_CONTEXT"}) {
    EXPECT_FALSE(HasKey(env.value(), key)) << key;
  }
  for (const auto& e : env.value()) EXPECT_EQ(e.find("Welcome"), std::string::npos) << e;
}

// A bash login shell reads .bash_profile. The exported function reaches env as an entry starting
// with BASH_FUNC_greet, which the parser drops by its prefix.
TEST_F(ProbeTest, BashExportedFunctionDropped) {
  Write(".bash_profile",
        "greet() { echo hi; }\n"
        "export -f greet\n"
        "export PROBE_MARK=bash-ok\n"
        "export PROMPT_COMMAND=true\n");
  auto env = Probe(base::Context::Background(), Bash(), home_);
  ASSERT_TRUE(env.ok()) << env.error().text();
  EXPECT_TRUE(Has(env.value(), "PROBE_MARK=bash-ok"));
  for (const auto& e : env.value()) EXPECT_FALSE(e.starts_with("BASH_FUNC_")) << e;
  for (const char* key : {"PWD", "SHLVL", "PROMPT_COMMAND"}) EXPECT_FALSE(HasKey(env.value(), key)) << key;
}

TEST_F(ProbeTest, SleepingRcFileEndsAtTimeoutWithTheGroupGone) {
  // $$ is the shell's pid, which is also its group id because the shell leads the group. The
  // background sleep makes sure there is a member besides the shell and its foreground child.
  Write(".zshrc", "echo $$ > \"$HOME/pid\"\nsleep 60 &\nsleep 60\n");
  ProbeConfig cfg;
  cfg.timeout = 500ms;
  auto env = Probe(base::Context::Background(), Zsh(), home_, cfg);
  ASSERT_FALSE(env.ok());
  EXPECT_TRUE(base::Is(env.error(), base::DeadlineExceeded)) << env.error().text();
  std::string pid = ReadPid("pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(GroupEmpties(std::stoi(pid)));
}

TEST_F(ProbeTest, CallerCancellation) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call, so Probe returns at its early check and no shell is started.
  cancel();
  auto env = Probe(ctx, Zsh(), home_);
  ASSERT_FALSE(env.ok());
  EXPECT_TRUE(base::Is(env.error(), base::Canceled));
}

TEST_F(ProbeTest, OutputOverTheCap) {
  // Two million bytes without a NUL or a sentinel: the cap has to end this, and its error must win
  // over those of the killed shell.
  Write(".zshrc", "head -c 2000000 /dev/zero | tr '\\0' x\n");
  auto env = Probe(base::Context::Background(), Zsh(), home_);
  ASSERT_FALSE(env.ok());
  EXPECT_EQ(env.error().text(), "shellenv: terminal environment probe output exceeded limit");
}

TEST_F(ProbeTest, BackgroundJobHoldingStdoutAcceptedAfterGrace) {
  // The subshell inherits stdout and holds it open after bash exits, so the end of output does not
  // come by itself. After 200 ms the probe goes on with what it has read, which already includes
  // the end sentinel.
  Write(".bash_profile", "export PROBE_MARK=bg\n(sleep 30) &\n");
  ProbeConfig cfg;
  cfg.wait_grace = 200ms;
  auto env = Probe(base::Context::Background(), Bash(), home_, cfg);
  ASSERT_TRUE(env.ok()) << env.error().text();
  EXPECT_TRUE(Has(env.value(), "PROBE_MARK=bg"));
}

TEST_F(ProbeTest, EnvFailingGivesTheExitError) {
  // With this PATH the shell cannot find env and sets status 127. printf is a builtin and still
  // prints both sentinels, so it is the saved status passed to exit that reveals the failure.
  Write(".zshrc", "PATH=/nonexistent\n");
  auto env = Probe(base::Context::Background(), Zsh(), home_);
  ASSERT_FALSE(env.ok());
  EXPECT_EQ(env.error().text(), "exit status 127");
}

TEST_F(ProbeTest, NonPOSIXShellRefused) {
  // The type is checked before anything is started, so fish need not be installed.
  auto env = Probe(base::Context::Background(), {"fish", "/usr/bin/fish"}, home_);
  ASSERT_FALSE(env.ok());
  EXPECT_EQ(env.error().text(), "shellenv: terminal environment probe requires a POSIX shell, got \"fish\"");
}

TEST(ParseProbeOutputTest, Table) {
  using std::string_literals::operator""s;
  const std::string b = "__ORVEL_TERMINAL_ENV__BEGIN__", e = "__ORVEL_TERMINAL_ENV__END__";
  struct Case {
    const char* name;
    std::string out;
    std::vector<std::string> want;
    base::Error err;
  };
  // The s suffix keeps the embedded NULs; a plain literal would end at the first one. Since an
  // octal escape takes up to three digits, do not put a digit straight after \0 in a new case. In
  // "nothing kept" the four pieces fail in turn for an empty key, no '=', a denied key and the
  // denied prefix.
  const std::vector<Case> cases = {
      {"noise and entries", "banner\0"s + b + "\0A=1\0B=x=y\0PWD=/h\0\0"s + e + "\0"s, {"A=1", "B=x=y"}, {}},
      {"last sentinels win", "\0"s + b + "\0A=1\0"s + e + "\0\0"s + b + "\0C=3\0\0"s + e + "\0"s, {"C=3"}, {}},
      {"no end", "\0"s + b + "\0A=1\0"s, {}, ErrMissingSentinels},
      {"end before begin", "\0"s + e + "\0A=1\0"s + b + "\0"s, {}, ErrMissingSentinels},
      {"nothing kept", "\0"s + b + "\0=x\0noeq\0SHLVL=2\0BASH_FUNC_f%%=() {}\0\0"s + e, {}, ErrEmptyProbeEnv},
  };
  for (const auto& c : cases) {
    auto got = internal::ParseProbeOutput(c.out);
    // An empty err marks a case that must succeed; want is looked at only then.
    if (c.err) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), c.err) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(got.value(), c.want) << c.name;
    }
  }
}

// Pins the exact text, so a change to the script or to a sentinel shows up here.
TEST(ProbeScriptTest, Text) {
  EXPECT_EQ(internal::ProbeScript(),
            "printf '\\0%s\\0' '__ORVEL_TERMINAL_ENV__BEGIN__'; command env -0; __orvel_status=$?; "
            "printf '\\0%s\\0' '__ORVEL_TERMINAL_ENV__END__'; exit \"$__orvel_status\"");
}

TEST(CappedBufferTest, KeepsTheCapAndTellsOnce) {
  int told = 0;
  internal::CappedBuffer buf(5, [&] { ++told; });
  EXPECT_EQ(buf.Write("abc"), 3u);
  EXPECT_FALSE(buf.Truncated());
  // Only "de" fits in the two bytes left, but the whole length is reported. This write sets off
  // the one callback; the "h" after it is dropped silently.
  EXPECT_EQ(buf.Write("defg"), 4u);
  EXPECT_EQ(buf.Write("h"), 1u);
  EXPECT_EQ(buf.String(), "abcde");
  EXPECT_TRUE(buf.Truncated());
  EXPECT_EQ(told, 1);
}

TEST(OverlayTest, LaterLayersWin) {
  auto got = Overlay({{"A=1", "B=2"}, {"A=3", "C", "=x", "X=a=b"}});
  // Sorted so that the check is about content and not about the order Overlay returns.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"A=3", "B=2", "X=a=b"}));
  // Names that differ only in case are separate variables, so both entries stay.
  auto cased = Overlay({{"path=1", "PATH=2"}});
  EXPECT_EQ(cased.size(), 2u);
}

}  // namespace
}  // namespace orveldaemon::shellenv
