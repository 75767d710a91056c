// The handlers behind the Register* operations of methods.h, as lists of
// (method name, handler) in registration order, so that they can be
// called without a listening server. Included by methods.cpp and tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "orvel-drive/client/core/rpc/methods.h"
#include "orvel-drive/client/core/rpc/rpc.h"

namespace orveldrive::rpc {

using MethodList = std::vector<std::pair<std::string, Handler>>;

MethodList BusinessMethods(std::shared_ptr<BusinessService> svc);
MethodList ConflictInfoMethods(std::shared_ptr<ConflictInfoService> svc);
MethodList LifecycleMethods(ShutdownFunc shutdown);
MethodList SessionUpdaterMethods(SessionUpdateFunc update);
MethodList SyncControlMethods(std::shared_ptr<SyncControlService> svc);
MethodList SyncFailureRetryMethods(std::shared_ptr<SyncFailureRetryService> svc);
MethodList VolumeArchiveMethods(std::shared_ptr<VolumeArchiveService> svc);

// Every group of services that is present, in registration order.
MethodList DriveMethods(const DriveServices& services);

}  // namespace orveldrive::rpc
