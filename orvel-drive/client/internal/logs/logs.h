// The drive core's process-wide logger.
//
// One text line per record: time, level, msg and (when set) run_id as
// key=value pairs, values quoted only when they need it. Every finished
// line passes the redaction step (secrets in query parameters, JSON fields,
// cookies, headers and bearer tokens are masked) before it reaches standard
// error and, once ConfigureDesktopCore has named a data directory, the
// rotating daily log files under <cwd>/logs/orvel-drive.
//
// The level is fixed at info: debug records are never formatted or written.
// All functions are safe to call from any thread at any time; records are
// written whole, one at a time, so lines never interleave.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace orveldrive::logs {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// Whether the current logger writes records of level (false for debug).
bool Enabled(Level level);
inline bool DebugEnabled() { return Enabled(Level::kDebug); }

// Writes one record with an already formatted message.
void Log(Level level, std::string_view msg);

template <class... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... args) {
  if (!DebugEnabled()) return;
  Log(Level::kDebug, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Infof(fmt::format_string<Args...> f, Args&&... args) {
  Log(Level::kInfo, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Warnf(fmt::format_string<Args...> f, Args&&... args) {
  Log(Level::kWarn, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Errorf(fmt::format_string<Args...> f, Args&&... args) {
  Log(Level::kError, fmt::format(f, std::forward<Args>(args)...));
}
// Writes the message at error level and ends the process with status 1;
// nothing of the callers is cleaned up.
[[noreturn]] void FatalMessage(std::string_view msg);
template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  FatalMessage(fmt::format(f, std::forward<Args>(args)...));
}

// Applies the five redaction rules to any text. Other components use it on
// error texts and payloads they log or pass on.
std::string Redact(std::string_view text);

// One line for one backend request: a warning with the error, else a debug
// line (not written at the fixed level).
void BackendCall(std::string_view operation, std::string_view log_id, int http_status, int32_t business_code,
                 base::Time started, const base::Error& err);

// 16 lower-case hex digits from the system's random source (base-36
// nanoseconds if the source fails).
std::string NewRunID();
// Trims white space and stamps every later line with run_id (empty: none).
void SetRunID(std::string_view id);

// Undoes ConfigureDesktopCore; calling it more than once is harmless.
using Closer = std::function<base::Error()>;
struct DesktopLog {
  std::string path;  // the log file now open; empty without a data directory
  Closer close;
};
// With an empty cwd: standard error alone. Otherwise standard error and the
// rotating files in <cwd>/logs/orvel-drive. On error the output is left as
// it was.
base::Result<DesktopLog> ConfigureDesktopCore(std::string_view cwd);

// Replaces the output sink (standard error at start). For the composition
// root and tests.
void SetOutput(std::shared_ptr<base::Writer> out);

}  // namespace orveldrive::logs
