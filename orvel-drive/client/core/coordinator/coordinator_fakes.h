// Fakes of the coordinator tests: an in-memory device config, a scripted
// volume source and volume client, scripted runners (fail, crash, block
// until cancelled or released), a log capture, and a peer that reaches
// the coordinator's internal steps.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "base/json.h"
#include "orvel-drive/client/core/coordinator/coordinator.h"
#include "orvel-drive/client/core/coordinator/coordinator_test_peer.h"
#include "orvel-drive/client/core/coordinator/subscription.h"
#include "orvel-drive/client/core/coordinator/volume_source.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/dao/dao.h"

namespace orveldrive::coordinator {

namespace testutil {

// Waits until pred holds, at most 60 s (generous for loaded machines).
inline bool Eventually(const std::function<bool()>& pred) {
  // The deadline uses the real steady clock, not a base::Clock, so it still passes when a test
  // holds its own clock still.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    // pred runs at least once and on the calling thread, with no lock held here, so it may take a
    // fake's mutex. Time running out is only reported as false, so the caller has to assert the
    // result.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class LogCapture final : public base::Writer {
 public:
  base::Error Write(std::string_view p) override {
    std::lock_guard lock(mu_);
    text_ += p;
    return {};
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Lines holding fragment (quotes inside a logged message are escaped).
  int Count(std::string_view fragment) {
    // Text() locks mu_ itself and hands back a copy. The search then runs without the lock, so
    // threads that log meanwhile are not held up.
    const std::string text = Text();
    int n = 0;
    // Moving on by one character counts occurrences, overlapping ones too: "aa" in "aaa" gives 2,
    // and a line that holds fragment twice adds 2.
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
    return n;
  }
  bool Has(std::string_view fragment) { return Count(fragment) > 0; }

 private:
  std::mutex mu_;
  std::string text_;
};

// Redirects the log output for its lifetime. The destructor switches to stderr rather than to the
// output set before, so a nested capture does not hand back to the outer one when it ends.
class ScopedLogCapture {
 public:
  ScopedLogCapture() : capture_(std::make_shared<LogCapture>()) { logs::SetOutput(capture_); }
  // StderrWriter() returns a reference to an object not owned here, so the shared_ptr gets a
  // deleter that does nothing.
  ~ScopedLogCapture() { logs::SetOutput(std::shared_ptr<base::Writer>(&base::StderrWriter(), [](base::Writer*) {})); }
  LogCapture* operator->() { return capture_.get(); }

 private:
  std::shared_ptr<LogCapture> capture_;
};

class MemoryConfigStore final : public ConfigStore {
 public:
  base::Result<model::DeviceConfig> Get(std::string_view key) override {
    std::lock_guard lock(mu_);
    auto it = rows_.find(std::string(key));
    // A missing key is an error, ErrNotFound, not an empty row.
    if (it == rows_.end()) return dao::ErrNotFound;
    return it->second;
  }
  base::Error Set(const model::DeviceConfig& row) override {
    std::lock_guard lock(mu_);
    rows_[row.Key] = row;
    return {};
  }
  base::Error SetAll(const std::vector<model::DeviceConfig>& rows, size_t* failed) override {
    std::lock_guard lock(mu_);
    // Nothing can fail here, but *failed still gets a defined value. One lock spans the whole
    // batch, so a concurrent Get sees none or all of it; of rows with the same key the last one
    // stays.
    if (failed) *failed = 0;
    for (const auto& row : rows) rows_[row.Key] = row;
    return {};
  }

 private:
  std::mutex mu_;
  std::map<std::string, model::DeviceConfig> rows_;
};

// Ledger writes that fail on demand: every written row counts one (a batch
// of k rows counts k), every other write one; the writes whose numbers are
// in the fail set fail with "ledger: injected failure" and a failing batch
// writes none of its rows.
class WriteFaults {
 public:
  // With the default empty set no write fails until Arm is called.
  explicit WriteFaults(std::set<int> fail = {}) : fail_(std::move(fail)) {}
  // Counts n writes; the index of the first failing one in *failed.
  base::Error Hit(size_t n, size_t* failed = nullptr) {
    std::lock_guard lock(mu_);
    base::Error err;
    for (size_t i = 0; i < n; ++i) {
      // The increment stands left of the && so that it also runs after a failure: a failing batch
      // uses up all its n numbers. With count_ 3 and fail set {5}, Hit(4) takes numbers 4 to 7,
      // sets *failed to 1 and leaves count_ at 7. Without a failure *failed is left untouched.
      if (fail_.count(++count_) && !err) {
        err = base::NewError("ledger: injected failure");
        if (failed) *failed = i;
      }
    }
    return err;
  }
  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  // From now on: the writes numbered after from the next one (1 = next).
  void Arm(const std::set<int>& ahead) {
    std::lock_guard lock(mu_);
    // Replaces the earlier fail set, including numbers not reached yet. With count_ 7, Arm({1, 3})
    // makes writes 8 and 10 fail.
    fail_.clear();
    for (int n : ahead) fail_.insert(count_ + n);
  }

 private:
  std::mutex mu_;
  std::set<int> fail_;
  int count_ = 0;
};

// A config store over another one whose writes pass through WriteFaults.
class FaultyConfigStore final : public ConfigStore {
 public:
  // faults is shared so that the test can keep it to call Arm and Count, and so that several
  // stores can draw on one numbering.
  FaultyConfigStore(std::shared_ptr<ConfigStore> inner, std::shared_ptr<WriteFaults> faults)
      : inner_(std::move(inner)), faults_(std::move(faults)) {}
  base::Result<model::DeviceConfig> Get(std::string_view key) override { return inner_->Get(key); }
  base::Error Set(const model::DeviceConfig& row) override {
    // The fault is checked before the inner store is touched, so an injected failure leaves the
    // stored row as it was.
    if (base::Error err = faults_->Hit(1)) return err;
    return inner_->Set(row);
  }
  base::Error SetAll(const std::vector<model::DeviceConfig>& rows, size_t* failed) override {
    // On an injected failure Hit has set *failed and the inner store never sees the batch;
    // otherwise *failed is left to the inner SetAll.
    if (base::Error err = faults_->Hit(rows.size(), failed)) return err;
    return inner_->SetAll(rows, failed);
  }

 private:
  std::shared_ptr<ConfigStore> inner_;
  std::shared_ptr<WriteFaults> faults_;
};

// A root preparer forwarding to another, with scripted Prepare failures
// and restorations per volume, counting the migration calls.
class ScriptedPreparer final : public VolumeRootPreparer,
                               public VolumeRootRecoveryChecker,
                               public RenamedRootMarker {
 public:
  // p must not be null: the calls are forwarded to it without a check.
  explicit ScriptedPreparer(std::shared_ptr<VolumeRootPreparerImpl> p) : p_(std::move(p)) {}
  // The scripted maps and errors have no lock, so fill them before another thread can call in. The
  // two counters are atomic and may be read at any time.
  std::map<std::string, base::Error> prepare_errors;
  std::set<std::string> restored;  // Prepare reports a restoration
  base::Error migrate_error;
  std::atomic<int> adopted{0}, initialized{0};

  base::Error AdoptLegacyEnabled(const std::map<std::string, bool>& e) override {
    ++adopted;
    // The attempt is already counted when the scripted error is returned, and the real migration
    // is then not run.
    return migrate_error ? migrate_error : p_->AdoptLegacyEnabled(e);
  }
  base::Error CheckAvailable(std::string_view id, const std::string& r) override { return p_->CheckAvailable(id, r); }
  base::Result<RootHealth> CheckHealth(std::string_view id, const std::string& r) override {
    return p_->CheckHealth(id, r);
  }
  void CleanupPrepared(std::string_view id, const std::string& r, const RootPreparation& prep) override {
    p_->CleanupPrepared(id, r, prep);
  }
  base::Error InitializePersistedEnabled(const std::map<std::string, bool>& e) override {
    ++initialized;
    return p_->InitializePersistedEnabled(e);
  }
  bool IsManaged(std::string_view id, const std::string& r) override { return p_->IsManaged(id, r); }
  base::Error MarkKnownRootsMissing(const std::map<std::string, bool>& e) override {
    return p_->MarkKnownRootsMissing(e);
  }
  base::Error MarkNotMaterialized(std::string_view id, const std::string& r) override {
    return p_->MarkNotMaterialized(id, r);
  }
  base::Error MarkObservedRootChange(std::string_view id, const std::string& r) override {
    return p_->MarkObservedRootChange(id, r);
  }
  base::Error MarkRenamed(std::string_view id, const std::string& o, const std::string& n) override {
    return p_->MarkRenamed(id, o, n);
  }
  base::Result<RootPreparation> Prepare(std::string_view id, const std::string& r) override {
    // A scripted error is returned before the real Prepare is reached, and on each further call
    // for that volume until the entry is erased.
    if (auto it = prepare_errors.find(std::string(id)); it != prepare_errors.end()) return it->second;
    base::Result<RootPreparation> prep = p_->Prepare(id, r);
    // The real preparation has already run; only its RestoredFrom is overwritten. Root "/d/a"
    // reports "/d/a.archive", a path that is not created here. A failed Prepare is passed on
    // unchanged.
    if (prep.ok() && restored.count(std::string(id))) prep->RestoredFrom = r + ".archive";
    return prep;
  }
  base::Result<bool> NeedsRecovery(std::string_view id) override { return p_->NeedsRecovery(id); }

 private:
  std::shared_ptr<VolumeRootPreparerImpl> p_;
};

// The switch set as the ledger keeps it.
inline void SwitchOn(ConfigStore& cfg, const std::vector<std::string>& ids) {
  // A failed ASSERT returns from this helper only; the calling test runs on unless it checks for
  // fatal failures itself.
  ASSERT_FALSE(cfg.Set({std::string(kConfigVolumeEnabled), base::MarshalJSON(base::json(ids)), 1}));
}

// A source that answers the list it holds; counts calls; can block a call
// until released or cancelled.
class ScriptedSource : public VolumeSource, public VolumeRefreshIntervalSource {
 public:
  base::Result<VolumeList> ListVolumes(const base::Context& ctx) override {
    std::unique_lock lock(mu_);
    ++calls_;
    cv_.notify_all();
    if (block_next_) {
      // Cleared before the wait, so one BlockNext holds one call and a concurrent second call
      // passes.
      block_next_ = false;
      blocked_ = true;
      cv_.notify_all();
      // The wait gives up mu_, so the test can call Set, Fail or Release meanwhile. The answer is
      // read after the wait and reflects those changes. Cancelling ctx ends the wait too, but the
      // call then still answers with the held list or error, not with ctx.Err().
      cv_.wait(lock, ctx.stop_token(), [&] { return release_; });
      // Consumes the release so that the next BlockNext blocks again. A Release made while no call
      // is blocked stays pending and lets the next blocking call straight through.
      release_ = false;
      blocked_ = false;
    }
    // The error takes precedence over the list and stays until Set clears it.
    if (err_) return err_;
    return list_;
  }
  base::Duration VolumeRefreshInterval() override {
    std::lock_guard lock(mu_);
    return interval_;
  }
  void Set(VolumeList list) {
    std::lock_guard lock(mu_);
    list_ = std::move(list);
    err_ = {};
  }
  void Fail(base::Error err) {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
  }
  void SetInterval(base::Duration d) {
    std::lock_guard lock(mu_);
    interval_ = d;
  }
  void BlockNext() {
    std::lock_guard lock(mu_);
    block_next_ = true;
  }
  bool WaitBlocked() {
    return Eventually([&] {
      std::lock_guard lock(mu_);
      return blocked_;
    });
  }
  void Release() {
    std::lock_guard lock(mu_);
    release_ = true;
    cv_.notify_all();
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  VolumeList list_{{}, true};
  base::Error err_;
  base::Duration interval_{};
  int calls_ = 0;
  bool block_next_ = false, blocked_ = false, release_ = false;
};

// An enabled volume whose remaining fields are the same for all ids except the prefix path: id
// "v1" gives "p/v1".
inline VolumeInfo Volume(const std::string& id, const std::string& name, const std::string& root) {
  VolumeInfo v;
  v.VolumeID = id;
  v.VolumeName = name;
  v.LocalRoot = root;
  v.Enabled = true;
  v.VolumePrefixPath = "p/" + id;
  v.BusinessLine = "drive";
  v.RuleVersion = 1;
  v.TenantID = "t1";
  return v;
}

// What a scripted runner does on its run.
struct RunScript {
  enum Kind { kBlock, kFail, kCrash, kBlockThenFail };
  Kind kind = kBlock;
  // Ignored for the other kinds. Left empty, it makes the run end without an error.
  base::Error err;  // kFail, kBlockThenFail
};

// Builds runners that follow per-volume scripts (then block until
// cancelled); records every build with the clock's time and tracks how
// many runs of one volume overlap.
class FakeRunners {
 public:
  explicit FakeRunners(base::Clock& clock) : clock_(clock) {}

  RunnerFactory Factory() {
    // The factory and the runners it builds keep a bare pointer to this object, which must outlive
    // them all.
    return [this](const VolumeInfo& info, const std::string& device_id) -> base::Result<std::shared_ptr<VolumeRunner>> {
      std::lock_guard lock(mu_);
      // Recorded before the factory error is looked at, so refused builds count in BuildCount as
      // well. A refused build uses up no script step.
      builds_.push_back({info, device_id, clock_.Now()});
      if (factory_err_) return factory_err_;
      RunScript script;
      auto& q = scripts_[info.VolumeID];
      // One step is taken per build, not per run. After Script("a", {fail, fail}) the first two
      // runners of "a" fail and the third gets the default script, which blocks until cancelled.
      if (!q.empty()) {
        script = q.front();
        q.pop_front();
      }
      return std::shared_ptr<VolumeRunner>(std::make_shared<Runner>(this, info.VolumeID, script));
    };
  }
  void Script(const std::string& id, std::vector<RunScript> steps) {
    std::lock_guard lock(mu_);
    for (auto& s : steps) scripts_[id].push_back(s);
  }
  void FailFactory(base::Error err) {
    std::lock_guard lock(mu_);
    // Holds for all later builds until it is called again with an empty error.
    factory_err_ = std::move(err);
  }
  // Ends the blocked kBlockThenFail runs with their errors.
  void ReleaseAll() {
    std::lock_guard lock(mu_);
    // Never reset: a kBlockThenFail run that starts after this fails at once.
    released_ = true;
    cv_.notify_all();
  }
  struct Build {
    VolumeInfo info;
    std::string device_id;
    base::Time at;
  };
  std::vector<Build> Builds() {
    std::lock_guard lock(mu_);
    return builds_;
  }
  int BuildCount(const std::string& id) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const Build& b : builds_) n += b.info.VolumeID == id;
    return n;
  }
  int Running(const std::string& id) {
    std::lock_guard lock(mu_);
    return running_[id];
  }
  int MaxOverlap() {
    // The highest number of runs any single volume had at the same time; 1 means that no volume's
    // runs overlapped, even if different volumes ran side by side.
    std::lock_guard lock(mu_);
    return max_overlap_;
  }
  int RunningTotal() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& [id, r] : running_) n += r;
    return n;
  }

 private:
  class Runner final : public VolumeRunner, public FailureRetryWaker {
   public:
    Runner(FakeRunners* owner, std::string id, RunScript script) : owner_(owner), id_(std::move(id)), script_(script) {}
    base::Error Run(const base::Context& ctx) override {
      owner_->Enter(id_);
      // Exit runs from a destructor so that the count also drops when the run throws. It is
      // declared ahead of the lock taken below: the lock is released first, and Exit can then take
      // mu_ without deadlock.
      struct Leave {
        FakeRunners* o;
        std::string id;
        ~Leave() { o->Exit(id); }
      } leave{owner_, id_};
      switch (script_.kind) {
        case RunScript::kFail:
          return script_.err;
        case RunScript::kCrash:
          throw std::runtime_error("runner blew up");
        case RunScript::kBlockThenFail: {
          std::unique_lock lock(owner_->mu_);
          owner_->cv_.wait(lock, ctx.stop_token(), [&] { return owner_->released_; });
          // Cancellation wins over a release: if both have happened, the run reports ctx.Err() and
          // not the scripted error.
          return ctx.Done() ? ctx.Err() : script_.err;
        }
        case RunScript::kBlock:
          break;
      }
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // The predicate never holds, so only the stop token ends the wait. The mutex is local
      // because nothing is shared here, and ReleaseAll has no effect on this kind.
      cv.wait(lock, ctx.stop_token(), [] { return false; });
      return ctx.Err();
    }
    void WakeFailureRetry(std::string_view direction) override {
      std::lock_guard lock(owner_->mu_);
      // Kept as id and direction joined by a colon: direction "x" on volume "v1" gives "v1:x".
      owner_->wakes_.push_back(id_ + ":" + std::string(direction));
    }

   private:
    FakeRunners* owner_;
    std::string id_;
    RunScript script_;
  };

  void Enter(const std::string& id) {
    std::lock_guard lock(mu_);
    // The count and the peak change under one lock, so a brief overlap is not missed: a second run
    // entering before the first exits raises the count to 2, and the peak stays there.
    max_overlap_ = std::max(max_overlap_, ++running_[id]);
  }
  void Exit(const std::string& id) {
    std::lock_guard lock(mu_);
    --running_[id];
  }

 public:
  std::vector<std::string> Wakes() {
    std::lock_guard lock(mu_);
    return wakes_;
  }

 private:
  base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, std::deque<RunScript>> scripts_;
  std::vector<Build> builds_;
  std::map<std::string, int> running_;
  std::vector<std::string> wakes_;
  int max_overlap_ = 0;
  bool released_ = false;
  base::Error factory_err_;
};

// The server side of volume discovery: a list, an error, or a call that
// blocks until its context ends and then fails.
class FakeVolumeClient final : public VolumeClient {
 public:
  base::Result<std::vector<RemoteVolume>> ListVolumes(const base::Context& ctx, const Identity&) override {
    std::unique_lock lock(mu_);
    ++calls_;
    if (block_) {
      // Stays true once set: Blocked() tells that a call has reached the block, not that one is
      // waiting now.
      blocked_ = true;
      // Only the end of ctx wakes this call. Set and Fail still work during the wait but do not
      // change its outcome, and since block_ is never cleared, later calls block as well.
      cv_.wait(lock, ctx.stop_token(), [] { return false; });
      return base::Errorf("fake client: {}", ctx.Err());
    }
    if (err_) return err_;
    return volumes_;
  }
  void Set(std::vector<RemoteVolume> v) {
    std::lock_guard lock(mu_);
    volumes_ = std::move(v);
    err_ = {};
  }
  void Fail(base::Error err) {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
  }
  void BlockFromNow() {
    std::lock_guard lock(mu_);
    block_ = true;
  }
  bool Blocked() {
    std::lock_guard lock(mu_);
    return blocked_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<RemoteVolume> volumes_;
  base::Error err_;
  int calls_ = 0;
  bool block_ = false, blocked_ = false;
};

// A subscription source whose answers the test sets; counts its calls.
class ScriptedSubscription final : public DeviceSubscriptionSource {
 public:
  base::Result<bool> Resolve(const base::Context&, const std::string&) override {
    std::unique_lock lock(mu_);
    ++resolves_;
    // The answer is fixed before the hold, so a test can change it with Answer or Set while this
    // call waits and then let the older answer arrive late.
    base::Result<bool> answer = err_ ? base::Result<bool>(err_) : base::Result<bool>(enabled_);
    if (hold_next_) {
      // Answered, and held before the answer reaches the caller.
      hold_next_ = false;
      held_ = true;
      cv_.notify_all();
      // The wait ignores the context: a held call returns only after ReleaseResolve, even if it
      // has been cancelled. mu_ is free meanwhile, so other calls go through.
      cv_.wait(lock, [&] { return !held_; });
    }
    return answer;
  }
  base::Result<DeviceSubscription> ResolveLatest(const base::Context&, const std::string&) override {
    std::lock_guard lock(mu_);
    // This path shares the answer and the error with Resolve but is neither counted nor held.
    if (err_) return err_;
    DeviceSubscription s;
    s.Enabled = enabled_;
    return s;
  }
  base::Result<bool> Set(const base::Context&, const std::string&, bool enabled) override {
    std::lock_guard lock(mu_);
    if (err_) return err_;
    // A refused change is not an error: the caller gets the unchanged value back and has to
    // compare it with what it asked for.
    if (!refuse_) enabled_ = enabled;
    return enabled_;
  }
  void Answer(bool enabled, base::Error err = {}) {
    std::lock_guard lock(mu_);
    enabled_ = enabled;
    // Leaving err out clears an earlier error, so Answer(true) also ends a scripted failure.
    err_ = std::move(err);
  }
  void RefuseChanges() {
    std::lock_guard lock(mu_);
    refuse_ = true;
  }
  int Resolves() {
    std::lock_guard lock(mu_);
    return resolves_;
  }
  // The next Resolve takes its answer, then waits for ReleaseResolve.
  void HoldNextResolve() {
    std::lock_guard lock(mu_);
    hold_next_ = true;
  }
  void WaitResolveHeld() {
    std::unique_lock lock(mu_);
    // There is no timeout: call HoldNextResolve first and have another thread call Resolve, or
    // this waits forever.
    cv_.wait(lock, [&] { return held_; });
  }
  void ReleaseResolve() {
    std::lock_guard lock(mu_);
    // Frees only a call that is already held. It is not remembered for a later one, so wait with
    // WaitResolveHeld before calling it.
    held_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_next_ = false, held_ = false;
  bool enabled_ = false, refuse_ = false;
  base::Error err_;
  int resolves_ = 0;
};

}  // namespace testutil
}  // namespace orveldrive::coordinator
