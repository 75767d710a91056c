/*
 * Checks the raw DEFLATE encoder by inflating its output with zlib and comparing the result with
 * the input. An in-memory sink hands out fixed-size blocks and keeps one contiguous copy of the
 * committed bytes, which the tests measure and inflate. The cases cover a flush per record, a
 * restart between two streams, and input that does not shrink.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "plainlog/quelmlog/src/compress/compress.h"

namespace plainlog::compress {
namespace {

// A sink of 16 KiB blocks, like the writer's.
class Sink final : public BufMut {
 public:
  std::span<std::uint8_t> ChunkMut() override {
    if (blocks_.empty() || used_ == blocks_.back().size()) {
      blocks_.emplace_back(16384);
      used_ = 0;
    }
    return {blocks_.back().data() + used_, blocks_.back().size() - used_};
  }
  void Advance(std::size_t n) override {
    // The committed bytes began at the old `used_`, so after the addition they start at `used_ -
    // n` in the last block.
    used_ += n;
    out_.append(reinterpret_cast<const char*>(blocks_.back().data() + used_ - n), n);
  }
  std::string out_;
  std::size_t blocks() const { return blocks_.size(); }

 private:
  std::vector<std::vector<std::uint8_t>> blocks_;
  std::size_t used_ = 0;
};

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string Inflate(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string out(1 << 22, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  // The encoder never writes a final block, so a good prefix ends in Z_OK or Z_BUF_ERROR, not
  // Z_STREAM_END. The output must fit the 4 MiB buffer.
  int rc = inflate(&z, Z_SYNC_FLUSH);
  EXPECT_TRUE(rc == Z_OK || rc == Z_BUF_ERROR) << rc;
  EXPECT_EQ(z.avail_in, 0u) << "stream not consumed";
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

TEST(EncoderTest, FlushAfterEveryRecordInflatesRecordByRecord) {
  Encoder enc;
  EXPECT_EQ(enc.Mark(), 1);
  enc.New();
  Sink sink;
  std::string expected;
  std::vector<std::size_t> cuts;
  for (int i = 0; i < 5; ++i) {
    std::string rec = "record " + std::to_string(i) + " of the page\n";
    enc.Process(Bytes(rec), sink);
    enc.Flush(sink);
    expected += rec;
    ASSERT_GE(sink.out_.size(), 4u);
    EXPECT_EQ(sink.out_.substr(sink.out_.size() - 4), std::string("\x00\x00\xff\xff", 4)) << "record " << i;
    cuts.push_back(sink.out_.size());
    EXPECT_EQ(Inflate(sink.out_), expected);
  }
  // A flush with nothing new adds nothing.
  enc.Flush(sink);
  // zlib answers a repeated sync flush without new input with Z_BUF_ERROR and no bytes.
  EXPECT_EQ(sink.out_.size(), cuts.back());
}

TEST(EncoderTest, NewBeginsAnIndependentStream) {
  Encoder enc;
  Sink first, second;
  std::string rec(2000, 'a');
  // No `New` is needed here: the constructor leaves a stream ready for use.
  enc.Process(Bytes(rec), first);
  enc.Flush(first);
  enc.New();
  enc.Process(Bytes(rec), second);
  enc.Flush(second);
  EXPECT_EQ(Inflate(second.out_), rec);  // needs no history of the first
  EXPECT_EQ(first.out_, second.out_);
}

TEST(EncoderTest, IncompressibleInputGrowsTheSinkAndRoundTrips) {
  Encoder enc;
  Sink sink;
  std::mt19937 rng(7);
  std::string all;
  for (int i = 0; i < 8; ++i) {
    std::string rec(16384, '\0');
    for (char& c : rec) c = char(rng());
    enc.Process(Bytes(rec), sink);
    all += rec;
  }
  enc.Flush(sink);
  // The input is 8 * 16384 = 131072 bytes, exactly eight blocks. Random bytes do not shrink and
  // the block headers add to them, so a ninth block is needed.
  EXPECT_GT(sink.blocks(), 8u);
  EXPECT_EQ(Inflate(sink.out_), all);
}

}  // namespace
}  // namespace plainlog::compress
