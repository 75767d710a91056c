#include "orvel-daemon/cmd/orvel-daemon/internal/mcp/wire_errors.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "orvel-daemon/internal/errcode/errcode.h"
#include "orvel-daemon/internal/jsonrpc2line/jsonrpc2line.h"
#include "orvel-daemon/internal/mcp/manager.h"
#include "orvel-daemon/internal/mcp/profile/profile.h"
#include "orvel-daemon/internal/mcp/session/pending.h"
#include "orvel-daemon/internal/messagechannel/errors.h"
#include "orvel-daemon/internal/plugin/plugin.h"
#include "orvel-daemon/internal/plugin/requestpool/requestpool.h"

namespace orveldaemon::mcpservice {
namespace {

namespace rp = plugin::requestpool;

struct Case {
  std::string name;
  base::Error err;
  std::string stream;
  std::string request;
};

std::string DataCode(const base::Error& e) {
  auto* ext = base::As<dispatch::ExtensionError>(e);
  if (!ext || !ext->data()) return "";
  auto it = ext->data()->members().find("code");
  return it == ext->data()->members().end() ? "" : it->second.text();
}

TEST(WireErrorsTest, EveryCodeRowAndIdentityCheckChoosesTheWireCodeOfEachService) {
  std::vector<Case> cases = {
      // Both code tables, row by row.
      {"line invalid", errcode::New("JSONRPC2_LINE_INVALID", "x"), "invalid_message", "invalid_message"},
      {"stream message invalid", errcode::New("PLUGIN_STREAM_MESSAGE_INVALID", "x"), "invalid_message", "server_start_failed"},
      {"line too long", errcode::New("JSONRPC2_LINE_TOO_LONG", "x"), "response_too_large", "response_too_large"},
      {"write uncertain", errcode::New("JSONRPC2_WRITE_OUTCOME_UNCERTAIN", "x"), "uncertain_outcome", "uncertain_outcome"},
      {"inactivity", errcode::New("PLUGIN_STREAM_INACTIVITY_TIMEOUT", "x"), "request_timeout", "server_start_failed"},
      {"stream not found", errcode::New("PLUGIN_STREAM_NOT_FOUND", "x"), "stream_not_found", "server_start_failed"},
      {"stream closed", errcode::New("PLUGIN_STREAM_CLOSED", "x"), "stream_closed", "server_start_failed"},
      {"manager closed", errcode::New("PLUGIN_STREAM_MANAGER_CLOSED", "x"), "stream_closed", "server_start_failed"},
      {"method unsupported", errcode::New("PLUGIN_METHOD_UNSUPPORTED", "x"), "invalid_message", "server_start_failed"},
      {"request conflict", errcode::New("PLUGIN_REQUEST_CONFLICT", "x"), "spec_conflict", "server_start_failed"},
      {"instance conflict", errcode::New("PLUGIN_INSTANCE_CONFLICT", "x"), "spec_conflict", "server_start_failed"},
      {"too many", errcode::New("PLUGIN_TOO_MANY_INSTANCES", "x"), "too_many_instances", "resource_exhausted"},
      {"transport", errcode::New("PLUGIN_TRANSPORT_UNSUPPORTED", "x"), "execution_mode_unavailable", "execution_mode_unavailable"},
      {"server not found", errcode::New("PLUGIN_SERVER_NOT_FOUND", "x"), "plugin_manifest_invalid", "plugin_manifest_invalid"},
      {"server invalid", errcode::New("PLUGIN_SERVER_INVALID", "x"), "plugin_manifest_invalid", "plugin_manifest_invalid"},
      {"command", errcode::New("PLUGIN_COMMAND_UNSUPPORTED", "x"), "plugin_manifest_invalid", "plugin_manifest_invalid"},
      {"preparation", errcode::New("PLUGIN_PREPARATION_INVALID", "x"), "plugin_manifest_invalid", "plugin_manifest_invalid"},
      {"overlap", errcode::New("PLUGIN_ROOTS_OVERLAP", "x"), "plugin_manifest_invalid", "plugin_manifest_invalid"},
      {"manifest missing", errcode::New("SPEC_MANIFEST_MISSING", "x"), "plugin_manifest_invalid", "plugin_manifest_invalid"},
      {"manifest invalid", errcode::New("SPEC_MANIFEST_INVALID", "x"), "plugin_manifest_invalid", "plugin_manifest_invalid"},
      {"schema", errcode::New("SPEC_SCHEMA_UNSUPPORTED", "x"), "plugin_manifest_invalid", "plugin_manifest_invalid"},
      {"outside root", errcode::New("SPEC_OUTSIDE_ROOT", "x"), "plugin_manifest_invalid", "plugin_manifest_invalid"},
      {"outside data", errcode::New("SPEC_OUTSIDE_DATA", "x"), "plugin_manifest_invalid", "plugin_manifest_invalid"},
      {"location", errcode::New("SPEC_LOCATION_INVALID", "x"), "plugin_manifest_invalid", "server_start_failed"},
      {"root unusable", errcode::New("SPEC_ROOT_UNUSABLE", "x"), "plugin_manifest_invalid", "plugin_manifest_invalid"},
      {"data unusable", errcode::New("SPEC_DATA_UNUSABLE", "x"), "plugin_manifest_invalid", "plugin_manifest_invalid"},
      {"not utf8", errcode::New("SPEC_NOT_UTF8", "x"), "plugin_manifest_invalid", "plugin_manifest_invalid"},
      {"too large", errcode::New("SPEC_TOO_LARGE", "x"), "plugin_manifest_invalid", "plugin_manifest_invalid"},
      {"mcp config", errcode::New("SPEC_MCP_CONFIG_INVALID", "x"), "plugin_manifest_invalid", "server_start_failed"},
      {"spec server", errcode::New("SPEC_SERVER_INVALID", "x"), "plugin_manifest_invalid", "server_start_failed"},
      {"exited", errcode::New("PLUGIN_INSTANCE_EXITED", "x"), "server_exited", "server_exited"},
      {"delivery", errcode::New("PLUGIN_STREAM_DELIVERY_FAILED", "x"), "resource_exhausted", "server_start_failed"},
      {"request timeout", errcode::New("PLUGIN_REQUEST_TIMEOUT", "x"), "resource_exhausted", "request_timeout"},
      {"sandbox backend", errcode::New("SANDBOX_BACKEND_UNAVAILABLE", "x"), "execution_mode_unavailable", "execution_mode_unavailable"},
      {"sandbox canceled", errcode::New("SANDBOX_CONTEXT_CANCELED", "x"), "resource_exhausted", "request_timeout"},
      {"unknown code", errcode::New("SOMETHING_ELSE", "x"), "server_start_failed", "server_start_failed"},
      // Identity checks.
      {"fragment invalid", messagechannel::NewError(messagechannel::kFragmentInvalid, "bad key"), "invalid_message", "server_start_failed"},
      {"raw process closed", base::Wrap(mcp::ErrRawProcessClosed, "write"), "server_exited", "server_exited"},
      {"cleanup barrier", mcp::ErrCleanupBarrierFailed, "resource_exhausted", "server_start_failed"},
      {"canceled", base::Canceled, "resource_exhausted", "request_timeout"},
      {"deadline", base::Wrap(base::DeadlineExceeded, "open"), "resource_exhausted", "request_timeout"},
      {"uncertain", rp::ErrCallUncertainOutcome, "server_start_failed", "uncertain_outcome"},
      {"call canceled", rp::ErrCallCanceled, "server_start_failed", "request_cancelled"},
      {"pool closed", rp::ErrManagerClosed, "server_start_failed", "daemon_closing"},
      {"plugin timeout", plugin::ErrRequestTimeout, "resource_exhausted", "request_timeout"},
      {"startup timeout", rp::ErrStartupTimeout, "server_start_failed", "request_timeout"},
      {"framing too long", jsonrpc2line::ErrLineTooLong, "response_too_large", "response_too_large"},
      {"profile too large", mcp::profile::ErrTooLarge, "server_start_failed", "response_too_large"},
      {"response too large", ErrRequestResponseTooLarge, "server_start_failed", "response_too_large"},
      {"profile incompatible", mcp::profile::ErrIncompatible, "server_start_failed", "spec_conflict"},
      {"multi round trip", rp::ErrMultiRoundTripUnsupported, "server_start_failed", "spec_conflict"},
      {"incoming rejected", mcp::session::ErrIncomingRejected, "server_start_failed", "invalid_message"},
      {"framing invalid", jsonrpc2line::ErrInvalidLine, "invalid_message", "invalid_message"},
      {"plugin exited", plugin::ErrInstanceExited, "server_exited", "server_exited"},
      {"connection closed", mcp::session::ErrConnectionClosed, "server_start_failed", "server_exited"},
      {"busy", rp::ErrCallBusy, "server_start_failed", "busy"},
      {"target not found", rp::ErrCallTargetNotFound, "server_start_failed", "server_not_found"},
      {"exhausted", rp::ErrResourceExhausted, "server_start_failed", "resource_exhausted"},
      {"queue full", rp::ErrCallQueueFull, "server_start_failed", "resource_exhausted"},
      {"quota", base::Errorf("{}: plugin root \"/p\"", plugin::ErrTooManyInstances), "too_many_instances", "resource_exhausted"},
      // Precedence.
      {"exited and too long",
       base::Join({plugin::ErrInstanceExited, jsonrpc2line::ErrLineTooLong}), "response_too_large", "response_too_large"},
      {"uncertain before canceled",
       base::Join({rp::ErrCallCanceled, rp::ErrCallUncertainOutcome}), "server_start_failed", "uncertain_outcome"},
      {"canceled call with its context", base::Join({rp::ErrCallCanceled, base::Canceled}), "resource_exhausted",
       "request_cancelled"},
      {"timeout beats busy", base::Join({rp::ErrCallBusy, base::DeadlineExceeded}), "resource_exhausted",
       "request_timeout"},
      {"fragment before exited", base::Join({plugin::ErrInstanceExited, messagechannel::NewError(messagechannel::kFragmentInvalid, "k")}),
       "invalid_message", "server_exited"},
      {"plain", base::NewError("boom"), "server_start_failed", "server_start_failed"},
      {"nil", base::Error(), "server_start_failed", "server_start_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StreamError(c.err).first, c.stream);
    EXPECT_EQ(RequestErrorCode(c.err), c.request);
    EXPECT_EQ(DataCode(StreamWireError(c.err)), c.stream);
  }
}

TEST(WireErrorsTest, MessagesAreRedactedCutOnCharactersOrFixed) {
  const std::string ascii(2000, 'a');
  std::string two_byte = std::string(1023, 'b') + "\xC3\xA9" + std::string(100, 'c');
  struct MessageCase {
    std::string name;
    base::Error err;
    std::string code;
    std::string want;
  };
  std::vector<MessageCase> cases = {
      {"long ascii", base::NewError(ascii), "server_exited", std::string(1024, 'a') + "\u2026"},
      {"split character", base::NewError(two_byte), "server_exited", std::string(1023, 'b') + "\u2026"},
      {"exactly the limit", base::NewError(std::string(1024, 'd')), "busy", std::string(1024, 'd')},
      {"credential", base::NewError("start: Authorization: Bearer abc.def-123 next"), "server_start_failed",
       "start: Authorization: Bearer <redacted> next"},
      {"empty text takes the fixed message", base::NewError(""), "stream_closed", "MCP stream is closed"},
      {"no error takes the fixed message", base::Error(), "server_start_failed", "MCP server could not be started"},
      {"no fixed message", base::Error(), "busy", ""},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorDetail(c.err, c.code), c.want);
  }
  // A plain error keeps its own text, not the fixed message.
  auto [code, detail] = StreamError(base::NewError("boom"));
  EXPECT_EQ(code, "server_start_failed");
  EXPECT_EQ(detail, "boom");
}

TEST(WireErrorsTest, RequestErrorsHaveTheirShapes) {
  struct ShapeCase {
    std::string name;
    base::Error got;
    int64_t code;
    std::string message;
    std::string data_code;
  };
  std::vector<ShapeCase> cases = {
      {"wire", RequestError(base::Errorf("{}: tool x", rp::ErrCallBusy)), -32040,
       "plugin request pool: tool call target is busy: tool x", "busy"},
      {"empty cancelled", RequestWireError("request_cancelled", base::NewError("")), -32040, "MCP request failed",
       "request_cancelled"},
      {"empty busy", RequestWireError("busy", base::Error()), -32040, "MCP request failed", "busy"},
      {"empty with fixed message", RequestWireError("server_exited", base::Error()), -32040, "MCP server exited",
       "server_exited"},
      {"call invalid", RequestError(base::Errorf("{}: name", rp::ErrCallInvalid)), -32602,
       "plugin request pool: tool call is invalid: name", "invalid_params"},
      {"invalid params without error", RequestInvalidParamsError(base::Error()), -32602,
       "MCP request params are invalid", "invalid_params"},
      {"invalid params redacted", RequestInvalidParamsError(base::NewError("bad Authorization: Bearer tok")), -32602,
       "bad Authorization: Bearer <redacted>", "invalid_params"},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto* ext = base::As<dispatch::ExtensionError>(c.got);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->code(), c.code);
    EXPECT_EQ(ext->message(), c.message);
    EXPECT_EQ(DataCode(c.got), c.data_code);
  }
}

}  // namespace
}  // namespace orveldaemon::mcpservice
