// The ledger schema and its upgrade steps (internal to the store).
//
// The schema text creates every table, index and trigger that a ledger
// needs with "IF NOT EXISTS" and runs at every open. The upgrade steps add
// what older ledgers lack (columns after a table-info check, indexes,
// triggers) and are idempotent: running them on an up-to-date ledger
// changes nothing.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "orvel-drive/client/internal/store/sqlite.h"

namespace orveldrive::store {

namespace schema {
// Tables, their indexes and the schema triggers, without the history and
// failure triggers.
extern const char* const kSchemaTables;
// The nine history triggers and the three failure triggers (plain CREATE).
extern const char* const kHistoryTriggers;
extern const char* const kFailureTriggers;
// Drops the history and failure triggers and the retired trim triggers.
extern const char* const kDropHistoryTriggers;
// Gives queued download history of older ledgers its current task id.
extern const char* const kRekeyQueuedApplyHistory;
// Triggers and index of the scan failure lifecycle.
extern const char* const kScanFailureSchema;
extern const char* const kBackfillQueueStats;
extern const char* const kBackfillStuckChanges;
extern const char* const kSeedRows;
// The whole script executed at open.
const std::string& SchemaText();
}  // namespace schema

// "PRAGMA table_info" check, then "ALTER TABLE ... ADD COLUMN". Table,
// column and definition are program constants, never outside input.
base::Error AddColumnIfMissing(SQLiteQueryer& q, std::string_view table, std::string_view column,
                               std::string_view definition);
// Fails with the incompatible-ledger error when the column is missing.
base::Error RequireColumn(SQLiteQueryer& q, std::string_view table, std::string_view column);

base::Error EnsureScanFailureSchema(SQLiteQueryer& q);
base::Error RefreshSyncHistoryTriggers(SQLiteQueryer& q);
base::Error MigrateVolumeQueueStats(SQLiteQueryer& q);

// Creates or upgrades the ledger on the writer: everything of the open
// routine from the schema text to the required-column check.
base::Error PrepareLedger(SQLiteQueryer& q);

}  // namespace orveldrive::store
