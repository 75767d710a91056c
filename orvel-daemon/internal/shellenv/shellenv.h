// The user's POSIX shell and the command lines that run one command string
// in it, plus the login-shell environment probe and the merge of
// environment lists by key.
//
// Nothing here keeps state: every detection looks at the process
// environment, the user database and the file system afresh.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace orveldaemon::shellenv {

// "shellenv: no supported shell available"; detection wraps it as
// "<that> on darwin", so compare with base::Is.
extern const base::Error ErrUnavailable;

struct Shell {
  std::string type;  // "zsh", "bash" or "sh"
  std::string path;  // absolute, as found (neither cleaned nor resolved)
  bool empty() const { return type.empty() && path.empty(); }
  friend bool operator==(const Shell&, const Shell&) = default;
};

struct Mode {
  bool login = false;
  bool interactive = false;
};

// Finds the user's shell: $SHELL, then the login shell, then the fixed
// candidates. A zero Shell and an error matching ErrUnavailable when
// nothing is usable.
base::Result<Shell> Detect();

// The three strings that run command in shell: path, flag, command.
base::Result<std::vector<std::string>> Argv(const Shell& shell, std::string_view command, Mode mode);

// The shell resolver used by the executor and the monitor.
class ShellResolver {
 public:
  virtual ~ShellResolver() = default;
  virtual base::Result<Shell> Resolve() = 0;
};

// Resolves by Detect, afresh on every call.
class AutoResolver final : public ShellResolver {
 public:
  base::Result<Shell> Resolve() override { return Detect(); }
};

struct ProbeConfig {
  // Zero or less: the default.
  base::Duration timeout{};       // the whole probe; 5 s
  int64_t output_bytes = 0;       // stdout kept; 1 MiB
  base::Duration wait_grace{};    // output wait after the exit; 2 s
  base::Duration kill_timeout{};  // final kill of the group; 5 s
};

inline constexpr base::Duration kDefaultProbeTimeout = std::chrono::seconds(5);
inline constexpr int64_t kDefaultProbeOutputBytes = 1 << 20;

// "shellenv: terminal environment probe output exceeded limit"
extern const base::Error ErrProbeOutputLimit;
// "shellenv: terminal environment probe output missing sentinels"
extern const base::Error ErrMissingSentinels;
// "shellenv: terminal environment probe returned no environment"
extern const base::Error ErrEmptyProbeEnv;

// Runs shell as an interactive login shell in dir and returns the
// environment its start-up files build (key=value entries in the shell's
// order, without the per-shell keys such as PWD, SHLVL and the prompts).
// The shell leads a process group of its own, which is killed at the
// deadline, at the output cap and in any case before the shell is reaped.
base::Result<std::vector<std::string>> Probe(const base::Context& ctx, const Shell& shell, const std::string& dir,
                                             ProbeConfig cfg = {});

// Merges environment lists by key, later entries winning; entries without
// a key are dropped. The order of the result is unspecified.
std::vector<std::string> Overlay(std::initializer_list<std::vector<std::string>> layers);
std::vector<std::string> Overlay(const std::vector<std::vector<std::string>>& layers);

namespace internal {

// The kept entries between the last begin and the last end sentinel.
base::Result<std::vector<std::string>> ParseProbeOutput(std::string_view out);
std::string ProbeScript();

// Keeps the first limit bytes written; the first write over the limit
// calls on_truncate once, outside the lock. Writes never fail.
class CappedBuffer {
 public:
  CappedBuffer(int64_t limit, std::function<void()> on_truncate)
      : limit_(limit), on_truncate_(std::move(on_truncate)) {}
  size_t Write(std::string_view p);
  std::string String() const;
  bool Truncated() const;

 private:
  const int64_t limit_;
  mutable std::mutex mu_;
  std::string buf_;
  bool truncated_ = false;
  std::function<void()> on_truncate_;
};

// What detection reaches the system through.
struct DetectDeps {
  std::string platform;                                     // "darwin"
  std::function<std::string(const std::string&)> getenv;    // "" when unset
  // The st_mode of a path, following links; nullopt on any error.
  std::function<std::optional<mode_t>(const std::string&)> stat_mode;
  std::function<std::string()> login_shell;                 // "" when none
};

DetectDeps DefaultDetectDeps();
base::Result<Shell> DetectWith(const DetectDeps& deps);
std::optional<Shell> UsablePOSIXShell(const DetectDeps& deps, const std::string& path);
std::string ShortUser(std::string_view name);

// The shell of the first line of passwd (the file's whole text) with at
// least seven fields whose id field is uid or whose name field is user.
std::string PasswdLoginShell(std::string_view passwd, uid_t uid, std::string_view user);
// The second field of dscl's answer when its first is "UserShell:".
std::string DsclLoginShell(std::string_view output);

}  // namespace internal
}  // namespace orveldaemon::shellenv
