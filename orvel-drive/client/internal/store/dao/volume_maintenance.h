// Whole-volume maintenance of the ledger: forget a volume, move its stored
// local paths to a new root, and clear its sync state for a fresh start.
// Each runs in one write transaction: readers see none or all of it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "orvel-drive/client/internal/store/db.h"

namespace orveldrive::dao {

// Deletes every row of the volume, its binding and every cached history
// and failure page (of all volumes).
base::Error PurgeVolume(store::DB& db, std::string_view volumeID);
// Rewrites the volume's stored local paths below oldRoot to below newRoot.
base::Error RebaseVolumePaths(store::DB& db, std::string_view volumeID, std::string_view oldRoot,
                              std::string_view newRoot);
// The same on a transaction the caller runs.
base::Error RebaseVolumePathsTx(store::SQLiteQueryer& q, std::string_view volumeID, std::string_view oldRoot,
                                std::string_view newRoot);
// Clears the sync state of the volumes, keeping their bindings and history.
base::Error ResetVolumeSyncStates(store::DB& db, const std::vector<std::string>& volumeIDs);

}  // namespace orveldrive::dao
