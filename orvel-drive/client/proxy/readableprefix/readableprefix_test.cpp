/*
 * Runs Filter over one fixed list of paths with several prefix sets, then checks the edges of
 * IsAncestor and Restricts directly.
 */
#include "orvel-drive/client/proxy/readableprefix/readableprefix.h"

#include <gtest/gtest.h>

namespace orveldrive::readableprefix {
namespace {

std::vector<viewrule::Entry> Entries(std::vector<std::string> paths) {
  std::vector<viewrule::Entry> out;
  for (auto& p : paths) out.push_back(viewrule::Entry{.Path = p, .Size = 3});
  return out;
}
std::vector<std::string> Paths(const std::vector<viewrule::Entry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.Path);
  return out;
}

TEST(ReadablePrefixTest, FilterKeepsPrefixesWhatLiesBelowAndTheWayDown) {
  // a/bc shares the letters of a/b without being below it, a/c is its sibling, and /a/b/ shows
  // that paths match trimmed yet come back as written.
  const std::vector<std::string> all = {"a", "a/b", "a/b/c", "a/c", "x", "/a/b/", "a/bc", ""};
  struct {
    std::vector<std::string> prefixes;
    std::vector<std::string> want;
  } cases[] = {
      // The root is on the way down to every prefix.
      {{"a/b"}, {"a", "a/b", "a/b/c", "/a/b/", ""}},
      {{"/a/b/"}, {"a", "a/b", "a/b/c", "/a/b/", ""}},
      {{"a/b", "/"}, all},
      {{"a/b", ""}, all},
      {{}, all},
      {{"a/b", "x"}, {"a", "a/b", "a/b/c", "x", "/a/b/", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Paths(Filter(Entries(all), c.prefixes)), c.want) << testing::PrintToString(c.prefixes);
  }
  // Filter moves entries whole, so fields other than Path must survive.
  EXPECT_EQ(Filter(Entries({"a/b"}), {"a/b"})[0].Size, 3);
}

TEST(ReadablePrefixTest, Helpers) {
  // The empty path is the root, above every path but itself.
  EXPECT_TRUE(internal::IsAncestor("", "a"));
  EXPECT_FALSE(internal::IsAncestor("", ""));
  EXPECT_TRUE(internal::IsAncestor("a", "a/b"));
  EXPECT_FALSE(internal::IsAncestor("a", "ab"));
  EXPECT_FALSE(internal::IsAncestor("a", "a"));
  EXPECT_FALSE(internal::Restricts({}));
  EXPECT_TRUE(internal::Restricts({"a", "b"}));
  // Slashes alone trim to empty, which lifts the restriction even beside a real prefix.
  EXPECT_FALSE(internal::Restricts({"a", "//"}));
}

}  // namespace
}  // namespace orveldrive::readableprefix
