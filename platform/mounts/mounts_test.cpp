/*
 * Parses one hand-written mount table and checks both the fields and the directories derived from
 * them. Each test parses the table afresh, so a change to an entry stays within its test.
 */
#include "platform/mounts/mounts.h"

#include <gtest/gtest.h>

namespace platform::mounts {
namespace {

// The doubled backslashes put the kernel's octal escapes into the text: \040 is a space, \011 a
// tab, \134 a backslash. The empty last line must add no entry, so six are expected.
constexpr char kTable[] =
    "22 1 0:21 / / rw,relatime shared:1 - ext4 /dev/root rw\n"
    "36 22 0:35 / /mnt/work rw,nosuid master:7 shared:9 - tmpfs tmpfs rw,size=4096k\n"
    "37 36 0:35 /src/repo\\040one /mnt/root/a\\011b rw - tmpfs tmpfs rw\n"
    "38 36 0:36 / /mnt/root rw - tmpfs other\\134name rw\n"
    "39 38 0:35 /src/repo\\040one/sub /mnt/root/nested rw - tmpfs tmpfs rw\n"
    "40 22 8:1 /home/u/data /srv/data rw - ext4 /dev/sda1 rw\n"
    "\n";

TEST(MountInfoTest, ParsesFieldForField) {
  auto t = ParseMountInfo(kTable);
  ASSERT_TRUE(t.ok()) << t.error().text();
  ASSERT_EQ(6u, t->size());
  const MountInfo& work = (*t)[1];
  EXPECT_EQ(36, work.id);
  EXPECT_EQ(22, work.parent_id);
  EXPECT_EQ("0:35", work.device);
  EXPECT_EQ("/", work.root);
  EXPECT_EQ("/mnt/work", work.target);
  EXPECT_EQ("rw,nosuid", work.options);
  EXPECT_EQ((std::vector<std::string>{"master:7", "shared:9"}), work.optional_fields);
  EXPECT_EQ("tmpfs", work.fs_type);
  EXPECT_EQ("tmpfs", work.source);
  EXPECT_EQ("rw,size=4096k", work.super_options);
  EXPECT_EQ("/src/repo one", (*t)[2].root);
  EXPECT_EQ("/mnt/root/a\tb", (*t)[2].target);
  EXPECT_EQ("other\\name", (*t)[3].source);

  // In turn: no "-" separator, an id that is not a number, a device without a colon, and optional
  // fields that run on without a separator.
  for (const char* bad : {"22 1 0:21 / / rw\n", "x 1 0:21 / / rw - ext4 /dev/root rw\n",
                          "22 1 021 / / rw - ext4 /dev/root rw\n", "22 1 0:21 / / rw a b c d e\n"}) {
    EXPECT_FALSE(ParseMountInfo(bad).ok()) << bad;
  }
}

TEST(MountInfoTest, BindSourceFromRootAndSameDevice) {
  auto t = ParseMountInfo(kTable);
  ASSERT_TRUE(t.ok());
  // index counts table lines from 0, not mount ids. Entry 4 has root "/src/repo one/sub": the same
  // device is mounted with root "/" and with root "/src/repo one", the closer one wins, and "/sub"
  // is joined to its target.
  struct Case {
    size_t index;
    std::string want;
  } cases[] = {
      {1, "tmpfs"},                           // a whole file system: its source field
      {2, "/mnt/work/src/repo one"},          // a bind of a directory of the work mount
      {4, "/mnt/root/a\tb/sub"},              // the mount whose root is the closest parent
      {5, "/dev/sda1"},                       // no other mount of the device: the source field
  };
  (*t)[5].source = "/dev/sda1";
  for (const auto& c : cases) EXPECT_EQ(c.want, BindSource(*t, (*t)[c.index])) << c.index;
}

}  // namespace
}  // namespace platform::mounts
