#include "kivo_net/ffi/log.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/text.h"
#include "kivo_net/engine/log.h"

namespace kivo_net::ffi {
namespace {

thread_local std::vector<const SpanData*> t_spans;

OnceCell<std::vector<std::unique_ptr<Sink>>>& DefaultCell() {
  static auto* cell = new OnceCell<std::vector<std::unique_ptr<Sink>>>;
  return *cell;
}

void AppendFields(std::string& out, std::span<const Field> fields) {
  for (const Field& f : fields) {
    if (!out.empty()) out += ' ';
    out += f.name;
    out += '=';
    out += f.value;
  }
}

}  // namespace

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kTrace: return "TRACE";
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

Field Field::Str(std::string_view name, std::string_view text) {
  // Printable ASCII without quotes or backslashes needs no escapes: the
  // common case, and much cheaper than the general quoting.
  bool plain = true;
  for (unsigned char c : text) plain &= c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  if (!plain) return {name, base::Quote(text)};
  std::string v;
  v.reserve(text.size() + 2);
  v += '"';
  v += text;
  v += '"';
  return {name, std::move(v)};
}
Field Field::Display(std::string_view name, std::string_view text) { return {name, std::string(text)}; }
Field Field::Int(std::string_view name, int64_t v) { return {name, std::to_string(v)}; }
Field Field::Bool(std::string_view name, bool v) { return {name, v ? "true" : "false"}; }

bool InstallDefaultSinks(std::vector<std::unique_ptr<Sink>> sinks) { return DefaultCell().Set(std::move(sinks)); }

void Log(Level level, std::string_view target, std::optional<std::string_view> message, std::span<const Field> fields) {
  auto* sinks = DefaultCell().Get();
  if (sinks == nullptr || sinks->empty()) return;
  Event ev{level, target, message, fields, t_spans};
  for (auto& s : *sinks) s->OnEvent(ev);
}

void Log(Level level, std::string_view target, std::optional<std::string_view> message,
         std::initializer_list<Field> fields) {
  Log(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

Span::Span(std::string name, std::vector<Field> fields) : data_{std::move(name), std::move(fields)} {
  t_spans.push_back(&data_);
}
Span::~Span() { t_spans.pop_back(); }

OnceCell<HostLogFn>& HostLogger() {
  static auto* cell = new OnceCell<HostLogFn>;
  return *cell;
}

std::string HostMessage(const Event& event) {
  std::string out;
  size_t want = event.message ? event.message->size() : 0;
  for (const Field& f : event.fields) want += f.name.size() + f.value.size() + 2;
  out.reserve(want);
  if (event.message) out.assign(*event.message);
  AppendFields(out, event.fields);
  return out;
}

void HostSink::OnEvent(const Event& event) {
  HostLogFn* fn = HostLogger().Get();
  if (fn == nullptr || *fn == nullptr) return;
  std::string message = HostMessage(event);
  // A text with a NUL byte cannot cross the C boundary whole: drop it.
  if (message.find('\0') != std::string::npos) return;
  // Level texts are literals, NUL-terminated.
  (*fn)(LevelText(event.level).data(), message.c_str());
}

std::string ConsoleSink::Format(const Event& event, std::string_view timestamp) const {
  static constexpr const char* kColors[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};
  std::string line;
  line.reserve(128);
  if (color_) line += "\x1b[2m";
  line += timestamp;
  if (color_) line += "\x1b[0m";
  line += ' ';
  std::string_view level = LevelText(event.level);
  if (color_) line += kColors[static_cast<int>(event.level)];
  line.append(5 - level.size(), ' ');
  line += level;
  if (color_) line += "\x1b[0m";
  line += ' ';
  for (const SpanData* s : event.spans) {
    line += s->name;
    if (!s->fields.empty()) {
      std::string f;
      AppendFields(f, s->fields);
      line += '{' + f + '}';
    }
    line += ':';
  }
  if (!event.spans.empty()) line += ' ';
  line += event.target;
  line += ": ";
  std::string body = HostMessage(event);
  line += body;
  line += '\n';
  return line;
}

void ConsoleSink::OnEvent(const Event& event) {
  auto now = std::chrono::system_clock::now();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string ts = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                               tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros % 1000000);
  std::string line = Format(event, ts);
  // One write per line keeps lines of different threads whole.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::vector<std::unique_ptr<Sink>> DefaultSinks() {
  std::vector<std::unique_ptr<Sink>> sinks;
  sinks.push_back(std::make_unique<HostSink>());
  const char* console = std::getenv("KIVONET_CONSOLE_LOG");
  if (console != nullptr && std::strcmp(console, "ON") == 0) {
    const char* no_color = std::getenv("NO_COLOR");
    sinks.push_back(std::make_unique<ConsoleSink>(no_color == nullptr || *no_color == '\0'));
  }
  return sinks;
}

void BridgeEngineLog() {
  engine::SetLogSink([](engine::LogLevel level, std::string_view message) {
    Level l = Level::kInfo;
    switch (level) {
      case engine::LogLevel::kDebug: l = Level::kDebug; break;
      case engine::LogLevel::kInfo: l = Level::kInfo; break;
      case engine::LogLevel::kWarn: l = Level::kWarn; break;
      case engine::LogLevel::kError: l = Level::kError; break;
    }
    Log(l, "kivo_net::engine", message);
  });
}

}  // namespace kivo_net::ffi
