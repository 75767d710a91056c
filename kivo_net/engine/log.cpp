#include "kivo_net/engine/log.h"

#include <atomic>

namespace kivo_net::engine {
namespace {
std::atomic<LogSink> g_sink{nullptr};
}

LogSink SetLogSink(LogSink sink) { return g_sink.exchange(sink); }

void Log(LogLevel level, std::string_view message) {
  if (LogSink s = g_sink.load()) s(level, message);
}

}  // namespace kivo_net::engine
