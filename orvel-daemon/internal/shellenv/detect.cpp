#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/io.h"
#include "base/sentinel.h"
#include "base/text.h"
#include "orvel-daemon/internal/shellenv/shellenv.h"
#include "orvel-daemon/internal/subprocess/command.h"
#include "orvel-daemon/internal/subprocess/stdio.h"

namespace orveldaemon::shellenv {

const base::Error ErrUnavailable = base::NewSentinel("shellenv: no supported shell available");

namespace {

struct Candidate {
  const char* type;
  const char* path;
};

constexpr std::array<Candidate, 5> kPosixFallbacks{{
    {"zsh", "/bin/zsh"},
    {"zsh", "/usr/bin/zsh"},
    {"bash", "/bin/bash"},
    {"bash", "/usr/bin/bash"},
    {"sh", "/bin/sh"},
}};

bool ExecutableFile(const internal::DetectDeps& deps, const std::string& path, bool need_exec) {
  auto mode = deps.stat_mode(path);
  if (!mode || S_ISDIR(*mode)) return false;
  return !need_exec || (*mode & 0111) != 0;
}

std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

struct CurrentUser {
  uid_t uid;
  std::string name;
};

std::optional<CurrentUser> LookupCurrentUser() {
  uid_t uid = getuid();
  struct passwd pw{};
  struct passwd* res = nullptr;
  std::array<char, 16384> buf{};
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr) return std::nullopt;
  return CurrentUser{uid, res->pw_name ? res->pw_name : ""};
}

constexpr const char* kDscl = "/usr/bin/dscl";

// Asks the directory service for the user's shell; "" on any failure.
std::string DarwinLoginShell() {
  auto user = LookupCurrentUser();
  if (!user || access(kDscl, X_OK) != 0) return "";
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(500));
  subprocess::StdioSpec spec;
  spec.stdin_stream.mode = subprocess::StreamMode::kNull;
  spec.stdout_stream.mode = subprocess::StreamMode::kPipe;
  spec.stderr_stream.mode = subprocess::StreamMode::kNull;
  auto stdio = subprocess::OpenStdio(spec);
  if (!stdio.ok()) return "";
  subprocess::Command cmd(ctx, {kDscl, ".", "-read", "/Users/" + internal::ShortUser(user->name), "UserShell"});
  cmd.files = stdio.value().ChildFiles();
  if (cmd.Start()) {
    stdio.value().Close();
    return "";
  }
  stdio.value().CloseChild();
  auto out = base::ReadUpTo(*stdio.value().Stdout(), 64 * 1024);
  auto status = cmd.Wait();
  stdio.value().Close();
  if (!status.ok() || status.value() != 0 || ctx.Err()) return "";
  return internal::DsclLoginShell(out.data);
}

std::string PasswdFileLoginShell() {
  auto user = LookupCurrentUser();
  if (!user) return "";
  std::ifstream in("/etc/passwd", std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return "";
  return internal::PasswdLoginShell(ss.str(), user->uid, internal::ShortUser(user->name));
}

}  // namespace

namespace internal {

std::string ShortUser(std::string_view name) {
  auto i = name.find_last_of("/\\");
  return std::string(i == std::string_view::npos ? name : name.substr(i + 1));
}

std::string DsclLoginShell(std::string_view output) {
  auto f = Fields(output);
  if (f.size() < 2 || f[0] != "UserShell:") return "";
  return std::string(f[1]);
}

std::string PasswdLoginShell(std::string_view passwd, uid_t uid, std::string_view user) {
  std::string id = std::to_string(uid);
  size_t pos = 0;
  while (pos <= passwd.size()) {
    size_t nl = passwd.find('\n', pos);
    std::string_view line = passwd.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? passwd.size() + 1 : nl + 1;
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (true) {
      size_t c = line.find(':', start);
      fields.push_back(line.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
      if (c == std::string_view::npos) break;
      start = c + 1;
    }
    if (fields.size() < 7) continue;
    if (fields[2] == id || fields[0] == user) return std::string(TrimSpace(fields[6]));
  }
  return "";
}

std::optional<Shell> UsablePOSIXShell(const DetectDeps& deps, const std::string& path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  if (!ExecutableFile(deps, path, true)) return std::nullopt;
  auto base = BaseName(path);
  if (base != "sh" && base != "zsh" && base != "bash") return std::nullopt;
  return Shell{std::string(base), path};
}

DetectDeps DefaultDetectDeps() {
  DetectDeps d;
  d.platform = "darwin";
  d.getenv = [](const std::string& key) {
    const char* v = std::getenv(key.c_str());
    return std::string(v ? v : "");
  };
  d.stat_mode = [](const std::string& path) -> std::optional<mode_t> {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_mode;
  };
  d.login_shell = [] {
    auto s = DarwinLoginShell();
    return s.empty() ? PasswdFileLoginShell() : s;
  };
  return d;
}

base::Result<Shell> DetectWith(const DetectDeps& deps) {
  if (auto s = UsablePOSIXShell(deps, deps.getenv("SHELL"))) return *s;
  if (auto s = UsablePOSIXShell(deps, deps.login_shell())) return *s;
  for (const auto& c : kPosixFallbacks) {
    if (ExecutableFile(deps, c.path, true)) return Shell{c.type, c.path};
  }
  return base::Errorf("{} on {}", ErrUnavailable, deps.platform);
}

}  // namespace internal

base::Result<Shell> Detect() { return internal::DetectWith(internal::DefaultDetectDeps()); }

base::Result<std::vector<std::string>> Argv(const Shell& shell, std::string_view command, Mode mode) {
  if (shell.path.empty()) return base::NewError("shellenv: shell path is empty");
  if (shell.type == "sh" || shell.type == "zsh" || shell.type == "bash") {
    const char* flag = mode.login && mode.interactive ? "-ilc" : mode.interactive ? "-ic" : mode.login ? "-lc" : "-c";
    return std::vector<std::string>{shell.path, flag, std::string(command)};
  }
  return base::NewError(fmt::format("shellenv: unsupported shell type {}", base::Quote(shell.type)));
}

}  // namespace orveldaemon::shellenv
