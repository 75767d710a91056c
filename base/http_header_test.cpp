/*
 * Checks the canonical spelling of names, and that a Header treats spellings differing only in
 * case as one entry.
 */
#include "base/http_header.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(CanonicalHeaderKey, Forms) {
  EXPECT_EQ(CanonicalHeaderKey("x-kelvo-env-fe"), "X-Kelvo-Env-Fe");
  EXPECT_EQ(CanonicalHeaderKey("X-USE-PPE"), "X-Use-Ppe");
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  // '%' is a token character, so the name is still folded, and the b after "%20" is not at the
  // start of a word.
  EXPECT_EQ(CanonicalHeaderKey("x-zorb-meta-a%20b"), "X-Zorb-Meta-A%20b");
  // A space is not a token character, so nothing is folded.
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
  EXPECT_EQ(CanonicalHeaderKey(""), "");
}

TEST(Header, NamesFoldToOneEntry) {
  Header h;
  h.Add("x-zorb-date", "1");
  h.Add("X-ZORB-DATE", "2");
  EXPECT_EQ(h.Values("X-Zorb-Date"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(h.Get("x-zorb-date"), "1");
  h.Set("x-Zorb-date", "3");
  EXPECT_EQ(h.Values("X-Zorb-Date"), (std::vector<std::string>{"3"}));
  EXPECT_TRUE(h.Has("X-ZORB-DATE"));
  h.Del("x-zorb-date");
  EXPECT_FALSE(h.Has("X-Zorb-Date"));
  EXPECT_EQ(h.Get("X-Zorb-Date"), "");
  EXPECT_TRUE(h.empty());
}

}  // namespace
}  // namespace base
