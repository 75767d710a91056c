// The wire form of change events sent to the backend's change report.
// Event keys are camel case; the identity keys keep "user_id" and
// "account_id". Kept apart from the request routine so that the change
// reporter can own it.
#pragma once

#include <vector>

#include "base/json.h"
#include "orvel-drive/client/proxy/apiclient/types.h"

namespace orveldrive::apiclient {

// One event: "objectKey", "originKey" (when set), "originVolumeId" (when
// not 0), "eventType", "eventTimeMs", "etag" and "versionId" (when set),
// "size" (when not 0), "volumeId", "requestId" (always), "sourceDeviceId"
// and "volumePrefix" (when set).
base::ordered_json EncodeChangeEvent(const ChangeEvent& event);

// The "events" list of a change report, in the given order.
base::ordered_json EncodeChangeEvents(const std::vector<ChangeEvent>& events);

}  // namespace orveldrive::apiclient
