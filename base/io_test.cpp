/*
 * Runs the bodies, ReadUpTo and MemoryWriter on small inputs whose byte counts can be worked out
 * by hand. The body tests move the offset by reading and seeking, then compare what is left.
 */
#include "base/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace base {
namespace {

TEST(StringBody, SeeksResetsAndCountsWhatIsLeft) {
  MemoryBody b("hello world");
  EXPECT_EQ(b.Remaining(), 11);
  char buf[5];
  IOResult r = b.Read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, r.n), "hello");
  EXPECT_EQ(b.Remaining(), 6);
  // Two before the end of 11 bytes is offset 9, which leaves "ld".
  ASSERT_TRUE(b.Seek(-2, Whence::kEnd).ok());
  EXPECT_EQ(ReadUpTo(b, 100).data, "ld");
  EXPECT_EQ(b.Remaining(), 0);
  EXPECT_TRUE(Is(b.Read(buf, 1).err, ErrEOF));
  EXPECT_FALSE(b.Seek(-1, Whence::kStart).ok());
  ASSERT_TRUE(b.Reset().ok());
  EXPECT_EQ(ReadUpTo(b, 4).data, "hell");
}

TEST(FileBody, RemainingFollowsTheOffset) {
  char path[] = "/tmp/io_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The open descriptor keeps the unlinked file alive, so no file stays behind even if an
  // assertion ends the test.
  unlink(path);
  ASSERT_EQ(write(fd, "0123456789", 10), 10);
  FileBody f(fd, true);
  // The write left the offset at 10; from 3, seven bytes remain.
  ASSERT_EQ(*f.Seek(3, Whence::kStart), 3);
  EXPECT_EQ(f.Remaining(), 7);
  EXPECT_EQ(ReadUpTo(f, 100).data, "3456789");
  // An offset beyond the end: the length cannot be told.
  ASSERT_TRUE(f.Seek(20, Whence::kStart).ok());
  EXPECT_EQ(f.Remaining(), -1);
  EXPECT_TRUE(f.Close().ok());
  EXPECT_EQ(f.Remaining(), -1);
  EXPECT_TRUE(Is(f.Close(), ErrClosed));
}

TEST(LimitedBody, StopsAtItsLimit) {
  MemoryBody inner("abcdefgh");
  LimitedBody l(inner, 5);
  EXPECT_EQ(l.Remaining(), 5);
  EXPECT_EQ(ReadUpTo(l, 100).data, "abcde");
  EXPECT_EQ(l.Remaining(), 0);
  // The inner body can seek, but LimitedBody does not pass this on and keeps the defaults of Body.
  EXPECT_FALSE(l.CanSeek());
  EXPECT_TRUE(Is(l.Seek(0, Whence::kStart).error(), ErrSeekNotSupported));
  EXPECT_TRUE(Is(l.Reset(), ErrResetNotSupported));
}

TEST(ReadUpTo, CutsAtMaxAndKeepsBytesBeforeAFailure) {
  // 65 reads of 1000 bytes make 65000, and the last one asks for just the missing 536.
  StringByteReader big(std::string(70000, 'x'), 1000);
  EXPECT_EQ(ReadUpTo(big, 65536).data.size(), 65536u);
  Error boom = NewError("boom");
  // Delivers "ab", then "c", then boom in place of ErrEOF.
  StringByteReader failing("abc", 2, boom);
  ReadAllResult r = ReadUpTo(failing, 100);
  EXPECT_EQ(r.data, "abc");
  EXPECT_TRUE(Is(r.err, boom));
}

TEST(MemoryWriterTest, KeepsWritesFromManyThreadsAndCountsAndFiltersLines) {
  MemoryWriter w;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&w] {
      for (int i = 0; i < 100; ++i) EXPECT_FALSE(w.Write("warn xx\n"));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(w.Write("info b\nlast warn"));
  // 400 lines from the threads plus "last warn" make 401. Each of the 400 holds two x, and the
  // line end keeps "xxx" from forming across lines.
  EXPECT_EQ(w.Count("warn"), 401u);
  EXPECT_EQ(w.Count("x"), 800u);
  EXPECT_EQ(w.Count("xxx"), 0u);
  EXPECT_EQ(w.Count(""), 0u);
  EXPECT_EQ(w.Lines("b"), std::vector<std::string>{"info b"});
  EXPECT_EQ(w.Lines("last"), std::vector<std::string>{"last warn"});
  EXPECT_EQ(w.Text().size(), 400u * 8 + 16);
}

}  // namespace
}  // namespace base
