// The sandbox profile and the sandbox-exec command line of a prepared plan.
// Paths never enter the profile text: each travels as a -D parameter.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

#include "base/text.h"
#include "orvel-daemon/internal/sandboxruntime/internal.h"
#include "platform/filepath/filepath.h"
#include "platform/sandbox_exec/base_policy.h"
#include "platform/sandbox_exec/sandbox_exec.h"

extern char** environ;

namespace orveldaemon::sandboxruntime::internal {

namespace fp = platform::filepath;

namespace {

// Empty means that no override is set and the built-in path applies. SandboxExecPath and
// LaunchArgv both consult it.
std::string& SandboxExecOverride() {
  static std::string path;
  return path;
}

// One name to protect, relative to the directory it is looked for in.
struct ProtectedPathSpec {
  std::string relative;
  // True denies writes only and leaves reading alone; false denies both.
  bool integrity;
  // True limits the name to the home directory; false applies it below the working directory, the
  // roots and the rule paths as well.
  bool home_only;
};

const std::vector<ProtectedPathSpec>& ProtectedPathSpecs() {
  static const std::vector<ProtectedPathSpec> specs = {
      {".ssh", false, true},
      {".codex", false, true},
      {".agents", false, true},
      {".gnupg", false, true},
      {fp::Join({".aws", "credentials"}), false, true},
      {fp::Join({".config", "gcloud"}), false, true},
      {fp::Join({".kube", "config"}), false, true},
      {".git", true, false},
  };
  return specs;
}

// The order of insertion matters because a path's index becomes part of its parameter name, as in
// WRITABLE_ROOT_1. The set beside the vector drops duplicates, which would otherwise produce
// repeated rules.
class OrderedPathSet {
 public:
  void Add(const std::string& path) {
    // Relative and empty paths are dropped silently, so callers can pass an unset home or variable
    // without testing it.
    if (path.empty() || path[0] != '/') return;
    std::string c = fp::Clean(path);
    if (seen_.insert(c).second) values_.push_back(c);
  }
  // Adds the path and the place its links lead to, because access may be checked under either
  // spelling. A path that can't be resolved is added as written only.
  void AddPathVariants(const std::string& path) {
    Add(path);
    if (auto r = fp::EvalSymlinks(path)) Add(r.value());
  }
  // Adds nothing unless the path leads to a directory that exists now.
  void AddExistingDirectory(const std::string& path) {
    if (path.empty()) return;
    auto r = fp::EvalSymlinks(path);
    if (!r) return;
    struct stat st {};
    if (::stat(r.value().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    Add(path);
    Add(r.value());
  }
  // Grants for roots pass true, so a missing root opens nothing. The anchors for protected names
  // pass false, so their denials are written even for a root that doesn't exist yet.
  void AddPlanPath(const PlanPath& p, bool require_exists) {
    if (require_exists && !p.exists) return;
    Add(p.logical);
    Add(p.real);
  }
  bool Contains(const std::string& path) const { return seen_.count(fp::Clean(path)) > 0; }
  const std::vector<std::string>& values() const { return values_; }
  bool empty() const { return values_.empty(); }

 private:
  std::set<std::string> seen_;
  std::vector<std::string> values_;
};

// Excludes equality, so a rule never counts as an exception to itself.
bool StrictlyWithin(const std::string& path, const std::string& root) {
  return PathWithinRoot(path, root) && fp::Clean(path) != fp::Clean(root);
}

std::string AbsoluteHostEnvironmentPath(const char* name) {
  const char* v = ::getenv(name);
  if (!v || v[0] != '/') return {};
  return fp::Clean(v);
}

// HOME comes first and the user database second. A relative HOME is treated as unset; if no
// absolute path is found, the result is empty and adds no home anchors.
std::string SeatbeltHostHome() {
  std::string home;
  if (const char* h = ::getenv("HOME"); h && h[0] == '/') {
    home = h;
  } else {
    home = UserHomeDirectory();
  }
  if (home.empty() || home[0] != '/') return {};
  return fp::Clean(home);
}

// Joins each protected name to each anchor it applies to. With home /h and a writable root /h/w,
// the secret list has /h/.ssh but not /h/w/.ssh, while the integrity list has both /h/.git and
// /h/w/.git.
std::vector<std::string> SeatbeltDenyPaths(const PreparedPlan& p, bool integrity) {
  OrderedPathSet home;
  home.AddPathVariants(SeatbeltHostHome());
  OrderedPathSet anchors;
  for (const auto& h : home.values()) anchors.Add(h);
  anchors.AddPlanPath(p.dir, false);
  for (const auto& r : p.writable_roots) anchors.AddPlanPath(r, false);
  for (const auto& r : p.readable_roots) anchors.AddPlanPath(r, false);
  for (const auto& r : p.rules) anchors.AddPlanPath(r.path, false);
  OrderedPathSet out;
  for (const auto& a : anchors.values()) {
    for (const auto& spec : ProtectedPathSpecs()) {
      if (spec.integrity != integrity) continue;
      // The home set holds both the written and the resolved form, so an anchor equal to either
      // one is recognized as home.
      if (spec.home_only && !home.Contains(a)) continue;
      std::string joined = fp::Join({a, spec.relative});
      out.Add(joined);
      // If the protected name is a link, its target is denied too. Missing names keep their
      // literal tail, so the denial is in place before the file is created.
      if (auto r = ResolveExistingPrefix(joined)) out.Add(r.value());
    }
  }
  return out.values();
}

// /tmp is a link on macOS, so both it and the directory behind it end up in the list.
std::vector<std::string> SeatbeltScratchRoots(const FilesystemPolicy& fs) {
  OrderedPathSet s;
  if (!fs.exclude_slash_tmp) s.AddExistingDirectory("/tmp");
  if (!fs.exclude_tmpdir_env_var) s.AddExistingDirectory(AbsoluteHostEnvironmentPath("TMPDIR"));
  return s.values();
}

// Builds the rules and their parameters side by side. In this profile language the last matching
// rule wins, so callers must write grants before the denials that narrow them.
class ProfileWriter {
 public:
  std::string text;
  std::vector<SeatbeltDefinition> defs;

  // Returns the key unquoted; callers quote it before placing it in a param expression.
  std::string Define(std::string key, const std::string& value) {
    defs.push_back({key, value});
    return key;
  }
  void Access(std::string_view prefix, const std::vector<std::string>& paths, std::string_view ops) {
    for (size_t i = 0; i < paths.size(); ++i) {
      std::string k = base::Quote(Define(fmt::format("{}_{}", prefix, i), paths[i]));
      // To reach a granted path, a process must be able to look up the directories above it. This
      // opens only their metadata, not their contents. The root directory has nothing above it.
      if (fp::Clean(paths[i]) != "/")
        text += fmt::format("(allow file-read-metadata file-test-existence (path-ancestors (param {})))\n", k);
      text += fmt::format("(allow {} (literal (param {})) (subpath (param {})))\n", ops, k, k);
    }
  }
  // k arrives already quoted, whereas the exceptions are bare parameter names that are quoted
  // here.
  void WriteDenial(const std::string& k, const std::vector<std::string>& exceptions) {
    if (exceptions.empty()) {
      text += fmt::format("(deny file-write* (literal (param {})) (subpath (param {})))\n", k, k);
      return;
    }
    text += fmt::format("(deny file-write* (literal (param {})))\n", k);
    // Denies the subtree except for the listed parts. With /a denied and /a/b writable, a write to
    // /a/x matches the denial and a write to /a/b/y does not.
    text += fmt::format("(deny file-write*\n  (require-all\n    (subpath (param {}))\n", k);
    for (const auto& e : exceptions) text += fmt::format("    (require-not (subpath (param {})))\n", base::Quote(e));
    text += "  ))\n";
  }
  // Rebuilds the parameter names that Access gave the same set, so j must run over the identical,
  // unchanged list. Any other set or order would point an exception at the wrong directory.
  static std::vector<std::string> WritableInside(const std::string& path, const OrderedPathSet& writable) {
    std::vector<std::string> names;
    for (size_t j = 0; j < writable.values().size(); ++j)
      if (StrictlyWithin(writable.values()[j], path)) names.push_back(fmt::format("WRITABLE_ROOT_{}", j));
    return names;
  }
  // Takes back only the write access that a surrounding read-write rule granted; reading stays
  // open. Writable directories deeper inside remain writable.
  void CustomReadOnly(const std::vector<std::string>& paths, const OrderedPathSet& writable) {
    for (size_t i = 0; i < paths.size(); ++i) {
      std::string k = base::Quote(Define(fmt::format("CUSTOM_READ_ONLY_{}", i), paths[i]));
      WriteDenial(k, WritableInside(paths[i], writable));
    }
  }
  // Denies reads and writes separately because their exceptions differ: a read-only child is
  // reopened for reading while writes to it stay denied.
  void CustomDeny(const std::vector<std::string>& paths, const OrderedPathSet& readable,
                  const OrderedPathSet& custom_readable, const OrderedPathSet& writable) {
    for (size_t i = 0; i < paths.size(); ++i) {
      std::string k = base::Quote(Define(fmt::format("CUSTOM_DENY_{}", i), paths[i]));
      std::vector<std::string> reads;
      for (size_t j = 0; j < readable.values().size(); ++j) {
        const auto& r = readable.values()[j];
        // Only directories granted by a rule count as exceptions. The working directory and the
        // executable are in the readable set as well, but being there doesn't lift a denial.
        if (custom_readable.Contains(r) && StrictlyWithin(r, paths[i]))
          reads.push_back(fmt::format("READABLE_ROOT_{}", j));
      }
      if (reads.empty()) {
        text += fmt::format(
            "(deny file-read* file-test-existence file-map-executable (literal (param {})) (subpath (param {})))\n", k,
            k);
      } else {
        text += fmt::format("(deny file-read-data file-map-executable (literal (param {})))\n", k);
        // Covers the subtree without the granted children: if /a is denied and /a/b is readable,
        // /a/c is blocked and /a/b/f isn't matched.
        text += fmt::format("(deny file-read* file-test-existence file-map-executable\n  (require-all\n    (subpath (param {}))\n", k);
        for (const auto& e : reads) text += fmt::format("    (require-not (subpath (param {})))\n", base::Quote(e));
        text += "  ))\n";
      }
      WriteDenial(k, WritableInside(paths[i], writable));
    }
  }
  // Takes no exceptions, so a grant above or below a protected name can't reopen it. Secrets pass
  // read as true; integrity paths pass false and stay readable.
  void Deny(std::string_view prefix, const std::vector<std::string>& paths, bool read) {
    for (size_t i = 0; i < paths.size(); ++i) {
      std::string k = base::Quote(Define(fmt::format("{}_{}", prefix, i), paths[i]));
      if (read)
        text += fmt::format(
            "(deny file-read* file-test-existence file-map-executable (literal (param {})) (subpath (param {})))\n", k,
            k);
      text += fmt::format("(deny file-write* (literal (param {})) (subpath (param {})))\n", k, k);
    }
  }
};

bool IsExecutableFile(const std::string& path, base::Error* err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *err = base::Errorf("stat {}: {}", path, base::NewError(std::strerror(errno)));
    return false;
  }
  // One execute bit for owner, group or others is enough; it isn't tested whether the daemon's own
  // user may run the file.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    *err = base::Errorf("exec: {}: permission denied", base::Quote(path));
    return false;
  }
  return true;
}

// A name with a slash is taken relative to the plan's directory. A bare name is searched in the
// daemon's PATH, not in a PATH from the target's environment.
base::Result<std::string> ResolveTargetExecutable(const std::string& name, const std::string& dir) {
  std::string candidate = name;
  std::string found;
  base::Error err;
  if (candidate.find('/') != std::string::npos) {
    if (candidate[0] != '/') candidate = fp::Join({dir, candidate});
    if (!IsExecutableFile(candidate, &err)) return err;
    found = candidate;
  } else {
    const char* path = ::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (found.empty()) {
      size_t c = rest.find(':');
      std::string entry(rest.substr(0, c));
      // An empty PATH entry means the current directory by convention.
      std::string file = fp::Join({entry.empty() ? "." : entry, candidate});
      base::Error ignored;
      if (IsExecutableFile(file, &ignored)) {
        // A match through a relative or empty entry ends the search with an error, even if a later
        // absolute entry has the program too. This keeps a file in the current directory from
        // being run by accident.
        if (entry.empty() || entry[0] != '/')
          return base::Errorf("exec: {} resolves to executable in current directory ({})", base::Quote(name), file);
        found = file;
      }
      // Checked after the entry was tried, so the last one, which has no colon behind it, is still
      // searched.
      if (c == std::string_view::npos) break;
      rest.remove_prefix(c + 1);
    }
    if (found.empty()) return base::Errorf("exec: {}: executable file not found in $PATH", base::Quote(name));
  }
  if (found[0] != '/') {
    auto abs = fp::Abs(found);
    if (!abs) return abs.error();
    found = abs.value();
  }
  return fp::Clean(found);
}

}  // namespace

// Hands out a reference to the stored pointer, so callers can replace it. Null means that the user
// database is asked.
UserHomeFunc& UserHomeOverride() {
  static UserHomeFunc fn = nullptr;
  return fn;
}

std::string UserHomeDirectory() {
  if (auto* fn = UserHomeOverride()) return fn();
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  // A return value of 0 with a null res means the user has no entry. The strings in pw point into
  // buf, so the directory must be copied into the returned string before buf goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) != 0 || !res || !pw.pw_dir) return {};
  return pw.pw_dir;
}

const std::string& SandboxExecPath() {
  static const std::string kBuilt = ORVEL_SANDBOX_EXEC_PATH;
  const std::string& o = SandboxExecOverride();
  return o.empty() ? kBuilt : o;
}

void SetSandboxExecPathForTest(std::string path) { SandboxExecOverride() = std::move(path); }

// Swaps in the command from BwrapCommand only when argv starts with the built-in sandbox-exec path
// and a directory is set. With a test override, an unresolvable directory or no replacement
// offered, argv is returned unchanged.
std::vector<std::string> LaunchArgv(const CommandSpec& cmd) {
  if (!SandboxExecOverride().empty() || cmd.argv.empty() || cmd.argv[0] != SandboxExecPath() || cmd.dir.empty())
    return cmd.argv;
  // sandbox-exec reads its working directory, the real path of cmd.dir.
  char cwd[PATH_MAX];
  if (!::realpath(cmd.dir.c_str(), cwd)) return cmd.argv;
  auto bwrap = platform::sandbox_exec::BwrapCommand(cmd.argv, cwd);
  return bwrap ? std::move(*bwrap) : cmd.argv;
}

std::vector<std::string> DaemonEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// First sorts the plan's paths into sets, then writes the rules from them. The sets must be
// complete before writing starts, because the parameter names depend on each path's position.
std::pair<std::string, std::vector<SeatbeltDefinition>> BuildSeatbeltProfile(const PreparedPlan& p,
                                                                               const std::string& executable) {
  OrderedPathSet readable, writable, custom_readable, read_only_override, deny;
  readable.AddPlanPath(p.dir, true);
  // The executable must be readable to be started, under its own name and under the one its links
  // lead to.
  readable.AddPathVariants(executable);
  for (const auto& r : p.readable_roots) readable.AddPlanPath(r, true);
  for (const auto& r : p.writable_roots) {
    // Writable roots are also listed as readable, because the write rule grants file-write* alone.
    readable.AddPlanPath(r, true);
    writable.AddPlanPath(r, true);
  }
  for (const auto& rule : p.rules) {
    switch (rule.permission) {
      case PathPermission::kDeny:
        deny.AddPlanPath(rule.path, false);
        break;
      case PathPermission::kReadOnly: {
        readable.AddPlanPath(rule.path, true);
        // Remembers which readable paths come from rules, since only these may reopen a part of a
        // denied directory.
        custom_readable.AddPlanPath(rule.path, false);
        bool overrides = false;
        // With read-write on /a and read-only on /a/b, the grant for /a covers /a/b as well, so
        // /a/b needs a write denial of its own. Outside a read-write rule no such grant exists and
        // none is needed.
        for (const auto& o : p.rules)
          if (o.permission == PathPermission::kReadWrite && StrictlyWithin(rule.path.real, o.path.real)) overrides = true;
        if (overrides) read_only_override.AddPlanPath(rule.path, false);
        break;
      }
      case PathPermission::kReadWrite:
        readable.AddPlanPath(rule.path, true);
        custom_readable.AddPlanPath(rule.path, false);
        writable.AddPlanPath(rule.path, true);
        break;
    }
  }
  // Temporary directories are opened only in this mode; custom mode gets just what its rules name.
  if (p.plan.policy.filesystem.mode == FSMode::kWorkspaceWrite) {
    for (const auto& s : SeatbeltScratchRoots(p.plan.policy.filesystem)) {
      readable.Add(s);
      writable.Add(s);
    }
  }
  ProfileWriter w;
  w.text = std::string(base::TrimSpace(platform::sandbox_exec::kBasePolicy)) + "\n";
  // The two Access calls define the READABLE_ROOT and WRITABLE_ROOT parameters that the exceptions
  // below refer to, and their grants have to precede all denials.
  w.Access("READABLE_ROOT", readable.values(), "file-read* file-test-existence file-map-executable");
  w.Access("WRITABLE_ROOT", writable.values(), "file-write*");
  w.CustomReadOnly(read_only_override.values(), writable);
  if (!deny.empty()) w.CustomDeny(deny.values(), readable, custom_readable, writable);
  // Written last so that they outrank every earlier rule, including read-write rules on a
  // directory that contains a protected name.
  w.Deny("SECRET_PATH", SeatbeltDenyPaths(p, false), true);
  w.Deny("INTEGRITY_PATH", SeatbeltDenyPaths(p, true), false);
  return {std::move(w.text), std::move(w.defs)};
}

// Expects a plan from PrepareForPlatform, whose checks ensure that argv[0] exists. Tool,
// executable and rules are checked before the profile is built, so each problem gets its own error
// instead of a failed launch.
base::Result<CommandSpec> CommandForSandbox(const PreparedPlan& p) {
  const std::string& dir = p.plan.dir;
  if (p.sandbox != SandboxType::kMacOSSeatbelt)
    return NewError("BackendUnavailable", "selected sandbox backend is not implemented in this phase", dir, p.sandbox);
  const std::string& tool = SandboxExecPath();
  struct stat st {};
  base::Error tool_err;
  if (::stat(tool.c_str(), &st) != 0) {
    tool_err = base::Errorf("inspect {}: {}", tool, base::NewError(std::strerror(errno)));
  } else if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    tool_err = base::NewError("sandbox-exec is not an executable regular file");
  }
  if (tool_err) return NewError("BackendUnavailable", "macOS Seatbelt backend is unavailable", dir, p.sandbox, tool_err);
  auto exe = ResolveTargetExecutable(p.plan.target.argv[0], p.dir.real);
  if (!exe) return NewError("SpawnFailed", "target executable could not be resolved", dir, p.sandbox, exe.error());
  // The profile would deny reading this file, and the launch would fail with a less telling
  // message.
  if (p.plan.policy.filesystem.mode == FSMode::kCustom &&
      EffectiveCustomPermission(exe.value(), p.rules) == PathPermission::kDeny)
    return NewError("InvalidPlan", "target executable is denied by the custom filesystem policy", dir, p.sandbox);
  auto [profile, defs] = BuildSeatbeltProfile(p, exe.value());
  CommandSpec cmd;
  cmd.argv = {tool, "-p", profile};
  // Key and value form one argument, so spaces in a path need no quoting.
  for (const auto& d : defs) cmd.argv.push_back("-D" + d.key + "=" + d.value);
  // Ends the options of sandbox-exec, so that the target's own arguments aren't read as such.
  cmd.argv.push_back("--");
  // The resolved path takes the place of argv[0], so the program that runs is the one that was
  // checked; the remaining arguments follow unchanged.
  cmd.argv.push_back(exe.value());
  cmd.argv.insert(cmd.argv.end(), p.plan.target.argv.begin() + 1, p.plan.target.argv.end());
  // A present but empty list stays empty, and only an absent one is filled from the daemon's
  // variables.
  cmd.env = p.plan.target.env ? *p.plan.target.env : DaemonEnvironment();
  bool marked = false;
  // A marker that is already there is kept as it is, which avoids a second entry for the same
  // variable.
  for (const auto& e : cmd.env) marked = marked || e.starts_with(kMarkerPrefix);
  if (!marked) cmd.env.push_back("ORVEL_SANDBOX=seatbelt");
  cmd.dir = p.dir.real;
  return cmd;
}

// Without a sandbox the target's argv is used as given: argv[0] isn't resolved here and no marker
// is added to the environment.
base::Result<CommandSpec> CommandForPlan(const PreparedPlan& p) {
  if (p.sandbox != SandboxType::kNone) return CommandForSandbox(p);
  CommandSpec cmd;
  cmd.argv = p.plan.target.argv;
  cmd.env = p.plan.target.env ? *p.plan.target.env : DaemonEnvironment();
  cmd.dir = p.dir.real;
  return cmd;
}

}  // namespace orveldaemon::sandboxruntime::internal

namespace orveldaemon::sandboxruntime {

// Derived from the same table as the profile's denials, so the two can't drift apart. The paths
// are relative to the home directory, such as ".ssh"; ".git" is left out because it is guarded
// against writes only.
std::vector<std::string> HomeSecretPaths() {
  std::vector<std::string> out;
  for (const auto& spec : internal::ProtectedPathSpecs()) {
    if (!spec.integrity && spec.home_only) out.push_back(spec.relative);
  }
  return out;
}

}  // namespace orveldaemon::sandboxruntime
