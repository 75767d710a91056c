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
// That rule is the one of a file system that ignores letter case. Where a
// sync root lives on a file system that tells names apart by letter case,
// the root is registered as such (SetCaseSensitiveLocalRoot) and local paths
// at or below it compare byte for byte, in SQL, keys and equality alike: a
// case-only rename there is a change of name. Paths elsewhere keep the
// folding rule. The order stays total: fold keys first, then, among paths
// with equal fold keys, folding paths before case-sensitive ones, which
// compare by bytes. Registering a root changes how the ledger's index on
// local paths is ordered; rebuild it (ReindexLocalPaths) before the ledger
// is asked about paths below that root.
//
// Also here: the logical-path scope test behind the SQL function
// orvel_path_scope_match. All functions are thread-safe; apart from the
// registry of case-sensitive roots they keep no state.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orveldrive::store {

class DB;

// Marks the root (an absolute, cleaned path) as one whose file system tells
// names apart by letter case, or (false) removes that mark. Idempotent.
void SetCaseSensitiveLocalRoot(std::string_view root, bool case_sensitive);
// Whether path is a registered case-sensitive root or lies below one.
bool CaseSensitiveLocalPath(std::string_view path);
// Rebuilds the ledger's indexes that order local paths (after a root's
// registration changed).
base::Error ReindexLocalPaths(DB& db);

// Negative, 0 or positive. ASCII paths are compared in one pass with a..z
// taken as A..Z; any other path by its fold key, bytewise; paths with equal
// fold keys below a case-sensitive root then by their bytes.
int CompareLocalPath(std::string_view left, std::string_view right);

// CompareLocalPath(left, right) == 0.
bool LocalPathEqual(std::string_view left, std::string_view right);

// The case-fold key: ASCII letters upper-cased; with any byte >= 0x80, each
// code point replaced by the smallest code point of its simple case-fold
// class (so "K", "k" and U+212A KELVIN SIGN all give "K"). A path at or below
// a case-sensitive root has a NUL byte and its own bytes appended (no path
// holds a NUL, so keys still order as CompareLocalPath does).
std::string LocalPathIdentityKey(std::string_view path);

// Logical-path scope test (exact case, no file system access):
// - empty scope: the volume root; true when recursive, or when path is
//   directly under the root (holds no "/");
// - exact: path == scope;
// - otherwise path is scope itself, a direct child, or (recursive) any
//   descendant, comparing whole "/"-separated segments.
bool PathScopeMatches(std::string_view path, std::string_view scope, bool recursive, bool exact);

}  // namespace orveldrive::store
