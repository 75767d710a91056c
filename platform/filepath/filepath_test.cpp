#include "platform/filepath/filepath.h"

#include <gtest/gtest.h>

namespace platform::filepath {
namespace {

TEST(FilepathTest, Clean) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"/", "/"},         {"//a//b/", "/a/b"},  {"a/./b", "a/b"},   {"a/../b", "b"},
      {"../a", "../a"},    {"/../a", "/a"},    {"a/b/../../..", ".."}, {"./", "."},      {"a/..", "."},
      {"/a/b/../c/.", "/a/c"}, {"..//../x", "../../x"}, {"abc/def/../../..", ".."},
  };
  for (auto [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

TEST(FilepathTest, DirBaseJoin) {
  EXPECT_EQ(Dir("/a/b"), "/a");
  EXPECT_EQ(Dir("b"), ".");
  EXPECT_EQ(Dir("/b"), "/");
  EXPECT_EQ(Base("/a/b/"), "b");
  EXPECT_EQ(Base(""), ".");
  EXPECT_EQ(Base("///"), "/");
  EXPECT_EQ(Join({"/r", "", "a/../b"}), "/r/b");
  EXPECT_EQ(Join({"", ""}), "");
}

TEST(FilepathTest, Rel) {
  struct Case {
    const char* base;
    const char* targ;
    std::optional<std::string> want;
  } cases[] = {
      {"/r", "/r", "."},
      {"/r", "/r/a/b", "a/b"},
      {"/r", "/x", "../x"},
      {"/r/s", "/r", ".."},
      {"/r", "/rx/y", "../rx/y"},
      {"/r", "rel", std::nullopt},
      {"../a", "b", std::nullopt},
      {"a", "a/b", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Rel(c.base, c.targ), c.want) << c.base << " " << c.targ;
  EXPECT_TRUE(EscapesBase(".."));
  EXPECT_TRUE(EscapesBase("../x"));
  EXPECT_FALSE(EscapesBase("..x"));
}

}  // namespace
}  // namespace platform::filepath
