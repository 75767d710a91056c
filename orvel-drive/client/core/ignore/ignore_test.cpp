/*
 * Checks the exclusion rules with a table of paths, each giving the one rule expected or none, and
 * checks that a malformed pattern is reported as an error.
 */
#include "orvel-drive/client/core/ignore/ignore.h"

#include <gtest/gtest.h>

#include <string>

namespace orveldrive::ignore {
namespace {

// Near misses sit beside the matches to fix each rule's limits: a file called .Trashes is kept
// while a folder of that name is not, "._" and "~" lack the extra character their patterns need,
// and "icon\r" fails because that name is compared with its letter case.
TEST(IgnoreTest, Rules) {
  // An error converts to true when set, so this requires every pattern to compile before the
  // matcher uses them.
  ASSERT_FALSE(Init());
  struct Case {
    std::string path;
    bool dir;
    std::string_view want;  // "" = no match
  } cases[] = {
      {"a/.Trashes/b.txt", false, kMacOSSystemDir},
      {".Trashes", false, ""},
      {".Trashes", true, kMacOSSystemDir},
      {"x/.SPOTLIGHT-V100/y", false, kMacOSSystemDir},
      {".fseventsd/", true, kMacOSSystemDir},
      {"a/.TemporaryItems/b", false, kMacOSSystemDir},
      {"$Recycle.Bin/f", false, kWindowsSystemDir},
      {"d/System Volume Information", true, kWindowsSystemDir},
      {"docs\\.DS_Store", false, kDSStore},
      {".ds_store", false, kDSStore},
      {"Icon\r", false, kFinderIcon},
      {"icon\r", false, ""},
      {"._photo.jpg", false, kAppleDouble},
      {"._", false, ""},
      {"Thumbs_v2.db", false, kWindowsThumbnail},
      {"EHTHUMBS.DB", false, kWindowsThumbnail},
      {"Thumbs.dbx", false, ""},
      {"Desktop.INI", false, kDesktopIni},
      {"~$report.docx", false, kOfficeLock},
      {".~lock.report.odt#", false, kLibreOfficeLock},
      {"notes.txt.SWP", false, kVimSwap},
      {".x.swm", false, kVimSwap},
      {"notes.txt~", false, kEditorBackup},
      {"~", false, ""},
      {"movie.PART", false, kIncompleteDownload},
      {"f.crdownload", false, kIncompleteDownload},
      {"cache.Tmp", false, kTemporaryFile},
      {"backup.tmp", true, kTemporaryFile},
      {"x.temp", false, kTemporaryFile},
      {"line\nbreak.tmp", false, ""},
      {"a/./b/../.DS_Store", false, kDSStore},
      {"report.txt", false, ""},
      {"", false, ""},
      {"/", true, ""},
      {"bad\xffname.txt", false, kInvalidUTF8Name},
      {"bad\xff" "dir/b.txt", false, kInvalidUTF8Name},
      {"a/cut\xe2\x82", true, kInvalidUTF8Name},
      {"caf\xc3\xa9/\xef\xbf\xbd.txt", false, ""},  // é and U+FFFD itself are text
      // The first match wins: a folder rule before the name rules.
      {".Trashes/~$x.docx", false, kMacOSSystemDir},
  };
  for (const auto& c : cases) {
    auto [rule, matched] = MatchCloudDriveExclusion(c.path, c.dir);
    // The flag and the rule are checked separately, so a rule name returned with false is caught.
    // PrintToString keeps control characters and invalid bytes readable in the failure text.
    EXPECT_EQ(matched, !c.want.empty()) << testing::PrintToString(c.path);
    EXPECT_EQ(rule, c.want) << testing::PrintToString(c.path);
  }
}

TEST(IgnoreTest, BadPatternIsAnError) {
  EXPECT_FALSE(CheckPattern(R"((?i)^.*\.(tmp|temp)$)"));
  base::Error err = CheckPattern("(unclosed");
  ASSERT_TRUE(err);
  // Only the start of the message is compared, because the reason after it is RE2's own wording.
  EXPECT_NE(err.text().find("ignore: compile pattern \"(unclosed\""), std::string::npos) << err.text();
}

}  // namespace
}  // namespace orveldrive::ignore
