#include "platform/pipe.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

namespace platform {
namespace {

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
  EXPECT_LT(r.n, big.size());
}

TEST(PipeTest, WritingToAPipeWithoutReaderFailsWithoutKillingTheProcess) {
  auto p = NewPipe();
  ASSERT_TRUE(p.ok());
  p->read->Close();
  base::IOResult r = p->write->Write("x");
  EXPECT_EQ(base::ErrnoOf(r.err), EPIPE);
  EXPECT_EQ(p->write->Write("y").n, 0u);
}

}  // namespace
}  // namespace platform
