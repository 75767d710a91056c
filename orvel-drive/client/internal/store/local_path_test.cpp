/*
 * Checks that path comparison, equality, identity keys and the SQL forms agree with one another,
 * using tables of chosen cases and texts from seeded generators. CollationCases feeds both the
 * direct tests and the SQL ones, so a new row there covers both. Case-sensitive roots live in a
 * process-wide registry, so tests register them through a scoped object that removes the mark
 * again. The SQL tests use in-memory databases and rely on the opened connection already having
 * the collation and functions. The last test ties it together: registering a root, rebuilding the
 * index, then looking rows up.
 */
#include "orvel-drive/client/internal/store/local_path.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/text.h"

#include "orvel-drive/client/internal/store/sqlite.h"
#include "orvel-drive/client/internal/store/test_util.h"

namespace orveldrive::store {
namespace {

using testutil::QueryInt;
using testutil::QueryText;

// Comparisons promise a sign, not a magnitude, and string::compare may return any non-zero value,
// so results are reduced before they are compared.
int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

struct CollationCase {
  std::string name;
  std::string left;
  std::string right;
  int want;  // sign of the comparison
};

std::vector<CollationCase> CollationCases() {
  // Several literals are split after a hex escape because the escape would otherwise take in a
  // following hex digit: "\xAA" "ey" written as one literal would read as \xAAe. In the
  // normalisation case the left key has 0xC3 where the right one has "E" (0x45), so the left sorts
  // later. The two invalid bytes are equal because both count as U+FFFD.
  return {
      {"case differs", "Docs/A.txt", "docs/a.TXT", 0},
      {"letter differs", "Docs/A.txt", "docs/b.txt", -1},
      {"prefix first", "abc", "abcd", -1},
      {"empty first", "", "a", -1},
      {"latin i diaeresis", "na\xC3\xAFve", "NA\xC3\x8FVE", 0},
      {"no normalisation", "caf\xC3\xA9", "cafe\xCC\x81", 1},
      {"kelvin sign", "\xE2\x84\xAA" "ey", "key", 0},
      {"no full folding", "Stra\xC3\x9F" "e", "STRASSE", 1},
      {"invalid bytes", "a\xFF", "a\xFE", 0},
      {"long s", "\xC5\xBF", "S", 0},
      {"sigmas", "\xCE\xA3", "\xCF\x82", 0},
      {"sigma vs final", "\xCF\x83", "\xCF\x82", 0},
      {"separators stay", "a/b", "a\\b", -1},
      {"first difference decides", "B", "ab", 1},
  };
}

TEST(LocalPathTest, CollationCases) {
  for (const CollationCase& c : CollationCases()) {
    EXPECT_EQ(Sign(CompareLocalPath(c.left, c.right)), c.want) << c.name;
    // Swapping the arguments must flip the sign; an index search depends on that symmetry.
    EXPECT_EQ(Sign(CompareLocalPath(c.right, c.left)), -c.want) << c.name;
    EXPECT_EQ(LocalPathEqual(c.left, c.right), c.want == 0) << c.name;
    // Checks only whether the keys are equal; their order is covered by the generated inputs
    // below.
    EXPECT_EQ(LocalPathIdentityKey(c.left) == LocalPathIdentityKey(c.right), c.want == 0) << c.name;
  }
}

TEST(LocalPathTest, KeyForms) {
  EXPECT_EQ(LocalPathIdentityKey("README"), "README");
  EXPECT_EQ(LocalPathIdentityKey("readme"), "README");
  // Three bytes shrink to one, so a key can be shorter than its path.
  EXPECT_EQ(LocalPathIdentityKey("\xE2\x84\xAA" "ey"), "KEY");
  EXPECT_EQ(LocalPathIdentityKey("key"), "KEY");
  EXPECT_EQ(LocalPathIdentityKey(""), "");
}

// Over generated texts, the key and the comparison agree: keys are equal
// exactly when the comparison is 0, and the comparison orders as the keys do.
TEST(LocalPathTest, KeyAgreesWithComparisonOnGeneratedInputs) {
  // Few pieces, many of them variants of one letter (K, k and the Kelvin sign; S, s and long s;
  // three sigmas), so that random texts often fold to the same key. The lone 0xFF and 0xFE bytes
  // bring in invalid UTF-8.
  const std::vector<std::string> pieces = {
      "a", "A", "k", "K", "\xE2\x84\xAA", "s", "S", "\xC5\xBF", "\xCE\xA3", "\xCF\x83", "\xCF\x82", "\xC3\x9F",
      "\xE1\xBA\x9E", "/", ".", "e", "\xCC\x81", "\xC3\xA9", "\xC3\x89", "\xFF", "\xFE", "z", "~", "\xE4\xB8\xAD"};
  // The fixed seed makes a failing pair come up again on the next run.
  std::mt19937 rng(7);
  // Short texts keep equal pairs frequent; length 0 leaves the prefix on its own.
  std::uniform_int_distribution<size_t> len(0, 5);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  auto gen = [&] {
    std::string s;
    for (size_t n = len(rng); n > 0; --n) s += pieces[pick(rng)];
    return s;
  };
  // Paths of one volume share long prefixes, which the comparison skips a
  // word at a time: common prefixes of several lengths, some with a
  // non-ASCII letter or a letter case that differs only in one of them.
  const std::vector<std::pair<std::string, std::string>> prefixes = {
      {"", ""},
      {"/Users/someone/Orvel Drive/Plans/", "/Users/someone/Orvel Drive/Plans/"},
      {"/Users/someone/Orvel Drive/Plans/", "/users/SOMEONE/orvel drive/plans/"},
      {"/home/caf\xC3\xA9/x/", "/home/caf\xC3\xA9/x/"},
      {"/home/cafe\xCC\x81/", "/home/caf\xC3\xA9/"},
      {"0123456", "0123456"},
      {"01234567", "01234567"},
  };
  std::uniform_int_distribution<size_t> pickPrefix(0, prefixes.size() - 1);
  for (int i = 0; i < 40000; ++i) {
    // Prefixes are drawn as a pair, so the two sides start alike at least in meaning. After the
    // seven-byte prefix the first eight-byte block takes in one generated byte; after the
    // eight-byte prefix it holds the prefix alone.
    const auto& [pa, pb] = prefixes[pickPrefix(rng)];
    std::string a = pa + gen();
    std::string b = pb + gen();
    std::string ka = LocalPathIdentityKey(a);
    std::string kb = LocalPathIdentityKey(b);
    int cmp = Sign(CompareLocalPath(a, b));
    ASSERT_EQ(ka == kb, cmp == 0) << base::Quote(a) << " vs " << base::Quote(b);
    // Stronger than the equality check above: sorting by key must give the same order as the
    // comparison, or a position saved as a key would not fit an ordered scan.
    ASSERT_EQ(cmp, Sign(ka.compare(kb))) << base::Quote(a) << " vs " << base::Quote(b);
    ASSERT_EQ(LocalPathEqual(a, b), cmp == 0);
  }
}

// Registers a root as case-sensitive for one test.
class CaseSensitiveRoot {
 public:
  // The body uses root_ because the parameter has already been moved from.
  explicit CaseSensitiveRoot(std::string root) : root_(std::move(root)) { SetCaseSensitiveLocalRoot(root_, true); }
  // Clears the mark even when an assertion ends the test early; a root left registered would
  // change the results of later tests in the process.
  ~CaseSensitiveRoot() { SetCaseSensitiveLocalRoot(root_, false); }

 private:
  std::string root_;
};

std::vector<CollationCase> CaseSensitiveRootCases() {
  // Meant for a registry that holds just "/cs". There "b" (0x62) sorts after "B" (0x42) once the
  // fold keys tie. For a.md and B.md the fold decides first, A before B, although the raw byte "a"
  // (0x61) is above "B". "/CS" is not the registered spelling, so it folds and sorts before its
  // "/cs" twin.
  return {
      {"case-only rename below the root", "/cs/docs/b.md", "/cs/docs/B.md", 1},
      {"the root itself in another case is not below it", "/cs", "/CS", 1},
      {"same bytes below the root", "/cs/docs/b.md", "/cs/docs/b.md", 0},
      {"another root folds", "/ci/docs/b.md", "/ci/docs/B.md", 0},
      {"a sibling sharing the prefix folds", "/csx/b.md", "/csx/B.md", 0},
      {"a folding path before a case-sensitive one", "/CS/b.md", "/cs/b.md", -1},
      {"other names still order by their fold", "/cs/a.md", "/cs/B.md", -1},
      {"non-ASCII letters below the root", "/cs/caf\xC3\xA9", "/cs/CAF\xC3\x89", 1},
  };
}

TEST(LocalPathTest, CaseSensitiveRootComparesBytes) {
  // Has to stay in scope for the whole loop, since keys and comparisons read the registry at each
  // call.
  CaseSensitiveRoot cs("/cs");
  for (const CollationCase& c : CaseSensitiveRootCases()) {
    EXPECT_EQ(Sign(CompareLocalPath(c.left, c.right)), c.want) << c.name;
    EXPECT_EQ(Sign(CompareLocalPath(c.right, c.left)), -c.want) << c.name;
    EXPECT_EQ(LocalPathEqual(c.left, c.right), c.want == 0) << c.name;
    std::string kl = LocalPathIdentityKey(c.left), kr = LocalPathIdentityKey(c.right);
    EXPECT_EQ(kl == kr, c.want == 0) << c.name;
    // The keys of paths below the root contain a NUL byte; string::compare uses lengths and so
    // reads past it to the original bytes.
    EXPECT_EQ(Sign(kl.compare(kr)), c.want) << c.name;
  }
  EXPECT_TRUE(CaseSensitiveLocalPath("/cs"));
  EXPECT_TRUE(CaseSensitiveLocalPath("/cs/a"));
  EXPECT_FALSE(CaseSensitiveLocalPath("/csx"));
}

TEST(LocalPathTest, UnregisteredRootFoldsAgain) {
  { CaseSensitiveRoot cs("/cs"); }
  // The root's mark ended with the inner block, so both spellings fold together again and the key
  // below has no suffix.
  EXPECT_TRUE(LocalPathEqual("/cs/docs/b.md", "/cs/docs/B.md"));
  EXPECT_EQ(LocalPathIdentityKey("/cs/b"), "/CS/B");
}

// The comparison stays a total order that the keys follow, with paths on
// both kinds of root mixed.
TEST(LocalPathTest, KeyAgreesWithComparisonAcrossRootKinds) {
  CaseSensitiveRoot cs("/r/cs");
  // "/r/CS/" folds like the registered root but is not below it. "/r/cs" has no slash, so the next
  // piece decides: "/r/cs/a" is inside the root, "/r/csa" is outside.
  const std::vector<std::string> prefixes = {"/r/cs/", "/r/CS/", "/r/ci/", "/r/cs", "/r/"};
  const std::vector<std::string> pieces = {"a", "A", "b", "B", "/", "\xC3\xA9", "\xC3\x89", "\xE2\x84\xAA", "k", "."};
  std::mt19937 rng(11);
  std::uniform_int_distribution<size_t> len(0, 4);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<size_t> pickPrefix(0, prefixes.size() - 1);
  auto gen = [&] {
    std::string s = prefixes[pickPrefix(rng)];
    for (size_t n = len(rng); n > 0; --n) s += pieces[pick(rng)];
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string a = gen(), b = gen(), c = gen();
    int ab = Sign(CompareLocalPath(a, b));
    // Swapped arguments must give the opposite sign, also when one path folds and the other is
    // case-sensitive.
    ASSERT_EQ(ab, -Sign(CompareLocalPath(b, a))) << base::Quote(a) << " vs " << base::Quote(b);
    ASSERT_EQ(ab, Sign(LocalPathIdentityKey(a).compare(LocalPathIdentityKey(b))))
        << base::Quote(a) << " vs " << base::Quote(b);
    // Transitivity: when a is not after b and b is not after c, a must not be after c. Sorting and
    // index searches give wrong results without it.
    if (ab <= 0 && Sign(CompareLocalPath(b, c)) <= 0) {
      ASSERT_LE(CompareLocalPath(a, c), 0) << base::Quote(a) << " " << base::Quote(b) << " " << base::Quote(c);
    }
  }
}

class SQLFunctionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = Pool::Open(":memory:");
    ASSERT_TRUE(pool.ok());
    pool_ = *pool;
    // Each connection to ":memory:" opens a database of its own. With a single connection, all
    // statements of a test see the same tables.
    pool_.SetMaxOpenConns(1);
  }
  Pool pool_;
};

TEST_F(SQLFunctionsTest, CollationInSQL) {
  for (const CollationCase& c : CollationCases()) {
    // COLLATE binds to the operand before it, and SQLite then uses that collation for the whole
    // comparison. The pair is bound twice, once for "=" and once for "<".
    auto st = pool_.QueryRow("SELECT ? = ? COLLATE ORVEL_LOCAL_PATH, ? < ? COLLATE ORVEL_LOCAL_PATH",
                             {c.left, c.right, c.left, c.right});
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(st->Int64(0), c.want == 0 ? 1 : 0) << c.name;
    EXPECT_EQ(st->Int64(1), c.want < 0 ? 1 : 0) << c.name;
  }
}

TEST_F(SQLFunctionsTest, PathScopeMatch) {
  // Arg lets a row bind integers, reals, text, blobs or NULL, so the table also covers how flags
  // are read: 2.5 and "TRUE" count as true, "yes" and the blob "1" as false. The integer path 7
  // gives 0 because it is not text.
  struct Case {
    Arg path;
    std::string scope;
    Arg recursive;
    Arg exact;
    int want;
  } cases[] = {
      // Not recursive: the scope and its direct children only.
      {"a/b/c/d", "a/b", 0, 0, 0}, {"a/b/c", "a/b", 0, 0, 1}, {"a/b/c", "a/b", 1, 0, 1}, {"a/b", "a/b", 0, 0, 1},  {"a/bc", "a/b", 1, 0, 0},
      {"a/b", "a", 0, 0, 1},       {"a", "", 0, 0, 1},        {"a/b", "", 0, 0, 0},     {"a/b", "", 1, 1, 1},
      {"a/b", "a/b", 0, 1, 1},     {"a/b/c", "a/b", 1, 1, 0}, {"A/b", "a/b", 1, 0, 0},  {nullptr, "a", 1, 0, 0},
      {"a/b/c/d", "a/b", "TRUE", 0, 1}, {"a/b/c/d", "a/b", "yes", 0, 0}, {"a/b/c/d", "a/b", 2.5, 0, 1},
      {"a/b/c/d", "a/b", nullptr, 0, 0}, {"a/b/c/d", "a/b", Blob{"1"}, 0, 0}, {"a/b/c/d", "a/b", "1", 0, 1},
      {"a/b/c/d", "a/b", "true", 0, 1},
      {"a//b", "a/", 0, 0, 1},     {7, "a", 1, 0, 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(QueryInt(pool_, "SELECT orvel_path_scope_match(?, ?, ?, ?)", {c.path, c.scope, c.recursive, c.exact}),
              c.want)
        << "case " << i;
    ++i;
  }
  // A NULL scope is written into the SQL because the table's scope field is a string and cannot
  // hold NULL.
  EXPECT_EQ(QueryInt(pool_, "SELECT orvel_path_scope_match('a', NULL, 1, 0)"), 0);
}

TEST_F(SQLFunctionsTest, LogicalPathVisible) {
  // The reserved name counts as the first segment, in any letter case and after a leading slash;
  // deeper down, as in "docs/.orvel-drive", it is an ordinary name. NULL is not visible, while the
  // empty text is.
  struct Case {
    Arg path;
    int want;
  } cases[] = {
      {".orvel-drive/tmp/x", 0}, {"/.Orvel-Drive/", 0}, {nullptr, 0}, {"docs/.orvel-drive", 1}, {"", 1}, {"a/b", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryInt(pool_, "SELECT orvel_logical_path_visible(?)", {c.path}), c.want);
  }
}

// There is no expectation to read: the test passes when the script runs. Dropping
// SQLITE_DETERMINISTIC from a registration would make SQLite refuse the matching CREATE INDEX.
TEST_F(SQLFunctionsTest, FunctionsAreDeterministicForIndexes) {
  // Only deterministic functions may appear in a partial index condition.
  testutil::MustScript(pool_,
                       "CREATE TABLE t(p TEXT);"
                       "CREATE INDEX t_visible ON t(p) WHERE orvel_logical_path_visible(p) = 1;"
                       "CREATE INDEX t_scope ON t(p) WHERE orvel_path_scope_match(p, 'a', 1, 0) = 1;");
}

// Rows written while the root still folded are found by their exact name
// once the root is registered and the index rebuilt; on a folding root a
// lookup in another letter case finds the row.
TEST(LocalPathIndexTest, LookupsFollowTheRootsKind) {
  auto db = testutil::MustOpen(":memory:");
  ASSERT_TRUE(db);
  Pool pool = db->SQL();
  testutil::MustScript(pool,
                       "CREATE TABLE t(p TEXT NOT NULL);"
                       "CREATE INDEX t_p ON t(p COLLATE ORVEL_LOCAL_PATH);");
  for (const char* p : {"/cs/b.md", "/cs/a.md", "/cs/B.md", "/ci/b.md", "/cs/c.md", "/cs/BB.md", "/cs/bb.md"})
    testutil::MustExec(pool, "INSERT INTO t(p) VALUES (?)", {p});
  auto count = [&](const std::string& p) {
    // INDEXED BY makes the query fail rather than fall back to a table scan, which would find the
    // rows even in a wrongly ordered index.
    return QueryInt(pool, "SELECT count(*) FROM t INDEXED BY t_p WHERE p = ? COLLATE ORVEL_LOCAL_PATH", {p});
  };
  // With no root registered, b.md and B.md under "/cs" are one name, so both rows are counted.
  EXPECT_EQ(count("/cs/b.md"), 2);
  EXPECT_EQ(count("/CI/B.MD"), 1);

  CaseSensitiveRoot cs("/cs");
  // Comes after the registration and before any lookup: the rows were indexed while b.md and B.md
  // were still equal, and the new order separates them.
  ASSERT_FALSE(ReindexLocalPaths(*db));
  // The integrity check compares index entries under the current collation, so entries left in the
  // old order would be reported.
  EXPECT_EQ(QueryText(pool, "PRAGMA integrity_check"), "ok");
  struct Case {
    std::string path;
    int want;
  } cases[] = {{"/cs/b.md", 1}, {"/cs/B.md", 1}, {"/cs/bB.md", 0}, {"/cs/bb.md", 1}, {"/cs/BB.md", 1},
               {"/CS/b.md", 0}, {"/ci/B.MD", 1}, {"/cs/A.md", 0}, {"/cs/a.md", 1}};
  // "/cs/bB.md" finds nothing because no row has those exact bytes, though bb.md and BB.md share
  // its fold key. "/CS/b.md" lies outside the root, so it does not equal the case-sensitive rows
  // either.
  for (const Case& c : cases) EXPECT_EQ(count(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace orveldrive::store
