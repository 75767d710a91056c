// The daemon's default log, captured for a test: installed on construction,
// the previous logger put back on destruction.
//
//   daemon_logs::Capture logs;
//   ...
//   auto line = logs.WaitFor("velmora connected");
//   EXPECT_EQ(line->fields["deviceId"], "dev-1");
#pragma once

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/logging/logging.h"

namespace daemon_logs {

struct Line {
  std::string level;
  std::string msg;
  nlohmann::json fields;  // an object (empty for none)
};

class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Line> Lines() const;
  // The lines with this message, in order.
  std::vector<Line> With(std::string_view msg) const;
  // Waits (bounded, generously) until n lines with msg exist; the n-th, or
  // nullopt when it never came.
  std::optional<Line> WaitFor(std::string_view msg, size_t n = 1,
                              base::Duration limit = std::chrono::seconds(60)) const;
  void Clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<orveldaemon::logging::Logger> previous_;
};

}  // namespace daemon_logs
