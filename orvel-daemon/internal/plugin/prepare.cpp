// Launch preparation: from a loaded package's stdio entry to a StdioLaunch.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/io.h"
#include "base/sentinel.h"
#include "base/text.h"
#include "orvel-daemon/internal/errcode/errcode.h"
#include "orvel-daemon/internal/pathguard/pathguard.h"
#include "orvel-daemon/internal/plugin/plugin.h"
#include "orvel-daemon/internal/plugin/spec/internal.h"
#include "orvel-daemon/internal/shellenv/shellenv.h"
#include "platform/filepath/filepath.h"
#include "platform/fsops/fsops.h"

namespace orveldaemon::plugin {

// Each line below defines one shared error value that pairs a machine-readable code with a text.
// Functions put the value first in a base::Errorf format, so a caller sees the text as prefix and
// can still match the wrapped error with base::Is or read its code with errcode::Of. Changing a
// code or a text changes what callers and the tests compare.
#define PLUGIN_SENTINEL(name, code, text) const base::Error name = base::KeepSentinel(errcode::New(code, text))
PLUGIN_SENTINEL(ErrInvalidInstanceKey, "PLUGIN_INSTANCE_KEY_INVALID", "plugin: invalid instance key");
PLUGIN_SENTINEL(ErrInvalidRequest, "PLUGIN_REQUEST_INVALID", "plugin: invalid message request");
PLUGIN_SENTINEL(ErrCoordinatorClosed, "PLUGIN_COORDINATOR_CLOSED", "plugin: coordinator is closed");
PLUGIN_SENTINEL(ErrInstanceNotFound, "PLUGIN_INSTANCE_NOT_FOUND", "plugin: instance not found");
PLUGIN_SENTINEL(ErrInstanceConflict, "PLUGIN_INSTANCE_CONFLICT", "plugin: stream ID conflicts with existing stream");
PLUGIN_SENTINEL(ErrTooManyInstances, "PLUGIN_TOO_MANY_INSTANCES", "plugin: too many instances");
PLUGIN_SENTINEL(ErrInstanceExited, "PLUGIN_INSTANCE_EXITED", "plugin: instance exited");
PLUGIN_SENTINEL(ErrUnsupportedMethod, "PLUGIN_METHOD_UNSUPPORTED", "plugin: MCP method is unsupported");
PLUGIN_SENTINEL(ErrRequestConflict, "PLUGIN_REQUEST_CONFLICT", "plugin: request ID conflicts with existing request");
PLUGIN_SENTINEL(ErrRequestTimeout, "PLUGIN_REQUEST_TIMEOUT", "plugin: MCP request timed out");
PLUGIN_SENTINEL(ErrInvalidPreparation, "PLUGIN_PREPARATION_INVALID", "plugin: invalid stdio preparation");
PLUGIN_SENTINEL(ErrServerNotFound, "PLUGIN_SERVER_NOT_FOUND", "plugin: MCP server not found");
PLUGIN_SENTINEL(ErrServerInvalid, "PLUGIN_SERVER_INVALID", "plugin: MCP server is invalid");
PLUGIN_SENTINEL(ErrUnsupportedTransport, "PLUGIN_TRANSPORT_UNSUPPORTED", "plugin: MCP transport is unsupported");
PLUGIN_SENTINEL(ErrUnsupportedCommand, "PLUGIN_COMMAND_UNSUPPORTED", "plugin: command is unsupported");
PLUGIN_SENTINEL(ErrOverlappingRoots, "PLUGIN_ROOTS_OVERLAP", "plugin: package and data roots overlap");
PLUGIN_SENTINEL(ErrStreamManagerClosed, "PLUGIN_STREAM_MANAGER_CLOSED", "plugin: stream manager is closed");
PLUGIN_SENTINEL(ErrStreamNotFound, "PLUGIN_STREAM_NOT_FOUND", "plugin: stream not found");
PLUGIN_SENTINEL(ErrStreamClosed, "PLUGIN_STREAM_CLOSED", "plugin: stream is closed");
PLUGIN_SENTINEL(ErrStreamInactivityTimeout, "PLUGIN_STREAM_INACTIVITY_TIMEOUT", "plugin: stream inactivity timed out");
PLUGIN_SENTINEL(ErrStreamDeliveryFailed, "PLUGIN_STREAM_DELIVERY_FAILED", "plugin: stream event delivery failed");
PLUGIN_SENTINEL(ErrInvalidStreamOptions, "PLUGIN_STREAM_OPTIONS_INVALID", "plugin: invalid stream options");
PLUGIN_SENTINEL(ErrInvalidStreamMessage, "PLUGIN_STREAM_MESSAGE_INVALID", "plugin: invalid stream message");
#undef PLUGIN_SENTINEL

// These two are made without a code, so errcode::Of gives an empty string for them and for errors
// that wrap them; a caller tells them apart with base::Is.
const base::Error ErrCommandNotFound = base::NewSentinel("plugin: command was not found");
const base::Error ErrScratchUnusable = base::NewSentinel("plugin: scratch directory is unusable");

std::string EscapePointer(std::string_view token) { return spec::EscapePointer(token); }

namespace fp = platform::filepath;

namespace {

// The prefix ends in a dash because ScratchDirName appends the hash directly to it.
constexpr std::string_view kScratchPrefix = "orvel-plugin-";

// An inode number is unique only within one device, so both fields have to match.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The overlap test of one preparation: a lies within b or b within a,
// lexically or by identity — the device and inode of one equal to those of
// the other or of one of the other's existing ancestors, so that links and
// second mounts count. A stat that fails for another reason than "does not
// exist" counts as an overlap. The identities of a path and its ancestors
// are read once and kept while the path exists.
class OverlapTest {
 public:
  // The lexical check runs first since it needs no stat and also covers paths that do not exist
  // yet. Both directions are tried because either directory may be the outer one.
  bool operator()(const std::string& a, const std::string& b) {
    std::string ca = pathguard::CleanAbs(a), cb = pathguard::CleanAbs(b);
    if (pathguard::PathWithinRoot(ca, cb) || pathguard::PathWithinRoot(cb, ca)) return true;
    // The chains are held by value: the second ChainOf call may grow cache_ and would invalidate a
    // reference into it.
    Chain pa = ChainOf(ca), pb = ChainOf(cb);
    return IdentityWithin(pa, pb) || IdentityWithin(pb, pa);
  }

 private:
  struct Chain {
    std::string path;
    // Zero when the path exists, ENOENT when it is missing, and another errno when the stat itself
    // failed.
    int self_errno = 0;  // of the stat of the path itself
    bool unknown = false;  // a level could not be read
    std::vector<std::pair<dev_t, ino_t>> ids;  // existing levels, the path first
  };

  // True when root's own identity appears among path or its existing ancestors. For example, if
  // /mnt/x is a second mount of /p, the chain of /mnt/x/new holds the identity of /p, although the
  // two names share nothing.
  static bool IdentityWithin(const Chain& path, const Chain& root) {
    // A missing root has no identity to look for, so the lexical result stands for it.
    if (root.self_errno == ENOENT) return false;
    // From here on a failed stat means the relation cannot be ruled out, and the answer leans to
    // overlap. This line must stay before the find, because ids may be empty when the stat of root
    // failed and front() would then be undefined.
    if (root.self_errno != 0 || path.unknown) return true;
    return std::find(path.ids.begin(), path.ids.end(), root.ids.front()) != path.ids.end();
  }

  // Walks from clean up to the top directory and collects the identity of each level that exists.
  // Missing levels are stepped over, so a path about to be created is still judged by the
  // directories it would land in.
  Chain ChainOf(const std::string& clean) {
    for (const auto& c : cache_) {
      if (c.path == clean) return c;
    }
    Chain c;
    c.path = clean;
    for (std::string p = clean;;) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0) {
        c.ids.emplace_back(st.st_dev, st.st_ino);
      } else if (int err = errno; err != ENOENT) {
        // The walk stops at an unreadable level. self_errno is set only if that level is the path
        // itself; an unreadable ancestor is recorded through unknown alone.
        c.unknown = true;
        if (p == clean) c.self_errno = err;
        break;
      } else if (p == clean) {
        c.self_errno = ENOENT;
      }
      std::string parent = fp::Dir(p);
      // The top directory is its own parent, which ends the walk.
      if (parent == p) break;
      p = std::move(parent);
    }
    // A path that was missing is not cached, because this preparation may create it a moment later
    // and the next test must then see its real identity.
    if (c.self_errno == 0) cache_.push_back(c);
    return c;
  }

  std::vector<Chain> cache_;
};

// An entry travels as one NUL-terminated "name=value" string, split again at the first equals
// sign. A name "A=B" with value "1" would become "A=B=1" and be read back as A with value "B=1"; a
// NUL would cut the entry short. An equals sign in the value does no harm.
bool UsableEnvEntry(std::string_view name, std::string_view value) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && value.find('\0') == std::string_view::npos;
}

// Absent arguments are valid and differ from an empty list; the distinction is carried through to
// the launch.
base::Error CheckArgs(const std::optional<std::vector<std::string>>& args) {
  if (!args) return {};
  for (const auto& a : *args) {
    if (a.find('\0') != std::string::npos) return base::Errorf("{}: argument contains NUL", ErrInvalidPreparation);
  }
  return {};
}

// The message leaves out the name and the value of the refused entry.
base::Error CheckEnvLayer(const std::map<std::string, std::string>& layer) {
  for (const auto& [name, value] : layer) {
    if (!UsableEnvEntry(name, value)) {
      return base::Errorf("{}: environment contains an unusable entry", ErrInvalidPreparation);
    }
  }
  return {};
}

// Joins without escaping, so a layer has to pass CheckEnvLayer first.
std::vector<std::string> EnvList(const std::map<std::string, std::string>& layer) {
  std::vector<std::string> out;
  out.reserve(layer.size());
  for (const auto& [name, value] : layer) out.push_back(name + "=" + value);
  return out;
}

// The name depends on the plugin root and the effective user alone, so repeated launches of one
// plugin share a directory and its caches, while other roots and users get their own. For user
// 1000 it reads "orvel-plugin-", 16 hex digits, then "-1000".
std::string ScratchDirName(const std::string& root) {
  std::string hex = base::Sha256Hex(root).substr(0, 16);
  return std::string(kScratchPrefix) + hex + "-" + std::to_string(::geteuid());
}

// The private scratch directory of root under scratch_root: created, owned
// by us, mode 0700, not a link, and not reaching a plugin root.
base::Result<std::string> LaunchScratchDir(FSMode mode, const std::string& scratch_root, const std::string& root,
                                           const std::string& data, OverlapTest& overlap) {
  // Outside workspace-write a given scratch root is an error instead of being ignored, and the
  // empty string returned tells PrepareStdio that there is no scratch directory.
  if (mode != FSMode::kWorkspaceWrite) {
    if (!scratch_root.empty()) {
      return base::Errorf("{}: only a workspace-write launch places a scratch directory", ErrInvalidPreparation);
    }
    return std::string();
  }
  // This is also where a relative TMPDIR of the daemon ends up, since the options builder turns it
  // into an empty scratch root.
  if (scratch_root.empty()) return base::Errorf("{}: workspace-write preparation has no scratch root", ErrScratchUnusable);
  if (scratch_root[0] != '/') return base::Errorf("{}: plugin scratch root must be absolute", ErrInvalidPreparation);
  // Links are resolved before the name is joined, so the candidate below is built on the real
  // location and can be held against that same root afterwards.
  auto [resolved_root, ok] = pathguard::ResolvePathLinks(pathguard::CleanAbs(scratch_root));
  if (!ok) return base::Errorf("{}: scratch root cannot be resolved", ErrScratchUnusable);
  std::string candidate = fp::Join({resolved_root, ScratchDirName(root)});
  // Tested before anything is created, so that a refused launch leaves no directory inside the
  // package or its data.
  if (overlap(candidate, root) || overlap(candidate, data)) {
    return base::Errorf("{}: it would overlap a plugin root", ErrScratchUnusable);
  }
  if (base::Error err = platform::fsops::MkdirAll(candidate, 0700)) {
    return base::Errorf("plugin: create scratch directory: {}", err);
  }
  struct stat st {};
  // lstat and not stat: the directory may have existed before, and a link at this name has to show
  // up as a link and fail the next check.
  if (::lstat(candidate.c_str(), &st) != 0) {
    return base::Errorf("plugin: inspect scratch directory: {}", spec::internal::PathErrno("lstat", candidate));
  }
  if (!S_ISDIR(st.st_mode)) return base::Errorf("{}: it is not a directory", ErrScratchUnusable);
  if (st.st_uid != ::geteuid()) return base::Errorf("{}: it is owned by another user", ErrScratchUnusable);
  // The mask takes in the set-id and sticky bits as well as the permissions. A mode other than
  // exactly 0700 can come from an earlier change to the directory or from a umask that removes
  // owner bits on creation.
  if ((st.st_mode & 07777) != 0700) {
    // Repaired on a descriptor of the very directory inspected, so a link
    // swapped in meanwhile is neither followed nor changed.
    auto restore = [&]() -> base::Error {
      platform::fsops::Fd fd(::open(candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.valid()) return spec::internal::PathErrno("open", candidate);
      struct stat fst {};
      if (::fstat(fd.get(), &fst) != 0) return spec::internal::PathErrno("stat", candidate);
      // The descriptor must refer to the inode that lstat reported and still belong to us;
      // otherwise the name was given to something else between the two calls.
      if (!SameFile(fst, st) || fst.st_uid != ::geteuid()) return base::NewError(candidate + " changed while inspected");
      if (::fchmod(fd.get(), 0700) != 0) return spec::internal::PathErrno("chmod", candidate);
      return {};
    };
    if (base::Error err = restore()) {
      return base::Errorf("{}: its mode cannot be restored: {}", ErrScratchUnusable, err.text());
    }
  }
  // Resolves the finished directory once more; the path returned to the caller is this resolved
  // one, not the candidate.
  auto [dir, within] = pathguard::AssertWithinRoots(candidate, {resolved_root});
  if (!within) return base::Errorf("{}: scratch directory left its root", ErrScratchUnusable);
  // The directory exists by now, so its own identity takes part in the test, which the check
  // before creation could not offer.
  if (overlap(dir, root) || overlap(dir, data)) {
    return base::Errorf("{}: it resolved onto a plugin root", ErrScratchUnusable);
  }
  return dir;
}

// Resolves the data directory, refuses it if it overlaps the package, and then creates it. That
// order matters: with data at root/data the launch fails without leaving a directory in the
// package.
base::Result<std::string> PrepareDataDir(const std::string& data_dir, const std::string& root, OverlapTest& overlap) {
  if (data_dir.empty() || data_dir[0] != '/') {
    return base::Errorf("{}: plugin data path must be absolute", ErrInvalidPreparation);
  }
  // The path need not exist yet; a link in an existing part is followed, so a link that leads into
  // the package is caught by the overlap test.
  auto [data, ok] = pathguard::ResolvePathLinks(pathguard::CleanAbs(data_dir));
  if (!ok) return base::Errorf("{}: plugin data path cannot be resolved", ErrInvalidPreparation);
  if (overlap(data, root)) return ErrOverlappingRoots;
  if (base::Error err = platform::fsops::MkdirAll(data, 0700)) return base::Errorf("plugin: create data directory: {}", err);
  return data;
}

// Whether path, and what its links lead to, stay clear of every writable
// root; the resolved path when they do.
std::optional<std::string> ResolveOutsideWritableRoots(const std::string& path, const std::vector<std::string>& roots,
                                                       OverlapTest& overlap) {
  auto [resolved, ok] = pathguard::ResolvePathLinks(path);
  if (!ok) return std::nullopt;
  for (const auto& w : roots) {
    // An empty entry names no directory and is passed over.
    if (w.empty()) continue;
    // The name as found is tested as well as its target. A link placed in a writable root could be
    // pointed elsewhere later, even if it leads outside now.
    if (overlap(path, w) || (resolved != path && overlap(resolved, w))) return std::nullopt;
  }
  return resolved;
}

// Searches the PATH of the launch environment, not the daemon's own, and returns the first usable
// match with its links resolved.
base::Result<std::string> ResolveBareCommand(const std::string& command, const std::vector<std::string>& env,
                                             const std::string& root, const std::vector<std::string>& writable,
                                             OverlapTest& overlap) {
  std::string_view path;
  bool found = false;
  // The loop does not stop at the first match, so the last PATH entry counts if the list holds
  // several.
  for (const auto& e : env) {
    if (e.size() >= 5 && e.compare(0, 5, "PATH=") == 0) {
      path = std::string_view(e).substr(5);
      found = true;
    }
  }
  if (!found || path.empty()) {
    return base::Errorf("{}: {} needs a PATH in the launch environment", ErrCommandNotFound, base::Quote(command));
  }
  // N colons separate N + 1 entries, hence the >= comparison: with a limit of 1024, 1023 colons
  // pass and 1024 are refused. The bound keeps the number of stat calls below finite for a PATH
  // written by a package.
  if (static_cast<size_t>(std::count(path.begin(), path.end(), ':')) >= kMaxLaunchPathEntries) {
    return base::Errorf("{}: launch PATH has more than {} entries", ErrInvalidPreparation, kMaxLaunchPathEntries);
  }
  // The <= lets a trailing colon yield its final empty entry. For "a:" the entries start at 0 and
  // 2; after the second, start becomes 3 and the loop ends.
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view entry = path.substr(start, end - start);
    start = end + 1;
    // Empty and relative entries are taken against the plugin root, not against a working
    // directory, so the result does not depend on where the daemon runs.
    std::string dir = entry.empty() ? root : entry[0] == '/' ? std::string(entry) : fp::Join({root, entry});
    std::string candidate = fp::Join({dir, command});
    struct stat st {};
    // stat follows links, so a link to a regular file qualifies. One execute bit of the three is
    // enough here.
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) continue;
    // A match that touches a writable root does not end the search; the next entry is tried.
    // Otherwise the sandboxed process could put a program there that a later launch would run.
    if (auto resolved = ResolveOutsideWritableRoots(candidate, writable, overlap)) return *resolved;
  }
  return base::Errorf("{}: {} is not on the launch PATH", ErrCommandNotFound, base::Quote(command));
}

sandboxruntime::Policy PolicyFor(FSMode mode, const std::string& root, const std::string& data,
                                 const std::string& scratch) {
  sandboxruntime::Policy p;
  p.filesystem.mode = mode;
  if (mode == FSMode::kWorkspaceWrite) {
    // The command search receives this same list, so directories the process may write and
    // directories a bare command may not come from stay in step. In full access both lists stay
    // empty and the search excludes nothing.
    p.filesystem.writable_roots = {data, scratch};
    p.filesystem.readable_roots = {root};
    p.filesystem.exclude_tmpdir_env_var = true;
    p.filesystem.exclude_slash_tmp = true;
  }
  p.network.mode = sandboxruntime::NetworkMode::kOpen;
  return p;
}

// Declared but refused: the whole mcp.json, or this entry, has a diagnostic.
bool ServerWasInvalid(const spec::Plugin& p, const std::string& name) {
  std::string entry = "mcp.json#/mcpServers/" + EscapePointer(name);
  for (const auto& d : p.diagnostics) {
    if (d.location == "mcp.json" || d.location == entry) return true;
  }
  return false;
}

}  // namespace

PrepareOptions OfficialStdioPrepareOptionsWithHostEnv(std::string_view server_name, std::string_view data_dir,
                                                      FSMode mode, const std::vector<std::string>& host_env) {
  PrepareOptions o;
  o.server_name = std::string(server_name);
  o.data_dir = std::string(data_dir);
  o.fs_mode = mode;
  std::optional<std::string> host_tmpdir;
  for (const auto& e : host_env) {
    size_t eq = e.find('=');
    // Skips entries without an equals sign or without a name, such as "NOEQUALS" and "=junk".
    if (eq == std::string::npos || eq == 0) continue;
    std::string_view name(e.data(), eq);
    std::string value = e.substr(eq + 1);
    // Copied before the move further down can empty value. A repeated name overwrites the earlier
    // one, so the last entry wins.
    if (name == "TMPDIR") host_tmpdir = value;
    // Only names on the core list pass, which keeps other variables of the host, tokens included,
    // out of the plugin's environment.
    if (std::find(std::begin(kCoreEnvNames), std::end(kCoreEnvNames), name) != std::end(kCoreEnvNames)) {
      o.base_env[std::string(name)] = std::move(value);
    }
  }
  // In workspace-write the host's TMPDIR is left out, since the scratch directory takes its place.
  if (mode == FSMode::kFullAccess && host_tmpdir) o.base_env["TMPDIR"] = *host_tmpdir;
  if (mode == FSMode::kWorkspaceWrite) {
    // Read from the daemon's own environment and not from host_env. Unset and empty both fall back
    // to /tmp; a relative value gives an empty scratch root, which PrepareStdio then refuses.
    const char* own = ::getenv("TMPDIR");
    std::string root = own && *own ? own : "/tmp";
    o.scratch_root = root[0] == '/' ? root : std::string();
  }
  return o;
}

base::Error InstanceKey::Validate() const {
  // An empty Error means the key is valid. This check also guards the index into plugin_root
  // below.
  if (stream_id.empty() || plugin_root.empty() || server_name.empty()) {
    return base::Errorf("{}: every field is required", ErrInvalidInstanceKey);
  }
  if (plugin_root[0] != '/') return base::Errorf("{}: plugin root must be absolute", ErrInvalidInstanceKey);
  return {};
}

base::Result<Package> Load(std::string_view root) {
  BASE_TRY(spec::Plugin p, spec::Load(root));
  Package pkg;
  // The parse result is shared and const, so copies of a Package are cheap and concurrent
  // PrepareStdio calls can read it without a lock.
  pkg.parsed_ = std::make_shared<const spec::Plugin>(std::move(p));
  return pkg;
}

std::optional<std::vector<Diagnostic>> Package::Diagnostics() const {
  // A default-constructed package and one without findings give the same nullopt.
  if (!parsed_ || parsed_->diagnostics.empty()) return std::nullopt;
  return parsed_->diagnostics;
}

// Checks that need no file system come first, so most refusals leave no directory behind. Then
// follow the data directory, the variables that depend on it, the scratch directory, the
// environment, and last the command, which needs both the final PATH and the policy's writable
// roots.
base::Result<StdioLaunch> Package::PrepareStdio(const PrepareOptions& opts) const {
  if (!parsed_ || parsed_->Root().empty()) return base::Errorf("{}: package must come from Load", ErrInvalidPreparation);
  const spec::Plugin& p = *parsed_;
  if (opts.server_name.empty()) return base::Errorf("{}: server name is empty", ErrInvalidPreparation);
  auto it = std::find_if(p.servers.begin(), p.servers.end(),
                         [&](const spec::Server& s) { return s.name == opts.server_name; });
  if (it == p.servers.end()) {
    return base::Errorf("{}: {}", ServerWasInvalid(p, opts.server_name) ? ErrServerInvalid : ErrServerNotFound,
                        base::Quote(opts.server_name));
  }
  const spec::Server& server = *it;
  if (server.transport != spec::Transport::kStdio) {
    return base::Errorf("{}: server {} uses {}", ErrUnsupportedTransport, base::Quote(opts.server_name),
                        spec::TransportName(server.transport));
  }
  if (opts.fs_mode != FSMode::kWorkspaceWrite && opts.fs_mode != FSMode::kFullAccess) {
    return base::Errorf("{}: filesystem mode {}", ErrInvalidPreparation, static_cast<int>(opts.fs_mode));
  }
  // The raw entry is checked here, before directories are created, and its expanded form again
  // below, because expansion inserts paths into the strings.
  BASE_RETURN_IF_ERROR(CheckArgs(server.args));
  BASE_RETURN_IF_ERROR(CheckEnvLayer(opts.base_env));
  if (server.env) BASE_RETURN_IF_ERROR(CheckEnvLayer(*server.env));

  // One instance serves the whole call, so its cache saves repeated walks but does not outlive the
  // preparation or get shared between threads.
  OverlapTest overlap;
  BASE_TRY(std::string data, PrepareDataDir(opts.data_dir, p.Root(), overlap));
  BASE_TRY(spec::Vars vars, p.MakeVars(data));
  // Repeats the test on the exact paths the launch will use, now that the data directory exists
  // and has an identity.
  if (overlap(vars.PluginRoot(), vars.PluginData())) return ErrOverlappingRoots;
  spec::Server expanded = server.Expand(vars);
  BASE_TRY(std::string scratch, LaunchScratchDir(opts.fs_mode, opts.scratch_root, vars.PluginRoot(), vars.PluginData(), overlap));

  BASE_RETURN_IF_ERROR(CheckArgs(expanded.args));
  std::map<std::string, std::string> scratch_env;
  // Points package-manager caches and temporary files into the scratch directory, which is
  // writable in the sandbox.
  if (!scratch.empty()) {
    scratch_env = {{"npm_config_cache", scratch + "/npm"},
                   {"PIP_CACHE_DIR", scratch + "/pip"},
                   {"UV_CACHE_DIR", scratch + "/uv"},
                   {"UV_TOOL_DIR", scratch + "/uv-tool"},
                   {"TMPDIR", scratch}};
  }
  std::map<std::string, std::string> entry_env = expanded.env.value_or(std::map<std::string, std::string>{});
  using EnvLayer = const std::map<std::string, std::string>*;
  for (EnvLayer layer : {EnvLayer{&opts.base_env}, EnvLayer{&scratch_env}, EnvLayer{&entry_env}}) {
    BASE_RETURN_IF_ERROR(CheckEnvLayer(*layer));
  }
  // Later layers win: the entry may replace a scratch or host value such as TMPDIR or PATH, but
  // PLUGIN_ROOT and PLUGIN_DATA come last and cannot be replaced.
  std::vector<std::string> env = shellenv::Overlay(
      {EnvList(opts.base_env), EnvList(scratch_env), EnvList(entry_env),
       {"PLUGIN_ROOT=" + vars.PluginRoot(), "PLUGIN_DATA=" + vars.PluginData()}});
  // Gives the list one fixed order, whatever order the overlay produced.
  std::sort(env.begin(), env.end());

  BASE_TRY(std::string dir, server.WorkDir(vars));
  BASE_TRY(std::string command, server.CommandPath(vars));
  sandboxruntime::Policy policy = PolicyFor(opts.fs_mode, vars.PluginRoot(), vars.PluginData(), scratch);
  // Anything but an absolute path is searched for on PATH, using env after all layers, so a PATH
  // set by the entry decides over the host's.
  if (command.empty() || command[0] != '/') {
    BASE_TRY(command, ResolveBareCommand(command, env, vars.PluginRoot(), policy.filesystem.writable_roots, overlap));
  }

  // Filled only after the last step that can fail, so a caller gets either a complete launch or an
  // error.
  StdioLaunch l;
  l.plugin_name_ = p.manifest.name;
  l.plugin_version_ = p.manifest.version;
  l.server_name_ = server.name;
  l.plugin_root_ = vars.PluginRoot();
  l.plugin_data_ = vars.PluginData();
  l.command_ = std::move(command);
  l.args_ = std::move(expanded.args);
  l.env_ = std::move(env);
  l.env_present_ = true;
  l.dir_ = std::move(dir);
  l.scratch_dir_ = std::move(scratch);
  l.policy_ = std::move(policy);
  l.diagnostics_ = p.diagnostics;
  // Has to remain the last assignment, because it is computed from the fields set above; a field
  // changed afterwards would no longer match its fingerprint.
  l.fingerprint_ = l.ComputeFingerprint();
  return l;
}

}  // namespace orveldaemon::plugin
