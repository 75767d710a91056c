// The composition root of orveldrive-core: builds every component in the
// start-up order, serves the loopback endpoint while it starts and runs,
// and stops everything in order on SIGINT, SIGTERM or drive.shutdown.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "orvel-drive/client/core/accountswitch/accountswitch.h"
#include "orvel-drive/client/internal/store/dao/device.h"
#include "platform/signals.h"

namespace orveldrive::corecmd {

// The release version reported by drive.healthCheck.
std::string ReleaseVersion();

// The account switch guard over the record under the account store base,
// with the wall clock. For the coordinator, in "full" mode with a user id
// of 1 or more.
std::unique_ptr<accountswitch::Guard> BuildAccountSwitchGuard(const std::string& account_store_base, int64_t user_id,
                                                             int64_t account_id);

// Runs the program; answers its exit status (fatal start-up steps end the
// process with status 1 themselves).
int Run(platform::ShutdownSignals& signals);

}  // namespace orveldrive::corecmd
