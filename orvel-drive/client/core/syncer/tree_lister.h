// The remote-tree listing that the bootstrap and the consistency audit read:
// one page of a volume's effective tree per call, breadth-first or flat.
// Implementations belong to the volume wiring; they are shared between
// volumes and must be safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sentinel.h"

namespace orveldrive::syncer {

enum class TreeListMode : uint8_t {
  kAdaptive = 0,  // flat when the policy enables it or a cursor is given, else breadth-first
  kBFS = 1,       // directory prefix by directory prefix
  kFlat = 2,      // flat pages over the whole tree
};

struct ListEffectiveTreeInput {
  std::string VolumeID;
  std::string Cursor;  // empty for the first page
  int32_t Limit = 0;   // 0: the policy's tree-list page size
  TreeListMode Mode = TreeListMode::kAdaptive;
};

// One remote object or directory. Empty texts were not reported.
struct TreeEntry {
  std::string LogicalPath;  // no trailing "/"
  std::string Kind;         // "file" or "directory"; empty counts as "file"
  bool DirectoryMarker = false;
  int64_t Size = -1;  // negative: not reported
  std::string ContentHash;
  std::string Etag;
  std::string ZorbVersionID;
  int64_t ModifiedAtMs = 0;  // 0: not reported
  friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};

struct ListEffectiveTreeResult {
  std::vector<TreeEntry> Entries;
  std::string NextCursor;
  bool HasMore = false;
};

class TreeLister {
 public:
  virtual ~TreeLister() = default;
  virtual base::Result<ListEffectiveTreeResult> ListEffectiveTree(const base::Context& ctx,
                                                                  const ListEffectiveTreeInput& in) = 0;
};

inline const base::Error ErrTreeListerNotReady = base::NewSentinel("syncer: tree lister (proxy) not ready");
inline const base::Error ErrFlatTreeListUnsupported = base::NewSentinel("syncer: flat tree lister unsupported");

// The offset of a volume's audit passes within interval: the 32-bit FNV-1a
// hash of the volume id modulo the interval in whole milliseconds; 0 when
// the interval is under 1 ms.
base::Duration AuditInitialDelay(std::string_view volumeID, base::Duration interval);

}  // namespace orveldrive::syncer
