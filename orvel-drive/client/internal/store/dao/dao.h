// Data-access objects of the ledger.
//
// Every access object takes the `store::SQLiteQueryer&` it runs on (the
// writer pool, a read pool, a dedicated connection or a transaction) and
// keeps no state of its own.
#pragma once

#include "base/error.h"

namespace orveldrive::dao {

// The not-found result of every single-row ledger read: returned itself,
// never wrapped, so callers can compare against it.
inline const base::Error ErrNotFound = base::NewError("dao: not found");

}  // namespace orveldrive::dao
