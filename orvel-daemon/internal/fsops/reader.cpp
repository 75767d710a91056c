/*
 * Extracts the lines from offset up to, but not including, end from an open descriptor, together
 * with the total line count. ReadWhole loads the file into one buffer and ReadStreamed works
 * through it in chunks; UseStreaming holds the rule for choosing between them. Both skip ahead by
 * counting line feeds, collect the wanted lines, then merely count the rest. They read from the
 * descriptor's current position and take the configured limits as they stand, so defaults have to
 * be filled in by EffectiveReadConfig first.
 */
#include "orvel-daemon/internal/fsops/reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace orveldaemon::fsops::internal {

namespace {

constexpr int64_t kDefaultFastPathMaxBytes = 10 * 1024 * 1024;
constexpr int64_t kDefaultStreamingSmallThreshold = 1024 * 1024;
constexpr int64_t kDefaultStreamingSmallLines = 100;

// Joins the lines with a line feed between them and none after the last, cutting each to cut_
// bytes when cut_ is positive.
class Collector {
 public:
  explicit Collector(int64_t cut) : cut_(cut) {}
  void Reserve(int64_t size, int64_t wanted) {
    if (wanted <= 100) return;
    int64_t half = size / 2;
    // Tested before multiplying, since a huge window would overflow wanted * 128. For 1000 lines
    // of a 1 MiB file the result is 128000 bytes, less than half the file.
    int64_t per_line = wanted > std::numeric_limits<int64_t>::max() / 128 ? half : wanted * 128;
    out_.reserve(static_cast<size_t>(std::max<int64_t>(0, std::min(half, per_line))));
  }
  void Add(std::string_view line) {
    if (cut_ > 0 && static_cast<int64_t>(line.size()) > cut_) line = line.substr(0, static_cast<size_t>(cut_));
    // The line count decides, not whether out_ is empty: an empty first line followed by "b" must
    // give a line feed and then "b".
    if (lines_ > 0) out_ += '\n';
    out_.append(line);
    ++lines_;
  }
  // last_index is an index, not a count: after three line feeds it is 3 and the total is 4. The
  // text is moved out, so this is the collector's last call.
  LineRangeData Finish(int64_t last_index) {
    return LineRangeData{std::move(out_), lines_, last_index + 1};
  }

 private:
  int64_t cut_;
  std::string out_;
  int64_t lines_ = 0;
};

// Used only on lines closed by a line feed, so a carriage return at the very end of the file is
// kept as content.
std::string_view WithoutCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// read(2) until n bytes or the end of the file; -1 on an error.
ssize_t ReadFull(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    // A count below n therefore means the end of the file, which ReadStreamed relies on to stop.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

ReadConfig EffectiveReadConfig(const ReadTuning& t) {
  return ReadConfig{
      t.fast_path_max_bytes > 0 ? t.fast_path_max_bytes : kDefaultFastPathMaxBytes,
      t.streaming_small_threshold > 0 ? t.streaming_small_threshold : kDefaultStreamingSmallThreshold,
      t.streaming_small_lines > 0 ? t.streaming_small_lines : kDefaultStreamingSmallLines,
      t.max_line_bytes > 0 ? t.max_line_bytes : 0,
  };
}

// With the defaults, 2 MiB is streamed for 50 lines but read whole for 500, and 10 MiB is streamed
// for any number. A file of exactly 1 MiB is still read whole.
bool UseStreaming(const ReadConfig& cfg, int64_t size, int64_t wanted) {
  return size >= cfg.fast_path_max_bytes || (size > cfg.streaming_small_threshold && wanted <= cfg.streaming_small_lines);
}

namespace {

#if defined(__x86_64__)
// 32 bytes at a time where the processor has AVX2; per-byte counters are
// folded every 255 blocks, before they can overflow.
__attribute__((target("avx2"))) int64_t CountLineFeedsAVX2(const char* p, size_t n, size_t& i) {
  // Moves i past the full 32-byte blocks and leaves up to 31 bytes to the caller.
  int64_t count = 0;
  const __m256i nl = _mm256_set1_epi8('\n');
  while (n - i >= 32) {
    size_t blocks = std::min<size_t>((n - i) / 32, 255);
    __m256i acc = _mm256_setzero_si256();
    for (size_t b = 0; b < blocks; ++b, i += 32) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      // A matching byte compares as 0xFF, which is -1, so subtracting it adds one to that
      // position's counter.
      acc = _mm256_sub_epi8(acc, _mm256_cmpeq_epi8(v, nl));
    }
    __m256i sums = _mm256_sad_epu8(acc, _mm256_setzero_si256());
    count += _mm256_extract_epi64(sums, 0) + _mm256_extract_epi64(sums, 1) + _mm256_extract_epi64(sums, 2) +
             _mm256_extract_epi64(sums, 3);
  }
  return count;
}

bool HasAVX2() {
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return has;
}
#endif

}  // namespace

// Each stage goes on from where the one before left i. With AVX2, 120 bytes are split into 96
// there, 16 in the SSE2 loop and 8 in the plain loop.
int64_t CountLineFeeds(const char* p, size_t n) {
  int64_t count = 0;
  size_t i = 0;
#if defined(__x86_64__)
  if (HasAVX2()) count += CountLineFeedsAVX2(p, n, i);
#endif
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  while (n - i >= 16) {
    size_t blocks = std::min<size_t>((n - i) / 16, 255);
    __m128i acc = _mm_setzero_si128();
    for (size_t b = 0; b < blocks; ++b, i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, nl));
    }
    __m128i sums = _mm_sad_epu8(acc, _mm_setzero_si128());
    count += _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
  }
#endif
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

namespace {

// Advances idx over the lines of [p, p + n) that end before line offset:
// whole blocks by their line-feed count, the block holding the start of
// line offset line by line. The bytes consumed: up to the start of line
// offset, or n when it starts beyond.
size_t SkipLines(const char* p, size_t n, int64_t& idx, int64_t offset) {
  constexpr size_t kBlock = 16 * 1024;
  size_t pos = 0;
  while (pos < n && idx < offset) {
    size_t len = std::min(kBlock, n - pos);
    int64_t c = CountLineFeeds(p + pos, len);
    // Strictly less: on equality, line offset starts inside this block or right at its end, so the
    // block must not be skipped as a whole.
    if (idx + c < offset) {
      idx += c;
      pos += len;
      continue;
    }
    while (idx < offset) {
      // Cannot be null, as the count has shown at least offset - idx more line feeds in this
      // block.
      const char* nl = static_cast<const char*>(std::memchr(p + pos, '\n', n - pos));
      pos = static_cast<size_t>(nl - p) + 1;
      ++idx;
    }
  }
  return pos;
}

}  // namespace

base::Result<LineRangeData> ReadWhole(const base::Context& ctx, int fd, int64_t size, int64_t offset, int64_t end,
                                      const ReadConfig& cfg) {
  if (base::Error err = ctx.Err()) return err;
  std::string buf(static_cast<size_t>(std::max<int64_t>(size, 0)), '\0');
  ssize_t got = ReadFull(fd, buf.data(), buf.size());
  if (got < 0) return base::ErrnoError("read", errno);
  // The file may have shrunk since size was taken; only the bytes really read are searched.
  buf.resize(static_cast<size_t>(got));
  if (base::Error err = ctx.Err()) return err;

  Collector out(cfg.max_line_bytes);
  out.Reserve(size, end - offset);
  const char* data = buf.data();
  const size_t n = buf.size();
  int64_t idx = 0;
  // If the file has too few lines, this ends with pos at n and idx below offset, and the loop adds
  // nothing.
  size_t pos = SkipLines(data, n, idx, offset);
  for (;;) {
    if (idx >= end) {
      idx += CountLineFeeds(data + pos, n - pos);
      break;
    }
    const void* nl = pos < n ? std::memchr(data + pos, '\n', n - pos) : nullptr;
    if (nl == nullptr) {
      if (idx >= offset) out.Add(std::string_view(data + pos, n - pos));
      break;
    }
    size_t e = static_cast<size_t>(static_cast<const char*>(nl) - data);
    if (idx >= offset) out.Add(WithoutCR(std::string_view(data + pos, e - pos)));
    ++idx;
    pos = e + 1;
  }
  return out.Finish(idx);
}

base::Result<LineRangeData> ReadStreamed(const base::Context& ctx, int fd, int64_t size, int64_t offset, int64_t end,
                                         const ReadConfig& cfg) {
  if (base::Error err = ctx.Err()) return err;
  Collector out(cfg.max_line_bytes);
  out.Reserve(size, end - offset);
  std::vector<char> chunk(kReadChunkBytes);
  // Holds the beginning of a line that continues in the next chunk, and at the end of the file its
  // last, unterminated line.
  std::string carry;
  bool carried = false;  // part of the current line came from earlier chunks
  bool cut = false;      // and some of it was dropped
  // Bounds the memory a very long line can take: with a limit of 10 and 8 bytes carried, 5 more
  // bytes add only 2 and set cut.
  auto keep = [&](const char* p, size_t len) {
    size_t room = len;
    if (cfg.max_line_bytes > 0) {
      size_t left = static_cast<size_t>(std::max<int64_t>(0, cfg.max_line_bytes - static_cast<int64_t>(carry.size())));
      room = std::min(len, left);
    }
    if (room < len) cut = true;
    carry.append(p, room);
  };
  int64_t idx = 0;
  for (;;) {
    if (base::Error err = ctx.Err()) return err;
    ssize_t got = ReadFull(fd, chunk.data(), chunk.size());
    if (got < 0) return base::ErrnoError("read", errno);
    if (got == 0) break;
    const char* p = chunk.data();
    size_t rem = static_cast<size_t>(got);
    while (rem > 0) {
      if (idx >= end) {
        idx += CountLineFeeds(p, rem);
        break;
      }
      if (idx < offset) {
        // May use up the whole chunk; idx then carries the progress over to the next one.
        size_t used = SkipLines(p, rem, idx, offset);
        p += used;
        rem -= used;
        continue;
      }
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', rem));
      const bool in_window = idx >= offset;
      if (nl == nullptr) {
        if (in_window) {
          keep(p, rem);
          carried = true;
        }
        break;
      }
      size_t len = static_cast<size_t>(nl - p);
      if (in_window) {
        if (!carried) {
          out.Add(WithoutCR(std::string_view(p, len)));
        } else {
          keep(p, len);
          // After a cut, the last byte kept comes from inside the line, so a carriage return there
          // is content and must stay.
          out.Add(cut ? std::string_view(carry) : WithoutCR(carry));
        }
      }
      carry.clear();
      carried = cut = false;
      ++idx;
      p = nl + 1;
      rem -= len + 1;
    }
    if (static_cast<size_t>(got) < chunk.size()) break;
  }
  // Adds the last line even if empty, as ReadWhole does, so both ways agree; an empty file has one
  // empty line.
  if (idx >= offset && idx < end) out.Add(carry);
  return out.Finish(idx);
}

}  // namespace orveldaemon::fsops::internal
