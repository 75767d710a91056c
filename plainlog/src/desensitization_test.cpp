/*
 * Checks the masking byte for byte, mostly through one table of inputs and the exact texts
 * expected back. Each row runs through Masked, which works on a copy, so the input stays at hand
 * for comparison. Expected texts are built with Stars, so a row states how many bytes are
 * overwritten and which ones stay. A second test calls the exported C function and shows that the
 * length argument, not the string's end, bounds what is looked at.
 */
#include "plainlog/src/desensitization.h"

#include <gtest/gtest.h>

#include <string>

#include "plainlog/src/plainlog.h"

namespace plainlog::desensitization {
namespace {

// Takes the string by value: the masking overwrites the buffer it is given, and here that is this
// copy, so the table's input is left as it was.
std::string Masked(std::string s) {
  RemoveSensitiveLog(reinterpret_cast<std::uint8_t*>(s.data()), s.size());
  return s;
}

std::string Stars(std::size_t n) { return std::string(n, '*'); }

// 26 letters and 10 digits make 36 bytes, the length between markers at which the first 4 and the
// last 6 bytes stay: 4 + 26 + 6. Rows with 35 and 37 bytes stand on either side of it.
const std::string kAlnum36 = "abcdefghijklmnopqrstuvwxyz0123456789";
// 37 bytes with its final dot; one row cuts it to 36 to show the text without the dot being left
// alone.
const std::string kJwt = "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.";
// The interleaved shape: upper case at 0, type letters at 4, 9, 14, region
// letters at 19, 24, alphanumerics elsewhere.
const std::string kInterleaved = "A111d1111o1111c1111c1111n11";

// A plain document token is 3 type letters, 2 region letters and 22 alphanumerics, 27 bytes; an
// object token is 4 + 14 masked + 6 kept, 24 bytes. Rows one byte short of these must come back
// unchanged. In the nested row the span runs from the first start to the last end, inner markers
// included: 2 + 8 + 2 + 6 + 2 = 20 stars.
TEST(DesensitizationTest, Table) {
  struct Case {
    const char* what;
    std::string in, want;
  } cases[] = {
      // Marked spans.
      {"any start pairs with any end", "U7CK1RF-hello-KDlE6", "U7CK1RF-" + Stars(5) + "-KDlE6"},
      {"36 bytes between keep 4 and 6", "x XN0YXJ0-" + kAlnum36 + "-WVuZA y",
       "x XN0YXJ0-abcd" + Stars(26) + "456789-WVuZA y"},
      {"35 bytes between are all masked", "XN0YXJ0-" + kAlnum36.substr(1) + "-WVuZA",
       "XN0YXJ0-" + Stars(35) + "-WVuZA"},
      {"37 bytes between are all masked", "XN0YXJ0-" + kAlnum36 + "Z-WVuZA", "XN0YXJ0-" + Stars(37) + "-WVuZA"},
      {"nested markers make one span", "XN0YXJ0-aaXuWTfDp-bb-NN5W4cc-WVuZA", "XN0YXJ0-" + Stars(20) + "-WVuZA"},
      {"end then start merges", "XN0YXJ0-ab-WVuZAXN0YXJ0-cd-WVuZA", "XN0YXJ0-" + Stars(18) + "-WVuZA"},
      {"two separate spans", "XN0YXJ0-ab-WVuZA and XuWTfDp-cd-NN5W4",
       "XN0YXJ0-**-WVuZA and XuWTfDp-**-NN5W4"},
      {"nothing between", "XN0YXJ0--WVuZA", "XN0YXJ0--WVuZA"},
      {"shared dash", "XN0YXJ0-WVuZA", "XN0YXJ0-WVuZA"},
      {"end before start, start unclosed", "-WVuZA abc XN0YXJ0-def", "-WVuZA abc XN0YXJ0-def"},
      // Document tokens.
      {"document token", "id=doccnAbCdEfGhIjKlMnOpQrStUv end", "id=doccn" + Stars(22) + " end"},
      {"upper-case type", "DOCcn1234567890123456789012", "DOCcn1234567890123456789012"},
      {"unknown type", "xyzcn1234567890123456789012", "xyzcn1234567890123456789012"},
      {"upper-case region", "docCN1234567890123456789012", "docCN1234567890123456789012"},
      {"21 alphanumerics", "doccn123456789012345678901 ", "doccn123456789012345678901 "},
      {"23rd alphanumeric stays", "shtjp12345678901234567890123", "shtjp" + Stars(22) + "3"},
      {"non-ASCII byte breaks a token", "doccn123456789012345678901\xc3\xa9",
       "doccn123456789012345678901\xc3\xa9"},
      {"26 bytes are too short", "doccn123456789012345678901", "doccn123456789012345678901"},
      // Interleaved document tokens.
      {"interleaved token", kInterleaved, "A111d" + Stars(22)},
      {"interleaved, lower case first", "a111d1111o1111c1111c1111n11", "a111d1111o1111c1111c1111n11"},
      {"interleaved, wrong region letter", "A111d1111o1111c1111c1111z11", "A111d1111o1111c1111c1111z11"},
      {"interleaved after a break", "A1-1" + kInterleaved, "A1-1A111d" + Stars(22)},
      // Object tokens.
      {"object token", "obcnabcdefghij0123456789", "obcn" + Stars(14) + "456789"},
      {"object token obus in text", "key=obusabcdefghij0123456789!", "key=obus" + Stars(14) + "456789!"},
      {"upper case in object token", "obcnabcdefghiJ0123456789", "obcnabcdefghiJ0123456789"},
      {"23 bytes are too short", "obcnabcdefghij012345678", "obcnabcdefghij012345678"},
      // Home directories.
      {"user name", "/Users/alice/Documents/x", "/Users/*****/Documents/x"},
      {"backslashes", "C:\\Users\\bob\\AppData", "C:\\Users\\***\\AppData"},
      {"repeated separators", "//Users//bob//x", "//Users//***//x"},
      {"two paths", "/Users/ann/a and /Users/bo/b", "/Users/***/a and /Users/**/b"},
      {"path ends with the name", "/Users/alice", "/Users/alice"},
      {"lower-case users", "/users/alice/x", "/users/alice/x"},
      {"Users at the start", "Users/alice/x", "Users/alice/x"},
      {"Usersx", "/Usersx/alice/x", "/Usersx/alice/x"},
      // JSON Web Tokens.
      {"jwt payload and signature", "auth " + kJwt + "eyJzdWIiOiIxIn0.sig-_x rest",
       "auth " + kJwt + Stars(22) + " rest"},
      {"jwt to the end", kJwt + "abc", kJwt + "***"},
      {"jwt header alone", kJwt, kJwt},
      {"36 bytes skip jwt", kJwt.substr(0, 36), kJwt.substr(0, 36)},
      // Passes see each other's masks.
      {"span hides a token", "XN0YXJ0-doccnAbCdEfGhIjKlMnOpQrStUv-WVuZA", "XN0YXJ0-" + Stars(27) + "-WVuZA"},
      {"plain text", "nothing to see here", "nothing to see here"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    std::string got = Masked(c.in);
    // EXPECT does not end the test, so the remaining rows still run and each failure names its
    // row.
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(got.size(), c.in.size()) << c.what;
  }
}

TEST(DesensitizationTest, CInterfaceMasksInPlaceAndKeepsTheLength) {
  std::string s = "XuWTfDp-secret-NN5W4 tail";
  tavi_plainlog_desensitize_str(reinterpret_cast<std::uint8_t*>(s.data()), s.size());
  EXPECT_EQ(s, "XuWTfDp-******-NN5W4 tail");
  // Only the given length is looked at.
  std::string t = "/Users/alice/x";
  tavi_plainlog_desensitize_str(reinterpret_cast<std::uint8_t*>(t.data()), 0);
  // Eleven bytes stop inside the name, before the separator that would close it, so nothing may be
  // masked; reading on to the slash at index 12 would turn the name into stars.
  tavi_plainlog_desensitize_str(reinterpret_cast<std::uint8_t*>(t.data()), 11);  // "/Users/alic"
  EXPECT_EQ(t, "/Users/alice/x");
  // With length zero the pointer may be null, as there is nothing to read through it.
  tavi_plainlog_desensitize_str(nullptr, 0);
}

}  // namespace
}  // namespace plainlog::desensitization
