// The daemon's log: JSON lines through one process-wide default logger.
//
// A record is one JSON object per line holding the caller's fields beside
// "ts" (UTC, RFC 3339 with up to nine fractional digits), "level" and
// "msg", which replace fields of the same names; members are sorted by
// name and <, > and & are written as \u003c, \u003e and \u0026. Levels are
// trace, debug, info, notice, warn, error and fatal; anything else is
// written as info. There is no threshold, and fatal does not end the
// process.
//
//   #include "base/json.h"   // to build fields
//   logging::Log("warn", "send failed", {{"err", err.text()}, {"attempt", 2}});
//   logging::Info("orvel-daemon stopped");
//
// Thread safety: every function here is safe for concurrent use; the
// default logger is replaced atomically and read without locking, and a
// JSON logger writes each line whole under its own lock.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/io.h"

namespace orveldaemon::logging {

class Logger {
 public:
  virtual ~Logger() = default;
  // fields: a JSON object of field names to values, or null for none.
  virtual void Log(std::string_view level, std::string_view msg, const nlohmann::json& fields) = 0;
  void Log(std::string_view level, std::string_view msg);
  // As Log, with fields the caller gives up: a logger that builds its
  // record from them may take them over instead of copying them.
  virtual void LogOwned(std::string_view level, std::string_view msg, nlohmann::json&& fields);
};

// The level as written: trimmed and lower-cased when it is one of the known
// levels, else "info".
std::string NormalizeLevel(std::string_view level);

// A logger writing JSON lines to sink. clock (not owned; nullptr: the
// system clock) gives "ts". Write errors are ignored.
std::shared_ptr<Logger> NewWriter(std::shared_ptr<base::Writer> sink, base::Clock* clock = nullptr);

// The process default; at start a JSON logger over standard error.
std::shared_ptr<Logger> DefaultLogger();
// Replaces the default; nullptr installs a logger that discards everything.
void SetDefaultLogger(std::shared_ptr<Logger> logger);

// Log of the default logger.
void Log(std::string_view level, std::string_view msg);
void Log(std::string_view level, std::string_view msg, const nlohmann::json& fields);
void Log(std::string_view level, std::string_view msg, nlohmann::json&& fields);
void Info(std::string_view msg);

// Writes every line to each member in order, also after a member failed,
// and reports the first failure. A member that is itself a fan-out
// contributes its members, so the list stays flat.
class MultiWriter final : public base::Writer {
 public:
  explicit MultiWriter(std::vector<std::shared_ptr<base::Writer>> writers);
  base::Error Write(std::string_view p) override;
  const std::vector<std::shared_ptr<base::Writer>>& members() const { return writers_; }

 private:
  std::vector<std::shared_ptr<base::Writer>> writers_;
};

// A non-owning shared handle to a writer that outlives its users, such as
// base::StderrWriter().
std::shared_ptr<base::Writer> Unowned(base::Writer& w);

}  // namespace orveldaemon::logging
