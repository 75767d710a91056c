// File-system access of the local reconciler: whether a path exists, and a
// walk over the regular files and folders of a tree. OSReconcileFS is the one
// implementation over the real disk; tests of the reconciler hand in fakes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace orveldrive::syncer {

// What the walk reports of one regular file (its own status, not followed),
// or of one folder (mode S_IFDIR, size and time 0).
struct ReconcileFileInfo {
  std::string name;  // last path element
  int64_t size = 0;
  mode_t mode = 0;
  int64_t mtime_ns = 0;
  // A regular file's stable identity, in the form the ledger records;
  // empty when not known.
  std::string platform_file_id;
};

class ReconcileFS {
 public:
  using SkipDirFunc = std::function<bool(const std::string& path)>;
  using FileFunc = std::function<base::Error(const std::string& path, const ReconcileFileInfo& info)>;
  using DirFunc = FileFunc;

  virtual ~ReconcileFS() = default;
  // True when a status query of the path, a final symbolic link not
  // followed, succeeds; any failure gives false.
  virtual bool Exists(const std::string& abs_path) = 0;
  // Walks root (included) depth first, the entries of each directory in
  // byte order of their names. A directory (the root too) for which
  // skip_dir (when set) answers true is passed over with its subtree. fn is
  // called for each regular file; links, devices, sockets and FIFOs are
  // passed over. dir_fn (when set) is called for each directory below the
  // root that is walked, before its entries. An entry removed between the
  // listing of its directory and its visit is passed over as absent. The
  // first error (reading a directory or an entry's status, or returned by
  // fn or dir_fn) ends the walk and is returned.
  virtual base::Error WalkFiles(const std::string& root, const SkipDirFunc& skip_dir, const FileFunc& fn,
                                const DirFunc& dir_fn) = 0;
  base::Error WalkFiles(const std::string& root, const SkipDirFunc& skip_dir, const FileFunc& fn) {
    return WalkFiles(root, skip_dir, fn, nullptr);
  }
};

// Stateless; safe for concurrent use.
class OSReconcileFS final : public ReconcileFS {
 public:
  bool Exists(const std::string& abs_path) override;
  using ReconcileFS::WalkFiles;
  base::Error WalkFiles(const std::string& root, const SkipDirFunc& skip_dir, const FileFunc& fn,
                        const DirFunc& dir_fn) override;
};

}  // namespace orveldrive::syncer
