// The records of the JSON-RPC methods the gateway and the daemon exchange:
// for each method its parameters and result with their JSON member names,
// the data of method-specific errors, the time-out rules of the MCP and
// package methods, the validation of a tunnel intent and the decoding of its
// channel parameters, and value rules the handlers share.
//
// JSON form of every record:
// - members are written in field order; a member marked "omitted when
//   empty" is left out when its value is the empty text, 0, false, an absent
//   optional, an empty list or map, an empty raw value or empty bytes;
// - std::optional fields are nullable: absent and null both mean "not
//   given", which differs from a given 0, false or empty text;
// - RawJSON is kept as the JSON text received or produced (an empty one that
//   is not omitted is written as null); Bytes travel as standard base64;
// - times are RFC 3339 texts (fractional seconds allowed);
// - reading is lenient (see DecodeParams).
//
// Stateless; everything here is safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sentinel.h"
#include "orvel-daemon/internal/errcode/errcode.h"

namespace orveldaemon::daemonprotocol {

inline const base::Error ErrTunnelUnsupported =
    base::KeepSentinel(errcode::New("TUNNEL_UNSUPPORTED", "daemonprotocol: tunnel version or channel type is unsupported"));
inline const base::Error ErrTunnelExpired = base::KeepSentinel(errcode::New("TUNNEL_EXPIRED", "daemonprotocol: tunnel intent is expired"));
inline const base::Error ErrTunnelUnauthorized =
    base::KeepSentinel(errcode::New("TUNNEL_UNAUTHORIZED", "daemonprotocol: tunnel identity or binding is unauthorized"));
inline const base::Error ErrTunnelCapacityExceeded =
    base::KeepSentinel(errcode::New("TUNNEL_CAPACITY_EXCEEDED", "daemonprotocol: tunnel capacity is exceeded"));
inline const base::Error ErrTunnelChannelUnavailable =
    base::KeepSentinel(errcode::New("TUNNEL_CHANNEL_UNAVAILABLE", "daemonprotocol: tunnel channel is unavailable"));
inline const base::Error ErrTunnelConnectFailed =
    base::KeepSentinel(errcode::New("TUNNEL_CONNECT_FAILED", "daemonprotocol: reverse tunnel connection failed"));
inline const base::Error ErrTunnelInvalidParams = base::NewSentinel("daemonprotocol: tunnel parameters are invalid");

// A request whose "params" member is missing or null.
inline const base::Error ErrParamsRequired = base::NewSentinel("params are required");

inline constexpr std::string_view ProductIDStr = "1289";
inline constexpr std::string_view AppIDStr = "1008033";

// JSON-RPC error codes of the method-specific errors.
inline constexpr int64_t kInstallPackageErrorCode = -32050;
inline constexpr int64_t kTunnelErrorCode = -32041;
inline constexpr int64_t kDaemonMCPErrorCode = -32040;

// Method names.
inline constexpr std::string_view kMethodReadFile = "fs/readfile";
inline constexpr std::string_view kMethodWriteFile = "fs/writefile";
inline constexpr std::string_view kMethodEditFile = "fs/editfile";
inline constexpr std::string_view kMethodUploadFile = "fs/uploadfile";
inline constexpr std::string_view kMethodInstallPackage = "package/install";
inline constexpr std::string_view kMethodShellExec = "shell/exec";
inline constexpr std::string_view kMethodDriveGetVolumeSyncStatus = "drive/getvolumesyncstatus";
inline constexpr std::string_view kMethodDriveSetVolumeSync = "drive/setvolumesync";
inline constexpr std::string_view kMethodTunnelOpen = "tunnel/open";
inline constexpr std::string_view kMethodMCPOpen = "mcp/open";
inline constexpr std::string_view kMethodMCPFrame = "mcp/frame";
inline constexpr std::string_view kMethodMCPClose = "mcp/close";
inline constexpr std::string_view kMethodMCPEnsure = "mcp/ensure";
inline constexpr std::string_view kMethodMCPCallTool = "mcp/call_tool";
inline constexpr std::string_view kMethodMCPCancelCall = "mcp/cancel_call";
inline constexpr std::string_view kMethodMCPListTools = "mcp/list_tools";

// A JSON value kept as text; empty means "not given".
struct RawJSON {
  std::string text;
  RawJSON() = default;
  RawJSON(std::string t) : text(std::move(t)) {}  // NOLINT: implicit on purpose
  RawJSON(const char* t) : text(t) {}             // NOLINT
  bool empty() const { return text.empty(); }
  bool operator==(const RawJSON&) const = default;
};

// Binary data, standard base64 with "=" fill on the wire.
struct Bytes {
  std::string data;
  Bytes() = default;
  Bytes(std::string d) : data(std::move(d)) {}  // NOLINT
  Bytes(const char* d) : data(d) {}             // NOLINT
  bool empty() const { return data.empty(); }
  bool operator==(const Bytes&) const = default;
};

// (duration, valid): 0 or absent takes the default; else 1..max seconds.
// Negative values are invalid.
std::pair<base::Duration, bool> TimeoutSeconds(std::optional<int64_t> seconds, int64_t default_s, int64_t max_s);

// --- File operations --------------------------------------------------------

struct ReadFileParams {
  std::string file_path;
  std::optional<int32_t> offset;  // omitted when absent
  std::optional<int32_t> limit;   // omitted when absent
  std::string target_device_id;
};

struct ReadFileResult {
  std::string content;
  int32_t start_line = 0;
  int32_t end_line = 0;
  int32_t total_lines = 0;
  int32_t err_code = 0;
  std::string err_msg;
};

struct WriteFileParams {
  std::string file_path;
  std::optional<std::string> content;  // never omitted: null when absent
  std::string target_device_id;
};

inline constexpr std::string_view kEditModeReplaceOne = "replace_one";
inline constexpr std::string_view kEditModeReplaceAll = "replace_all";
inline constexpr std::string_view kEditModeAppend = "append";
inline constexpr std::string_view kEditModeAppendNewline = "append_newline";

struct EditFileParams {
  std::string file_path;
  std::string mode;
  std::optional<std::string> old_string;      // omitted when absent
  std::optional<std::string> new_string;      // omitted when absent
  std::optional<std::string> append_content;  // omitted when absent
  std::string target_device_id;
};

// The result of "fs/writefile" and "fs/editfile".
struct FileMutationResult {
  int32_t err_code = 0;
  std::string err_msg;
};

struct UploadFileParams {
  std::string file_path;
  std::string name;  // omitted when empty
  std::string agent_id;
  std::string session_id;  // omitted when empty
  std::string account_id;  // omitted when empty
  std::string target_device_id;
};

struct UploadFileResult {
  std::string file_url;
  std::string file_id;
  int32_t err_code = 0;
  std::string err_msg;
};

// --- Packages and shell -----------------------------------------------------

struct InstallPackageParams {
  std::string package_url;
  std::string target_dir;
  std::optional<int32_t> timeout_seconds;  // omitted when absent
  // 300 s by default, else 1..1800 s.
  std::pair<base::Duration, bool> Timeout() const;
};

struct InstallPackageResult {
  std::string installed_path;
};

// Data of the -32050 error of "package/install".
struct InstallPackageErrorData {
  std::string reason;
};

inline constexpr std::string_view kShellFilesystemWorkspaceWrite = "workspace-write";
inline constexpr std::string_view kShellFilesystemFullAccess = "full-access";
inline constexpr std::string_view kShellFilesystemCustom = "custom";

struct FilesystemPolicy {
  std::string mode;                         // omitted when empty
  std::vector<std::string> denied_roots;    // omitted when empty
  std::vector<std::string> readable_roots;  // omitted when empty
  std::vector<std::string> writable_roots;  // omitted when empty
};

struct ShellExecParams {
  std::string command;
  std::string cwd;
  std::optional<int32_t> timeout;                      // seconds; omitted when absent
  std::optional<std::string> stdin_text;               // "stdin"; omitted when absent
  std::optional<FilesystemPolicy> filesystem_policy;   // omitted when absent
  std::map<std::string, std::string> env;              // omitted when empty
  std::optional<bool> full_access;                     // omitted when absent
  std::string target_device_id;
};

struct ShellExecResult {
  std::string exit_code;  // the exit status in decimal
  std::string stdout_text;
  std::string stderr_text;
  std::string system_error;    // never omitted
  std::string system_warning;  // omitted when empty
};

// --- Drive bridge -----------------------------------------------------------

struct RequestMeta {
  std::string orvel_env;  // omitted when empty
};

struct DriveVolumeSyncStatusParams {
  std::string volume_id;
  std::string target_device_id;
  std::optional<RequestMeta> meta;  // "_meta"; omitted when absent
};

struct DriveVolumeSyncStatusError {
  std::string code;
  std::string message;
  bool retriable = false;
  std::optional<int32_t> remote_code;           // omitted when absent
  std::optional<int32_t> remote_business_code;  // omitted when absent
  std::string remote_log_id;                    // omitted when empty
  std::string remote_message;                   // omitted when empty
  std::string failure_stage;                    // omitted when empty
};

// Every member but "ok" is omitted when empty.
struct DriveVolumeSyncStatusResult {
  bool ok = false;
  std::string volume_id;
  std::string local_path;
  std::optional<bool> enabled;
  std::string status;
  std::string root_status;
  std::string error_code;
  std::string error_message;
  std::optional<DriveVolumeSyncStatusError> error;
};

struct DriveSetVolumeSyncParams {
  std::string volume_id;
  std::optional<bool> enabled;                  // never omitted: null when absent
  std::optional<int64_t> initial_sync_priority; // omitted when absent
  std::string target_device_id;
  std::optional<RequestMeta> meta;  // "_meta"; omitted when absent
};

struct DriveSetVolumeSyncResult {
  bool ok = false;
  std::string volume_id;                            // omitted when empty
  std::optional<bool> enabled;                      // omitted when absent
  std::optional<DriveVolumeSyncStatusError> error;  // omitted when absent
};

// --- MCP --------------------------------------------------------------------

struct MCPPluginRuntime {
  std::string plugin_root, plugin_data, server_name;
};

struct MCPOpenParams {
  std::string target_device_id;
  std::string stream_id;
  MCPPluginRuntime plugin;
  std::string session_id;  // omitted when empty
  int32_t startup_timeout_seconds = 0;
  std::string filesystem_mode;  // omitted when empty
  int32_t idle_timeout_seconds = 0;  // omitted when 0
  // 60 s by default, else 1..60 s.
  std::pair<base::Duration, bool> StartupTimeout() const;
  // 1800 s by default, else 1..1800 s.
  std::pair<base::Duration, bool> IdleTimeout() const;
};

struct MCPOpenResult {
  std::string stream_id;
  bool reused = false;  // omitted when false
};

struct MCPFrameParams {
  std::string target_device_id;
  std::string stream_id;
  uint64_t seq = 0;
  Bytes message;
};

struct MCPFrameResult {};  // {}
struct MCPCloseResult {};  // {}

struct MCPCloseParams {
  std::string target_device_id;
  std::string stream_id;
};

// The daemon's "mcp/frame" notification.
struct MCPServerEventParams {
  std::string stream_id;
  uint64_t seq = 0;
  std::string kind;
  Bytes message;         // omitted when empty
  std::string err_code;  // omitted when empty
  std::string err_msg;   // omitted when empty
  bool terminal = false; // omitted when false
};

struct MCPEnsureEntry {
  MCPPluginRuntime plugin;
  std::string filesystem_mode;  // omitted when empty
  int32_t count = 0;
};

struct MCPEnsureParams {
  std::string target_device_id;
  int32_t startup_timeout_seconds = 0;
  std::vector<MCPEnsureEntry> entries;
  // 10 s by default, else 1..60 s.
  std::pair<base::Duration, bool> StartupTimeout() const;
};

struct MCPEnsuredInstance {
  std::string instance_id;
  bool created = false;
};

struct MCPEntryError {
  std::string code;
  std::string message;
};

struct MCPEnsureEntryResult {
  int32_t index = 0;
  int32_t requested_count = 0;
  int32_t effective_count = 0;
  RawJSON profile;  // omitted when empty
  std::vector<MCPEnsuredInstance> instances;
  std::vector<MCPEntryError> errors;  // omitted when empty
};

struct MCPEnsureResult {
  std::vector<MCPEnsureEntryResult> entries;
};

inline constexpr std::string_view kBusyPolicyWait = "wait";
inline constexpr std::string_view kBusyPolicyFail = "fail";

struct MCPCallToolParams {
  std::string target_device_id;
  std::string instance_id;                 // omitted when empty
  std::optional<MCPPluginRuntime> plugin;  // omitted when absent
  std::string filesystem_mode;             // omitted when empty
  std::string busy_policy;                 // omitted when empty; "", "wait" or "fail"
  int32_t timeout_seconds = 0;
  std::string name;
  RawJSON arguments;
  RawJSON meta;             // "_meta"; omitted when empty
  RawJSON input_responses;  // omitted when empty
  RawJSON request_state;    // omitted when empty
  // 30 s by default, else 1..1200 s.
  std::pair<base::Duration, bool> Timeout() const;
};

struct RPCError {
  int64_t code = 0;
  std::string message;
  RawJSON data;  // omitted when empty
};

struct MCPCallToolResult {
  std::string instance_id;
  bool created = false;
  RawJSON result;                    // omitted when empty
  std::optional<RPCError> mcp_error; // omitted when absent
};

struct MCPCancelCallParams {
  std::string target_device_id;
  std::string request_id;
  std::string reason;  // omitted when empty
};

struct MCPCancelCallResult {
  bool accepted = false;
};

struct MCPListToolsParams {
  std::string target_device_id;
  std::string instance_id;                 // omitted when empty
  std::optional<MCPPluginRuntime> plugin;  // omitted when absent
  std::string filesystem_mode;             // omitted when empty
  int32_t startup_timeout_seconds = 0;
  // 10 s by default, else 1..60 s.
  std::pair<base::Duration, bool> StartupTimeout() const;
};

struct MCPListToolsResult {
  std::string instance_id;
  bool created = false;
  RawJSON tools;
};

// Data of the -32040 errors of the "mcp/" methods.
struct DaemonMCPErrorData {
  std::string code;
};

// --- Tunnels ----------------------------------------------------------------

struct TunnelSocketTCPParams {
  int64_t port = 0;
};
struct TunnelSocketUnixParams {
  std::string path;
};
struct TunnelMCPStdioParams {
  MCPPluginRuntime plugin;
  int32_t startup_timeout_seconds = 0;
  int32_t idle_timeout_seconds = 0;  // omitted when 0
  // 60 s by default, else 1..60 s.
  std::pair<base::Duration, bool> StartupTimeout() const;
  // 1800 s by default, else 1..1800 s.
  std::pair<base::Duration, bool> IdleTimeout() const;
};
using TunnelChannelParams = std::variant<TunnelSocketTCPParams, TunnelSocketUnixParams, TunnelMCPStdioParams>;

struct TunnelChannel {
  std::string type;
  RawJSON parameters;
  // The typed parameters of a known channel type, checked against their
  // bounds; errors wrap ErrTunnelInvalidParams or ErrTunnelUnsupported.
  base::Result<TunnelChannelParams> Decode() const;
  // SHA-256 of {"parameters": ..., "type": ...} written compactly with the
  // members of every object sorted by name, numbers as written and <, >, &
  // escaped; so two spellings of one channel have one digest.
  base::Result<base::Sha256Digest> Digest() const;
};

struct TunnelOpenParams {
  int64_t version = 0;
  std::string tunnel_id;
  int64_t target_user_id = 0;
  std::string log_id;  // omitted when empty
  std::optional<base::Time> expires_at;  // absent: the zero time
  TunnelChannel channel;
  // The checks made before anything is opened; the first failure wins.
  base::Error Validate(base::Time now) const;
};

struct TunnelOpenResult {
  std::string state;
};

// Data of the -32041 error of "tunnel/open".
struct TunnelErrorData {
  std::string code;
};

bool ValidDriveVolumeID(std::string_view id);
std::string NormalizeTunnelLogID(std::string_view id);

// --- JSON form --------------------------------------------------------------

// Encode: the record's JSON object; fails only for a raw member that does not
// hold valid JSON. Decode: lenient reading of one JSON object into out
// (unknown members ignored; a member name matches a field exactly or, failing
// that, ignoring letter case; null leaves a field unset; a wrong JSON type,
// an out-of-range number or bad base64 fails).
#define ORVEL_DAEMONPROTOCOL_RECORD(T)                              \
  base::Result<base::ordered_json> Encode(const T& v);              \
  base::Error Decode(const base::ordered_json& j, T& out);

ORVEL_DAEMONPROTOCOL_RECORD(ReadFileParams)
ORVEL_DAEMONPROTOCOL_RECORD(ReadFileResult)
ORVEL_DAEMONPROTOCOL_RECORD(WriteFileParams)
ORVEL_DAEMONPROTOCOL_RECORD(EditFileParams)
ORVEL_DAEMONPROTOCOL_RECORD(FileMutationResult)
ORVEL_DAEMONPROTOCOL_RECORD(UploadFileParams)
ORVEL_DAEMONPROTOCOL_RECORD(UploadFileResult)
ORVEL_DAEMONPROTOCOL_RECORD(InstallPackageParams)
ORVEL_DAEMONPROTOCOL_RECORD(InstallPackageResult)
ORVEL_DAEMONPROTOCOL_RECORD(InstallPackageErrorData)
ORVEL_DAEMONPROTOCOL_RECORD(FilesystemPolicy)
ORVEL_DAEMONPROTOCOL_RECORD(ShellExecParams)
ORVEL_DAEMONPROTOCOL_RECORD(ShellExecResult)
ORVEL_DAEMONPROTOCOL_RECORD(RequestMeta)
ORVEL_DAEMONPROTOCOL_RECORD(DriveVolumeSyncStatusParams)
ORVEL_DAEMONPROTOCOL_RECORD(DriveVolumeSyncStatusError)
ORVEL_DAEMONPROTOCOL_RECORD(DriveVolumeSyncStatusResult)
ORVEL_DAEMONPROTOCOL_RECORD(DriveSetVolumeSyncParams)
ORVEL_DAEMONPROTOCOL_RECORD(DriveSetVolumeSyncResult)
ORVEL_DAEMONPROTOCOL_RECORD(MCPPluginRuntime)
ORVEL_DAEMONPROTOCOL_RECORD(MCPOpenParams)
ORVEL_DAEMONPROTOCOL_RECORD(MCPOpenResult)
ORVEL_DAEMONPROTOCOL_RECORD(MCPFrameParams)
ORVEL_DAEMONPROTOCOL_RECORD(MCPFrameResult)
ORVEL_DAEMONPROTOCOL_RECORD(MCPCloseParams)
ORVEL_DAEMONPROTOCOL_RECORD(MCPCloseResult)
ORVEL_DAEMONPROTOCOL_RECORD(MCPServerEventParams)
ORVEL_DAEMONPROTOCOL_RECORD(MCPEnsureEntry)
ORVEL_DAEMONPROTOCOL_RECORD(MCPEnsureParams)
ORVEL_DAEMONPROTOCOL_RECORD(MCPEnsuredInstance)
ORVEL_DAEMONPROTOCOL_RECORD(MCPEntryError)
ORVEL_DAEMONPROTOCOL_RECORD(MCPEnsureEntryResult)
ORVEL_DAEMONPROTOCOL_RECORD(MCPEnsureResult)
ORVEL_DAEMONPROTOCOL_RECORD(MCPCallToolParams)
ORVEL_DAEMONPROTOCOL_RECORD(RPCError)
ORVEL_DAEMONPROTOCOL_RECORD(MCPCallToolResult)
ORVEL_DAEMONPROTOCOL_RECORD(MCPCancelCallParams)
ORVEL_DAEMONPROTOCOL_RECORD(MCPCancelCallResult)
ORVEL_DAEMONPROTOCOL_RECORD(MCPListToolsParams)
ORVEL_DAEMONPROTOCOL_RECORD(MCPListToolsResult)
ORVEL_DAEMONPROTOCOL_RECORD(DaemonMCPErrorData)
ORVEL_DAEMONPROTOCOL_RECORD(TunnelSocketTCPParams)
ORVEL_DAEMONPROTOCOL_RECORD(TunnelSocketUnixParams)
ORVEL_DAEMONPROTOCOL_RECORD(TunnelMCPStdioParams)
ORVEL_DAEMONPROTOCOL_RECORD(TunnelChannel)
ORVEL_DAEMONPROTOCOL_RECORD(TunnelOpenParams)
ORVEL_DAEMONPROTOCOL_RECORD(TunnelOpenResult)
ORVEL_DAEMONPROTOCOL_RECORD(TunnelErrorData)

#undef ORVEL_DAEMONPROTOCOL_RECORD

// How every handler reads its params from the whole request message: a
// missing or null "params" member fails with ErrParamsRequired; otherwise
// the value is read into the record by Decode.
template <class T>
base::Result<T> DecodeParams(const base::ordered_json& message) {
  if (!message.is_object()) return ErrParamsRequired;
  auto it = message.find("params");
  if (it == message.end() || it->is_null()) return ErrParamsRequired;
  T out;
  if (base::Error err = Decode(*it, out)) return err;
  return out;
}

}  // namespace orveldaemon::daemonprotocol
