/*
 * Connects the core's diagnostics to the objects that trigger them: device commands, runtime
 * cookies, worker exits and volume lists. Callbacks registered here run later, so what each one
 * captures decides which objects must stay alive. CoreEvents builds its reporter in the
 * constructor, and its other methods copy that pointer into an observer or a task, so they all
 * feed one reporter.
 */
#include "orvel-drive/client/cmd/orveldrive-core/diagnostics_setup.h"

#include <utility>

#include "orvel-drive/client/cmd/orveldrive-core/diagnostic_collectors.h"
#include "orvel-drive/client/core/observability/applyprofile/applyprofile.h"
#include "orvel-drive/client/internal/backendreq/wire_constants.h"

namespace orveldrive::corecmd {
namespace {

// Passes cookie changes on to the event reporter and shares ownership of it, so the reporter lives
// at least as long as this client.
class ReporterCookieClient final : public CookieClient {
 public:
  explicit ReporterCookieClient(std::shared_ptr<coreevent::Reporter> r) : r_(std::move(r)) {}
  void UpdateCookie(const std::string& cookie) override { r_->UpdateCookie(cookie); }

 private:
  std::shared_ptr<coreevent::Reporter> r_;
};

// The sync control service's cached reads, which never ask the backend.
// Held weakly: the service holds the coordinator, which holds this.
class ControllerStatusSource final : public VolumeSyncStatusSource {
 public:
  explicit ControllerStatusSource(std::weak_ptr<synccontrol::Controller> c) : c_(std::move(c)) {}
  base::Result<bool> CachedDeviceSyncEnabled() override {
    // The strong pointer is held until the return, so the controller cannot be destroyed during
    // the call.
    BASE_TRY(auto c, Get());
    return c->CachedDeviceSyncEnabled();
  }
  base::Result<std::vector<rpc::VolumeSyncStatusResult>> CachedVolumeSyncStatuses(
      const std::vector<std::string>& ids) override {
    BASE_TRY(auto c, Get());
    return c->CachedVolumeSyncStatuses(ids);
  }

 private:
  base::Result<std::shared_ptr<synccontrol::Controller>> Get() {
    std::shared_ptr<synccontrol::Controller> c = c_.lock();
    // An expired controller is reported as not ready, so a late volume list gets an error instead
    // of a dangling pointer.
    if (!c) return synccontrol::ErrNotReady;
    return c;
  }
  std::weak_ptr<synccontrol::Controller> c_;
};

}  // namespace

void RegisterDiagnosticCommands(devicecommand::Manager& m, store::DB* db, syncwork::Registry* registry) {
  // The handler keeps plain pointers, so db and registry must outlive its registration. The
  // payload's duration is range-checked by the collector, which also refuses null pointers.
  m.Register(backendreq::kSyncPipelineProfileKind,
             [db, registry](const base::Context& ctx, const devicecommand::Command& cmd,
                            const std::vector<int64_t>& targets) -> base::Result<devicecommand::Summary> {
               BASE_TRY(base::Duration d, applyprofile::DurationFromPayload(cmd.PayloadJSON));
               return CollectSyncPipelineProfile(db, registry, ctx, cmd.CommandID, targets, d);
             });
  m.Register(backendreq::kTaskStackProfileKind,
             [](const base::Context&, const devicecommand::Command&, const std::vector<int64_t>&) {
               return CollectTaskStackProfile();
             });
}

CoreEvents::CoreEvents(CookieTargets& targets, const std::string& base_url, coreevent::IdentityFunc identity) {
  targets.EnsureRuntime();
  targets.PlaceRuntimeClient(&CoreRuntimeClients::core_events, [&](const std::string& cookie) {
    // The reporter is kept in a member as well as in the client, so cookie updates reach the same
    // object that reports exits and runs the task.
    reporter_ = std::make_shared<coreevent::Reporter>(base_url, cookie, std::move(identity));
    return std::make_shared<ReporterCookieClient>(reporter_);
  });
}

void CoreEvents::ObserveWorkerExits(coordinator::Coordinator& coord, std::function<void()> after) {
  // The observer owns a copy of the reporter pointer and does not refer to this object. The exit
  // is reported before the optional follow-up runs.
  coord.SetWorkerExitObserver([r = reporter_, after = std::move(after)](const coordinator::WorkerExitDiagnostic& d) {
    r->Report(coreevent::kWorkerUnexpectedExit, d.VolumeID, d.OccurredAtMs,
              coreevent::WorkerExitDiagnostic{d.Code, d.Stage, d.OccurredAtMs});
    if (after) after();
  });
}

void CoreEvents::Start(const StartTask& go) {
  go([r = reporter_](const base::Context& ctx) { r->Run(ctx); });
}

std::unique_ptr<diagnostics::Logger> StartRuntimeSnapshotLog(store::DB* db, dao::RuntimeStatsDAO* stats,
                                                             const std::string& version, const std::string& boot_id,
                                                             const std::string& device_id,
                                                             std::function<void()> trigger,
                                                             runtimepolicy::Store* policy, const StartTask& go) {
  std::unique_ptr<diagnostics::Logger> logger = diagnostics::NewSnapshotLogger(db, stats, version, boot_id, device_id);
  // Set before the task starts, because Run may use it at once on another thread.
  logger->Trigger = std::move(trigger);
  // The task has a plain pointer to the logger, so the caller must keep the returned object until
  // the task has ended.
  go([l = logger.get(), policy](const base::Context& ctx) { (void)l->Run(ctx, policy); });
  return logger;
}

void ObserveVolumeListSnapshots(coordinator::Coordinator& coord, std::shared_ptr<synccontrol::Controller> sync) {
  // The shared pointer passed in is reduced to a weak one, so this observer does not keep the
  // controller alive; another owner has to.
  auto source = std::make_shared<ControllerStatusSource>(std::move(sync));
  // One logger is shared by successive calls of the observer, so whatever it holds carries over
  // from one list to the next.
  auto logger = std::make_shared<VolumeSyncSnapshotLogger>();
  coordinator::Coordinator* c = &coord;  // the observer lives inside the coordinator
  coord.SetVolumeListObserver([c, source, logger](const coordinator::VolumeList& list) {
    logger->Log(*source, c->States(), list);
  });
}

}  // namespace orveldrive::corecmd
