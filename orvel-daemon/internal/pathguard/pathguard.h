// The daemon's path vocabulary and its containment test: request paths
// made absolute (home expansion, a default workspace, an effective working
// directory), containment in a set of roots after the symbolic links of the
// existing part of the path and of each root are resolved, the managed
// install directories under the home directory, and portable path parts.
//
// No state: any thread may call anything. A resolved path reflects the file
// system at the moment of resolution; OpenWithinRoots opens beneath the
// resolved root so that a link swapped in afterwards cannot lead out.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/fsops/fsops.h"

namespace orveldaemon::pathguard {

struct Resolver {
  std::string home_dir;
  std::string default_workspace;

  std::string ExpandHome(std::string_view path) const;
  std::string EffectiveCwd(std::string_view cwd) const;
  std::string ResolveFilePath(std::string_view file_path, std::string_view cwd) const;
};

// HomeDir from $HOME, the workspace "<home>/Orvel".
base::Result<Resolver> NewResolver();

// Absolute and cleaned; the cleaned input when the working directory is
// unreadable.
std::string CleanAbs(std::string_view path);
// Lexical containment; equal paths count.
bool PathWithinRoot(std::string_view path, std::string_view root);

inline constexpr int kMaxSymlinkHops = 40;
// The path with the links of its existing part resolved (a missing rest
// stays as written); false on an unreadable part, a failed readlink or more
// than kMaxSymlinkHops links.
std::pair<std::string, bool> ResolvePathLinks(std::string_view path);
// The resolved path (or the cleaned absolute input when it cannot be
// resolved) and whether it lies inside one of roots, each resolved too.
std::pair<std::string, bool> AssertWithinRoots(std::string_view path, const std::vector<std::string>& roots);

// "pathguard: path is outside the allowed roots"
extern const base::Error ErrOutsideRoots;
// Opens path beneath the resolved root that contains it (flags as open(2)),
// with the kernel refusing, during the one walk that opens it, any link or
// ".." that would lead outside that root.
base::Result<platform::fsops::Fd> OpenWithinRoots(std::string_view path, const std::vector<std::string>& roots,
                                                 int flags, mode_t mode = 0);

enum class ManagedInstallTargetKind : int {
  kInvalid = 0,
  kPluginRelease = 1,  // <home>/Orvel/.Plugins/<id>/releases/<version>
  kDriveSkills = 2,    // <home>/Orvel/Drive/<folder>/.../.skills
};

// Both require the link-resolved target to lie within the resolved home
// directory and compare the fixed parts byte for byte.
std::pair<std::string, bool> PluginIDFromInstalledRoot(std::string_view home_dir, std::string_view plugin_root);
ManagedInstallTargetKind ClassifyManagedInstallTarget(std::string_view home_dir, std::string_view target);

// Whether one path part is a name every supported file system accepts.
bool IsPortablePathPart(std::string_view part);

}  // namespace orveldaemon::pathguard
