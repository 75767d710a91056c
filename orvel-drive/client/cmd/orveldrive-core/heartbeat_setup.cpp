/*
 * Builds and starts the heartbeat side of the core process. The constructor fills in the shared
 * limiters and collectors, creates the command manager and the client, and then points the
 * collector and the runner at them. Data flows from the coordinator and the ledger through the
 * collector into the runner, which sends it with the client; commands that come back go to the
 * manager. Root status changes and worker exits trigger the runner between its regular beats. No
 * task runs until Start, and the parts hold raw pointers to each other, so the stack must stay in
 * place while they run.
 */
#include "orvel-drive/client/cmd/orveldrive-core/heartbeat_setup.h"

#include <utility>

#include "base/clock.h"
#include "base/task.h"
#include "orvel-drive/client/cmd/orveldrive-core/device_commands.h"
#include "orvel-drive/client/cmd/orveldrive-core/env.h"
#include "orvel-drive/client/core/watcher/event_source.h"
#include "orvel-drive/client/internal/logs/logs.h"

namespace orveldrive::corecmd {
namespace {

// Shared by the process resource, SQLite metric and runtime snapshot loops in Start.
constexpr auto kSampleInterval = std::chrono::seconds(30);


// Lets the session targets pass a new cookie to the heartbeat client. It shares ownership, so the
// runner and the targets work on the same client.
class HeartbeatCookieClient final : public CookieClient {
 public:
  explicit HeartbeatCookieClient(std::shared_ptr<heartbeat::Client> c) : c_(std::move(c)) {}
  void UpdateCookie(const std::string& cookie) override { c_->UpdateCookie(cookie); }

 private:
  std::shared_ptr<heartbeat::Client> c_;
};

}  // namespace

heartbeat::CoordinatorView::SyncState CoordinatorHeartbeatView::SyncStateSnapshot() const {
  coordinator::Coordinator::SyncState s = c_->SyncStateSnapshot();
  return {s.DeviceSubscribed, std::move(s.States), std::move(s.UserEnabled)};
}

heartbeat::CoordinatorView::RootStatus CoordinatorHeartbeatView::SyncRootStatus() const {
  coordinator::Coordinator::RootStatus s = c_->DeviceRootStatus();
  return {std::move(s.Status), std::move(s.ErrorCode)};
}

// Reports an exit only while its volume is still in the error state. With diagnostics for volumes
// 7 and 8 of which only 7 is in error, the result holds 7 alone; a volume that has left that state
// or is no longer listed is dropped.
std::map<std::string, heartbeat::CoordinatorView::WorkerExit> CoordinatorHeartbeatView::WorkerExits() const {
  const std::map<std::string, coordinator::VolumeState> states = c_->States();
  std::map<std::string, WorkerExit> out;
  for (auto& [id, d] : c_->WorkerExitDiagnostics()) {
    auto it = states.find(id);
    if (it == states.end() || it->second != coordinator::kStateError) continue;
    out[id] = {d.Code, d.Stage, d.OccurredAtMs};
  }
  return out;
}

int64_t CoordinatorHeartbeatView::EnabledVolumeCount() const { return c_->EnabledVolumeCount(); }

std::shared_ptr<SharedRuntime> NewSharedRuntime() {
  auto s = std::make_shared<SharedRuntime>();
  s->limits = {ratelimit::New(3), ratelimit::New(3), ratelimit::New(1)};
  s->tracker = std::make_shared<connectivity::Tracker>();
  s->metrics = std::make_shared<windowmetrics::Collector>();
  s->sync_work = std::make_shared<syncwork::Registry>();
  s->apply_profile = std::make_shared<applyprofile::Collector>();
  return s;
}

std::unique_ptr<processresources::Collector> NewProcessResourceCollector(const std::string& sync_root) {
  // Hands over the function rather than its current result, so a later Take also counts watchers
  // registered after this call.
  return std::make_unique<processresources::Collector>(sync_root, watcher::RuntimeWatchStats);
}

namespace {
// Works on a copy, so a caller that passed null does not see the new runtime in its own deps. To
// share limiters and collectors with the volume pipelines, the caller must pass the same instance
// to both.
HeartbeatDeps WithShared(HeartbeatDeps deps) {
  if (!deps.shared) deps.shared = NewSharedRuntime();
  return deps;
}
}  // namespace

// deps_ is declared first and so initialized first; limits_ relies on this, because it reads the
// shared runtime that WithShared has just filled in. db, coord and targets are dereferenced here
// and must not be null.
HeartbeatStack::HeartbeatStack(const HeartbeatDeps& deps, StartTask go)
    : deps_(WithShared(deps)),
      go_(std::move(go)),
      limits_(deps_.shared->limits),
      configs_(deps.db),
      stats_(deps.db),
      uploads_(*deps.db),
      view_(deps.coord) {
  // The baseline of the process figures, before the first volume watches.
  resources_ = NewProcessResourceCollector(deps_.sync_root);
  (void)resources_->Take();
  // Takes a first reading now, because the loop in Start sleeps a full interval before its own
  // first refresh.
  deps_.db->RefreshSQLiteMetricsSnapshot(NowMs());

  // Device commands and the client, which the session targets keep current.
  commands_ = NewDeviceCommandManager(&configs_, &stats_, deps_.shared->apply_profile.get());
  RegisterDiagnosticCommands(*commands_, deps_.db, deps_.shared->sync_work.get());
  // The client's callback keeps this raw pointer, so commands_ must live as long as commands can
  // arrive.
  devicecommand::Manager* commands = commands_.get();
  deps_.targets->EnsureRuntime();
  // The lambda captures by reference and sets client_, which the runner setup below copies, so it
  // has to run before this call returns.
  deps_.targets->PlaceRuntimeClient(&CoreRuntimeClients::heartbeat, [&](const std::string& cookie) {
    client_ = heartbeat::NewClient(
        deps_.base_url, cookie, deps_.shared->metrics.get(),
        [commands](const base::Context& ctx, const std::vector<devicecommand::Command>& cmds) {
          commands->Receive(ctx, cmds);
        },
        go_);
    return std::make_shared<HeartbeatCookieClient>(client_);
  });

  collector_.Stats.emplace(deps_.db);
  collector_.Stuck.emplace(deps_.db);
  collector_.Roots.emplace(deps_.db);
  collector_.Coord = &view_;
  collector_.Limits = limits_;
  collector_.Policy = deps_.policy;
  collector_.Device = deps_.coord->DeviceID();
  collector_.Version = deps_.version;
  collector_.BootID = deps_.boot_id;
  collector_.Started = NowMs();
  collector_.Metrics = deps_.shared->metrics.get();
  collector_.SyncWorkMetrics = deps_.shared->sync_work.get();
  collector_.Resources = resources_.get();
  collector_.SQLite = deps_.db;
  collector_.Commands = commands;
  // A failed first refresh is only logged: the stack is still built, and the sampler started later
  // runs on the same collector.
  if (base::Error err = collector_.RefreshRuntimeSnapshot()) {
    logs::Warnf("[core] initial heartbeat runtime snapshot unavailable: {}", err);
  }
  if (base::Error err = collector_.RefreshObservabilitySnapshot(NowMs())) {
    logs::Warnf("[core] initial heartbeat observability snapshot unavailable: {}", err);
  }
  collector_.UseRuntimeSnapshot();

  runner_.Collector = &collector_;
  runner_.Client = [client = client_](const base::Context& ctx, const heartbeat::Request& r) {
    return client->Heartbeat(ctx, r);
  };
  runner_.Policy = deps_.policy;
  runner_.Limits = limits_;
  runner_.UserID = deps_.user_id;
  runner_.AccountID = deps_.account_id;
  runner_.ReactivateUploads = [this](int64_t max_bytes, int64_t now_ms) {
    return uploads_.ReactivateFileTooLarge(max_bytes, now_ms);
  };
  runner_.Connectivity = deps_.shared->tracker.get();
  // Without a guard the callback stays unset, and an applied policy leaves the read connections
  // alone.
  if (deps_.read_pool_guard) {
    runner_.OnPolicyApplied = [guard = deps_.read_pool_guard](const runtimepolicy::Policy& p) {
      guard->Configure(p.SQLiteConfig.MaxReadConnections);
    };
  }
  // Comes before the two observers below are registered, since either may call Trigger from then
  // on.
  runner_.EnableTriggers();
  deps_.coord->SetRootStatusObserver([this] { runner_.Trigger(); });

  // Core events: an unexpected worker exit is reported, then beats early.
  core_events_ = std::make_unique<CoreEvents>(
      *deps_.targets, deps_.base_url, [coord = deps_.coord, version = deps_.version, boot = deps_.boot_id] {
        // The device id is asked for at each call, while version and boot id are copies taken now.
        return coreevent::Identity{coord->DeviceID(), version, boot};
      });
  core_events_->ObserveWorkerExits(*deps_.coord, [this] { runner_.Trigger(); });
}

// Call once, after construction: each call would start another full set of tasks on the same
// members.
void HeartbeatStack::Start() {
  core_events_->Start(go_);
  go_([this](const base::Context& ctx) { resources_->Run(ctx, kSampleInterval); });
  go_([db = deps_.db](const base::Context& ctx) {
    while (!base::Sleep(ctx, kSampleInterval)) db->RefreshSQLiteMetricsSnapshot(NowMs());
  });
  go_([this](const base::Context& ctx) { heartbeat::RunRuntimeSnapshotSampler(ctx, &collector_, kSampleInterval); });
  go_([this](const base::Context& ctx) { (void)runner_.Run(ctx); });
}

}  // namespace orveldrive::corecmd
