#include "testing/fake_backend/subscription_routes.h"

#include <limits>

#include "base/text.h"

namespace fake_backend {
namespace {

std::string DeviceIDOf(const Recorded& req) {
  if (!req.json || !req.json->is_object()) return {};
  auto it = req.json->find("device_id");
  return it != req.json->end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool Take(const base::json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}
bool Take(const base::json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
template <typename Int>
bool Take(const base::json& v, Int& out) {
  if (!v.is_number_integer()) return false;
  // Out of range for the field: refused like a wrong type.
  if (v.is_number_unsigned() ? v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<Int>::max())
                             : (v.get<int64_t>() < std::numeric_limits<Int>::min() ||
                                v.get<int64_t>() > std::numeric_limits<Int>::max())) {
    return false;
  }
  out = static_cast<Int>(v.is_number_unsigned() ? static_cast<int64_t>(v.get<uint64_t>()) : v.get<int64_t>());
  return true;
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

DeviceRecord& SubscriptionRoutes::RecordLocked(const std::string& device_id, bool& fresh) {
  auto [it, made] = devices_.try_emplace(device_id);
  if (made) it->second.created_at_ms = it->second.updated_at_ms = NowMs(server_);
  fresh = made;
  return it->second;
}

void SubscriptionRoutes::OnChange(std::function<void()> observer) {
  std::lock_guard lock(mu_);
  on_change_ = std::move(observer);
}

void SubscriptionRoutes::Changed() {
  std::function<void()> observer;
  {
    std::lock_guard lock(mu_);
    observer = on_change_;
  }
  if (observer) observer();
}

base::json SubscriptionRoutes::Export() const {
  std::lock_guard lock(mu_);
  base::json out = base::json::object();
  for (const auto& [id, r] : devices_) {
    out[id] = {{"enabled", r.enabled},
               {"name", r.name},
               {"kind", r.kind},
               {"created_at_ms", r.created_at_ms},
               {"updated_at_ms", r.updated_at_ms},
               {"occupancy_status", r.occupancy},
               {"occupied_user_id", r.occupied_user_id},
               {"occupied_account_id", r.occupied_account_id},
               {"occupied_organization_name", r.occupied_organization_name}};
  }
  return out;
}

base::Error SubscriptionRoutes::Import(const base::json& devices) {
  if (!devices.is_object()) return base::NewError("fake_backend: devices: want an object of device records");
  std::map<std::string, DeviceRecord> records;
  for (const auto& [id, j] : devices.items()) {
    if (!j.is_object()) return base::Errorf("fake_backend: device {}: want an object", base::Quote(id));
    DeviceRecord r;
    const std::map<std::string_view, std::function<bool(const base::json&)>> fields = {
        {"enabled", [&](const base::json& v) { return Take(v, r.enabled); }},
        {"name", [&](const base::json& v) { return Take(v, r.name); }},
        {"kind", [&](const base::json& v) { return Take(v, r.kind); }},
        {"created_at_ms", [&](const base::json& v) { return Take(v, r.created_at_ms); }},
        {"updated_at_ms", [&](const base::json& v) { return Take(v, r.updated_at_ms); }},
        {"occupancy_status", [&](const base::json& v) { return Take(v, r.occupancy); }},
        {"occupied_user_id", [&](const base::json& v) { return Take(v, r.occupied_user_id); }},
        {"occupied_account_id", [&](const base::json& v) { return Take(v, r.occupied_account_id); }},
        {"occupied_organization_name", [&](const base::json& v) { return Take(v, r.occupied_organization_name); }},
    };
    for (const auto& [key, v] : j.items()) {
      auto field = fields.find(key);
      if (field == fields.end()) {
        return base::Errorf("fake_backend: device {}: unknown field {}", base::Quote(id), base::Quote(key));
      }
      if (!field->second(v)) {
        return base::Errorf("fake_backend: device {}: field {} has the wrong type", base::Quote(id), base::Quote(key));
      }
    }
    records[id] = std::move(r);
  }
  std::lock_guard lock(mu_);
  devices_ = std::move(records);
  return nullptr;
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
  bool fresh = false;
  base::json answer;
  {
    std::lock_guard lock(mu_);
    answer = AnswerLocked(req, RecordLocked(id, fresh));
  }
  if (fresh) Changed();
  return answer;
}

base::json SubscriptionRoutes::Upsert(const Recorded& req) {
  std::string id = DeviceIDOf(req);
  if (id.empty()) return {{"code", 400}, {"message", "device_id required"}};
  auto enabled = req.json->find("enabled");
  if (enabled == req.json->end() || !enabled->is_boolean()) return {{"code", 400}, {"message", "enabled required"}};
  bool changed = false;
  base::json answer;
  {
    std::lock_guard lock(mu_);
    DeviceRecord& r = RecordLocked(id, changed);
    const bool occupied = !r.occupancy.empty() && r.occupancy != "UNOCCUPIED";
    if (!occupied && r.enabled != enabled->get<bool>()) {
      r.enabled = enabled->get<bool>();
      r.updated_at_ms = NowMs(server_);
      changed = true;
    }
    answer = AnswerLocked(req, r);
  }
  if (changed) Changed();
  return answer;
}

}  // namespace fake_backend
