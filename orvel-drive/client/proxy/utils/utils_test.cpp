/*
 * Checks the path helpers with tables of inputs and expected results, and the cloud test both on
 * plain strings and through the environment. The rows concentrate on the borders: empty parts,
 * doubled slashes and names that merely share a beginning.
 */
#include "orvel-drive/client/proxy/utils/utils.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orveldrive::utils {
namespace {

TEST(UtilsTest, JoinsAndRelativisation) {
  // A lone "/" trims to nothing, so two of them join to an empty path and not to a slash.
  struct {
    const char *a, *b, *want;
  } joins[] = {{"/a/", "/b/", "a/b"}, {"", "/b", "b"}, {"a", "", "a"}, {"/", "/", ""}, {"a/b", "c/d", "a/b/c/d"}};
  for (const auto& c : joins) EXPECT_EQ(JoinLogical(c.a, c.b), c.want) << c.a << " + " << c.b;

  struct {
    // "p" is not relative to itself and comes back unchanged, and "p//" loses just one slash, so
    // it matches "p//x".
    const char *prefix, *full, *want;
  } rels[] = {{"p/", "p/x", "x"}, {"p", "p/x", "x"}, {"p", "q/x", "q/x"}, {"", "q/x", "q/x"},
              {"p", "p", "p"},    {"p", "px/y", "px/y"}, {"p//", "p//x", "x"}};
  for (const auto& c : rels) EXPECT_EQ(Relativize(c.prefix, c.full), c.want) << c.prefix << " | " << c.full;

  struct {
    const char *prefix, *full, *rest;
    bool ok;
  } unders[] = {{"p", "p", "", false},   {"", "x", "x", true},      {"", "", "", false}, {"/p/", "p/x/y", "x/y", true},
                {"p", "p/", "", false},  {"p", "px", "", false},   {"p", "q/p/x", "", false}};
  for (const auto& c : unders) {
    EXPECT_EQ(RelativizeUnder(c.prefix, c.full), std::make_pair(std::string(c.rest), c.ok)) << c.prefix << " | " << c.full;
  }

  EXPECT_EQ(JoinKeyFull("vol/", "/a/b"), "vol/a/b");
  EXPECT_EQ(JoinKeyFull("vol", "a"), "vol/a");
  // Only one slash goes from each side, so "vol/" + "/" + "/a" keeps three in a row.
  EXPECT_EQ(JoinKeyFull("vol//", "//a"), "vol///a");
}

TEST(UtilsTest, TrashAndL2Tests) {
  for (const char* p : {".orvel_trash", "/.orvel_trash/x", ".orvel_trash_2024/x", ".orvel_trash_"}) {
    EXPECT_TRUE(IsTrashRel(p)) << p;
  }
  // Trash counts only as the first segment, and a doubled leading slash makes that segment empty.
  for (const char* p : {".orvel_trashcan", "x/.orvel_trash", "", "//.orvel_trash"}) EXPECT_FALSE(IsTrashRel(p)) << p;
  for (const char* p : {"L2", "/L2/x", "L2/"}) EXPECT_TRUE(IsL2(p)) << p;
  for (const char* p : {"L20", "x/L2", "l2", "", "//L2"}) EXPECT_FALSE(IsL2(p)) << p;
}

TEST(UtilsTest, CloudPlatform) {
  for (const char* p : {" ECS ", "ecs", "PimSora", "\tpimsora\n"}) EXPECT_TRUE(IsCloudPlatform(p)) << p;
  for (const char* p : {"local", "", "ecs2", "e cs"}) EXPECT_FALSE(IsCloudPlatform(p)) << p;
  ::setenv("ORVEL_CLI_PLATFORM", " Ecs", 1);
  EXPECT_TRUE(IsCloudEnvironment());
  ::unsetenv("ORVEL_CLI_PLATFORM");
  // The variable must be unset before this check, which covers the null result of getenv.
  EXPECT_FALSE(IsCloudEnvironment());
}

}  // namespace
}  // namespace orveldrive::utils
