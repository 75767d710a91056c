#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>

#include "base/context.h"
#include "orvel-daemon/internal/fsops/fsops.h"
#include "orvel-daemon/internal/fsops/reader.h"
#include "platform/process/process.h"

namespace orveldaemon::fsops {
namespace {

namespace fs = std::filesystem;

constexpr ReadTuning kForceWhole{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(), 0, 0};
constexpr ReadTuning kForceStreamed{1, 0, 0, 0};

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvel-fsops-read-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/f";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Put(const std::string& content) { std::ofstream(path_, std::ios::binary | std::ios::trunc) << content; }
  ReadResult Read(int64_t offset, int64_t limit, ReadTuning tuning = {}) {
    Commands c(pathguard::Resolver{"/", "/"}, [this] { return std::vector<std::string>{path_}; });
    c.SetReadTuningForTest(tuning);
    return c.Read(base::Context::Background(), ReadRequest{path_, offset, limit, ""});
  }
  std::string dir_, path_;
};

TEST_F(ReaderTest, LineModelInBothWays) {
  constexpr int64_t kAll = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string content;
    int64_t offset, limit, max_line;
    int code;
    std::string want, msg;
    int64_t end_line, total;
  } cases[] = {
      {"", 0, kAll, 0, 0, "", "", 0, 1},
      {"a\nb\n", 0, kAll, 0, 0, "a\nb\n", "", 2, 3},
      {"a\r\nb", 0, kAll, 0, 0, "a\nb", "", 1, 2},
      {"a\nb\r", 0, kAll, 0, 0, "a\nb\r", "", 1, 2},
      {"a\r\r\nb", 0, kAll, 0, 0, "a\r\nb", "", 1, 2},  // one carriage return only
      {"a\nb\n", 3, kAll, 0, 202, "", "Offset 3 exceeds max line 3", 0, 3},
      {"a\nb\nc", 1, 1, 0, 0, "b", "", 1, 3},
      {"a\nb\nc", 2, 5, 0, 0, "c", "", 2, 3},
      {"abcdef\nxy\r\nlong\r", 0, kAll, 3, 0, "abc\nxy\nlon", "", 2, 3},
      {"abc\r\n", 0, 1, 3, 0, "abc", "", 0, 2},
  };
  for (const auto& c : cases) {
    for (ReadTuning t : {kForceWhole, kForceStreamed}) {
      SCOPED_TRACE(testing::Message() << '"' << c.content << "\" offset " << c.offset << " streamed "
                                      << (t.fast_path_max_bytes == 1));
      t.max_line_bytes = c.max_line;
      Put(c.content);
      ReadResult r = Read(c.offset, c.limit, t);
      EXPECT_EQ(r.err_code, c.code);
      EXPECT_EQ(r.err_msg, c.msg);
      EXPECT_EQ(r.content, c.want);
      EXPECT_EQ(r.total_line, c.total);
      if (c.code == 0) {
        EXPECT_EQ(r.start_line, c.offset);
        EXPECT_EQ(r.end_line, c.end_line);
      }
    }
  }
}

TEST_F(ReaderTest, WayChoice) {
  const auto cfg = internal::EffectiveReadConfig({});
  struct Case {
    int64_t size, wanted;
    bool streamed;
  } cases[] = {
      {2 << 20, 100, true},       {2 << 20, 101, false},   {10 << 20, 1 << 30, true},
      {(10 << 20) - 1, 101, false}, {1 << 20, 1, false},   {(1 << 20) + 1, 1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::UseStreaming(cfg, c.size, c.wanted), c.streamed) << c.size << " " << c.wanted;
  }
}

// Random content with long lines (across 128 KiB chunks), CR/LF mixes and
// stray carriage returns.
std::string RandomContent(std::mt19937_64& rng, bool lf_only) {
  std::string out;
  const size_t target = std::uniform_int_distribution<size_t>(0, 600 * 1024)(rng);
  while (out.size() < target) {
    size_t len = rng() % 8 == 0 ? rng() % (300 * 1024) : rng() % 80;
    for (size_t i = 0; i < len; ++i) out += static_cast<char>('a' + rng() % 26);
    if (!lf_only && rng() % 4 == 0) out += '\r';
    out += '\n';
    if (!lf_only && rng() % 16 == 0) out += "\r\r";
  }
  if (rng() % 2) out.resize(out.size() - std::min<size_t>(out.size(), rng() % 3));
  return out;
}

TEST_F(ReaderTest, BothWaysAgreeOnRandomFilesAndWindows) {
  std::mt19937_64 rng(20261216);
  for (int round = 0; round < 60; ++round) {
    Put(RandomContent(rng, false));
    const int64_t total = Read(0, 1, kForceWhole).total_line;
    for (int w = 0; w < 6; ++w) {
      int64_t offset = static_cast<int64_t>(rng() % static_cast<uint64_t>(total + 2));
      int64_t limit = w == 0 ? std::numeric_limits<int64_t>::max() : 1 + static_cast<int64_t>(rng() % 300);
      ReadTuning whole = kForceWhole, streamed = kForceStreamed;
      if (w % 3 == 2) whole.max_line_bytes = streamed.max_line_bytes = 1 + static_cast<int64_t>(rng() % 200000);
      ReadResult a = Read(offset, limit, whole);
      ReadResult b = Read(offset, limit, streamed);
      ASSERT_EQ(a.err_code, b.err_code) << round << "/" << w;
      ASSERT_EQ(a.content, b.content) << round << "/" << w;
      ASSERT_EQ(a.end_line, b.end_line);
      ASSERT_EQ(a.total_line, b.total_line);
    }
  }
}

TEST_F(ReaderTest, MatchesSedAndWcOnLineFeedFiles) {
  std::mt19937_64 rng(7);
  auto run = [](std::vector<std::string> argv) {
    auto out = platform::process::CombinedOutput(base::Context::Background(), {std::move(argv)});
    EXPECT_TRUE(out.ok()) << out.error().text();
    return out.ok() ? *out : std::string();
  };
  for (int round = 0; round < 12; ++round) {
    std::string content = RandomContent(rng, true);
    if (!content.empty() && content.back() != '\n') content += '\n';  // sed prints every line with its feed
    Put(content);
    const int64_t lines = std::stoll(run({"wc", "-l", path_}));
    for (ReadTuning t : {kForceWhole, kForceStreamed}) {
      EXPECT_EQ(Read(0, 1, t).total_line, lines + 1);
      if (lines == 0) continue;
      int64_t a = 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(lines));
      int64_t b = a + static_cast<int64_t>(rng() % 500);
      ReadResult r = Read(a - 1, b - a + 1, t);
      ASSERT_EQ(r.err_code, 0) << r.err_msg;
      std::string want = run({"sed", "-n", std::to_string(a) + "," + std::to_string(b) + "p", path_});
      // sed ends every line with a feed; the reader joins them, and a window
      // reaching the empty last line adds it after the last feed.
      std::string got = r.content;
      if (r.end_line < lines) got += '\n';
      EXPECT_EQ(got, want) << "lines " << a << "," << b;
    }
  }
}

TEST(LineFeedCountTest, CountsEveryAlignmentAndLength) {
  std::string s;
  for (int i = 0; i < 70000; ++i) s += (i % 7 == 0 || i % 255 == 0) ? '\n' : 'x';
  for (size_t start : {0, 1, 15, 17}) {
    for (size_t len : {0, 1, 16, 31, 4080, 4096, 65535, 69000}) {
      std::string_view v(s.data() + start, len);
      EXPECT_EQ(internal::CountLineFeeds(v.data(), v.size()), static_cast<int64_t>(std::count(v.begin(), v.end(), '\n')))
          << start << "+" << len;
    }
  }
}

}  // namespace
}  // namespace orveldaemon::fsops
