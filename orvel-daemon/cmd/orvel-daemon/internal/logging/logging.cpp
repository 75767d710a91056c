#include "orvel-daemon/cmd/orvel-daemon/internal/logging/logging.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "orvel-daemon/internal/jsonx/jsonx.h"

namespace orveldaemon::logging {

namespace {

constexpr std::string_view kLevels[] = {"trace", "debug", "info", "notice", "warn", "error", "fatal"};

class JsonLogger final : public Logger {
 public:
  JsonLogger(std::shared_ptr<base::Writer> sink, base::Clock* clock)
      : output_(std::move(sink)), clock_(clock ? clock : &base::SystemClock()) {}

  void Log(std::string_view level, std::string_view msg, const nlohmann::json& fields) override {
    Write(level, msg, fields.is_object() ? fields : base::json::object());
  }
  void LogOwned(std::string_view level, std::string_view msg, nlohmann::json&& fields) override {
    Write(level, msg, fields.is_object() ? std::move(fields) : base::json::object());
  }

 private:
  void Write(std::string_view level, std::string_view msg, base::json record) {
    std::string ts = base::FormatRFC3339(clock_->Now(), -1, false);
    std::string lvl = NormalizeLevel(level);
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
