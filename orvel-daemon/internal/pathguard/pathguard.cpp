/*
 * Turns request paths into absolute ones and decides whether they lie inside allowed roots or
 * managed install directories. The containment checks on roots and on the home directory first
 * replace symbolic links one at a time until none is left on the existing part, then compare the
 * results as text. Both sides must be resolved before that comparison, or a link could make an
 * outside path look inside. Opening a file repeats the check and then walks down from the resolved
 * root's own descriptor.
 */
#include "orvel-daemon/internal/pathguard/pathguard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/sentinel.h"
#include "platform/filepath/filepath.h"

namespace orveldaemon::pathguard {

namespace fp = platform::filepath;

const base::Error ErrOutsideRoots = base::NewSentinel("pathguard: path is outside the allowed roots");

namespace {

// Keeps empty parts: "a/b" gives "a" and "b", while an empty string gives one empty part, so the
// result is never empty.
std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t i = s.find('/', start);
    out.push_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

// With ok false the walk failed and next is empty. With ok true, changed tells whether next had a
// link replaced or is the input as it was.
struct FirstLink {
  std::string next;
  bool changed = false;
  bool ok = false;
};

// Replaces the first symbolic link on the way of abs, a clean path, by
// its target.
FirstLink ResolveFirstSymlink(const std::string& abs) {
  // abs is clean, so each prefix is the previous one, "/" and the next
  // part; the walk grows one string in place.
  const bool rooted = fp::IsAbs(abs);
  std::string prefix;
  prefix.reserve(abs.size());
  size_t pos = rooted ? 1 : 0;
  while (pos < abs.size()) {
    size_t slash = abs.find('/', pos);
    size_t end = slash == std::string::npos ? abs.size() : slash;
    if (end > pos) {
      if (rooted || !prefix.empty()) prefix += '/';
      prefix.append(abs, pos, end - pos);
      struct stat st{};
      // lstat looks at the link itself, so a dangling link is still replaced and the path is
      // judged by where it points. Errors other than ENOENT, such as a denied search, fail the
      // walk because what lies below is unknown.
      if (::lstat(prefix.c_str(), &st) != 0) {
        // Nothing below a missing entry exists either: the rest stays as
        // written.
        if (errno == ENOENT) break;
        return {};
      }
      if (S_ISLNK(st.st_mode)) {
        std::string target(256, '\0');
        ssize_t n;
        // readlink does not report truncation: a result that fills the buffer may be cut short, so
        // the buffer doubles until there is room to spare.
        while ((n = ::readlink(prefix.c_str(), target.data(), target.size())) ==
               static_cast<ssize_t>(target.size())) {
          target.resize(target.size() * 2);
        }
        if (n < 0) return {};
        target.resize(n);
        // A relative target counts from the link's own directory. For /a/b/d with /a/b linking to
        // ../c, this gives /c, and the next line adds the rest for /c/d.
        if (!fp::IsAbs(target)) target = fp::Join({fp::Dir(prefix), target});
        if (end < abs.size()) target = fp::Join({target, std::string_view(abs).substr(end + 1)});
        return {fp::Clean(target), true, true};
      }
    }
    pos = end + 1;
  }
  return {abs, false, true};
}

// The parts of target below home (both link-resolved); nullopt when target
// is not inside home.
std::optional<std::vector<std::string>> ManagedPathParts(std::string_view home_dir, std::string_view target) {
  // Relative input is refused before resolving, which would otherwise place it under the process's
  // working directory.
  if (!fp::IsAbs(home_dir) || !fp::IsAbs(target)) return std::nullopt;
  auto [home, home_ok] = ResolvePathLinks(home_dir);
  auto [resolved, target_ok] = ResolvePathLinks(target);
  if (!home_ok || !target_ok || !PathWithinRoot(resolved, home)) return std::nullopt;
  auto rel = fp::Rel(home, resolved);
  if (!rel || fp::IsAbs(*rel) || fp::EscapesBase(*rel)) return std::nullopt;
  std::vector<std::string> out;
  for (auto p : SplitSlash(*rel)) out.emplace_back(p);
  return out;
}

bool ValidPluginPathPart(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  // The length of 3 keeps the NUL in the set; without it the view would end after the backslash.
  return part.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Holding IDs to ASCII means LowerASCII folds every letter an accepted ID can contain.
bool ValidPluginID(std::string_view id) {
  if (!ValidPluginPathPart(id)) return false;
  for (unsigned char c : id) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

base::Result<Resolver> NewResolver() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return base::NewError("pathguard: $HOME is not defined");
  Resolver r;
  r.home_dir = home;
  r.default_workspace = fp::Join({r.home_dir, "Orvel"});
  return r;
}

// Only "~" itself and a leading "~/" are expanded; "~bob/x" stays as written and is then treated
// as a relative path.
std::string Resolver::ExpandHome(std::string_view path) const {
  if (path == "~") return home_dir;
  if (path.starts_with("~/")) return fp::Join({home_dir, path.substr(2)});
  return std::string(path);
}

// A relative cwd counts from the default workspace, not from the process's working directory: with
// home /home/u, "proj" becomes /home/u/Orvel/proj. No containment is checked here.
std::string Resolver::EffectiveCwd(std::string_view cwd) const {
  std::string base = CleanAbs(default_workspace);
  if (cwd.empty()) return base;
  std::string expanded = ExpandHome(cwd);
  if (fp::IsAbs(expanded)) return CleanAbs(expanded);
  return fp::Join({base, expanded});
}

std::string Resolver::ResolveFilePath(std::string_view file_path, std::string_view cwd) const {
  std::string expanded = ExpandHome(file_path);
  if (fp::IsAbs(expanded)) return CleanAbs(expanded);
  return fp::Join({EffectiveCwd(cwd), expanded});
}

std::string CleanAbs(std::string_view path) {
  auto abs = fp::Abs(path);
  return abs.ok() ? abs.value() : fp::Clean(path);
}

namespace {

// PathWithinRoot of two clean paths.
bool CleanWithinRoot(const std::string& p, const std::string& root) {
  if (p == root) return true;
  if (fp::IsAbs(p) && fp::IsAbs(root)) {
    // The common case needs no relative path: a prefix ending at a part.
    if (root == "/") return true;
    // The byte after the root must be a slash, so root /a/b holds /a/b/c but not /a/bc. The root
    // "/" is handled before this because it already ends in the slash looked for here.
    return p.size() > root.size() && p.starts_with(root) && p[root.size()] == '/';
  }
  auto rel = fp::Rel(root, p);
  if (!rel) return false;
  // Tests for a whole ".." part, so a name such as "..x" still counts as inside.
  return !(*rel == ".." || rel->starts_with("../") || rel->starts_with("/"));
}

}  // namespace

bool PathWithinRoot(std::string_view path, std::string_view root_path) {
  return CleanWithinRoot(CleanAbs(path), CleanAbs(root_path));
}

// Starts again from the top after each replacement, since a link's target may itself run through
// links.
std::pair<std::string, bool> ResolvePathLinks(std::string_view path) {
  std::string cur = CleanAbs(path);
  for (int hops = 0;; ++hops) {
    auto step = ResolveFirstSymlink(cur);
    if (!step.ok) return {"", false};
    if (!step.changed) return {cur, true};
    // Checked after a link was found: 40 replacements are allowed and a 41st link fails, which
    // also ends a cycle of links.
    if (hops == kMaxSymlinkHops) return {"", false};
    cur = CleanAbs(step.next);
  }
}

namespace {

// The first root whose resolved form holds the resolved target.
std::optional<std::string> ContainingRoot(const std::string& target, const std::vector<std::string>& roots) {
  // Expects target to be resolved already. An empty root grants nothing, and a root that cannot be
  // resolved is skipped without failing the others.
  for (const auto& root : roots) {
    if (root.empty()) continue;
    auto [resolved, ok] = ResolvePathLinks(root);
    if (ok && CleanWithinRoot(target, resolved)) return resolved;
  }
  return std::nullopt;
}

}  // namespace

std::pair<std::string, bool> AssertWithinRoots(std::string_view path, const std::vector<std::string>& roots) {
  auto [target, ok] = ResolvePathLinks(path);
  if (!ok) return {CleanAbs(path), false};
  return {target, ContainingRoot(target, roots).has_value()};
}

base::Result<platform::fsops::Fd> OpenWithinRoots(std::string_view path, const std::vector<std::string>& roots,
                                                 int flags, mode_t mode) {
  auto [target, ok] = ResolvePathLinks(path);
  if (!ok) return base::Wrap(ErrOutsideRoots, CleanAbs(path));
  auto root = ContainingRoot(target, roots);
  if (!root) return base::Wrap(ErrOutsideRoots, target);
  // Taken between two resolved paths, so it crosses no link unless the tree has changed since;
  // OpenBeneath covers that case.
  auto rel = fp::Rel(*root, target);
  if (!rel) return base::Wrap(ErrOutsideRoots, target);
  auto dir = platform::fsops::OpenDir(*root);
  if (!dir.ok()) return dir.error();
  return platform::fsops::OpenBeneath(dir.value().get(), *rel, flags, mode);
}

// /home/u/Orvel/.Plugins/Foo/releases/1.2 gives exactly five parts and the ID "foo". A path deeper
// inside the release has more parts and is refused.
std::pair<std::string, bool> PluginIDFromInstalledRoot(std::string_view home_dir, std::string_view plugin_root) {
  auto parts = ManagedPathParts(home_dir, plugin_root);
  if (!parts || parts->size() != 5) return {"", false};
  const auto& p = *parts;
  if (p[0] != "Orvel" || p[1] != ".Plugins" || p[3] != "releases") return {"", false};
  if (!ValidPluginID(p[2]) || !ValidPluginPathPart(p[4])) return {"", false};
  return {LowerASCII(p[2]), true};
}

ManagedInstallTargetKind ClassifyManagedInstallTarget(std::string_view home_dir, std::string_view target) {
  auto parts = ManagedPathParts(home_dir, target);
  if (!parts) return ManagedInstallTargetKind::kInvalid;
  const auto& p = *parts;
  if (p.size() == 5 && p[0] == "Orvel" && p[1] == ".Plugins" && p[3] == "releases" && IsPortablePathPart(p[2]) &&
      IsPortablePathPart(p[4])) {
    return ManagedInstallTargetKind::kPluginRelease;
  }
  if (p.size() >= 3 && p[0] == "Orvel" && p[1] == "Drive" && p.back() == ".skills") {
    // Checks the folders between Drive and the closing .skills; one unportable name makes the
    // whole target invalid.
    for (size_t i = 2; i + 1 < p.size(); ++i) {
      if (!IsPortablePathPart(p[i])) return ManagedInstallTargetKind::kInvalid;
    }
    return ManagedInstallTargetKind::kDriveSkills;
  }
  return ManagedInstallTargetKind::kInvalid;
}

bool IsPortablePathPart(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  if (part.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  if (part.find_first_of("<>:\"|?*") != std::string_view::npos) return false;
  if (part.back() == '.' || part.back() == ' ') return false;
  // Drops the last extension before the device-name test: "com1.txt" is compared as "COM1" and
  // refused. A name whose one dot comes first leaves an empty stem, which matches no reserved
  // name.
  std::string_view name = part.substr(0, part.rfind('.') == std::string_view::npos ? part.size() : part.rfind('.'));
  // Only ASCII letters can make up the reserved names, and no other
  // character upper-cases to one of theirs.
  std::string upper = UpperASCII(name);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return false;
  // COM1 to COM9 and LPT1 to LPT9 are reserved on Windows; COM0 fails the digit range and COM10
  // the length, so both pass.
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
      upper[3] <= '9') {
    return false;
  }
  return true;
}

}  // namespace orveldaemon::pathguard
