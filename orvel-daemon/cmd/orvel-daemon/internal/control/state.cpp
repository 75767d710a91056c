#include <unistd.h>

#include "orvel-daemon/cmd/orvel-daemon/internal/control/control.h"

namespace orveldaemon::control {

base::ordered_json ToJSON(const Snapshot& s) {
  base::ordered_json j = base::ordered_json::object();
  j["status"] = s.status;
  if (s.pid != 0) j["pid"] = s.pid;
  return j;
}

base::Result<Snapshot> SnapshotFromJSON(const base::json& j) {
  if (!j.is_object()) return base::NewError("json: cannot decode snapshot from non-object");
  Snapshot s;
  try {
    if (auto it = j.find("status"); it != j.end() && !it->is_null()) s.status = it->get<std::string>();
    if (auto it = j.find("pid"); it != j.end() && !it->is_null()) s.pid = it->get<int64_t>();
  } catch (const base::json::exception& e) {
    return base::NewError(std::string("json: ") + e.what());
  }
  return s;
}

State::State(int64_t pid) : status_(kStatusStarting), pid_(pid > 0 ? pid : static_cast<int64_t>(::getpid())) {}

std::shared_ptr<State> NewState() { return std::make_shared<State>(); }

uint64_t State::BeginGeneration() {
  std::unique_lock lock(mu_);
  ++generation_;
  if (status_ != kStatusStopping) status_ = kStatusStarting;
  return generation_;
}

void State::Mark(uint64_t generation, std::string_view status) {
  std::unique_lock lock(mu_);
  if (generation != generation_ || status_ == kStatusStopping) return;
  status_ = status;
}

void State::MarkRunning(uint64_t generation) { Mark(generation, kStatusRunning); }
void State::MarkDisconnected(uint64_t generation) { Mark(generation, kStatusStarting); }
void State::MarkStartFailed(uint64_t generation) { Mark(generation, kStatusStopped); }

void State::BeginStopping() {
  std::unique_lock lock(mu_);
  status_ = kStatusStopping;
}

Snapshot State::GetSnapshot() const {
  std::shared_lock lock(mu_);
  return Snapshot{status_, pid_};
}

}  // namespace orveldaemon::control
