/*
 * Drives a Sender with plain calls and checks the fragments, errors and events that come out.
 * SenderTest holds one limiter, one codec and a Recorder as the send function; most tests build a
 * Sender with Make, send random or JSON bytes and look at what was recorded. Gate takes the
 * Recorder's place where a send has to be caught halfway. The shared limiter and codec must be
 * idle again when a test ends, so what a send takes is also checked to be given back.
 */
#include "orvel-daemon/internal/messagechannel/sender.h"

#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "orvel-daemon/internal/messagechannel/errors.h"
#include "orvel-daemon/internal/messagechannel/test_util.h"

namespace orveldaemon::messagechannel {
namespace {

using testutil::JsonText;
using testutil::RandomBytes;

SendLimits Send(const Limits& l) { return SendLimits{l}; }

// Records every fragment; fails the call numbered fail_at (0-based).
struct Recorder {
  std::mutex mu;
  std::vector<std::string> frames;
  int fail_at = -1;
  SendFragmentFunc Func() {
    return [this](const base::Context&, std::string f) -> base::Error {
      std::lock_guard lock(mu);
      // A failed call records nothing, so the size stays at fail_at and later calls fail too. The
      // default -1 matches no size.
      if (static_cast<int>(frames.size()) == fail_at) return base::NewError("velmora: not connected");
      frames.push_back(std::move(f));
      return {};
    };
  }
};

class SenderTest : public ::testing::Test {
 protected:
  // A send that failed, was refused or was canceled must leave as little behind as one that
  // succeeded: no bytes, no slot, no place in the queue.
  void TearDown() override {
    EXPECT_EQ(limiter_->Load(), LimiterLoad{});
    EXPECT_EQ(codec_->EncodeLoad(), LimiterLoad{});
    EXPECT_EQ(limiter_->Waiting(), 0u);
  }
  // With compress = false the representation equals the raw bytes, so the sizes in error texts can
  // be predicted.
  Sender Make(const Limits& l = kDefaultLimits, bool compress = true) {
    std::vector<EndpointOption> opts;
    if (compress) opts.push_back(WithCompression(codec_));
    auto s = NewSender(Send(l), limiter_, rec_.Func(), [this](Event e) { events_.push_back(e); }, opts);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text());
    return *s;
  }
  // Room for one multi-fragment send at a time, so a second one has to wait.
  std::shared_ptr<SendWorkLimiter> limiter_ = *NewSendWorkLimiter(1, 33552416);
  // 16 << 20 is 16777216, the MaxMessageBytes of kDefaultLimits; NewSender refuses a codec that
  // allows less.
  std::shared_ptr<CompressionCodec> codec_ = *NewCompressionCodec({16 << 20, 2, 2, 32 << 20});
  Recorder rec_;
  std::vector<Event> events_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(SenderTest, ConstructionChecks) {
  auto send = rec_.Func();
  EXPECT_EQ(NewSendWorkLimiter(0, 1).error().text(), "CONFIG_INVALID: maxInflightSends must be positive, got 0");
  EXPECT_EQ(NewSendWorkLimiter(1, 0).error().text(), "CONFIG_INVALID: maxInflightWorkBytes must be positive");
  EXPECT_EQ(NewSender(Send(kDefaultLimits), nullptr, send, nullptr).error().text(),
            "CONFIG_INVALID: SendWorkLimiter must not be nil");
  EXPECT_EQ(NewSender(Send(kDefaultLimits), limiter_, nullptr, nullptr).error().text(),
            "CONFIG_INVALID: SendFragmentFunc must not be nil");
  EXPECT_TRUE(HasCode(NewSender(Send({0, 0, 0, 0}), limiter_, send, nullptr).error(), kConfigInvalid));
  auto small = *NewCompressionCodec({1 << 20, 1, 1, 1 << 20});
  EXPECT_EQ(NewSender(Send(kDefaultLimits), limiter_, send, nullptr, {WithCompression(small)}).error().text(),
            "CONFIG_INVALID: CompressionCodec MaxMessageBytes 1048576 is below endpoint MaxMessageBytes 16777216");
}

TEST_F(SenderTest, PlansTheFewestNearEqualFragments) {
  const std::string key(256, 'k');
  struct Case {
    const char* name;
    Limits limits;
    std::string raw;
    bool route;
    std::vector<size_t> encoded;  // per fragment; empty: check data_lens only
    std::vector<size_t> data_lens;
    MessageEncoding encoding = MessageEncoding::kIdentity;
  };
  // One byte over 524288 makes two fragments, and the odd byte goes to the first: 262145 and
  // 262144. 1048577 over three is 349525 with 2 left over, so the first two get one more. The
  // 256-byte key and the kind cost 261 bytes in each fragment, 524621 against 524360, without
  // taking room from the data.
  const std::vector<Case> cases = {
      {"abc", kDefaultLimits, "abc", false, {67}, {3}},
      {"one full fragment", kDefaultLimits, RandomBytes(524288), false, {524358}, {524288}},
      {"one byte more", kDefaultLimits, RandomBytes(524289), false, {262215, 262214}, {262145, 262144}},
      {"three", kDefaultLimits, RandomBytes(1048577), false, {}, {349526, 349526, 349525}},
      {"largest", kDefaultLimits, RandomBytes(16 << 20), false, std::vector<size_t>(32, 524360),
       std::vector<size_t>(32, 524288)},
      {"largest routed", kDefaultLimits, RandomBytes(16 << 20), true, std::vector<size_t>(32, 524621),
       std::vector<size_t>(32, 524288)},
      {"bootstrap", kBootstrapLimits, RandomBytes(32768), false, {32838}, {32768}},
      {"json travels compressed", kDefaultLimits, JsonText(16 << 20), false, {}, {}, MessageEncoding::kZstd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.frames.clear();
    // Only the default limits get the codec. Random bytes gain nothing from compression, so they
    // are still expected as identity.
    Sender s = Make(c.limits, c.limits == kDefaultLimits);
    base::Error err = c.route ? s.SendReturn(ctx_, c.raw, ReturnKind::kSyncResponse, key) : s.Send(ctx_, c.raw);
    ASSERT_FALSE(err) << err.text();
    if (!c.encoded.empty()) {
      std::vector<size_t> sizes;
      for (const std::string& f : rec_.frames) sizes.push_back(f.size());
      EXPECT_EQ(sizes, c.encoded);
    }
    std::vector<size_t> lens;
    std::string joined;
    for (size_t i = 0; i < rec_.frames.size(); ++i) {
      auto f = DecodeFragment(rec_.frames[i]);
      ASSERT_TRUE(f.ok());
      EXPECT_EQ(f->index, i);
      EXPECT_EQ(f->count, rec_.frames.size());
      EXPECT_EQ(f->encoding, static_cast<int32_t>(c.encoding));
      EXPECT_EQ(f->message_bytes, c.raw.size());
      EXPECT_EQ(f->HasReturnFields(), c.route);
      lens.push_back(f->data.size());
      joined += f->data;
    }
    if (!c.data_lens.empty()) EXPECT_EQ(lens, c.data_lens);
    // Compressed data can't be compared with raw. EXPECT_TRUE keeps a mismatch from printing up to
    // 16 MiB.
    if (c.encoding == MessageEncoding::kIdentity) EXPECT_TRUE(joined == c.raw);
    EXPECT_TRUE(events_.empty());
  }
}

TEST_F(SenderTest, RefusedMessages) {
  struct Case {
    const char* name;
    Limits limits;
    size_t n;
    const char* err;
    bool event;
  };
  const Case cases[] = {
      {"empty", kDefaultLimits, 0, "FRAGMENT_INVALID: rawData must be non-empty", false},
      {"too large", kDefaultLimits, 16777217, "FRAME_TOO_LARGE: rawData 16777217 exceeds MaxMessageBytes 16777216", true},
      {"bootstrap too large", kBootstrapLimits, 32769, "FRAME_TOO_LARGE: rawData 32769 exceeds MaxMessageBytes 32768", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    Sender s = Make(c.limits, false);
    EXPECT_EQ(s.Send(ctx_, RandomBytes(c.n)).text(), c.err);
    // An empty message is refused without an event; the size refusals report one.
    EXPECT_EQ(events_, c.event ? std::vector<Event>{Event::kSendFrameTooLarge} : std::vector<Event>{});
    EXPECT_TRUE(rec_.frames.empty());
  }
  // A long return route leaves no room in the one fragment allowed.
  events_.clear();
  // 33000 - 32768 leaves 232 bytes for everything but the data, less than the 256-byte key alone.
  Sender one = Make({33000, 32768, 1, 32768}, false);
  EXPECT_EQ(one.SendReturn(ctx_, RandomBytes(32768), ReturnKind::kStreamReturn, std::string(256, 's')).text(),
            "FRAME_TOO_LARGE: message representation 32768 cannot be split within MaxFragmentCount 1 and "
            "MaxEncodedFragmentBytes 33000");
  EXPECT_EQ(events_, std::vector<Event>{Event::kSendFrameTooLarge});
  Sender s = Make();
  EXPECT_TRUE(HasCode(s.SendReturn(ctx_, "x", ReturnKind::kSyncResponse, ""), kFragmentInvalid));
  EXPECT_TRUE(HasCode(s.SendReturn(ctx_, "x", static_cast<ReturnKind>(3), "k"), kFragmentInvalid));
}

TEST_F(SenderTest, TransportErrorStopsTheSend) {
  rec_.fail_at = 2;
  Sender s = Make({200000, 100000, 8, 800000});
  // 450000 bytes at no more than 100000 a fragment make five of 90000. Calls 0 and 1 are recorded
  // and call 2 fails; the index in the error counts from 0 as well.
  base::Error err = s.Send(ctx_, RandomBytes(450000));
  ASSERT_TRUE(err);
  const SendFailure* f = base::As<SendFailure>(err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->index(), 2);
  EXPECT_EQ(f->count(), 5u);
  // The message id is random, so only the text before and after it is compared; the tail is 25
  // characters long.
  EXPECT_EQ(err.text().rfind("messagechannel: send fragment 2/5 (messageID ", 0), 0u) << err.text();
  EXPECT_EQ(err.text().substr(err.text().size() - 25), "): velmora: not connected");
  EXPECT_EQ(rec_.frames.size(), 2u);
  EXPECT_EQ(events_, std::vector<Event>{Event::kSendFailed});
}

TEST_F(SenderTest, EndedContextBetweenFragmentsIsNotASendFailure) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  int calls = 0;
  auto s = *NewSender(Send({200000, 100000, 8, 800000}), limiter_,
                      [&, &cancel = cancel](const base::Context&, std::string) -> base::Error {
                        // The second call cancels yet still succeeds, so the sender has to notice
                        // the ended context itself before the third of the five fragments.
                        if (++calls == 2) cancel();
                        return {};
                      },
                      nullptr);
  base::Error err = s.Send(ctx, RandomBytes(450000));
  EXPECT_EQ(err.text(), "context canceled");
  EXPECT_EQ(base::As<SendFailure>(err), nullptr);
  EXPECT_EQ(calls, 2);
}

// A send function that holds every multi-fragment message at its first
// fragment until told to go on.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int blocked = 0;
  std::vector<std::string> frames;
  SendFragmentFunc Func() {
    return [this](const base::Context&, std::string f) -> base::Error {
      std::unique_lock lock(mu);
      auto frag = DecodeFragment(f);
      // Single-fragment messages pass straight through. The wait gives up mu, so other sends and
      // Open can get in; once open, nothing is held any more.
      if (frag.ok() && frag->count > 1 && frag->index == 0) {
        ++blocked;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
      }
      frames.push_back(std::move(f));
      return {};
    };
  }
  void WaitBlocked(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return blocked >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

void WaitFor(const std::function<bool()>& pred) {
  while (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(SenderTest, BusySendsWaitTheirTurnWithinTheirContext) {
  Gate gate;
  auto s = *NewSender(Send(kDefaultLimits), limiter_, gate.Func(), [this](Event e) { events_.push_back(e); },
                      {WithCompression(codec_)});
    // b compresses, yet still needs two fragments.
  const std::string a = RandomBytes(1 << 20, 1), b = RandomBytes(700000, 2) + JsonText(2 << 20);
  base::Error err_a, err_b, err_c;
  // a is held at its first fragment and keeps the only multi-fragment slot, so b has to queue.
  std::thread ta([&] { err_a = s.Send(ctx_, a); });
  gate.WaitBlocked(1);
  std::thread tb([&] { err_b = s.Send(ctx_, b); });
  // Without this wait the small message could go out before b is queued, and would prove nothing
  // about passing a waiter.
  WaitFor([&] { return limiter_->Waiting() == 1; });
  EXPECT_EQ(codec_->EncodeLoad(), LimiterLoad{});  // the waiting one holds no compression
  // A single-fragment message still goes past them.
  ASSERT_FALSE(s.Send(ctx_, "small"));
  // A third whose context ends while it waits.
  auto [ctx_c, cancel_c] = base::WithCancel(ctx_);
  // 600000 random bytes become two fragments of 300000 with 70 bytes of framing each, hence
  // workBytes=600140 in the error.
  std::thread tc([&, &ctx_c = ctx_c] { err_c = s.Send(ctx_c, RandomBytes(600000, 3)); });
  WaitFor([&] { return limiter_->Waiting() == 2; });
  cancel_c();
  tc.join();
  EXPECT_EQ(err_c.text(), "SEND_CAPACITY_EXCEEDED: send work limiter exhausted (sends=1 workBytes=600140): context canceled");
  EXPECT_TRUE(base::Is(err_c, base::Canceled));
  gate.Open();
  ta.join();
  tb.join();
  EXPECT_FALSE(err_a) << err_a.text();
  EXPECT_FALSE(err_b) << err_b.text();
  // Waiting alone is no rejection: a and b report nothing, c reports one.
  EXPECT_EQ(events_, std::vector<Event>{Event::kSendCapacityRejected});

  // What could never fit is refused at once.
  auto tiny = *NewSendWorkLimiter(1, 1000);
  auto s2 = *NewSender(Send(kDefaultLimits), tiny, gate.Func(), nullptr);
  // 2000 bytes encode to 2067, over the limit of 1000. This context never ends, so a send that
  // waited here would hang the test.
  EXPECT_EQ(s2.Send(ctx_, RandomBytes(2000)).text(),
            "SEND_CAPACITY_EXCEEDED: send work limiter exhausted (sends=0 workBytes=2067)");
}

}  // namespace
}  // namespace orveldaemon::messagechannel
