// Where the engine binding's log events go. The library's log bridge
// installs its sink at start; without one, events are dropped.
#pragma once

#include <string_view>

namespace kivo_net::engine {

enum class LogLevel { kDebug, kInfo, kWarn, kError };
using LogSink = void (*)(LogLevel level, std::string_view message);

// Replaces the sink; returns the previous one. Not for concurrent use with
// logging (install it before the engine starts).
LogSink SetLogSink(LogSink sink);
void Log(LogLevel level, std::string_view message);

}  // namespace kivo_net::engine
