// The device subscription's two operations: read a device's record
// ("/v1/drive/sync/device_subscription/get") and switch it
// ("/v1/drive/sync/device_subscription/upsert").
//
// One record per device id: whether sync is granted, the device's name and
// kind, its creation and update times (Unix ms, from the host's clock) and
// who occupies it. A device the fake has not seen gets a fresh record that
// is not granted. An upsert sets "enabled" unless the device is occupied by
// someone else, in which case the record stays as it is and the answer
// carries the occupancy. Envelopes, HTTP statuses and faults are scripted
// on the host (`Server::Script`, `Server::Fault`).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"
#include "testing/fake_backend/fake_backend.h"

namespace fake_backend {

inline constexpr std::string_view kGetDeviceSubscriptionPath = "/v1/drive/sync/device_subscription/get";
inline constexpr std::string_view kUpsertDeviceSubscriptionPath = "/v1/drive/sync/device_subscription/upsert";

struct DeviceRecord {
  bool enabled = false;
  std::string name = "fake device";
  int32_t kind = 1;
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;
  std::string occupancy;  // "", "UNOCCUPIED", "OCCUPIED_BY_OTHER_USER", "OCCUPIED_BY_OTHER_ORGANIZATION"
  int64_t occupied_user_id = 0;
  int64_t occupied_account_id = 0;
  std::string occupied_organization_name;
};

class SubscriptionRoutes {
 public:
  explicit SubscriptionRoutes(Server& server) : server_(server) {}
  void Register(Server& server);

  // Replaces (or creates) the device's record.
  void SetDevice(const std::string& device_id, DeviceRecord record);
  std::optional<DeviceRecord> Device(const std::string& device_id) const;

 private:
  base::json Get(const Recorded& req);
  base::json Upsert(const Recorded& req);
  DeviceRecord& RecordLocked(const std::string& device_id);
  base::json AnswerLocked(const Recorded& req, const DeviceRecord& r) const;

  Server& server_;
  mutable std::mutex mu_;
  std::map<std::string, DeviceRecord> devices_;
};

}  // namespace fake_backend
