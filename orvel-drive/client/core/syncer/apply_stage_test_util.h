// The apply stage over a real applier, a real ledger and a temporary sync
// root (the applier's test volume), with the ledger's queue, history and
// failure sinks, a fake clock and a fetcher that can hold fetches until a
// number of them run at once.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "orvel-drive/client/core/applier/applier_test_util.h"
#include "orvel-drive/client/core/syncer/apply_stage.h"
#include "orvel-drive/client/core/syncer/ledger_queue.h"
#include "testing/fake_objects/fake_objects.h"

namespace orveldrive::syncer::testing {

// Serves from a MemoryFetcher. With a gate of n, each fetch waits until n
// fetches are inside at once or the gate's time is up; the peak number of
// fetches inside at once is kept.
class GatedFetcher final : public applier::ObjectFetcher {
 public:
  explicit GatedFetcher(std::shared_ptr<fake_objects::MemoryFetcher> inner) : inner_(std::move(inner)) {}
  // A gate of 0 or 1 holds nothing back. The wait is the longest time a fetch is held, so a stage
  // that runs fewer fetches than n gets a lower peak and not a deadlock.
  void SetGate(int n, base::Duration wait) {
    std::lock_guard lock(mu_);
    gate_ = n;
    wait_ = wait;
  }
  int Peak() const {
    std::lock_guard lock(mu_);
    return peak_;
  }
  int Total() const {
    std::lock_guard lock(mu_);
    return total_;
  }
  base::Result<applier::FetchResult> Fetch(const base::Context& ctx, const applier::FetchSpec& spec) override {
    {
      std::unique_lock lock(mu_);
      ++inside_;
      ++total_;
      peak_ = std::max(peak_, inside_);
      cv_.notify_all();
      // The wait releases the mutex, so other fetches can enter. The test of peak_ is for late
      // wakers: with a gate of 3, the third fetch may finish before the first wakes, and inside_
      // is back at 2 while peak_ still says 3. As peak_ is not reset, fetches after that pass
      // straight through.
      if (gate_ > 1) cv_.wait_for(lock, wait_, [&] { return inside_ >= gate_ || peak_ >= gate_; });
    }
    // Runs without the lock; holding it here would serialise the fetches and hide how many the
    // stage runs at once.
    auto r = inner_->Fetch(ctx, spec);
    std::lock_guard lock(mu_);
    --inside_;
    return r;
  }

 private:
  std::shared_ptr<fake_objects::MemoryFetcher> inner_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int gate_ = 0;
  base::Duration wait_{};
  int inside_ = 0;
  int peak_ = 0;
  int total_ = 0;
};

// Counts the calls into the queue it wraps and what they were given.
class CountingQueue final : public PendingApplySource,
                            public LocalOnlyPendingApplySource,
                            public RetryingPendingApplySource,
                            public AncestorRepairSourceLookup,
                            public PendingApplyDeleter,
                            public PendingApplyCurrentChecker,
                            public PendingApplyReader,
                            public AncestorRepairStore,
                            public DirectoryConversionStore,
                            public FileDirectoryRetirer,
                            public FileDirectoryResumer {
 public:
  // The wrapped queue works on the given ledger, so each call has its real effect on the tables
  // that the tests read with SQL.
  explicit CountingQueue(store::DB& db) : q_(db) {}
  // The counters are atomic so that a test may read them while the stage's threads are still at
  // work.
  std::atomic<int> mark_deferred{0};
  // -1 means that ListLocalOnlyDueAfter has not been called, which 0, a possible starting point,
  // could not tell.
  std::atomic<int64_t> local_only_after{-1};
  std::atomic<int> failed_under_calls{0};
  // Slows FailedUnderDirectory and ResumeAfterAncestorRepair down.
  std::function<void()> slow;

  base::Result<std::vector<model::PendingApply>> ListDue(std::string_view v, int64_t now, int limit) override {
    return q_.ListDue(v, now, limit);
  }
  base::Error MarkDeferred(std::string_view id, int64_t now) override {
    ++mark_deferred;
    return q_.MarkDeferred(id, now);
  }
  base::Error MarkRetry(std::string_view id, std::string_view state, int64_t next, std::string_view text,
                        int64_t now) override {
    return q_.MarkRetry(id, state, next, text, now);
  }
  base::Result<std::vector<model::PendingApply>> ListLocalOnlyDueAfter(std::string_view v, int64_t now, int64_t after,
                                                                       int limit) override {
    // Keeps the starting point of the latest call, and is set before the query, so it is there
    // even if the query fails.
    local_only_after = after;
    return q_.ListLocalOnlyDueAfter(v, now, after, limit);
  }
  base::Result<std::vector<model::PendingApply>> ListWaitingForRetry(std::string_view v, int64_t now, int64_t before,
                                                                     int limit) override {
    return q_.ListWaitingForRetry(v, now, before, limit);
  }
  base::Result<std::string> AncestorRepairSource(std::string_view id) override { return q_.AncestorRepairSource(id); }
  base::Error Delete(std::string_view id) override { return q_.Delete(id); }
  base::Result<bool> IsCurrent(std::string_view id, int64_t seq) override { return q_.IsCurrent(id, seq); }
  base::Result<model::PendingApply> Get(std::string_view id) override { return q_.Get(id); }
  base::Result<bool> EnqueueAncestorRepair(const base::Context& ctx, const model::PendingApply& child,
                                           const model::PendingApply& repair) override {
    return q_.EnqueueAncestorRepair(ctx, child, repair);
  }
  base::Result<std::vector<model::PendingApply>> FailedUnderDirectory(const base::Context& ctx, std::string_view v,
                                                                      std::string_view parent, int limit) override {
    ++failed_under_calls;
    return q_.FailedUnderDirectory(ctx, v, parent, limit);
  }
  base::Result<bool> ResumeAfterAncestorRepair(const base::Context& ctx, const model::PendingApply& row,
                                               int64_t now) override {
    // The hook is optional, and calling an empty std::function would throw. It runs before the
    // queue's own step, which holds that step back for as long as the hook takes.
    if (slow) slow();
    return q_.ResumeAfterAncestorRepair(ctx, row, now);
  }
  base::Result<dao::DirectoryConversion> DirectoryConversion(const base::Context& ctx, std::string_view v,
                                                             std::string_view path) override {
    return q_.DirectoryConversion(ctx, v, path);
  }
  base::Result<std::vector<dao::DirectoryConversion>> DirectoryConversions(const base::Context& ctx,
                                                                           std::string_view v) override {
    return q_.DirectoryConversions(ctx, v);
  }
  base::Result<bool> RetireFileDirectoryConflict(const base::Context& ctx, const model::PendingApply& row,
                                                 int64_t baseline) override {
    return q_.RetireFileDirectoryConflict(ctx, row, baseline);
  }
  base::Result<bool> ResumeFileDirectory(const base::Context& ctx, const model::PendingApply& row, int64_t baseline,
                                         int64_t now) override {
    return q_.ResumeFileDirectory(ctx, row, baseline, now);
  }

 private:
  LedgerApplyQueue q_;
};

// Owns everything a stage needs for volume "7". The order of the members matters: the volume and
// the clock are declared before the stage, so they are destroyed after it, and the plain
// references the stage holds to them stay good.
class StageFixture {
 public:
  explicit StageFixture(applier::testutil::Volume::Options o = {},
                        std::shared_ptr<ratelimit::Limiter> limit = nullptr) {
    objects = std::make_shared<fake_objects::MemoryFetcher>();
    fetcher = std::make_shared<GatedFetcher>(objects);
    // A fetcher given in the options wins. The applier then does not use objects and fetcher, so
    // Fail, Put and Total have no bearing on the batch.
    if (!o.fetcher) o.fetcher = fetcher;
    applier::Applier& a = v.Build(o);
    // The volume owns the applier. The deleter does nothing, so this pointer only gives the stage
    // the shared_ptr it asks for; the same holds for the locker below.
    ap = std::shared_ptr<applier::Applier>(&a, [](applier::Applier*) {});
    locker = std::shared_ptr<PathLocker>(&v.locker(), [](PathLocker*) {});
    queue = std::make_shared<CountingQueue>(v.db());
    history = std::make_shared<LedgerHistorySink>(v.db());
    failures = std::make_shared<LedgerFailureSink>(v.db());
    stage = std::make_unique<ApplyAdapter>("7", queue, ap, locker);
    // History takes its time from the fake clock, and "Docs" is the name that the log checks look
    // for.
    stage->WithHistory(history, &clock).WithFailures(failures).WithVolumeName("Docs");
    if (limit) stage->WithTransferLimit(limit);
  }

  // A pending row of volume "7" with its own apply id.
  model::PendingApply Row(std::string op, std::string path, int64_t seq, std::string kind = "file") {
    model::PendingApply r = applier::testutil::Row(std::move(op), path, seq);
    // The id depends on the path and not on seq: two rows for "a.txt" both get "pull:7:a.txt".
    r.ApplyID = "pull:7:" + path;
    r.Kind = std::move(kind);
    // Seq 4 becomes version "v4". A test that wants the local side to be up to date puts the same
    // version into the index.
    r.ZorbVersionID = "v" + std::to_string(seq);
    r.CreatedAt = r.UpdatedAt = NowMs(clock);
    return r;
  }
  model::PendingApply Upsert(std::string path, int64_t seq, std::string content = "remote") {
    // The content is stored together with the row, so a fetch succeeds unless the test calls Fail
    // afterwards. The row is returned because tests derive its task id from it.
    objects->Put(path, {content});
    auto r = Row("upsert", path, seq);
    v.Pending(r);
    return r;
  }

  // Runs in the calling thread and returns when the batch is over, so a test can read the tables
  // right away.
  BatchOutcome Batch() { return stage->ApplyPendingWithResult(base::Context::Background()); }

  std::string Str(std::string_view sql, store::Args args = {}) {
    auto st = v.db().SQL().QueryRow(sql, args);
    // A failed query gives its error text in angle brackets, so that the comparison in the test
    // fails and shows the reason.
    if (!st) return "<" + st.error().text() + ">";
    return st->Text(0);
  }
  int64_t Int(std::string_view sql, store::Args args = {}) { return applier::testutil::Count(v.db(), sql, args); }

  applier::testutil::Volume v;
  base::FakeClock clock;
  std::shared_ptr<fake_objects::MemoryFetcher> objects;
  std::shared_ptr<GatedFetcher> fetcher;
  std::shared_ptr<applier::Applier> ap;
  std::shared_ptr<PathLocker> locker;
  std::shared_ptr<CountingQueue> queue;
  std::shared_ptr<LedgerHistorySink> history;
  std::shared_ptr<LedgerFailureSink> failures;
  std::unique_ptr<ApplyAdapter> stage;
};

}  // namespace orveldrive::syncer::testing
