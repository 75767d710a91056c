#include "orvel-daemon/internal/windows/ordinal/ordinal.h"

#include <gtest/gtest.h>

namespace orveldaemon::ordinal {
namespace {

TEST(DaemonOrdinalTest, CompareFoldTable) {
  struct Case {
    std::string_view left, right;
    int want;
  };
  const Case cases[] = {
      {"path", "PATH", 0},
      {"a", "B", -1},
      {"B", "a", 1},
      {"abc", "ABCD", -1},
      {"", "", 0},
      {"", "a", -1},
      {"stra\xc3\x9f" "e", "STRA\xc3\x9f" "E", 0},       // ß has no simple upper case
      {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89", 0},     // é / É
      {"\xd1\x8f", "\xd0\xaf", 0},                       // Cyrillic я / Я
      {"\xf0\x9f\x98\x80", "\xef\xbf\xbd", -1},          // U+1F600 (D83D DE00) below U+FFFD
      {"\xff", "\xef\xbf\xbd", 0},                       // invalid byte counts as U+FFFD
      {"\xef\xbf\xbd", "\xf0\x9f\x98\x80", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.left) + " vs " + std::string(c.right));
    EXPECT_EQ(CompareFold(c.left, c.right), c.want);
    EXPECT_EQ(EqualFold(c.left, c.right), c.want == 0);
  }
}

}  // namespace
}  // namespace orveldaemon::ordinal
