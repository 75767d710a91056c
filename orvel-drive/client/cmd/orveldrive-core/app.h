// The composition root of orveldrive-core: builds every component in the
// start-up order, serves the loopback endpoint while it starts and runs,
// and stops everything in order on SIGINT, SIGTERM or drive.shutdown.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "orvel-drive/client/internal/store/dao/device.h"
#include "platform/signals.h"

namespace orveldrive::corecmd {

// The release version reported by drive.healthCheck.
std::string ReleaseVersion();

// The device id: an injected id is stored (unless already stored) and
// used; else the stored id; else a new random UUID is stored and used.
base::Result<std::string> ResolveDeviceID(dao::DeviceConfigDAO& config, const std::string& injected, int64_t now_ms);

// Runs the program; answers its exit status (fatal start-up steps end the
// process with status 1 themselves).
int Run(platform::ShutdownSignals& signals);

}  // namespace orveldrive::corecmd
