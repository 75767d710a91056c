// Registration of the ledger's collation and SQL functions on a connection.
#pragma once

#include "base/error.h"

struct sqlite3;

namespace orveldrive::store {

// Registers on db:
//   COLLATE ORVEL_LOCAL_PATH               (UTF-8; CompareLocalPath)
//   orvel_path_scope_match(path, scope, recursive, exact)   deterministic, 1 or 0
//   orvel_logical_path_visible(path)       deterministic, 1 or 0
// Every connection of every ledger pool gets them before its first use.
base::Error RegisterSQLFunctions(sqlite3* db);

}  // namespace orveldrive::store
