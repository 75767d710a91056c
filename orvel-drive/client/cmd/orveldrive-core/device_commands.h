// The entry's device command handlers: the runtime snapshot (queue counts
// of the bound volumes) and the apply latency profile, and the manager the
// entry builds with them.
#pragma once

#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "orvel-drive/client/core/devicecommand/devicecommand.h"
#include "orvel-drive/client/core/observability/applyprofile/applyprofile.h"
#include "orvel-drive/client/internal/store/dao/device.h"
#include "orvel-drive/client/internal/store/dao/runtime_stats.h"

namespace orveldrive::corecmd {

// Sums, over the bound volumes whose id is among targets (all volumes when
// targets is empty), "volume_count" (one per volume), "pending_scan_count",
// "pending_upload_count", "pending_apply_count" and "error_file_count". No
// matching volume: an empty summary.
base::Result<devicecommand::Summary> CollectRuntimeSnapshotSummary(dao::RuntimeStatsDAO& stats,
                                                                   const std::vector<int64_t>& targets);

// Opens an apply profile window on the one target for the payload's
// duration, waits it out on clock and returns the window's summary. When
// ctx ends first the window is closed and ctx's error returned.
base::Result<devicecommand::Summary> CollectApplyLatencyProfile(applyprofile::Collector* profile,
                                                                const base::Context& ctx,
                                                                const devicecommand::Command& cmd,
                                                                const std::vector<int64_t>& targets,
                                                                base::Clock& clock = base::SystemClock());

// The manager over the ledger's device configuration with the runtime
// snapshot and the apply latency profile; its receipts loaded once (a
// failure is logged as a warning: "[core] load durable device command
// receipts: ...", and the load is tried again at the next batch).
std::unique_ptr<devicecommand::Manager> NewDeviceCommandManager(dao::DeviceConfigDAO* configs,
                                                                dao::RuntimeStatsDAO* stats,
                                                                applyprofile::Collector* profile);

}  // namespace orveldrive::corecmd
