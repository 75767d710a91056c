// Data-access objects of the ledger.
//
// Every access object takes the `store::SQLiteQueryer&` it runs on (the
// writer pool, a read pool, a dedicated connection or a transaction) and
// keeps no state of its own.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sentinel.h"

namespace orveldrive::dao {

// The not-found result of every single-row ledger read: returned itself,
// never wrapped, so callers can compare against it.
inline const base::Error ErrNotFound = base::NewSentinel("dao: not found");

// text with the LIKE wildcards ("%", "_") and the escape character "\"
// itself escaped, to match literally in a pattern written with ESCAPE '\'.
std::string EscapeLike(std::string_view text);

// SQL text: logical_path of table `t` lies at path `p` or below it ("0"
// follows "/"), a range the path index answers.
#define ORVEL_AT_OR_BELOW(t, p) \
  "(" t ".logical_path = " p " OR (" t ".logical_path >= " p " || '/' AND " t ".logical_path < " p " || '0'))"
// ... strictly below it.
#define ORVEL_BELOW(t, p) "(" t ".logical_path >= " p " || '/' AND " t ".logical_path < " p " || '0')"

namespace detail {
// The error of a DAO made without a ledger handle.
base::Error Unavailable();
}  // namespace detail

}  // namespace orveldrive::dao
