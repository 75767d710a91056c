/*
 * Compares and matches paths for C++ callers and for SQLite through the same functions, so an
 * index lookup and a direct comparison agree. CompareLocalPath first compares with letter case
 * folded and, on a tie, consults a process-wide list of case-sensitive roots to separate names by
 * their bytes; LocalPathIdentityKey encodes the same two stages in one string.
 * RegisterSQLFunctions attaches the comparison and two logical-path tests to one connection, and
 * has to run before SQL there uses them. Changing the list of roots changes the collation's order,
 * so ReindexLocalPaths must follow before indexes are searched.
 */
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <shared_mutex>
#include <string>
#include <vector>

#include "orvel-drive/client/internal/store/local_path.h"
#include "orvel-drive/client/internal/store/db.h"
#include "orvel-drive/client/internal/store/sql_functions.h"
#include "orvel-drive/client/internal/store/sqlite.h"
#include "orvel-drive/client/internal/syncpath/syncpath.h"

namespace orveldrive::store {

namespace {

// Folding upward fixes where punctuation sorts: "_" (0x5F) comes after "Z" (0x5A) but would come
// before "z" (0x7A). FoldKey and CompareFolded both use this function, so their orders agree.
inline unsigned char UpperASCII(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 0x20 : c; }

bool HasHighByte(std::string_view s) {
  for (char c : s) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and fail
    // the test.
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

int CompareBytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);  // char_traits<char>::compare is memcmp: unsigned bytes
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// One scan picks the route: a high byte anywhere hands the whole path to FoldUnicode, otherwise
// letters are upper-cased in place. A path without lower-case letters is returned as a plain copy.
std::string FoldKey(std::string_view path) {
  bool lower = false;
  for (char c : path) {
    unsigned char u = c;
    if (u >= 0x80) return syncpath::FoldUnicode(path);
    if (u >= 'a' && u <= 'z') lower = true;
  }
  std::string out(path);
  if (lower) {
    for (char& c : out) c = static_cast<char>(UpperASCII(c));
  }
  return out;
}

// Must give the same order as a bytewise comparison of the two FoldKey results, but builds those
// keys only when a non-ASCII byte could affect the answer.
int CompareFolded(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  bool ascii = true;
  // Paths compared inside an index search share long prefixes: skip the
  // part where both are the same ASCII bytes eight at a time. The loop below
  // would pass over it without returning, so the answer is the same.
  size_t i = 0;
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  for (; i + 8 <= n; i += 8) {
    uint64_t wa, wb;
    // memcpy allows reads at any alignment. The words are tested just for equality and high bits,
    // so the machine's byte order does not matter.
    std::memcpy(&wa, a.data() + i, 8);
    std::memcpy(&wb, b.data() + i, 8);
    // Leaves i at the start of this block, so the loop below looks at its bytes singly; the block
    // may differ in letter case alone.
    if (wa != wb || (wa & kHighBits) != 0) break;
  }
  for (; i < n; ++i) {
    unsigned char ca = a[i];
    unsigned char cb = b[i];
    if (ca >= 0x80 || cb >= 0x80) {
      // A non-ASCII character can fold to an ASCII one, so the bytes cannot be compared in place:
      // U+212A followed by "ey" is five bytes long and equals "key".
      ascii = false;
      break;
    }
    ca = UpperASCII(ca);
    cb = UpperASCII(cb);
    // All earlier bytes were ASCII and equal after folding, so this difference decides, whatever
    // follows it.
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  // The first n bytes agree here, so at most one tail is non-empty and the shorter path sorts
  // first: "abc" before "abcd".
  if (ascii && !HasHighByte(a.substr(n)) && !HasHighByte(b.substr(n))) {
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
  }
  return CompareBytes(FoldKey(a), FoldKey(b));
}

// Truth value of an SQL argument: integers and reals when not 0, the texts
// "1" and "true" (any case); NULL, blobs and anything else are false.
bool SQLiteBool(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      return sqlite3_value_int64(v) != 0;
    case SQLITE_FLOAT:
      return sqlite3_value_double(v) != 0.0;
    case SQLITE_TEXT: {
      // Fetch the text before its length: the fetch may convert the value to UTF-8, which changes
      // the byte count.
      const char* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      std::string_view s(p ? p : "", sqlite3_value_bytes(v));
      if (s == "1") return true;
      // The length check also keeps the index into "TRUE" within its four letters.
      if (s.size() != 4) return false;
      for (size_t i = 0; i < 4; ++i) {
        if (UpperASCII(s[i]) != "TRUE"[i]) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// The view points into memory owned by SQLite, so it must not outlive the function call or a later
// conversion of the same value. A null pointer becomes an empty view.
std::string_view TextArg(sqlite3_value* v) {
  const char* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return std::string_view(p ? p : "", sqlite3_value_bytes(v));
}

// Roots whose file system tells names apart by letter case. Read on every
// comparison that the folding rule finds equal, so the common case (no root
// registered) costs one atomic load.
struct CaseSensitiveRoots {
  // Guards roots. The flag any is stored under this lock too, but read without it.
  std::shared_mutex mu;
  std::vector<std::string> roots;
  std::atomic<bool> any{false};
};

// The object is created once, on first use, and is not deleted, so comparisons made while static
// objects are being destroyed still find it.
CaseSensitiveRoots& Roots() {
  static auto* r = new CaseSensitiveRoots;
  return *r;
}

bool AtOrBelow(std::string_view root, std::string_view path) {
  if (!path.starts_with(root)) return false;
  // Accepts whole segments: root "/cs" covers "/cs" and "/cs/a" but not "/csx". A root ending in
  // "/", such as "/" itself, has no further separator to look for. The size test comes first so
  // that the index stays in range.
  return path.size() == root.size() || root.ends_with('/') || path[root.size()] == '/';
}

// Among paths whose fold keys are equal: folding paths are one class, and
// each path below a case-sensitive root is its own, ordered by its bytes.
int CompareCaseClass(std::string_view a, std::string_view b) {
  const bool sa = CaseSensitiveLocalPath(a);
  const bool sb = CaseSensitiveLocalPath(b);
  if (!sa && !sb) return 0;
  // The folding path goes first, which matches the keys: the case-sensitive key is the same fold
  // key with a suffix.
  if (sa != sb) return sa ? 1 : -1;
  return CompareBytes(a, b);
}

// SQLite passes lengths because the texts need not end in a NUL byte.
int CollateLocalPath(void*, int n1, const void* p1, int n2, const void* p2) {
  return CompareLocalPath(std::string_view(static_cast<const char*>(p1), n1),
                          std::string_view(static_cast<const char*>(p2), n2));
}

void ScopeMatchFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  // A path or scope that is not text, NULL included, gives 0 rather than NULL, so conditions in
  // SQL see a plain yes or no.
  if (argc != 4 || sqlite3_value_type(argv[0]) != SQLITE_TEXT || sqlite3_value_type(argv[1]) != SQLITE_TEXT) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  // Read the booleans first: reading text may convert a value in place.
  bool recursive = SQLiteBool(argv[2]);
  bool exact = SQLiteBool(argv[3]);
  std::string path(TextArg(argv[0]));
  std::string_view scope = TextArg(argv[1]);
  sqlite3_result_int(ctx, PathScopeMatches(path, scope, recursive, exact) ? 1 : 0);
}

void VisibleFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 1 || sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  sqlite3_result_int(ctx, syncpath::IsReserved(TextArg(argv[0])) ? 0 : 1);
}

}  // namespace

void SetCaseSensitiveLocalRoot(std::string_view root, bool case_sensitive) {
  CaseSensitiveRoots& r = Roots();
  std::unique_lock lock(r.mu);
  // Searching first keeps a root listed at most once, so one removal clears it however often it
  // was marked.
  auto it = std::find(r.roots.begin(), r.roots.end(), root);
  if (case_sensitive && it == r.roots.end()) r.roots.emplace_back(root);
  if (!case_sensitive && it != r.roots.end()) r.roots.erase(it);
  // Stored while the lock is still held, so that two writers cannot leave the flag disagreeing
  // with the list.
  r.any.store(!r.roots.empty(), std::memory_order_release);
}

bool CaseSensitiveLocalPath(std::string_view path) {
  CaseSensitiveRoots& r = Roots();
  if (!r.any.load(std::memory_order_acquire)) return false;
  std::shared_lock lock(r.mu);
  for (const std::string& root : r.roots) {
    if (AtOrBelow(root, path)) return true;
  }
  return false;
}

base::Error ReindexLocalPaths(DB& db) {
  return db.WithTx([](Tx& tx) -> base::Error {
    // REINDEX with a collation name rebuilds the indexes that use that collation. Entries still
    // sorted by the old order could be missed by a search that follows the new one.
    auto r = tx.Exec("REINDEX ORVEL_LOCAL_PATH");
    if (!r) return base::Errorf("store: reindex local paths: {}", r.error());
    return {};
  });
}

int CompareLocalPath(std::string_view a, std::string_view b) {
  int c = CompareFolded(a, b);
  if (c != 0) return c;
  return CompareCaseClass(a, b);
}

bool LocalPathEqual(std::string_view left, std::string_view right) { return CompareLocalPath(left, right) == 0; }

std::string LocalPathIdentityKey(std::string_view path) {
  std::string key = FoldKey(path);
  if (CaseSensitiveLocalPath(path)) {
    // NUL sorts below every other byte, so the suffix does not disturb the order between names:
    // with root "/cs", the key of "/cs/b" comes after the plain "/CS/B" and before "/CS/BA".
    key.push_back('\0');
    key += path;
  }
  return key;
}

bool PathScopeMatches(std::string_view path, std::string_view scope, bool recursive, bool exact) {
  // With an empty scope the exact flag has no effect: "a/b" matches when recursive is set, even if
  // exact is set too.
  if (scope.empty()) return recursive || path.find('/') == std::string_view::npos;
  if (exact) return path == scope;
  // Empty segments are kept: "a//b" gives "a", "", "b" and scope "a/" gives "a", "", so the first
  // is a direct child of the second. The pieces are views into the arguments.
  auto split = [](std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
      size_t slash = s.find('/', start);
      out.push_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    return out;
  };
  std::vector<std::string_view> p = split(path);
  std::vector<std::string_view> s = split(scope);
  if (p.size() < s.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (p[i] != s[i]) return false;
  }
  if (p.size() == s.size()) return true;
  // Depth decides: "a/b/c" has one segment more than "a/b" and matches, while "a/b/c/d" has two
  // more and needs recursive.
  return recursive || p.size() == s.size() + 1;
}

// Registration belongs to one connection, so each new connection needs this call. Later steps are
// skipped after a failure, which leaves sqlite3_errmsg describing the step that failed.
base::Error RegisterSQLFunctions(sqlite3* db) {
  int rc = sqlite3_create_collation_v2(db, "ORVEL_LOCAL_PATH", SQLITE_UTF8, nullptr, &CollateLocalPath, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_create_function_v2(db, "orvel_path_scope_match", 4, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                    &ScopeMatchFunc, nullptr, nullptr, nullptr);
  }
  if (rc == SQLITE_OK) {
    rc = sqlite3_create_function_v2(db, "orvel_logical_path_visible", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                    &VisibleFunc, nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    return base::Errorf("store: register SQL functions: {}", sqlite3_errmsg(db));
  }
  return {};
}

}  // namespace orveldrive::store
