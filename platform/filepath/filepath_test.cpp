/*
 * Checks the path helpers in two ways. Clean, Dir, Base, Join, Rel and EscapesBase are compared
 * with literal answers for made-up paths, while EvalSymlinks runs against a small tree of real
 * directories and links built under /tmp.
 */
#include "platform/filepath/filepath.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>

#include "base/io.h"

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
  // A std::nullopt row marks a pair that text alone cannot relate: "/r" and "rel" mix absolute
  // with relative, and going from "../a" to "b" would need the working directory's own name.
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
  // Only a whole ".." component climbs; "..x" is an ordinary name.
  EXPECT_FALSE(EscapesBase("..x"));
}

TEST(FilepathTest, EvalSymlinksResolvesEveryLink) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/orvel-filepath-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  fs::create_directories(dir + "/real/sub");
  fs::create_directory_symlink(dir + "/real", dir + "/link");
  // The target "sub" is relative to real/, so link/last crosses two links before reaching
  // real/sub.
  fs::create_symlink("sub", dir + "/real/last");
  // The temporary directory may itself lie behind a link, so expectations build on its resolved
  // form.
  auto real = EvalSymlinks(dir);
  ASSERT_TRUE(real.ok());
  EXPECT_EQ(EvalSymlinks(dir + "/link/./sub/").value_or(""), *real + "/real/sub");
  EXPECT_EQ(EvalSymlinks(dir + "/link/last").value_or(""), *real + "/real/sub");
  auto missing = EvalSymlinks(dir + "/link/gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(base::ErrnoOf(missing.error()), ENOENT);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace platform::filepath
