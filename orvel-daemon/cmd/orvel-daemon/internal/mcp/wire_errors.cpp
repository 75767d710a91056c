#include "orvel-daemon/cmd/orvel-daemon/internal/mcp/wire_errors.h"

#include <algorithm>
#include <array>
#include <map>

#include "base/context.h"
#include "base/sentinel.h"
#include "orvel-daemon/internal/daemonprotocol/methods.h"
#include "orvel-daemon/internal/errcode/errcode.h"
#include "orvel-daemon/internal/jsonrpc2line/jsonrpc2line.h"
#include "orvel-daemon/internal/mcp/manager.h"
#include "orvel-daemon/internal/mcp/profile/profile.h"
#include "orvel-daemon/internal/mcp/session/pending.h"
#include "orvel-daemon/internal/messagechannel/errors.h"
#include "orvel-daemon/internal/plugin/plugin.h"
#include "orvel-daemon/internal/plugin/requestpool/requestpool.h"
#include "orvel-daemon/internal/redact/redact.h"

namespace orveldaemon::mcpservice {

const base::Error ErrRequestResponseTooLarge =
    base::NewSentinel("request response exceeds the effective logical message limit");

namespace {

namespace rp = plugin::requestpool;

struct CodeRow {
  std::string_view err_code;
  std::string_view stream;   // empty: not held
  std::string_view request;  // empty: not held
};

constexpr std::array<CodeRow, 35> kCodeRows = {{
    {"JSONRPC2_LINE_INVALID", "invalid_message", "invalid_message"},
    {"PLUGIN_STREAM_MESSAGE_INVALID", "invalid_message", ""},
    {"JSONRPC2_LINE_TOO_LONG", "response_too_large", "response_too_large"},
    {"JSONRPC2_WRITE_OUTCOME_UNCERTAIN", "uncertain_outcome", "uncertain_outcome"},
    {"PLUGIN_STREAM_INACTIVITY_TIMEOUT", "request_timeout", ""},
    {"PLUGIN_STREAM_NOT_FOUND", "stream_not_found", ""},
    {"PLUGIN_STREAM_CLOSED", "stream_closed", ""},
    {"PLUGIN_STREAM_MANAGER_CLOSED", "stream_closed", ""},
    {"PLUGIN_METHOD_UNSUPPORTED", "invalid_message", ""},
    {"PLUGIN_REQUEST_CONFLICT", "spec_conflict", ""},
    {"PLUGIN_INSTANCE_CONFLICT", "spec_conflict", ""},
    {"PLUGIN_TOO_MANY_INSTANCES", "too_many_instances", "resource_exhausted"},
    {"PLUGIN_TRANSPORT_UNSUPPORTED", "execution_mode_unavailable", "execution_mode_unavailable"},
    {"PLUGIN_SERVER_NOT_FOUND", "plugin_manifest_invalid", "plugin_manifest_invalid"},
    {"PLUGIN_SERVER_INVALID", "plugin_manifest_invalid", "plugin_manifest_invalid"},
    {"PLUGIN_COMMAND_UNSUPPORTED", "plugin_manifest_invalid", "plugin_manifest_invalid"},
    {"PLUGIN_PREPARATION_INVALID", "plugin_manifest_invalid", "plugin_manifest_invalid"},
    {"PLUGIN_ROOTS_OVERLAP", "plugin_manifest_invalid", "plugin_manifest_invalid"},
    {"SPEC_MANIFEST_MISSING", "plugin_manifest_invalid", "plugin_manifest_invalid"},
    {"SPEC_MANIFEST_INVALID", "plugin_manifest_invalid", "plugin_manifest_invalid"},
    {"SPEC_SCHEMA_UNSUPPORTED", "plugin_manifest_invalid", "plugin_manifest_invalid"},
    {"SPEC_OUTSIDE_ROOT", "plugin_manifest_invalid", "plugin_manifest_invalid"},
    {"SPEC_OUTSIDE_DATA", "plugin_manifest_invalid", "plugin_manifest_invalid"},
    {"SPEC_LOCATION_INVALID", "plugin_manifest_invalid", ""},
    {"SPEC_ROOT_UNUSABLE", "plugin_manifest_invalid", "plugin_manifest_invalid"},
    {"SPEC_DATA_UNUSABLE", "plugin_manifest_invalid", "plugin_manifest_invalid"},
    {"SPEC_NOT_UTF8", "plugin_manifest_invalid", "plugin_manifest_invalid"},
    {"SPEC_TOO_LARGE", "plugin_manifest_invalid", "plugin_manifest_invalid"},
    {"SPEC_MCP_CONFIG_INVALID", "plugin_manifest_invalid", ""},
    {"SPEC_SERVER_INVALID", "plugin_manifest_invalid", ""},
    {"PLUGIN_INSTANCE_EXITED", "server_exited", "server_exited"},
    {"PLUGIN_STREAM_DELIVERY_FAILED", "resource_exhausted", ""},
    {"PLUGIN_REQUEST_TIMEOUT", "resource_exhausted", "request_timeout"},
    {"SANDBOX_BACKEND_UNAVAILABLE", "execution_mode_unavailable", "execution_mode_unavailable"},
    {"SANDBOX_CONTEXT_CANCELED", "resource_exhausted", "request_timeout"},
}};

constexpr std::array<std::string_view, 12> kStreamOrder = {
    "response_too_large", "invalid_message", "uncertain_outcome",  "request_timeout",
    "stream_not_found",   "stream_closed",   "spec_conflict",      "too_many_instances",
    "execution_mode_unavailable", "plugin_manifest_invalid", "server_exited", "resource_exhausted"};

constexpr std::array<std::string_view, 13> kRequestOrder = {
    "uncertain_outcome", "request_cancelled", "daemon_closing",   "request_timeout",
    "response_too_large", "spec_conflict",    "invalid_message",  "server_exited",
    "busy",               "server_not_found", "resource_exhausted", "plugin_manifest_invalid",
    "execution_mode_unavailable"};

constexpr std::string_view kStartFailed = "server_start_failed";

template <size_t N>
size_t RankOf(const std::array<std::string_view, N>& order, std::string_view code) {
  for (size_t i = 0; i < N; ++i) {
    if (order[i] == code) return i;
  }
  return N;
}

const CodeRow* RowOf(std::string_view err_code) {
  for (const CodeRow& r : kCodeRows) {
    if (r.err_code == err_code) return &r;
  }
  return nullptr;
}

bool IsContextEnd(const base::Error& err) {
  return base::Is(err, base::Canceled) || base::Is(err, base::DeadlineExceeded);
}

bool IsAny(const base::Error& err, std::initializer_list<const base::Error*> targets) {
  for (const base::Error* t : targets) {
    if (*t && base::Is(err, *t)) return true;
  }
  return false;
}

// The identity check of one request wire code.
bool RequestIdentityMatches(std::string_view wire, const base::Error& err) {
  if (wire == "uncertain_outcome") return IsAny(err, {&rp::ErrCallUncertainOutcome});
  if (wire == "request_cancelled") return IsAny(err, {&rp::ErrCallCanceled});
  if (wire == "daemon_closing") return IsAny(err, {&rp::ErrManagerClosed});
  if (wire == "request_timeout") {
    return IsAny(err, {&plugin::ErrRequestTimeout, &rp::ErrStartupTimeout}) || IsContextEnd(err);
  }
  if (wire == "response_too_large") {
    return IsAny(err, {&jsonrpc2line::ErrLineTooLong, &mcp::profile::ErrTooLarge, &ErrRequestResponseTooLarge});
  }
  if (wire == "spec_conflict") return IsAny(err, {&mcp::profile::ErrIncompatible, &rp::ErrMultiRoundTripUnsupported});
  if (wire == "invalid_message") return IsAny(err, {&mcp::session::ErrIncomingRejected, &jsonrpc2line::ErrInvalidLine});
  if (wire == "server_exited") {
    return IsAny(err, {&plugin::ErrInstanceExited, &mcp::session::ErrConnectionClosed, &mcp::ErrRawProcessClosed});
  }
  if (wire == "busy") return IsAny(err, {&rp::ErrCallBusy});
  if (wire == "server_not_found") return IsAny(err, {&rp::ErrCallTargetNotFound});
  if (wire == "resource_exhausted") return IsAny(err, {&rp::ErrResourceExhausted, &plugin::ErrTooManyInstances});
  return false;
}

}  // namespace

std::string_view FixedMessage(std::string_view code) {
  static const std::map<std::string_view, std::string_view> kMessages = {
      {"server_start_failed", "MCP server could not be started"},
      {"server_exited", "MCP server exited"},
      {"request_timeout", "MCP stream became inactive"},
      {"invalid_message", "MCP message is invalid"},
      {"uncertain_outcome", "MCP message outcome is uncertain"},
      {"response_too_large", "MCP message is too large"},
      {"spec_conflict", "MCP stream configuration conflicts"},
      {"execution_mode_unavailable", "MCP execution mode is unavailable"},
      {"too_many_instances", "MCP stream instance limit was reached"},
      {"resource_exhausted", "MCP stream resource is unavailable"},
      {"plugin_manifest_invalid", "MCP plugin configuration is invalid"},
      {"stream_not_found", "MCP stream was not found"},
      {"stream_closed", "MCP stream is closed"},
  };
  auto it = kMessages.find(code);
  return it == kMessages.end() ? std::string_view() : it->second;
}

std::string ErrorDetail(const base::Error& err, std::string_view wire_code) {
  std::string text = err ? redact::CredentialText(err.text()) : std::string();
  if (text.empty()) return std::string(FixedMessage(wire_code));
  if (text.size() <= kMaxErrorDetailBytes) return text;
  size_t cut = kMaxErrorDetailBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "\u2026";
  return text;
}

std::pair<std::string, std::string> StreamError(const base::Error& err) {
  size_t best = kStreamOrder.size();
  for (const std::string& c : errcode::Codes(err)) {
    if (const CodeRow* row = RowOf(c); row && !row->stream.empty()) best = std::min(best, RankOf(kStreamOrder, row->stream));
  }
  auto check = [&](std::string_view wire, bool matches) {
    size_t rank = RankOf(kStreamOrder, wire);
    if (rank < best && matches) best = rank;
  };
  if (err) {
    check("invalid_message", messagechannel::HasCode(err, messagechannel::kFragmentInvalid));
    check("server_exited", base::Is(err, mcp::ErrRawProcessClosed));
    check("resource_exhausted", base::Is(err, mcp::ErrCleanupBarrierFailed) || IsContextEnd(err));
  }
  std::string code(best < kStreamOrder.size() ? kStreamOrder[best] : kStartFailed);
  return {code, ErrorDetail(err, code)};
}

dispatch::Value ErrorData(std::string_view wire_code) {
  return dispatch::Value::MakeObject({{"code", dispatch::Value::String(std::string(wire_code))}});
}

base::Error WireError(std::string_view wire_code, std::string message) {
  return base::MakeError<dispatch::ExtensionError>(daemonprotocol::kDaemonMCPErrorCode, std::move(message),
                                                   ErrorData(wire_code));
}

base::Error StreamWireError(const base::Error& err) {
  auto [code, detail] = StreamError(err);
  return WireError(code, std::move(detail));
}

std::string RequestErrorCode(const base::Error& err) {
  size_t best = kRequestOrder.size();
  for (const std::string& c : errcode::Codes(err)) {
    if (const CodeRow* row = RowOf(c); row && !row->request.empty()) {
      best = std::min(best, RankOf(kRequestOrder, row->request));
    }
  }
  if (err) {
    for (size_t rank = 0; rank < best; ++rank) {
      if (RequestIdentityMatches(kRequestOrder[rank], err)) {
        best = rank;
        break;
      }
    }
  }
  return std::string(best < kRequestOrder.size() ? kRequestOrder[best] : kStartFailed);
}

base::Error RequestWireError(std::string_view wire_code, const base::Error& err) {
  std::string message = ErrorDetail(err, wire_code);
  if (message.empty()) message = "MCP request failed";
  return WireError(wire_code, std::move(message));
}

base::Error RequestInvalidParamsError(const base::Error& err) {
  std::string message = ErrorDetail(err, "invalid_params");
  if (message.empty()) message = "MCP request params are invalid";
  return base::MakeError<dispatch::ExtensionError>(kInvalidParamsCode, std::move(message), ErrorData("invalid_params"));
}

base::Error RequestError(const base::Error& err) {
  if (err && base::Is(err, rp::ErrCallInvalid)) return RequestInvalidParamsError(err);
  return RequestWireError(RequestErrorCode(err), err);
}

}  // namespace orveldaemon::mcpservice
