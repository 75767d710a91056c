#include "orvel-daemon/cmd/orvel-daemon/internal/logging/logging.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "orvel-daemon/internal/jsonx/jsonx.h"

namespace orveldaemon::logging {

namespace {

constexpr std::string_view kLevels[] = {"trace", "debug", "info", "notice", "warn", "error", "fatal"};

// The line of a record written straight from its parts, byte for byte as
// base::MarshalJSON writes the record (members in name order, <, > and &
// escaped) without building the record or dumping it into a second text
// that is then scanned for escapes. Plain texts (printable ASCII with
// nothing to escape) and integers are written here; any other text or
// number goes through MarshalJSON on its own, which writes it as it would
// inside the record. A record JSON cannot hold (NaN, infinities) or a
// binary value makes the writer give up (false), so that the caller takes
// the checked path.
bool PlainText(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

void AppendText(std::string& out, std::string_view s) {
  if (PlainText(s)) {
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return;
  }
  out.append(base::MarshalJSON(base::json(std::string(s))));
}

template <class Int>
void AppendInt(std::string& out, Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, end);
}

bool AppendValue(std::string& out, const base::json& v) {
  switch (v.type()) {
    case base::json::value_t::null:
      out.append("null");
      return true;
    case base::json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return true;
    case base::json::value_t::number_integer:
      AppendInt(out, v.get<base::json::number_integer_t>());
      return true;
    case base::json::value_t::number_unsigned:
      AppendInt(out, v.get<base::json::number_unsigned_t>());
      return true;
    case base::json::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) return false;
      out.append(base::MarshalJSON(v));
      return true;
    }
    case base::json::value_t::string:
      AppendText(out, v.get_ref<const std::string&>());
      return true;
    case base::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (!AppendValue(out, item)) return false;
      }
      out.push_back(']');
      return true;
    }
    case base::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        AppendText(out, name);
        out.push_back(':');
        if (!AppendValue(out, member)) return false;
      }
      out.push_back('}');
      return true;
    }
    default:
      return false;  // binary, discarded
  }
}

// The record's line: the fields with "level", "msg" and "ts" in their
// places among them, in place of fields of the same names.
bool AppendRecord(std::string& out, const base::json& fields, std::string_view ts, std::string_view lvl,
                  std::string_view msg) {
  struct Own {
    std::string_view name, value;
  };
  const Own own[] = {{"level", lvl}, {"msg", msg}, {"ts", ts}};  // in name order
  size_t next = 0;
  bool first = true;
  auto comma = [&] {
    if (!first) out.push_back(',');
    first = false;
  };
  // The record's own members before name (all that are left: nullopt).
  auto own_before = [&](std::optional<std::string_view> name) {
    while (next < std::size(own) && (!name || own[next].name < *name)) {
      comma();
      AppendText(out, own[next].name);
      out.push_back(':');
      AppendText(out, own[next].value);
      ++next;
    }
  };
  out.push_back('{');
  for (const auto& [name, member] : fields.get_ref<const base::json::object_t&>()) {
    own_before(name);
    if (next < std::size(own) && own[next].name == name) continue;  // replaced by the record's own
    comma();
    AppendText(out, name);
    out.push_back(':');
    if (!AppendValue(out, member)) return false;
  }
  own_before(std::nullopt);
  out.push_back('}');
  return true;
}

class JsonLogger final : public Logger {
 public:
  JsonLogger(std::shared_ptr<base::Writer> sink, base::Clock* clock)
      : output_(std::move(sink)), clock_(clock ? clock : &base::SystemClock()) {}

  void Log(std::string_view level, std::string_view msg, const nlohmann::json& fields) override {
    std::string ts = base::FormatRFC3339(clock_->Now(), -1, false);
    std::string lvl = NormalizeLevel(level);
    if (WriteDirect(ts, lvl, msg, fields)) return;
    Write(std::move(ts), std::move(lvl), msg, fields.is_object() ? fields : base::json::object());
  }
  void LogOwned(std::string_view level, std::string_view msg, nlohmann::json&& fields) override {
    std::string ts = base::FormatRFC3339(clock_->Now(), -1, false);
    std::string lvl = NormalizeLevel(level);
    if (WriteDirect(ts, lvl, msg, fields)) return;
    Write(std::move(ts), std::move(lvl), msg, fields.is_object() ? std::move(fields) : base::json::object());
  }

 private:
  // The line straight from the fields; false (nothing written) when the
  // record needs the checked path.
  bool WriteDirect(std::string_view ts, std::string_view lvl, std::string_view msg, const base::json& fields) {
    static const base::json kNoFields = base::json::object();
    std::string line;
    line.reserve(512);
    if (!AppendRecord(line, fields.is_object() ? fields : kNoFields, ts, lvl, msg)) return false;
    line.push_back('\n');
    std::lock_guard<std::mutex> lock(mu_);
    (void)output_->Write(line);
    return true;
  }

  void Write(std::string ts, std::string lvl, std::string_view msg, base::json record) {
    record["ts"] = ts;
    record["level"] = lvl;
    record["msg"] = std::string(msg);
    std::string line;
    if (base::Error err = jsonx::CheckEncodable(record)) {
      line = "{\"ts\":" + base::Quote(ts) + ",\"level\":" + base::Quote(lvl) + ",\"msg\":" + base::Quote(msg) +
             ",\"marshal_error\":" + base::Quote(err.text()) + "}";
    } else {
      line = base::MarshalJSON(record);
    }
    line.push_back('\n');
    std::lock_guard<std::mutex> lock(mu_);
    (void)output_->Write(line);
  }

  std::mutex mu_;
  std::shared_ptr<base::Writer> output_;
  base::Clock* clock_;
};

class DiscardLogger final : public Logger {
 public:
  void Log(std::string_view, std::string_view, const nlohmann::json&) override {}
};

std::atomic<std::shared_ptr<Logger>>& DefaultSlot() {
  static std::atomic<std::shared_ptr<Logger>> slot{NewWriter(Unowned(base::StderrWriter()))};
  return slot;
}

}  // namespace

void Logger::Log(std::string_view level, std::string_view msg) { Log(level, msg, nlohmann::json()); }

void Logger::LogOwned(std::string_view level, std::string_view msg, nlohmann::json&& fields) {
  Log(level, msg, std::as_const(fields));
}

std::string NormalizeLevel(std::string_view level) {
  std::string s(base::TrimSpace(level));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view known : kLevels) {
    if (s == known) return s;
  }
  return "info";
}

std::shared_ptr<Logger> NewWriter(std::shared_ptr<base::Writer> sink, base::Clock* clock) {
  return std::make_shared<JsonLogger>(std::move(sink), clock);
}

std::shared_ptr<Logger> DefaultLogger() { return DefaultSlot().load(std::memory_order_acquire); }

void SetDefaultLogger(std::shared_ptr<Logger> logger) {
  if (!logger) logger = std::make_shared<DiscardLogger>();
  DefaultSlot().store(std::move(logger), std::memory_order_release);
}

void Log(std::string_view level, std::string_view msg) { DefaultLogger()->Log(level, msg, nlohmann::json()); }

void Log(std::string_view level, std::string_view msg, const nlohmann::json& fields) {
  DefaultLogger()->Log(level, msg, fields);
}

void Log(std::string_view level, std::string_view msg, nlohmann::json&& fields) {
  DefaultLogger()->LogOwned(level, msg, std::move(fields));
}

void Info(std::string_view msg) { Log("info", msg); }

MultiWriter::MultiWriter(std::vector<std::shared_ptr<base::Writer>> writers) {
  for (auto& w : writers) {
    if (!w) continue;
    if (auto* multi = dynamic_cast<MultiWriter*>(w.get())) {
      writers_.insert(writers_.end(), multi->writers_.begin(), multi->writers_.end());
    } else {
      writers_.push_back(std::move(w));
    }
  }
}

base::Error MultiWriter::Write(std::string_view p) {
  base::Error first;
  for (const auto& w : writers_) {
    base::Error err = w->Write(p);
    if (err && !first) first = err;
  }
  return first;
}

std::shared_ptr<base::Writer> Unowned(base::Writer& w) {
  return std::shared_ptr<base::Writer>(std::shared_ptr<base::Writer>(), &w);
}

}  // namespace orveldaemon::logging
