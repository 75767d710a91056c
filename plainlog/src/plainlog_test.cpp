/*
 * Drives the C interface against real files and reads them back with the test reader, comparing
 * pages and records with what was written. Each fixture test gets a fresh temporary directory and
 * key pair, so file indexes start at 0 and locks of other tests do not interfere. Expected file
 * names are computed from the current UTC day, and times a day ahead of it move a writer to
 * another file. Besides the round trips, the tests pin down the result codes, errno, the locking
 * between writers and what is lost without a flush. The last ones check the error classification
 * by itself and the library as loaded with dlopen.
 */
#include "plainlog/src/plainlog.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/crypto.h"
#include "base/io.h"
#include "plainlog/src/result_code.h"
#include "plainlog/testing/quelmlog_reader.h"

namespace {

namespace fs = std::filesystem;
using plainlog::testing::ReadFile;

// The pointer is borrowed from the string; a temporary passed here lives just to the end of the
// full expression, which covers the write call it is used in.
const std::uint8_t* U8(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// Builds the expected file name in UTC, with month and day unpadded: index 0 of "app" on 7 March
// 2024 gives "app-0-2024-3-7.quelmlog". tm_year counts from 1900 and tm_mon from 0, hence the two
// additions. The default time is taken anew at each call.
std::string Today(const std::string& name, int index, std::time_t t = std::time(nullptr)) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return name + "-" + std::to_string(index) + "-" + std::to_string(tm.tm_year + 1900) + "-" +
         std::to_string(tm.tm_mon + 1) + "-" + std::to_string(tm.tm_mday) + ".quelmlog";
}

class CApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/plainlog_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    kp_ = plainlog::testing::NewX25519KeyPair();
    // The C interface takes the public key as base64 text: 32 bytes become 44 characters, the last
    // of them padding.
    pub_ = base::Base64Encode(kp_.public_key);
  }
  void TearDown() override { fs::remove_all(dir_); }
  bool DirEmpty() const { return fs::is_empty(dir_); }
  std::string Path(const std::string& f) const { return dir_ + "/" + f; }

  std::string dir_;
  plainlog::testing::X25519KeyPair kp_;
  std::string pub_;
};

// Each row breaks one rule and must answer 2. The rows near a limit sit just past it, and the two
// opens after the loop use the longest values that fit, so both sides of each length limit are
// held.
TEST_F(CApiTest, InvalidArgumentsAnswerTwoAndCreateNoFile) {
  const std::string n33(33, 'a'), k17(17, 'k'), v255(255, 'v'), v256(256, 'v'), v250(250, 'v');
  // Drops the one padding character, so the text is no longer complete base64.
  const std::string short43 = pub_.substr(0, 43);
  // 31 bytes also encode to 44 characters, so this key passes as text and fails only on its
  // decoded length.
  const std::string decodes31 = base::Base64Encode(std::string(31, '\x09'));
  const std::string zero_point = base::Base64Encode(std::string(32, '\0'));
  struct Case {
    const char* what;
    const char* dir;
    const char* name;
    const char* version;
    const char* key_id;
    const char* key;
  } cases[] = {
      {"no directory", nullptr, "app", nullptr, nullptr, nullptr},
      {"no name", dir_.c_str(), nullptr, nullptr, nullptr, nullptr},
      {"empty name", dir_.c_str(), "", nullptr, nullptr, nullptr},
      {"33-byte name", dir_.c_str(), n33.c_str(), nullptr, nullptr, nullptr},
      {"name with -", dir_.c_str(), "a-b", nullptr, nullptr, nullptr},
      {"name with .", dir_.c_str(), "a.b", nullptr, nullptr, nullptr},
      {"non-ASCII name", dir_.c_str(), "caf\xc3\xa9", nullptr, nullptr, nullptr},
      {"key id without key", dir_.c_str(), "app", nullptr, "k1", nullptr},
      {"key without key id", dir_.c_str(), "app", nullptr, nullptr, pub_.c_str()},
      {"empty key id", dir_.c_str(), "app", nullptr, "", pub_.c_str()},
      {"17-byte key id", dir_.c_str(), "app", nullptr, k17.c_str(), pub_.c_str()},
      {"43-character key", dir_.c_str(), "app", nullptr, "k1", short43.c_str()},
      {"key of 31 bytes", dir_.c_str(), "app", nullptr, "k1", decodes31.c_str()},
      {"key in URL alphabet", dir_.c_str(), "app", nullptr, "k1", "________________________________________333="},
      {"low-order key", dir_.c_str(), "app", nullptr, "k1", zero_point.c_str()},
      {"256-byte version", dir_.c_str(), "app", v256.c_str(), nullptr, nullptr},
      {"version and key id of 256 bytes", dir_.c_str(), "app", v250.c_str(), "kkkkk", pub_.c_str()},
  };
  for (const Case& c : cases) {
    // A marker value that is never dereferenced; finding it unchanged afterwards proves that a
    // failed open does not write to the out parameter, not even a null.
    void* slot = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(tavi_plainlog_encrypted_new(c.dir, c.name, c.version, c.key_id, c.key, &slot), 2) << c.what;
    EXPECT_EQ(slot, reinterpret_cast<void*>(0x1234)) << c.what;
    // Nothing may be created before the arguments have been accepted.
    EXPECT_TRUE(DirEmpty()) << c.what;
  }
  EXPECT_EQ(tavi_plainlog_new(dir_.c_str(), "app", nullptr, nullptr), 2);
  EXPECT_TRUE(DirEmpty());

  // The longest names and versions that still fit.
  void* h = nullptr;
  ASSERT_EQ(tavi_plainlog_new(dir_.c_str(), std::string(32, 'a').c_str(), v255.c_str(), &h), 0);
  tavi_plainlog_close(h);
  // 238 + 1 + 16 = 255 bytes: the slash and the key id count towards the version's limit.
  ASSERT_EQ(tavi_plainlog_encrypted_new(dir_.c_str(), "app", std::string(238, 'v').c_str(), k17.substr(1).c_str(),
                                        pub_.c_str(), &h),
            0);
  tavi_plainlog_close(h);
}

TEST_F(CApiTest, MissingDirectoryIsAnOperatingSystemError) {
  void* h = nullptr;
  // Cleared first, so that the value checked below can only come from this call.
  errno = 0;
  EXPECT_EQ(tavi_plainlog_new((dir_ + "/missing").c_str(), "app", nullptr, &h), 1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(h, nullptr);
}

// An empty directory name means the working directory, and a relative one is resolved against it
// at the moment of opening. Nothing is written here, so the test also shows that opening alone
// creates the file.
TEST_F(CApiTest, RelativeAndEmptyDirectoriesAreTheWorkingDirectory) {
  const fs::path old = fs::current_path();
  fs::current_path(dir_);
  fs::create_directory("sub");
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(tavi_plainlog_new("", "empty", nullptr, &a), 0);
  ASSERT_EQ(tavi_plainlog_new("sub", "rel", nullptr, &b), 0);
  // The writers stay usable after the working directory changes back, and the checks below use
  // absolute paths.
  fs::current_path(old);
  tavi_plainlog_close(a);
  tavi_plainlog_close(b);
  EXPECT_TRUE(fs::exists(Path(Today("empty", 0))));
  EXPECT_TRUE(fs::exists(Path("sub/" + Today("rel", 0))));
}

// A null version is stored as "0.0" without a slash, because no key id follows it.
TEST_F(CApiTest, PlainWriterRecordsVersionZeroAndNoScheme) {
  void* h = nullptr;
  ASSERT_EQ(tavi_plainlog_new(dir_.c_str(), "app", nullptr, &h), 0);
  const std::int64_t now = std::time(nullptr);
  const std::string rec = "plain record\n";
  ASSERT_EQ(tavi_plainlog_write(h, now, U8(rec), rec.size()), 0);
  tavi_plainlog_close(h);
  auto f = ReadFile(Path(Today("app", 0)));
  ASSERT_EQ(f.pages.size(), 1u);
  EXPECT_EQ(f.pages[0].version, "0.0");
  EXPECT_EQ(f.pages[0].scheme, 0);
  EXPECT_EQ(f.pages[0].compression, 1);
  EXPECT_EQ(f.pages[0].plain, rec);
}

// Mixes flushed and unflushed records, a record of an earlier day and a second writer, and expects
// the records back in the order of the calls.
TEST_F(CApiTest, EncryptedWriterRoundTripsWithKeyIdInEveryPage) {
  void* h = nullptr;
  ASSERT_EQ(tavi_plainlog_encrypted_new(dir_.c_str(), "app", nullptr, "k1", pub_.c_str(), &h), 0);
  const std::int64_t now = std::time(nullptr);
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    std::string rec = "line " + std::to_string(i) + " with some text\n";
    // Multiples of 3 are flushed, the others may stay pending. Record 49 is one of the latter (49
    // % 3 = 1), so it reaches the file through the flushing write after the loop; closing would
    // not save it.
    std::int32_t rc = (i % 3) ? tavi_plainlog_write2(h, now, U8(rec), rec.size())
                              : tavi_plainlog_write(h, now, U8(rec), rec.size());
    ASSERT_EQ(rc, 0);
    expected += rec;
  }
  const std::string earlier = "from yesterday\n";  // an earlier day stays in the current page
  ASSERT_EQ(tavi_plainlog_write(h, now - 86400, U8(earlier), earlier.size()), 0);
  expected += earlier;
  tavi_plainlog_close(h);
  // A second writer on the same day reopens the file and adds a page.
  ASSERT_EQ(tavi_plainlog_encrypted_new(dir_.c_str(), "app", "2.0", "k1", pub_.c_str(), &h), 0);
  ASSERT_EQ(tavi_plainlog_write(h, now, U8(std::string("again\n")), 6), 0);
  tavi_plainlog_close(h);
  expected += "again\n";

  auto f = ReadFile(Path(Today("app", 0)), kp_.private_key);
  // One page for each writer: the 51 records of the first fit in a single page, and the second
  // starts its own, which is why the two pages can carry different versions.
  ASSERT_EQ(f.pages.size(), 2u);
  EXPECT_EQ(f.pages[0].version, "0.0/k1");
  EXPECT_EQ(f.pages[1].version, "2.0/k1");
  for (const auto& p : f.pages) EXPECT_EQ(p.scheme, 1);
  EXPECT_EQ(f.Records(), expected);
  // No second file appears, which shows that closing the first writer released its lock.
  EXPECT_FALSE(fs::exists(Path(Today("app", 1))));
}

// Runs the same pending write with and without a flush before closing: the flushed records are
// read back, the unflushed one is gone, since close drops what is pending.
TEST_F(CApiTest, Write2IsKeptUntilFlush) {
  const std::int64_t now = std::time(nullptr);
  const std::string a = "a\n", b = "b\n";
  void* h = nullptr;
  ASSERT_EQ(tavi_plainlog_new(dir_.c_str(), "flushed", nullptr, &h), 0);
  ASSERT_EQ(tavi_plainlog_write2(h, now, U8(a), a.size()), 0);
  ASSERT_EQ(tavi_plainlog_write2(h, now, U8(b), b.size()), 0);
  ASSERT_EQ(tavi_plainlog_flush(h), 0);
  tavi_plainlog_close(h);
  EXPECT_EQ(ReadFile(Path(Today("flushed", 0))).Records(), "a\nb\n");

  ASSERT_EQ(tavi_plainlog_new(dir_.c_str(), "unflushed", nullptr, &h), 0);
  ASSERT_EQ(tavi_plainlog_write2(h, now, U8(a), a.size()), 0);
  tavi_plainlog_close(h);
  EXPECT_EQ(ReadFile(Path(Today("unflushed", 0))).Records(), "");
}

// Tries one second past each end of the time range, then the ends themselves. The earliest time is
// written while today's file is still the current one; the latest moves the writer on to a new
// file.
TEST_F(CApiTest, WriteArgumentsAndTimeRange) {
  void* h = nullptr;
  ASSERT_EQ(tavi_plainlog_new(dir_.c_str(), "app", nullptr, &h), 0);
  const std::string rec = "x";
  EXPECT_EQ(tavi_plainlog_write(h, 253402300800, U8(rec), 1), 2);
  EXPECT_EQ(tavi_plainlog_write2(h, -377705116801, U8(rec), 1), 2);
  EXPECT_EQ(tavi_plainlog_write(nullptr, 0, U8(rec), 1), 2);
  EXPECT_EQ(tavi_plainlog_write(h, 0, nullptr, 1), 2);
  EXPECT_EQ(tavi_plainlog_flush(nullptr), 2);
  // A null pointer is accepted with length zero, and the empty record adds nothing to the text
  // read back below.
  EXPECT_EQ(tavi_plainlog_write(h, std::time(nullptr), nullptr, 0), 0);
  EXPECT_EQ(tavi_plainlog_write(h, -377705116800, U8(rec), 1), 0);  // earlier day: current file
  EXPECT_EQ(tavi_plainlog_write(h, 253402300799, U8(rec), 1), 0);   // opens the file of 9999-12-31
  tavi_plainlog_close(h);
  // Closing a null handle is allowed and does nothing.
  tavi_plainlog_close(nullptr);
  EXPECT_EQ(ReadFile(Path(Today("app", 0))).Records(), "x");
  EXPECT_EQ(ReadFile(Path("app-0-9999-12-31.quelmlog")).Records(), "x");
}

// The handles stay open so that their locks last. The writers exclude each other even within one
// process: writer i lands on index i, and the eleventh finds indexes 0 to 9 taken.
TEST_F(CApiTest, TenLockedFilesAnswerThree) {
  std::vector<void*> handles;
  for (int i = 0; i < 10; ++i) {
    void* h = nullptr;
    ASSERT_EQ(tavi_plainlog_new(dir_.c_str(), "app", nullptr, &h), 0);
    handles.push_back(h);
    EXPECT_TRUE(fs::exists(Path(Today("app", i))));
  }
  void* h = nullptr;
  EXPECT_EQ(tavi_plainlog_new(dir_.c_str(), "app", nullptr, &h), 3);
  EXPECT_EQ(h, nullptr);
  for (void* x : handles) tavi_plainlog_close(x);
}

// The parent keeps index 0 locked until the child has ended, so the child has to write to index 1.
TEST_F(CApiTest, SecondProcessWritesTheNextIndex) {
  void* h = nullptr;
  ASSERT_EQ(tavi_plainlog_new(dir_.c_str(), "app", nullptr, &h), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child reports through its exit status, 1 for the open and 2 for the write. A failed
    // ASSERT would merely return from the test body, and the child would go on as a second test
    // run.
    void* c = nullptr;
    if (tavi_plainlog_new(dir_.c_str(), "app", nullptr, &c) != 0) _exit(1);
    if (tavi_plainlog_write(c, std::time(nullptr), U8(std::string("child")), 5) != 0) _exit(2);
    // _exit skips the fixture's TearDown, which would remove the directory the parent still uses.
    // The child's writer is never closed, but its record was flushed by the write.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  tavi_plainlog_close(h);
  EXPECT_EQ(ReadFile(Path(Today("app", 1))).Records(), "child");
}

TEST_F(CApiTest, FullFileAnswersFourUntilTheNextDay) {
  // An existing file of today already past 80 MiB (sparse).
  const std::string file = Path(Today("app", 0));
  {
    // The explicit length 20 keeps the zero bytes inside the literal, at the first of which a
    // plain C string would end; with the 132 that follow, the head is 152 bytes.
    std::string head = std::string("QmfH\0\0\0\0Qptb\0\0\0\0\x98\0\0\0", 20) + std::string(132, '\0');
    std::ofstream(file, std::ios::binary) << head;
    // One byte more than 80 * 1024 * 1024 = 83886080.
    fs::resize_file(file, 83886081);
  }
  void* h = nullptr;
  // Opening an oversized file succeeds; the size limit shows up at the write.
  ASSERT_EQ(tavi_plainlog_new(dir_.c_str(), "app", nullptr, &h), 0);
  const std::int64_t now = std::time(nullptr);
  const std::string rec = "r";
  EXPECT_EQ(tavi_plainlog_write(h, now, U8(rec), 1), 4);
  EXPECT_EQ(tavi_plainlog_write(h, now, U8(rec), 1), 4);
  // 86400 seconds later is always the next UTC day, so the same handle moves to a new file and
  // recovers.
  EXPECT_EQ(tavi_plainlog_write(h, now + 86400, U8(rec), 1), 0);
  tavi_plainlog_close(h);
  EXPECT_EQ(ReadFile(Path(Today("app", 0, now + 86400))).Records(), "r");
}

// The failed record is not kept for later: each file ends up with exactly one "r\n", from the
// write that succeeded.
TEST_F(CApiTest, FailedWriteAnswersOneAndLaterWritesRecover) {
  void* h = nullptr;
  ASSERT_EQ(tavi_plainlog_new(dir_.c_str(), "app", nullptr, &h), 0);
  const std::int64_t now = std::time(nullptr);
  const std::string tomorrow = Path(Today("app", 0, now + 86400));
  // A directory under the name of tomorrow's file makes opening that file fail with EISDIR,
  // whatever the permissions of the user running the test.
  fs::create_directory(tomorrow);
  const std::string rec = "r\n";
  errno = 0;
  EXPECT_EQ(tavi_plainlog_write(h, now + 86400, U8(rec), rec.size()), 1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(tavi_plainlog_write(h, now, U8(rec), rec.size()), 0);
  fs::remove(tomorrow);
  EXPECT_EQ(tavi_plainlog_write(h, now + 86400, U8(rec), rec.size()), 0);
  tavi_plainlog_close(h);
  EXPECT_EQ(ReadFile(Path(Today("app", 0))).Records(), "r\n");
  EXPECT_EQ(ReadFile(tomorrow).Records(), "r\n");
}

// Holds the order in which an error is classified: an errno found anywhere in it, wrapped or
// joined, wins over a core error, even when the core error is listed first. Errors that match no
// specific code end as 255.
TEST(ResultCodeTest, ClassificationOrder) {
  namespace ql = plainlog::quelmlog;
  struct Case {
    const char* what;
    base::Error err;
    std::int32_t code;
    int err_no;
  } cases[] = {
      {"nil", {}, 0, 0},
      {"errno", base::ErrnoError("open", EACCES), 1, EACCES},
      {"wrapped errno", base::Wrap(base::ErrnoError("write", ENOSPC), "flush"), 1, ENOSPC},
      {"errno before core", base::Join({ql::CoreError::Locked(), base::ErrnoError("x", EIO)}), 1, EIO},
      {"header limit", ql::CoreError::HeaderLimit(4096, 44), 2, 0},
      {"locked", ql::CoreError::Locked(), 3, 0},
      {"too large", base::Wrap(ql::CoreError::TooLarge(1), "write"), 4, 0},
      {"too many new files", ql::CoreError::TooManyNewFile(), 255, 0},
      {"write zero", base::NewError("write: failed to write whole buffer"), 255, 0},
  };
  for (const Case& c : cases) {
    // Reset for each row, so a value left by the row before cannot pass for the one ResultCode has
    // to restore.
    errno = 0;
    EXPECT_EQ(plainlog::ResultCode(c.err), c.code) << c.what;
    if (c.code == 1) {
      EXPECT_EQ(errno, c.err_no) << c.what;
    }
  }
  EXPECT_EQ(ql::CoreError::HeaderLimit(4096, 44).text(), "HeaderLimit { epk_len: 4096, key_nonce_len: 44 }");
}

// Uses the library as a host program would, through dlsym. The local names write and close hide
// the POSIX functions, so close(h) below releases a writer and not a file descriptor.
TEST_F(CApiTest, HostLoadsTheLibraryWithDlopen) {
  void* lib = dlopen(PLAINLOG_SO_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // Taking the pointer types from the header's declarations keeps these casts in step with any
  // change of a signature.
  auto open = reinterpret_cast<decltype(&tavi_plainlog_encrypted_new)>(dlsym(lib, "tavi_plainlog_encrypted_new"));
  auto write = reinterpret_cast<decltype(&tavi_plainlog_write)>(dlsym(lib, "tavi_plainlog_write"));
  auto write2 = reinterpret_cast<decltype(&tavi_plainlog_write2)>(dlsym(lib, "tavi_plainlog_write2"));
  auto flush = reinterpret_cast<decltype(&tavi_plainlog_flush)>(dlsym(lib, "tavi_plainlog_flush"));
  auto close = reinterpret_cast<decltype(&tavi_plainlog_close)>(dlsym(lib, "tavi_plainlog_close"));
  auto mask = reinterpret_cast<decltype(&tavi_plainlog_desensitize_str)>(dlsym(lib, "tavi_plainlog_desensitize_str"));
  ASSERT_TRUE(open && write && write2 && flush && close && mask);
  EXPECT_NE(dlsym(lib, "tavi_plainlog_new"), nullptr);

  std::string line = "open /Users/alice/notes.txt\n";
  // Masks in place, so the line written to the log below is already the masked one.
  mask(reinterpret_cast<std::uint8_t*>(line.data()), line.size());
  EXPECT_EQ(line, "open /Users/*****/notes.txt\n");

  void* h = nullptr;
  ASSERT_EQ(open(dir_.c_str(), "host", "3.1", "kid", pub_.c_str(), &h), 0);
  ASSERT_EQ(write2(h, std::time(nullptr), U8(line), line.size()), 0);
  ASSERT_EQ(flush(h), 0);
  // This write flushes, so nothing is pending when the writer is closed.
  ASSERT_EQ(write(h, std::time(nullptr), U8(line), line.size()), 0);
  close(h);
  // Comes after close, because the writer's code lives in the library and may be unmapped here.
  dlclose(lib);
  auto f = ReadFile(Path(Today("host", 0)), kp_.private_key);
  EXPECT_EQ(f.pages[0].version, "3.1/kid");
  EXPECT_EQ(f.Records(), line + line);
}

}  // namespace
