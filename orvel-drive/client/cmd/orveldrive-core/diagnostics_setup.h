// The entry's diagnostics wiring: the diagnostic device commands, the core
// event reporter with the coordinator's worker-exit observer (full mode),
// the runtime snapshot log (every mode) and the volume sync snapshot line
// after each pass over the volume list (every mode).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "orvel-drive/client/cmd/orveldrive-core/session_targets.h"
#include "orvel-drive/client/cmd/orveldrive-core/volume_sync_snapshot.h"
#include "orvel-drive/client/core/coordinator/coordinator.h"
#include "orvel-drive/client/core/coreevent/coreevent.h"
#include "orvel-drive/client/core/devicecommand/devicecommand.h"
#include "orvel-drive/client/core/diagnostics/diagnostics.h"
#include "orvel-drive/client/core/observability/syncwork/syncwork.h"
#include "orvel-drive/client/core/runtimepolicy/runtimepolicy.h"
#include "orvel-drive/client/core/synccontrol/synccontrol.h"
#include "orvel-drive/client/internal/store/dao/runtime_stats.h"
#include "orvel-drive/client/internal/store/db.h"

namespace orveldrive::corecmd {

// Starts a task under the workers scope; false once it takes no more.
using StartTask = std::function<bool(std::function<void(const base::Context&)>)>;

// "collect_sync_pipeline_profile" (duration from the payload) and the
// task-stack dump, registered after the handlers already there.
void RegisterDiagnosticCommands(devicecommand::Manager& m, store::DB* db, syncwork::Registry* registry);

// The core event reporter of the full mode, kept current with the session
// cookie through the core runtime's slot.
class CoreEvents {
 public:
  CoreEvents(CookieTargets& targets, const std::string& base_url, coreevent::IdentityFunc identity);
  coreevent::Reporter* reporter() { return reporter_.get(); }
  // Reports every unexpected worker exit (also those already recorded) as
  // "worker_unexpected_exit", then calls after (the early heartbeat).
  void ObserveWorkerExits(coordinator::Coordinator& coord, std::function<void()> after);
  // The sender loop as a task.
  void Start(const StartTask& go);

 private:
  std::shared_ptr<coreevent::Reporter> reporter_;
};

// The runtime snapshot log over the ledger, started as a task with the
// policy store; trigger may be empty (no heartbeat).
std::unique_ptr<diagnostics::Logger> StartRuntimeSnapshotLog(store::DB* db, dao::RuntimeStatsDAO* stats,
                                                             const std::string& version, const std::string& boot_id,
                                                             const std::string& device_id,
                                                             std::function<void()> trigger,
                                                             runtimepolicy::Store* policy, const StartTask& go);

// Installs the coordinator's volume-list observer that writes the volume
// sync snapshot line from the sync control service's cached statuses.
void ObserveVolumeListSnapshots(coordinator::Coordinator& coord, std::shared_ptr<synccontrol::Controller> sync);

}  // namespace orveldrive::corecmd
