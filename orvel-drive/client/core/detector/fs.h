// What the detector knows of local files, and the probes it asks.
//
// FS looks at a local path without changing anything; OSFS (osfs.h) is the
// one implementation over the real disk. The optional ExactPather
// capability tells whether a path exists with exactly these bytes in every
// element, also where the file system ignores letter case.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "base/sentinel.h"

namespace orveldrive::detector {

inline const base::Error ErrUnsupportedLocalFileType = base::NewSentinel("detector: unsupported local file type");

// What the detector knows of a file without reading it.
struct Fingerprint {
  int64_t Size = 0;     // bytes
  int64_t MtimeNs = 0;  // modification time, ns since the Unix epoch
  // Stable file identity "<32 hex volume UUID>:<decimal file id>"; empty
  // when not available.
  std::string PlatformFileID;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// A path that does not exist (also one below a file) yields all fields
// zero. A symbolic link is reported as itself: IsSymlink true, IsDir false,
// its own size; its identity is that of what it points to.
struct StatResult : Fingerprint {
  bool Exists = false;
  bool IsDir = false;
  bool IsSymlink = false;
};

class FS {
 public:
  virtual ~FS() = default;
  // Lower-case hex SHA-256 of a regular file's content.
  virtual base::Result<std::string> HashFile(const std::string& abs_path) = 0;
  virtual base::Result<StatResult> Stat(const std::string& abs_path) = 0;
  // Whether a folder holds no entry; by default it is read.
  virtual base::Result<bool> IsEmptyDirectory(const std::string& abs_path);
};

// Optional capability of an FS.
class ExactPather {
 public:
  virtual ~ExactPather() = default;
  virtual base::Result<bool> ExactPathExists(const std::string& abs_path) = 0;
};

struct ExactPathAnswer {
  bool exists = false;
  bool supported = false;  // fs offers ExactPather
  base::Error err;
};
// Asks fs's ExactPather when it has one; otherwise {false, false, nil}.
ExactPathAnswer ExactPathExists(FS& fs, const std::string& abs_path);

}  // namespace orveldrive::detector
