/*
 * Prepares folders as git working copies by running the system's git step by step. Both entry
 * points check the target, find a git executable and make sure the folder exists, then run "git
 * init" where no work tree is found and add "origin" if it is absent. The standard path goes on to
 * write routing headers and a credential helper when it has just added an origin on the code host;
 * the custom path stops at the origin. Git commands go through the replaceable runner, whose real
 * form starts a child process with a filtered environment. Folder listings for the custom path are
 * retried on ESTALE.
 */
#include "orvel-drive/client/proxy/gitbind/initializer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/io.h"
#include "base/text.h"
#include "base/url/url.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/proxy/gitbind/errors.h"
#include "platform/filepath/filepath.h"
#include "platform/process/process.h"

#ifndef ORVEL_CODE_HOST
// Used when the build passes no value of its own. A build that does must pass a quoted string
// literal, since it initialises a string_view.
#define ORVEL_CODE_HOST "code.orvel.com"
#endif

// POSIX leaves the declaration of environ to the program, so it stands here at global scope,
// outside the namespace.
extern char** environ;

namespace orveldrive::gitbind {

const std::string_view kOrvelCodeHost = ORVEL_CODE_HOST;

// The leading "!" makes git run the value as a shell snippet. The text is stored with
// $ORVEL_API_TOKEN unexpanded, so the token itself does not reach .git/config; the shell expands
// it when git asks for a credential. With the variable unset or empty, the snippet exits with 1
// before printing anything. In the raw string \n stays two characters, which printf turns into a
// line break.
const std::string_view kCredentialHelper =
    R"(!f() { test -n "$ORVEL_API_TOKEN" || exit 1; printf 'username=git\npassword=%s\n' "$ORVEL_API_TOKEN"; }; f)";

namespace {

// Counts listings, not retries: the first try and two more.
constexpr int kStaleAttempts = 3;
constexpr size_t kMaxLogPath = 512;

// Variables that would make git act on a repository other than the one at
// its working directory.
constexpr std::string_view kRedirectingVariables[] = {
    "GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_CEILING_DIRECTORIES",
};

// Compares the whole name before "=", so "GIT_DIR=/x" matches and "GIT_DIRECTORY=/x" does not.
// Without "=", find gives npos and the whole entry is taken as the name.
bool IsRedirecting(std::string_view entry) {
  size_t eq = entry.find('=');
  std::string_view name = entry.substr(0, eq);
  for (std::string_view v : kRedirectingVariables)
    if (name == v) return true;
  return false;
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// The trimmed, cleaned absolute target, or nullopt when it is unusable.
std::optional<std::string> CheckTarget(const std::string& path, const std::string& remote_url) {
  // Trimming comes before cleaning, so "  /  " becomes "/" and is refused below as the file system
  // root. A relative path such as "rel/x" fails the leading slash test.
  std::string p = platform::filepath::Clean(base::TrimSpace(path));
  if (base::TrimSpace(path).empty() || p.empty() || p[0] != '/' || p == "/") return std::nullopt;
  if (base::TrimSpace(remote_url).empty()) return std::nullopt;
  return p;
}

// Looks at the path itself, so a symbolic link at the target shows up as a link and not as the
// directory behind it. The error keeps errno, which Ensure needs to tell a missing folder from
// other failures.
base::Result<struct stat> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::ErrnoError("lstat " + path, errno);
  return st;
}

}  // namespace

// An inherited GIT_CEILING_DIRECTORIES is dropped with the others, so the entry added at the end
// is the sole one. For dir "/home/u/drive/node" it is "/home/u/drive": git started in node does
// not climb into drive or above to find a repository.
std::vector<std::string> GitStepEnvironment(const std::vector<std::string>& env, const std::string& dir) {
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  for (const auto& e : env)
    if (!IsRedirecting(e)) out.push_back(e);
  out.push_back("GIT_CEILING_DIRECTORIES=" + platform::filepath::Dir(dir));
  return out;
}

base::Result<std::string> ExecGitCommandRunner::Run(const base::Context& ctx, const std::string& executable,
                                                    const std::string& dir,
                                                    const std::vector<std::string>& args) const {
  platform::process::SpawnRequest req;
  // Each argument is its own argv element, so a remote URL with spaces or shell characters reaches
  // git unchanged.
  req.argv = {executable, "-C", dir};
  req.argv.insert(req.argv.end(), args.begin(), args.end());
  req.env = GitStepEnvironment(ProcessEnvironment(), dir);
  return platform::process::CombinedOutput(ctx, std::move(req));
}

SystemGitInitializer::SystemGitInitializer(const base::HeaderMap* headers)
    : command(std::make_shared<ExecGitCommandRunner>()) {
  if (headers) headers_ = *headers;
}

std::shared_ptr<SystemGitInitializer> NewGitInitializerWithRoutingHeaders(const base::HeaderMap* headers) {
  return std::make_shared<SystemGitInitializer>(headers);
}

// The search path wins; the runtime folder is the fallback, with "git" directly inside it. stat
// follows links, so a link to an executable is accepted, while a directory named "git" or a file
// with no execute bit ends in ErrGitNotAvailable.
base::Result<std::string> SystemGitInitializer::ResolveGit() const {
  auto found = ops.look_path ? ops.look_path("git") : platform::process::LookPath("git");
  if (found.ok() && !base::TrimSpace(*found).empty()) return *found;
  std::string dir(base::TrimSpace(ops.runtime_path ? ops.runtime_path("ORVEL_RUNTIME_PATH") : [] {
    const char* v = ::getenv("ORVEL_RUNTIME_PATH");
    return std::string(v ? v : "");
  }()));
  if (!dir.empty()) {
    std::string candidate = platform::filepath::Join({dir, "git"});
    auto st = ops.stat ? ops.stat(candidate) : [&]() -> base::Result<struct stat> {
      struct stat s {};
      if (::stat(candidate.c_str(), &s) != 0) return base::ErrnoError("stat " + candidate, errno);
      return s;
    }();
    if (st.ok() && S_ISREG(st->st_mode) && (st->st_mode & 0111) != 0) return candidate;
  }
  return ErrGitNotAvailable;
}

base::Result<std::string> SystemGitInitializer::Git(const base::Context& ctx, const std::string& git,
                                                    const std::string& path, std::vector<std::string> args) const {
  return command->Run(ctx, git, path, args);
}

std::string StaleReadDirLogPath(std::string_view path) {
  std::string safe = logs::Redact(path);
  // The cut follows the redaction, as cutting first could leave part of a secret that redaction no
  // longer recognises. The marker comes on top of the 512 bytes.
  if (safe.size() > kMaxLogPath) {
    safe.resize(kMaxLogPath);
    safe += "...<truncated>";
  }
  return safe;
}

// Any result other than ESTALE is returned at once, success or not. With three stale listings
// there are three warnings but two pauses, because the last attempt has nothing to wait for. The
// final error wraps the last one, so callers can still read ESTALE from it.
base::Result<std::vector<platform::fsops::DirEntry>> SystemGitInitializer::ReadDirWithStaleRetry(
    const std::string& path) const {
  base::Error last;
  for (int attempt = 1; attempt <= kStaleAttempts; ++attempt) {
    auto listed = ops.read_dir ? ops.read_dir(path) : platform::fsops::ReadDir(path);
    if (listed.ok() || base::ErrnoOf(listed.error()) != ESTALE) return listed;
    last = listed.error();
    bool again = attempt < kStaleAttempts;
    logs::Warnf("[proxy.gitbind] stale file handle path={} attempt={} max_attempts={} outcome={}",
                base::Quote(StaleReadDirLogPath(path)), attempt, kStaleAttempts,
                again ? "retrying" : "retry_exhausted");
    if (again) {
      if (pause) {
        pause(base::milliseconds(10));
      } else {
        std::this_thread::sleep_for(base::milliseconds(10));
      }
    }
  }
  return base::Errorf("{} path={}: {}", ErrStaleFileHandle, base::Quote(StaleReadDirLogPath(path)), last);
}

// Walks down from a descriptor on "/", so links are refused at each level instead of being
// followed. A path that is already a plain directory counts as success, which EnsureCustom relies
// on for existing folders.
base::Error MkdirAllNoSymlink(const std::string& path) {
  int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return base::ErrnoError("open /", errno);
  platform::fsops::Fd root_fd(root);
  auto made = platform::fsops::MkdirAllNoFollow(root_fd.get(), path, 0755);
  if (made.ok()) return {};
  if (auto* unsafe = base::As<platform::fsops::UnsafeComponentError>(made.error())) {
    return base::NewError(
        fmt::format("git initialization path has unsafe component {}", base::Quote("/" + unsafe->prefix())));
  }
  return made.error();
}

// True for an empty folder or one holding nothing but an empty .git directory. A .git that is a
// file or a link gives false, and EnsureCustom then asks git whether the folder is a work tree.
base::Result<bool> SystemGitInitializer::CustomInitEligible(const std::string& path) const {
  BASE_TRY(auto entries, ReadDirWithStaleRetry(path));
  if (entries.empty()) return true;
  if (entries.size() != 1 || entries[0].name != ".git" || (entries[0].type & S_IFMT) != S_IFDIR) return false;
  BASE_TRY(auto inner, ReadDirWithStaleRetry(path + "/.git"));
  return inner.empty();
}

base::Result<bool> SystemGitInitializer::EnsureOrigin(const base::Context& ctx, const std::string& git,
                                                      const std::string& path,
                                                      const std::string& remote_url) const {
  auto remotes = Git(ctx, git, path, {"remote"});
  if (!remotes.ok()) return base::Errorf("list git remotes: {}", remotes.error());
  std::string_view rest = *remotes;
  // Splits the output at white space and compares whole words, so "origin2" is no match. For
  // "up\n" the first pass takes "up"; the second finds an empty word after the line break and
  // removes the rest, which ends the loop.
  while (!rest.empty()) {
    size_t start = 0;
    while (start < rest.size() && base::IsSpaceRune(static_cast<unsigned char>(rest[start]))) ++start;
    size_t end = start;
    while (end < rest.size() && !base::IsSpaceRune(static_cast<unsigned char>(rest[end]))) ++end;
    if (rest.substr(start, end - start) == "origin") return false;
    rest.remove_prefix(end);
  }
  auto added = Git(ctx, git, path, {"remote", "add", "origin", remote_url});
  if (!added.ok()) return base::Errorf("git remote add origin: {}", added.error());
  return true;
}

base::Error SystemGitInitializer::ConfigureOrvelRemote(const base::Context& ctx, const std::string& git,
                                                       const std::string& path,
                                                       const std::string& remote_url) const {
  auto parsed = boost::urls::parse_uri(remote_url);
  if (!parsed) return {};
  boost::urls::url u(*parsed);
  if (!base::EqualFoldASCII(u.scheme(), "https")) return {};
  if (!base::EqualFoldASCII(u.host(), code_host)) return {};
  if (u.has_userinfo()) return {};
  u.remove_query();
  u.remove_fragment();
  u.set_scheme(base::LowerASCII(u.scheme()));
  std::string url(u.buffer());
  std::string header_key = "http." + url + ".extraHeader";
  std::string user_key = "credential." + url + ".username";
  std::string helper_key = "credential." + url + ".helper";

  (void)Git(ctx, git, path, {"config", "--local", "--unset-all", header_key});
  // The unset just before clears old header lines even when there are no headers to write. Its
  // result is dropped because git also reports failure when the key does not exist, as in a new
  // repository.
  if (headers_) {
    for (std::string_view name : {"X-Kelvo-Env", "X-Use-Ppe"}) {
      auto it = headers_->find(base::CanonicalHeaderKey(name));
      if (it == headers_->end()) continue;
      for (const auto& raw : it->second) {
        std::string_view value = base::TrimSpace(raw);
        // A line break inside a value would start a second header line in git's request, so such a
        // value is skipped, as is an empty one.
        if (value.empty() || value.find_first_of("\r\n") != std::string_view::npos) continue;
        // --add appends, so several headers can share one key; a plain set would replace the line
        // written before.
        auto added = Git(ctx, git, path, {"config", "--local", "--add", header_key, fmt::format("{}: {}", name, value)});
        if (!added.ok()) return base::Errorf("configure git routing header: {}", added.error());
      }
    }
  }
  const std::vector<std::vector<std::string>> steps = {
      {"config", "--local", user_key, "git"},
      {"config", "--local", helper_key, std::string(kCredentialHelper)},
      {"config", "--local", "credential.interactive", "false"},
  };
  for (const auto& step : steps) {
    auto done = Git(ctx, git, path, step);
    if (!done.ok()) return base::Errorf("configure dynamic git credential: {}", done.error());
  }
  return {};
}

// Git is looked up before the folder is made, so a missing git leaves no new directory behind.
// EnsureOrigin's result decides the last step: a repository that already had an origin gets no
// configuration from here.
base::Error SystemGitInitializer::Ensure(const base::Context& ctx, const std::string& path,
                                         const std::string& remote_url, bool create_missing) const {
  auto target = CheckTarget(path, remote_url);
  if (!target) return base::NewError("invalid git initialization target");
  BASE_TRY(std::string git, ResolveGit());
  const std::string& p = *target;
  auto st = Lstat(p);
  if (!st.ok() && base::ErrnoOf(st.error()) == ENOENT) {
    // Returned unwrapped, so the caller sees the plain ENOENT.
    if (!create_missing) return st.error();
    if (base::Error err = MkdirAllNoSymlink(p)) return base::Errorf("create git directory: {}", err);
    st = Lstat(p);
  }
  if (!st.ok()) return base::Errorf("inspect git directory: {}", st.error());
  if (!S_ISDIR(st->st_mode)) return base::NewError("git initialization target must be a directory");
  // The ceiling in the environment makes this fail inside an outer repository too, so a folder
  // nested in one still gets its own "git init".
  if (!Git(ctx, git, p, {"rev-parse", "--is-inside-work-tree"}).ok()) {
    auto init = Git(ctx, git, p, {"init"});
    if (!init.ok()) return base::Errorf("git init: {}", init.error());
  }
  BASE_TRY(bool added, EnsureOrigin(ctx, git, p, remote_url));
  if (!added) return {};
  return ConfigureOrvelRemote(ctx, git, p, remote_url);
}

base::Error SystemGitInitializer::EnsureCustom(const base::Context& ctx, const std::string& path,
                                               const std::string& remote_url) const {
  auto target = CheckTarget(path, remote_url);
  if (!target) return base::NewError("invalid custom git initialization target");
  BASE_TRY(std::string git, ResolveGit());
  const std::string& p = *target;
  if (base::Error err = MkdirAllNoSymlink(p)) return base::Errorf("create custom git directory: {}", err);
  auto eligible = CustomInitEligible(p);
  if (!eligible.ok()) return base::Errorf("inspect custom git directory: {}", eligible.error());
  // Eligibility is settled before any git command runs. Folders that are not empty are accepted if
  // git already sees a work tree there, and are not initialised again.
  if (*eligible) {
    auto init = Git(ctx, git, p, {"init"});
    if (!init.ok()) return base::Errorf("git init: {}", init.error());
  } else if (!Git(ctx, git, p, {"rev-parse", "--is-inside-work-tree"}).ok()) {
    return base::NewError("custom git directory is non-empty but is not a worktree");
  }
  return EnsureOrigin(ctx, git, p, remote_url).error();
}

// The reference parser also accepts relative forms such as "/local/path", hence the separate tests
// for a scheme and a host. Message text gets "<invalid>" instead of the raw input, which might
// hold a password.
std::string SanitizeRemoteURL(std::string_view raw) {
  auto parsed = boost::urls::parse_uri_reference(raw);
  if (!parsed || !parsed->has_scheme() || parsed->host().empty() || !base::HostUnambiguous(*parsed)) {
    return "<invalid>";
  }
  boost::urls::url u(*parsed);
  u.remove_userinfo();
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

}  // namespace orveldrive::gitbind
