/*
 * Checks Match and HasPrefix against tables of expected answers, then the matcher's limit on
 * segment tests. The tables use EXPECT, so one wrong row is printed with its pair and the rest
 * still run. The last test calls the internal function directly, since it is the one that reports
 * steps.
 */
#include "orvel-drive/pkg/pathrule/pathrule.h"

#include <gtest/gtest.h>

#include <string>

namespace orveldrive::pathrule {
namespace {

struct MatchCase {
  const char* pattern;
  const char* path;
  bool want;
};

// Parts of a segment may not share text: "a*bc*c" needs "bc" between the outer a and c, which abcc
// has, while abc leaves only b there.
TEST(PathruleTest, MatchTable) {
  const MatchCase cases[] = {
      {"**", "", true},
      {"**", "a/b/c", true},
      {"a/**", "a", true},
      {"a/**", "a/b/c", true},
      {"a/**", "b", false},
      {"**/*.md", "x.md", true},
      {"**/*.md", "a/b/x.md", true},
      {"**/*.md", "a/b/x.txt", false},
      {"a/*/c", "a/b/c", true},
      {"a/*/c", "a/c", false},
      {"a/*/c", "a/b/d/c", false},
      {"a/**/c", "a/c", true},
      {"a/**/c", "a/b/d/c", true},
      {"a/**/c", "a/b/d/c/e", false},
      {"/a//b/", "a/b", true},
      {"a/b", "/a//b/", true},
      {"**/x", "x", true},
      {"**/x", "a/b/x", true},
      {"**/x", "a/x/b", false},
      {"", "", true},
      {"", "a", false},
      {"*", "", false},
      {"*", "a", true},
      {"*", "a/b", false},
      {"a", "A", false},
      // Segment patterns.
      {"*.tmp", ".tmp", true},
      {"*.tmp", "x.tmp", true},
      {"*.tmp", "x.tmpx", false},
      {"pre*post", "prepost", true},
      {"pre*post", "pre-x-post", true},
      {"pre*post", "prexpos", false},
      {"a*a", "a", false},
      {"a*a", "aa", true},
      {"a*b", "ab", true},
      {"a*b", "axxb", true},
      {"a*b", "a", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "a-b-c", true},
      {"a*b*c", "ac", false},
      {"a*bc*c", "abcc", true},
      {"a*bc*c", "abc", false},
      {"**x", "ax", true},
      {"x**", "xa", true},
      {"**/a/**/b/**", "q/a/r/b", true},
      {"**/a/**/b/**", "q/b/r/a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Match(c.pattern, c.path), c.want) << c.pattern << " against " << c.path;
  }
}

struct PrefixCase {
  const char* prefix;
  const char* path;
  bool want;
};

// "/" is not empty text but has no segments, so it too is a prefix of every path, the root
// included.
TEST(PathruleTest, HasPrefixTable) {
  const PrefixCase cases[] = {
      {"", "", true},      {"", "a/b", true},     {"/", "a/b", true},    {"/", "", true},
      {"a/b", "a/b", true}, {"a/b", "a/b/c", true}, {"a/b", "a/bc", false}, {"a/b", "a", false},
      {"/a//b/", "a/b/c", true}, {"a", "", false}, {"A", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasPrefix(c.prefix, c.path), c.want) << c.prefix << " of " << c.path;
  }
}

// Backtracking goes back only to the last "**": the worst case stays within
// (pattern segments + 1) x (path segments + 1) segment tests.
TEST(PathruleTest, WorstCaseMatchStaysBounded) {
  // Segments alternate x, a, x, a, 30 in all. The first a lets the pattern go on to its second
  // "**", which then searches the rest for a b that is not there.
  std::string deep;
  for (int i = 0; i < 30; ++i) deep += (i ? "/" : "") + std::string(i % 2 ? "a" : "x");
  for (const std::string& path : {deep, deep + "/b", deep + "/b/a/b/a/b/c"}) {
    Segments pat = Split("**/a/**/b/**");
    Segments segs = Split(path);
    size_t steps = 0;
    bool got = internal::MatchCounted(pat, segs, &steps);
    // Only the two longer paths have a b after an a, so only they match.
    EXPECT_EQ(got, path != deep) << path;
    // For deep, the pattern has 5 segments and the path 30, so the limit is 6 x 31 = 186.
    EXPECT_LE(steps, (pat.size() + 1) * (segs.size() + 1)) << path;
  }
}

}  // namespace
}  // namespace orveldrive::pathrule
