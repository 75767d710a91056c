// The sandbox runtime: runs commands and long-lived processes of remote
// agents either under the Seatbelt sandbox (filesystem modes workspace-write
// and custom) or, for full-access requests, without one.
//
// Callers fill in a Plan (one-shot command, Run) or a ProcessPlan (a
// long-lived server, StartProcess). Every plan is validated before anything
// is started; all failures are `Error` values whose errcode codes are the
// SANDBOX_* codes. Check proves that the sandbox works on this machine.
//
// Thread safety: Run, StartProcess and Check share nothing and may run
// concurrently; a Process may be used from any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "orvel-daemon/internal/stdioproc/stdioproc.h"
#include "orvel-daemon/internal/subprocess/managed.h"

namespace orveldaemon::sandboxruntime {

enum class FSMode : uint8_t { kWorkspaceWrite = 1, kFullAccess = 2, kCustom = 3 };
enum class NetworkMode : uint8_t { kOpen = 1 };
enum class SandboxType : uint8_t {
  kUnspecified = 0,
  kNone = 1,
  kMacOSSeatbelt = 2,
  kLinuxBubblewrap = 3,
  kWindowsRestrictedToken = 4,
};
enum class PathPermission : uint8_t { kDeny = 1, kReadOnly = 2, kReadWrite = 3 };

std::string_view String(SandboxType t);
std::string_view String(PathPermission p);

inline constexpr size_t kMaxPathRules = 128;
inline constexpr size_t kMaxPathRulePathBytes = 32768;
inline constexpr int64_t kDefaultMaxOutputBytes = 209715200;
inline constexpr std::string_view kListGrantedChildren = "list-granted-children";

struct Target {
  std::vector<std::string> argv;  // argv[0] is the executable
  // nullopt: the daemon's own environment; an empty list: an empty one.
  std::optional<std::vector<std::string>> env;
};

struct PathRule {
  std::string path;
  PathPermission permission = PathPermission::kDeny;
  std::vector<std::string> options;
};

struct FilesystemPolicy {
  FSMode mode = FSMode::kWorkspaceWrite;
  std::vector<std::string> writable_roots;
  std::vector<std::string> readable_roots;
  std::vector<PathRule> rules;
  bool exclude_tmpdir_env_var = false;
  bool exclude_slash_tmp = false;
};

struct NetworkPolicy {
  NetworkMode mode = NetworkMode::kOpen;
};

struct Policy {
  FilesystemPolicy filesystem;
  NetworkPolicy network;
};

struct Plan {
  Target target;
  std::string dir;
  base::Duration timeout{0};  // must be positive
  Policy policy;
  int64_t max_output_bytes = 0;  // <= 0: kDefaultMaxOutputBytes
  int64_t MaxOutputBytes() const { return max_output_bytes > 0 ? max_output_bytes : kDefaultMaxOutputBytes; }
};

struct ProcessPlan {
  Target target;
  std::string dir;
  Policy policy;
};

// The runtime's error. Its text is the code, the message, dir=%q,
// platform= and sandbox= (each when present); the cause is reachable
// through the chain only. ErrCode gives the SANDBOX_* errcode code.
class Error : public base::ErrorNode {
 public:
  Error(std::string code, std::string message, std::string dir, std::string platform, SandboxType sandbox,
        base::Error cause);
  const std::string& Code() const { return code_; }
  const std::string& Message() const { return message_; }
  const std::string& Dir() const { return dir_; }
  const std::string& Platform() const { return platform_; }
  SandboxType Sandbox() const { return sandbox_; }
  const base::Error& Cause() const;
  std::string ErrCode() const { return code(); }

 private:
  std::string code_, message_, dir_, platform_;
  SandboxType sandbox_;
};

// The errcode code of an ErrorCode ("InvalidPlan" → "SANDBOX_INVALID_PLAN");
// empty for an unknown one.
std::string ErrCodeFor(std::string_view error_code);
// The text of an Error with these fields.
std::string ErrorText(std::string_view code, std::string_view message, std::string_view dir,
                      std::string_view platform, SandboxType sandbox);

struct Result {
  int exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
  bool timed_out = false;
  std::string system_warning;
  bool output_truncated = false;
  SandboxType sandbox_type = SandboxType::kUnspecified;
};

// Runs plan to completion. An error is always an `Error`; the Result is
// filled only for errors raised after the start.
std::pair<Result, base::Error> Run(const base::Context& ctx, const Plan& plan);

struct ProcessFiles {
  subprocess::FileRef stdin_file, stdout_file, stderr_file;
};

// A long-lived process under the sandbox its plan selects, watched by the
// stdio supervisor.
class Process final : public stdioproc::ManagedProcess, public stdioproc::ResourceReleaser {
 public:
  explicit Process(subprocess::ManagedProcess managed) : managed_(std::move(managed)) {}
  base::Error Close() override;
  int PID() override;
  std::pair<subprocess::ExitStatus, base::Error> Wait() override;
  base::Error WaitForExit() override;
  base::Error ReleaseResources() override;

 private:
  void Finish();

  subprocess::ManagedProcess managed_;
  std::once_flag wait_once_;
  subprocess::ExitStatus status_;
  base::Error wait_err_;
  base::Error resource_err_;
};

base::Result<std::shared_ptr<Process>> StartProcess(const base::Context& ctx, const ProcessFiles& files,
                                                    const ProcessPlan& plan);

// The secret files and directories below the user's home directory that a
// sandboxed command may neither read nor write, relative to the home
// directory, in the profile's order.
std::vector<std::string> HomeSecretPaths();

struct CheckResult {
  bool ready = false;
  std::string backend;
  std::string bwrap;
  std::string error_code;
  std::string error;
  std::string detail;
};

// The self-check: a harmless probe under a workspace-write policy.
CheckResult Check(const base::Context& ctx);

}  // namespace orveldaemon::sandboxruntime
