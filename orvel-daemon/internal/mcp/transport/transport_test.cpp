/*
 * Drives a transport through in-memory checks and real platform pipes, with the test playing the
 * server at the far ends. Wire builds the pipes, hands the transport a stream over them and counts
 * calls of the closer, so a test can tell an operation that merely fails from one that ends the
 * connection. Small readers and writers replace one side of the stream where a test needs a moment
 * or a failure that a pipe can't give on demand. The last test runs reads, writes and closes
 * against each other on separate threads.
 */
#include "orvel-daemon/internal/mcp/transport/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/task.h"
#include "platform/pipe.h"

namespace orveldaemon::mcp::transport {
namespace {

const base::Context kBg = base::Context::Background();

// A transport over two pipes; the test is the server at the far ends.
struct Wire {
  // The transport writes to to_server and reads from from_server; the test holds the opposite end
  // of each.
  platform::Pipe to_server, from_server;
  std::atomic<int> closes{0};
  std::shared_ptr<Transport> transport;
  std::unique_ptr<jsonrpc2line::Reader> server_lines;

  // A given reader takes the place of the from_server pipe as the transport's input. The closer
  // still closes only the two pipes, so a test that passes its own reader must end that reader
  // itself.
  explicit Wire(int64_t max = 1 << 20, std::shared_ptr<base::ByteReader> reader = nullptr) {
    to_server = *platform::NewPipe();
    from_server = *platform::NewPipe();
    Stream s;
    s.reader = reader ? reader : from_server.read;
    s.writer = to_server.write;
    // Closing the write end is what ends the server's reads, and closing the read end supplies the
    // close error the transport reports. The closer captures this, so a Wire has to stay where it
    // was built while its transport can still close.
    s.closer = [this] {
      closes++;
      to_server.write->Close();
      return from_server.read->Close();
    };
    transport = *Transport::New(std::move(s), Options{max});
    server_lines = std::make_unique<jsonrpc2line::Reader>(to_server.read, jsonrpc2line::ReaderConfig{});
  }
  void Send(std::string line) { ASSERT_FALSE(from_server.write->Write(line).err); }
  std::string Received() {
    auto l = server_lines->Read(kBg);
    // The leading "!" marks an error, which can't be mistaken for a JSON line because those begin
    // with a brace.
    return l.ok() ? *l : "!" + l.error().text();
  }
};

sdk::Request Call(int64_t id, std::string method = "ping") { return sdk::Request{sdk::ID::Int64(id), method, "{}"}; }

// Messages are compared as re-encoded text, so a test also notices a change in the payload, such
// as 1.0 turning into 1.
std::string Describe(const base::Result<sdk::Message>& m) {
  if (!m.ok()) return "!" + m.error().text();
  auto text = sdk::EncodeMessage(*m);
  return text.ok() ? *text : "?";
}

TEST(TransportTest, NewRefusesIncompleteStreamsAndOptions) {
  auto r = std::make_shared<base::StringByteReader>("");
  auto w = platform::NewPipe()->write;
  auto closer = [] { return base::Error(); };
  struct Case {
    Stream stream;
    Options options;
    std::string want;
  } cases[] = {
      {{nullptr, w, closer}, {1}, "mcp transport: stream reader is nil"},
      {{r, nullptr, closer}, {1}, "mcp transport: stream writer is nil"},
      {{r, w, nullptr}, {1}, "mcp transport: stream closer is nil"},
      {{r, w, closer}, {0}, "mcp transport: max message bytes must be positive"},
      {{r, w, closer}, {-5}, "mcp transport: max message bytes must be positive"},
      {{r, w, closer}, {1, BatchPolicy(7)}, "mcp transport: unsupported batch policy 7"},
  };
  // Each case has a single fault, so the text shows which check refused it. The value 7 is no
  // named policy, but BatchPolicy has a fixed underlying type, so the cast is well defined.
  for (auto& c : cases) {
    auto t = Transport::New(c.stream, c.options);
    ASSERT_FALSE(t.ok()) << c.want;
    EXPECT_EQ(t.error().text(), c.want);
  }
}

TEST(TransportTest, SecondConnectIsRefusedAndTheFirstKeepsWorking) {
  Wire wire;
  auto conn = wire.transport->Connect(kBg);
  ASSERT_TRUE(conn.ok());
  auto again = wire.transport->Connect(kBg);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(base::Is(again.error(), ErrTransportUsed));
  EXPECT_EQ(again.error().text(), "mcp transport: transport already used");
  // The refusal comes before Connect touches the stream; a close here would have broken the first
  // connection.
  EXPECT_EQ(wire.closes.load(), 0);

  ASSERT_FALSE((*conn)->Write(kBg, Call(1)));
  EXPECT_EQ(wire.Received(), R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{}})");
  wire.Send(R"({"jsonrpc":"2.0","id":1,"result":{"n":1.0}})" "\n");
  EXPECT_EQ(Describe((*conn)->Read(kBg)), R"({"jsonrpc":"2.0","id":1,"result":{"n":1.0}})");
  EXPECT_EQ((*conn)->SessionID(), "");
}

TEST(TransportTest, ConnectWithEndedContextClosesTheStreamForGood) {
  Wire wire;
  auto [ctx, cancel] = base::WithCancel(kBg);
  cancel();
  auto conn = wire.transport->Connect(ctx);
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(base::Is(conn.error(), base::Canceled));
  EXPECT_EQ(wire.closes.load(), 1);
  // The failed attempt used up the transport's one connection, so even a live context is refused
  // now, and with ErrTransportUsed rather than the closed error.
  auto later = wire.transport->Connect(kBg);
  ASSERT_FALSE(later.ok());
  EXPECT_TRUE(base::Is(later.error(), ErrTransportUsed));
  // This gives the stored result of the close made inside Connect; the closer isn't run again.
  EXPECT_FALSE(wire.transport->Close());
  EXPECT_EQ(wire.closes.load(), 1);
}

// Lines that end the connection, and the limit itself, which does not.
TEST(TransportTest, ReadErrorsEndTheConnection) {
  const int64_t kMax = 64;
  // The opening text has 45 bytes and the closing quote and braces 3, so 64 - 45 - 3 = 16 letters
  // fill the line to exactly 64 bytes. The newline isn't counted.
  std::string at_limit = R"({"jsonrpc":"2.0","method":"n","params":{"p":")";
  at_limit += std::string(kMax - at_limit.size() - 3, 'x') + "\"}}";
  ASSERT_EQ(int64_t(at_limit.size()), kMax);
  std::string over = at_limit;
  // The extra letter goes inside the string, ahead of the last three characters, so the 65-byte
  // line is still valid JSON and only its length can be at fault.
  over.insert(over.size() - 3, "x");
  struct Case {
    const char* name;
    std::string line;
    const base::Error* wraps;  // nullptr: accepted
  } cases[] = {
      {"at the limit", at_limit + "\n", nullptr},
      {"limit plus one", over + "\n", &ErrMessageTooLarge},
      {"batch", R"([{"jsonrpc":"2.0","method":"n"}])" "\n", &ErrInvalidMessage},
      {"blank line", "   \n", &ErrInvalidMessage},
      {"not a message", "{\"jsonrpc\":\"1.0\"}\n", &ErrInvalidMessage},
      {"carriage return inside", "{\"jsonrpc\":\"2.0\",\r\"method\":\"n\"}\n", &ErrInvalidMessage},
  };
  // The wrong version gets through the line reader and fails in the message decoder, whose error
  // the read loop wraps in ErrInvalidMessage. Each case needs a new Wire because an error ends the
  // connection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire(kMax);
    auto conn = wire.transport->Connect(kBg);
    ASSERT_TRUE(conn.ok());
    wire.Send(c.line);
    auto got = (*conn)->Read(kBg);
    if (!c.wraps) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(wire.closes.load(), 0);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), *c.wraps)) << got.error().text();
    // The read that delivers the error is also the one that closes the stream. The later read and
    // write find it closed and must not close it again.
    EXPECT_EQ(wire.closes.load(), 1);
    auto after = (*conn)->Read(kBg);
    ASSERT_FALSE(after.ok());
    EXPECT_TRUE(base::Is(after.error(), sdk::ErrConnectionClosed));
    base::Error w = (*conn)->Write(kBg, Call(2));
    EXPECT_TRUE(base::Is(w, sdk::ErrConnectionClosed));
  }
}

TEST(TransportTest, EndOfStreamClosesAndJoinsTheCloseError) {
  Wire wire;
  auto conn = wire.transport->Connect(kBg);
  ASSERT_TRUE(conn.ok());
  wire.from_server.write->Close();
  auto got = (*conn)->Read(kBg);
  ASSERT_FALSE(got.ok());
  // The read returns a joined error, so the cause is looked for with Is instead of being compared
  // directly.
  EXPECT_TRUE(base::Is(got.error(), base::ErrEOF)) << got.error().text();
  EXPECT_EQ(wire.closes.load(), 1);
}

// Serves one line, cancelling the reading caller's context in the same
// moment, so the message and the end of the context meet.
class CancellingReader final : public base::ByteReader {
 public:
  CancellingReader(std::string line, base::CancelFunc cancel) : line_(std::move(line)), cancel_(std::move(cancel)) {}
  base::IOResult Read(char* p, size_t len) override {
    // Only the first call serves the line. Later calls block until Close, so the background task
    // sees no end of stream while the test runs.
    if (served_.exchange(true)) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_; });
      return {0, base::ErrClosed};
    }
    // The cancel comes before the bytes are handed back, so the context has ended before the line
    // can be decoded.
    cancel_();
    size_t n = std::min(len, line_.size());
    memcpy(p, line_.data(), n);
    return {n, {}};
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::string line_;
  base::CancelFunc cancel_;
  std::atomic<bool> served_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

TEST(TransportTest, MessageArrivingAsTheReadGivesUpIsReturnedByTheNextRead) {
  // Thread timing decides where the message waits when the first read gives up: still in the
  // queue, or already taken and put aside as the pending read. Many rounds give both paths a
  // chance, and the next read must find the message either way.
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = base::WithCancel(kBg);
    auto reader = std::make_shared<CancellingReader>(R"({"jsonrpc":"2.0","id":7,"result":{}})" "\n", cancel);
    Wire wire(1 << 20, reader);
    auto conn = wire.transport->Connect(kBg);
    ASSERT_TRUE(conn.ok());
    auto first = (*conn)->Read(ctx);
    if (first.ok()) {
      // The message won the race outright.
      EXPECT_EQ(Describe(first), R"({"jsonrpc":"2.0","id":7,"result":{}})");
    } else {
      EXPECT_TRUE(base::Is(first.error(), base::Canceled));
      EXPECT_EQ(Describe((*conn)->Read(kBg)), R"({"jsonrpc":"2.0","id":7,"result":{}})");
    }
    // A read that gives up is not a read error, so the stream stays open.
    EXPECT_EQ(wire.closes.load(), 0);
    // The Wire's closer doesn't reach this reader, so a background task blocked in its second Read
    // has to be released here.
    reader->Close();
    (void)(*conn)->Close();
  }
}

// Counts the bytes served, so a test knows a line has left the stream.
class CountingReader final : public base::ByteReader {
 public:
  explicit CountingReader(std::shared_ptr<base::ByteReader> in) : in_(std::move(in)) {}
  base::IOResult Read(char* p, size_t len) override {
    base::IOResult r = in_->Read(p, len);
    if (r.n > 0) {
      served_ += r.n;
      served_.notify_all();
    }
    return r;
  }
  void WaitServed(size_t n) {
    // The wait returns at once if the count has moved on from the value just loaded, so bytes
    // served between the load and the wait aren't missed. The count shows that the line has left
    // the pipe, not that it has been decoded or queued.
    for (size_t now = served_.load(); now < n; now = served_.load()) served_.wait(now);
  }

 private:
  std::shared_ptr<base::ByteReader> in_;
  std::atomic<size_t> served_{0};
};

TEST(TransportTest, ClosedStreamWinsOverAQueuedMessage) {
  auto pipe = *platform::NewPipe();
  auto counting = std::make_shared<CountingReader>(pipe.read);
  Wire wire(1 << 20, counting);
  auto conn = wire.transport->Connect(kBg);
  ASSERT_TRUE(conn.ok());
  std::string line = R"({"jsonrpc":"2.0","method":"notifications/x"})" "\n";
  ASSERT_FALSE(pipe.write->Write(line).err);
  counting->WaitServed(line.size());
  pipe.write->Close();  // the reader task may go on to the end of stream
  EXPECT_FALSE((*conn)->Close());
  // Whether the message had reached the queue by the time of the close is left open; Read checks
  // for the close first, so the answer is the same.
  auto got = (*conn)->Read(kBg);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), sdk::ErrConnectionClosed));
  EXPECT_EQ(got.error().text(), "connection closed");
  EXPECT_EQ(wire.closes.load(), 1);
}

// Takes half of the first write and fails.
class HalfWriter final : public base::ByteWriter {
 public:
  // With part of the line taken and an error besides, the line writer can't say whether the
  // message went out, which makes the outcome uncertain.
  base::IOResult Write(std::string_view p) override { return {p.size() / 2, base::NewError("broken pipe")}; }
};

TEST(TransportTest, UncertainWriteClosesAndRefusedWriteDoesNot) {
  Wire wire(64);
  auto conn = wire.transport->Connect(kBg);
  ASSERT_TRUE(conn.ok());
  // Too long for the line: refused before writing, the connection lives.
  base::Error too_long = (*conn)->Write(kBg, sdk::Request{sdk::ID::Int64(1), "m", R"({"p":")" + std::string(80, 'x') + "\"}"});
  EXPECT_TRUE(base::Is(too_long, ErrMessageTooLarge)) << too_long.text();
  EXPECT_FALSE((*conn)->Write(kBg, Call(2)));
  // This request is 52 bytes and fits the limit of 64. It is also the first line the server gets,
  // so nothing of the refused one was sent.
  EXPECT_EQ(wire.Received(), R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{}})");
  EXPECT_EQ(wire.closes.load(), 0);

  std::atomic<int> closes{0};
  std::vector<WriteOutcome> seen;
  // The closer fails on purpose, so its text can be found in the write's error. No read is made
  // here, and a read error closes the stream only when a read takes it, so the one close counted
  // comes from the write.
  Stream s{std::make_shared<base::StringByteReader>(""), std::make_shared<HalfWriter>(), [&] {
             closes++;
             return base::NewError("close failed");
           }};
  Options o{1 << 10};
  // The observer runs on the writing thread inside Write, so a plain vector is enough.
  o.observe_write = [&](const base::Context&, const sdk::Message&, const WriteResult& r) { seen.push_back(r.Outcome); };
  auto t = *Transport::New(std::move(s), o);
  auto c = t->Connect(kBg);
  ASSERT_TRUE(c.ok());
  base::Error err = (*c)->Write(kBg, Call(1));
  EXPECT_TRUE(base::Is(err, ErrWriteOutcomeUncertain)) << err.text();
  EXPECT_NE(err.text().find("close failed"), std::string::npos) << err.text();
  EXPECT_EQ(closes.load(), 1);
  EXPECT_TRUE(base::Is((*c)->Write(kBg, Call(2)), sdk::ErrConnectionClosed));
  // The second write is reported too, as kPreWrite, because it was refused before any byte went
  // out.
  EXPECT_EQ(seen, (std::vector<WriteOutcome>{WriteOutcome::kUncertain, WriteOutcome::kPreWrite}));
  EXPECT_EQ(t->Close().text(), "close failed");
}

TEST(TransportTest, ReadsWritesAndCloseRace) {
  for (int round = 0; round < 20; ++round) {
    Wire wire;
    auto conn = *wire.transport->Connect(kBg);
    std::atomic<bool> stop{false};
    std::thread server([&] {
      // Echoes every line it gets as a response until its input ends.
      for (;;) {
        auto line = wire.server_lines->Read(kBg);
        if (!line.ok()) break;
        (void)wire.from_server.write->Write(R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n");
      }
    });
    std::thread reader([&] {
      while (conn->Read(kBg).ok()) {
      }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < 50 && !stop; ++i) {
          // A true error stops the writer, which is expected once the close has gone through.
          if (conn->Write(kBg, Call(w * 100 + i))) break;
        }
      });
    }
    std::thread closer([&] {
      (void)wire.transport->Close();
      (void)conn->Close();
      stop = true;
    });
    // The closer is joined first because its close is what ends the reader's loop and makes the
    // writers' calls fail.
    closer.join();
    for (auto& t : writers) t.join();
    reader.join();
    wire.to_server.read->Close();
    server.join();
    // Two explicit closes, and perhaps others from failing reads or writes, must still run the
    // closer once.
    EXPECT_EQ(wire.closes.load(), 1);
    EXPECT_TRUE(base::Is(conn->Read(kBg).error(), sdk::ErrConnectionClosed));
  }
}

}  // namespace
}  // namespace orveldaemon::mcp::transport
