// A dispatcher sender for the services' tests: every message sent, answers
// found by id, events by stream with the return route they were sent on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvel-daemon/cmd/orvel-daemon/internal/dispatch/dispatch.h"
#include "orvel-daemon/internal/messagechannel/route.h"

namespace orveldaemon::mcpservice::testsupport {

// Every message sent, answers found by id, events by stream.
class Recorder final : public dispatch::Sender {
 public:
  base::Error Send(const base::Context& ctx, const dispatch::Message& msg) override {
    std::lock_guard lock(mu_);
    if (msg.count("method")) {
      auto route = messagechannel::ReturnRouteFromContext(ctx);
      events_.push_back({msg.at("params"), route ? route->key : ""});
    } else {
      answers_.push_back(msg);
    }
    cv_.notify_all();
    return {};
  }
  std::optional<dispatch::Message> Answer(const std::string& id) {
    std::unique_lock lock(mu_);
    std::optional<dispatch::Message> out;
    cv_.wait_for(lock, std::chrono::seconds(120), [&] {
      for (auto it = answers_.begin(); it != answers_.end(); ++it) {
        if (it->at("id").text() == id) {
          out = *it;
          answers_.erase(it);
          return true;
        }
      }
      return false;
    });
    return out;
  }
  struct Event {
    dispatch::Value params;
    std::string route;
  };
  std::vector<Event> Events(const std::string& stream, size_t n) {
    std::unique_lock lock(mu_);
    std::vector<Event> out;
    cv_.wait_for(lock, std::chrono::seconds(120), [&] {
      out.clear();
      for (const auto& e : events_) {
        if (e.params.members().at("streamId").text() == stream) out.push_back(e);
      }
      return out.size() >= n;
    });
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<dispatch::Message> answers_;
  std::vector<Event> events_;
};

}  // namespace orveldaemon::mcpservice::testsupport
