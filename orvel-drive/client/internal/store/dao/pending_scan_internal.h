// Pieces of the pending scan queue shared by its two sources (the queue
// itself and the failure lifecycle). Internal to dao.
#pragma once

#include <chrono>

#include "base/clock.h"
#include "base/error.h"
#include "orvel-drive/client/internal/model/model.h"
#include "orvel-drive/client/internal/store/sqlite.h"

namespace orveldrive::dao::detail {

// The fifteen columns of pending_scans in table order (without the failure
// columns), and their reader.
extern const char* const kPendingScanColumns;
model::PendingScan ScanPendingScan(const store::Stmt& st);

// The one insert-or-merge statement of a scan (14 parameters, every column
// but id): it inserts, merges into the row of the same key, or does nothing
// while a failed scan of the same volume and local path exists.
extern const char* const kEnqueueScan;
// Resets st and binds the scan's values to kEnqueueScan.
base::Error BindEnqueue(store::Stmt& st, const model::PendingScan& scan);

// Deadline of the detect stage's compare-and-set writes (a detail::ReadDeadline
// of this length).
inline constexpr base::Duration kCompareAndSetTimeout = std::chrono::seconds(2);

}  // namespace orveldrive::dao::detail
