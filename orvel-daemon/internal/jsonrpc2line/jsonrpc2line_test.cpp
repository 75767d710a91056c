#include "orvel-daemon/internal/jsonrpc2line/jsonrpc2line.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include "orvel-daemon/internal/errcode/errcode.h"
#include "platform/pipe.h"

namespace orveldaemon::jsonrpc2line {
namespace {

// The payloads read until the first error, then "!" and the error's text.
std::string ReadAll(std::string input, ReaderConfig config, size_t chunk) {
  Reader r(std::make_shared<base::StringByteReader>(std::move(input), chunk), std::move(config));
  std::string out;
  for (;;) {
    auto line = r.Read(base::Context::Background());
    if (!line.ok()) return out + "!" + line.error().text();
    out += "<" + *line + ">";
  }
}

TEST(LineReaderTest, FramingTableAtMaximumTen) {
  ReaderConfig max10;
  max10.MaxPayloadBytes = 10;
  ReaderConfig strict = max10;
  strict.RequireDelimiter = true;
  strict.RejectBlankLines = true;
  strict.RejectBatch = true;
  strict.StrictUTF8 = true;
  strict.RejectEmbeddedCarriageReturn = true;
  struct Case {
    const char* name;
    std::string in;
    const ReaderConfig& config;
    std::string want;
  } cases[] = {
      {"ten bytes", "0123456789\n", max10, "<0123456789>!EOF"},
      {"ten bytes CR LF", "0123456789\r\n", max10, "<0123456789>!EOF"},
      {"eleven bytes", "0123456789a\n", max10, "!jsonrpc2line: JSON-RPC line is too long"},
      {"ten bytes two CRs", "0123456789\r\r\n", max10, "!jsonrpc2line: JSON-RPC line is too long"},
      {"eleven bytes without LF", "0123456789a", max10, "!jsonrpc2line: JSON-RPC line is too long"},
      {"cut off", "{\"a\":1}\n{\"b\"", max10, "<{\"a\":1}><{\"b\">!EOF"},
      {"cut off, delimiter required", "{\"a\":1}\n{\"b\"", strict, "<{\"a\":1}>!unexpected EOF"},
      {"last line complete, delimiter required", "{}\n", strict, "<{}>!EOF"},
      {"cut off keeps its CR", "ab\r", max10, "<ab>!EOF"},
      {"blank lines skipped", "  \n\t\r\n {} \n", max10, "<{}>!EOF"},
      {"blank line refused", "{}\n   \n", strict, "<{}>!jsonrpc2line: invalid JSON-RPC line: blank line"},
      {"unicode blanks trimmed", "\xC2\xA0{}\xE3\x80\x80\n", max10, "<{}>!EOF"},
      {"batch refused", "  [{}]\n", strict, "!jsonrpc2line: invalid JSON-RPC line: JSON-RPC batches are not allowed"},
      {"batch passes without the option", "[{}]\n", max10, "<[{}]>!EOF"},
      {"not UTF-8", "{\"\xFF\"}\n", strict, "!jsonrpc2line: invalid JSON-RPC line: payload is not UTF-8"},
      {"embedded CR", "{\r}\n", strict, "!jsonrpc2line: invalid JSON-RPC line: payload contains a carriage return"},
      {"CR before LF passes the CR rule", "{}\r\n", strict, "<{}>!EOF"},
      {"second CR before LF", "{}\r\r\n", strict,
       "!jsonrpc2line: invalid JSON-RPC line: payload contains a carriage return"},
      {"empty input", "", max10, "!EOF"},
  };
  for (size_t chunk : {size_t(1), size_t(3), size_t(4096)}) {
    for (const auto& c : cases) EXPECT_EQ(ReadAll(c.in, c.config, chunk), c.want) << c.name << ", chunk " << chunk;
  }
}

TEST(LineReaderTest, ValidateAndStreamErrorsAndTheCodes) {
  ReaderConfig config;
  const base::Error kNope = base::NewError("nope");
  config.Validate = [&](std::string_view p) { return p == "bad" ? kNope : base::Error(); };
  Reader r(std::make_shared<base::StringByteReader>(" ok \nbad\n"), config);
  EXPECT_EQ(*r.Read(base::Context::Background()), "ok");
  EXPECT_EQ(r.Read(base::Context::Background()).error(), kNope);

  Reader broken(std::make_shared<base::StringByteReader>("par", SIZE_MAX, base::NewError("pipe broke")), ReaderConfig{});
  auto err = broken.Read(base::Context::Background()).error();
  EXPECT_EQ(err.text(), "read JSON-RPC line: pipe broke");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(r.Read(ctx).error(), base::Canceled);

  EXPECT_EQ(errcode::Of(ErrInvalidLine), "JSONRPC2_LINE_INVALID");
  EXPECT_EQ(errcode::Of(ErrLineTooLong), "JSONRPC2_LINE_TOO_LONG");
  EXPECT_EQ(errcode::Of(ErrWriteOutcomeUncertain), "JSONRPC2_WRITE_OUTCOME_UNCERTAIN");
  EXPECT_EQ(errcode::Of(base::Errorf("{}: blank line", ErrInvalidLine)), "JSONRPC2_LINE_INVALID");
}

// Produces `n` bytes of 'a' and a line feed without holding them.
class LongLine final : public base::ByteReader {
 public:
  explicit LongLine(size_t n) : left_(n) {}
  base::IOResult Read(char* p, size_t len) override {
    if (done_) return {0, base::ErrEOF};
    if (left_ == 0) {
      p[0] = '\n';
      done_ = true;
      return {1, {}};
    }
    size_t n = std::min(len, left_);
    std::memset(p, 'a', n);
    left_ -= n;
    return {n, {}};
  }

 private:
  size_t left_;
  bool done_ = false;
};

TEST(LineReaderTest, MaximumZeroMeansSixtyFourMebibytes) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "one task and 64 MiB: left to the AddressSanitizer run, where it takes seconds";
#endif
  Reader at(std::make_shared<LongLine>(kDefaultMaxPayloadBytes), ReaderConfig{});
  auto line = at.Read(base::Context::Background());
  ASSERT_TRUE(line.ok()) << line.error().text();
  EXPECT_EQ(line->size(), size_t(kDefaultMaxPayloadBytes));
  Reader over(std::make_shared<LongLine>(kDefaultMaxPayloadBytes + 1), ReaderConfig{});
  EXPECT_EQ(over.Read(base::Context::Background()).error(), ErrLineTooLong);
}

// A sink that records what it took; optionally takes only part of a write
// without an error.
class Sink final : public base::ByteWriter {
 public:
  base::IOResult Write(std::string_view p) override {
    std::lock_guard<std::mutex> lock(mu);
    size_t n = short_by ? p.size() - short_by : p.size();
    data.append(p.substr(0, n));
    return {n, {}};
  }
  std::mutex mu;
  std::string data;
  size_t short_by = 0;
};

TEST(LineWriterTest, RefusalsLeaveTheStreamUntouched) {
  auto sink = std::make_shared<Sink>();
  WriterConfig config;
  config.MaxPayloadBytes = 10;
  config.StrictUTF8 = true;
  config.RejectEmbeddedCarriageReturn = true;
  const base::Error kNo = base::NewError("refused by validate");
  config.Validate = [&](std::string_view p) { return p == "v" ? kNo : base::Error(); };
  Writer w(sink, config);
  auto bg = base::Context::Background();
  struct Case {
    std::string payload;
    std::string want;
  } cases[] = {
      {"a\nb", "jsonrpc2line: invalid JSON-RPC line: payload contains a newline"},
      {"a\rb", "jsonrpc2line: invalid JSON-RPC line: payload contains a carriage return"},
      {"\xFF", "jsonrpc2line: invalid JSON-RPC line: payload is not UTF-8"},
      {"v", "refused by validate"},
      {"0123456789a", "jsonrpc2line: JSON-RPC line is too long"},
  };
  for (const auto& c : cases) {
    WriteResult r = w.Write(bg, c.payload);
    EXPECT_EQ(r.Outcome, WriteOutcome::kPreWrite) << c.payload;
    EXPECT_EQ(r.Err.text(), c.want);
  }
  EXPECT_EQ(sink->data, "");
  WriteResult ok = w.Write(bg, "0123456789");
  EXPECT_EQ(ok.Outcome, WriteOutcome::kCommitted);
  EXPECT_FALSE(ok.Err);
  EXPECT_EQ(w.EncodeAndWrite(bg, nullptr).Err.text(), "jsonrpc2line: encode function is nil");
  const base::Error kEnc = base::NewError("cannot encode");
  EXPECT_EQ(w.EncodeAndWrite(bg, [&]() -> base::Result<std::string> { return kEnc; }).Err, kEnc);
  auto [ctx, cancel] = base::WithCancel(bg);
  EXPECT_EQ(w.EncodeAndWrite(ctx, [] { return base::Result<std::string>("x"); }).Outcome, WriteOutcome::kCommitted);
  cancel();
  EXPECT_EQ(w.Write(ctx, "late").Err, base::Canceled);
  EXPECT_EQ(sink->data, "0123456789\nx\n");

  Writer unlimited(sink, WriterConfig{});
  EXPECT_EQ(unlimited.Write(bg, std::string(1000, 'z')).Outcome, WriteOutcome::kCommitted);
}

TEST(LineWriterTest, AShortWriteIsUncertainAndEndsTheWriter) {
  auto sink = std::make_shared<Sink>();
  sink->short_by = 1;
  Writer w(sink, WriterConfig{});
  WriteResult r = w.Write(base::Context::Background(), "abc");
  EXPECT_EQ(r.Outcome, WriteOutcome::kUncertain);
  EXPECT_EQ(r.Err, base::ErrShortWrite);
  sink->short_by = 0;
  WriteResult later = w.Write(base::Context::Background(), "def");
  EXPECT_EQ(later.Outcome, WriteOutcome::kPreWrite);
  EXPECT_EQ(later.Err, base::ErrShortWrite);
  EXPECT_EQ(sink->data, "abc");
}

// Records the thread of every write and whether it came through TryWrite,
// which takes a line at once unless told it would block.
class Immediate final : public base::ByteWriter {
 public:
  base::IOResult Write(std::string_view p) override { return Take("write", p); }
  base::IOResult TryWrite(std::string_view p) override {
    if (would_block) return {0, base::ErrWouldBlock};
    if (fail) return {0, fail};
    return Take("try", p);
  }
  base::IOResult Take(const char* how, std::string_view p) {
    std::lock_guard<std::mutex> lock(mu);
    ways.push_back(how);
    same_thread.push_back(std::this_thread::get_id() == caller);
    data.append(p);
    return {p.size(), {}};
  }
  std::mutex mu;
  std::thread::id caller = std::this_thread::get_id();
  bool would_block = false;
  base::Error fail;
  std::vector<std::string> ways;
  std::vector<bool> same_thread;
  std::string data;
};

TEST(LineWriterTest, ALineTheStreamTakesAtOnceIsWrittenOnTheCallersTask) {
  auto out = std::make_shared<Immediate>();
  Writer w(out, WriterConfig{});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  EXPECT_EQ(w.Write(ctx, "a").Outcome, WriteOutcome::kCommitted);
  out->would_block = true;
  EXPECT_EQ(w.Write(ctx, "b").Outcome, WriteOutcome::kCommitted);  // on a write task
  EXPECT_EQ(w.Write(base::Context::Background(), "c").Outcome, WriteOutcome::kCommitted);
  EXPECT_EQ(out->ways, (std::vector<std::string>{"try", "write", "write"}));
  EXPECT_EQ(out->same_thread, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(out->data, "a\nb\nc\n");

  // A failed immediate write is a failed write: uncertain and recorded.
  out->would_block = false;
  out->fail = base::NewError("broken");
  WriterConfig closing;
  closing.FailClosedWrites = true;
  Writer fails(out, closing);
  WriteResult r = fails.Write(ctx, "d");
  EXPECT_EQ(r.Outcome, WriteOutcome::kUncertain);
  EXPECT_TRUE(base::Is(r.Err, ErrWriteOutcomeUncertain));
  EXPECT_TRUE(base::Is(r.Err, out->fail));
  EXPECT_EQ(fails.Write(ctx, "e").Outcome, WriteOutcome::kPreWrite);
  EXPECT_EQ(out->data, "a\nb\nc\n");
}

// Passes writes to a pipe, telling when one has begun.
class Announcing final : public base::ByteWriter {
 public:
  explicit Announcing(std::shared_ptr<platform::FdStream> s) : s_(std::move(s)) {}
  base::IOResult Write(std::string_view p) override {
    ++begun;
    began.count_down();
    return s_->Write(p);
  }
  std::atomic<int> begun{0};
  std::latch began{1};

 private:
  std::shared_ptr<platform::FdStream> s_;
};

struct StalledPeer {
  StalledPeer() {
    auto p = platform::NewPipe();
    EXPECT_TRUE(p.ok());
    pipe = *p;
    out = std::make_shared<Announcing>(pipe.write);
  }
  // Reads what reached the peer once the writing end is closed.
  std::string Drain() {
    pipe.write->Close();
    std::string got;
    char buf[65536];
    for (;;) {
      base::IOResult r = pipe.read->Read(buf, sizeof buf);
      got.append(buf, r.n);
      if (r.err) return got;
    }
  }
  platform::Pipe pipe;
  std::shared_ptr<Announcing> out;
};

// Larger than a pipe holds, so its write blocks while the peer does not read.
const std::string kBig(1 << 20, 'b');

// Starts writing kBig to the stalled peer and ends the caller's context
// once the physical write has begun.
WriteResult CancelMidWrite(Writer& w, StalledPeer& peer) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto first = std::async(std::launch::async, [&, c = ctx] { return w.Write(c, kBig); });
  peer.out->began.wait();
  cancel();
  return first.get();
}

TEST(LineWriterTest, ContextEndingMidWriteIsUncertainAndFailsClosed) {
  StalledPeer peer;
  WriterConfig config;
  config.FailClosedWrites = true;
  Writer w(peer.out, config);
  WriteResult r = CancelMidWrite(w, peer);
  EXPECT_EQ(r.Outcome, WriteOutcome::kUncertain);
  EXPECT_EQ(r.Err.text(), "jsonrpc2line: JSON-RPC write outcome is uncertain\ncontext canceled");
  EXPECT_TRUE(base::Is(r.Err, ErrWriteOutcomeUncertain));
  EXPECT_TRUE(base::Is(r.Err, base::Canceled));
  // Every later write fails at once, although the stalled one still holds
  // the turn.
  WriteResult later = w.Write(base::Context::Background(), "next");
  EXPECT_EQ(later.Outcome, WriteOutcome::kPreWrite);
  EXPECT_EQ(later.Err, r.Err);
  EXPECT_EQ(peer.out->begun.load(), 1);
  peer.pipe.read->Close();  // ends the stalled write
}

TEST(LineWriterTest, ContextEndingWhileWaitingForTheTurnWritesNothing) {
  StalledPeer peer;
  Writer w(peer.out, WriterConfig{});
  WriteResult r = CancelMidWrite(w, peer);
  EXPECT_EQ(r.Outcome, WriteOutcome::kUncertain);
  EXPECT_EQ(r.Err, base::Canceled);  // not failing closed: the context's error alone

  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  auto second = std::async(std::launch::async, [&, c = ctx2] { return w.Write(c, "second"); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  cancel2();
  WriteResult waited = second.get();
  EXPECT_EQ(waited.Outcome, WriteOutcome::kPreWrite);
  EXPECT_EQ(waited.Err, base::Canceled);

  // Drain in the background while the stalled write completes, then check
  // that only the first line reached the peer.
  auto drained = std::async(std::launch::async, [&] {
    std::string got;
    char buf[65536];
    while (got.size() < kBig.size() + 1) {
      base::IOResult rr = peer.pipe.read->Read(buf, sizeof buf);
      got.append(buf, rr.n);
      if (rr.err) break;
    }
    return got;
  });
  std::string got = drained.get();
  EXPECT_EQ(got, kBig + "\n");
  EXPECT_EQ(w.Write(base::Context::Background(), "third").Outcome, WriteOutcome::kCommitted);
  EXPECT_EQ(peer.Drain(), "third\n");
}

TEST(LineWriterTest, BrokenStreamIsUncertainAndRecorded) {
  StalledPeer peer;
  peer.pipe.read->Close();
  WriterConfig config;
  config.FailClosedWrites = true;
  Writer w(peer.out, config);
  WriteResult r = w.Write(base::Context::Background(), "x");
  EXPECT_EQ(r.Outcome, WriteOutcome::kUncertain);
  EXPECT_TRUE(base::Is(r.Err, ErrWriteOutcomeUncertain));
  EXPECT_EQ(base::ErrnoOf(r.Err), EPIPE);
  EXPECT_EQ(w.Write(base::Context::Background(), "y").Err, r.Err);
}

TEST(LineWriterTest, ConcurrentWritersNeverInterleave) {
  auto p = platform::NewPipe();
  ASSERT_TRUE(p.ok());
  Writer w(p->write, WriterConfig{});
  constexpr int kWriters = 8, kEach = 200;
  std::set<std::string> want;
  for (int i = 0; i < kWriters; ++i) want.insert(std::string(5000 + i, char('a' + i)));
  auto reader = std::async(std::launch::async, [&] {
    Reader r(p->read, ReaderConfig{});
    int lines = 0;
    for (;;) {
      auto line = r.Read(base::Context::Background());
      if (!line.ok()) return line.error() == base::ErrEOF ? lines : -1;
      if (!want.count(*line)) return -2;
      ++lines;
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      std::string payload(5000 + i, char('a' + i));
      for (int j = 0; j < kEach; ++j) {
        // Half the writes go through a write task, half on the caller.
        EXPECT_EQ(w.Write(j % 2 ? ctx : base::Context::Background(), payload).Outcome, WriteOutcome::kCommitted);
      }
    });
  }
  for (auto& t : writers) t.join();
  p->write->Close();
  EXPECT_EQ(reader.get(), kWriters * kEach);
}

}  // namespace
}  // namespace orveldaemon::jsonrpc2line
