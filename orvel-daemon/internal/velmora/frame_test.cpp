#include "orvel-daemon/internal/velmora/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace orveldaemon::velmora {
namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(VelmoraFrameTest, GoldenEncodings) {
  Frame empty;
  const std::string kEmpty = Bytes({0x08, 0, 0x10, 0, 0x18, 0, 0x20, 0, 0x32, 0, 0x3A, 0, 0x4A, 0});
  EXPECT_EQ(Marshal(empty), kEmpty);
  EXPECT_EQ(MarshaledSize(empty), 14);

  Frame with_payload;
  with_payload.has_payload = true;
  EXPECT_EQ(Marshal(with_payload), Bytes({0x08, 0, 0x10, 0, 0x18, 0, 0x20, 0, 0x32, 0, 0x3A, 0, 0x42, 0, 0x4A, 0}));

  Frame neg;
  neg.service = -1;
  std::string want = Bytes({0x08, 0, 0x10, 0, 0x18});
  want += std::string(9, '\xFF') + "\x01";
  want += Bytes({0x20, 0, 0x32, 0, 0x3A, 0, 0x4A, 0});
  EXPECT_EQ(Marshal(neg), want);
  EXPECT_EQ(MarshaledSize(neg), static_cast<int64_t>(want.size()));

  Frame typed;
  typed.frame_type = 16;
  EXPECT_EQ(Marshal(typed), kEmpty + Bytes({0x60, 0x10}));

  // A daemon data frame with payload "abc".
  Frame data;
  const Envelope env = DaemonEnvelope();
  data.seq_id = 1;
  data.log_id = 300;
  data.service = env.service;
  data.method = env.method;
  data.payload_type = env.payload_type;
  data.payload_encoding = env.payload_encoding;
  data.has_payload = true;
  data.payload = "abc";
  std::string golden = Bytes({0x08, 0x01, 0x10, 0xAC, 0x02, 0x18, 0xAD, 0x8A, 0x80, 0x10, 0x20, 0x01, 0x32, 0x04}) + "none" +
                       Bytes({0x3A, 0x14}) + "application/protobuf" + Bytes({0x42, 0x03}) + "abc" + Bytes({0x4A, 0x00});
  EXPECT_EQ(Marshal(data), golden);
  EXPECT_EQ(MarshaledSize(data), static_cast<int64_t>(golden.size()));

  Frame back;
  ASSERT_FALSE(Unmarshal(golden, &back));
  EXPECT_EQ(back.seq_id, 1u);
  EXPECT_EQ(back.log_id, 300u);
  EXPECT_EQ(back.service, kVelmoraServiceID);
  EXPECT_EQ(back.payload_type, "application/protobuf");
  EXPECT_TRUE(back.has_payload);
  EXPECT_EQ(back.payload, "abc");
  EXPECT_EQ(back.payload.data(), golden.data() + golden.size() - 5);  // a view, not a copy
}

TEST(VelmoraFrameTest, EveryFieldRoundTrips) {
  Frame f;
  f.seq_id = ~uint64_t{0};
  f.log_id = 1ull << 62;
  f.service = -7;
  f.method = 2147483647;
  f.headers = {{"k", "v1"}, {"k", ""}, {"", "x"}};
  f.payload_encoding = "zstd";
  f.payload_type = "t";
  f.has_payload = true;
  f.payload = std::string_view("\0\1\2", 3);
  f.log_id_new = "log";
  f.server_timing = "st";
  f.msg_id = "m";
  f.frame_type = -3;
  const std::string enc = Marshal(f);
  EXPECT_EQ(static_cast<int64_t>(enc.size()), MarshaledSize(f));
  Frame g;
  ASSERT_FALSE(Unmarshal(enc, &g));
  EXPECT_EQ(g.seq_id, f.seq_id);
  EXPECT_EQ(g.log_id, f.log_id);
  EXPECT_EQ(g.service, f.service);
  EXPECT_EQ(g.method, f.method);
  EXPECT_EQ(g.headers, f.headers);
  EXPECT_EQ(g.payload, f.payload);
  EXPECT_EQ(g.log_id_new, "log");
  EXPECT_EQ(g.server_timing, "st");
  EXPECT_EQ(g.msg_id, "m");
  EXPECT_EQ(g.frame_type, -3);
  EXPECT_EQ(Marshal(g), enc);
}

TEST(VelmoraFrameTest, DecodeTable) {
  struct Case {
    const char* name;
    std::string in;
    std::string error;  // empty: decodes
  };
  const Case cases[] = {
      {"empty input", "", ""},
      {"varint cut short", Bytes({0x08, 0x80}), "pbbp2: truncated frame"},
      {"payload length beyond input", Bytes({0x42, 0x05, 'a', 'b', 'c', 'd'}), "pbbp2: truncated frame"},
      {"absurd length", Bytes({0x42, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), "pbbp2: truncated frame"},
      {"tag cut short", Bytes({0x80}), "pbbp2: truncated frame"},
      {"10th varint byte above 1", Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
       "pbbp2: truncated frame"},
      {"11 varint bytes", Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00}),
       "pbbp2: truncated frame"},
      {"field 99 wire type 5 skipped", Bytes({0x9D, 0x06, 1, 2, 3, 4, 0x08, 0x07}), ""},
      {"field 99 wire type 5 short", Bytes({0x9D, 0x06, 1, 2, 3}), "pbbp2: truncated frame"},
      {"field 99 wire type 3", Bytes({0x9B, 0x06}), "pbbp2: unsupported wire type 3"},
      {"field 0 wire type 7", Bytes({0x07}), "pbbp2: unsupported wire type 7"},
      {"fixed64 unknown short", Bytes({0x69, 1, 2, 3, 4, 5, 6, 7}), "pbbp2: truncated frame"},
      {"header with wire type 4 inside", Bytes({0x2A, 0x01, 0x0C}), "pbbp2: unsupported wire type 4"},
      {"header cut short", Bytes({0x2A, 0x02, 0x0A, 0x05}), "pbbp2: truncated frame"},
  };
  for (const Case& c : cases) {
    Frame f;
    base::Error err = Unmarshal(c.in, &f);
    EXPECT_EQ(err ? err.text() : "", c.error) << c.name;
    if (c.error == "pbbp2: truncated frame") {
      EXPECT_TRUE(base::Is(err, ErrTruncatedFrame)) << c.name;
    }
  }
}

TEST(VelmoraFrameTest, DecodeFieldRules) {
  Frame f;
  // Field 1 with wire type 2 is unknown; SeqID stays 0.
  ASSERT_FALSE(Unmarshal(Bytes({0x0A, 0x01, 0x05}), &f));
  EXPECT_EQ(f.seq_id, 0u);
  // The later single-valued field wins; headers accumulate in order.
  ASSERT_FALSE(Unmarshal(Bytes({0x32, 1, 'a', 0x32, 1, 'b', 0x2A, 3, 0x0A, 1, 'k', 0x2A, 6, 0x0A, 1, 'k', 0x12, 1, 'v'}), &f));
  EXPECT_EQ(f.payload_encoding, "b");
  ASSERT_EQ(f.headers.size(), 2u);
  EXPECT_EQ(f.headers[0], (Header{"k", ""}));
  EXPECT_EQ(f.headers[1], (Header{"k", "v"}));
  // Low 32 bits of a signed field; an unknown header field is ignored.
  ASSERT_FALSE(Unmarshal(Bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0x2A, 0x03, 0x1A, 0x01, 'z'}), &f));
  EXPECT_EQ(f.service, -1);
  EXPECT_EQ(f.headers[0], (Header{}));
  // Decoding resets earlier content.
  ASSERT_FALSE(Unmarshal("", &f));
  EXPECT_TRUE(f.headers.empty());
  EXPECT_FALSE(f.has_payload);
}

TEST(VelmoraFrameTest, MaxPayloadBytes) {
  const Envelope env = DaemonEnvelope();
  struct Case {
    int64_t limit;
    std::optional<int64_t> want;
  };
  const Case cases[] = {{1048576, 1048513}, {16777216, 16777152}, {61, 0}, {60, std::nullopt}, {0, std::nullopt}, {-5, std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(MaxPayloadBytes(env, c.limit), c.want) << c.limit;
  EXPECT_EQ(OutboundPayloadSize(env, 0), 61);
  EXPECT_EQ(OutboundPayloadSize(env, 200), 262);
  EXPECT_EQ(OutboundPayloadSize(env, -1), std::nullopt);
  EXPECT_EQ(OutboundPayloadSize(env, std::numeric_limits<int64_t>::max() - 10), std::nullopt);
}

// The send path's pieces are the bytes of Marshal, the payload uncopied.
TEST(VelmoraFrameTest, PiecesAroundThePayload) {
  const std::string payload = "fragment bytes";
  Frame plain;
  Frame data = plain;
  data.has_payload = true;
  data.payload = payload;
  Frame empty_payload = plain;
  empty_payload.has_payload = true;
  Frame full = data;
  full.seq_id = 1 << 20;
  full.headers = {{"k", "v"}, {"key", ""}};
  full.payload_encoding = "none";
  full.payload_type = "application/protobuf";
  full.log_id_new = "log";
  full.server_timing = "t";
  full.msg_id = "m";
  full.frame_type = -2;
  for (const Frame* f : {&plain, &data, &empty_payload, &full}) {
    auto pieces = MarshalFrame(*f, -1);
    ASSERT_TRUE(pieces) << pieces.error().text();
    EXPECT_EQ(pieces->head + std::string(pieces->payload) + pieces->tail, Marshal(*f));
    EXPECT_EQ(pieces->size(), static_cast<size_t>(MarshaledSize(*f)));
    EXPECT_EQ(pieces->payload.data(), f->payload.data());
  }
}

TEST(VelmoraFrameTest, FrameLimit) {
  const Envelope env = DaemonEnvelope();
  const std::string payload(1048513 + 8, 'p');
  Frame f;
  f.seq_id = ~uint64_t{0};
  f.log_id = ~uint64_t{0};
  f.service = env.service;
  f.method = env.method;
  f.payload_type = env.payload_type;
  f.payload_encoding = env.payload_encoding;
  f.has_payload = true;
  f.payload = std::string_view(payload).substr(0, 1048513);
  auto ok = MarshalFrame(f, 1048576);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->size(), 1048576u);

  f.payload = payload;
  auto refused = MarshalFrame(f, 1048576);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), fmt::format("velmora: outbound frame too large: {} > 1048576", MarshaledSize(f)));
  const auto* big = base::As<FrameTooLargeError>(refused.error());
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->limit(), 1048576);
  EXPECT_TRUE(MarshalFrame(f, -1));  // no limit
  EXPECT_TRUE(MarshalFrame(f, 0));   // 16 MiB
}

}  // namespace
}  // namespace orveldaemon::velmora
