// How the gateway's MCP methods report a failure: a JSON-RPC error whose
// data carries a short machine code (the wire code).
//
// The stream methods (mcp/open, mcp/frame, mcp/close) and the request
// methods (mcp/ensure, mcp/call_tool, mcp/cancel_call, mcp/list_tools)
// each turn an internal error chain into a wire code with a table of the
// daemon's error codes and an order of precedence of their own; both share
// the fixed messages and the message rule (the error's redacted text, cut
// to 1,024 bytes on a character boundary).
//
// Thread safety: stateless; safe for concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/dispatch/dispatch.h"

namespace orveldaemon::mcpservice {

// "request response exceeds the effective logical message limit"
extern const base::Error ErrRequestResponseTooLarge;

inline constexpr size_t kMaxErrorDetailBytes = 1024;
inline constexpr int64_t kInvalidParamsCode = -32602;

// The fixed message of a wire code; empty for a code without one.
std::string_view FixedMessage(std::string_view wire_code);

// The message of both services: the error's redacted text, cut to 1,024
// bytes (then "…"); with no error or an empty text the code's fixed
// message, or empty.
std::string ErrorDetail(const base::Error& err, std::string_view wire_code);

// The stream methods' wire code and message of an error.
std::pair<std::string, std::string> StreamError(const base::Error& err);
// The stream methods' -32040 error of an internal error.
base::Error StreamWireError(const base::Error& err);
// A -32040 error with this code and message.
base::Error WireError(std::string_view wire_code, std::string message);

// The request methods' wire code of an error.
std::string RequestErrorCode(const base::Error& err);
// The -32040 error: message ErrorDetail, else the fixed message, else
// "MCP request failed".
base::Error RequestWireError(std::string_view wire_code, const base::Error& err);
// The -32602 error with data {"code": "invalid_params"}.
base::Error RequestInvalidParamsError(const base::Error& err);
// Invalid params for a pool call-invalid error, else RequestWireError.
base::Error RequestError(const base::Error& err);

// The data of an -32040 / -32602 answer: {"code": wire code}.
dispatch::Value ErrorData(std::string_view wire_code);

}  // namespace orveldaemon::mcpservice
