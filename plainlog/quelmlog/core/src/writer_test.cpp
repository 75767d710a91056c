/*
 * Drives the quelmlog writer against real files in a temporary directory and checks the bytes,
 * page layout and errors it leaves behind. Most cases build a configuration, open a writer at a
 * fixed UTC time, feed it records, then parse the file with the test reader or compare raw
 * offsets. The time passed to a writer picks the date in the file name, and the time of each
 * record drives rotation, so results don't depend on the clock. Write calls return an error object
 * that tests true on failure, which is why success is asserted with ASSERT_FALSE. Records must be
 * flushed before a file is read, since the compressor may still hold them.
 */
#include "plainlog/quelmlog/core/src/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/crypto.h"
#include "base/io.h"
#include "plainlog/testing/quelmlog_reader.h"

namespace plainlog::quelmlog {
namespace {

namespace fs = std::filesystem;
using plainlog::testing::ReadFile;

// Builds Unix seconds from a UTC date. timegm ignores the local time zone, so the dates in
// expected file names hold on any machine. tm counts years from 1900 and months from 0, hence the
// two subtractions.
UnixTime At(int y, int mo, int d, int h, int mi = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return UnixTime(timegm(&tm));
}

// Borrows the string's memory without copying. A temporary passed here lives until the end of the
// full statement, long enough for a call such as WriteMaybeFlush(t, Bytes(std::string(48, 'a')),
// true), but the span must not be stored beyond it.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string Hex(const std::string& s) { return base::HexEncode(s); }

// Gives each test its own directory, so writers in different tests never compete for the same file
// or lock. Writers are locals of the test body and are therefore closed before TearDown deletes
// the directory.
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/quelmlog_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The three-byte version "1.2" enters the size sums of many tests: an unencrypted page header is
  // 20 + 3 = 23 bytes. With locking and next_file_when_locked both on, a second writer for the
  // same day moves to index 1 instead of failing.
  Config MakeConfig(const std::string& name = "app") {
    Config c(dir_, *Name::New(name));
    c.app_version = *AppVersion::New("1.2");
    c.compressor = std::make_unique<compress::Encoder>();
    c.exclusive_lock = true;
    c.next_file_when_locked = true;
    return c;
  }
  std::unique_ptr<Writer> Open(Config c, UnixTime t) {
    auto w = Writer::NewWithTime(std::move(c), t);
    // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns one. A failed open is recorded and yields null.
    EXPECT_TRUE(w.ok()) << w.error().text();
    return w.ok() ? std::move(*w) : nullptr;
  }
  std::string Path(const std::string& file) const { return dir_ + "/" + file; }

  std::string dir_;
};

TEST(NamesTest, ValidationAndFileNames) {
  EXPECT_TRUE(Name::New("app_1").ok());
  EXPECT_TRUE(Name::New(std::string(32, 'a')).ok());
  // Both length limits are crossed, 0 and 33 bytes, and then the character set. "-" and "." also
  // separate the parts of a file name, and the two-byte letter shows that only ASCII letters
  // count.
  for (std::string bad : {std::string(), std::string(33, 'a'), std::string("a-b"), std::string("a.b"),
                          std::string("\xc3\xa9"), std::string("a b")})
    EXPECT_FALSE(Name::New(bad).ok()) << bad;
  EXPECT_TRUE(AppVersion::New(std::string(255, 'v')).ok());
  EXPECT_TRUE(AppVersion::New("").ok());
  EXPECT_FALSE(AppVersion::New(std::string(256, 'v')).ok());

  EXPECT_EQ(FormatLogName(*Name::New("app"), 0, At(2024, 3, 7, 23, 59, 59)), "app-0-2024-3-7.quelmlog");
  EXPECT_EQ(FormatLogName(*Name::New("app"), 12, At(2024, 12, 31, 0)), "app-12-2024-12-31.quelmlog");
  // The double dash is the separator followed by the sign of year -9999. The next value is the
  // last second of year 9999.
  EXPECT_EQ(FormatLogName(*Name::New("x"), 0, -377705116800), "x-0--9999-1-1.quelmlog");
  EXPECT_EQ(FormatLogName(*Name::New("x"), 0, 253402300799), "x-0-9999-12-31.quelmlog");
  // One second before the epoch is 1969-12-31 23:59:59. Date and hour must round down: division
  // that truncates towards zero would give 1970-1-1 here.
  EXPECT_EQ(FormatLogName(*Name::New("x"), 0, -1), "x-0-1969-12-31.quelmlog");
  EXPECT_EQ(HourOf(-1), 23);
}

TEST(RotationPolicyTest, ByDateAndHour) {
  Config c(".", *Name::New("a"));
  // Hours are compared by hour of day, not by elapsed time. 10:00 to 13:59 is 13 - 10 = 3 and
  // appends, although almost four hours passed; 10:59 to 14:00 is 14 - 10 = 4 and opens a page
  // after 3 hours and 1 minute. Records older than the page, by hour or by date, append.
  struct Case {
    UnixTime page, record;
    ChunkBehavior::Kind want;
  } cases[] = {
      {At(2024, 3, 7, 10, 0), At(2024, 3, 7, 13, 59), ChunkBehavior::kAppend},
      {At(2024, 3, 7, 10, 59), At(2024, 3, 7, 14, 0), ChunkBehavior::kNewPage},
      {At(2024, 3, 7, 14, 0), At(2024, 3, 7, 10, 0), ChunkBehavior::kAppend},
      {At(2024, 3, 7, 23, 59), At(2024, 3, 8, 0, 0), ChunkBehavior::kNewFile},
      {At(2024, 3, 8, 0, 0), At(2024, 3, 7, 23, 0), ChunkBehavior::kAppend},
  };
  for (const Case& k : cases) {
    ChunkBehavior b = DefaultRotationPolicy(c, k.page, k.record, 0, 0, {});
    EXPECT_EQ(b.kind, k.want) << k.page << " " << k.record;
    EXPECT_EQ(b.index, 0u);
  }
}

TEST_F(WriterTest, NewFileHeaderAndPageHeaderBytes) {
  const UnixTime t = At(2024, 3, 7, 10, 0);
  auto w = Open(MakeConfig(), t);
  const std::string file = Path("app-0-2024-3-7.quelmlog");
  // The file can be read while the writer holds it, because the flock is only advisory. 152 (0x98)
  // is 8 bytes of file header plus the 144-byte table block. Slot 0 already names offset 152,
  // where the file still ends: a page gets its slot before any of its bytes exist.
  std::string bytes = plainlog::testing::ReadAll(file);
  // QmfH, 0, then the first table block: Qptb, next 0, slot 0 = 152.
  std::string want_header = std::string("QmfH\0\0\0\0Qptb\0\0\0\0\x98\0\0\0", 20) + std::string(132, '\0');
  ASSERT_EQ(bytes.size(), 152u) << "the page header waits for the first write";
  EXPECT_EQ(Hex(bytes), Hex(want_header));

  ASSERT_FALSE(w->WriteMaybeFlush(t, Bytes("hello\n"), true));
  bytes = plainlog::testing::ReadAll(file);
  // QMPG, 0, 0, compression 1, scheme 0, time, version length 3, 0 0 0, "1.2".
  std::string want_page = std::string("QMPG\0\0\x01\0", 8);
  // Eight bytes, lowest first. The cast to unsigned keeps the shifts free of sign handling.
  for (int i = 0; i < 8; ++i) want_page.push_back(char(std::uint64_t(t) >> (8 * i)));
  // The literal is split because "\01" would be read as one octal escape and swallow the digit of
  // the version. The explicit length 7 keeps the embedded zero bytes.
  want_page += std::string("\x03\0\0\0" "1.2", 7);
  EXPECT_EQ(Hex(bytes.substr(152, want_page.size())), Hex(want_page));
  // A DEFLATE sync flush ends with an empty stored block: length 0000, then its complement ffff.
  // Finding it at the very end shows that the flush reached the file.
  EXPECT_EQ(Hex(bytes.substr(bytes.size() - 4)), "0000ffff");

  auto f = ReadFile(file);
  ASSERT_EQ(f.pages.size(), 1u);
  EXPECT_EQ(f.pages[0].time, t);
  EXPECT_EQ(f.pages[0].plain, "hello\n");
}

TEST_F(WriterTest, EncryptedPagesCarryTheirOwnKeyAndDecrypt) {
  auto kp = plainlog::testing::NewX25519KeyPair();
  Config c = MakeConfig();
  auto scheme = encrypt::x25519sha3chacha20::Scheme(Bytes(kp.public_key));
  ASSERT_TRUE(scheme.ok());
  c.scheme = std::move(*scheme);
  // Lets a record choose its own page: one starting with "P" opens a new page, and the others
  // follow the default rule. Both pages can then be made within a second of each other.
  c.rotation_policy = [](const Config& cfg, UnixTime p, UnixTime r, std::uint32_t, std::uint32_t,
                         std::span<const std::uint8_t> rec) {
    if (!rec.empty() && rec[0] == 'P') return ChunkBehavior::NewPage();
    return DefaultRotationPolicy(cfg, p, r, 0, 0, rec);
  };
  const UnixTime t = At(2024, 3, 7, 10);
  auto w = Open(std::move(c), t);
  ASSERT_FALSE(w->WriteMaybeFlush(t, Bytes("one\n"), true));
  // Left unflushed on purpose. The page change caused by the next record has to finish this page's
  // stream first, or "two" would be missing from page one.
  ASSERT_FALSE(w->WriteMaybeFlush(t, Bytes("two\n"), false));
  ASSERT_FALSE(w->WriteMaybeFlush(t + 1, Bytes("Page two\n"), true));
  w.reset();

  auto f = ReadFile(Path("app-0-2024-3-7.quelmlog"), kp.private_key);
  ASSERT_EQ(f.pages.size(), 2u);
  for (const auto& p : f.pages) {
    EXPECT_EQ(p.compression, 1);
    EXPECT_EQ(p.scheme, 1);
    // 20 fixed bytes, 3 for the version and 32 for the ephemeral X25519 public key.
    EXPECT_EQ(p.header.size(), 20u + 3 + 32);
    EXPECT_EQ(p.version, "1.2");
  }
  // Each page makes a fresh key pair, so no key stream is shared between pages.
  EXPECT_NE(f.pages[0].epk, f.pages[1].epk);
  EXPECT_EQ(f.pages[0].plain, "one\ntwo\n");
  EXPECT_EQ(f.pages[1].plain, "Page two\n");
  EXPECT_EQ(f.pages[1].time, t + 1);
  // The data itself is not readable without the key.
  EXPECT_EQ(f.pages[0].data.find("one"), std::string::npos);
}

// flock locks belong to an open file description, not to a process, so writers within one process
// exclude each other just as separate processes do.
TEST_F(WriterTest, LockedFilesSendWritersToTheNextIndex) {
  const UnixTime t = At(2024, 3, 7, 10);
  std::vector<std::unique_ptr<Writer>> writers;
  for (int i = 0; i < 10; ++i) {
    writers.push_back(Open(MakeConfig(), t));
    ASSERT_TRUE(writers.back());
    EXPECT_EQ(writers.back()->config().index, std::uint32_t(i));
    EXPECT_EQ(writers.back()->path(), Path("app-" + std::to_string(i) + "-2024-3-7.quelmlog"));
  }
  // Indices 0 to 9 are the ten candidates and all are held, so the search ends with the writer's
  // own Locked error. Index 10 must not even be created.
  auto eleventh = Writer::NewWithTime(MakeConfig(), t);
  ASSERT_FALSE(eleventh.ok());
  const CoreError* e = base::As<CoreError>(eleventh.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind(), CoreError::kLocked);
  EXPECT_EQ(eleventh.error().text(), "Locked");
  EXPECT_FALSE(fs::exists(Path("app-10-2024-3-7.quelmlog")));

  // Without next-file-when-locked the refusal itself is the error.
  Config c = MakeConfig();
  c.next_file_when_locked = false;
  auto refused = Writer::NewWithTime(std::move(c), t);
  ASSERT_FALSE(refused.ok());
  // Here the error comes from the operating system and is checked by errno, not as a CoreError.
  EXPECT_EQ(base::ErrnoOf(refused.error()), EWOULDBLOCK);

  // A released file is free again.
  writers[3].reset();
  // The search starts again at index 0 and stops at the first file it can lock, which is 3. The
  // file already exists and is reopened.
  auto again = Open(MakeConfig(), t);
  EXPECT_EQ(again->config().index, 3u);
}

TEST_F(WriterTest, SecondProcessWritesTheNextIndex) {
  const UnixTime t = At(2024, 3, 7, 10);
  auto first = Open(MakeConfig(), t);
  ASSERT_FALSE(first->WriteMaybeFlush(t, Bytes("parent\n"), true));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child inherits the parent's locked descriptor, but opening the file anew gives it a
  // separate description, so index 0 is refused. _exit skips destructors and the test framework's
  // exit work, which belong to the parent. The exit status carries the result: 100 or 101 for a
  // failure, otherwise the index used.
  if (pid == 0) {
    auto w = Writer::NewWithTime(MakeConfig(), t);
    if (!w.ok()) _exit(100);
    if ((*w)->WriteMaybeFlush(t, Bytes("child\n"), true)) _exit(101);
    _exit(int((*w)->config().index));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadFile(Path("app-0-2024-3-7.quelmlog")).Records(), "parent\n");
  EXPECT_EQ(ReadFile(Path("app-1-2024-3-7.quelmlog")).Records(), "child\n");
}

// The page time stays at 10:00 through "a", "b" and "c", because appending doesn't move it. "d" is
// therefore measured against 10, not against the record before it.
TEST_F(WriterTest, DaysAndHoursChoosePagesAndFiles) {
  const UnixTime t = At(2024, 3, 7, 10);
  auto holder = Open(MakeConfig(), t);  // keeps index 0 of the 7th busy
  auto w = Open(MakeConfig(), t);
  ASSERT_EQ(w->config().index, 1u);
  ASSERT_FALSE(w->WriteMaybeFlush(At(2024, 3, 7, 10, 0), Bytes("a"), true));
  ASSERT_FALSE(w->WriteMaybeFlush(At(2024, 3, 7, 13, 59), Bytes("b"), true));
  ASSERT_FALSE(w->WriteMaybeFlush(At(2024, 3, 6, 23, 0), Bytes("c"), true));  // earlier day: same page
  ASSERT_FALSE(w->WriteMaybeFlush(At(2024, 3, 7, 14, 0), Bytes("d"), true));  // new page
  ASSERT_FALSE(w->WriteMaybeFlush(At(2024, 3, 8, 1, 0), Bytes("e"), true));   // new file, index 0
  // A date change starts again at index 0, even though this writer had been pushed to index 1 the
  // day before.
  EXPECT_EQ(w->config().index, 0u);
  EXPECT_EQ(w->path(), Path("app-0-2024-3-8.quelmlog"));
  ASSERT_FALSE(w->WriteMaybeFlush(At(2024, 3, 8, 2, 0), Bytes("f"), true));

  auto day7 = ReadFile(Path("app-1-2024-3-7.quelmlog"));
  ASSERT_EQ(day7.pages.size(), 2u);
  EXPECT_EQ(day7.pages[0].plain, "abc");
  EXPECT_EQ(day7.pages[1].plain, "d");
  EXPECT_EQ(day7.pages[1].time, At(2024, 3, 7, 14, 0));
  auto day8 = ReadFile(Path("app-0-2024-3-8.quelmlog"));
  ASSERT_EQ(day8.pages.size(), 1u);
  EXPECT_EQ(day8.pages[0].time, At(2024, 3, 8, 1, 0));
  EXPECT_EQ(day8.pages[0].plain, "ef");
  EXPECT_EQ(ReadFile(Path("app-0-2024-3-7.quelmlog")).pages.size(), 1u);  // the holder's empty page
}

// Reopening never continues an old page, whose compressor state is gone; it adds a page at the old
// end of the file.
TEST_F(WriterTest, ReopenedFileKeepsItsPagesAndAddsOne) {
  const UnixTime t = At(2024, 3, 7, 10);
  const std::string file = Path("app-0-2024-3-7.quelmlog");
  {
    auto w = Open(MakeConfig(), t);
    ASSERT_FALSE(w->WriteMaybeFlush(t, Bytes("first\n"), true));
  }
  std::uintmax_t length = fs::file_size(file);
  {
    auto w = Open(MakeConfig(), t + 60);
    ASSERT_FALSE(w->WriteMaybeFlush(t + 60, Bytes("second\n"), true));
  }
  auto f = ReadFile(file);
  ASSERT_EQ(f.pages.size(), 2u);
  EXPECT_EQ(f.pages[1].offset, length);
  // Slots start at byte 16, after the 8-byte file header and the block's tag and link, so slot 1
  // is at 16 + 4 = 20.
  EXPECT_EQ(plainlog::testing::U32(f.bytes, 20), length);  // second slot
  EXPECT_EQ(f.pages[0].plain, "first\n");
  EXPECT_EQ(f.pages[1].plain, "second\n");
  EXPECT_EQ(f.pages[1].time, t + 60);
}

TEST_F(WriterTest, ThirtyThirdPageAppendsATableBlock) {
  Config c = MakeConfig();
  c.rotation_policy = [](const Config&, UnixTime, UnixTime, std::uint32_t, std::uint32_t,
                         std::span<const std::uint8_t>) { return ChunkBehavior::NewPage(); };
  const UnixTime t = At(2024, 3, 7, 10);
  auto w = Open(std::move(c), t);
  const std::string file = Path("app-0-2024-3-7.quelmlog");
  std::uintmax_t before_33rd = 0;
  std::string expected;
  // The writer's own first page gets no record; each record opens the next.
  for (int i = 2; i <= 34; ++i) {
    // Taken just before the write that needs a 33rd slot. The first block is full then, so the new
    // block lands at this offset and the page 144 bytes later.
    if (i == 33) before_33rd = fs::file_size(file);
    std::string rec = "page " + std::to_string(i) + "\n";
    ASSERT_FALSE(w->WriteMaybeFlush(t + i, Bytes(rec), true)) << i;
    expected += rec;
  }
  auto f = ReadFile(file);
  ASSERT_EQ(f.table_blocks.size(), 2u);
  EXPECT_EQ(f.table_blocks[1], before_33rd);
  const std::string& b = f.bytes;
  EXPECT_EQ(plainlog::testing::U32(b, 12), before_33rd);  // the first block's link
  // The new block: Qptb, next 0, first slot right behind it, rest zero.
  std::string block = b.substr(before_33rd, 144);
  EXPECT_EQ(block.substr(0, 8), std::string("Qptb\0\0\0\0", 8));
  EXPECT_EQ(plainlog::testing::U32(block, 8), before_33rd + 144);
  // The 32 slots fill bytes 8 to 135 of the block, and these last eight lie behind them. Slot 1 is
  // already in use by page 34, so the slots aren't compared with zero.
  EXPECT_EQ(block.substr(136), std::string(8, '\0'));
  ASSERT_EQ(f.pages.size(), 34u);
  EXPECT_EQ(f.pages[0].plain, "");
  EXPECT_EQ(f.pages[32].offset, before_33rd + 144);
  EXPECT_EQ(f.Records(), expected);
}

TEST_F(WriterTest, ForeignFileIsCutAndRewritten) {
  const UnixTime t = At(2024, 3, 7, 10);
  const std::string file = Path("app-0-2024-3-7.quelmlog");
  // The temporary stream closes at the end of the statement, so all 1000 bytes are in the file
  // before the writer opens it.
  std::ofstream(file) << std::string(1000, 'x');
  auto w = Open(MakeConfig(), t);
  // 1000 bytes shrink to a bare header: content without the file mark is discarded, not kept
  // behind a new header.
  EXPECT_EQ(fs::file_size(file), 152u);
  ASSERT_FALSE(w->WriteMaybeFlush(t, Bytes("fresh\n"), true));
  EXPECT_EQ(ReadFile(file).Records(), "fresh\n");
}

TEST_F(WriterTest, DamagedTableLinkIsDroppedNotFollowed) {
  const UnixTime t = At(2024, 3, 7, 10);
  const std::string file = Path("app-0-2024-3-7.quelmlog");
  {
    auto w = Open(MakeConfig(), t);
    ASSERT_FALSE(w->WriteMaybeFlush(t, Bytes("kept\n"), true));
  }
  {  // a link into the first page's data and one past the end
    for (std::uint32_t bad : {160u, 0x7fffffffu}) {
      int fd = ::open(file.c_str(), O_WRONLY);
      std::uint8_t link[4] = {std::uint8_t(bad), std::uint8_t(bad >> 8), std::uint8_t(bad >> 16),
                              std::uint8_t(bad >> 24)};
      // Byte 12 is the link of the first table block, written lowest byte first. The writer must
      // ignore the bad value and still keep slot 0, or "kept" would be lost.
      ASSERT_EQ(::pwrite(fd, link, 4, 12), 4);
      ::close(fd);
      // Closed at the end of each round, which frees the lock; otherwise the next round would open
      // index 1 instead. Each round adds one page, hence "more" twice.
      auto w = Open(MakeConfig(), t);
      ASSERT_FALSE(w->WriteMaybeFlush(t, Bytes("more\n"), true));
    }
  }
  auto f = ReadFile(file);
  EXPECT_EQ(f.table_blocks.size(), 1u);
  EXPECT_EQ(f.Records(), "kept\nmore\nmore\n");
}

TEST_F(WriterTest, LongRecordsAreCutAt16KiB) {
  Config c = MakeConfig();
  // Without a compressor the page's compression mark is 0 and the record's bytes appear one for
  // one, so the cut can be seen in the file.
  c.compressor.reset();  // stored as given
  const UnixTime t = At(2024, 3, 7, 10);
  auto w = Open(std::move(c), t);
  std::string rec(20000, 'r');
  ASSERT_FALSE(w->WriteMaybeFlush(t, Bytes(rec), true));
  auto f = ReadFile(Path("app-0-2024-3-7.quelmlog"));
  EXPECT_EQ(f.pages[0].compression, 0);
  // The last 20000 - 16384 = 3616 bytes are dropped, yet the write reports success.
  EXPECT_EQ(f.Records(), std::string(16384, 'r'));
}

TEST_F(WriterTest, FullFileRefusesRecordsUntilTheNextDay) {
  Config c = MakeConfig();
  c.compressor.reset();
  // The limit is tested against the size before a record, not the size after it. The first record
  // may therefore carry the file from below 200 to 223, and only the following ones are refused.
  c.max_size = 200;
  const UnixTime t = At(2024, 3, 7, 10);
  auto w = Open(std::move(c), t);
  ASSERT_FALSE(w->WriteMaybeFlush(t, Bytes(std::string(48, 'a')), true));  // 152 + 23 + 48 = 223
  // The second refusal reports the same 223, which shows that a refused record adds nothing to the
  // file.
  for (int i = 0; i < 2; ++i) {
    base::Error err = w->WriteMaybeFlush(t, Bytes("refused"), true);
    const CoreError* e = base::As<CoreError>(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind(), CoreError::kTooLarge);
    EXPECT_EQ(err.text(), "TooLarge(223)");
  }
  // The date change moves to a new file, so a full file doesn't block the writer for good.
  ASSERT_FALSE(w->WriteMaybeFlush(At(2024, 3, 8, 0), Bytes("next day"), true));
  EXPECT_EQ(ReadFile(Path("app-0-2024-3-7.quelmlog")).Records(), std::string(48, 'a'));
  EXPECT_EQ(ReadFile(Path("app-0-2024-3-8.quelmlog")).Records(), "next day");
}

TEST_F(WriterTest, ReleaseWithoutFlushLosesWhatTheCompressorHeld) {
  const UnixTime t = At(2024, 3, 7, 10);
  auto w = Open(MakeConfig(), t);
  ASSERT_FALSE(w->WriteMaybeFlush(t, Bytes("flushed\n"), true));
  // Success without a flush only means that the compressor took the record, not that it is in the
  // file.
  ASSERT_FALSE(w->WriteMaybeFlush(t, Bytes("held\n"), false));
  w.reset();
  EXPECT_EQ(ReadFile(Path("app-0-2024-3-7.quelmlog")).Records(), "flushed\n");
}

TEST_F(WriterTest, PolicyThatAlwaysWantsANewFileEndsWithTooManyNewFile) {
  Config c = MakeConfig();
  // With locking off, opening index 5 again can't be turned away to a later index, so the index
  // checked at the end stays 5.
  c.exclusive_lock = false;
  // The policy is asked again after each file change. This one never settles for append, so only
  // the cap on new files for one record ends the loop.
  c.rotation_policy = [](const Config&, UnixTime, UnixTime, std::uint32_t, std::uint32_t,
                         std::span<const std::uint8_t>) { return ChunkBehavior::NewFile(5); };
  auto w = Open(std::move(c), At(2024, 3, 7, 10));
  base::Error err = w->WriteMaybeFlush(At(2024, 3, 7, 10), Bytes("x"), true);
  const CoreError* e = base::As<CoreError>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind(), CoreError::kTooManyNewFile);
  EXPECT_EQ(w->config().index, 5u);
}

// Bytes that reached the file before a write failed are not written again,
// and every byte is encrypted once.
TEST_F(WriterTest, RetryAfterAPartialWriteLosesAndRepeatsNothing) {
  auto kp = plainlog::testing::NewX25519KeyPair();
  Config c = MakeConfig();
  c.compressor.reset();
  c.scheme = std::move(*encrypt::x25519sha3chacha20::Scheme(Bytes(kp.public_key)));
  const UnixTime t = At(2024, 3, 7, 10);
  auto w = Open(std::move(c), t);
  const std::string file = Path("app-0-2024-3-7.quelmlog");
  ASSERT_FALSE(w->WriteMaybeFlush(t, Bytes("first record\n"), true));

  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. Ignoring it makes a write beyond the limit fail with
  // EFBIG instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = old;
  // Leaves room for 10 more bytes. With no compressor, the 100-byte record is 100 bytes of output,
  // so 10 reach the file and 90 stay pending. Only the soft limit is lowered, so it can be raised
  // again.
  tight.rlim_cur = fs::file_size(file) + 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  // Both results are stored and checked after the limit is restored, so that a failed check can't
  // leave the process under the tight limit.
  base::Error err = w->WriteMaybeFlush(t, Bytes(std::string(100, 'B')), true);
  base::Error err2 = w->Flush();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(base::ErrnoOf(err), EFBIG) << err.text();
  EXPECT_EQ(base::ErrnoOf(err2), EFBIG) << err2.text();

  // Sends the 90 pending bytes before its own. The page is one continuous key stream, so a byte
  // lost, repeated or encrypted twice would spoil the decrypted text.
  ASSERT_FALSE(w->WriteMaybeFlush(t, Bytes("third\n"), true));
  EXPECT_EQ(ReadFile(file, kp.private_key).Records(), "first record\n" + std::string(100, 'B') + "third\n");
}

TEST_F(WriterTest, FailedFileChangeLeavesTheCurrentPageWhole) {
  auto kp = plainlog::testing::NewX25519KeyPair();
  Config c = MakeConfig();
  c.scheme = std::move(*encrypt::x25519sha3chacha20::Scheme(Bytes(kp.public_key)));
  const UnixTime t = At(2024, 3, 7, 10);
  auto w = Open(std::move(c), t);
  ASSERT_FALSE(w->WriteMaybeFlush(t, Bytes("one\n"), true));
  ASSERT_FALSE(w->WriteMaybeFlush(t, Bytes("two\n"), false));  // held by the compressor
  // The next day's file cannot be opened.
  fs::create_directory(Path("app-0-2024-3-8.quelmlog"));
  // A directory sits where the next file belongs, so opening it fails with EISDIR. The failed
  // change must leave the path, the index and the unfinished compressed stream as they were.
  base::Error err = w->WriteMaybeFlush(At(2024, 3, 8, 0), Bytes("tomorrow\n"), true);
  EXPECT_EQ(base::ErrnoOf(err), EISDIR) << err.text();
  EXPECT_EQ(w->path(), Path("app-0-2024-3-7.quelmlog"));
  EXPECT_EQ(w->config().index, 0u);
  // Goes on in the same page and flushes the held "two" along with it; a stream ended too early
  // would show up below as a second page or missing text.
  ASSERT_FALSE(w->WriteMaybeFlush(t + 5, Bytes("three\n"), true));
  fs::remove(Path("app-0-2024-3-8.quelmlog"));
  // The failed call kept nothing of its record, so the caller gives it again, and it appears once
  // in the new file.
  ASSERT_FALSE(w->WriteMaybeFlush(At(2024, 3, 8, 0), Bytes("tomorrow\n"), true));

  auto f = ReadFile(Path("app-0-2024-3-7.quelmlog"), kp.private_key);
  ASSERT_EQ(f.pages.size(), 1u);
  EXPECT_EQ(f.Records(), "one\ntwo\nthree\n");
  EXPECT_EQ(ReadFile(Path("app-0-2024-3-8.quelmlog"), kp.private_key).Records(), "tomorrow\n");
}

TEST_F(WriterTest, OversizedKeyMaterialIsRefusedBeforeAnyFile) {
  struct BigExchange final : encrypt::KeyExchange {
    std::size_t EpkLength() const override { return 2049; }
    // Does nothing because it should never be reached: the refusal rests on the reported key
    // length alone.
    void Exchange(std::span<std::uint8_t>, std::span<std::uint8_t>) override {}
  };
  Config c = MakeConfig();
  encrypt::EncryptScheme scheme;
  scheme.exchange = std::make_unique<BigExchange>();
  scheme.cipher = std::make_unique<encrypt::ChaCha20>();
  scheme.mark = 9;
  c.scheme = std::move(scheme);
  auto w = Writer::NewWithTime(std::move(c), At(2024, 3, 7, 10));
  ASSERT_FALSE(w.ok());
  const CoreError* e = base::As<CoreError>(w.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind(), CoreError::kHeaderLimit);
  // 44 is ChaCha20's 32-byte key plus its 12-byte nonce.
  EXPECT_EQ(w.error().text(), "HeaderLimit { epk_len: 2049, key_nonce_len: 44 }");
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(WriterTest, FilePastFourGiBCannotTakeAPage) {
  const std::string file = Path("app-0-2024-3-7.quelmlog");
  {
    // A well-formed header makes the writer accept the file. Without it, the file would be cut to
    // 152 bytes as foreign and the size would never matter.
    std::ofstream(file, std::ios::binary) << std::string("QmfH\0\0\0\0Qptb\0\0\0\0\x98\0\0\0", 20) + std::string(132, '\0');
  }
  // 4294967296 is 2^32, one more than a 32-bit table slot can hold, so a page at the end of this
  // file can't be recorded. The extension is a hole and takes up almost no disk space.
  fs::resize_file(file, 4294967296ull);  // sparse
  auto w = Writer::NewWithTime(MakeConfig(), At(2024, 3, 7, 10));
  ASSERT_FALSE(w.ok());
  const CoreError* e = base::As<CoreError>(w.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind(), CoreError::kTooLarge);
  EXPECT_EQ(w.error().text(), "TooLarge(4294967296)");
}

TEST_F(WriterTest, SynchroniseAndMissingDirectory) {
  Config c = MakeConfig();
  c.synchronise = true;
  auto w = Open(std::move(c), At(2024, 3, 7, 10));
  ASSERT_FALSE(w->WriteMaybeFlush(At(2024, 3, 7, 10), Bytes("synced\n"), true));
  EXPECT_EQ(ReadFile(Path("app-0-2024-3-7.quelmlog")).Records(), "synced\n");

  // The writer doesn't create its directory; the ENOENT from opening the file comes through with
  // its errno.
  Config missing(dir_ + "/nope", *Name::New("app"));
  auto r = Writer::NewWithTime(std::move(missing), At(2024, 3, 7, 10));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::ErrnoOf(r.error()), ENOENT);
}

}  // namespace
}  // namespace plainlog::quelmlog
