// Scopes of the history and failure page snapshots. A snapshot materialises
// the whole ordered result of a listing's first page with numbered
// positions; later pages read position ranges from it. Snapshots live 10
// minutes and at most 20 of each kind exist right after a creation.
#pragma once

#include <cstdint>
#include <string>

#include "orvel-drive/client/internal/store/dao/file_index.h"

namespace orveldrive::dao {

inline constexpr int64_t kPageSnapshotLifetimeMs = 10 * 60 * 1000;
inline constexpr int kPageSnapshotsKeptBeforeCreate = 19;
inline constexpr int kPageSnapshotDefaultLimit = 200;

// Empty volume id: every volume.
struct PageSnapshotScope {
  std::string VolumeID;
  PathScope Scope;
  std::string LocalPathKey;
  friend bool operator==(const PageSnapshotScope& a, const PageSnapshotScope& b) {
    return a.VolumeID == b.VolumeID && a.Scope.LogicalPath == b.Scope.LogicalPath &&
           a.Scope.Recursive == b.Scope.Recursive && a.Scope.Exact == b.Scope.Exact &&
           a.LocalPathKey == b.LocalPathKey;
  }
};
using FailureFilter = PageSnapshotScope;

template <class Row>
struct SnapshotPage {
  std::vector<Row> Rows;
  int64_t Total = 0;  // failure snapshots only
  bool Found = false;
};

}  // namespace orveldrive::dao
