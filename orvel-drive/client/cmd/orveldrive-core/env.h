// The environment of orveldrive-core: every variable the process frame
// reads, parsed and bounded, and the paths derived from them. Values are
// read when start-up needs them; an invalid value is logged as a warning
// and its default is used, so no variable stops the process by itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace orveldrive::corecmd {

inline constexpr std::string_view kEnvUserID = "USER_ID";
inline constexpr std::string_view kEnvAccountID = "ACCOUNT_ID";
inline constexpr std::string_view kEnvDeviceID = "DEVICE_ID";
inline constexpr std::string_view kEnvCWD = "CWD";
inline constexpr std::string_view kEnvDefaultWorkspace = "DEFAULT_WORKSPACE";
inline constexpr std::string_view kEnvMode = "ORVEL_DRIVE_MODE";
inline constexpr std::string_view kEnvPort = "ORVEL_DRIVE_PORT";
inline constexpr std::string_view kEnvCookie = "ORVEL_COOKIE";
inline constexpr std::string_view kEnvBackendBaseURL = "ORVEL_DRIVE_QUON_BASE_URL";
inline constexpr std::string_view kEnvReadPoolSize = "ORVEL_DRIVE_SQLITE_READ_POOL_SIZE";
inline constexpr std::string_view kEnvHistoryMaxPerVolume = "ORVEL_DRIVE_SYNC_HISTORY_RETENTION_MAX_PER_VOLUME";
inline constexpr std::string_view kEnvHistoryMaxAge = "ORVEL_DRIVE_SYNC_HISTORY_RETENTION_MAX_AGE";
inline constexpr std::string_view kEnvAuditInterval = "ORVEL_DRIVE_AUDIT_INTERVAL";
inline constexpr std::string_view kEnvAuditCooldown = "ORVEL_DRIVE_AUDIT_COOLDOWN";
inline constexpr std::string_view kEnvVolumeRefreshInterval = "ORVEL_DRIVE_VOLUME_REFRESH_INTERVAL";
inline constexpr std::string_view kEnvSubscriptionPollInterval = "ORVEL_DRIVE_SUBSCRIPTION_POLL_INTERVAL";
inline constexpr std::string_view kEnvFakeUpload = "ORVEL_DRIVE_FAKE_UPLOAD";

inline constexpr std::string_view kModeCoreOnly = "core-only";
inline constexpr std::string_view kModeFull = "full";
// The backend used when ORVEL_DRIVE_QUON_BASE_URL is empty.
inline constexpr std::string_view kDefaultBackendBaseURL = "https://www.orvel.com";

inline constexpr int kDefaultReadPoolSize = 1;
inline constexpr int64_t kDefaultHistoryMaxPerVolume = 10000;
inline constexpr base::Duration kDefaultHistoryMaxAge = std::chrono::hours(24);

// The variable's value; "" when unset.
std::string Getenv(std::string_view name);

// Decimal 64-bit integer with an optional sign, untrimmed; 0 when unset,
// empty or invalid (warned).
int64_t ReadInt64Env(std::string_view name);
// Duration text ("1m30s"), untrimmed; 0 (not set) when unset, empty,
// invalid or negative (the last two warned).
base::Duration ReadDurationEnv(std::string_view name);
// Trimmed, lower-cased: "1", "on", "yes" or "true".
bool EnvTruthy(std::string_view name);
// ORVEL_DRIVE_PORT, 0..65535; 0 (a system-assigned port) otherwise.
int ReadPortEnv();
// ORVEL_DRIVE_SQLITE_READ_POOL_SIZE, trimmed, 0..4; 1 otherwise.
int ReadSQLiteReadPoolSizeEnv();
struct HistoryRetentionEnv {
  int64_t MaxPerVolume = kDefaultHistoryMaxPerVolume;
  base::Duration MaxAge = kDefaultHistoryMaxAge;
};
HistoryRetentionEnv ReadHistoryRetentionEnv();
// "core-only" exactly selects core-only; anything else is full.
std::string RunMode();

// <abs DEFAULT_WORKSPACE>/Drive, or $HOME/Orvel/Drive without it.
base::Result<std::string> SyncRootPath();
// CWD, or the sync root without it.
std::string AccountStoreBaseDir(const std::string& sync_root);
// <base>/orvel-drive/accounts/<user>_<account>/core.db, after creating
// its directory (a failure is a warning: the open then fails).
std::string DBPath(const std::string& base, int64_t user_id, int64_t account_id);
// <base>/orvel-drive/last_sync_account.json.
std::string AccountSwitchStatePath(const std::string& base);
// Trimmed ORVEL_DRIVE_QUON_BASE_URL or the built-in default.
std::string BackendBaseURL();
// Wall-clock Unix epoch milliseconds.
int64_t NowMs();

}  // namespace orveldrive::corecmd
