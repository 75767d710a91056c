/*
 * Runs the rotating writer against real files in a temporary directory, with a fake clock that
 * starts on 14 March 2026 and the time zone set to UTC. Tests seed files first and then call
 * Create, because Create already picks the file to continue and cleans up; they then check names,
 * sizes and the open path. A base::Error tests true when it holds a failure, so ASSERT_FALSE
 * around a Write means that it succeeded. The DualWriter tests use small in-memory writers instead
 * of files.
 */
#include "orvel-drive/client/internal/logs/rotating_writer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/text.h"

namespace orveldrive::logs {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kMiB = 1024 * 1024;

base::Time At(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Day names come from localtime_r, so without a fixed zone the expected names would depend on
    // the machine. tzset makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/orvel-rotation-XXXXXX";
    root_ = mkdtemp(tmpl);
    dir_ = root_ + "/logs/orvel-drive";
    clock_.Set(At("2026-03-14T10:00:00Z"));
  }
  void TearDown() override { fs::remove_all(root_); }

  RotationConfig Config() {
    RotationConfig cfg = DesktopCoreRotation(root_);
    // The writer keeps this pointer, so a test can move time forward under an open writer; the
    // fixture outlives the writers local to a test body.
    cfg.clock = &clock_;
    return cfg;
  }
  // A file of the given size (sparse) and modification time.
  void Seed(const std::string& name, int64_t size, const char* mtime = nullptr) {
    // Seeding happens before Create, so the directory may not exist yet.
    fs::create_directories(dir_);
    std::string p = dir_ + "/" + name;
    { std::ofstream(p).flush(); }
    fs::resize_file(p, uint64_t(size));
    // Applied last, since creating and resizing stamp the file with the real time. Seeds without
    // mtime keep that real time, not the time of clock_.
    if (mtime) {
      auto t = At(mtime);
      struct timespec ts[2];
      int64_t ns = base::UnixNanos(t);
      ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
      ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
      utimensat(AT_FDCWD, p.c_str(), ts, 0);
    }
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to compare with fixed
    // lists.
    std::sort(out.begin(), out.end());
    return out;
  }
  int64_t SizeOf(const std::string& name) { return int64_t(fs::file_size(dir_ + "/" + name)); }

  base::FakeClock clock_;
  std::string root_, dir_;
};

// The refused names cover an index of zero, a wrong ending, a non-numeric index, a day that
// February lacks, too many parts, and a wrong prefix or separator.
TEST(ParseLogFileNameTest, Table) {
  struct Case {
    const char* name;
    bool ok;
    const char* day;
    int index;
  } cases[] = {
      {"orveldrive-core_2026.0314.log", true, "2026.0314", 0},
      {"orveldrive-core_2026.0314.01.log", true, "2026.0314", 1},
      {"orveldrive-core_2026.0314.12.log", true, "2026.0314", 12},
      {"orveldrive-core_2026.0314.+3.log", true, "2026.0314", 3},
      {"orveldrive-core_2026.0314.00.log", false, "", 0},
      {"orveldrive-core_2026.0314.log.gz", false, "", 0},
      {"orveldrive-core_2026.0314.x.log", false, "", 0},
      {"orveldrive-core_2026.0230.log", false, "", 0},
      {"orveldrive-core_2026.0314.1.2.log", false, "", 0},
      {"other_2026.0314.log", false, "", 0},
      {"orveldrive-core-2026.0314.log", false, "", 0},
  };
  for (const auto& c : cases) {
    auto p = ParseLogFileName("orveldrive-core", c.name);
    EXPECT_EQ(p.has_value(), c.ok) << c.name;
    if (p && c.ok) {
      EXPECT_EQ(p->day, c.day) << c.name;
      EXPECT_EQ(p->index, c.index) << c.name;
    }
  }
}

TEST_F(RotatingWriterTest, RejectsInvalidConfig) {
  RotationConfig cfg = Config();
  // The other fields stay valid, so the refusal can only come from the age.
  cfg.max_age = 0;
  auto w = RotatingWriter::Create(cfg);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), ErrInvalidRotationConfig);
  EXPECT_EQ(w.error().text(), "logs: invalid rotation config");
}

TEST_F(RotatingWriterTest, CreatesDirectoryAndFileWithModes) {
  auto w = RotatingWriter::Create(Config());
  ASSERT_TRUE(w.ok()) << w.error().text();
  EXPECT_EQ((*w)->Path(), dir_ + "/orveldrive-core_2026.0314.log");
  struct stat st {};
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  // The mask drops the file type bits. The modes match exactly whatever the umask is, because the
  // writer sets them with chmod and fchmod.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((*w)->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(RotatingWriterTest, StartupReusesTodaysFileWithRoom) {
  Seed("orveldrive-core_2026.0314.log", 4 * kMiB);
  auto w = RotatingWriter::Create(Config());
  ASSERT_TRUE(w.ok());
  EXPECT_EQ((*w)->Path(), dir_ + "/orveldrive-core_2026.0314.log");
  ASSERT_FALSE((*w)->Write("line\n"));
  // Five more bytes are the length of "line\n", which shows that the seeded content was appended
  // to and not truncated.
  EXPECT_EQ(SizeOf("orveldrive-core_2026.0314.log"), 4 * kMiB + 5);
}

TEST_F(RotatingWriterTest, StartupSkipsFullFile) {
  // Exactly the limit: a file has room only while its size is below max_size, so this one is
  // passed over at start-up.
  Seed("orveldrive-core_2026.0314.log", 10 * kMiB);
  auto w = RotatingWriter::Create(Config());
  ASSERT_TRUE(w.ok());
  EXPECT_EQ((*w)->Path(), dir_ + "/orveldrive-core_2026.0314.01.log");
}

TEST_F(RotatingWriterTest, RecordThatWouldPassMaxSizeGoesToNextIndex) {
  Seed("orveldrive-core_2026.0314.log", 9 * kMiB);
  auto w = RotatingWriter::Create(Config());
  ASSERT_TRUE(w.ok());
  std::string big(size_t(2 * kMiB), 'x');
  // 9 MiB plus 2 MiB passes the 10 MiB limit, so the record moves whole to index 1 and the first
  // file keeps its size.
  ASSERT_FALSE((*w)->Write(big));
  EXPECT_EQ((*w)->Path(), dir_ + "/orveldrive-core_2026.0314.01.log");
  EXPECT_EQ(SizeOf("orveldrive-core_2026.0314.01.log"), 2 * kMiB);
  EXPECT_EQ(SizeOf("orveldrive-core_2026.0314.log"), 9 * kMiB);
  // A record larger than a whole file goes whole into an empty file.
  std::string huge(size_t(11 * kMiB), 'y');
  // 2 MiB are already in index 1, so this rotates again and the empty index 2 takes all 11 MiB.
  ASSERT_FALSE((*w)->Write(huge));
  EXPECT_EQ((*w)->Path(), dir_ + "/orveldrive-core_2026.0314.02.log");
  EXPECT_EQ(SizeOf("orveldrive-core_2026.0314.02.log"), 11 * kMiB);
}

TEST_F(RotatingWriterTest, ForeignNamesAreNeitherReusedNorRemoved) {
  // Dated today but with index 00, so it is not recognized and the bare name is still free. The
  // two names from 2020 would fall to the age cutoff if they were recognized.
  Seed("orveldrive-core_2026.0314.00.log", 1, "2026-01-01T00:00:00Z");
  Seed("orveldrive-core_2020.0101.log.gz", 1, "2020-01-01T00:00:00Z");
  Seed("other_2020.0101.log", 1, "2020-01-01T00:00:00Z");
  auto w = RotatingWriter::Create(Config());
  ASSERT_TRUE(w.ok());
  EXPECT_EQ((*w)->Path(), dir_ + "/orveldrive-core_2026.0314.log");
  EXPECT_EQ(Names(), (std::vector<std::string>{"orveldrive-core_2020.0101.log.gz", "orveldrive-core_2026.0314.00.log",
                                               "orveldrive-core_2026.0314.log", "other_2020.0101.log"}));
}

TEST_F(RotatingWriterTest, MidnightOpensNewDayAndDropsFilesOlderThanSixDays) {
  Seed("orveldrive-core_2026.0307.log", 10, "2026-03-07T12:00:00Z");
  Seed("orveldrive-core_2026.0308.log", 10, "2026-03-08T12:00:00Z");
  Seed("orveldrive-core_2026.0309.03.log", 10, "2026-03-09T12:00:00Z");
  // A day later than the clock's is not before the cutoff, so start-up leaves this file alone.
  Seed("orveldrive-core_2026.0315.log", 10, "2026-03-15T00:00:01Z");  // new day's file with room
  auto w = RotatingWriter::Create(Config());
  ASSERT_TRUE(w.ok());
  // At start-up on 03-14, the cutoff is 03-08: only 03-07 goes.
  EXPECT_EQ(Names(), (std::vector<std::string>{"orveldrive-core_2026.0308.log", "orveldrive-core_2026.0309.03.log",
                                               "orveldrive-core_2026.0314.log", "orveldrive-core_2026.0315.log"}));
  ASSERT_FALSE((*w)->Write("before midnight\n"));
  // One millisecond into the new day is enough, because Write compares day strings. The cutoff
  // moves to 03-09, so 03-08 goes as well.
  clock_.Set(At("2026-03-15T00:00:00.001Z"));
  ASSERT_FALSE((*w)->Write("after midnight\n"));
  EXPECT_EQ((*w)->Path(), dir_ + "/orveldrive-core_2026.0315.log");
  // 10 seeded bytes plus the 15 of "after midnight\n": the new day's file is continued, not
  // replaced by index 1.
  EXPECT_EQ(SizeOf("orveldrive-core_2026.0315.log"), 10 + 15);
  EXPECT_EQ(Names(), (std::vector<std::string>{"orveldrive-core_2026.0309.03.log", "orveldrive-core_2026.0314.log",
                                               "orveldrive-core_2026.0315.log"}));
}

TEST_F(RotatingWriterTest, TotalLimitRemovesOldestButNeverTheOpenFile) {
  // 12 files of 9 MiB over the last days: 108 MiB in all.
  const char* days[] = {"0309", "0310", "0311", "0312", "0313"};
  int n = 0;
  for (const char* d : days) {
    for (int i = 0; i < 2; ++i, ++n) {
      std::string name = std::string("orveldrive-core_2026.") + d + (i ? ".01" : "") + ".log";
      // The bare file of a day gets hour 0 and its .01 sibling hour 1, so the bare file of 03-09
      // is the oldest of all. The cutoff is 03-08, so none of these goes by age.
      std::string mtime = std::string("2026-03-") + std::string(d).substr(2) + "T0" + std::to_string(i) + ":00:00Z";
      Seed(name, 9 * kMiB, mtime.c_str());
    }
  }
  Seed("orveldrive-core_2026.0314.log", 9 * kMiB, "2026-03-14T01:00:00Z");
  Seed("orveldrive-core_2026.0314.01.log", 9 * kMiB, "2026-03-14T02:00:00Z");
  auto w = RotatingWriter::Create(Config());
  ASSERT_TRUE(w.ok());
  // Both files of today have room at 9 MiB; the higher index is chosen.
  EXPECT_EQ((*w)->Path(), dir_ + "/orveldrive-core_2026.0314.01.log");
  auto names = Names();
  int64_t total = 0;
  for (const auto& name : names) total += SizeOf(name);
  EXPECT_LE(total, 100 * kMiB);
  EXPECT_EQ(names.front(), "orveldrive-core_2026.0309.01.log") << "only the oldest went";
  // Removing one file leaves 11 of 9 MiB, 99 MiB in all, which is within the limit, so cleanup
  // stops there.
  EXPECT_EQ(names.size(), 11u);
}

TEST_F(RotatingWriterTest, OpenFileStaysEvenIfAloneOverTotal) {
  RotationConfig cfg = Config();
  // Raised so that the 150 MiB file still has room and is reopened instead of being followed by a
  // new index.
  cfg.max_size = 200 * kMiB;
  Seed("orveldrive-core_2026.0313.log", 1 * kMiB, "2026-03-13T00:00:00Z");
  Seed("orveldrive-core_2026.0314.log", 150 * kMiB, "2026-03-14T00:00:00Z");
  auto w = RotatingWriter::Create(cfg);
  ASSERT_TRUE(w.ok());
  // The total is still over the limit after start-up, so this write runs cleanup again, and the
  // open file has to survive that too.
  ASSERT_FALSE((*w)->Write("x\n"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"orveldrive-core_2026.0314.log"}));
}

TEST_F(RotatingWriterTest, WritesAfterCloseFail) {
  auto w = RotatingWriter::Create(Config());
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE((*w)->Close());
  // Closing twice is allowed, and the second call reports success.
  EXPECT_FALSE((*w)->Close());
  EXPECT_EQ((*w)->Write("late\n"), ErrClosedFile);
}

class FailingWriter final : public base::Writer {
 public:
  base::Error Write(std::string_view) override {
    ++calls;
    return base::NewError("disk gone");
  }
  // Lets a test see whether the writer was tried again after its failure.
  int calls = 0;
};

class Collect final : public base::Writer {
 public:
  base::Error Write(std::string_view p) override {
    text += p;
    return {};
  }
  std::string text;
};

TEST(DualWriterTest, FileSideSwitchesOffOnceAfterInjectedError) {
  Collect err;
  auto file = std::make_shared<FailingWriter>();
  DualWriter dual(err, file);
  EXPECT_FALSE(dual.Write("one\n"));
  EXPECT_FALSE(dual.Write("two\n"));
  EXPECT_FALSE(dual.Write("three\n"));
  EXPECT_EQ(file->calls, 1) << "the file side is not tried again";
  EXPECT_TRUE(dual.file_failed());
  // The warning stands right after "one" because it is written within the call whose file write
  // failed, and it is not repeated for the later lines.
  EXPECT_EQ(err.text,
            "one\ntime=unknown level=WARN msg=\"[logs] local file logging disabled\"\ntwo\nthree\n");
}

TEST(DualWriterTest, StderrFailureIsReturnedAndFileNotWritten) {
  FailingWriter err;
  auto file = std::make_shared<Collect>();
  DualWriter dual(err, file);
  // Here the error does reach the caller, unlike a failure on the file side.
  EXPECT_TRUE(dual.Write("x\n"));
  EXPECT_EQ(file->text, "");
}

}  // namespace
}  // namespace orveldrive::logs
