// The sender and the receiver against each other, with the fragments in
// between reordered, repeated, altered or lost, and many at once.
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "orvel-daemon/internal/messagechannel/errors.h"
#include "orvel-daemon/internal/messagechannel/receiver.h"
#include "orvel-daemon/internal/messagechannel/sender.h"
#include "orvel-daemon/internal/messagechannel/test_util.h"

namespace orveldaemon::messagechannel {
namespace {

using testutil::JsonText;
using testutil::RandomBytes;

// The store's time limit for groups. Tests advance the fake clock by this amount to make groups
// expire without waiting.
constexpr auto kLoopbackTTL = std::chrono::seconds(300);

// Passed to Receive along with each frame and handed through to the handler, which checks that it
// arrives unchanged.
struct Source {
  std::string name;
};

// Joins senders and receivers through one codec, one store and shared limiters, so a reservation
// leaked by any of them shows up in TearDown. Members are initialized in the order declared, so
// reassembly_ and clock_ must stay above store_, whose initializer uses them.
class LoopbackTest : public ::testing::Test {
 protected:
  // The store is closed before the loads are read, because groups and tombstones still in it count
  // towards the reassembly load. Receivers are locals of the test bodies and are gone by now.
  // ConcurrentSendersOneStore has already closed the store, so there Close runs a second time.
  void TearDown() override {
    store_->Close(ctx_);
    store_.reset();
    EXPECT_EQ(send_limiter_->Load(), LimiterLoad{});
    EXPECT_EQ(reassembly_->Load(), LimiterLoad{});
    EXPECT_EQ(codec_->EncodeLoad(), LimiterLoad{});
    EXPECT_EQ(codec_->DecodeLoad(), LimiterLoad{});
  }

  Sender MakeSender(const Limits& limits, SendFragmentFunc f) {
    auto s = NewSender(SendLimits{limits}, send_limiter_, std::move(f), nullptr, {WithCompression(codec_)});
    // EXPECT rather than ASSERT, since ASSERT returns without a value and does not compile in a
    // function that has a result.
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text());
    return std::move(*s);
  }
  Receiver<Source> MakeReceiver(const Limits& limits) {
    auto r = NewReceiver<Source>(
        ReceiveLimits{limits}, store_,
        [this](const base::Context&, const Source& s, std::string_view m) -> base::Error {
          std::lock_guard lock(mu_);
          EXPECT_EQ(s.name, "gen-1");
          // Stores a copy: the view points into a buffer that need not outlive the handler call.
          delivered_.emplace_back(m);
          return {};
        },
        [this](Event e) {
          std::lock_guard lock(mu_);
          events_.push_back(e);
        },
        {WithCompression(codec_)});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return std::move(*r);
  }

  base::FakeClock clock_;
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<CompressionCodec> codec_ = *NewCompressionCodec({16 << 20, 2, 2, 32 << 20});
  std::shared_ptr<SendWorkLimiter> send_limiter_ = *NewSendWorkLimiter(1, 33552416);
  // The first argument is the number of slots, which ManyMultiFragmentMessagesWithinOneTimeLimit
  // deliberately exceeds with 200 messages.
  std::shared_ptr<ReassemblyLimiter> reassembly_ = *NewReassemblyLimiter(64, 64 << 20);
  // The daemon gives the store and the receiver one observer.
  std::shared_ptr<MemoryStore> store_ = *NewMemoryStore(
      kLoopbackTTL, reassembly_,
      [this](Event e) {
        std::lock_guard lock(mu_);
        events_.push_back(e);
      },
      clock_);
  // Guards delivered_ and events_, which handlers and observers fill from several threads in the
  // concurrent test. Tests that receive on their own thread alone read them without it.
  std::mutex mu_;
  std::vector<std::string> delivered_;
  std::vector<Event> events_;
};

// Flips one bit in the middle of the data and leaves the length and the sha256 field alone. The
// fragment therefore still passes the structural checks, and only the checksum can expose it.
std::string Altered(const std::string& frame) {
  Fragment f = *DecodeFragment(frame);
  std::string data(f.data);
  data[data.size() / 2] ^= 0x01;
  f.data = data;
  return EncodeFragment(f);
}

TEST_F(LoopbackTest, EveryWayTheFragmentsMayArrive) {
  enum class Mode { kInOrder, kReversed, kDuplicated, kAltered, kDropped };
  struct Message {
    const char* name;
    std::string raw;
    bool route = false;
    // 0 means that the count is not checked, used for the JSON message, whose compressed size is
    // not fixed here.
    size_t fragments;
    MessageEncoding encoding = MessageEncoding::kIdentity;
  };
  // The sizes straddle the 524288-byte fragment limit: one byte more makes 2 fragments, 1048577 =
  // 2 * 524288 + 1 makes 3, and 16 MiB fills exactly the 32 allowed. Random bytes are expected to
  // travel as they are, JSON as zstd.
  const std::vector<Message> messages = {
      {"3 B", "abc", false, 1},
      {"524,288 B", RandomBytes(524288, 2), false, 1},
      {"524,289 B", RandomBytes(524289, 3), false, 2},
      {"1,048,577 B", RandomBytes(1048577, 4), false, 3},
      {"16 MiB random", RandomBytes(16 << 20, 5), false, 32},
      {"16 MiB routed", RandomBytes(16 << 20, 6), true, 32},
      {"16 MiB JSON", JsonText(16 << 20), false, 0, MessageEncoding::kZstd},
  };
  Receiver<Source> r = MakeReceiver(kDefaultLimits);
  const Source source{"gen-1"};
  // The longest return key that is accepted, so the routed message has the largest route metadata.
  const std::string key(256, 'q');
  for (const Message& m : messages) {
    for (Mode mode : {Mode::kInOrder, Mode::kReversed, Mode::kDuplicated, Mode::kAltered, Mode::kDropped}) {
      SCOPED_TRACE(std::string(m.name) + " mode " + std::to_string(static_cast<int>(mode)));
      delivered_.clear();
      std::vector<std::string> frames;
      Sender s = MakeSender(kDefaultLimits, [&](const base::Context&, std::string f) {
        frames.push_back(std::move(f));
        return base::Error();
      });
      base::Error err = m.route ? s.SendReturn(ctx_, m.raw, ReturnKind::kStreamReturn, key) : s.Send(ctx_, m.raw);
      ASSERT_FALSE(err) << err.text();
      if (m.fragments) {
        ASSERT_EQ(frames.size(), m.fragments);
      }
      EXPECT_EQ(DecodeFragment(frames[0])->encoding, static_cast<int32_t>(m.encoding));
      std::vector<std::string> feed = frames;
      switch (mode) {
        case Mode::kInOrder: break;
        case Mode::kReversed: std::reverse(feed.begin(), feed.end()); break;
        // Three fragments are fed as 0 0 1 1 2 2 0 1 2, so repeats come both while the group is
        // collecting and after it has completed. A single fragment is fed three times, hence the 3
        // copies expected below.
        case Mode::kDuplicated:
          feed.clear();
          for (const std::string& f : frames) feed.insert(feed.end(), {f, f});
          feed.insert(feed.end(), frames.begin(), frames.end());
          break;
        case Mode::kAltered: feed[feed.size() / 2] = Altered(feed[feed.size() / 2]); break;
        // For a one-fragment message this leaves nothing to feed, so no group exists to time out;
        // the check further down asks for more than one frame for that reason.
        case Mode::kDropped: feed.erase(feed.begin() + static_cast<long>(feed.size() / 2)); break;
      }
      // The returned errors are ignored because the altered mode is bound to produce one; what
      // counts is what was delivered.
      for (const std::string& f : feed) r.Receive(ctx_, "gen-1", source, f);
      // A multi-fragment message arrives once; a one-fragment message
      // leaves no trace and arrives as often as it is received.
      const bool arrives = mode != Mode::kAltered && mode != Mode::kDropped;
      const size_t copies = frames.size() == 1 && mode == Mode::kDuplicated ? 3 : 1;
      ASSERT_EQ(delivered_.size(), arrives ? copies : 0u);
      if (arrives) EXPECT_TRUE(delivered_[0] == m.raw);
      if (mode == Mode::kAltered) {
        // The original fragments, late, deliver nothing more.
        for (const std::string& f : frames) r.Receive(ctx_, "gen-1", source, f);
        // A rejected group leaves a tombstone that turns the good fragments away too. A single
        // fragment never enters the store, so its good copy is delivered.
        EXPECT_EQ(delivered_.size(), frames.size() == 1 ? 1u : 0u);
      }
      if (mode == Mode::kDropped && frames.size() > 1) {
        // Clears the events from feeding, so that the comparison sees just those raised by
        // advancing the clock.
        events_.clear();
        clock_.Advance(kLoopbackTTL);  // the incomplete group times out
        EXPECT_EQ(events_, std::vector<Event>{Event::kReassemblyTimeout});
        EXPECT_TRUE(delivered_.empty());
      }
      clock_.Advance(kLoopbackTTL);  // tombstones and incomplete groups leave
      // The receiver and the store are reused for the next round, which must start without
      // leftover groups.
      EXPECT_EQ(reassembly_->Load(), LimiterLoad{});
    }
  }
}

TEST_F(LoopbackTest, ManyMultiFragmentMessagesWithinOneTimeLimit) {
  // With 64 slots, 200 two-fragment messages in one time limit all arrive,
  // and recent ones still absorb their retransmissions.
  const Limits limits{65536, 32768, 32, 1 << 20};
  Receiver<Source> r = MakeReceiver(limits);
  const Source source{"gen-1"};
  std::vector<std::string> frames;
  Sender s = MakeSender(limits, [&](const base::Context&, std::string f) {
    frames.push_back(std::move(f));
    return base::Error();
  });
  std::vector<std::vector<std::string>> sent;
  for (int i = 0; i < 200; ++i) {
    frames.clear();
    // 40000 bytes exceed the 32768 allowed per fragment, which gives two fragments.
    ASSERT_FALSE(s.Send(ctx_, RandomBytes(40000, 100 + i)));
    ASSERT_EQ(frames.size(), 2u);
    for (const std::string& f : frames) ASSERT_FALSE(r.Receive(ctx_, "gen-1", source, f));
    sent.push_back(frames);
    // 200 steps of one second stay below the 300-second limit, so no slot is freed by expiry and
    // finished messages have to make room for new ones.
    clock_.Advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(delivered_.size(), 200u);
  // Replays the 49 newest messages, 199 down to 151, which is fewer than the 64 slots. None may be
  // delivered again.
  for (int i = 199; i > 150; --i) {
    for (const std::string& f : sent[i]) ASSERT_FALSE(r.Receive(ctx_, "gen-1", source, f));
  }
  EXPECT_EQ(delivered_.size(), 200u);
  EXPECT_EQ(std::count(events_.begin(), events_.end(), Event::kCapacityRejected), 0);
}

// Three threads send 3 MiB JSON messages at once, so compressions on the
// codec's helper threads and on the callers' own threads overlap; every
// message then arrives whole.
TEST_F(LoopbackTest, LargeMessagesSentFromSeveralThreads) {
  std::mutex sent_mu;
  std::vector<std::pair<std::string, std::vector<std::string>>> sent;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        // The length differs for each thread and round, so no two messages are equal and a mix-up
        // would be noticed.
        std::string raw = JsonText((3 << 20) + 1000 * t + i);
        std::vector<std::string> frames;
        Sender s = MakeSender(kDefaultLimits, [&](const base::Context&, std::string f) {
          frames.push_back(std::move(f));
          return base::Error();
        });
        base::Error err = s.Send(ctx_, raw);
        EXPECT_FALSE(err) << err.text();
        std::lock_guard lock(sent_mu);
        sent.emplace_back(std::move(raw), std::move(frames));
      }
    });
  }
  // After the joins no other thread touches sent, so the loop below reads it without sent_mu.
  for (auto& t : threads) t.join();
  Receiver<Source> r = MakeReceiver(kDefaultLimits);
  const Source source{"gen-1"};
  for (const auto& [raw, frames] : sent) {
    for (const std::string& f : frames) EXPECT_FALSE(r.Receive(ctx_, "gen-1", source, f));
    ASSERT_FALSE(delivered_.empty());
    // All receiving happens on this thread, so the newest delivery must be the message just fed.
    EXPECT_TRUE(delivered_.back() == raw);
  }
  EXPECT_EQ(delivered_.size(), 9u);
}

// Eight threads send and receive through one store and the shared limiters
// while the clock fires group timers, and the store closes at the end.
TEST_F(LoopbackTest, ConcurrentSendersOneStore) {
  const Limits limits{65536, 32768, 32, 1 << 20};
  Receiver<Source> r = MakeReceiver(limits);
  const Source source{"gen-1"};
  std::mutex fed_mu;
  std::mt19937 shuffle_rng(7);
  std::atomic<bool> stop{false};
  // Moves the fake clock 5 seconds per real millisecond or slower, so a 300-second limit passes in
  // 60 steps and groups can expire while their fragments are still being fed.
  std::thread ticker([&] {
    while (!stop.load()) {
      clock_.Advance(std::chrono::seconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  struct Sent {
    size_t fragments = 0;
    bool outlived = false;  // a whole time limit passed while it was fed twice
  };
  std::map<std::string, Sent> expected;
  std::set<std::string> codes;  // of the errors Receive returned
  std::mutex expected_mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        // The random messages for i = 1 and 2 stay under 32768 bytes and need one fragment; those
        // from i = 4 on need several. Both delivery paths are thus exercised, as the checks at the
        // end confirm.
        std::string raw = (i % 3 == 0) ? JsonText(50000 + 997 * i + t) : RandomBytes(1000 + 9000 * i + t, t * 100 + i);
        std::vector<std::string> frames;
        Sender s = MakeSender(limits, [&](const base::Context&, std::string f) {
          frames.push_back(std::move(f));
          return base::Error();
        });
        auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::seconds(120));
        base::Error err = s.Send(ctx, raw);
        cancel();
        EXPECT_FALSE(err) << err.text();
        {
          // The generator is shared by all threads and is not safe for concurrent use, so
          // shuffling takes a lock.
          std::lock_guard lock(fed_mu);
          std::shuffle(frames.begin(), frames.end(), shuffle_rng);
        }
        std::set<std::string> got;
        const base::Time before = clock_.Now();
        for (int copy = 0; copy < 2; ++copy) {  // sent, then retransmitted
          for (const std::string& f : frames) {
            // An error without a code is recorded by its full text, which is not in the allowed
            // set and so fails the test.
            if (base::Error e = r.Receive(ctx_, "gen-1", source, f)) got.insert(ErrorCode(e).value_or(e.text()));
          }
        }
        // Measured from before the first Receive to after the last. If less than the limit has
        // passed, no group or tombstone of this message can have expired in between, and a second
        // delivery would be an error.
        const bool outlived = clock_.Now() - before >= kLoopbackTTL;
        std::lock_guard lock(expected_mu);
        expected[raw] = {frames.size(), outlived};
        codes.insert(got.begin(), got.end());
      }
    });
  }
  std::thread closer([&] {
    for (auto& t : threads) t.join();
    store_->Close(ctx_);
  });
  closer.join();
  // The ticker is stopped only after the store has closed, so timers keep firing while Close runs.
  stop = true;
  ticker.join();
  // Only messages that were sent arrive. A multi-fragment one arrives at
  // most once within its time limit (it may also have timed out); a
  // one-fragment one at most once per copy (a copy finding both
  // decompressions busy is dropped).
  std::lock_guard lock(mu_);
  std::map<std::string, size_t> seen;
  for (const std::string& m : delivered_) ++seen[m];
  size_t singles = 0;
  for (const auto& [m, sent] : expected) {
    if (sent.fragments == 1) ++singles;
    EXPECT_LE(seen[m], sent.fragments == 1 || sent.outlived ? 2u : 1u);
  }
  EXPECT_GT(singles, 0u);
  EXPECT_GT(expected.size() - singles, 0u);
  // A delivered text that was never sent would mean fragments of different messages were joined.
  for (const auto& [m, n] : seen) EXPECT_TRUE(expected.count(m));
  // Checksum mismatches and conflicts are absent from this set, so any mixing of groups under
  // concurrency fails the test.
  const std::set<std::string> allowed = {"DECODE_CAPACITY_EXCEEDED", "REASSEMBLY_TIMEOUT", "REASSEMBLY_PART_EXPIRED"};
  for (const std::string& code : codes) EXPECT_TRUE(allowed.count(code)) << code;
}

}  // namespace
}  // namespace orveldaemon::messagechannel
