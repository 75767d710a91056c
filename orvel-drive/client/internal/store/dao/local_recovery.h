// LocalRecoveryDAO: the durable, paged re-walk of a local subtree after the
// watcher lost the detail of its events (tables local_recovery_jobs and
// local_recovery_frontier).
//
// One job per volume. Each request starts a new generation and discards the
// unfinished frontier of the old one in the same transaction; every
// progress write names the generation it belongs to and changes nothing
// once a newer generation exists. A job walks ("walk": the frontier holds
// the directories still to read, each with the number of entries already
// handled), then pages through the file index ("missing": the cursor is
// the last local path handled), and ends in "done". A restart resumes from
// the stored phase, frontier offsets and cursor.
//
// Frontier paths compare byte by byte, so directories are visited in byte
// order of their full paths.
//
// The value holds only the ledger handle; safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/internal/store/db.h"

namespace orveldrive::dao {

struct LocalRecoveryJob {
  std::string VolumeID;
  std::string RootPath;
  int64_t Generation = 0;
  int64_t CompletedGeneration = 0;
  std::string Phase;  // "walk", "missing" or "done"
  std::string MissingCursor;
  int64_t UpdatedAt = 0;
  friend bool operator==(const LocalRecoveryJob&, const LocalRecoveryJob&) = default;
};

struct LocalRecoveryFrontier {
  std::string LocalPath;
  int64_t NextOffset = 0;
  friend bool operator==(const LocalRecoveryFrontier&, const LocalRecoveryFrontier&) = default;
};

// What TakeFrontier found. Found is true exactly when a frontier directory
// of the current, unfinished walk was read.
struct LocalRecoveryTake {
  LocalRecoveryJob Job;
  LocalRecoveryFrontier Frontier;
  bool Found = false;
};

class LocalRecoveryDAO {
 public:
  explicit LocalRecoveryDAO(store::DB& db) : db_(&db) {}

  // Starts the next generation of the volume's job at rootPath: phase
  // "walk", empty cursor, the frontier holding only the root.
  base::Result<LocalRecoveryJob> Request(std::string_view volumeID, std::string_view rootPath, int64_t nowMs) const;
  // ErrNotFound when the volume has no job.
  base::Result<LocalRecoveryJob> Get(std::string_view volumeID) const;
  // The job and, while its walk is unfinished, the frontier directory with
  // the smallest path. No job: an empty job and Found false.
  base::Result<LocalRecoveryTake> TakeFrontier(std::string_view volumeID) const;
  // Records one page read of dir: done removes it from the frontier, else
  // its next offset becomes nextOffset; children join the frontier (one
  // already there keeps its offset). Nothing changes when job's generation
  // is no longer current.
  base::Error AdvanceFrontier(const LocalRecoveryJob& job, const LocalRecoveryFrontier& dir, int64_t nextOffset,
                              const std::vector<std::string>& children, bool done, int64_t nowMs) const;
  // "walk" -> "missing" for that generation.
  base::Error CompleteWalk(std::string_view volumeID, int64_t generation, int64_t nowMs) const;
  // Stores the cursor while that generation is in "missing".
  base::Error AdvanceMissingCursor(std::string_view volumeID, int64_t generation, std::string_view cursor,
                                   int64_t nowMs) const;
  // Ends that generation: its frontier removed, phase "done".
  base::Error Complete(std::string_view volumeID, int64_t generation, int64_t nowMs) const;

 private:
  store::DB* db_;
};

}  // namespace orveldrive::dao
