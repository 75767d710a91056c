#include "orvel-drive/client/internal/syncpath/syncpath.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace orveldrive::syncpath {
namespace {

TEST(IsReservedTest, FirstSegmentOnlyAnyCase) {
  struct Case {
    std::string path;
    bool reserved;
  } cases[] = {
      {".orvel-drive", true},
      {".orvel-drive/tmp/x", true},
      {"/.Orvel-Drive/", true},
      {"//.ORVEL-DRIVE//a", true},
      {"docs/.orvel-drive", false},
      {"", false},
      {"/", false},
      {".orvel-drive2", false},
      {".orvel-driv", false},
      {"x/.orvel-drive/y", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsReserved(c.path), c.reserved) << c.path;
}

TEST(FoldRuneTest, SimpleFoldingOnly) {
  EXPECT_EQ(FoldRune('a'), U'A');
  EXPECT_EQ(FoldRune('A'), U'A');
  EXPECT_EQ(FoldRune('/'), U'/');
  EXPECT_EQ(FoldRune(0x212A), U'K');  // KELVIN SIGN
  EXPECT_EQ(FoldRune(0x017F), U'S');  // LONG S
  EXPECT_EQ(FoldRune(0x03C2), 0x03A3u);  // final sigma
  EXPECT_EQ(FoldRune(0x03C3), 0x03A3u);
  EXPECT_EQ(FoldRune(0x00DF), 0x00DFu);  // sharp s has only a full folding
  EXPECT_EQ(FoldRune(0x1E9E), 0x00DFu);  // capital sharp s folds simply to it
  EXPECT_EQ(FoldRune(0x0130), 0x0130u);  // I with dot: Turkic/full only
  EXPECT_EQ(FoldRune(0x4E2D), 0x4E2Du);  // no case
}

// Every ASCII byte folds as its rune does, alone and ahead of or after
// multi-byte text.
TEST(FoldUnicodeTest, AsciiFoldsAsItsRune) {
  for (int c = 0; c < 0x80; ++c) {
    const std::string one(1, static_cast<char>(c));
    const std::string want(1, static_cast<char>(FoldRune(static_cast<char32_t>(c))));
    EXPECT_EQ(FoldUnicode(one), want) << c;
    EXPECT_EQ(FoldUnicode(one + "\xC3\xAF" + one), want + "\xC3\x8F" + want) << c;
  }
  EXPECT_EQ(FoldUnicode("Volume 12 docs"), "VOLUME 12 DOCS");
  EXPECT_EQ(FoldUnicode(""), "");
}

TEST(FoldUnicodeTest, InvalidBytesBecomeReplacementCharacter) {
  EXPECT_EQ(FoldUnicode("a\xFF" "b"), "A\xEF\xBF\xBD" "B");
  EXPECT_EQ(FoldUnicode("\xFE"), FoldUnicode("\xFF"));
  EXPECT_EQ(FoldUnicode("na\xC3\xAFve"), "NA\xC3\x8FVE");  // ï -> Ï
}

// The generated table must agree with the Unicode data it came from: every
// code point maps to the smallest member of its simple-fold class.
TEST(FoldRuneTest, AgreesWithCaseFoldingData) {
  std::ifstream in("/usr/share/unicode/CaseFolding.txt");
  if (!in) GTEST_SKIP() << "unicode-data is not installed";
  std::map<char32_t, std::set<char32_t>> classes;
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string code, status, mapping;
    if (!std::getline(fields, code, ';') || !std::getline(fields, status, ';') || !std::getline(fields, mapping, ';'))
      continue;
    if (status.find('C') == std::string::npos && status.find('S') == std::string::npos) continue;
    char32_t cp = std::stoul(code, nullptr, 16);
    char32_t target = std::stoul(mapping, nullptr, 16);
    classes[target].insert(target);
    classes[target].insert(cp);
  }
  ASSERT_GT(classes.size(), 1000u);
  std::map<char32_t, char32_t> expected;
  for (const auto& [target, members] : classes) {
    for (char32_t m : members) expected[m] = *members.begin();
  }
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    auto it = expected.find(cp);
    char32_t want = it == expected.end() ? cp : it->second;
    ASSERT_EQ(FoldRune(cp), want) << std::hex << uint32_t(cp);
  }
}

}  // namespace
}  // namespace orveldrive::syncpath
