/*
 * Checks the helpers against published digests and CRC values, a slow bit-by-bit CRC, hand-written
 * base64 pairs and malformed input. The CRC test picks lengths and cut points that reach both the
 * table code and, where the processor has it, the folding code, and compares split updates with a
 * single pass. The last test draws real random ids, so it checks their shape and distinctness, not
 * their values.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace base {
namespace {

TEST(CryptoTest, Sha256AndHmacKnownAnswers) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Hasher h;
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(HexEncode(h.Finish()), Sha256Hex("abc"));
  // RFC 4231 test case 2.
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(CryptoTest, Crc64IsCrc64XzWhateverTheSplit) {
  EXPECT_EQ(base::Crc64Of("123456789"), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(base::Crc64Of(""), 0u);
  // Every split of a text longer than one 8-byte step gives one value.
  std::string text;
  for (int i = 0; i < 1000; ++i) text.push_back(char(i * 131 + 7));
  uint64_t whole = base::Crc64Of(text);
  for (size_t cut : {size_t(1), size_t(7), size_t(8), size_t(9), size_t(500), size_t(999)}) {
    base::Crc64 c;
    c.Update(std::string_view(text).substr(0, cut));
    c.Update(std::string_view(text).substr(cut));
    EXPECT_EQ(c.value(), whole) << cut;
  }
  // Long inputs (folded with carry-less multiplication where the processor
  // has it) against a bit-at-a-time CRC, at every alignment of the tail.
  auto bitwise = [](std::string_view s) {
    // Starting from all ones and returning the complement mirrors the inversion in Crc64::Update.
    uint64_t r = ~uint64_t(0);
    for (unsigned char ch : s) {
      r ^= ch;
      for (int i = 0; i < 8; ++i) r = (r & 1) ? (r >> 1) ^ 0xC96C5795D7870F42ULL : r >> 1;
    }
    return ~r;
  };
  std::string big;
  uint64_t seed = 88172645463325252ULL;
  for (int i = 0; i < 5000; ++i) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    big.push_back(char(seed));
  }
  // From start 0, 256 is exactly four blocks, 319 leaves the longest tail of 63 bytes and 320
  // leaves none. Start 3 shifts the load address and cuts 256 to 253 bytes, which stays below the
  // folding threshold.
  for (size_t len : {size_t(256), size_t(319), size_t(320), size_t(1000), size_t(4999), size_t(5000)}) {
    for (size_t start : {size_t(0), size_t(3)}) {
      std::string_view piece = std::string_view(big).substr(start, len - start);
      EXPECT_EQ(base::Crc64Of(piece), bitwise(piece)) << len << " from " << start;
    }
  }
  base::Crc64 split;
  // Both parts are long enough to fold and leave tails: 777 is 768 + 9, and the other 4223 bytes
  // are 4160 + 63.
  split.Update(std::string_view(big).substr(0, 777));
  split.Update(std::string_view(big).substr(777));
  EXPECT_EQ(split.value(), bitwise(big));

  base::Crc64 c;
  for (char ch : std::string("123456789")) c.Update(std::string_view(&ch, 1));
  EXPECT_EQ(c.value(), 0x995DC9BBDF1939FAULL);
  c.Reset();
  EXPECT_EQ(c.value(), 0u);
}

TEST(CryptoTest, Base64Forms) {
  // The last pair encodes to indexes 62, 63 and 60, so it covers the two characters in which the
  // alphabets differ.
  struct Case {
    std::string raw, std, url_nopad;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.std);
    EXPECT_EQ(Base64URLEncode(c.raw), c.url_nopad);
    EXPECT_EQ(*Base64Decode(c.std), c.raw);
    EXPECT_EQ(*Base64URLDecode(c.url_nopad), c.raw);
  }
  EXPECT_EQ(Base64URLEncode("\xfb\xff", true), "-_8=");
  EXPECT_FALSE(Base64Decode("Zg=").ok());
  EXPECT_FALSE(Base64Decode("Z$==").ok());
  EXPECT_FALSE(Base64URLDecode("Z").ok());
  EXPECT_FALSE(Base64Decode("Zh==").ok()) << "non-canonical trailing bits";
}

TEST(CryptoTest, RandomIdsAndUUIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = *RandomHex(8);
    ASSERT_EQ(id.size(), 16u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  std::string u = *NewUUIDv4();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[8], '-');
  // Index 14 opens the third group and holds the version digit; index 19 opens the fourth and
  // holds the variant bits.
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  EXPECT_EQ(*HexDecode("00ff10"), std::string("\x00\xff\x10", 3));
  // The length is even, so this reaches the digit check, not the length check.
  EXPECT_FALSE(HexDecode("0g").ok());
}

}  // namespace
}  // namespace base
