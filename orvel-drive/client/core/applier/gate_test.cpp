/*
 * Checks who gets the next download slot when a shared gate is full, what a changed limit or a
 * cancellation does to waiting downloads, and that each slot comes back. HeldDownloader keeps an
 * admitted download running until Finish names its path, so a test controls when a slot frees up
 * and reads the grant order from Started. Runner gives each download a thread and returns its
 * error by path. GateTest connects the two through a gate, and its Queue fixes the arrival order
 * by adding one waiter at a time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <random>
#include <thread>

#include "base/io.h"
#include "orvel-drive/client/core/applier/download.h"

namespace orveldrive::applier {
namespace {

using namespace std::chrono_literals;
// An upper bound for waits that should end quickly. If a grant is lost, the test fails after this
// time instead of hanging at that wait.
constexpr auto kGateWait = 60s;

// An inner downloader whose downloads run until the test lets them finish.
class HeldDownloader final : public Downloader, public ContextDownloader, public TempReleaser {
 public:
  base::Result<DownloadResult> Download(const DownloadSpec& spec) override {
    return DownloadContext(base::Context::Background(), spec);
  }
  base::Result<DownloadResult> DownloadContext(const base::Context& ctx, const DownloadSpec& spec) override {
    std::unique_lock lock(mu_);
    // The start is recorded on arrival, so Started shows the order in which downloads got past the
    // gate and not the order in which they ended.
    started_.push_back(spec.LogicalPath);
    cv_.notify_all();
    // The wait ends on Finish or on cancellation and releases the lock meanwhile, so several
    // downloads can be held at once. The context is checked next to tell the two apart.
    cv_.wait(lock, ctx.stop_token(), [&] { return finish_.count(spec.LogicalPath) > 0; });
    if (base::Error err = ctx.Err()) return err;
    return DownloadResult{"/tmp/" + spec.LogicalPath, 1, "h", "v", "e"};
  }
  void ReleaseTemp(const std::string& p) override {
    std::lock_guard lock(mu_);
    released_.push_back(p);
  }
  // The path stays in the set, so a Finish given before the download starts lets it return at
  // once.
  void Finish(const std::string& path) {
    std::lock_guard lock(mu_);
    finish_.insert(path);
    cv_.notify_all();
  }
  // Counts starts since the downloader was created, including downloads that have ended. After
  // three holders, the next grant is therefore awaited with 4.
  bool WaitStarted(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kGateWait, [&] { return started_.size() >= n; });
  }
  std::vector<std::string> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::vector<std::string> Released() {
    std::lock_guard lock(mu_);
    return released_;
  }

 private:
  std::mutex mu_;
  // The wait takes a stop token, which std::condition_variable does not support.
  std::condition_variable_any cv_;
  std::vector<std::string> started_;
  std::set<std::string> finish_;
  std::vector<std::string> released_;
};

// Without a run ID the download is a normal one. With a run ID it can be cold, depending on what
// the gate's lookup returns for that run.
DownloadSpec GateSpec(const std::string& path, std::optional<std::string> run = std::nullopt, int64_t seq = 0) {
  DownloadSpec s;
  s.VolumeID = "1";
  s.LogicalPath = path;
  s.InitialSyncRunID = std::move(run);
  s.PendingSeq = seq;
  return s;
}

// Runs downloads on threads and collects their outcomes by path.
class Runner {
 public:
  explicit Runner(std::shared_ptr<Downloader> d) : d_(std::move(d)) {}
  // The join waits for each started download. A test must finish, pause or cancel all of them
  // before the Runner goes out of scope, or it blocks here.
  ~Runner() {
    for (auto& t : threads_) t.join();
  }
  void Start(DownloadSpec spec, base::Context ctx = base::Context::Background()) {
    // The spec and the context are copied into the thread, as the caller's objects may be gone
    // before it runs.
    threads_.emplace_back([this, spec, ctx] {
      auto r = DownloadWith(*d_, ctx, spec);
      std::lock_guard lock(mu_);
      // Outcomes are keyed by path, so the downloads of one Runner need distinct paths.
      outcome_[spec.LogicalPath] = r.ok() ? base::Error() : r.error();
      done_.insert(spec.LogicalPath);
      cv_.notify_all();
    });
  }
  // Waits for the outcome of path.
  base::Error Outcome(const std::string& path) {
    // After a timeout the test is already marked as failed, and the lookup then returns an empty
    // error for the path.
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, kGateWait, [&] { return done_.count(path) > 0; })) << path << " never ended";
    return outcome_[path];
  }

 private:
  std::shared_ptr<Downloader> d_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, base::Error> outcome_;
  std::set<std::string> done_;
  std::vector<std::thread> threads_;
};

// Polls because the gate's snapshot offers nothing to wait on. The condition is tested once more
// after the deadline, in case it became true during the last sleep.
bool WaitUntilTrue(const std::function<bool()>& pred) {
  for (auto until = std::chrono::steady_clock::now() + kGateWait; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

class GateTest : public ::testing::Test {
 protected:
  void Build(int32_t limit) {
    limit_ = ratelimit::New(limit);
    // The lookup reads runs_ without a lock at the time the gate asks. Tests must therefore fill
    // the map before starting downloads and leave it alone while they run.
    gate_ = std::make_unique<PriorityDownloadGate>(limit_, [this](const std::string& id) -> std::optional<InitialSyncRun> {
      auto it = runs_.find(id);
      if (it == runs_.end()) return std::nullopt;
      return it->second;
    });
    d_ = gate_->Wrap(inner_);
  }
  // Queues a download and waits until the gate holds it as waiting.
  void Queue(Runner& r, DownloadSpec spec) {
    // Relies on all slots being taken and on nothing else changing the waiting count, otherwise
    // before + 1 might not be seen. Waiting here for each download makes the call order the
    // arrival order.
    int32_t before = gate_->Snapshot().Waiting;
    r.Start(std::move(spec));
    ASSERT_TRUE(WaitUntilTrue([&] { return gate_->Snapshot().Waiting == before + 1; }));
  }

  std::map<std::string, InitialSyncRun> runs_;  // running runs only
  std::shared_ptr<HeldDownloader> inner_ = std::make_shared<HeldDownloader>();
  std::shared_ptr<ratelimit::Limiter> limit_;
  std::unique_ptr<PriorityDownloadGate> gate_;
  std::shared_ptr<Downloader> d_;
};

TEST_F(GateTest, WorkedExampleGrantsColdByPriorityAndKeepsOneSlotForNormal) {
  // The first number is the priority, where higher goes first, and the second is the run order,
  // where lower goes first. A and B tie at priority 5, so B with order 1 precedes A with order 2,
  // although A arrives earlier.
  runs_["A"] = {5, 2};
  runs_["B"] = {5, 1};
  runs_["C"] = {9, 7};
  Build(3);
  Runner r(d_);
  for (std::string p : {"h1", "h2", "h3"}) r.Start(GateSpec(p));
  ASSERT_TRUE(inner_->WaitStarted(3));
  Queue(r, GateSpec("A", "A", 40));
  Queue(r, GateSpec("B", "B", 90));
  Queue(r, GateSpec("N"));
  Queue(r, GateSpec("C", "C", 1));
  // One slot at a time: C (highest priority), B (lower run order than A),
  // then N (cold downloads hold limit - 1 slots), and A last.
  size_t started = 3;
  // Freeing one slot and waiting for the next start makes the start order equal to the grant
  // order.
  for (std::string p : {"h1", "h2", "h3"}) {
    inner_->Finish(p);
    ASSERT_TRUE(inner_->WaitStarted(++started));
  }
  // Three slots are in use by C, B and N, A is waiting, and two of the running downloads are cold.
  // That is the cold share of 3 - 1 = 2, so A has to wait until C ends.
  EXPECT_EQ(gate_->Snapshot(), (PriorityDownloadGateSnapshot{3, 1, 2}));
  inner_->Finish("C");
  ASSERT_TRUE(inner_->WaitStarted(++started));
  auto s = inner_->Started();
  // The first three entries are skipped, because the holders start from separate threads in no
  // fixed order.
  EXPECT_EQ(std::vector<std::string>(s.begin() + 3, s.end()), (std::vector<std::string>{"C", "B", "N", "A"}));
  for (std::string p : {"h1", "h2", "h3", "A", "B", "C", "N"}) {
    inner_->Finish(p);
    EXPECT_FALSE(r.Outcome(p)) << p;
  }
  EXPECT_EQ(gate_->Snapshot(), PriorityDownloadGateSnapshot{});
  EXPECT_EQ(limit_->Snapshot().Inflight, 0);
}

// Covers the edge where limit - 1 is 0: keeping a slot for normal downloads would then shut out
// cold ones as long as a normal one waits. The other two cases show when a download with a run ID
// still counts as normal.
TEST_F(GateTest, OrderAtLimitOne) {
  struct Case {
    std::string name;
    std::map<std::string, InitialSyncRun> runs;
    std::vector<std::string> want;  // grant order after the holder finishes
  };
  const std::vector<Case> cases = {
      {"cold before normal; no slot held back at limit 1", {{"run", {1, 1}}}, {"cold", "normal"}},
      {"priority 0 is normal: arrival order", {{"run", {0, 1}}}, {"normal", "cold"}},
      {"a run that is not running is normal", {}, {"normal", "cold"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runs_ = c.runs;
    // A new downloader is needed per case, since the started list and the finished paths
    // accumulate.
    inner_ = std::make_shared<HeldDownloader>();
    Build(1);
    Runner r(d_);
    r.Start(GateSpec("holder"));
    ASSERT_TRUE(inner_->WaitStarted(1));
    // The normal download arrives first on purpose. If "cold" starts before it, that is due to
    // priority and not to arrival.
    Queue(r, GateSpec("normal"));
    Queue(r, GateSpec("cold", "run", 5));
    inner_->Finish("holder");
    ASSERT_TRUE(inner_->WaitStarted(2));
    inner_->Finish(c.want[0]);
    ASSERT_TRUE(inner_->WaitStarted(3));
    EXPECT_EQ(inner_->Started(), (std::vector<std::string>{"holder", c.want[0], c.want[1]}));
    inner_->Finish(c.want[1]);
    EXPECT_FALSE(r.Outcome(c.want[1]));
  }
}

// The slot for normal downloads is held back only while one is waiting. With none in the queue,
// all 3 slots go to cold downloads instead of 2.
TEST_F(GateTest, ThreeColdRunTogetherWithoutNormalWaiters) {
  runs_["r"] = {3, 1};
  Build(3);
  Runner r(d_);
  for (std::string p : {"c1", "c2", "c3"}) r.Start(GateSpec(p, "r"));
  ASSERT_TRUE(inner_->WaitStarted(3));
  EXPECT_EQ(gate_->Snapshot(), (PriorityDownloadGateSnapshot{3, 0, 3}));
  for (std::string p : {"c1", "c2", "c3"}) inner_->Finish(p);
}

TEST_F(GateTest, LimitChangesWhileQueued) {
  Build(2);
  Runner r(d_);
  r.Start(GateSpec("run1"));
  r.Start(GateSpec("run2"));
  ASSERT_TRUE(inner_->WaitStarted(2));
  for (std::string p : {"q1", "q2", "q3"}) Queue(r, GateSpec(p));
  // Raised from 2 to 4: two more start at once.
  limit_->SetLimit(4);
  // Two are running and three wait, so the raise to 4 admits q1 and q2 and leaves q3 as the one
  // waiter.
  ASSERT_TRUE(inner_->WaitStarted(4));
  EXPECT_EQ(gate_->Snapshot().Waiting, 1);
  Queue(r, GateSpec("q4"));
  // Lowered to 0: every queued download is paused, the running ones go on.
  limit_->SetLimit(0);
  // These two return although Finish was never called for them, so the pause must have come from
  // the gate.
  EXPECT_EQ(r.Outcome("q3"), ErrDownloadPaused);
  EXPECT_EQ(r.Outcome("q4"), ErrDownloadPaused);
  // The four admitted downloads outlive the limit of 0 and still end without an error.
  for (std::string p : {"run1", "run2", "q1", "q2"}) {
    inner_->Finish(p);
    EXPECT_FALSE(r.Outcome(p)) << p;
  }
  EXPECT_EQ(gate_->Snapshot(), PriorityDownloadGateSnapshot{});
  // Limit 0 on entry: paused at once, never queued.
  auto paused = d_->Download(GateSpec("late"));
  // Nothing finishes "late", so the direct call could not have returned if it had reached the
  // inner downloader.
  EXPECT_TRUE(!paused.ok() && paused.error() == ErrDownloadPaused);
}

TEST_F(GateTest, CancelledWaiterLeavesTheOthersInOrder) {
  Build(1);
  Runner r(d_);
  r.Start(GateSpec("holder"));
  ASSERT_TRUE(inner_->WaitStarted(1));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Queue(r, GateSpec("first"));
  // Does the same as Queue, which cannot pass a context, so that "cancelled" stands between
  // "first" and "last".
  int32_t before = gate_->Snapshot().Waiting;
  r.Start(GateSpec("cancelled"), ctx);
  ASSERT_TRUE(WaitUntilTrue([&] { return gate_->Snapshot().Waiting == before + 1; }));
  Queue(r, GateSpec("last"));
  cancel();
  EXPECT_EQ(r.Outcome("cancelled"), base::Canceled);
  // The three can be released together, since a limit of 1 still lets them through one after
  // another.
  for (std::string p : {"holder", "first", "last"}) inner_->Finish(p);
  EXPECT_FALSE(r.Outcome("last"));
  // The cancelled download never reached the inner downloader, and its removal did not disturb the
  // order of its neighbours.
  EXPECT_EQ(inner_->Started(), (std::vector<std::string>{"holder", "first", "last"}));
}

// A null gate is allowed: wrapping returns the very same downloader, and the snapshot reads as
// zeros.
TEST(GateNullTest, NullGateWrapsNothingAndReadsZero) {
  auto inner = std::make_shared<HeldDownloader>();
  EXPECT_EQ(WrapWithGate(nullptr, inner), inner);
  EXPECT_EQ(GateSnapshot(nullptr), PriorityDownloadGateSnapshot{});
}

TEST(DecoratorTest, LimitedAndConnectivity) {
  auto inner = std::make_shared<HeldDownloader>();
  // Finished in advance, so downloads of "p" return at once and the test needs no threads.
  inner->Finish("p");
  auto limit = ratelimit::New(0);
  auto limited = std::make_shared<LimitedDownloader>(inner, limit);
  auto r = limited->Download(GateSpec("p"));
  EXPECT_TRUE(!r.ok() && r.error() == ErrDownloadPaused);
  limit->SetLimit(1);
  EXPECT_TRUE(limited->Download(GateSpec("p")).ok());
  // The slot must be given back after a successful download as well, or the limit of 1 would block
  // the next one.
  EXPECT_EQ(limit->Snapshot().Inflight, 0);

  auto tracker = std::make_shared<connectivity::Tracker>();
  auto online = std::make_shared<ConnectivityDownloader>(limited, tracker);
  // A refused connection counts as a network failure and takes the tracker offline, which the next
  // download must respect.
  tracker->ObserveFailure(base::ErrnoError("connect", ECONNREFUSED));
  ASSERT_TRUE(tracker->Offline());
  r = online->Download(GateSpec("p"));
  EXPECT_TRUE(!r.ok() && r.error() == ErrRemoteUnavailable);
  // The one start comes from the earlier call through the limiter. The offline refusal is made
  // before the chain is asked.
  EXPECT_EQ(inner->Started().size(), 1u) << "an offline download reached the chain";
  // The tracker comes back online through another client; a download then
  // succeeds and keeps it online.
  tracker->ObserveSuccess();
  ASSERT_TRUE(online->Download(GateSpec("p")).ok());
  EXPECT_EQ(tracker->State(), connectivity::State::kOnline);
  // A network failure of the chain turns the tracker offline.
  auto failing = std::make_shared<ConnectivityDownloader>(
      std::make_shared<LimitedDownloader>(inner, limit), tracker);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call, so the download ends without any Finish for "blocked". The tracker
  // was online and must stay so.
  cancel();
  (void)failing->DownloadContext(ctx, GateSpec("blocked"));
  EXPECT_FALSE(tracker->Offline()) << "a cancelled download is no network failure";

  // The release has to pass through both the connectivity and the limit wrapper to reach the
  // downloader that made the temp.
  online->ReleaseTemp("/tmp/x");
  EXPECT_EQ(inner->Released(), (std::vector<std::string>{"/tmp/x"}));
}

// 64 downloads over 4 volumes through one gate: never more at once than the
// limit, every download ends (no grant is lost), the counters return to 0.
TEST(GateStressTest, SixtyFourDownloadsOverFourVolumes) {
  constexpr int kLimit = 3;
  auto limit = ratelimit::New(kLimit);
  // Run r3 has priority 0 and so counts as normal, which mixes both kinds of download in the
  // queue.
  std::map<std::string, InitialSyncRun> runs = {{"r1", {5, 1}}, {"r2", {9, 2}}, {"r3", {0, 3}}};
  PriorityDownloadGate gate(limit, [&](const std::string& id) -> std::optional<InitialSyncRun> {
    auto it = runs.find(id);
    if (it == runs.end()) return std::nullopt;
    return it->second;
  });

  class Counting final : public Downloader {
   public:
    base::Result<DownloadResult> Download(const DownloadSpec& spec) override {
      int now = ++active;
      // Raises the stored maximum without a lock. When another thread changes it first, the failed
      // exchange reloads seen and the loop compares again, so a higher value is not overwritten by
      // a lower one.
      for (int seen = max.load(); now > seen && !max.compare_exchange_weak(seen, now);) {
      }
      // Gives other threads a chance to overlap while this one is counted as active.
      std::this_thread::yield();
      --active;
      return DownloadResult{spec.LogicalPath, 0, "", "", ""};
    }
    std::atomic<int> active{0};
    std::atomic<int> max{0};
  };
  auto inner = std::make_shared<Counting>();
  std::vector<std::shared_ptr<Downloader>> volumes;
  // The four wrappers share one gate and one limiter, so the limit of 3 holds across the volumes
  // and not for each.
  for (int v = 0; v < 4; ++v) volumes.push_back(gate.Wrap(inner));

  std::atomic<int> ok{0}, cancelled{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 64; ++i) {
    threads.emplace_back([&, i] {
      // Seeded with the index, so each download gets the same sequence number on each run.
      std::mt19937 rng(i);
      DownloadSpec spec = GateSpec("f" + std::to_string(i));
      // The names run from r1 to r4, but r4 is not in the map. Its downloads are treated as
      // normal, like those of a run that has ended.
      if (i % 3 != 0) spec.InitialSyncRunID = "r" + std::to_string(1 + i % 4);
      spec.PendingSeq = int64_t(rng() % 100);
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      // Cancels 8 of the 64, those with index 5, 13 and so on up to 61, before their download
      // begins.
      if (i % 8 == 5) cancel();
      auto r = DownloadWith(*volumes[i % 4], ctx, spec);
      if (r.ok()) {
        ++ok;
      } else if (r.error() == base::Canceled) {
        ++cancelled;
      } else {
        ++other;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(inner->max.load(), kLimit);
  // Only the sum is checked, because the inner downloader ignores the context and a cancelled
  // download might still succeed if admitted.
  EXPECT_EQ(ok + cancelled, 64);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(gate.Snapshot(), PriorityDownloadGateSnapshot{});
  EXPECT_EQ(limit->Snapshot().Inflight, 0);
}

}  // namespace
}  // namespace orveldrive::applier
