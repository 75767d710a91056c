/*
 * Drives the codec through its public calls and checks the outcome against the zstd library, used
 * directly, and against the zstd command-line tool. Frames come from three sources: the codec
 * itself, a one-shot library helper, and blocks assembled by hand for the structural cases.
 * Expected errors are compared as whole texts, so a reworded message or a changed order of checks
 * shows up here. Tests on the shared fixture must have given back their reservations by the time
 * they end, because its teardown compares both limiters with an idle load.
 */
#include "orvel-daemon/internal/messagechannel/codec.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "orvel-daemon/internal/messagechannel/errors.h"
#include "orvel-daemon/internal/messagechannel/test_util.h"
#include "testing/zstd_cli/zstd_cli.h"

namespace orveldaemon::messagechannel {
namespace {

using testutil::JsonText;
using testutil::RandomBytes;

// The defaults admit two decodes of the full 16 MiB at once, since 2 x 16 MiB is exactly the 32
// MiB byte budget. A refused configuration records a test failure and yields null, so a caller
// that goes on would dereference null.
std::shared_ptr<CompressionCodec> MakeCodec(int64_t max_message = 16 << 20, int64_t encodes = 2, int64_t decodes = 2,
                                            uint64_t decoded = 32 << 20) {
  auto c = NewCompressionCodec({max_message, encodes, decodes, decoded});
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().text());
  return c.ok() ? *c : nullptr;
}

// Makes a frame without going through the codec, so decode tests don't depend on what Encode
// chooses. The buffer starts at the library's worst-case bound and is cut to the size actually
// written.
std::string Compress(std::string_view raw, bool checksum = false) {
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  size_t n = ZSTD_compress2(c, out.data(), out.size(), raw.data(), raw.size());
  ZSTD_freeCCtx(c);
  out.resize(n);
  return out;
}

// Each test gets a fresh codec. Locals of the test body are destroyed before TearDown runs, so a
// message still in scope at the end gives its reservation back in time. Codecs a test makes for
// itself aren't covered and need their own load checks.
class CodecTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(codec_->EncodeLoad(), LimiterLoad{});
    EXPECT_EQ(codec_->DecodeLoad(), LimiterLoad{});
  }
  std::shared_ptr<CompressionCodec> codec_ = MakeCodec();
  base::Context ctx_ = base::Context::Background();
};

TEST(CodecConfigTest, RefusesSettingsOutOfRange) {
  struct Case {
    CompressionConfig cfg;
    const char* err;
  };
  // Each row breaks one setting and leaves the others valid, so the text names the setting at
  // fault. The 512 row passes the codec's own range checks and fails in the library, whose
  // smallest window is 1,024 bytes.
  const Case cases[] = {
      {{0, 1, 1, 100}, "CONFIG_INVALID: compression MaxMessageBytes must be positive, got 0"},
      {{4096, 0, 1, 4096}, "CONFIG_INVALID: compression MaxConcurrentEncodes must be positive, got 0"},
      {{4096, 9, 1, 4096}, "CONFIG_INVALID: compression MaxConcurrentEncodes 9 exceeds hard limit 8"},
      {{4096, 1, -1, 4096}, "CONFIG_INVALID: compression MaxConcurrentDecodes must be positive, got -1"},
      {{4096, 1, 9, 4096}, "CONFIG_INVALID: compression MaxConcurrentDecodes 9 exceeds hard limit 8"},
      {{4096, 1, 1, 4095}, "CONFIG_INVALID: compression MaxDecodedBytes 4095 is below MaxMessageBytes 4096"},
      {{512, 1, 1, 512}, "CONFIG_INVALID: construct ZSTD decoder: Parameter is out of bound"},
  };
  for (const Case& c : cases) {
    auto got = NewCompressionCodec(c.cfg);
    ASSERT_FALSE(got.ok()) << c.err;
    EXPECT_EQ(got.error().text(), c.err);
  }
  // The limits are inclusive: 8 jobs each way, a decoded budget equal to the message maximum, and
  // the smallest window the library takes.
  EXPECT_TRUE(NewCompressionCodec({1024, 8, 8, 1024}).ok());
}

// Every frame is one frame of at most a 4 MiB window that holds its
// content size. From 2 MiB on, helper threads compress while the frame is
// hashed, and the digest comes with it.
TEST_F(CodecTest, CompressesOnlyWhatPays) {
  struct Case {
    std::string raw;
    MessageEncoding want;
  };
  const std::string zeros4096(4096, 'a');
  // Rows of (2 << 20) - 1 and 2 << 20 bytes sit on either side of the switch to helper threads.
  // The row with 1 MiB of random bytes in front starts with data that doesn't shrink, yet pays
  // overall: of 4 MiB the frame may take at most 3.5 MiB.
  const Case cases[] = {
      {std::string(4095, 'a'), MessageEncoding::kIdentity},  // below the threshold
      {zeros4096, MessageEncoding::kZstd},
      {RandomBytes(65536), MessageEncoding::kIdentity},  // saves less than an eighth
      // 4,096 bytes go compressed only when the frame is at most 3,584 bytes.
      {RandomBytes(3500) + std::string(596, 'x'), MessageEncoding::kZstd},
      {RandomBytes(3700) + std::string(396, 'x'), MessageEncoding::kIdentity},
      {JsonText(1 << 20), MessageEncoding::kZstd},
      {JsonText((2 << 20) - 1), MessageEncoding::kZstd},
      {JsonText(2 << 20), MessageEncoding::kZstd},
      {RandomBytes(4 << 20), MessageEncoding::kIdentity},
      {RandomBytes(1 << 20) + JsonText(3 << 20), MessageEncoding::kZstd},
      {JsonText(16 << 20), MessageEncoding::kZstd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.size());
    EncodedMessage e = codec_->Encode(ctx_, c.raw);
    EXPECT_EQ(e.encoding, c.want);
    if (c.want == MessageEncoding::kIdentity) {
      EXPECT_EQ(e.data.data(), c.raw.data());  // the caller's bytes, not a copy
      EXPECT_FALSE(e.reservation.held());
      EXPECT_FALSE(e.sha256);
      // Checked while the result is still alive: an IDENTITY message must hold no room even before
      // it is destroyed.
      EXPECT_EQ(codec_->EncodeLoad(), LimiterLoad{});
      continue;
    }
    // The eighth is rounded up. For 4,096 bytes it is 4103 / 8 = 512, leaving 3,584; for 4,097 it
    // is 4104 / 8 = 513, leaving 3,584 again.
    EXPECT_LE(e.data.size(), c.raw.size() - (c.raw.size() + 7) / 8);
    // The reservation counts the worst-case bound, not the size of the finished frame, and lasts
    // as long as the message holds it.
    EXPECT_EQ(codec_->EncodeLoad(), (LimiterLoad{1, ZSTD_compressBound(c.raw.size())}));
    if (c.raw.size() >= (2 << 20)) {
      EXPECT_TRUE(e.sha256);
    }
    // Below 2 MiB a digest is optional, but one that is present must match the frame.
    if (e.sha256) {
      EXPECT_EQ(*e.sha256, base::Sha256(e.data));
    }
    EXPECT_FALSE(ValidateSingleZSTDFrame(e.data));
    ZSTD_frameHeader h{};
    // Zero means the header was parsed in full; a positive result would ask for more input and
    // leave the fields unusable.
    ASSERT_EQ(ZSTD_getFrameHeader(&h, e.data.data(), e.data.size()), 0u);
    EXPECT_LE(h.windowSize, 4u << 20);
    EXPECT_EQ(h.frameContentSize, c.raw.size());
    auto d = codec_->Decode(ctx_, e.data, c.raw.size());
    ASSERT_TRUE(d.ok()) << d.error().text();
    EXPECT_TRUE(d->bytes() == c.raw);
    e.reservation.Release();
    // A second release must do nothing. If it reached the limiter, more would be given back than
    // was taken, which stops the process.
    e.reservation.Release();  // once only
  }
}

// A large compression given up midway (it would not pay), maybe with
// jobs still queued for the helper threads, leaves them fit for the next.
TEST_F(CodecTest, LargeMessagesAfterOnesThatDoNotPay) {
  // At 1 MiB a job this is 16 jobs, enough that some may still be waiting when the codec gives up.
  // The 3 MiB text is also above the 2 MiB threshold, so both messages use the helpers.
  const std::string random = RandomBytes(16 << 20);
  const std::string text = JsonText(3 << 20);
  // Alternating the two makes each good compression follow an abandoned one. Output left over from
  // the abandoned message would spoil the digest or the decoded text.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(codec_->Encode(ctx_, random).encoding, MessageEncoding::kIdentity);
    EncodedMessage e = codec_->Encode(ctx_, text);
    ASSERT_EQ(e.encoding, MessageEncoding::kZstd);
    ASSERT_TRUE(e.sha256);
    EXPECT_EQ(*e.sha256, base::Sha256(e.data));
    auto d = codec_->Decode(ctx_, e.data, text.size());
    ASSERT_TRUE(d.ok()) << d.error().text();
    EXPECT_TRUE(d->bytes() == text);
  }
}

TEST_F(CodecTest, NoRoomOrEndedContextMeansIdentity) {
  const std::string text = JsonText(100000);
  EncodedMessage a = codec_->Encode(ctx_, text);
  EncodedMessage b = codec_->Encode(ctx_, text);
  ASSERT_EQ(a.encoding, MessageEncoding::kZstd);
  ASSERT_EQ(b.encoding, MessageEncoding::kZstd);
  EXPECT_EQ(codec_->Encode(ctx_, text).encoding, MessageEncoding::kIdentity);  // both jobs taken
  // Both jobs must be free before the next checks; otherwise IDENTITY could come from the full
  // limiter and not from the ended context.
  a.reservation.Release();
  b.reservation.Release();

  auto [ended, cancel] = base::WithCancel(ctx_);
  cancel();
  EXPECT_EQ(codec_->Encode(ended, text).encoding, MessageEncoding::kIdentity);
  EXPECT_EQ(EncodeRepresentation(nullptr, ctx_, text).encoding, MessageEncoding::kIdentity);
}

TEST_F(CodecTest, DecodeFailures) {
  const std::string text = JsonText(20000);
  const std::string frame = Compress(text);
  auto [ended, cancel] = base::WithCancel(ctx_);
  cancel();
  // A frame whose window descriptor asks for 32 MiB, beyond a 16 MiB message.
  std::string big_window = frame;
  big_window[4] = 0x00;  // no single segment, no content size
  struct Case {
    const char* name;
    const CompressionCodec* codec;
    base::Context ctx;
    std::string encoded;
    uint64_t message_bytes;
    std::string err;
  };
  // "short" decodes without a library error and fails on the length comparison, while "long" runs
  // out of buffer inside the library. "two frames" announces the combined length, 40,000, so the
  // length can't be the reason for refusal.
  const Case cases[] = {
      {"no codec", nullptr, ctx_, frame, text.size(), "MESSAGE_DECODE_FAILED: ZSTD is disabled for this endpoint"},
      {"above maximum", codec_.get(), ctx_, frame, (16 << 20) + 1,
       "MESSAGE_DECODE_FAILED: message_bytes 16777217 exceeds codec maximum 16777216"},
      {"ended", codec_.get(), ended, frame, text.size(), "context canceled"},
      {"short", codec_.get(), ctx_, Compress(text.substr(1)), text.size(),
       "MESSAGE_DECODE_FAILED: decoded length 19999 != message_bytes 20000"},
      {"long", codec_.get(), ctx_, frame, text.size() - 1,
       "MESSAGE_DECODE_FAILED: decode ZSTD message: Destination buffer is too small"},
      {"two frames", codec_.get(), ctx_, frame + frame, text.size() * 2,
       "MESSAGE_DECODE_FAILED: ZSTD representation contains trailing frames or bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeRepresentation(c.codec, c.ctx, c.encoded, c.message_bytes);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.err);
    // The failed result is still in scope here, so this shows that the error itself holds no
    // reservation.
    EXPECT_EQ(codec_->DecodeLoad(), LimiterLoad{});
  }
}

TEST_F(CodecTest, RefusesWindowsBeyondTheLargestMessage) {
  auto small = MakeCodec(1 << 20);
  // Level 19 with a 4 MiB input writes a window larger than 1 MiB.
  const std::string raw = RandomBytes(1 << 19) + JsonText(3 << 20) ;
  std::string frame(ZSTD_compressBound(raw.size()), '\0');
  ZSTD_CCtx* c = ZSTD_createCCtx();
  // Window log 23 allows up to 8 MiB. The library may shrink the window to suit the 3.5 MiB input,
  // but it stays above the 1 MiB this codec accepts.
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 23);
  // Without a content size the frame can't be a single segment, so its header has to state the
  // window explicitly.
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  frame.resize(ZSTD_compress2(c, frame.data(), frame.size(), raw.data(), raw.size()));
  ZSTD_freeCCtx(c);
  // The announced length equals the codec's maximum and passes that check, leaving the window as
  // the reported reason.
  auto got = small->Decode(ctx_, frame, 1 << 20);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "MESSAGE_DECODE_FAILED: decode ZSTD message: Frame requires too much memory for decoding");
  EXPECT_EQ(small->DecodeLoad(), LimiterLoad{});
}

TEST_F(CodecTest, DecodeReservationLastsUntilReleased) {
  // One job and 1 MiB in total. A second decode of 600,000 bytes breaks both limits, as 1,200,000
  // exceeds 1,048,576.
  auto one = MakeCodec(1 << 20, 1, 1, 1 << 20);
  const std::string text = JsonText(600000);
  const std::string frame = Compress(text);
  auto held = one->Decode(ctx_, frame, text.size());
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(one->DecodeLoad(), (LimiterLoad{1, text.size()}));
  auto refused = one->Decode(ctx_, frame, text.size());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "DECODE_CAPACITY_EXCEEDED: decode capacity exhausted");
  held->reservation.Release();
  EXPECT_EQ(one->DecodeLoad(), LimiterLoad{});
  // The temporary result dies at the end of this statement, and its reservation goes with it.
  EXPECT_TRUE(one->Decode(ctx_, frame, text.size()).ok());
  EXPECT_EQ(one->DecodeLoad(), LimiterLoad{});  // destroyed at once: given back
}

TEST(SingleFrameTest, StructureTable) {
  const std::string frame = Compress(JsonText(300000));
  const std::string checked = Compress(JsonText(300000), true);
  // The explicit length keeps the embedded zero bytes, at which a string built from the bare
  // literal would stop. The same holds for the two heads below.
  const std::string skippable = std::string("\x50\x2a\x4d\x18\x03\x00\x00\x00xyz", 11);
  // A frame header without content size or checksum, then hand-made blocks.
  const std::string head("\x28\xb5\x2f\xfd\x00\x48", 6);
  // Packs the three-byte little-endian block header: the last-block flag in bit 0, the type in
  // bits 1 and 2, the size above them. block(true, 1, 5) gives 1 | 2 | 40 = 43, so the bytes are
  // 2b 00 00.
  auto block = [](bool last, int type, uint32_t size) {
    uint32_t v = (last ? 1 : 0) | type << 1 | size << 3;
    return std::string{char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff)};
  };
  // Differs from the plain head in the descriptor flag that announces a checksum, so four more
  // bytes must follow the last block.
  const std::string checksum_head("\x28\xb5\x2f\xfd\x04\x48", 6);
  struct Case {
    const char* name;
    std::string input;
    std::string err;  // "" passes
  };
  // A raw block is followed by as many bytes as its size, an RLE block by one byte whatever its
  // size. In the final row "1234" isn't the real checksum of "a" and still passes: this check
  // wants the four bytes present and leaves their value alone.
  const Case cases[] = {
      {"one frame", frame, ""},
      {"with checksum", checked, ""},
      {"raw then rle", head + block(false, 0, 2) + "ab" + block(true, 1, 5) + "c", ""},
      {"empty", "", "MESSAGE_DECODE_FAILED: parse ZSTD frame header: truncated frame header: 0 bytes, need 5"},
      {"not zstd", "hello world", "MESSAGE_DECODE_FAILED: parse ZSTD frame header: Unknown frame descriptor"},
      {"skippable first", skippable + frame, "MESSAGE_DECODE_FAILED: ZSTD representation starts with a skippable frame"},
      {"two frames", frame + frame, "MESSAGE_DECODE_FAILED: ZSTD representation contains trailing frames or bytes"},
      {"trailing byte", frame + "x", "MESSAGE_DECODE_FAILED: ZSTD representation contains trailing frames or bytes"},
      {"no blocks", head, "MESSAGE_DECODE_FAILED: ZSTD frame has a truncated block header"},
      {"short block header", head + block(true, 0, 1).substr(0, 2), "MESSAGE_DECODE_FAILED: ZSTD frame has a truncated block header"},
      {"reserved", head + block(true, 3, 0), "MESSAGE_DECODE_FAILED: ZSTD frame has a reserved block type"},
      {"short raw", head + block(true, 0, 4) + "abc", "MESSAGE_DECODE_FAILED: ZSTD frame has a truncated block"},
      {"rle without byte", head + block(true, 1, 9), "MESSAGE_DECODE_FAILED: ZSTD frame has a truncated block"},
      {"not last", head + block(false, 0, 1) + "a", "MESSAGE_DECODE_FAILED: ZSTD frame has a truncated block header"},
      {"short checksum", checked.substr(0, checked.size() - 1), "MESSAGE_DECODE_FAILED: ZSTD frame has a truncated checksum"},
      {"checksum", checksum_head + block(true, 0, 1) + "a" + "1234", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = ValidateSingleZSTDFrame(c.input);
    EXPECT_EQ(err ? err.text() : "", c.err);
  }
}

TEST(EncodingLengthsTest, Table) {
  struct Case {
    int32_t encoding;
    uint64_t total, message;
    const char* err;
  };
  // IDENTITY needs equal lengths and ZSTD a strictly smaller total, so 10 of 10 is refused for
  // ZSTD. The encoding is signed, hence the row with -1.
  const Case cases[] = {
      {0, 10, 10, ""},
      {1, 9, 10, ""},
      {0, 0, 10, "FRAGMENT_INVALID: total_bytes must be non-zero"},
      {0, 10, 0, "FRAGMENT_INVALID: message_bytes must be non-zero"},
      {0, 10, 11, "FRAGMENT_INVALID: IDENTITY total_bytes 10 != message_bytes 11"},
      {1, 10, 10, "FRAGMENT_INVALID: ZSTD total_bytes 10 must be less than message_bytes 10"},
      {2, 1, 1, "FRAGMENT_INVALID: unsupported message_encoding 2"},
      {-1, 1, 1, "FRAGMENT_INVALID: unsupported message_encoding -1"},
  };
  for (const Case& c : cases) {
    base::Error err = ValidateEncodingLengths(c.encoding, c.total, c.message);
    EXPECT_EQ(err ? err.text() : "", c.err);
  }
}

TEST(EndpointOptionsTest, Resolution) {
  auto codec = MakeCodec(1 << 20);
  // No options is a valid choice and gives a null codec, meaning an endpoint without compression.
  EXPECT_EQ(ResolveEndpointOptions(1 << 20, {}).value(), nullptr);
  EXPECT_EQ(ResolveEndpointOptions(1 << 20, {WithCompression(codec)}).value(), codec);
  // An empty option is reported as an error; calling it would throw.
  EXPECT_EQ(ResolveEndpointOptions(1, {nullptr}).error().text(), "CONFIG_INVALID: EndpointOption must not be nil");
  // WithCompression accepts the null codec, and the error appears once the option is applied.
  EXPECT_EQ(ResolveEndpointOptions(1, {WithCompression(nullptr)}).error().text(),
            "CONFIG_INVALID: CompressionCodec must not be nil");
  EXPECT_EQ(ResolveEndpointOptions(2 << 20, {WithCompression(codec)}).error().text(),
            "CONFIG_INVALID: CompressionCodec MaxMessageBytes 1048576 is below endpoint MaxMessageBytes 2097152");
}

// The zstd tool is the peer: what it writes we read, what we write it reads.
TEST_F(CodecTest, ZstdToolIsAPeer) {
  const std::string text = JsonText(3 << 20);
  // By default the tool adds a checksum, so these options cover frames with and without one, at
  // several levels.
  for (const char* options : {"-1", "-1 --no-check", "-19 --no-check", "-3"}) {
    SCOPED_TRACE(options);
    auto frame = testing_zstd_cli::Compress(options, text);
    ASSERT_TRUE(frame.ok()) << frame.error().text();
    auto d = codec_->Decode(ctx_, *frame, text.size());
    ASSERT_TRUE(d.ok()) << d.error().text();
    EXPECT_TRUE(d->bytes() == text);
    // The first decoded message is still held, so this attempt needs the fixture's second decode
    // job. With one job it would fail for lack of capacity instead.
    auto longer = codec_->Decode(ctx_, *frame, text.size() - 1);
    ASSERT_FALSE(longer.ok());
    EXPECT_EQ(longer.error().text(), "MESSAGE_DECODE_FAILED: decode ZSTD message: Destination buffer is too small");
  }
  EncodedMessage ours = codec_->Encode(ctx_, text);
  ASSERT_EQ(ours.encoding, MessageEncoding::kZstd);
  auto back = testing_zstd_cli::Decompress(ours.data);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_TRUE(*back == text);
  ours.reservation.Release();

  auto a = testing_zstd_cli::Compress("-1", "first part of it all, first part of it all");
  auto b = testing_zstd_cli::Compress("-1", "second");
  ASSERT_TRUE(a.ok() && b.ok());
  // The tool reads concatenated frames as one stream; the channel refuses them.
  EXPECT_EQ(ValidateSingleZSTDFrame(*a + *b).text(),
            "MESSAGE_DECODE_FAILED: ZSTD representation contains trailing frames or bytes");
  // A skippable frame with no content, using a different magic number from the one in the
  // structure table.
  const std::string skippable("\x5f\x2a\x4d\x18\x00\x00\x00\x00", 8);
  EXPECT_EQ(ValidateSingleZSTDFrame(skippable + *a).text(),
            "MESSAGE_DECODE_FAILED: ZSTD representation starts with a skippable frame");
}

}  // namespace
}  // namespace orveldaemon::messagechannel
