#include "orvel-drive/client/internal/logs/logs.h"

#include <re2/re2.h>

#include <cstdlib>
#include <mutex>

#include "base/crypto.h"
#include "base/text.h"
#include "orvel-drive/client/internal/logs/rotating_writer.h"

namespace orveldrive::logs {

namespace {

struct Rule {
  std::unique_ptr<RE2> re;
  std::string rewrite;
};

// Compiled once; applied in this order to every message and again to every
// finished line.
const std::vector<Rule>& SensitivePatterns() {
  static const std::vector<Rule>* rules = [] {
    auto* r = new std::vector<Rule>();
    auto add = [&](const char* pattern, const char* rewrite) {
      auto re = std::make_unique<RE2>(pattern);
      if (!re->ok()) std::abort();  // the patterns are constants
      r->push_back(Rule{std::move(re), rewrite});
    };
    // Query parameters.
    add(R"re((?i)([?&](?:access[_-]?token|api[_-]?key|authorization|cookie|credential|password|secret(?:[_-]?key)?|session(?:[_-]?id)?|signature|token|sts(?:[_-]?token)?|x-(?:amz|zorb)-[^=&#\s]+)=)[^&#\s"]+)re",
        R"(\1[REDACTED])");
    // JSON fields.
    add(R"re((?i)("(?:authorization|cookie|access[_-]?token|api[_-]?key|access[_-]?key(?:[_-]?id)?|secret(?:[_-]?key)?|password|session(?:[_-]?id)?|signature|token|sts(?:[_-]?token)?|ak|sk|x-(?:amz|zorb)-[^"]+)"\s*:\s*)"(?:\\.|[^"])*")re",
        R"(\1"[REDACTED]")");
    // Cookies.
    add(R"re((?i)(\b(?:set-)?cookie\s*[:=]\s*)(?:"(?:\\.|[^"])*"|[^\r\n"]+))re", R"(\1[REDACTED])");
    // Headers and key=value forms.
    add(R"re((?i)(\b(?:authorization|x-jwt-token|x-kelvo-token|access[_-]?token|api[_-]?key|access[_-]?key(?:[_-]?id)?|secret(?:[_-]?key)?|password|session(?:[_-]?id)?|credential|signature|token|sts(?:[_-]?token)?|ak|sk|x-(?:amz|zorb)-[a-z0-9_-]+)\s*[:=]\s*)(?:"(?:\\.|[^"])*"|(?:Bearer\s+)?[^\s,;&"]+))re",
        R"(\1[REDACTED])");
    // Bearer tokens anywhere.
    add(R"re((?i)(\bBearer\s+)[^\s,;"]+)re", R"(\1[REDACTED])");
    return r;
  }();
  return *rules;
}

void RedactInPlace(std::string& s) {
  for (const Rule& rule : SensitivePatterns()) RE2::GlobalReplace(&s, *rule.re, rule.rewrite);
}

const char* LevelText(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

void AppendValue(std::string& line, std::string_view v) {
  if (base::NeedsLogQuoting(v)) {
    base::AppendQuoted(line, v);
  } else {
    line.append(v);
  }
}

// Borrowed standard error: the module never owns it.
std::shared_ptr<base::Writer> StderrSink() {
  return std::shared_ptr<base::Writer>(&base::StderrWriter(), [](base::Writer*) {});
}

class Logger {
 public:
  Logger(std::shared_ptr<base::Writer> out, std::string run_id)
      : sink_(std::make_shared<RedactingWriter>(std::move(out))), run_id_(std::move(run_id)) {}

  bool Enabled(Level l) const { return static_cast<int>(l) >= static_cast<int>(Level::kInfo); }

  void Write(Level level, std::string_view msg) {
    if (!Enabled(level)) return;
    std::string line;
    line.reserve(64 + msg.size() + run_id_.size());
    line += "time=";
    line += base::FormatRFC3339(base::SystemClock().Now(), 3, /*local=*/true);
    line += " level=";
    line += LevelText(level);
    line += " msg=";
    // Masked as written, before quoting escapes the quotes and separators
    // the rules look for; the finished line gets a second pass.
    std::string masked(msg);
    RedactInPlace(masked);
    AppendValue(line, masked);
    if (!run_id_.empty()) {
      line += " run_id=";
      AppendValue(line, run_id_);
    }
    line += '\n';
    std::lock_guard<std::mutex> lock(write_mu_);
    (void)sink_->Write(line);  // a failed record is dropped
  }

 private:
  std::shared_ptr<base::Writer> sink_;
  std::string run_id_;
  std::mutex write_mu_;
};

struct State {
  std::mutex mu;
  std::shared_ptr<base::Writer> output = StderrSink();
  std::string run_id;
  std::shared_ptr<Logger> logger = std::make_shared<Logger>(output, "");
};

State& S() {
  static State* s = new State();
  return *s;
}

std::shared_ptr<Logger> Current() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.logger;
}

void RebuildLocked(State& s) { s.logger = std::make_shared<Logger>(s.output, s.run_id); }

}  // namespace

base::Error RedactingWriter::Write(std::string_view p) {
  std::string line(p);
  RedactInPlace(line);
  return next_->Write(line);
}

bool Enabled(Level level) { return Current()->Enabled(level); }

void Log(Level level, std::string_view msg) { Current()->Write(level, msg); }

void FatalMessage(std::string_view msg) {
  Log(Level::kError, msg);
  std::_Exit(1);
}

std::string Redact(std::string_view text) {
  std::string s(text);
  RedactInPlace(s);
  return s;
}

void BackendCall(std::string_view operation, std::string_view log_id, int http_status, int32_t business_code,
                 base::Time started, const base::Error& err) {
  int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::SystemClock().Now() - started).count();
  if (err) {
    Warnf("[backend] call failed operation={} logid={} http_status={} code={} duration_ms={} err={}", operation,
          log_id, http_status, business_code, ms, err);
    return;
  }
  Debugf("[backend] call done operation={} logid={} http_status={} code={} duration_ms={}", operation, log_id,
         http_status, business_code, ms);
}

std::string NewRunID() {
  if (auto hex = base::RandomHex(8)) return *hex;
  return base::FormatBase36(uint64_t(base::UnixNanos(base::SystemClock().Now())));
}

void SetRunID(std::string_view id) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.run_id = std::string(base::TrimSpace(id));
  RebuildLocked(s);
}

void SetOutput(std::shared_ptr<base::Writer> out) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.output = out ? std::move(out) : StderrSink();
  RebuildLocked(s);
}

base::Result<DesktopLog> ConfigureDesktopCore(std::string_view cwd) {
  std::string dir(base::TrimSpace(cwd));
  if (dir.empty()) {
    SetOutput(nullptr);
    return DesktopLog{"", [] { return base::Error(); }};
  }
  BASE_TRY(std::unique_ptr<RotatingWriter> rw, RotatingWriter::Create(DesktopCoreRotation(dir)));
  std::shared_ptr<RotatingWriter> rotating(std::move(rw));
  std::string path = rotating->Path();
  SetOutput(std::make_shared<DualWriter>(base::StderrWriter(), rotating));
  return DesktopLog{path, [rotating] { return rotating->Close(); }};
}

}  // namespace orveldrive::logs
