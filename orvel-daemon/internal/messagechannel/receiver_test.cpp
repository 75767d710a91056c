/*
 * Runs a receiver end to end against a real in-memory store, limiter and codec, and checks what
 * comes back from Receive, what the handler saw and which events were observed. Fragments builds
 * well-formed frames, and the tests then alter single fields to reach one check at a time. The
 * fixture's handler records into got_, views_ and sources_ and answers with handler_err_, so a
 * test sets that field to make the handler fail. Event lists are compared whole, which also proves
 * that the remaining calls raised no event.
 */
#include "orvel-daemon/internal/messagechannel/receiver.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "orvel-daemon/internal/messagechannel/errors.h"
#include "orvel-daemon/internal/messagechannel/test_util.h"

namespace orveldaemon::messagechannel {
namespace {

using testutil::JsonText;

// The source value of these tests. The fixture passes id 42, and finding 42 in sources_ shows that
// the receiver hands the source through unchanged.
struct Conn {
  int id = 0;
};

// The fragments of one message, split canonically.
std::vector<std::string> Fragments(std::string_view rep, uint32_t count, uint8_t id = 7,
                                   MessageEncoding enc = MessageEncoding::kIdentity, uint64_t message_bytes = 0) {
  // The digest and total_bytes describe rep, the bytes as carried, while message_bytes is the
  // length after decoding. A message_bytes of 0 means the same length as rep, which suits
  // IDENTITY; callers with ZSTD pass the decoded length themselves.
  Fragment f;
  f.message_id.fill(id);
  f.count = count;
  f.total_bytes = rep.size();
  f.sha256 = base::Sha256(rep);
  f.encoding = static_cast<int32_t>(enc);
  f.message_bytes = message_bytes ? message_bytes : rep.size();
  std::vector<std::string> out;
  size_t off = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The first rep.size() % count parts get one byte more than the rest. Ten bytes in 3 parts
    // give 10 / 3 = 3 and a remainder of 1, so the lengths are 4, 3 and 3.
    size_t len = rep.size() / count + (i < rep.size() % count ? 1 : 0);
    f.index = i;
    f.data = rep.substr(off, len);
    off += len;
    out.push_back(EncodeFragment(f));
  }
  return out;
}

// Each receiver made here calls back into the fixture through a captured this, so it must not
// outlive the test body.
class ReceiverTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Receivers are locals of the test body and already gone, so this drops the fixture's own hold
    // on the store before the loads are read. Groups that a test left unfinished must have given
    // back their share by then, or the limiter check fails.
    store_.reset();
    EXPECT_EQ(limiter_->Load(), LimiterLoad{});
    EXPECT_EQ(codec_->DecodeLoad(), LimiterLoad{});
  }
  // Without compress no codec is passed, which makes an endpoint that refuses ZSTD.
  Receiver<Conn> Make(const Limits& limits = kDefaultLimits, bool compress = true) {
    std::vector<EndpointOption> opts;
    if (compress) opts.push_back(WithCompression(codec_));
    auto r = NewReceiver<Conn>(
        ReceiveLimits{limits}, store_,
        [this](const base::Context&, const Conn& c, std::string_view m) -> base::Error {
          // The message is recorded before handler_err_ is returned, so got_ also counts calls
          // that the handler failed.
          got_.emplace_back(m);
          // Only the address is kept. It may be compared with a frame the test still holds, but
          // not read through later.
          views_.push_back(m.data());
          sources_.push_back(c.id);
          return handler_err_;
        },
        [this](Event e) { events_.push_back(e); }, opts);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return std::move(*r);
  }
  base::Error Receive(const Receiver<Conn>& r, std::string_view frame, std::string_view scope = "conn-1") {
    return r.Receive(ctx_, scope, Conn{42}, frame);
  }

  base::FakeClock clock_;
  // Limiter and clock stand before store_ because members are initialised in order of declaration
  // and the store's initialiser uses both.
  std::shared_ptr<ReassemblyLimiter> limiter_ = *NewReassemblyLimiter(64, 64 << 20);
  std::shared_ptr<MemoryStore> store_ = *NewMemoryStore(std::chrono::seconds(300), limiter_, nullptr, clock_);
  // The codec's first value, 16 << 20 = 16777216, equals the default endpoint's MaxMessageBytes. A
  // smaller one would make Make fail, as ConstructionChecks shows.
  std::shared_ptr<CompressionCodec> codec_ = *NewCompressionCodec({16 << 20, 2, 2, 32 << 20});
  std::vector<std::string> got_;
  std::vector<const char*> views_;
  std::vector<int> sources_;
  std::vector<Event> events_;
  base::Error handler_err_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ReceiverTest, ConstructionChecks) {
  HandleFunc<Conn> h = [](const base::Context&, const Conn&, std::string_view) { return base::Error(); };
  // The observer is null in these calls too, yet the error names only the handler.
  EXPECT_EQ(NewReceiver<Conn>(ReceiveLimits{kDefaultLimits}, store_, nullptr, nullptr).error().text(),
            "CONFIG_INVALID: HandleFunc must not be nil");
  EXPECT_EQ(NewReceiver<Conn>(ReceiveLimits{kDefaultLimits}, nullptr, h, nullptr).error().text(),
            "CONFIG_INVALID: FragmentStore must not be nil");
  EXPECT_TRUE(HasCode(NewReceiver<Conn>(ReceiveLimits{{1, 1, 1, 1}}, store_, h, nullptr).error(), kConfigInvalid));
  // 1 << 20 = 1048576 bytes is less than the endpoint accepts, so messages allowed by the limits
  // could not be decoded; construction refuses the pair instead.
  auto small = *NewCompressionCodec({1 << 20, 1, 1, 1 << 20});
  EXPECT_EQ(NewReceiver<Conn>(ReceiveLimits{kDefaultLimits}, store_, h, nullptr, {WithCompression(small)}).error().text(),
            "CONFIG_INVALID: CompressionCodec MaxMessageBytes 1048576 is below endpoint MaxMessageBytes 16777216");
}

// The table holds both sides of the length limit, 256 and 257 bytes. The explicit length 2 keeps
// the NUL byte inside the string, and the two-byte UTF-8 character is reported by its first byte
// at offset 0, since the check goes byte by byte.
TEST(ScopeTest, Table) {
  const std::string longest(256, 'a');
  struct Case {
    std::string scope;
    const char* err;
  };
  const Case cases[] = {
      {"conn-1_A9", ""},
      {longest, ""},
      {"", "CONNECTION_CONTEXT_INVALID: scope must not be empty"},
      {longest + "a", "CONNECTION_CONTEXT_INVALID: scope length 257 exceeds 256 bytes"},
      {"a/b", "CONNECTION_CONTEXT_INVALID: scope has invalid byte '/' at offset 1"},
      {"ab c", "CONNECTION_CONTEXT_INVALID: scope has invalid byte ' ' at offset 2"},
      {std::string("a\0", 2), "CONNECTION_CONTEXT_INVALID: scope has invalid byte '\\x00' at offset 1"},
      {"'", "CONNECTION_CONTEXT_INVALID: scope has invalid byte '\\'' at offset 0"},
      {"\xc3\xa9", "CONNECTION_CONTEXT_INVALID: scope has invalid byte '\\xc3' at offset 0"},
  };
  for (const Case& c : cases) {
    base::Error err = ValidateScope(c.scope);
    EXPECT_EQ(err ? err.text() : "", c.err) << c.scope;
  }
}

// Each case is built to break one rule, and must give one error and exactly one event without
// reaching the handler.
TEST_F(ReceiverTest, RefusedFragments) {
  Receiver<Conn> business = Make();
  Receiver<Conn> bootstrap = Make(kBootstrapLimits, false);
  // Tight limits that let the size cases miss one bound only. 40001 bytes in 4 parts are at most
  // 10001 each, so the data limit of 32768 holds and the message limit of 40000 does not. 32769
  // bytes in one part pass the message limit but not the data limit.
  Receiver<Conn> narrow = Make({65536, 32768, 4, 40000}, false);
  const std::string ten = "0123456789";
  // Ten bytes in 3 parts make the first part 4 long; cutting it to 3 leaves a fragment that
  // decodes but breaks the canonical split.
  Fragment f0 = *DecodeFragment(Fragments(ten, 3)[0]);
  f0.data = "012";  // canonical is 4
  const std::string short_first = EncodeFragment(f0);
  struct Case {
    const char* name;
    const Receiver<Conn>* r;
    std::string frame;
    std::string err;
    Event event;
  };
  const std::vector<Case> cases = {
      {"too long", &bootstrap, std::string(65537, 'x'), "FRAME_TOO_LARGE: inbound frame 65537 exceeds MaxEncodedFragmentBytes 65536",
       Event::kReceiveFrameTooLarge},
      {"undecodable", &business, "\x08", "", Event::kFragmentInvalid},
      {"count 33", &business, Fragments(JsonText(40), 33)[0], "FRAGMENT_INVALID: count 33 exceeds MaxFragmentCount 32",
       Event::kFragmentInvalid},
      {"count 2 at bootstrap", &bootstrap, Fragments("abcd", 2)[0], "FRAGMENT_INVALID: count 2 exceeds MaxFragmentCount 1",
       Event::kFragmentInvalid},
      {"not canonical", &business, short_first, "FRAGMENT_INVALID: fragment 0 data length 3, want canonical 4",
       Event::kFragmentInvalid},
      {"message too large", &narrow, Fragments(std::string(40001, 'a'), 4)[0],
       "FRAGMENT_INVALID: message_bytes 40001 exceeds MaxMessageBytes 40000", Event::kFragmentInvalid},
      {"data too large", &narrow, Fragments(std::string(32769, 'a'), 1)[0],
       "FRAGMENT_INVALID: fragment data 32769 exceeds MaxFragmentDataBytes 32768", Event::kFragmentInvalid},
      {"zstd at bootstrap", &bootstrap, Fragments("abc", 1, 7, MessageEncoding::kZstd, 4)[0],
       "MESSAGE_DECODE_FAILED: ZSTD is disabled for this endpoint", Event::kMessageDecodeFailed},
      {"bad zstd", &business, Fragments("abc", 1, 7, MessageEncoding::kZstd, 4)[0],
       "MESSAGE_DECODE_FAILED: parse ZSTD frame header: Unknown frame descriptor",
       Event::kMessageDecodeFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    base::Error err = Receive(*c.r, c.frame);
    ASSERT_TRUE(err);
    // An empty err in the table leaves the error text unchecked; the error itself and the event
    // are still required.
    if (!c.err.empty()) EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(events_, std::vector<Event>{c.event});
  }
  // Scope first, before anything else.
  events_.clear();
  EXPECT_EQ(Receive(business, std::string(2 << 20, 'x'), "a/b").text(),
            "CONNECTION_CONTEXT_INVALID: scope has invalid byte '/' at offset 1");
  // A refused scope is returned without an event, unlike every refusal in the table.
  EXPECT_TRUE(events_.empty());
  // got_ is not cleared between cases, so this covers all of them at once.
  EXPECT_TRUE(got_.empty());
}

TEST_F(ReceiverTest, SingleFragments) {
  Receiver<Conn> r = Make();
  const std::string frame = Fragments("hello", 1)[0];
  ASSERT_FALSE(Receive(r, frame));
  ASSERT_FALSE(Receive(r, frame));  // no trace left: delivered again
  EXPECT_EQ(got_, (std::vector<std::string>{"hello", "hello"}));
  // In this frame the 5 data bytes are followed by 4 more, so the data starts 9 bytes before the
  // end. Equal addresses show that the handler got the frame's own memory.
  EXPECT_EQ(views_[0], frame.data() + frame.size() - 5 - 4);  // a view of the fragment
  EXPECT_EQ(sources_, (std::vector<int>{42, 42}));
  EXPECT_EQ(events_, (std::vector<Event>{Event::kDelivered, Event::kDelivered}));

  Fragment f = *DecodeFragment(frame);
  // One flipped bit in the digest with the data intact, so the frame still decodes and only the
  // checksum comparison can fail.
  f.sha256[0] ^= 1;
  events_.clear();
  EXPECT_EQ(Receive(r, EncodeFragment(f)).text(), "REASSEMBLY_CHECKSUM_MISMATCH: single fragment checksum mismatch");
  EXPECT_EQ(events_, std::vector<Event>{Event::kChecksumMismatch});

  events_.clear();
  handler_err_ = base::NewError("handler: no");
  EXPECT_EQ(Receive(r, frame), handler_err_);
  // The handler's error is not reported as an event, and kDelivered is left out as well.
  EXPECT_TRUE(events_.empty());

  // A compressed one-fragment message is decoded for the handler.
  handler_err_ = {};
  const std::string text = JsonText(100000);
  EncodedMessage e = codec_->Encode(ctx_, text);
  // Makes sure the text really was compressed; otherwise the next call would not exercise
  // decoding.
  ASSERT_EQ(e.encoding, MessageEncoding::kZstd);
  ASSERT_FALSE(Receive(r, Fragments(e.data, 1, 9, MessageEncoding::kZstd, text.size())[0]));
  EXPECT_TRUE(got_.back() == text);
}

TEST_F(ReceiverTest, MultiFragmentMessages) {
  Receiver<Conn> r = Make();
  const std::string body = JsonText(10);
  auto frames = Fragments(body, 2, 1);
  // The last fragment comes first and then again: the first arrival is collected, the second
  // counts as a duplicate, and neither is an error.
  ASSERT_FALSE(Receive(r, frames[1]));
  ASSERT_FALSE(Receive(r, frames[1]));
  EXPECT_TRUE(got_.empty());
  ASSERT_FALSE(Receive(r, frames[0]));
  ASSERT_FALSE(Receive(r, frames[0]));  // after delivery: absorbed
  ASSERT_FALSE(Receive(r, frames[1]));
  EXPECT_EQ(got_, std::vector<std::string>{body});
  // Five calls gave three events. The two fragments that came after delivery were absorbed
  // silently, and the handler was not called again.
  EXPECT_EQ(events_, (std::vector<Event>{Event::kCollecting, Event::kDuplicate, Event::kDelivered}));

  // The joined bytes do not match the digest: rejected, and its
  // retransmission is ignored.
  events_.clear();
  Fragment f = *DecodeFragment(Fragments(body, 2, 2)[0]);
  f.sha256[5] ^= 1;
  std::vector<std::string> bad;
  // Both fragments get the same altered digest, so they agree with each other as a group and the
  // mismatch appears only once the parts are joined.
  for (const std::string& fr : Fragments(body, 2, 2)) {
    Fragment g = *DecodeFragment(fr);
    g.sha256 = f.sha256;
    bad.push_back(EncodeFragment(g));
  }
  ASSERT_FALSE(Receive(r, bad[0]));
  base::Error err = Receive(r, bad[1]);
  EXPECT_EQ(err.text(), "REASSEMBLY_CHECKSUM_MISMATCH: reassembled checksum mismatch (messageID "
                        "02020202020202020202020202020202)");
  // The group is remembered as rejected, so sending it again gives neither an error nor a new
  // event, and does not start a second collection.
  EXPECT_FALSE(Receive(r, bad[0]));
  EXPECT_FALSE(Receive(r, bad[1]));
  EXPECT_EQ(events_, (std::vector<Event>{Event::kCollecting, Event::kChecksumMismatch}));

  // Different bytes at one index: the group is rejected.
  events_.clear();
  auto c = Fragments(body, 2, 3);
  Fragment g = *DecodeFragment(c[0]);
  // The replacement has the canonical length for this index, so it passes the length check and is
  // refused for its differing bytes.
  const std::string other = "zzzzz";
  g.data = other;
  ASSERT_FALSE(Receive(r, c[0]));
  EXPECT_EQ(Receive(r, EncodeFragment(g)).text(),
            "FRAGMENT_CONFLICT: fragment conflicts with group (messageID 03030303030303030303030303030303)");
  EXPECT_EQ(events_, (std::vector<Event>{Event::kCollecting, Event::kConflict}));

  // A handler error finishes the group as rejected and comes back as is.
  handler_err_ = base::NewError("handler: no");
  auto d = Fragments(body, 2, 4);
  ASSERT_FALSE(Receive(r, d[0]));
  EXPECT_EQ(Receive(r, d[1]).text(), "handler: no");
  // Two entries: the first message of this test and the one the handler has just refused. The
  // repeated fragment below must not add a third.
  EXPECT_EQ(got_.size(), 2u);
  EXPECT_FALSE(Receive(r, d[1]));
  EXPECT_EQ(got_.size(), 2u);
}

// All three fragments of the long message arrive and return no error, yet it is not delivered. A
// one-fragment message does not depend on the store, so it still gets through.
TEST_F(ReceiverTest, ClosedStoreAbsorbsMultiFragmentsYetDeliversSingleOnes) {
  Receiver<Conn> r = Make();
  ASSERT_FALSE(store_->Close(ctx_));
  for (const std::string& f : Fragments("abcdef", 3, 5)) EXPECT_FALSE(Receive(r, f));
  EXPECT_FALSE(Receive(r, Fragments("xyz", 1)[0]));
  EXPECT_EQ(got_, std::vector<std::string>{"xyz"});
}

TEST_F(ReceiverTest, ErrorsFromTheStoreAfterAClaimAreJoinedWithTheFinish) {
  // A store whose Load fails, and whose Finish fails too.
  class FailingStore final : public FragmentStore {
   public:
    AddOutcome Add(const base::Context&, const GroupKey&, const GroupMeta&, const Part&) override {
      // Reports the group complete on its first fragment, so a single Receive call goes straight
      // on to claiming and loading.
      return {AddResult::kComplete, {}};
    }
    base::Result<std::optional<Claim>> ClaimGroup(const base::Context&, const GroupKey& k) override {
      return std::optional<Claim>(*NewClaim("cap", k));
    }
    base::Error Finish(const base::Context&, const Claim&, FinishOutcome) override {
      return NewError(kReassemblyStoreUnavailable, "finish failed");
    }
    base::Result<std::vector<PartBuffer>> Load(const base::Context&, const Claim&) override {
      return NewError(kReassemblyPartExpired, "load failed");
    }
  };
  HandleFunc<Conn> h = [](const base::Context&, const Conn&, std::string_view) { return base::Error(); };
  auto r = *NewReceiver<Conn>(ReceiveLimits{kDefaultLimits}, std::make_shared<FailingStore>(), h, nullptr);
  base::Error err = r.Receive(ctx_, "c", Conn{}, Fragments("abcd", 2)[0]);
  // The load error comes first and the finish error is joined after it. The order matters, because
  // ErrorCode takes the code of the first, which names the original cause.
  EXPECT_EQ(err.text(), "REASSEMBLY_PART_EXPIRED: load failed\nREASSEMBLY_STORE_UNAVAILABLE: finish failed");
  EXPECT_EQ(ErrorCode(err), std::optional<Code>("REASSEMBLY_PART_EXPIRED"));
}

}  // namespace
}  // namespace orveldaemon::messagechannel
