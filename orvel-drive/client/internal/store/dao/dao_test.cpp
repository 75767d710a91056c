#include "orvel-drive/client/internal/store/dao/dao.h"

#include <gtest/gtest.h>

#include "orvel-drive/client/internal/store/dao/dao_test_util.h"

namespace orveldrive::dao {
namespace {

using testing::QueryInt;

class EscapeLikeTest : public testing::LedgerTest {};

// The escaped text followed by "%" matches exactly the values that start
// with it, in the ledger's own LIKE.
TEST_F(EscapeLikeTest, MatchesLiterallyAsAPrefix) {
  EXPECT_EQ(EscapeLike("a\\b%c_d"), "a\\\\b\\%c\\_d");
  EXPECT_EQ(EscapeLike(""), "");
  struct Case {
    std::string prefix, value;
    bool match;
  };
  const std::vector<Case> cases = {
      {"/d/50%_off/", "/d/50%_off/f", true},  {"/d/50%_off/", "/d/50abXoff/f", false},
      {"/d/a_b/", "/d/aXb/f", false},         {"C:\\x\\", "C:\\x\\f", true},
      {"C:\\x\\", "C:\\xy", false},           {"/d/", "/d/", true},
  };
  auto pool = sql();
  for (const Case& c : cases) {
    EXPECT_EQ(QueryInt(pool, "SELECT ?1 LIKE ?2 || '%' ESCAPE '\\'", {c.value, EscapeLike(c.prefix)}), c.match)
        << c.prefix << " / " << c.value;
  }
}

}  // namespace
}  // namespace orveldrive::dao
