// The library's structured logging: events with a level, a target, an
// optional message and ordered fields, inside optional spans, handed to the
// installed sinks.
//
//   Log(Level::kInfo, "kivo_net::tarvex", "inner request info",
//       {Field::Str("url", url), Field::Bool("succ", ok), Field::Int("cost", ms)});
//   Span span("fetch", {Field::Str("url", url)});   // events below carry it
//
// Field values are kept in their diagnostic form: texts quoted with escapes,
// numbers and booleans as such, values logged for display as plain text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_net/ffi/cell.h"

namespace kivo_net::ffi {

enum class Level { kTrace = 0, kDebug, kInfo, kWarn, kError };
std::string_view LevelText(Level level);  // "TRACE" … "ERROR"

// A field's name must outlive the event (names are literals).
struct Field {
  std::string_view name;
  std::string value;  // diagnostic form

  static Field Str(std::string_view name, std::string_view text);      // quoted
  static Field Display(std::string_view name, std::string_view text);  // plain
  static Field Int(std::string_view name, int64_t v);
  static Field Bool(std::string_view name, bool v);
};

struct SpanData {
  std::string name;
  std::vector<Field> fields;
};

struct Event {
  Level level;
  std::string_view target;
  std::optional<std::string_view> message;
  std::span<const Field> fields;
  // Entered spans of the emitting thread, outermost first.
  const std::vector<const SpanData*>& spans;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void OnEvent(const Event& event) = 0;
};

// Installs sinks as the process-wide default; false (and the sinks are
// dropped) when a default is installed already.
bool InstallDefaultSinks(std::vector<std::unique_ptr<Sink>> sinks);

void Log(Level level, std::string_view target, std::optional<std::string_view> message,
         std::initializer_list<Field> fields = {});
void Log(Level level, std::string_view target, std::optional<std::string_view> message, std::span<const Field> fields);

// Enters a span on this thread for the guard's lifetime.
class Span {
 public:
  Span(std::string name, std::vector<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  SpanData data_;
};

// The host sink: hands each event to the host's log function (when one is
// stored) as a level text and a message text; see HostMessage.
class HostSink : public Sink {
 public:
  void OnEvent(const Event& event) override;
};
// The host's message text: the message, then " name=value" per field (no
// leading space when there is no message).
std::string HostMessage(const Event& event);

// The console sink: one line per event on standard error, with time stamp,
// level, spans, target, message and fields; ANSI colours when `color`.
class ConsoleSink : public Sink {
 public:
  explicit ConsoleSink(bool color) : color_(color) {}
  void OnEvent(const Event& event) override;
  std::string Format(const Event& event, std::string_view timestamp) const;
  bool color() const { return color_; }

 private:
  bool color_;
};

// The default sinks of the library from the environment: the host sink,
// and the console sink when KIVONET_CONSOLE_LOG is exactly "ON" (coloured
// unless NO_COLOR is non-empty).
std::vector<std::unique_ptr<Sink>> DefaultSinks();

// LOGGER: the host's log function of the first initialisation that gave one.
using HostLogFn = void (*)(const char* level, const char* message);
OnceCell<HostLogFn>& HostLogger();

// Feeds the engine binding's log events into this facility.
void BridgeEngineLog();

}  // namespace kivo_net::ffi
