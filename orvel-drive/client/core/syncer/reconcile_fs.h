// File-system access of the local reconciler: whether a path exists, and a
// walk over the regular files of a tree. OSReconcileFS is the one
// implementation over the real disk; tests of the reconciler hand in fakes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace orveldrive::syncer {

// What the walk reports of one regular file (its own status, not followed).
struct ReconcileFileInfo {
  std::string name;  // last path element
  int64_t size = 0;
  mode_t mode = 0;
  int64_t mtime_ns = 0;
};

class ReconcileFS {
 public:
  using SkipDirFunc = std::function<bool(const std::string& path)>;
  using FileFunc = std::function<base::Error(const std::string& path, const ReconcileFileInfo& info)>;

  virtual ~ReconcileFS() = default;
  // True when a status query of the path, a final symbolic link not
  // followed, succeeds; any failure gives false.
  virtual bool Exists(const std::string& abs_path) = 0;
  // Walks root (included) depth first, the entries of each directory in
  // byte order of their names. A directory (the root too) for which
  // skip_dir (when set) answers true is passed over with its subtree. fn is
  // called for each regular file; links, devices, sockets and FIFOs are
  // passed over. The first error (reading a directory or an entry's status,
  // or returned by fn) ends the walk and is returned.
  virtual base::Error WalkFiles(const std::string& root, const SkipDirFunc& skip_dir, const FileFunc& fn) = 0;
};

// Stateless; safe for concurrent use.
class OSReconcileFS final : public ReconcileFS {
 public:
  bool Exists(const std::string& abs_path) override;
  base::Error WalkFiles(const std::string& root, const SkipDirFunc& skip_dir, const FileFunc& fn) override;
};

}  // namespace orveldrive::syncer
