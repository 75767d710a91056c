/*
 * Pins the fragment codec to exact bytes and exact error texts. One small fragment and its
 * hand-written encoding serve as the base, and the tests cut, extend or patch that string at fixed
 * offsets to reach single branches of the decoder. A change to the layout therefore breaks the
 * offsets as well as the golden comparison. Decoded fragments hold views, so inputs whose
 * fragments are read later are kept in named strings.
 */
#include "orvel-daemon/internal/messagechannel/fragment.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "orvel-daemon/internal/messagechannel/errors.h"

namespace orveldaemon::messagechannel {
namespace {

// Takes ints so that values above 0x7F need no cast at the call; push_back also keeps zero bytes,
// at which a C string would end.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Each varint field in it is below 128 and so takes one byte, which keeps the golden offsets
// simple.
Fragment AbcFragment() {
  Fragment f;
  for (size_t i = 0; i < f.message_id.size(); ++i) f.message_id[i] = static_cast<uint8_t>(0xA0 + i);
  f.index = 0;
  f.count = 1;
  f.total_bytes = 3;
  f.sha256 = base::Sha256("abc");
  f.data = "abc";
  f.encoding = 0;
  f.message_bytes = 3;
  return f;
}

// Fields start at these offsets, which later tests rely on: message_id 0, index 18, count 20,
// total_bytes 22, sha256 24, data 58, encoding 63, message_bytes 65.
std::string AbcGolden() {
  const Fragment f = AbcFragment();
  std::string s = Bytes({0x0A, 0x10});
  s.append(reinterpret_cast<const char*>(f.message_id.data()), 16);
  s += Bytes({0x10, 0x00, 0x18, 0x01, 0x20, 0x03, 0x2A, 0x20});
  s.append(reinterpret_cast<const char*>(f.sha256.data()), 32);
  s += Bytes({0x32, 0x03, 0x61, 0x62, 0x63, 0x38, 0x00, 0x40, 0x03});
  return s;
}

TEST(FragmentTest, GoldenEncodings) {
  const Fragment f = AbcFragment();
  const std::string golden = AbcGolden();
  ASSERT_EQ(golden.size(), 67u);
  EXPECT_EQ(EncodeFragment(f), golden);
  EXPECT_EQ(FragmentExactEncodedSize(f), 67);

  Fragment routed = f;
  routed.return_kind = 1;
  routed.return_key = "42";
  routed.has_return_kind = routed.has_return_key = true;
  EXPECT_EQ(EncodeFragment(routed), golden + Bytes({0x48, 0x01, 0x52, 0x02, 0x34, 0x32}));
  EXPECT_EQ(FragmentExactEncodedSize(routed), 73);
  EXPECT_EQ(ReturnFieldsSize(1, 2), 6);

  // One flag alone still writes both fields; a negative enum takes 10 bytes.
  Fragment half = f;
  half.has_return_kind = true;
  half.return_kind = -1;
  const std::string enc = EncodeFragment(half);
  EXPECT_EQ(static_cast<int64_t>(enc.size()), FragmentExactEncodedSize(half));
  // After the 67 golden bytes come tag 0x48, -1 as nine 0xFF and a 0x01, then tag 0x52 with length
  // 0 for the key that was not set.
  EXPECT_EQ(enc.substr(67), Bytes({0x48}) + std::string(9, '\xFF') + Bytes({0x01, 0x52, 0x00}));
}

TEST(FragmentTest, DecodeKeepsViewsAndFlags) {
  const std::string golden = AbcGolden();
  auto d = DecodeFragment(golden);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->message_id, AbcFragment().message_id);
  EXPECT_EQ(d->sha256, base::Sha256("abc"));
  EXPECT_EQ(d->data, "abc");
  // The data field starts at 58, and its tag and length take two bytes. Equal pointers prove that
  // nothing was copied.
  EXPECT_EQ(d->data.data(), golden.data() + 60);
  EXPECT_FALSE(d->has_return_kind);
  EXPECT_FALSE(d->has_return_key);
  EXPECT_FALSE(ValidateReturnFields(*d));

  const std::string only_kind_in = golden + Bytes({0x48, 0x01});
  // The decoder accepts a lone return field; it is ValidateReturnFields that refuses it.
  auto only_kind = DecodeFragment(only_kind_in);
  ASSERT_TRUE(only_kind);
  EXPECT_TRUE(only_kind->has_return_kind);
  EXPECT_EQ(ValidateReturnFields(*only_kind).text(), "FRAGMENT_INVALID: return_kind and return_key must be present as a pair");

  const std::string routed_in = golden + Bytes({0x48, 0x01, 0x52, 0x02, 0x34, 0x32});
  auto routed = DecodeFragment(routed_in);  // views into routed_in
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->return_key, "42");
  EXPECT_FALSE(ValidateReturnFields(*routed));

  // Out of order in, canonical order out; unknown fields dropped.
  const std::string tail = golden.substr(63);  // 38 00 40 03
  // Field 11 comes as a varint, as bytes, as a group holding a varint field 1, and as a varint
  // again. The field 1 inside the group must not be taken for message_id, nor the repeats for
  // duplicates.
  const std::string shuffled = tail + Bytes({0x58, 0x07, 0x5A, 0x01, 'u', 0x5B, 0x08, 0x01, 0x5C, 0x58, 0x01}) + golden.substr(0, 63);
  auto s = DecodeFragment(shuffled);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(EncodeFragment(*s), golden);
}

TEST(FragmentTest, DecodeErrorTable) {
  const std::string g = AbcGolden();
  std::string short_id = g;
  // Tag, length and id fill the first 18 bytes. The new length of 15 agrees with the bytes that
  // follow, so it is the fixed-length check that fails and not a cut input.
  short_id.replace(0, 18, Bytes({0x0A, 0x0F}) + std::string(15, 'i'));
  struct Case {
    const char* name;
    std::string in;
    std::string error;
  };
  // A fault ends decoding at once, so a two-byte input reports its own fault and not the missing
  // fields. Two of the varints lie one past their bounds: 0x10 << 28 is 4294967296 and 0x08 << 28
  // is 2147483648. In the wrong end group, 0x64 is 100, which is field 12 with wire type 4.
  const Case cases[] = {
      {"empty", "", "FRAGMENT_INVALID: fragment missing required fields (present bitmask 0b00000000)"},
      {"no message_bytes", g.substr(0, 65), "FRAGMENT_INVALID: fragment missing required fields (present bitmask 0b01111111)"},
      {"duplicate data", g + Bytes({0x32, 0x03, 'a', 'b', 'c'}), "FRAGMENT_INVALID: duplicate field 6"},
      {"short id", short_id, "FRAGMENT_INVALID: message_id length 15, want 16"},
      {"id as varint", Bytes({0x08, 0x01}), "FRAGMENT_INVALID: message_id has wire type 0, want bytes"},
      {"index above uint32", Bytes({0x10, 0x80, 0x80, 0x80, 0x80, 0x10}), "FRAGMENT_INVALID: index value 4294967296 exceeds uint32"},
      {"count as bytes", Bytes({0x1A, 0x00}), "FRAGMENT_INVALID: count has wire type 2, want varint"},
      {"total cut", Bytes({0x20, 0x80}), "FRAGMENT_INVALID: consume total_bytes: messagechannel: unexpected end of fragment"},
      {"data too long", Bytes({0x32, 0x05, 'a'}), "FRAGMENT_INVALID: consume data: messagechannel: unexpected end of fragment"},
      {"encoding above int32", Bytes({0x38, 0x80, 0x80, 0x80, 0x80, 0x08}),
       "FRAGMENT_INVALID: message_encoding value 2147483648 exceeds int32"},
      {"kind above int32", Bytes({0x48, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), "FRAGMENT_INVALID: return_kind value 4294967295 exceeds int32"},
      {"key as varint", Bytes({0x50, 0x01}), "FRAGMENT_INVALID: return_key has wire type 0, want bytes"},
      {"tag cut", Bytes({0x80}), "FRAGMENT_INVALID: consume tag: messagechannel: unexpected end of fragment"},
      {"field 0", Bytes({0x00}), "FRAGMENT_INVALID: consume tag: messagechannel: invalid field number"},
      {"varint overflow", Bytes({0x40, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}),
       "FRAGMENT_INVALID: consume message_bytes: messagechannel: varint overflows 64 bits"},
      {"unknown truncated", Bytes({0x5A, 0x05}), "FRAGMENT_INVALID: skip unknown field 11: messagechannel: unexpected end of fragment"},
      {"unknown reserved", Bytes({0x5E}), "FRAGMENT_INVALID: skip unknown field 11: messagechannel: reserved wire type"},
      {"unmatched end group", Bytes({0x5C}), "FRAGMENT_INVALID: skip unknown field 11: messagechannel: unmatched end-group marker"},
      {"wrong end group", Bytes({0x5B, 0x64}), "FRAGMENT_INVALID: skip unknown field 11: messagechannel: unmatched end-group marker"},
      {"open group", Bytes({0x5B}), "FRAGMENT_INVALID: skip unknown field 11: messagechannel: unexpected end of fragment"},
  };
  for (const Case& c : cases) {
    auto r = DecodeFragment(c.in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    EXPECT_TRUE(HasCode(r.error(), kFragmentInvalid)) << c.name;
  }
  // Accepted here, judged by the receiver.
  std::string enc7 = g;
  // Offset 64 is the value of encoding, after its tag 0x38 at 63.
  enc7[64] = 0x07;
  auto seven = DecodeFragment(enc7);
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->encoding, 7);
  std::string empty_data = g;
  // The five bytes of the data field become a tag and a length of 0. Presence counts, not content;
  // total_bytes still says 3, and the decoder does not compare the two.
  empty_data.replace(58, 5, Bytes({0x32, 0x00}));
  EXPECT_TRUE(DecodeFragment(empty_data));
}

TEST(FragmentTest, DeepGroupsAreSkippedToTheLimit) {
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += Bytes({0x5B});
    for (int i = 0; i < depth; ++i) s += Bytes({0x5C});
    return s;
  };
  // The fragment behind the groups shows that skipping stops right after the last end marker.
  const std::string ok_in = nested(10000) + AbcGolden();
  auto ok = DecodeFragment(ok_in);
  EXPECT_TRUE(ok) << ok.error().text();
  // The 10001st start marker fails before an end marker is read.
  auto deep = DecodeFragment(nested(10001));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "FRAGMENT_INVALID: skip unknown field 11: messagechannel: groups nested too deeply");
}

TEST(FragmentTest, EnumNames) {
  EXPECT_EQ(MessageEncodingName(1), "MESSAGE_ENCODING_ZSTD");
  EXPECT_EQ(MessageEncodingName(2), std::nullopt);
  EXPECT_EQ(MessageEncodingFromName("MESSAGE_ENCODING_IDENTITY"), MessageEncoding::kIdentity);
  EXPECT_EQ(ReturnKindName(0), "RETURN_KIND_UNSPECIFIED");
  EXPECT_EQ(ReturnKindFromName("RETURN_KIND_STREAM_RETURN"), ReturnKind::kStreamReturn);
  // Names match only in full, prefix included.
  EXPECT_EQ(ReturnKindFromName("STREAM_RETURN"), std::nullopt);
}

}  // namespace
}  // namespace orveldaemon::messagechannel
