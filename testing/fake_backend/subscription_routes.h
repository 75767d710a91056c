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
// on the host (`Server::Script`, `Server::Fault`). The records go out as
// JSON and come back (Export, Import), so that a program keeps them in a
// state file across runs.
#pragma once

#include <cstdint>
#include <functional>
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

  // Every record, as {"<device id>": {"enabled", "name", "kind",
  // "created_at_ms", "updated_at_ms", "occupancy_status",
  // "occupied_user_id", "occupied_account_id",
  // "occupied_organization_name"}}, and back: Import replaces every record
  // (a field left out keeps its default) and refuses unknown fields and
  // wrong types, changing nothing then.
  base::json Export() const;
  base::Error Import(const base::json& devices);
  // Called after a request made or changed a record, outside the family's
  // lock (for a program that writes its state file).
  void OnChange(std::function<void()> observer);

 private:
  base::json Get(const Recorded& req);
  base::json Upsert(const Recorded& req);
  // The device's record, made when there is none (fresh set then).
  DeviceRecord& RecordLocked(const std::string& device_id, bool& fresh);
  base::json AnswerLocked(const Recorded& req, const DeviceRecord& r) const;

  void Changed();

  Server& server_;
  mutable std::mutex mu_;
  std::map<std::string, DeviceRecord> devices_;
  std::function<void()> on_change_;
};

}  // namespace fake_backend
