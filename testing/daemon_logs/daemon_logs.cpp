#include "testing/daemon_logs/daemon_logs.h"

namespace daemon_logs {

struct Capture::Sink final : orveldaemon::logging::Logger {
  void Log(std::string_view level, std::string_view msg, const nlohmann::json& fields) override {
    std::lock_guard lock(mu);
    lines.push_back(Line{std::string(level), std::string(msg),
                         fields.is_object() ? fields : nlohmann::json::object()});
    cv.notify_all();
  }
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Line> lines;
};

Capture::Capture() : sink_(std::make_shared<Sink>()), previous_(orveldaemon::logging::DefaultLogger()) {
  orveldaemon::logging::SetDefaultLogger(sink_);
}

Capture::~Capture() { orveldaemon::logging::SetDefaultLogger(previous_); }

std::vector<Line> Capture::Lines() const {
  std::lock_guard lock(sink_->mu);
  return sink_->lines;
}

std::vector<Line> Capture::With(std::string_view msg) const {
  std::vector<Line> out;
  for (Line& l : Lines()) {
    if (l.msg == msg) out.push_back(std::move(l));
  }
  return out;
}

std::optional<Line> Capture::WaitFor(std::string_view msg, size_t n, base::Duration limit) const {
  std::unique_lock lock(sink_->mu);
  std::optional<Line> found;
  sink_->cv.wait_for(lock, limit, [&] {
    size_t seen = 0;
    for (const Line& l : sink_->lines) {
      if (l.msg == msg && ++seen == n) {
        found = l;
        return true;
      }
    }
    return false;
  });
  return found;
}

void Capture::Clear() {
  std::lock_guard lock(sink_->mu);
  sink_->lines.clear();
}

}  // namespace daemon_logs
