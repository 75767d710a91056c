// Plan validation: the one check every plan passes before anything runs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/text.h"
#include "orvel-daemon/internal/sandboxruntime/internal.h"
#include "platform/filepath/filepath.h"

namespace orveldaemon::sandboxruntime {

namespace fp = platform::filepath;

// Both String overloads return views of string literals, so the result stays valid for the life of
// the program. The default branch also catches numbers cast into the enum, such as SandboxType{9}.
std::string_view String(SandboxType t) {
  switch (t) {
    case SandboxType::kNone: return "none";
    case SandboxType::kMacOSSeatbelt: return "macos-seatbelt";
    case SandboxType::kLinuxBubblewrap: return "linux-bubblewrap";
    case SandboxType::kWindowsRestrictedToken: return "windows-restricted-token";
    default: return "unspecified";
  }
}

std::string_view String(PathPermission p) {
  switch (p) {
    case PathPermission::kDeny: return "deny";
    case PathPermission::kReadOnly: return "read-only";
    case PathPermission::kReadWrite: return "read-write";
    default: return "unspecified";
  }
}

// Linear scan over a fixed table. A code that isn't listed gives an empty string, which Error then
// hands to its base class as the error code.
std::string ErrCodeFor(std::string_view code) {
  static const std::pair<std::string_view, std::string_view> kCodes[] = {
      {"InvalidPlan", "SANDBOX_INVALID_PLAN"},         {"UnsupportedPolicy", "SANDBOX_UNSUPPORTED_POLICY"},
      {"BackendUnavailable", "SANDBOX_BACKEND_UNAVAILABLE"}, {"SpawnFailed", "SANDBOX_SPAWN_FAILED"},
      {"ContextCanceled", "SANDBOX_CONTEXT_CANCELED"}, {"CleanupFailed", "SANDBOX_CLEANUP_FAILED"},
  };
  for (const auto& [k, v] : kCodes)
    if (k == code) return std::string(v);
  return {};
}

// Joins the non-empty parts with ": " in a fixed order, so InvalidPlan with only a platform of
// darwin reads "InvalidPlan: platform=darwin". The directory is quoted because it may hold spaces
// or colons that would blur the parts. The cause is not a parameter, so it never shows up in this
// text.
std::string ErrorText(std::string_view code, std::string_view message, std::string_view dir,
                      std::string_view platform, SandboxType sandbox) {
  std::vector<std::string> parts;
  if (!code.empty()) parts.emplace_back(code);
  if (!message.empty()) parts.emplace_back(message);
  if (!dir.empty()) parts.push_back("dir=" + base::Quote(dir));
  if (!platform.empty()) parts.push_back("platform=" + std::string(platform));
  if (sandbox != SandboxType::kUnspecified) parts.push_back("sandbox=" + std::string(String(sandbox)));
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ": " : "") + parts[i];
  return out;
}

// The base class is built before the members, so ErrorText and ErrCodeFor read the parameters
// before the moves below empty them. An empty cause becomes an empty list rather than a list
// holding an empty error.
Error::Error(std::string code, std::string message, std::string dir, std::string platform, SandboxType sandbox,
             base::Error cause)
    : base::ErrorNode(ErrorText(code, message, dir, platform, sandbox), ErrCodeFor(code),
                      cause ? std::vector<base::Error>{cause} : std::vector<base::Error>{}),
      code_(std::move(code)),
      message_(std::move(message)),
      dir_(std::move(dir)),
      platform_(std::move(platform)),
      sandbox_(sandbox) {}

// Returns a reference, so the case without a cause needs an object that outlives the call; the
// static empty error fills that role.
const base::Error& Error::Cause() const {
  static const base::Error kNone;
  return causes().empty() ? kNone : causes().front();
}

namespace internal {

// Stamps the error with the build's own kPlatform. PlanError below takes the platform as an
// argument instead, because validation can run for a named platform.
base::Error NewError(std::string_view code, std::string message, std::string dir, SandboxType sandbox,
                     base::Error cause) {
  return base::MakeError<Error>(std::string(code), std::move(message), std::move(dir), std::string(kPlatform),
                                sandbox, std::move(cause));
}

namespace {

// Reports plan.dir as the caller wrote it, not its resolved form. The sandbox stays kUnspecified
// because these errors arise before a prepared plan, with its chosen backend, has been returned.
base::Error PlanError(std::string_view platform, const Plan& plan, std::string_view code, std::string message,
                      base::Error cause = {}) {
  return base::MakeError<Error>(std::string(code), std::move(message), plan.dir, std::string(platform),
                                SandboxType::kUnspecified, std::move(cause));
}

// The key must be non-empty while the value may be empty: "A=" passes, "=x" and "X" fail. A NUL is
// refused because environment entries are handed on as C strings, which would end at it.
bool ValidEnvEntry(const std::string& e) {
  if (e.find('\0') != std::string::npos) return false;
  size_t eq = e.find('=');
  return eq != std::string::npos && eq != 0;
}

// Returns the message for the first problem found, or an empty string when the target is
// acceptable. The argv check comes first, so later code may use argv[0] without testing for an
// empty list.
std::string ValidateTarget(const Target& t) {
  if (t.argv.empty() || t.argv[0].empty()) return "target argv must contain an executable";
  for (const auto& a : t.argv)
    if (a.find('\0') != std::string::npos) return "target argv contains NUL";
  // An absent environment differs from an empty one: absent later means the daemon's own
  // variables, empty means none. Only a list that is present has entries to check.
  if (!t.env) return {};
  std::vector<std::string> keys;
  for (const auto& e : *t.env) {
    if (!ValidEnvEntry(e)) return "target environment contains an invalid entry";
    // The key ends at the first '=', so "A=b=c" has the key A.
    keys.push_back(e.substr(0, e.find('=')));
  }
  // Sorting places equal keys side by side, which is what adjacent_find needs to see them. The
  // comparison is case-sensitive, so "a" and "A" count as two keys.
  std::sort(keys.begin(), keys.end());
  if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return "target environment contains a duplicate key";
  return {};
}

// The duplicate message can appear only for the known option on a deny rule. An unknown option, or
// the known one on another permission, already returns at its first occurrence.
std::string ValidatePathRuleOptions(const PathRule& r) {
  std::set<std::string> seen;
  for (const auto& o : r.options) {
    if (!seen.insert(o).second) return "duplicate path rule option " + base::Quote(o);
    if (o != kListGrantedChildren) return "unknown path rule option " + base::Quote(o);
    if (r.permission != PathPermission::kDeny) return "listing granted children is valid only on a deny rule";
  }
  return {};
}

// Looks at the policy's fields alone and never at the disk. Path rules and workspace roots exclude
// each other: custom mode takes rules and refuses roots and temporary-root flags, and the other
// modes refuse rules.
std::string ValidateShape(const FilesystemPolicy& fs) {
  if (fs.mode == FSMode::kCustom) {
    if (!fs.writable_roots.empty() || !fs.readable_roots.empty())
      return "custom mode uses path rules and does not accept workspace roots";
    if (fs.exclude_tmpdir_env_var || fs.exclude_slash_tmp)
      return "custom mode does not accept workspace temporary-root options";
    if (fs.rules.empty()) return "custom mode requires at least one path rule";
    for (const auto& r : fs.rules)
      if (auto m = ValidatePathRuleOptions(r); !m.empty()) return m;
    return {};
  }
  if (!fs.rules.empty()) return "path rules require custom filesystem mode";
  return {};
}

base::Error ErrnoError(int err) { return base::NewError(std::strerror(err)); }

// The first symbolic link on the way down path, rewritten; nullopt when
// there is none.
base::Result<std::optional<std::string>> ResolveFirstSymlink(const std::string& path) {
  std::vector<std::string> comps;
  // Splits on '/' and drops empty pieces, so "/a//b" yields a and b.
  for (size_t i = 0; i < path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) comps.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  // A relative path starts from an empty prefix, which keeps a leading slash from being added to
  // it.
  std::string prefix = path.starts_with('/') ? "/" : "";
  for (size_t i = 0; i < comps.size(); ++i) {
    // The parent is kept because a relative link target is read from the directory that holds the
    // link, not from the link itself.
    std::string parent = prefix;
    prefix = prefix.empty() ? comps[i] : fp::Join({prefix, comps[i]});
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) {
      int e = errno;
      // Nothing below a missing component can be a link, so the walk ends and the caller keeps the
      // rest of the path as written.
      if (e == ENOENT) return std::optional<std::string>{};
      return base::Errorf("inspect path component: lstat {}: {}", prefix, ErrnoError(e));
    }
    if (!S_ISLNK(st.st_mode)) continue;
    std::string target(PATH_MAX + 1, '\0');
    ssize_t n = ::readlink(prefix.c_str(), target.data(), target.size());
    if (n < 0) return base::Errorf("read symbolic link: readlink {}: {}", prefix, ErrnoError(errno));
    // readlink returns a length and writes no terminating NUL, so the buffer must be cut to n
    // before it is used as a string.
    target.resize(static_cast<size_t>(n));
    // With /a/l/c and l pointing to ../x, the parent /a and the target combine, and the path ends
    // up as /x/c once the caller cleans it.
    if (!target.starts_with('/')) target = fp::Join({parent.empty() ? "." : parent, target});
    // Puts back the components after the link. One call rewrites one link, and since the target
    // may contain links too, the caller starts again from the top.
    for (size_t k = i + 1; k < comps.size(); ++k) target = fp::Join({target, comps[k]});
    return std::optional<std::string>{target};
  }
  return std::optional<std::string>{};
}

}  // namespace

// Follows links until a walk finds none. Unlike a plain realpath, it accepts a path whose tail
// does not exist yet and keeps that tail literally, so paths to be created later can be compared
// with rules too.
base::Result<std::string> ResolveExistingPrefix(const std::string& path) {
  std::string cur = fp::Clean(path);
  for (int hops = 0;; ++hops) {
    auto next = ResolveFirstSymlink(cur);
    if (!next) return next.error();
    if (!next.value()) return cur;
    // Tested only once another link has been found, so exactly kMaxSymlinkHops rewrites are
    // allowed. The tests place that at 40: a chain of 40 links resolves and one of 41 fails. It
    // also ends a link that points back to itself.
    if (hops == kMaxSymlinkHops) return base::NewError("too many symbolic links");
    cur = fp::Clean(*next.value());
  }
}

// Returns two spellings of one directory: logical is the cleaned input and real has its links
// resolved. Matching and profile building use both, since a path may be named either way. With
// must_exist false, a missing path succeeds with exists left unset.
base::Result<PlanPath> InspectPath(const std::string& path, bool must_exist) {
  if (path.empty() || path[0] != '/') return base::NewError("path must be absolute");
  PlanPath p;
  p.logical = fp::Clean(path);
  auto real = ResolveExistingPrefix(p.logical);
  if (!real) return real.error();
  p.real = real.value();
  struct stat st {};
  if (::stat(p.real.c_str(), &st) != 0) {
    int e = errno;
    // Failures other than "not found", such as denied access, are errors even when the path may be
    // missing, because they leave it unknown what is there.
    if (e != ENOENT) return base::Errorf("inspect path: stat {}: {}", p.real, ErrnoError(e));
    if (must_exist) return base::Errorf("path does not exist: stat {}: {}", p.real, ErrnoError(e));
    return p;
  }
  // Something that exists but isn't a directory is refused whatever must_exist says.
  if (!S_ISDIR(st.st_mode)) return base::NewError("path is not a directory");
  p.exists = true;
  return p;
}

// A comparison of names only; it resolves no links, so callers pass paths that are already
// resolved when links matter. A path is within itself. Working on the relative path respects
// component borders: /ab against /a gives ../ab and fails, although the text shares a prefix.
bool PathWithinRoot(const std::string& path, const std::string& root) {
  std::string p = fp::Clean(path), r = fp::Clean(root);
  if (p == r) return true;
  auto rel = fp::Rel(r, p);
  if (!rel) return false;
  // Tests for "../" and not just for two dots, so a child whose name begins with dots, such as
  // "..x", still counts as inside.
  return *rel != ".." && !rel->starts_with("../") && !rel->starts_with('/');
}

// Falls back to the cleaned path when links can't be resolved. A path that no rule covers is
// read-only, which is why a working directory outside the rules is accepted.
PathPermission EffectiveCustomPermission(const std::string& path, const std::vector<PreparedRule>& rules) {
  std::string cleaned = fp::Clean(path);
  auto res = ResolveExistingPrefix(cleaned);
  std::string resolved = res ? res.value() : cleaned;
  const PreparedRule* match = nullptr;
  for (const auto& r : rules) {
    if (!PathWithinRoot(resolved, r.path.real) && !PathWithinRoot(cleaned, r.path.logical)) continue;
    // Among nested matches the deeper rule wins, whatever their order. With deny on /a and
    // read-write on /a/b, the path /a/b/f matches both, and /a/b replaces /a because it lies
    // within it.
    if (!match || PathWithinRoot(r.path.real, match->path.real)) match = &r;
  }
  return match ? match->permission : PathPermission::kReadOnly;
}

// The order of the checks decides which error is reported when a plan has several problems; the
// tests rely on the filesystem mode being named before the network mode. The platform is an
// argument, so the outcome for one system can be worked out on another.
base::Result<PreparedPlan> PrepareForPlatform(std::string_view platform, const Plan& plan) {
  auto fail = [&](std::string_view code, std::string msg, base::Error cause = {}) {
    return PlanError(platform, plan, code, std::move(msg), std::move(cause));
  };
  if (auto m = ValidateTarget(plan.target); !m.empty()) return fail("InvalidPlan", m);
  if (plan.timeout <= base::Duration::zero()) return fail("InvalidPlan", "timeout must be positive");
  PreparedPlan out;
  auto dir = InspectPath(plan.dir, true);
  if (!dir) return fail("InvalidPlan", "working directory must be an existing absolute directory", dir.error());
  out.dir = dir.value();
  const auto& fs = plan.policy.filesystem;
  auto mode = static_cast<int>(fs.mode);
  // An enum field can hold any number, so the range is tested on the integer. Zero is refused as
  // well.
  if (mode < 1 || mode > 3) return fail("UnsupportedPolicy", fmt::format("unsupported filesystem mode {}", mode));
  if (int nm = static_cast<int>(plan.policy.network.mode); nm != 1)
    return fail("UnsupportedPolicy", fmt::format("unsupported network mode {}", nm));
  if (auto m = ValidateShape(fs); !m.empty()) return fail("InvalidPlan", m);
  // Roots may be missing. Such a root is kept with exists unset: the profile grants nothing for
  // it, yet still writes denials for the protected names below it.
  for (const auto& r : fs.writable_roots) {
    auto p = InspectPath(r, false);
    if (!p) return fail("InvalidPlan", "writable roots must be absolute directories", p.error());
    out.writable_roots.push_back(p.value());
  }
  for (const auto& r : fs.readable_roots) {
    auto p = InspectPath(r, false);
    if (!p) return fail("InvalidPlan", "readable roots must be absolute directories", p.error());
    out.readable_roots.push_back(p.value());
  }
  const std::string kRulesMsg = "rules must contain valid existing absolute directories and permissions";
  // Comes before the loop, whose search for duplicates compares each rule with the earlier ones.
  // At the limit of 128 rules that is at most 8128 pairs.
  if (fs.rules.size() > kMaxPathRules)
    return fail("InvalidPlan", kRulesMsg,
                base::NewError(fmt::format("rule count {} exceeds {}", fs.rules.size(), kMaxPathRules)));
  for (const auto& r : fs.rules) {
    // Measured before the path is inspected or quoted, so an overlong path reaches neither the
    // filesystem nor the error text, which gives only its length.
    if (r.path.size() > kMaxPathRulePathBytes)
      return fail("InvalidPlan", kRulesMsg,
                  base::NewError(fmt::format("rule path length {} exceeds {}", r.path.size(), kMaxPathRulePathBytes)));
    int perm = static_cast<int>(r.permission);
    if (perm < 1 || perm > 3)
      return fail("InvalidPlan", kRulesMsg,
                  base::NewError(fmt::format("invalid rule permission {} for path {}", perm, base::Quote(r.path))));
    auto p = InspectPath(r.path, true);
    if (!p) return fail("InvalidPlan", kRulesMsg, base::Errorf("inspect rule path {}: {}", base::Quote(r.path), p.error()));
    for (const auto& prev : out.rules) {
      // Containment in both directions means the same real directory. A link to /a therefore
      // clashes with a rule on /a, even if the two ask for different permissions.
      if (PathWithinRoot(p.value().real, prev.path.real) && PathWithinRoot(prev.path.real, p.value().real))
        return fail("InvalidPlan", kRulesMsg, base::NewError("duplicate rule path " + base::Quote(r.path)));
    }
    out.rules.push_back(PreparedRule{p.value(), r.permission, r.options});
  }
  // Uses UnsupportedPolicy and not InvalidPlan because the option is well formed and merely not
  // offered on this platform.
  if (platform.find("linux") == std::string_view::npos) {
    for (const auto& r : out.rules)
      if (std::find(r.options.begin(), r.options.end(), kListGrantedChildren) != r.options.end())
        return fail("UnsupportedPolicy", "listing granted children below a denied directory requires Linux Bubblewrap");
  }
  // Needs the full rule list, since a later and deeper rule can grant what an earlier one denies:
  // /a/b passes when /a is denied but /a/b is read-write.
  if (fs.mode == FSMode::kCustom && EffectiveCustomPermission(out.dir.real, out.rules) == PathPermission::kDeny)
    return fail("InvalidPlan", "working directory is denied by the custom filesystem policy");
  if (fs.mode == FSMode::kWorkspaceWrite && fs.writable_roots.empty())
    return fail("InvalidPlan", "workspace-write requires a writable root");
  // Picks the backend by platform name alone. Whether its tool is present is found out later, when
  // the command is built. Full access runs without a sandbox on each of the three platforms.
  if (platform == "darwin") {
    out.sandbox = fs.mode == FSMode::kFullAccess ? SandboxType::kNone : SandboxType::kMacOSSeatbelt;
  } else if (platform == "linux") {
    out.sandbox = fs.mode == FSMode::kFullAccess ? SandboxType::kNone : SandboxType::kLinuxBubblewrap;
  } else if (platform == "windows") {
    out.sandbox = fs.mode == FSMode::kFullAccess ? SandboxType::kNone : SandboxType::kWindowsRestrictedToken;
  } else {
    return fail("BackendUnavailable", "unsupported platform", base::NewError("sandboxruntime: unsupported platform"));
  }
  out.plan = plan;  // value types: a deep copy that keeps absent lists absent
  return out;
}

}  // namespace internal
}  // namespace orveldaemon::sandboxruntime
