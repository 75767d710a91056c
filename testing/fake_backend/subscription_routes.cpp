#include "testing/fake_backend/subscription_routes.h"

namespace fake_backend {
namespace {

std::string DeviceIDOf(const Recorded& req) {
  if (!req.json || !req.json->is_object()) return {};
  auto it = req.json->find("device_id");
  return it != req.json->end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t NowMs(Server& server) {
  return base::UnixMillis(server.clock().Now());
}

}  // namespace

void SubscriptionRoutes::Register(Server& server) {
  server.Handle(std::string(kGetDeviceSubscriptionPath), [this](const Recorded& r) { return Answer::JSON(Get(r)); });
  server.Handle(std::string(kUpsertDeviceSubscriptionPath),
                [this](const Recorded& r) { return Answer::JSON(Upsert(r)); });
}

void SubscriptionRoutes::SetDevice(const std::string& device_id, DeviceRecord record) {
  std::lock_guard lock(mu_);
  devices_[device_id] = std::move(record);
}

std::optional<DeviceRecord> SubscriptionRoutes::Device(const std::string& device_id) const {
  std::lock_guard lock(mu_);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

DeviceRecord& SubscriptionRoutes::RecordLocked(const std::string& device_id) {
  auto [it, fresh] = devices_.try_emplace(device_id);
  if (fresh) it->second.created_at_ms = it->second.updated_at_ms = NowMs(server_);
  return it->second;
}

base::json SubscriptionRoutes::AnswerLocked(const Recorded& req, const DeviceRecord& r) const {
  base::json sub = {{"device_id", DeviceIDOf(req)},
                    {"device_name", r.name},
                    {"device_kind", r.kind},
                    {"enabled", r.enabled},
                    {"created_at_ms", Int64(req, r.created_at_ms)},
                    {"updated_at_ms", Int64(req, r.updated_at_ms)}};
  return {{"code", 0},
          {"message", "success"},
          {"subscription", std::move(sub)},
          {"occupancy_status", r.occupancy},
          {"occupied_user_id", Int64(req, r.occupied_user_id)},
          {"occupied_account_id", Int64(req, r.occupied_account_id)},
          {"occupied_organization_name", r.occupied_organization_name}};
}

base::json SubscriptionRoutes::Get(const Recorded& req) {
  std::string id = DeviceIDOf(req);
  if (id.empty()) return {{"code", 400}, {"message", "device_id required"}};
  std::lock_guard lock(mu_);
  return AnswerLocked(req, RecordLocked(id));
}

base::json SubscriptionRoutes::Upsert(const Recorded& req) {
  std::string id = DeviceIDOf(req);
  if (id.empty()) return {{"code", 400}, {"message", "device_id required"}};
  auto enabled = req.json->find("enabled");
  if (enabled == req.json->end() || !enabled->is_boolean()) return {{"code", 400}, {"message", "enabled required"}};
  std::lock_guard lock(mu_);
  DeviceRecord& r = RecordLocked(id);
  const bool occupied = !r.occupancy.empty() && r.occupancy != "UNOCCUPIED";
  if (!occupied && r.enabled != enabled->get<bool>()) {
    r.enabled = enabled->get<bool>();
    r.updated_at_ms = NowMs(server_);
  }
  return AnswerLocked(req, r);
}

}  // namespace fake_backend
