// Settings of the backend proxy.
//
// Three layers, applied in this order: the process environment (FromEnv),
// the caller's overrides, and the server-driven proxy configuration
// (ApplyServerConfig, within fixed bounds). WithDefaults fills what is
// still 0 or less, and Validate refuses a configuration that cannot work.
// Invalid environment values never fail: they fall back to the default,
// except the upstream headers, whose parse error Validate reports.
//
// A Config is a plain value; the functions here are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "base/http_header.h"
#include "orvel-drive/client/proxy/accesspolicy/accesspolicy.h"
#include "orvel-drive/client/proxy/apiclient/types.h"

namespace orveldrive::proxy {

inline constexpr std::string_view kUpstreamHeadersEnv = "ORVELDRIVE_UPSTREAM_HEADERS";

struct Config {
  std::string DeviceID;
  int64_t UserID = 0;
  int64_t AccountID = 0;
  std::string OrvelDriveBaseURL;
  std::string OrvelCookie;    // secret-bearing: never logged
  std::string OrvelAPIToken;  // secret-bearing: never logged
  std::optional<base::HeaderMap> UpstreamHeaders;
  std::string S3MountRoot;
  std::string GitLocalRoot;
  std::string GitRepoRoot;
  std::string MIVEXMountPoint;
  std::string GitBindStatePath;
  bool RawHTTPRead = false;
  std::function<base::Duration()> DesktopHeadTimeout;
  base::Duration FlushInterval{};
  base::Duration ChangeLogFlushInterval{};
  int ChangeLogBatchSize = 0;
  base::Duration RuleRefreshInterval{};
  base::Duration StsRefreshInterval{};
  base::Duration PolicyRefreshInterval{};
  base::Duration DiscoveryRefreshInterval{};
  int64_t LargeFilePutThresholdBytes = 0;
  int LogMaxTotalMB = 0;
  // Applies a new total log cap in bytes; null when the embedder has none.
  std::function<base::Error(int64_t bytes)> UpdateLogMaxTotal;
  int GitInitConcurrency = 0;
  // The parse error of the upstream headers variable, kept for Validate.
  base::Error upstreamHeadersErr;
};

// Reads the environment over the built-in template (FlushInterval 5 s,
// ChangeLogFlushInterval 100 ms, ChangeLogBatchSize 100). Never fails.
Config FromEnv();
// A copy without the upstream headers and without their parse error.
Config WithoutUpstreamHeaders(Config cfg);
// The base URL, then the device id (emptiness only), then the header error.
base::Error Validate(const Config& cfg);
// A copy with every duration and count that is 0 or less at its default.
Config WithDefaults(Config cfg);
// Takes the server values within their bounds; values out of range are
// rejected with a warn line, field by field.
void ApplyServerConfig(Config& cfg, const apiclient::ProxyConfig* server);

// The access policy of the environment: the empty policy in the cloud, the
// desktop policy (local runtime, hidden root "shared") otherwise, with the
// scope and the root lists of the environment.
accesspolicy::Policy LoadAccessPolicyFromEnv(bool cloud);

// Environment readers. Each reads its variable once per call.
std::optional<int64_t> EnvInt64(std::string_view name);  // trimmed decimal
int64_t EnvInt64Or(std::string_view name, int64_t def);
bool EnvBoolOr(std::string_view name, bool def);  // not trimmed
base::Duration EnvDurationOr(std::string_view name, base::Duration def);  // not trimmed
// The comma list of the variable: items trimmed, empty items dropped.
std::vector<std::string> CsvEnv(std::string_view name);
// The headers of the trimmed variable; none for a blank one.
base::Result<std::optional<base::HeaderMap>> EnvHeaders(std::string_view name);

// "Name: value" or "Name=value" items separated by ";", newlines or a
// literal backslash-n, or a JSON object of strings and string arrays.
// Errors name an item by its position (and its header name when it has
// one), never by its value.
base::Result<std::optional<base::HeaderMap>> ParseUpstreamHeaders(std::string_view text);
base::Result<base::HeaderMap> ParseUpstreamHeadersJSON(std::string_view text);
// Validates one header and appends it under its canonical name.
base::Error AddUpstreamHeader(base::HeaderMap& headers, std::string_view name, std::string_view value);

accesspolicy::Scope ParseScope(std::string_view text);

}  // namespace orveldrive::proxy
