// Small helpers shared by the access objects. The read deadline and the
// read-only snapshot are in read_snapshot.h. Internal to dao.
#pragma once

#include "base/clock.h"
#include "base/error.h"
#include "orvel-drive/client/internal/store/dao/read_snapshot.h"
#include "orvel-drive/client/internal/store/db.h"
#include "orvel-drive/client/internal/store/metrics.h"

namespace orveldrive::dao::detail {

// Reports one measured ledger operation to the SQLite metrics.
inline void ObserveOperation(store::DB& db, store::SQLiteOperation op, base::Time start, const base::Error& err) {
  db.ObserveSQLite(op, start, err);
}

}  // namespace orveldrive::dao::detail
