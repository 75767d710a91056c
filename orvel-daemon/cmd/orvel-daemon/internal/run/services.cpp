#include "orvel-daemon/cmd/orvel-daemon/internal/run/services.h"

namespace orveldaemon::run {

StandInService::StandInService(std::string name, StandInScript script, std::vector<std::string> channel_types)
    : name_(std::move(name)), script_(std::move(script)), channel_types_(std::move(channel_types)) {}

base::Error StandInService::Step(const base::Context& ctx, const std::string& step, bool hang,
                                 const base::Error& err) {
  if (script_.record) script_.record(name_ + " " + step);
  if (hang) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    base::WaitUntil(ctx, cv, lock, [] { return false; });
    return ctx.Err();
  }
  return err;
}

base::Error StandInService::Register(dispatch::Dispatcher&) { return script_.register_methods; }

base::Error StandInService::AttachGeneration(const std::string& source, std::shared_ptr<dispatch::Sender> sender,
                                             std::function<void()> retire) {
  if (source.empty() || !sender || !retire) return base::NewError("mcp: invalid connection generation");
  return AttachGeneration(source);
}

base::Error StandInService::AttachGeneration(const std::string& source) {
  if (source.empty()) return base::NewError("mcp: connection generation is required");
  if (base::Error err = Step(base::Context::Background(), "attach", false, script_.attach)) return err;
  std::lock_guard lock(mu_);
  if (closed_) return base::NewError(name_ + ": closed");
  if (!attached_.insert(source).second) return base::NewError("mcp: connection generation is already attached");
  return {};
}

base::Error StandInService::DetachGeneration(const base::Context& ctx, const std::string& source) {
  {
    std::lock_guard lock(mu_);
    attached_.erase(source);
  }
  return Step(ctx, "detach", script_.hang_detach, script_.detach);
}

base::Error StandInService::Close(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    attached_.clear();
  }
  return Step(ctx, "close", script_.hang_close, script_.close);
}

base::Error StandInService::CloseRawStreams(const base::Context& ctx) {
  return Step(ctx, "close raw streams", false, {});
}

std::set<std::string> StandInService::Attached() const {
  std::lock_guard lock(mu_);
  return attached_;
}

}  // namespace orveldaemon::run
