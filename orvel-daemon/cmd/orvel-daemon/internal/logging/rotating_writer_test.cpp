/*
 * Exercises the rotating log writer on real files, each test in its own temporary directory and
 * with a fake clock that decides which calendar day it is. A test opens a writer through the
 * fixture, plants archives or moves the clock, writes, and then compares the directory listing and
 * the file contents with what rotation and clean-up should have left. The log directory does not
 * exist until a writer is opened, so files planted by name come after that step. base::Error
 * converts to true on failure, so ASSERT_FALSE around a call means that it succeeded.
 */
#include "orvel-daemon/cmd/orvel-daemon/internal/logging/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/logging/logging.h"

namespace orveldaemon::logging {
namespace {

// Calendar days in these tests are UTC days.
const bool kUtc = [] {
  // Runs during static initialisation, before a test can ask for a local day. In a zone two hours
  // ahead of UTC, 23:59:59Z is already 01:59:59 on the next day, and the midnight test would cross
  // no day boundary.
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

base::Time Instant(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }

class DaemonRotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and root_ is
    // taken from it afterwards.
    char tmpl[] = "/tmp/rotating_writer_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/logs/orvel-daemon";
    file_ = dir_ + "/daemon.log";
  }
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

  std::shared_ptr<RotatingWriter> OpenWriter(int64_t max_size, int max_age = 7, int64_t max_total = 1 << 20) {
    // The writer holds a bare pointer to clock_, which works because a test's local writer is
    // destroyed before the fixture. The check is EXPECT because gtest's ASSERT macros cannot be
    // used in a function that returns a value.
    auto w = RotatingWriter::Open({file_, max_size, max_age, max_total, &clock_});
    EXPECT_TRUE(w.ok()) << w.error().text();
    return w.ok() ? *w : nullptr;
  }

  // A directory that cannot be opened gives an empty set. Subdirectories are listed too, and the
  // set makes the order of readdir irrelevant.
  std::set<std::string> Files() const {
    std::set<std::string> out;
    if (DIR* d = opendir(dir_.c_str())) {
      while (auto* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.insert(n);
      }
      closedir(d);
    }
    return out;
  }

  // A missing file reads as "", so a match with non-empty text also proves that the file exists.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  void Touch(const std::string& name, size_t size) {
    std::ofstream(dir_ + "/" + name) << std::string(size, 'o');
  }

  base::FakeClock clock_{Instant("2026-12-14T10:00:00Z")};
  std::string root_, dir_, file_;
};

TEST_F(DaemonRotatingWriterTest, ArchiveNames) {
  // The extension starts at the last dot: "a.b.txt" splits into "a.b" and ".txt", while a name
  // without a dot simply ends in the index. Indexes are padded to two digits, 2 becoming "02".
  EXPECT_EQ(RotatingWriter::ArchiveName("/d/daemon.log", "20261214", 2), "/d/daemon.20261214.02.log");
  EXPECT_EQ(RotatingWriter::ArchiveName("/d/daemon", "20261214", 7), "/d/daemon.20261214.07");
  EXPECT_EQ(RotatingWriter::ArchiveName("a.b.txt", "20260101", 12), "a.b.20260101.12.txt");
}

TEST_F(DaemonRotatingWriterTest, InvalidConfig) {
  // Each case breaks one field: empty name, zero size, zero age, zero total.
  const RotationConfig cases[] = {
      {"", 1, 1, 1, nullptr}, {file_, 0, 1, 1, nullptr}, {file_, 1, 0, 1, nullptr}, {file_, 1, 1, 0, nullptr}};
  for (const auto& c : cases) {
    auto w = RotatingWriter::Open(c);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), ErrInvalidRotationConfig);
    EXPECT_EQ(w.error().text(), "logging: invalid rotation config");
  }
}

TEST_F(DaemonRotatingWriterTest, CreatesPrivateDirectoryAndFile) {
  auto w = OpenWriter(100);
  struct stat st {};
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  // The mask drops the file type bits that stat puts into st_mode. Both missing directory levels
  // must be private, not just the last one.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((root_ + "/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DaemonRotatingWriterTest, RotatesBeforeRecordThatWouldPassMaxSize) {
  auto w = OpenWriter(100);
  ASSERT_FALSE(w->Write(std::string(50, 'a')));
  ASSERT_FALSE(w->Write(std::string(50, 'b')));  // exactly 100: no rotation
  EXPECT_EQ(Files(), (std::set<std::string>{"daemon.log"}));
  // 100 + 60 would pass 100, so the two earlier records are archived together and the new one
  // starts the fresh file.
  ASSERT_FALSE(w->Write(std::string(60, 'c')));
  EXPECT_EQ(Files(), (std::set<std::string>{"daemon.log", "daemon.20261214.01.log"}));
  EXPECT_EQ(Read(dir_ + "/daemon.20261214.01.log"), std::string(50, 'a') + std::string(50, 'b'));
  EXPECT_EQ(Read(file_), std::string(60, 'c'));
  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // One byte over the limit fits no file. The record is refused without a rotation, so the 60
  // bytes stay active and no second archive appears.
  base::Error err = w->Write(std::string(101, 'd'));
  EXPECT_EQ(err, ErrRecordTooLarge);
  EXPECT_EQ(err.text(), "logging: record exceeds maximum log file size");
  EXPECT_EQ(Read(file_), std::string(60, 'c'));
  EXPECT_EQ(Files().size(), 2u);
}

TEST_F(DaemonRotatingWriterTest, ThreeRotationsOnOneDayCountUp) {
  auto w = OpenWriter(10);
  // 8 + 8 passes 10, so each record after the first rotates: a, b and c end up in archives 01 to
  // 03 and d stays active.
  for (char c : std::string("abcd")) ASSERT_FALSE(w->Write(std::string(8, c)));
  EXPECT_EQ(Files(), (std::set<std::string>{"daemon.log", "daemon.20261214.01.log", "daemon.20261214.02.log",
                                            "daemon.20261214.03.log"}));
  EXPECT_EQ(Read(dir_ + "/daemon.20261214.03.log"), std::string(8, 'c'));
}

TEST_F(DaemonRotatingWriterTest, FirstWriteAfterMidnightArchivesUnderPreviousDay) {
  clock_.Set(Instant("2026-12-14T23:59:59Z"));
  auto w = OpenWriter(1000);
  ASSERT_FALSE(w->Write("late\n"));
  // Two seconds lead to 00:00:01 on the 15th. The limit of 1000 bytes rules out a rotation by
  // size, leaving the day change as the sole cause.
  clock_.Advance(std::chrono::seconds(2));
  ASSERT_FALSE(w->Write("early\n"));
  EXPECT_EQ(Files(), (std::set<std::string>{"daemon.log", "daemon.20261214.01.log"}));
  EXPECT_EQ(Read(dir_ + "/daemon.20261214.01.log"), "late\n");
  EXPECT_EQ(Read(file_), "early\n");
  // The next midnight archives under the 15th.
  clock_.Set(Instant("2026-12-16T00:00:01Z"));
  ASSERT_FALSE(w->Write("next\n"));
  EXPECT_TRUE(Files().count("daemon.20261215.01.log"));
}

TEST_F(DaemonRotatingWriterTest, ExistingFileKeepsItsModificationDay) {
  ASSERT_EQ(system(("mkdir -p '" + dir_ + "'").c_str()), 0);
  std::ofstream(file_) << "old\n";
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = 1796083200;  // 2026-12-01T00:00:00Z
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
  // The file dates from 13 days before the clock's day. With the default age of 7 its new archive
  // would be removed by the clean-up of the same write, hence 30.
  auto w = OpenWriter(1000, 30);
  ASSERT_FALSE(w->Write("new\n"));
  EXPECT_EQ(Read(dir_ + "/daemon.20261201.01.log"), "old\n");
  EXPECT_EQ(Read(file_), "new\n");
}

TEST_F(DaemonRotatingWriterTest, CleanupByAgeKeepsMaxAgeMinusOneDays) {
  auto w = OpenWriter(1000, 7);
  Touch("daemon.20261208.01.log", 1);  // six days back: kept
  Touch("daemon.20261207.01.log", 1);  // seven days back: removed
  Touch("daemon.20261101.03.log", 1);
  Touch("daemon.20261101.00.log", 1);   // index 00 is not an archive
  Touch("daemon.20261101.100.log", 1);  // nor a three-digit index
  Touch("daemon.20261301.01.log", 1);   // nor an invalid date
  Touch("other.20261101.01.log", 1);
  // The archives were planted after Open, so it is this write's clean-up that has to remove them.
  ASSERT_FALSE(w->Write("x\n"));
  EXPECT_EQ(Files(), (std::set<std::string>{"daemon.log", "daemon.20261208.01.log", "daemon.20261101.00.log",
                                            "daemon.20261101.100.log", "daemon.20261301.01.log",
                                            "other.20261101.01.log"}));
}

TEST_F(DaemonRotatingWriterTest, CleanupByTotalRemovesOldestFirst) {
  auto w = OpenWriter(100, 30, 250);
  Touch("daemon.20261213.01.log", 100);
  Touch("daemon.20261213.02.log", 100);
  Touch("daemon.20261214.01.log", 100);
  Touch("daemon.20261210.100.log", 500);  // not an archive: never counted or removed
  ASSERT_FALSE(w->Write(std::string(40, 'x')));
  // 40 + 300 > 250: the oldest goes; 40 + 200 fits.
  EXPECT_EQ(Files(), (std::set<std::string>{"daemon.log", "daemon.20261213.02.log", "daemon.20261214.01.log",
                                            "daemon.20261210.100.log"}));
  // The active file is never removed, even alone over the total.
  struct timespec times[2];
  // The file was really written at the machine's own time. Open takes the content's day from the
  // modification time, so without this the write below could see a day change and rotate.
  times[0].tv_sec = times[1].tv_sec = 1797242400;  // the fake clock's 2026-12-14T10:00:00Z
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
  // Clean-up runs in Open too: 40 + 200 passes 10, so both archives are gone before a record is
  // written, while the 40-byte active file stays.
  auto w2 = RotatingWriter::Open({file_, 1000, 30, 10, &clock_});
  ASSERT_TRUE(w2.ok());
  EXPECT_EQ(Files(), (std::set<std::string>{"daemon.log", "daemon.20261210.100.log"}));
  ASSERT_FALSE((*w2)->Write(std::string(40, 'y')));
  EXPECT_EQ(Read(file_), std::string(40, 'x') + std::string(40, 'y'));
}

TEST_F(DaemonRotatingWriterTest, FailedRotationKeepsWritingToOpenFile) {
  auto w = OpenWriter(10);
  ASSERT_FALSE(w->Write("12345678"));
  // Something already occupies the archive name the rotation would take.
  ASSERT_EQ(mkdir((dir_ + "/daemon.20261214.01.log").c_str(), 0700), 0);
  // 8 + 8 calls for a rotation, which fails; the write still succeeds and the file grows to 16
  // bytes, beyond its limit of 10.
  ASSERT_FALSE(w->Write("abcdefgh"));
  EXPECT_TRUE(w->LastRotationError());
  EXPECT_EQ(Read(file_), "12345678abcdefgh");
  // Once the obstacle is gone the next record rotates as usual.
  ASSERT_EQ(rmdir((dir_ + "/daemon.20261214.01.log").c_str()), 0);
  ASSERT_FALSE(w->Write("ABCDEFGH"));
  // A successful rotation clears the stored error.
  EXPECT_FALSE(w->LastRotationError());
  EXPECT_EQ(Read(dir_ + "/daemon.20261214.01.log"), "12345678abcdefgh");
  EXPECT_EQ(Read(file_), "ABCDEFGH");
}

TEST_F(DaemonRotatingWriterTest, NoFreeIndexKeepsWritingToOpenFile) {
  auto w = OpenWriter(10, 7, 1 << 20);
  ASSERT_FALSE(w->Write("12345678"));
  // Indexes 01 to 98 are unused, yet the rotation fails: the next index follows the highest one
  // present and gaps are not filled.
  Touch("daemon.20261214.99.log", 1);
  ASSERT_FALSE(w->Write("abcdefgh"));
  ASSERT_TRUE(w->LastRotationError());
  EXPECT_EQ(w->LastRotationError().text(), "logging: no archive index left for day 20261214");
  EXPECT_EQ(Read(file_), "12345678abcdefgh");
  EXPECT_EQ(Read(dir_ + "/daemon.20261214.99.log"), "o");
}

TEST_F(DaemonRotatingWriterTest, CloseTwiceAndWriteAfterClose) {
  auto w = OpenWriter(100);
  EXPECT_FALSE(w->Close());
  EXPECT_FALSE(w->Close());
  EXPECT_EQ(w->Write("x"), ErrClosed);
}

TEST_F(DaemonRotatingWriterTest, ConcurrentLoggersProduceWholeLines) {
  // The huge total keeps clean-up from removing lines that are counted below, and the fixed clock
  // leaves size as the one reason to rotate.
  auto w = OpenWriter(64 * 1024, 7, int64_t(1) << 40);
  auto logger = NewWriter(w, &clock_);
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) logger->Log("info", "line", {{"t", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_FALSE(w->Close());
  std::set<std::string> files = Files();
  EXPECT_GT(files.size(), 2u);
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines));
  size_t lines = 0;
  for (const std::string& f : files) {
    std::string data = Read(dir_ + "/" + f);
    ASSERT_FALSE(data.empty());
    ASSERT_EQ(data.back(), '\n') << f;
    EXPECT_LE(data.size(), 64u * 1024);
    std::istringstream in(data);
    std::string line;
    while (std::getline(in, line)) {
      auto v = base::ParseJSON(line);
      ASSERT_TRUE(v.ok()) << line;
      seen[(*v)["t"].get<int>()][(*v)["i"].get<int>()] = true;
      ++lines;
    }
  }
  EXPECT_EQ(lines, size_t(kThreads) * kLines);
  // 16000 lines in total with each of the 8 x 2000 pairs seen means that no line was lost, doubled
  // or split by a rotation.
  for (auto& per : seen) EXPECT_EQ(std::count(per.begin(), per.end(), true), kLines);
}

}  // namespace
}  // namespace orveldaemon::logging
