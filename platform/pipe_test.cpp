/*
 * Runs the streams over real pipes and a socket pair: data and end of file, closing under a
 * blocked call, a vanished reader, and the all-or-nothing rule of TryWrite. Calls expected to
 * block run in a second thread while the test thread closes the stream.
 */
#include "platform/pipe.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <sys/socket.h>

#include <future>
#include <string>

namespace platform {
namespace {

// Returns what a single read gives, at most 64 bytes. The error is dropped, so the end of the
// stream shows as an empty string.
std::string ReadSome(FdStream& s) {
  char buf[64];
  base::IOResult r = s.Read(buf, sizeof buf);
  return std::string(buf, r.n);
}

TEST(PipeTest, BytesFlowAndTheEndOfTheWriterIsEOF) {
  auto p = NewPipe();
  ASSERT_TRUE(p.ok());
  base::IOResult w = p->write->Write("hello\n");
  EXPECT_EQ(w.n, 6u);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(ReadSome(*p->read), "hello\n");
  EXPECT_FALSE(p->write->Close());
  char c;
  EXPECT_EQ(p->read->Read(&c, 1).err, base::ErrEOF);
}

TEST(PipeTest, CloseEndsABlockedReadAndABlockedWrite) {
  auto p = NewPipe();
  ASSERT_TRUE(p.ok());
  auto reader = std::async(std::launch::async, [&] {
    char c;
    return p->read->Read(&c, 1).err;
  });
  // The timeout shows that the read has not returned by itself. Should the thread start late, Read
  // finds the stream closed and the result is still ErrClosed.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  p->read->Close();
  EXPECT_EQ(reader.get(), base::ErrClosed);

  auto q = NewPipe();
  ASSERT_TRUE(q.ok());
  std::string big(1 << 20, 'x');  // more than a pipe holds
  auto writer = std::async(std::launch::async, [&] { return q->write->Write(big); });
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  q->write->Close();
  base::IOResult r = writer.get();
  EXPECT_EQ(r.err, base::ErrClosed);
  // Part of the data may have gone into the pipe before the close, so the count is only required
  // to fall short of the whole.
  EXPECT_LT(r.n, big.size());
}

TEST(PipeTest, WritingToAPipeWithoutReaderFailsWithoutKillingTheProcess) {
  auto p = NewPipe();
  ASSERT_TRUE(p.ok());
  // With the last reading end closed, a write raises SIGPIPE, whose default action would end the
  // test process before EPIPE could be seen.
  p->read->Close();
  base::IOResult r = p->write->Write("x");
  EXPECT_EQ(base::ErrnoOf(r.err), EPIPE);
  EXPECT_EQ(p->write->Write("y").n, 0u);
}

TEST(PipeTest, TryWriteTakesASmallWriteWholeOrNothing) {
  auto p = NewPipe();
  ASSERT_TRUE(p.ok());
  base::IOResult w = p->write->TryWrite("hello\n");
  EXPECT_EQ(w.n, 6u);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(ReadSome(*p->read), "hello\n");

  // Above PIPE_BUF a pipe may take a part: never tried.
  std::string over(PIPE_BUF + 1, 'x');
  w = p->write->TryWrite(over);
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.err, base::ErrWouldBlock);

  // A full pipe takes nothing and nothing of the line reaches the reader.
  std::string line(PIPE_BUF, 'y');
  size_t taken = 0;
  // Fills the pipe line by line until one is refused. With Linux's usual 65536-byte pipe and a
  // PIPE_BUF of 4096, that is after 16 lines.
  for (;;) {
    w = p->write->TryWrite(line);
    if (w.err) break;
    ASSERT_EQ(w.n, line.size());
    taken += w.n;
  }
  EXPECT_EQ(w.err, base::ErrWouldBlock);
  EXPECT_EQ(w.n, 0u);
  EXPECT_GT(taken, 0u);
  // One byte more than was accepted, so that a stray piece of the refused line could show up in
  // the count.
  std::string all(taken + 1, '\0');
  size_t got = 0;
  while (got < taken) got += p->read->Read(all.data() + got, all.size() - got).n;
  EXPECT_EQ(got, taken);

  EXPECT_FALSE(p->write->Close());
  // A one-byte write passes the size check, so the answer comes from the closed state.
  EXPECT_EQ(p->write->TryWrite("z").err, base::ErrClosed);
}

TEST(PipeTest, TryWriteOnAPipeWithoutReaderFailsAndOnOtherStreamsWouldBlock) {
  auto p = NewPipe();
  ASSERT_TRUE(p.ok());
  p->read->Close();
  base::IOResult r = p->write->TryWrite("x");
  EXPECT_EQ(base::ErrnoOf(r.err), EPIPE);
  EXPECT_EQ(r.n, 0u);

  // A socket may take part of a write: it is never tried at once.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  FdStream a(fds[0]), b(fds[1]);
  // There is room in the socket, yet the write is refused because the descriptor is not a FIFO.
  r = a.TryWrite("x");
  EXPECT_EQ(r.err, base::ErrWouldBlock);
  EXPECT_EQ(r.n, 0u);
}

}  // namespace
}  // namespace platform
