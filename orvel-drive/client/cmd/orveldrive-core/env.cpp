/*
 * Turns the process's environment variables into typed, bounded start-up values and builds the
 * drive's file paths from them. Reads go through Getenv, which folds unset and empty into the same
 * empty string, and the numeric readers share ParseDecimal. Nothing is cached, so a call sees the
 * environment as it is at that moment. A rejected value passes through logs::Redact and
 * base::Quote before it reaches the log. The path functions chain: AccountStoreBaseDir takes the
 * sync root, and DBPath and AccountSwitchStatePath take the base it returns.
 */
#include "orvel-drive/client/cmd/orveldrive-core/env.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "base/io.h"
#include "base/text.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "platform/filepath/filepath.h"
#include "platform/fsops/fsops.h"

namespace orveldrive::corecmd {
namespace {

// Decimal integer with an optional sign, nothing else.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // Second check, because a lone "+" or "-" is empty only after its sign is gone.
  if (s.empty()) return std::nullopt;
  // Digits only from here, so a second sign as in "+-5", a space or a fraction is refused before
  // from_chars runs.
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  // Digits alone can still overflow: a magnitude above 2^64-1 ends here with an out-of-range
  // error.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // The negative side reaches one further than the positive. A magnitude of 2^63 has no positive
    // int64_t to negate, so INT64_MIN is returned directly; "-9223372036854775809" is refused.
    if (mag > uint64_t(INT64_MAX) + 1) return std::nullopt;
    return mag == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
  }
  if (mag > uint64_t(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(mag);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 give where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string Getenv(std::string_view name) {
  // A string_view need not end in a NUL, so the name is copied into a std::string for the C call.
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

int64_t ReadInt64Env(std::string_view name) {
  std::string v = Getenv(name);
  if (v.empty()) return 0;
  auto n = ParseDecimal(v);
  // A rejected value and a literal "0" return the same number; only the warning tells them apart.
  if (!n) {
    logs::Warnf("[core] invalid {}={}, ignoring", name, base::Quote(logs::Redact(v)));
    return 0;
  }
  return *n;
}

base::Duration ReadDurationEnv(std::string_view name) {
  std::string v = Getenv(name);
  if (v.empty()) return base::Duration(0);
  base::Result<base::Duration> d = base::ParseDuration(v);
  // Zero passes without a warning, since callers already read 0 as "not set". The error test comes
  // first, so *d is read only when parsing succeeded.
  if (!d.ok() || *d < base::Duration(0)) {
    logs::Warnf("[core] invalid {}={}, ignoring", name, base::Quote(logs::Redact(v)));
    return base::Duration(0);
  }
  return *d;
}

bool EnvTruthy(std::string_view name) {
  // Lower copies the trimmed text into its own string before the Getenv temporary ends with this
  // statement.
  std::string v = Lower(base::TrimUnicodeSpace(Getenv(name)));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

int ReadPortEnv() {
  std::string v = Getenv(kEnvPort);
  if (v.empty()) {
    logs::Warnf("[core] {} not set, fallback to system-assigned port (debug only)", kEnvPort);
    return 0;
  }
  auto n = ParseDecimal(v);
  // The range is checked on the 64-bit value, before the cast to int. "65536" is refused here,
  // while an explicit "0" is accepted silently.
  if (!n || *n < 0 || *n > 65535) {
    logs::Warnf("[core] invalid {}={}, fallback to system-assigned port", kEnvPort, base::Quote(logs::Redact(v)));
    return 0;
  }
  return static_cast<int>(*n);
}

int ReadSQLiteReadPoolSizeEnv() {
  // The view v points into raw, so raw has to stay alive and unchanged while v is used; it also
  // lets the warning show the untrimmed value.
  std::string raw = Getenv(kEnvReadPoolSize);
  std::string_view v = base::TrimUnicodeSpace(raw);
  if (v.empty()) return kDefaultReadPoolSize;
  auto n = ParseDecimal(v);
  // 0 is a valid setting, distinct from unset: " 0 " gives 0, while unset and "5" both give the
  // default of 1.
  if (!n || *n < 0 || *n > 4) {
    logs::Warnf("[core] invalid {}={}; keeping default SQLite reader count={}", kEnvReadPoolSize, base::Quote(logs::Redact(raw)),
                kDefaultReadPoolSize);
    return kDefaultReadPoolSize;
  }
  return static_cast<int>(*n);
}

HistoryRetentionEnv ReadHistoryRetentionEnv() {
  // Starts from the defaults, and each variable replaces its own field only when valid, so one bad
  // value does not discard the other.
  HistoryRetentionEnv out;
  std::string raw = Getenv(kEnvHistoryMaxPerVolume);
  if (std::string_view v = base::TrimUnicodeSpace(raw); !v.empty()) {
    auto n = ParseDecimal(v);
    if (n && *n > 0) {
      out.MaxPerVolume = *n;
    } else {
      logs::Warnf("[core] invalid {}={}; using default {}", kEnvHistoryMaxPerVolume, base::Quote(logs::Redact(raw)),
                  kDefaultHistoryMaxPerVolume);
    }
  }
  // Reusing raw is fine because the view into its former text ended with the if statement above.
  raw = Getenv(kEnvHistoryMaxAge);
  if (std::string_view v = base::TrimUnicodeSpace(raw); !v.empty()) {
    base::Result<base::Duration> d = base::ParseDuration(v);
    if (d.ok() && *d > base::Duration(0)) {
      out.MaxAge = *d;
    } else {
      logs::Warnf("[core] invalid {}={}; using default {}", kEnvHistoryMaxAge, base::Quote(logs::Redact(raw)),
                  base::FormatDuration(kDefaultHistoryMaxAge));
    }
  }
  return out;
}

std::string RunMode() { return Getenv(kEnvMode) == kModeCoreOnly ? std::string(kModeCoreOnly) : std::string(kModeFull); }

base::Result<std::string> SyncRootPath() {
  std::string ws = Getenv(kEnvDefaultWorkspace);
  if (!ws.empty()) {
    // A relative workspace is resolved against the current directory, so the result depends on
    // where the process runs at this moment.
    base::Result<std::string> abs = platform::filepath::Abs(ws);
    if (!abs.ok()) {
      return base::Errorf("pathmap: resolve {} {}: {}", kEnvDefaultWorkspace, base::Quote(ws), abs.error());
    }
    return platform::filepath::Join({*abs, "Drive"});
  }
  logs::Warnf("[core] {} not set, using default sync root (debug only)", kEnvDefaultWorkspace);
  std::string home = Getenv("HOME");
  // An empty HOME fails like an unset one, because Getenv returns "" for both.
  if (home.empty()) return base::Errorf("pathmap: resolve home dir: {}", base::NewError("$HOME is not defined"));
  return platform::filepath::Join({home, "Orvel", "Drive"});
}

std::string AccountStoreBaseDir(const std::string& sync_root) {
  std::string cwd = Getenv(kEnvCWD);
  // Used exactly as given, with no trimming and no conversion to an absolute path.
  if (!cwd.empty()) return cwd;
  logs::Warnf("[core] {} not set, account store falls back under sync root (debug only)", kEnvCWD);
  return sync_root;
}

std::string DBPath(const std::string& base, int64_t user_id, int64_t account_id) {
  // The underscore keeps the pairs (1, 23) and (12, 3) in different directories, "1_23" and
  // "12_3".
  std::string dir =
      platform::filepath::Join({base, "orvel-drive", "accounts", fmt::format("{}_{}", user_id, account_id)});
  if (base::Error err = platform::fsops::MkdirAll(dir, 0755)) logs::Warnf("[core] mkdir db dir failed: {}", err);
  return platform::filepath::Join({dir, "core.db"});
}

std::string AccountSwitchStatePath(const std::string& base) {
  // The path carries no user or account, so every account under one base shares this file, unlike
  // the database from DBPath.
  return platform::filepath::Join({base, "orvel-drive", "last_sync_account.json"});
}

std::string BackendBaseURL() {
  std::string raw = Getenv(kEnvBackendBaseURL);
  std::string_view v = base::TrimUnicodeSpace(raw);
  // A value of spaces alone counts as empty. Otherwise only the outer space goes: the text is not
  // checked as a URL and a trailing slash stays.
  return v.empty() ? std::string(kDefaultBackendBaseURL) : std::string(v);
}

int64_t NowMs() { return base::UnixMillis(base::SystemClock().Now()); }

}  // namespace orveldrive::corecmd
