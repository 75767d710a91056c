/*
 * Builds the JSON of a change report: EncodeChangeEvents calls EncodeChangeEvent for each event
 * and keeps the caller's order, duplicates included.
 */
#include "orvel-drive/client/proxy/apiclient/change_events.h"

namespace orveldrive::apiclient {

base::ordered_json EncodeChangeEvent(const ChangeEvent& e) {
  // An ordered_json writes its keys in the order they are assigned here, so moving a line changes
  // the bytes sent.
  base::ordered_json j = base::ordered_json::object();
  j["objectKey"] = e.ObjectKey;
  if (!e.OriginKey.empty()) j["originKey"] = e.OriginKey;
  if (e.OriginVolumeID != 0) j["originVolumeId"] = e.OriginVolumeID;
  j["eventType"] = e.EventType;
  j["eventTimeMs"] = e.EventTimeMs;
  if (!e.ETag.empty()) j["etag"] = e.ETag;
  if (!e.VersionID.empty()) j["versionId"] = e.VersionID;
  if (e.Size != 0) j["size"] = e.Size;
  j["volumeId"] = e.VolumeID;
  j["requestId"] = e.RequestID;
  if (!e.SourceDeviceID.empty()) j["sourceDeviceId"] = e.SourceDeviceID;
  if (!e.VolumePrefix.empty()) j["volumePrefix"] = e.VolumePrefix;
  return j;
}

base::ordered_json EncodeChangeEvents(const std::vector<ChangeEvent>& events) {
  // Starting from an array makes an empty vector encode as [] and not as null.
  base::ordered_json list = base::ordered_json::array();
  for (const ChangeEvent& e : events) list.push_back(EncodeChangeEvent(e));
  return list;
}

}  // namespace orveldrive::apiclient
