#include "orvel-daemon/internal/daemonprotocol/methods.h"

#include <map>

#include "base/json.h"
#include "base/text.h"
#include "orvel-daemon/internal/daemonprotocol/record_codec.h"
#include "orvel-daemon/internal/jsonx/jsonx.h"

namespace orveldaemon::daemonprotocol {

using codec::Omit;
constexpr Omit kOmit = Omit::kEmpty;

// --- Field lists, in wire order ----------------------------------------------

template <class V>
void Fields(V& v, ReadFileParams& r) {
  v("filePath", r.file_path);
  v("offset", r.offset, kOmit);
  v("limit", r.limit, kOmit);
  v("targetDeviceId", r.target_device_id);
}
template <class V>
void Fields(V& v, ReadFileResult& r) {
  v("content", r.content);
  v("startLine", r.start_line);
  v("endLine", r.end_line);
  v("totalLines", r.total_lines);
  v("errCode", r.err_code);
  v("errMsg", r.err_msg);
}
template <class V>
void Fields(V& v, WriteFileParams& r) {
  v("filePath", r.file_path);
  v("content", r.content);
  v("targetDeviceId", r.target_device_id);
}
template <class V>
void Fields(V& v, EditFileParams& r) {
  v("filePath", r.file_path);
  v("mode", r.mode);
  v("oldString", r.old_string, kOmit);
  v("newString", r.new_string, kOmit);
  v("appendContent", r.append_content, kOmit);
  v("targetDeviceId", r.target_device_id);
}
template <class V>
void Fields(V& v, FileMutationResult& r) {
  v("errCode", r.err_code);
  v("errMsg", r.err_msg);
}
template <class V>
void Fields(V& v, UploadFileParams& r) {
  v("filePath", r.file_path);
  v("name", r.name, kOmit);
  v("agentId", r.agent_id);
  v("sessionId", r.session_id, kOmit);
  v("accountId", r.account_id, kOmit);
  v("targetDeviceId", r.target_device_id);
}
template <class V>
void Fields(V& v, UploadFileResult& r) {
  v("fileUrl", r.file_url);
  v("fileId", r.file_id);
  v("errCode", r.err_code);
  v("errMsg", r.err_msg);
}
template <class V>
void Fields(V& v, InstallPackageParams& r) {
  v("packageUrl", r.package_url);
  v("targetDir", r.target_dir);
  v("timeoutSeconds", r.timeout_seconds, kOmit);
}
template <class V>
void Fields(V& v, InstallPackageResult& r) {
  v("installedPath", r.installed_path);
}
template <class V>
void Fields(V& v, InstallPackageErrorData& r) {
  v("reason", r.reason);
}
template <class V>
void Fields(V& v, FilesystemPolicy& r) {
  v("mode", r.mode, kOmit);
  v("deniedRoots", r.denied_roots, kOmit);
  v("readableRoots", r.readable_roots, kOmit);
  v("writableRoots", r.writable_roots, kOmit);
}
template <class V>
void Fields(V& v, ShellExecParams& r) {
  v("command", r.command);
  v("cwd", r.cwd);
  v("timeout", r.timeout, kOmit);
  v("stdin", r.stdin_text, kOmit);
  v("filesystemPolicy", r.filesystem_policy, kOmit);
  v("env", r.env, kOmit);
  v("fullAccess", r.full_access, kOmit);
  v("targetDeviceId", r.target_device_id);
}
template <class V>
void Fields(V& v, ShellExecResult& r) {
  v("exitCode", r.exit_code);
  v("stdout", r.stdout_text);
  v("stderr", r.stderr_text);
  v("systemError", r.system_error);
  v("systemWarning", r.system_warning, kOmit);
}
template <class V>
void Fields(V& v, RequestMeta& r) {
  v("orvelEnv", r.orvel_env, kOmit);
}
template <class V>
void Fields(V& v, DriveVolumeSyncStatusParams& r) {
  v("volumeId", r.volume_id);
  v("targetDeviceId", r.target_device_id);
  v("_meta", r.meta, kOmit);
}
template <class V>
void Fields(V& v, DriveVolumeSyncStatusError& r) {
  v("code", r.code);
  v("message", r.message);
  v("retriable", r.retriable);
  v("remoteCode", r.remote_code, kOmit);
  v("remoteBusinessCode", r.remote_business_code, kOmit);
  v("remoteLogId", r.remote_log_id, kOmit);
  v("remoteMessage", r.remote_message, kOmit);
  v("failureStage", r.failure_stage, kOmit);
}
template <class V>
void Fields(V& v, DriveVolumeSyncStatusResult& r) {
  v("ok", r.ok);
  v("volumeId", r.volume_id, kOmit);
  v("localPath", r.local_path, kOmit);
  v("enabled", r.enabled, kOmit);
  v("status", r.status, kOmit);
  v("rootStatus", r.root_status, kOmit);
  v("errorCode", r.error_code, kOmit);
  v("errorMessage", r.error_message, kOmit);
  v("error", r.error, kOmit);
}
template <class V>
void Fields(V& v, DriveSetVolumeSyncParams& r) {
  v("volumeId", r.volume_id);
  v("enabled", r.enabled);
  v("initialSyncPriority", r.initial_sync_priority, kOmit);
  v("targetDeviceId", r.target_device_id);
  v("_meta", r.meta, kOmit);
}
template <class V>
void Fields(V& v, DriveSetVolumeSyncResult& r) {
  v("ok", r.ok);
  v("volumeId", r.volume_id, kOmit);
  v("enabled", r.enabled, kOmit);
  v("error", r.error, kOmit);
}
template <class V>
void Fields(V& v, MCPPluginRuntime& r) {
  v("pluginRoot", r.plugin_root);
  v("pluginData", r.plugin_data);
  v("serverName", r.server_name);
}
template <class V>
void Fields(V& v, MCPOpenParams& r) {
  v("targetDeviceId", r.target_device_id);
  v("streamId", r.stream_id);
  v("plugin", r.plugin);
  v("sessionId", r.session_id, kOmit);
  v("startupTimeoutSeconds", r.startup_timeout_seconds);
  v("filesystemMode", r.filesystem_mode, kOmit);
  v("idleTimeoutSeconds", r.idle_timeout_seconds, kOmit);
}
template <class V>
void Fields(V& v, MCPOpenResult& r) {
  v("streamId", r.stream_id);
  v("reused", r.reused, kOmit);
}
template <class V>
void Fields(V& v, MCPFrameParams& r) {
  v("targetDeviceId", r.target_device_id);
  v("streamId", r.stream_id);
  v("seq", r.seq);
  v("message", r.message);
}
template <class V>
void Fields(V&, MCPFrameResult&) {}
template <class V>
void Fields(V&, MCPCloseResult&) {}
template <class V>
void Fields(V& v, MCPCloseParams& r) {
  v("targetDeviceId", r.target_device_id);
  v("streamId", r.stream_id);
}
template <class V>
void Fields(V& v, MCPServerEventParams& r) {
  v("streamId", r.stream_id);
  v("seq", r.seq);
  v("kind", r.kind);
  v("message", r.message, kOmit);
  v("errCode", r.err_code, kOmit);
  v("errMsg", r.err_msg, kOmit);
  v("terminal", r.terminal, kOmit);
}
template <class V>
void Fields(V& v, MCPEnsureEntry& r) {
  v("plugin", r.plugin);
  v("filesystemMode", r.filesystem_mode, kOmit);
  v("count", r.count);
}
template <class V>
void Fields(V& v, MCPEnsureParams& r) {
  v("targetDeviceId", r.target_device_id);
  v("startupTimeoutSeconds", r.startup_timeout_seconds);
  v("entries", r.entries);
}
template <class V>
void Fields(V& v, MCPEnsuredInstance& r) {
  v("instanceId", r.instance_id);
  v("created", r.created);
}
template <class V>
void Fields(V& v, MCPEntryError& r) {
  v("code", r.code);
  v("message", r.message);
}
template <class V>
void Fields(V& v, MCPEnsureEntryResult& r) {
  v("index", r.index);
  v("requestedCount", r.requested_count);
  v("effectiveCount", r.effective_count);
  v("profile", r.profile, kOmit);
  v("instances", r.instances);
  v("errors", r.errors, kOmit);
}
template <class V>
void Fields(V& v, MCPEnsureResult& r) {
  v("entries", r.entries);
}
template <class V>
void Fields(V& v, MCPCallToolParams& r) {
  v("targetDeviceId", r.target_device_id);
  v("instanceId", r.instance_id, kOmit);
  v("plugin", r.plugin, kOmit);
  v("filesystemMode", r.filesystem_mode, kOmit);
  v("busyPolicy", r.busy_policy, kOmit);
  v("timeoutSeconds", r.timeout_seconds);
  v("name", r.name);
  v("arguments", r.arguments);
  v("_meta", r.meta, kOmit);
  v("inputResponses", r.input_responses, kOmit);
  v("requestState", r.request_state, kOmit);
}
template <class V>
void Fields(V& v, RPCError& r) {
  v("code", r.code);
  v("message", r.message);
  v("data", r.data, kOmit);
}
template <class V>
void Fields(V& v, MCPCallToolResult& r) {
  v("instanceId", r.instance_id);
  v("created", r.created);
  v("result", r.result, kOmit);
  v("mcpError", r.mcp_error, kOmit);
}
template <class V>
void Fields(V& v, MCPCancelCallParams& r) {
  v("targetDeviceId", r.target_device_id);
  v("requestId", r.request_id);
  v("reason", r.reason, kOmit);
}
template <class V>
void Fields(V& v, MCPCancelCallResult& r) {
  v("accepted", r.accepted);
}
template <class V>
void Fields(V& v, MCPListToolsParams& r) {
  v("targetDeviceId", r.target_device_id);
  v("instanceId", r.instance_id, kOmit);
  v("plugin", r.plugin, kOmit);
  v("filesystemMode", r.filesystem_mode, kOmit);
  v("startupTimeoutSeconds", r.startup_timeout_seconds);
}
template <class V>
void Fields(V& v, MCPListToolsResult& r) {
  v("instanceId", r.instance_id);
  v("created", r.created);
  v("tools", r.tools);
}
template <class V>
void Fields(V& v, DaemonMCPErrorData& r) {
  v("code", r.code);
}
template <class V>
void Fields(V& v, TunnelSocketTCPParams& r) {
  v("port", r.port);
}
template <class V>
void Fields(V& v, TunnelSocketUnixParams& r) {
  v("path", r.path);
}
template <class V>
void Fields(V& v, TunnelMCPStdioParams& r) {
  v("plugin", r.plugin);
  v("startupTimeoutSeconds", r.startup_timeout_seconds);
  v("idleTimeoutSeconds", r.idle_timeout_seconds, kOmit);
}
template <class V>
void Fields(V& v, TunnelChannel& r) {
  v("type", r.type);
  v("parameters", r.parameters);
}
template <class V>
void Fields(V& v, TunnelOpenParams& r) {
  v("version", r.version);
  v("tunnelId", r.tunnel_id);
  v("targetUserId", r.target_user_id);
  v("logId", r.log_id, kOmit);
  v("expiresAt", r.expires_at);
  v("channel", r.channel);
}
template <class V>
void Fields(V& v, TunnelOpenResult& r) {
  v("state", r.state);
}
template <class V>
void Fields(V& v, TunnelErrorData& r) {
  v("code", r.code);
}

#define ORVEL_DAEMONPROTOCOL_RECORD_CODEC(T)                                                          \
  base::Result<base::ordered_json> Encode(const T& v) { return codec::EncodeRecordValue(v); }        \
  base::Error Decode(const base::ordered_json& j, T& out) { return codec::DecodeRecordValue(j, out, #T); }

ORVEL_DAEMONPROTOCOL_RECORD_CODEC(ReadFileParams)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(ReadFileResult)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(WriteFileParams)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(EditFileParams)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(FileMutationResult)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(UploadFileParams)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(UploadFileResult)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(InstallPackageParams)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(InstallPackageResult)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(InstallPackageErrorData)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(FilesystemPolicy)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(ShellExecParams)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(ShellExecResult)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(RequestMeta)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(DriveVolumeSyncStatusParams)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(DriveVolumeSyncStatusError)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(DriveVolumeSyncStatusResult)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(DriveSetVolumeSyncParams)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(DriveSetVolumeSyncResult)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(MCPPluginRuntime)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(MCPOpenParams)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(MCPOpenResult)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(MCPFrameParams)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(MCPFrameResult)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(MCPCloseParams)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(MCPCloseResult)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(MCPServerEventParams)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(MCPEnsureEntry)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(MCPEnsureParams)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(MCPEnsuredInstance)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(MCPEntryError)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(MCPEnsureEntryResult)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(MCPEnsureResult)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(MCPCallToolParams)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(RPCError)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(MCPCallToolResult)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(MCPCancelCallParams)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(MCPCancelCallResult)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(MCPListToolsParams)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(MCPListToolsResult)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(DaemonMCPErrorData)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(TunnelSocketTCPParams)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(TunnelSocketUnixParams)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(TunnelMCPStdioParams)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(TunnelChannel)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(TunnelOpenParams)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(TunnelOpenResult)
ORVEL_DAEMONPROTOCOL_RECORD_CODEC(TunnelErrorData)

#undef ORVEL_DAEMONPROTOCOL_RECORD_CODEC

// --- Time-outs -----------------------------------------------------------------

std::pair<base::Duration, bool> TimeoutSeconds(std::optional<int64_t> seconds, int64_t default_s, int64_t max_s) {
  int64_t v = seconds.value_or(0);
  if (v == 0) return {std::chrono::seconds(default_s), true};
  if (v < 1 || v > max_s) return {base::Duration(0), false};
  return {std::chrono::seconds(v), true};
}

std::pair<base::Duration, bool> InstallPackageParams::Timeout() const {
  return TimeoutSeconds(timeout_seconds, 300, 1800);
}
std::pair<base::Duration, bool> MCPOpenParams::StartupTimeout() const {
  return TimeoutSeconds(startup_timeout_seconds, 60, 60);
}
std::pair<base::Duration, bool> MCPOpenParams::IdleTimeout() const {
  return TimeoutSeconds(idle_timeout_seconds, 1800, 1800);
}
std::pair<base::Duration, bool> MCPEnsureParams::StartupTimeout() const {
  return TimeoutSeconds(startup_timeout_seconds, 10, 60);
}
std::pair<base::Duration, bool> MCPCallToolParams::Timeout() const {
  return TimeoutSeconds(timeout_seconds, 30, 1200);
}
std::pair<base::Duration, bool> MCPListToolsParams::StartupTimeout() const {
  return TimeoutSeconds(startup_timeout_seconds, 10, 60);
}
std::pair<base::Duration, bool> TunnelMCPStdioParams::StartupTimeout() const {
  return TimeoutSeconds(startup_timeout_seconds, 60, 60);
}
std::pair<base::Duration, bool> TunnelMCPStdioParams::IdleTimeout() const {
  return TimeoutSeconds(idle_timeout_seconds, 1800, 1800);
}

// --- Tunnels ---------------------------------------------------------------------

namespace {

// Reads the channel's raw parameters into rec: they must be given (not
// empty, not null) and decode leniently.
template <class R>
base::Error DecodeChannelParams(const RawJSON& raw, R& rec) {
  std::string_view text = base::TrimSpace(raw.text);
  if (text.empty() || text == "null") return base::Errorf("{}: parameters are required", ErrTunnelInvalidParams);
  base::Result<base::ordered_json> j = base::ParseOrderedJSON(text);
  if (!j.ok()) return base::Errorf("{}: {}", ErrTunnelInvalidParams, j.error().text());
  if (base::Error err = Decode(*j, rec)) return base::Errorf("{}: {}", ErrTunnelInvalidParams, err.text());
  return {};
}

}  // namespace

base::Result<TunnelChannelParams> TunnelChannel::Decode() const {
  if (type.empty()) return base::Errorf("{}: channel type is required", ErrTunnelInvalidParams);
  if (type == "daemon.socket.tcp") {
    TunnelSocketTCPParams p;
    BASE_RETURN_IF_ERROR(DecodeChannelParams(parameters, p));
    if (p.port < 1 || p.port > 65535) return base::Errorf("{}: port {}", ErrTunnelInvalidParams, p.port);
    return TunnelChannelParams(p);
  }
  if (type == "daemon.socket.unix") {
    TunnelSocketUnixParams p;
    BASE_RETURN_IF_ERROR(DecodeChannelParams(parameters, p));
    if (p.path.empty() || p.path.size() > 108) {
      return base::Errorf("{}: unix socket path bound violated", ErrTunnelInvalidParams);
    }
    return TunnelChannelParams(p);
  }
  if (type == "daemon.mcp.stdio") {
    TunnelMCPStdioParams p;
    BASE_RETURN_IF_ERROR(DecodeChannelParams(parameters, p));
    auto in = [](const std::string& s, size_t max) { return !s.empty() && s.size() <= max; };
    if (!in(p.plugin.plugin_root, 65536) || !in(p.plugin.plugin_data, 65536) || !in(p.plugin.server_name, 256)) {
      return base::Errorf("{}: plugin descriptor bound violated", ErrTunnelInvalidParams);
    }
    if (!p.StartupTimeout().second) return base::Errorf("{}: startup timeout out of range", ErrTunnelInvalidParams);
    if (!p.IdleTimeout().second) return base::Errorf("{}: idle timeout out of range", ErrTunnelInvalidParams);
    return TunnelChannelParams(p);
  }
  std::string shown = type.size() > 64 ? type.substr(0, 64) + "..." : type;
  return base::Errorf("{}: channel type {}", ErrTunnelUnsupported, base::Quote(shown));
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Rewrites the valid JSON value at text[*pos] compactly with the members of
// every object sorted by name (a later duplicate wins), numbers exactly as
// written and strings re-escaped with <, > and & as \u003c, \u003e, \u0026.
void Canonical(std::string_view text, size_t* pos, std::string* out) {
  size_t& i = *pos;
  while (i < text.size() && IsBlank(text[i])) ++i;
  const char c = text[i];
  auto string_token = [&]() {
    size_t start = i++;
    while (text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    ++i;
    return text.substr(start, i - start);
  };
  auto decode_string = [](std::string_view token) {
    return base::json::parse(token.begin(), token.end()).get<std::string>();
  };
  auto skip_blanks = [&] {
    while (i < text.size() && IsBlank(text[i])) ++i;
  };
  if (c == '{') {
    ++i;
    std::map<std::string, std::string> members;
    skip_blanks();
    if (text[i] == '}') {
      ++i;
    } else {
      for (;;) {
        skip_blanks();
        std::string key = decode_string(string_token());
        skip_blanks();
        ++i;  // ':'
        std::string value;
        Canonical(text, pos, &value);
        members[key] = std::move(value);
        skip_blanks();
        if (text[i++] == '}') break;  // else ','
      }
    }
    out->push_back('{');
    bool first = true;
    for (const auto& [k, v] : members) {
      if (!first) out->push_back(',');
      first = false;
      out->append(base::MarshalJSON(base::json(k)));
      out->push_back(':');
      out->append(v);
    }
    out->push_back('}');
    return;
  }
  if (c == '[') {
    ++i;
    out->push_back('[');
    skip_blanks();
    if (text[i] == ']') {
      ++i;
    } else {
      bool first = true;
      for (;;) {
        if (!first) out->push_back(',');
        first = false;
        Canonical(text, pos, out);
        skip_blanks();
        if (text[i++] == ']') break;
      }
    }
    out->push_back(']');
    return;
  }
  if (c == '"') {
    out->append(base::MarshalJSON(base::json(decode_string(string_token()))));
    return;
  }
  // Numbers and the literals true, false and null, as written.
  size_t start = i;
  while (i < text.size() && !IsBlank(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
  out->append(text.substr(start, i - start));
}

}  // namespace

base::Result<base::Sha256Digest> TunnelChannel::Digest() const {
  std::string_view text = parameters.text;
  std::string canonical_params = "null";
  size_t first = 0;
  while (first < text.size() && IsBlank(text[first])) ++first;
  if (first < text.size()) {
    std::string_view rest;
    base::Result<base::json> decoded = jsonx::DecodeFirst(text, &rest);
    if (!decoded.ok()) return base::Errorf("{}: parameters are not JSON", ErrTunnelInvalidParams);
    size_t r = 0;
    while (r < rest.size() && IsBlank(rest[r])) ++r;
    if (r != rest.size()) return base::Errorf("{}: trailing parameter data", ErrTunnelInvalidParams);
    canonical_params.clear();
    size_t pos = first;
    Canonical(text.substr(0, text.size() - rest.size()), &pos, &canonical_params);
  }
  // Members sorted by name: "parameters" before "type".
  std::string doc = "{\"parameters\":" + canonical_params + ",\"type\":" + base::MarshalJSON(base::json(type)) + "}";
  return base::Sha256(doc);
}

base::Error TunnelOpenParams::Validate(base::Time now) const {
  if (version != 1) return base::Errorf("{}: version {}", ErrTunnelUnsupported, version);
  if (tunnel_id.empty() || tunnel_id.size() > 256) {
    return base::Errorf("{}: identity bound violated", ErrTunnelInvalidParams);
  }
  if (target_user_id <= 0) return base::Errorf("{}: target user identity is required", ErrTunnelInvalidParams);
  if (!expires_at) return base::Errorf("{}: expiry is required", ErrTunnelInvalidParams);
  if (*expires_at <= now) {
    return base::Errorf("{}: expiry {}", ErrTunnelExpired, base::FormatRFC3339(*expires_at));
  }
  if (*expires_at > now + std::chrono::seconds(600)) {
    return base::Errorf("{}: expiry beyond the intent TTL", ErrTunnelInvalidParams);
  }
  base::Result<TunnelChannelParams> decoded = channel.Decode();
  if (!decoded.ok()) return decoded.error();
  return {};
}

// --- Value rules -------------------------------------------------------------------

bool ValidDriveVolumeID(std::string_view id) {
  if (id.empty() || id.size() > 19 || id[0] < '1' || id[0] > '9') return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string NormalizeTunnelLogID(std::string_view id) {
  if (id.empty() || id.size() > 128) return "";
  for (char c : id) {
    if (c < 0x21 || c > 0x7E) return "";
  }
  return std::string(id);
}

}  // namespace orveldaemon::daemonprotocol
