#include "orvel-daemon/internal/plugin/opaque_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/sentinel.h"
#include "base/text.h"
#include "orvel-daemon/internal/mcp/manager.h"
#include "orvel-daemon/internal/plugin/hosting_test_util.h"
#include "testing/fake_plugin_backend/fake_opaque_backend.h"

namespace orveldaemon::plugin {
namespace {

using fake_plugin_backend::FakeOpaqueBackend;
using sandboxruntime::testutil::Tree;
using testutil::Eventually;
using testutil::kBg;

// Descriptors of this process that name /dev/null.
int DevNullDescriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    n += std::filesystem::read_symlink(e.path(), ec) == "/dev/null";
  }
  return n;
}

// Reads until want bytes have arrived or the stream ends.
std::string ReadN(base::ByteReader* r, size_t want) {
  std::string out;
  char buf[4096];
  while (out.size() < want) {
    auto res = r->Read(buf, std::min(sizeof buf, want - out.size()));
    out.append(buf, res.n);
    if (res.err) break;
  }
  return out;
}

const base::Error kCustomCause = base::NewSentinel("test: tunnel went away");

// Raw backend: real children under the sandbox stand-in.
class RawOpaqueBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SANDBOX();
    auto b = RawOpaqueStdioBackend::New({});
    ASSERT_TRUE(b.ok());
    backend_ = *b;
  }
  StdioLaunch Shell(const std::string& script, const std::string& server = "srv") {
    return testutil::PrepareScriptLaunch(t_, {.command = "/bin/sh", .args = {"-c", script}, .server = server}, &root_);
  }

  Tree t_;
  std::string root_;
  std::shared_ptr<RawOpaqueStdioBackend> backend_;
};

TEST(RawOpaqueBackendOptionsTest, NegativeGraceIsRefused) {
  auto b = RawOpaqueStdioBackend::New({.close_grace = std::chrono::nanoseconds(-1)});
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(base::Is(b.error(), ErrInvalidStreamOptions));
  EXPECT_EQ(b.error().text(), "plugin: invalid stream options: close grace must not be negative");
}

TEST_F(RawOpaqueBackendTest, EchoesBytesAndDiscardsStandardError) {
  // The child names where its standard error goes, then becomes cat.
  StdioLaunch launch = Shell("echo noise >&2; readlink /proc/$$/fd/2; exec cat");
  int before = DevNullDescriptors();
  auto [start_ctx, cancel] = base::WithCancel(kBg);
  auto p = backend_->Start(start_ctx, {"s1", root_, "srv"}, launch);
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(DevNullDescriptors(), before);
  cancel();  // the start's context does not bind the child
  EXPECT_EQ(ReadN((*p)->Stdout(), 10), "/dev/null\n");
  std::string payload(100000, 'z');
  std::thread writer([&] { EXPECT_FALSE((*p)->Stdin()->Write(payload).err); });
  EXPECT_EQ(ReadN((*p)->Stdout(), payload.size()), payload);
  writer.join();
  std::thread drain([&] { EXPECT_EQ(ReadN((*p)->Stdout(), 1), ""); });
  EXPECT_FALSE((*p)->Close(kBg));
  drain.join();
  EXPECT_FALSE((*p)->Wait(kBg));
}

TEST_F(RawOpaqueBackendTest, MismatchedKeysSpawnNothing) {
  StdioLaunch launch = Shell("touch '" + t_.root() + "/spawned'; exec cat");
  struct Case {
    const char* name;
    InstanceKey key;
    const base::Error& want;
    const char* text;
  } cases[] = {
      {"other server", {"s", root_, "other"}, ErrInvalidPreparation,
       "plugin: invalid stdio preparation: launch server does not match instance key"},
      {"other root", {"s", t_.root(), "srv"}, ErrInvalidPreparation,
       "plugin: invalid stdio preparation: launch plugin root does not match instance key"},
      {"relative root", {"s", "pkg", "srv"}, ErrInvalidInstanceKey, nullptr},
      {"empty stream", {"", root_, "srv"}, ErrInvalidInstanceKey, nullptr},
  };
  int before = DevNullDescriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = backend_->Start(kBg, c.key, launch);
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(base::Is(p.error(), c.want)) << p.error().text();
    if (c.text) {
      EXPECT_EQ(p.error().text(), c.text);
    }
  }
  EXPECT_EQ(DevNullDescriptors(), before);
  EXPECT_FALSE(std::filesystem::exists(t_.root() + "/spawned"));
}

TEST_F(RawOpaqueBackendTest, NonZeroExitIsNoWaitError) {
  auto launch = Shell("exit 3");  // sets root_
  auto p = backend_->Start(kBg, {"s", root_, "srv"}, launch);
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(ReadN((*p)->Stdout(), 1), "");
  EXPECT_FALSE((*p)->Wait(kBg));
}

// A launch of /bin/cat in package pkg (or another), for the fakes.
class OpaqueStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    launch_ = testutil::PrepareScriptLaunch(t_, {.command = "/bin/cat"}, &root_);
    other_ = testutil::PrepareScriptLaunch(t_, {.command = "/bin/cat", .pkg = "pkg2"}, &other_root_);
    auto q = InstanceQuota::New(0);
    ASSERT_TRUE(q.ok());
    quota_ = *q;
  }
  void TearDown() override {
    if (m_) (void)m_->Close(kBg);
  }
  std::shared_ptr<OpaqueStreamManager> Make(std::shared_ptr<OpaqueStdioBackend> backend, base::Clock* clock = nullptr) {
    auto m = OpaqueStreamManager::New({.backend = std::move(backend), .quota = quota_, .clock = clock});
    EXPECT_TRUE(m.ok()) << m.error().text();
    m_ = m.ok() ? *m : nullptr;
    return m_;
  }

  Tree t_;
  std::string root_, other_root_;
  StdioLaunch launch_, other_;
  std::shared_ptr<InstanceQuota> quota_;
  std::shared_ptr<FakeOpaqueBackend> fake_ = std::make_shared<FakeOpaqueBackend>();
  std::shared_ptr<OpaqueStreamManager> m_;
};

TEST_F(OpaqueStreamTest, OptionsAreChecked) {
  EXPECT_EQ(OpaqueStreamManager::New({.quota = quota_}).error().text(),
            "plugin: invalid stream options: backend is required");
  EXPECT_EQ(OpaqueStreamManager::New({.backend = fake_}).error().text(),
            "plugin: invalid stream options: quota is required");
  EXPECT_EQ(OpaqueStreamManager::New({.backend = fake_, .quota = quota_, .close_timeout = std::chrono::seconds(-1)})
                .error()
                .text(),
            "plugin: invalid stream options: close timeout must not be negative");

  const std::string refused = "plugin: invalid stream options: inactivity timeout must be between 1s and 30m0s";
  struct Case {
    base::Duration in;
    base::Duration want;  // 0: refused
  } cases[] = {
      {base::Duration::zero(), std::chrono::minutes(30)},
      {std::chrono::seconds(1), std::chrono::seconds(1)},
      {std::chrono::minutes(30), std::chrono::minutes(30)},
      {std::chrono::milliseconds(999), base::Duration::zero()},
      {std::chrono::minutes(30) + std::chrono::nanoseconds(1), base::Duration::zero()},
      {std::chrono::seconds(-1), base::Duration::zero()},
  };
  auto m = Make(fake_);
  for (const auto& c : cases) {
    SCOPED_TRACE(base::FormatDuration(c.in));
    auto got = EffectiveInactivityTimeout(c.in);
    auto opened = m->Open(kBg, "s", launch_, {.inactivity_timeout = c.in});
    if (c.want == base::Duration::zero()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), refused);
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().text(), refused);
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, c.want);
      ASSERT_TRUE(opened.ok()) << opened.error().text();
      EXPECT_FALSE(opened->Close(kBg));
    }
  }
  EXPECT_EQ(fake_->starts(), 3);
  EXPECT_TRUE(base::Is(m->Open(kBg, "", launch_, {}).error(), ErrInvalidInstanceKey));
  EXPECT_TRUE(base::Is(m->Open(kBg, "s", StdioLaunch(), {}).error(), ErrInvalidPreparation));
  EXPECT_EQ(OpaqueStream().Wait(kBg), ErrStreamNotFound);
  EXPECT_EQ(OpaqueStream().Close(kBg), ErrStreamNotFound);
  OpaqueStream().Touch();
  OpaqueStream().Abort();
}

// Every way a stream of a real cat ends, as Wait reports it.
TEST_F(OpaqueStreamTest, TerminalCauses) {
  SKIP_WITHOUT_SANDBOX();
  auto raw = RawOpaqueStdioBackend::New({.close_grace = std::chrono::milliseconds(500)});
  ASSERT_TRUE(raw.ok());
  StdioLaunch exit3 = testutil::PrepareScriptLaunch(t_, {.command = "/bin/sh", .args = {"-c", "exit 3"}, .pkg = "pkg3"});
  struct Case {
    const char* name;
    const StdioLaunch* launch;
    base::Duration idle;
    std::function<void(OpaqueStreamManager&, const OpaqueStream&)> end;
    base::Error want;  // nil: no cause
  } cases[] = {
      {"close", &launch_, {}, [](auto&, const OpaqueStream& s) { EXPECT_FALSE(s.Close(kBg)); }, {}},
      {"abort with cause", &launch_, {}, [](auto&, const OpaqueStream& s) { s.Abort(kCustomCause); }, kCustomCause},
      {"abort", &launch_, {}, [](auto&, const OpaqueStream& s) { s.Abort(); }, ErrStreamClosed},
      {"idle", &launch_, std::chrono::seconds(1), [](auto&, const OpaqueStream&) {}, ErrStreamInactivityTimeout},
      {"manager close", &launch_, {}, [](OpaqueStreamManager& m, const OpaqueStream&) { EXPECT_FALSE(m.Close(kBg)); },
       ErrStreamManagerClosed},
      // The reader sees the end of the output, as a tunnel would.
      {"own exit", &exit3, {}, [](auto&, const OpaqueStream& s) { EXPECT_EQ(ReadN(s.Stdout(), 1), ""); },
       ErrInstanceExited},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Make(*raw);
    auto s = m->Open(kBg, "s", *c.launch, {.inactivity_timeout = c.idle});
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(quota_->Count(c.launch->PluginRoot()), 1);
    c.end(*m, *s);
    base::Error got = s->Wait(kBg);
    if (c.want) {
      EXPECT_TRUE(base::Is(got, c.want)) << got.text();
    } else {
      EXPECT_FALSE(got) << got.text();
    }
    // The first cause stays.
    s->Abort(kCustomCause);
    EXPECT_FALSE(s->Close(kBg));
    EXPECT_EQ(s->Wait(kBg).text(), got.text());
    EXPECT_EQ(quota_->Count(c.launch->PluginRoot()), 0);
    EXPECT_EQ(m->StreamCount(), 0u);
    EXPECT_FALSE(m->Close(kBg));
  }
  EXPECT_EQ(quota_->StartsInProgress(), 0);
}

TEST_F(OpaqueStreamTest, TouchMovesTheDeadline) {
  base::FakeClock clock;
  auto m = Make(fake_, &clock);
  auto s = m->Open(kBg, "s", launch_, {.inactivity_timeout = std::chrono::seconds(1)});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 1; }));
  clock.Advance(std::chrono::milliseconds(900));
  s->Touch();
  // Past the first deadline, before the moved one: the watcher re-arms.
  clock.Advance(std::chrono::milliseconds(600));
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 1 || s->Done().Fired(); }));
  EXPECT_FALSE(s->Done().Fired());
  clock.Advance(std::chrono::milliseconds(400));
  // The watcher reads the time, then arms its timer: one that read it just
  // before an Advance arms the timer late by that step. Time goes on until
  // the stream ends.
  ASSERT_TRUE(Eventually([&] {
    if (s->Done().Fired()) return true;
    clock.Advance(std::chrono::milliseconds(10));
    return false;
  }));
  EXPECT_EQ(s->Wait(kBg), ErrStreamInactivityTimeout);
  EXPECT_EQ(fake_->processes()[0]->abort_cause(), ErrStreamInactivityTimeout);
}

TEST_F(OpaqueStreamTest, OneLiveStreamPerIDAndQuotaPerRoot) {
  auto m = Make(fake_);
  auto first = m->Open(kBg, "a", launch_, {});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(m->Open(kBg, "a", other_, {}).error(), ErrInstanceConflict);
  first->Abort();
  ASSERT_FALSE(first->Wait(kBg) == base::Error());
  ASSERT_TRUE(m->Open(kBg, "a", launch_, {}).ok());  // free again once done

  for (int i = 1; i < kDefaultMaxInstancesPerPluginRoot; ++i) {
    ASSERT_TRUE(m->Open(kBg, "a" + std::to_string(i), launch_, {}).ok()) << i;
  }
  int starts = fake_->starts();
  auto full = m->Open(kBg, "over", launch_, {});
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(base::Is(full.error(), ErrTooManyInstances)) << full.error().text();
  EXPECT_EQ(fake_->starts(), starts);
  ASSERT_TRUE(m->Open(kBg, "over", other_, {}).ok());
  EXPECT_EQ(quota_->Count(root_), 100);
  EXPECT_FALSE(m->Close(kBg));
  EXPECT_EQ(quota_->Count(root_), 0);
  EXPECT_EQ(quota_->Count(other_root_), 0);
}

// A stream that is terminal but not yet done keeps its ID, and the
// manager's Close waits for it only within its context.
TEST_F(OpaqueStreamTest, SlowProcessEndKeepsTheIDAndBoundsClose) {
  auto gate = std::make_shared<base::DoneSignal>();
  fake_->Script({.exit_gate = gate});
  auto m = Make(fake_);
  auto s = m->Open(kBg, "a", launch_, {});
  ASSERT_TRUE(s.ok());
  s->Abort(kCustomCause);
  EXPECT_EQ(m->Open(kBg, "a", launch_, {}).error(), ErrInstanceConflict);
  {
    auto [ctx, cancel] = base::WithTimeout(kBg, std::chrono::milliseconds(50));
    EXPECT_EQ(m->Close(ctx), base::DeadlineExceeded);
    EXPECT_EQ(s->Wait(ctx), base::DeadlineExceeded);
    cancel();
  }
  EXPECT_EQ(quota_->Count(root_), 1);
  gate->Fire();
  EXPECT_FALSE(m->Close(kBg));  // a later Close waits again
  EXPECT_EQ(s->Wait(kBg), kCustomCause);
  EXPECT_EQ(quota_->Count(root_), 0);
}

TEST_F(OpaqueStreamTest, CloseWhileAnOpenWaitsForAStartSlot) {
  auto m = Make(fake_);
  // Every start slot taken elsewhere.
  std::vector<std::shared_ptr<InstanceReservation>> held;
  std::vector<std::shared_ptr<StartPermit>> permits;
  for (int i = 0; i < kMaxStartsInProgress; ++i) {
    held.push_back(*quota_->Reserve("/elsewhere"));
    permits.push_back(*held.back()->AcquireStart(kBg));
  }
  base::Result<OpaqueStream> waiting = base::NewError("unset");
  std::thread opener([&] { waiting = m->Open(kBg, "w", launch_, {}); });
  ASSERT_TRUE(Eventually([&] { return quota_->Count(root_) == 1; }));
  EXPECT_EQ(m->Open(kBg, "w", launch_, {}).error(), ErrInstanceConflict);
  EXPECT_FALSE(m->Close(kBg));
  opener.join();
  ASSERT_FALSE(waiting.ok());
  EXPECT_EQ(waiting.error(), ErrStreamManagerClosed);
  EXPECT_EQ(m->Open(kBg, "x", launch_, {}).error(), ErrStreamManagerClosed);
  EXPECT_EQ(quota_->Count(root_), 0);
  EXPECT_EQ(fake_->starts(), 0);
  for (auto& p : permits) p->Release();
  for (auto& r : held) r->Finish({});
}

TEST_F(OpaqueStreamTest, UnconfirmedCleanupKeepsItsQuotaPlace) {
  auto m = Make(fake_);
  ASSERT_TRUE(m->Open(kBg, "ok", launch_, {}).ok());
  fake_->Script({.wait_err = mcp::ErrCleanupBarrierFailed});
  auto bad = m->Open(kBg, "bad", launch_, {});
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(quota_->Count(root_), 2);
  base::Error err = m->Close(kBg);
  EXPECT_TRUE(base::Is(err, mcp::ErrCleanupBarrierFailed)) << err.text();
  EXPECT_TRUE(base::Is(bad->Wait(kBg), mcp::ErrCleanupBarrierFailed));
  EXPECT_EQ(quota_->Count(root_), 1);
  // A failed start that reports the barrier keeps its place too.
  auto m2 = OpaqueStreamManager::New({.backend = fake_, .quota = quota_});
  fake_->Script({.err = base::Errorf("start: {}", mcp::ErrCleanupBarrierFailed)});
  EXPECT_TRUE(base::Is((*m2)->Open(kBg, "again", launch_, {}).error(), mcp::ErrCleanupBarrierFailed));
  EXPECT_EQ(quota_->Count(root_), 2);
  EXPECT_TRUE(base::Is((*m2)->Close(kBg), mcp::ErrCleanupBarrierFailed));
}

// Open, Close, expiry, Abort and process exit race on one manager: every
// stream ends once, with one cleanup, and the quota is back to zero.
TEST_F(OpaqueStreamTest, RacesEndEveryStreamOnce) {
  constexpr int kRounds = 500;
  for (int round = 0; round < kRounds; ++round) {
    base::FakeClock clock;
    auto fake = std::make_shared<FakeOpaqueBackend>();
    auto m = *OpaqueStreamManager::New({.backend = fake, .quota = quota_, .clock = &clock});
    std::vector<OpaqueStream> streams(4);
    for (int i = 0; i < 3; ++i) {
      auto s = m->Open(kBg, "s" + std::to_string(i), launch_, {.inactivity_timeout = std::chrono::seconds(1)});
      ASSERT_TRUE(s.ok()) << s.error().text();
      streams[i] = *s;
    }
    std::vector<std::thread> racers;
    racers.emplace_back([&] {
      auto s = m->Open(kBg, "late", launch_, {});
      if (s.ok()) {
        streams[3] = *s;
      } else {
        EXPECT_TRUE(base::Is(s.error(), ErrStreamManagerClosed)) << s.error().text();
      }
    });
    racers.emplace_back([&] { streams[0].Abort(kCustomCause); });
    racers.emplace_back([&] { (void)streams[1].Close(kBg); });
    racers.emplace_back([&] { fake->processes()[2]->End(); });
    racers.emplace_back([&] { clock.Advance(std::chrono::seconds(2)); });
    racers.emplace_back([&] { (void)m->Close(kBg); });
    for (auto& t : racers) t.join();
    (void)m->Close(kBg);
    for (auto& s : streams) {
      if (!s) continue;
      (void)s.Wait(kBg);
      EXPECT_TRUE(s.Done().Fired());
    }
    for (const auto& p : fake->processes()) EXPECT_LE(p->aborts() + p->closes(), 1) << round;
    EXPECT_EQ(quota_->Count(root_), 0) << round;
    EXPECT_EQ(quota_->StartsInProgress(), 0) << round;
    EXPECT_EQ(m->StreamCount(), 0u) << round;
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace orveldaemon::plugin
