// Local path comparison: one rule for SQL and for the program's own code.
//
// Local paths on a default macOS volume are case-insensitive. Two local
// paths are equal when they are equal code point by code point under
// Unicode simple case folding; nothing else is normalised (no Unicode
// normalisation, no full folding: "ß" is not "ss", and "é" precomposed is
// not "e" + U+0301). Invalid UTF-8 bytes count as U+FFFD.
//
// The SQL collation ORVEL_LOCAL_PATH, registered on every ledger connection,
// orders texts by `CompareLocalPath`. `LocalPathIdentityKey` gives the
// case-fold key: two paths are equal exactly when their keys are
// byte-equal, so the key serves for map keys, cursors and set membership.
//
// Also here: the logical-path scope test behind the SQL function
// orvel_path_scope_match. All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace orveldrive::store {

// Negative, 0 or positive. ASCII paths are compared in one pass with a..z
// taken as A..Z; any other path by its fold key, bytewise.
int CompareLocalPath(std::string_view left, std::string_view right);

// CompareLocalPath(left, right) == 0.
bool LocalPathEqual(std::string_view left, std::string_view right);

// The case-fold key: ASCII letters upper-cased; with any byte >= 0x80, each
// code point replaced by the smallest code point of its simple case-fold
// class (so "K", "k" and U+212A KELVIN SIGN all give "K").
std::string LocalPathIdentityKey(std::string_view path);

// Logical-path scope test (exact case, no file system access):
// - empty scope: the volume root; true when recursive, or when path is
//   directly under the root (holds no "/");
// - exact: path == scope;
// - otherwise path is scope itself, a direct child, or (recursive) any
//   descendant, comparing whole "/"-separated segments.
bool PathScopeMatches(std::string_view path, std::string_view scope, bool recursive, bool exact);

}  // namespace orveldrive::store
