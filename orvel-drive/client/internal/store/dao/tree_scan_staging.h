// TreeScanStagingDAO: the staging of one listing of a volume's remote tree
// (tables tree_scan_staging and tree_scan_directory_frontier) before it is
// turned into pending applies.
//
// Each listing has its own scan id. Entries of one path merge so that a
// directory always wins over a file, and an explicit directory marker keeps
// its timestamp against implied directories. Implied ancestors come from a
// directory frontier: each page adds only its entries' immediate parents;
// each distinct directory is handed out for expansion once per scan.
// Staging is never reused: Begin clears a volume's earlier listing and the
// ledger empties both tables at every open.
//
// The value holds only the ledger handle; safe for concurrent use. Scans
// are isolated by scan id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/internal/store/db.h"

namespace orveldrive::dao {

// One staged row. Absent values: empty texts and Size -1.
struct TreeScanEntry {
  std::string LogicalPath;
  std::string Kind;  // "file" or "directory"
  bool DirectoryMarker = false;
  std::string ZorbVersionID;
  int64_t Size = -1;
  std::string ContentHash;
  std::string RemoteEtag;
  int64_t ModifiedAtMs = 0;
  friend bool operator==(const TreeScanEntry&, const TreeScanEntry&) = default;
};

// Default and largest-by-default page of the take and the listing.
inline constexpr int kTreeScanPageSize = 500;

class TreeScanStagingDAO {
 public:
  explicit TreeScanStagingDAO(store::DB& db) : db_(&db) {}

  // Clears the volume's staged rows and the frontier of every scan that
  // staged rows of it.
  base::Error Begin(std::string_view volumeID) const;
  // Stages the entries in one transaction, merging rows of the same path.
  base::Error UpsertBatch(std::string_view scanID, std::string_view volumeID,
                          const std::vector<TreeScanEntry>& entries) const;
  // Adds directories to the scan's frontier; ones already there (taken or
  // not) are left as they are.
  base::Error AddDirectoryFrontier(std::string_view scanID, const std::vector<std::string>& paths) const;
  // Up to limit (<= 0: 500) unexpanded directories in path order, marked
  // expanded in the same transaction. Empty when the frontier is exhausted.
  base::Result<std::vector<std::string>> TakeUnexpandedDirectories(std::string_view scanID, int limit) const;
  // Staged rows with a path after afterPath (byte order), up to limit
  // (<= 0: 500), in path order.
  base::Result<std::vector<TreeScanEntry>> ListPage(std::string_view scanID, std::string_view afterPath,
                                                    int limit) const;
  // Removes the scan's frontier and staged rows.
  base::Error Clear(std::string_view scanID) const;

 private:
  store::DB* db_;
};

}  // namespace orveldrive::dao
