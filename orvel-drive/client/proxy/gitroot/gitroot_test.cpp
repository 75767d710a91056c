/*
 * Runs both functions on small listings and compares the resulting paths in order, so existing
 * entries must come first, spelled as before.
 */
#include "orvel-drive/client/proxy/gitroot/gitroot.h"

#include <gtest/gtest.h>

namespace orveldrive::gitroot {
namespace {

using viewrule::Entry;

std::vector<Entry> Entries(std::vector<std::string> paths) {
  std::vector<Entry> out;
  for (auto& p : paths) out.push_back(Entry{.Path = p, .Type = viewrule::kEntryDirectory});
  return out;
}
std::vector<std::string> Paths(const std::vector<Entry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.Path);
  return out;
}

TEST(GitRootTest, AddMissingDirectChildren) {
  // In the third case "d" is the directory itself, "" is empty and "dx/g" shares the prefix only,
  // which leaves "/d/g1/".
  struct {
    std::vector<std::string> listing;
    std::string dir;
    std::vector<std::string> roots;
    std::vector<std::string> want;
  } cases[] = {
      {{}, "d", {"d/g1", "d/x/g2"}, {"d/g1"}},
      {{"d/g1/"}, "d", {"d/g1", "d/x/g2"}, {"d/g1/"}},
      {{"d/f"}, "/d/", {"/d/g1/", "d", "", "dx/g"}, {"d/f", "d/g1"}},
      {{}, "", {"g", "a/g", "g"}, {"g"}},
      {{}, "d", {"d//g"}, {}},
  };
  for (const auto& c : cases) {
    auto out = AddMissingDirectChildren(Entries(c.listing), c.dir, c.roots);
    EXPECT_EQ(Paths(out), c.want) << c.dir << " " << testing::PrintToString(c.roots);
    // Entries past the listing's length are the appended ones; whole entries are compared, so a
    // further field set by mistake would show.
    for (size_t i = c.listing.size(); i < out.size(); ++i) {
      EXPECT_EQ(out[i], (Entry{.Path = out[i].Path, .Type = viewrule::kEntryGitRoot}));
    }
  }
}

TEST(GitRootTest, AddMissingChildren) {
  // "a/c" is already listed as "a/c/", "/" trims to nothing, and the last "a/g" repeats the first,
  // whose Type 4 stays.
  std::vector<Entry> children = {Entry{.Path = "/a/g/", .Type = 4}, Entry{.Path = "a/c", .Type = 2},
                                 Entry{.Path = "/", .Type = 2}, Entry{.Path = "a/g", .Type = 2}};
  auto out = AddMissingChildren(Entries({"a/c/"}), children);
  ASSERT_EQ(Paths(out), (std::vector<std::string>{"a/c/", "a/g"}));
  EXPECT_EQ(out[1].Type, 4);
}

}  // namespace
}  // namespace orveldrive::gitroot
