// Turns local folders of git-directory nodes into git working copies whose
// "origin" is the node's remote repository, by driving the system's git.
// It never clones, fetches or commits.
//
// `Ensure` prepares a standard git directory (created when missing,
// initialised, given an origin; a new origin on the product's code host
// also gets per-repository routing header lines and a credential helper
// that reads the API token from the environment when git asks). 
// `EnsureCustom` only initialises an empty folder and refuses a non-empty
// one that is not a work tree.
//
// Every git step runs without a shell, with "-C <target>", without the
// caller's GIT_DIR, GIT_WORK_TREE, GIT_COMMON_DIR, GIT_INDEX_FILE and
// GIT_OBJECT_DIRECTORY, and with GIT_CEILING_DIRECTORIES at the target's
// parent: git only ever sees a repository at the target itself, never one
// that encloses it (a dotfiles repository in the home, a git-directory
// node below another), so nothing is written into an outer repository.
//
// The initializer holds no mutable state: any number of tasks may call it
// at once (two calls for the same folder are not serialised here).
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_header.h"
#include "base/result.h"
#include "platform/fsops/fsops.h"

namespace orveldrive::gitbind {

// The host name of the product's code-hosting service (a build setting,
// ORVEL_CODE_HOST).
extern const std::string_view kOrvelCodeHost;

// The credential helper written for code-host origins.
extern const std::string_view kCredentialHelper;

class GitInitializer {
 public:
  virtual ~GitInitializer() = default;
  virtual base::Error Ensure(const base::Context& ctx, const std::string& path, const std::string& remote_url,
                             bool create_missing) const = 0;
  virtual base::Error EnsureCustom(const base::Context& ctx, const std::string& path,
                                   const std::string& remote_url) const = 0;
};

// Runs one git command: executable -C dir args...; the combined standard
// output and error, or the start failure / non-zero exit.
class GitCommandRunner {
 public:
  virtual ~GitCommandRunner() = default;
  virtual base::Result<std::string> Run(const base::Context& ctx, const std::string& executable,
                                        const std::string& dir, const std::vector<std::string>& args) const = 0;
};

// The real runner: a child process without a shell, killed when ctx ends.
class ExecGitCommandRunner final : public GitCommandRunner {
 public:
  base::Result<std::string> Run(const base::Context& ctx, const std::string& executable, const std::string& dir,
                                const std::vector<std::string>& args) const override;
};

// The environment a git step runs with: env without the variables that
// would point git at another repository, and GIT_CEILING_DIRECTORIES at
// dir's parent.
std::vector<std::string> GitStepEnvironment(const std::vector<std::string>& env, const std::string& dir);

// The operating-system operations of the initializer; an empty one falls
// back to the real system call.
struct GitSystemOps {
  std::function<base::Result<std::vector<platform::fsops::DirEntry>>(const std::string&)> read_dir;
  std::function<base::Result<std::string>(const std::string&)> look_path;
  std::function<std::string(const std::string&)> runtime_path;        // reads one variable
  std::function<base::Result<struct stat>(const std::string&)> stat;  // follows links
};

class SystemGitInitializer final : public GitInitializer {
 public:
  // headers: the routing headers (copied); nullptr: none.
  explicit SystemGitInitializer(const base::HeaderMap* headers = nullptr);

  base::Error Ensure(const base::Context& ctx, const std::string& path, const std::string& remote_url,
                     bool create_missing) const override;
  base::Error EnsureCustom(const base::Context& ctx, const std::string& path,
                           const std::string& remote_url) const override;

  // Replaceable for tests.
  std::shared_ptr<const GitCommandRunner> command;
  GitSystemOps ops;
  std::string code_host{kOrvelCodeHost};
  // The pause between listings that met a stale file handle.
  std::function<void(base::Duration)> pause;

 private:
  base::Result<std::string> ResolveGit() const;
  base::Result<std::vector<platform::fsops::DirEntry>> ReadDirWithStaleRetry(const std::string& path) const;
  base::Result<bool> CustomInitEligible(const std::string& path) const;
  base::Result<bool> EnsureOrigin(const base::Context& ctx, const std::string& git, const std::string& path,
                                  const std::string& remote_url) const;
  base::Error ConfigureOrvelRemote(const base::Context& ctx, const std::string& git, const std::string& path,
                                   const std::string& remote_url) const;
  base::Result<std::string> Git(const base::Context& ctx, const std::string& git, const std::string& path,
                                std::vector<std::string> args) const;

  std::optional<base::HeaderMap> headers_;
};

std::shared_ptr<SystemGitInitializer> NewGitInitializerWithRoutingHeaders(const base::HeaderMap* headers);

// Creates the absolute path level by level with mode 0755 without ever
// following a symbolic link: "git initialization path has unsafe component
// %q" for a prefix that is a link or not a directory; status errors as
// they are.
base::Error MkdirAllNoSymlink(const std::string& path);

// A path as it may be logged: redacted, cut to 512 bytes.
std::string StaleReadDirLogPath(std::string_view path);

// The remote URL as it may appear in messages: without user information,
// query and fragment; "<invalid>" without a scheme or a host.
std::string SanitizeRemoteURL(std::string_view raw);

}  // namespace orveldrive::gitbind
