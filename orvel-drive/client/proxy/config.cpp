/*
 * Builds the proxy's configuration from the environment, built-in defaults and values sent by the
 * server. FromEnv does not report failure: malformed numbers, booleans and durations fall back to
 * defaults, while a header error is stored in the Config for Validate to report. WithDefaults
 * replaces zero or negative settings, and ApplyServerConfig lays server values over the current
 * ones, logging those outside their range. The access policy is read separately and is not part of
 * Config.
 */
#include "orvel-drive/client/proxy/config.h"

#include <cstdlib>

#include "base/json.h"
#include "base/text.h"
#include "orvel-drive/client/internal/logs/logs.h"

namespace orveldrive::proxy {

namespace {

using base::HeaderMap;

constexpr base::Duration kFlushInterval = std::chrono::seconds(5);
constexpr base::Duration kChangeLogFlushInterval = std::chrono::milliseconds(100);
constexpr int kChangeLogBatchSize = 100;
constexpr base::Duration kRuleRefreshInterval = std::chrono::minutes(10);
constexpr base::Duration kStsRefreshInterval = std::chrono::minutes(10);
constexpr base::Duration kPolicyRefreshInterval = std::chrono::minutes(1);
constexpr base::Duration kDiscoveryRefreshInterval = std::chrono::seconds(10);
// FromEnv does not set this field or the next; their defaults come in through WithDefaults.
constexpr int kLogMaxTotalMB = 50;
constexpr int kGitInitConcurrency = 10;

// These inclusive bounds apply to server values only; FromEnv and WithDefaults do not check them.
constexpr base::Duration kMinChangeLogFlush = std::chrono::milliseconds(10);
constexpr base::Duration kMaxChangeLogFlush = std::chrono::seconds(5);
constexpr int kMinBatchSize = 1;
constexpr int kMaxBatchSize = 1000;
constexpr int kMinLogMaxTotalMB = 10;
constexpr int kMaxLogMaxTotalMB = 1024;

// Keeps an unset variable (nullopt) apart from one set to empty text. The name is copied because
// getenv needs a terminating zero, which a string_view does not promise.
std::optional<std::string> LookupEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(""); }

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters for bytes above 0x7F: where char is signed they are negative, and tolower is
  // undefined for such values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Accepts these exact spellings without trimming; "yes", "tRUE" and " true" all give nullopt, and
// EnvBoolOr then returns its default.
std::optional<bool> ParseBoolWord(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

// T{} is zero for both integers and durations, so negative values are replaced too.
template <class T>
void DefaultIfNotPositive(T& field, T def) {
  if (field <= T{}) field = def;
}

}  // namespace

std::optional<int64_t> EnvInt64(std::string_view name) {
  // Held in a named string because the trimmed text below is only a view into it.
  std::string v = Getenv(name);
  std::string_view t = base::TrimSpace(v);
  if (t.empty()) return std::nullopt;
  return base::ParseInt64(t);
}

int64_t EnvInt64Or(std::string_view name, int64_t def) { return EnvInt64(name).value_or(def); }

bool EnvBoolOr(std::string_view name, bool def) {
  auto v = LookupEnv(name);
  if (!v) return def;
  return ParseBoolWord(*v).value_or(def);
}

base::Duration EnvDurationOr(std::string_view name, base::Duration def) {
  auto v = LookupEnv(name);
  if (!v || v->empty()) return def;
  auto d = base::ParseDuration(*v);
  // A duration that parses is passed on even if it is zero or negative; WithDefaults is the step
  // that replaces those.
  return d.ok() ? *d : def;
}

// Keeps order and duplicates but drops blank items: " /a, ,/b," gives "/a" and "/b".
std::vector<std::string> CsvEnv(std::string_view name) {
  std::vector<std::string> out;
  std::string v = Getenv(name);
  if (v.empty()) return out;
  std::string_view rest = v;
  while (true) {
    size_t comma = rest.find(',');
    // Without a further comma the count is npos and substr takes all that remains, so the last
    // item is handled before the loop ends.
    std::string_view item = base::TrimSpace(rest.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// Both header notations end here, so they share the same checks. Values collect under the
// canonical name: adding "x-a" and then "X-A" yields one entry with two values, in that order.
base::Error AddUpstreamHeader(HeaderMap& headers, std::string_view name, std::string_view value) {
  name = base::TrimSpace(name);
  value = base::TrimSpace(value);
  if (name.empty()) return base::NewError("header name is empty");
  if (name.find_first_of(" \t\r\n:") != std::string_view::npos)
    return base::Errorf("invalid header name {}", base::Quote(name));
  // The ends are already trimmed, so this catches a line break inside the value, which would end
  // the header line early in HTTP/1.
  if (value.find_first_of("\r\n") != std::string_view::npos)
    return base::Errorf("invalid header value for {}", base::Quote(name));
  headers[base::CanonicalHeaderKey(name)].emplace_back(value);
  return {};
}

base::Result<HeaderMap> ParseUpstreamHeadersJSON(std::string_view text) {
  // The decoder's own message quotes the text it last read, which may be a
  // header value: only the fact is reported.
  auto parsed = base::ParseJSON(text);
  if (!parsed.ok()) return base::NewError("header text is not valid JSON");
  const base::json& doc = *parsed;
  if (!doc.is_object()) return base::NewError("header text must be a JSON object");
  HeaderMap headers;
  for (const auto& [name, value] : doc.items()) {
    if (value.is_string()) {
      if (auto err = AddUpstreamHeader(headers, name, value.get_ref<const std::string&>())) return err;
    } else if (value.is_array()) {
      // All elements are checked first because get_ref below requires a string. An empty array
      // passes and adds no header.
      for (const auto& item : value)
        if (!item.is_string()) return base::Errorf("header {} array values must be strings", base::Quote(name));
      for (const auto& item : value)
        if (auto err = AddUpstreamHeader(headers, name, item.get_ref<const std::string&>())) return err;
    } else {
      return base::Errorf("header {} value must be string or string array", base::Quote(name));
    }
  }
  return headers;
}

// Blank text gives an empty optional, meaning no headers were configured, which differs from an
// error. Text with separators only, such as ";", gives a map that is present but has no entries.
base::Result<std::optional<HeaderMap>> ParseUpstreamHeaders(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return std::optional<HeaderMap>();
  if (text.front() == '{') {
    BASE_TRY(HeaderMap h, ParseUpstreamHeadersJSON(text));
    return std::optional<HeaderMap>(std::move(h));
  }
  std::string s(text);
  // Turns a backslash followed by n into a real line break, so a one-line environment value can
  // carry several items.
  for (size_t at = 0; (at = s.find("\\n", at)) != std::string::npos;) s.replace(at, 2, "\n");
  HeaderMap headers;
  int position = 0;
  std::string_view rest = s;
  while (!rest.empty()) {
    // A semicolon splits even inside a value: "Cookie: a=1; b=2" becomes the headers Cookie and b.
    // A value that contains one needs the JSON form.
    size_t cut = rest.find_first_of("\n;");
    std::string_view item = base::TrimSpace(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (item.empty()) continue;
    // Counts from 1 and skips blank items, so in "; ;bad" the faulty item is reported as number 1.
    ++position;
    size_t sep = item.find(':');
    // The equals sign separates only when the item has no colon: "A: b=c" is header A with the
    // value "b=c".
    if (sep == std::string_view::npos) sep = item.find('=');
    // The item is named by its position only: a token written without a
    // separator must not reach the log through this error.
    if (sep == std::string_view::npos || sep == 0)
      return base::Errorf("header item {} must use Name: value or Name=value", position);
    if (auto err = AddUpstreamHeader(headers, item.substr(0, sep), item.substr(sep + 1))) return err;
  }
  return std::optional<HeaderMap>(std::move(headers));
}

base::Result<std::optional<HeaderMap>> EnvHeaders(std::string_view name) {
  return ParseUpstreamHeaders(Getenv(name));
}

Config FromEnv() {
  Config cfg;
  cfg.FlushInterval = kFlushInterval;
  cfg.ChangeLogFlushInterval = kChangeLogFlushInterval;
  cfg.ChangeLogBatchSize = kChangeLogBatchSize;

  auto headers = EnvHeaders(kUpstreamHeadersEnv);
  if (headers.ok()) {
    cfg.UpstreamHeaders = std::move(*headers);
  } else {
    // Stored instead of returned; UpstreamHeaders is not assigned in this case.
    cfg.upstreamHeadersErr = headers.error();
  }
  cfg.DeviceID = Getenv("ORVELDRIVE_DEVICE_ID");
  // Zero stands for an ID that is unset or does not parse, here and for the account.
  cfg.UserID = EnvInt64Or("ORVELDRIVE_USER_ID", 0);
  cfg.AccountID = EnvInt64Or("ORVELDRIVE_ACCOUNT_ID", 0);
  cfg.OrvelDriveBaseURL = Getenv("ORVELDRIVE_BASE_URL");
  cfg.OrvelCookie = Getenv("ORVEL_COOKIE");
  cfg.OrvelAPIToken = Getenv("ORVEL_API_TOKEN");
  cfg.S3MountRoot = Getenv("ORVELDRIVE_S3_MOUNT_ROOT");
  cfg.GitLocalRoot = Getenv("ORVELDRIVE_GIT_LOCAL_ROOT");
  cfg.GitRepoRoot = Getenv("GIT_PROJECT_ROOT");
  cfg.MIVEXMountPoint = Getenv("ORVELDRIVE_MIVEX_MOUNT_POINT");
  cfg.GitBindStatePath = Getenv("ORVELDRIVE_GIT_BIND_STATE_PATH");
  cfg.RawHTTPRead = EnvBoolOr("ORVELDRIVE_RAW_HTTP_READ", false);
  cfg.RuleRefreshInterval = EnvDurationOr("ORVELDRIVE_RULE_REFRESH_INTERVAL", kRuleRefreshInterval);
  cfg.StsRefreshInterval = EnvDurationOr("ORVELDRIVE_STS_REFRESH_INTERVAL", kStsRefreshInterval);
  cfg.PolicyRefreshInterval = EnvDurationOr("ORVELDRIVE_POLICY_REFRESH_INTERVAL", kPolicyRefreshInterval);
  cfg.DiscoveryRefreshInterval = EnvDurationOr("ORVELDRIVE_DISCOVERY_REFRESH_INTERVAL", kDiscoveryRefreshInterval);
  return cfg;
}

// Works on its own copy. The stored error has to go as well, or Validate would still fail over
// headers that are no longer used.
Config WithoutUpstreamHeaders(Config cfg) {
  cfg.UpstreamHeaders.reset();
  cfg.upstreamHeadersErr = {};
  return cfg;
}

// Reports only the first problem found. Intervals and sizes are not examined, as WithDefaults
// takes care of those.
base::Error Validate(const Config& cfg) {
  if (cfg.OrvelDriveBaseURL.empty()) return base::NewError("proxy: OrvelDriveBaseURL required (ORVELDRIVE_BASE_URL)");
  if (cfg.DeviceID.empty())
    return base::NewError("proxy: DeviceID required (ORVELDRIVE_DEVICE_ID): 设备 ID 需由宿主注入");
  if (cfg.upstreamHeadersErr) return base::Errorf("proxy: invalid {}: {}", kUpstreamHeadersEnv, cfg.upstreamHeadersErr);
  return {};
}

// LargeFilePutThresholdBytes has no default here and passes through as it is.
Config WithDefaults(Config cfg) {
  DefaultIfNotPositive(cfg.FlushInterval, kFlushInterval);
  DefaultIfNotPositive(cfg.ChangeLogFlushInterval, kChangeLogFlushInterval);
  DefaultIfNotPositive(cfg.ChangeLogBatchSize, kChangeLogBatchSize);
  DefaultIfNotPositive(cfg.RuleRefreshInterval, kRuleRefreshInterval);
  DefaultIfNotPositive(cfg.StsRefreshInterval, kStsRefreshInterval);
  DefaultIfNotPositive(cfg.PolicyRefreshInterval, kPolicyRefreshInterval);
  DefaultIfNotPositive(cfg.DiscoveryRefreshInterval, kDiscoveryRefreshInterval);
  DefaultIfNotPositive(cfg.LogMaxTotalMB, kLogMaxTotalMB);
  DefaultIfNotPositive(cfg.GitInitConcurrency, kGitInitConcurrency);
  return cfg;
}

// Changes cfg in place; a null server leaves it untouched.
void ApplyServerConfig(Config& cfg, const apiclient::ProxyConfig* server) {
  if (!server) return;
  const apiclient::ProxyConfig& s = *server;
  // Zero or less counts as not sent, so the current value stays and nothing is logged.
  auto take_positive = [](auto& field, auto value) {
    if (value > decltype(value){}) field = value;
  };
  take_positive(cfg.FlushInterval, s.FlushInterval);
  // The outer test lets an unsent value pass silently; the inner one warns about a sent value out
  // of range. With 100ms in force, 5ms is refused and 100ms stays, while exactly 10ms or 5s is
  // accepted.
  if (s.ChangeLogFlushInterval > base::Duration::zero()) {
    if (s.ChangeLogFlushInterval >= kMinChangeLogFlush && s.ChangeLogFlushInterval <= kMaxChangeLogFlush) {
      cfg.ChangeLogFlushInterval = s.ChangeLogFlushInterval;
    } else {
      logs::Warnf("[proxy] reject change_log_flush_interval: value={} retained={} valid_range=[{},{}]",
                  base::FormatDuration(s.ChangeLogFlushInterval), base::FormatDuration(cfg.ChangeLogFlushInterval),
                  base::FormatDuration(kMinChangeLogFlush), base::FormatDuration(kMaxChangeLogFlush));
    }
  }
  if (s.ChangeLogBatchSize > 0) {
    // Being above zero already satisfies the minimum of 1, so only the upper bound is tested: 1000
    // is taken, 1001 is refused.
    if (s.ChangeLogBatchSize <= kMaxBatchSize) {
      cfg.ChangeLogBatchSize = s.ChangeLogBatchSize;
    } else {
      logs::Warnf("[proxy] reject change_log_batch_size: value={} retained={} valid_range=[{},{}]",
                  s.ChangeLogBatchSize, cfg.ChangeLogBatchSize, kMinBatchSize, kMaxBatchSize);
    }
  }
  take_positive(cfg.RuleRefreshInterval, s.RuleRefreshInterval);
  take_positive(cfg.StsRefreshInterval, s.StsRefreshInterval);
  take_positive(cfg.PolicyRefreshInterval, s.PolicyRefreshInterval);
  take_positive(cfg.DiscoveryRefreshInterval, s.DiscoveryRefreshInterval);
  // Copied unconditionally, since a plain bool cannot say "not sent": a server value of false
  // overrides true from the environment.
  cfg.RawHTTPRead = s.RawHTTPRead;
  take_positive(cfg.LargeFilePutThresholdBytes, s.LargeFilePutThresholdBytes);
  take_positive(cfg.GitInitConcurrency, s.GitInitConcurrency);
  if (s.LogMaxTotalMB > 0) {
    if (s.LogMaxTotalMB < kMinLogMaxTotalMB || s.LogMaxTotalMB > kMaxLogMaxTotalMB) {
      logs::Warnf("[proxy] reject log_max_total_mb: value={} retained={} valid_range=[{},{}]", s.LogMaxTotalMB,
                  cfg.LogMaxTotalMB, kMinLogMaxTotalMB, kMaxLogMaxTotalMB);
    } else if (cfg.UpdateLogMaxTotal) {
      // The callback takes bytes, so 50 becomes 52428800. The field changes only after the
      // callback succeeds and so keeps the last limit that was applied; without a callback the
      // server's value is ignored.
      if (auto err = cfg.UpdateLogMaxTotal(int64_t{s.LogMaxTotalMB} * 1'048'576)) {
        logs::Warnf("[proxy] apply log_max_total_mb failed: value={} retained={} err={}", s.LogMaxTotalMB,
                    cfg.LogMaxTotalMB, err);
      } else {
        cfg.LogMaxTotalMB = s.LogMaxTotalMB;
      }
    }
  }
}

// Ignores case and surrounding blanks, so " Single-Chat" gives kScopeChat. Unknown or empty text
// gives kScopeNone and no error.
accesspolicy::Scope ParseScope(std::string_view text) {
  std::string t = Lower(base::TrimSpace(text));
  if (t == "chat" || t == "single-chat" || t == "single_chat") return accesspolicy::kScopeChat;
  if (t == "project") return accesspolicy::kScopeProject;
  if (t == "external" || t == "external-channel" || t == "external_channel") return accesspolicy::kScopeExternal;
  return accesspolicy::kScopeNone;
}

accesspolicy::Policy LoadAccessPolicyFromEnv(bool cloud) {
  accesspolicy::Policy p = cloud ? accesspolicy::ForCloud() : accesspolicy::ForLocal();
  p.Scope = ParseScope(Getenv("ORVELDRIVE_ACCESS_SCOPE"));
  // This list and the next two replace whatever the preset holds, even with an empty list when the
  // variable is unset.
  p.WritableRoots = CsvEnv("ORVELDRIVE_WRITABLE_ROOTS");
  p.ReadonlyRoots = CsvEnv("ORVELDRIVE_READONLY_ROOTS");
  p.AllowRoots = CsvEnv("ORVELDRIVE_ALLOW_ROOTS");
  // Hidden roots are appended instead, so the environment can add to the preset's entries but not
  // remove them.
  for (auto& root : CsvEnv("ORVELDRIVE_HIDDEN_ROOTS")) p.HiddenRoots.push_back(std::move(root));
  return p;
}

}  // namespace orveldrive::proxy
