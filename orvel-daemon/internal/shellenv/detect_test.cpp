#include <sys/stat.h>

#include <map>

#include <gtest/gtest.h>

#include "orvel-daemon/internal/shellenv/shellenv.h"

namespace orveldaemon::shellenv {
namespace {

using internal::DetectDeps;

// A file system of fixed modes, an environment and a login shell.
struct World {
  std::map<std::string, std::string> env;
  std::map<std::string, mode_t> files;
  std::string login;
  int login_calls = 0;

  DetectDeps Deps() {
    DetectDeps d;
    d.platform = "darwin";
    d.getenv = [this](const std::string& k) {
      auto it = env.find(k);
      return it == env.end() ? std::string() : it->second;
    };
    d.stat_mode = [this](const std::string& p) -> std::optional<mode_t> {
      auto it = files.find(p);
      if (it == files.end()) return std::nullopt;
      return it->second;
    };
    d.login_shell = [this] {
      ++login_calls;
      return login;
    };
    return d;
  }
};

constexpr mode_t kExec = S_IFREG | 0755;
constexpr mode_t kNoExec = S_IFREG | 0644;
constexpr mode_t kDir = S_IFDIR | 0755;

TEST(DetectTest, Table) {
  struct Case {
    const char* name;
    std::string shell_env;
    std::map<std::string, mode_t> files;
    std::string login;
    Shell want;
  };
  const std::vector<Case> cases = {
      {"shell var zsh", "/bin/zsh", {{"/bin/zsh", kExec}}, "", {"zsh", "/bin/zsh"}},
      {"homebrew bash", "/opt/homebrew/bin/bash", {{"/opt/homebrew/bin/bash", kExec}}, "", {"bash", "/opt/homebrew/bin/bash"}},
      {"trailing slash kept", "/bin/sh/", {{"/bin/sh/", kExec}}, "", {"sh", "/bin/sh/"}},
      {"fish passed over for login", "/usr/local/bin/fish", {{"/usr/local/bin/fish", kExec}, {"/bin/bash", kExec}}, "/bin/bash", {"bash", "/bin/bash"}},
      {"relative", "bash", {{"bash", kExec}, {"/bin/sh", kExec}}, "", {"sh", "/bin/sh"}},
      {"empty", "", {{"/bin/sh", kExec}}, "", {"sh", "/bin/sh"}},
      {"directory", "/bin/zsh", {{"/bin/zsh", kDir}, {"/bin/sh", kExec}}, "", {"sh", "/bin/sh"}},
      {"no exec bit", "/bin/zsh", {{"/bin/zsh", kNoExec}, {"/bin/sh", kExec}}, "", {"sh", "/bin/sh"}},
      {"case matters", "/bin/Bash", {{"/bin/Bash", kExec}, {"/bin/sh", kExec}}, "", {"sh", "/bin/sh"}},
      {"group exec bit is enough", "/bin/zsh", {{"/bin/zsh", S_IFREG | 0610}}, "", {"zsh", "/bin/zsh"}},
      {"unusable login shell", "", {{"/bin/tcsh", kExec}, {"/bin/bash", kExec}}, "/bin/tcsh", {"bash", "/bin/bash"}},
      {"fallback order", "", {{"/usr/bin/zsh", kExec}, {"/bin/bash", kExec}}, "", {"zsh", "/usr/bin/zsh"}},
      {"fallback needs exec bit", "", {{"/bin/zsh", kNoExec}, {"/usr/bin/bash", kExec}}, "", {"bash", "/usr/bin/bash"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    if (!c.shell_env.empty()) w.env["SHELL"] = c.shell_env;
    w.files = c.files;
    w.login = c.login;
    auto got = internal::DetectWith(w.Deps());
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got.value(), c.want);
  }
}

TEST(DetectTest, ShellVarWinsWithoutLoginLookup) {
  World w;
  w.env["SHELL"] = "/bin/zsh";
  w.files = {{"/bin/zsh", kExec}};
  w.login = "/bin/bash";
  auto got = internal::DetectWith(w.Deps());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(w.login_calls, 0);
}

TEST(DetectTest, NothingUsable) {
  World w;
  w.files = {{"/bin/zsh", kNoExec}, {"/bin/sh", kDir}};
  auto got = internal::DetectWith(w.Deps());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "shellenv: no supported shell available on darwin");
  EXPECT_TRUE(base::Is(got.error(), ErrUnavailable));
  EXPECT_FALSE(got.error() == ErrUnavailable);
}

TEST(DetectTest, PasswdLines) {
  struct Case {
    const char* name;
    std::string passwd;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"by name", "root:x:0:0:root:/root:/bin/sh\nme:x:501:20:Me:/Users/me:/bin/zsh\n", "/bin/zsh"},
      {"by id, trimmed", "other:x:501:20::/h: /bin/bash \r\n", "/bin/bash"},
      {"short line never matches", "me:x:501:20:/Users/me:/bin/zsh\nroot:x:0:0:root:/root:/bin/sh", ""},
      {"id match first wins over later name", "someone:x:501:1::/h:/bin/bash\nme:x:9:9::/h:/bin/zsh", "/bin/bash"},
      {"name match first wins over later id", "me:x:9:9::/h:/bin/zsh\nsomeone:x:501:1::/h:/bin/bash", "/bin/zsh"},
      {"comments and blanks", "\n#me:x:501:20::/h:/bin/ksh\n\nme:x:1:1::/h:/bin/sh", "/bin/sh"},
      {"extra fields", "me:x:1:1::/h:/bin/sh:extra", "/bin/sh"},
      {"no match", "root:x:0:0::/root:/bin/sh", ""},
      {"empty file", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::PasswdLoginShell(c.passwd, 501, "me"), c.want);
  }
}

TEST(DetectTest, DsclAnswerAndShortUser) {
  EXPECT_EQ(internal::DsclLoginShell("UserShell: /bin/bash\n"), "/bin/bash");
  EXPECT_EQ(internal::DsclLoginShell("  UserShell:\t/bin/zsh extra"), "/bin/zsh");
  EXPECT_EQ(internal::DsclLoginShell("<dscl_cmd> DS Error: -14136 (eDSRecordNotFound)"), "");
  EXPECT_EQ(internal::DsclLoginShell("UserShell:"), "");
  EXPECT_EQ(internal::ShortUser("CORP\\me"), "me");
  EXPECT_EQ(internal::ShortUser("a/b\\c/me"), "me");
  EXPECT_EQ(internal::ShortUser("me"), "me");
}

TEST(DetectTest, RealSystemFindsAShell) {
  auto got = Detect();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_FALSE(got.value().path.empty());
}

TEST(ArgvTest, Forms) {
  Shell zsh{"zsh", "/bin/zsh"};
  struct Case {
    Mode mode;
    const char* flag;
  };
  for (auto c : {Case{{true, false}, "-lc"}, Case{{true, true}, "-ilc"}, Case{{false, true}, "-ic"}, Case{{false, false}, "-c"}}) {
    auto got = Argv(zsh, "echo hi", c.mode);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), (std::vector<std::string>{"/bin/zsh", c.flag, "echo hi"}));
  }
  auto raw = Argv({"sh", "/bin/sh"}, "a 'b' \"c\"", {});
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw.value()[2], "a 'b' \"c\"");

  auto empty = Argv({"fish", ""}, "x", {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "shellenv: shell path is empty");
  auto upper = Argv({"Zsh", "/bin/zsh"}, "x", {});
  ASSERT_FALSE(upper.ok());
  EXPECT_EQ(upper.error().text(), "shellenv: unsupported shell type \"Zsh\"");
}

}  // namespace
}  // namespace orveldaemon::shellenv
