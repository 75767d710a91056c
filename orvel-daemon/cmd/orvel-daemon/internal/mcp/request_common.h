// Pieces the MCP request and stream handlers share: the outer request
// test, params decoding, raw values that keep numbers as written, the
// plugin target rules and the response budget.
//
// Internal to the MCP services.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/dispatch/dispatch.h"
#include "orvel-daemon/internal/daemonprotocol/methods.h"

namespace orveldaemon::mcpservice::internal {

inline constexpr size_t kMaxIDBytes = 256;
inline constexpr size_t kMaxPathBytes = 65536;
inline constexpr int64_t kDefaultResponseBudget = 16 * 1024 * 1024;

// "jsonrpc" "2.0", a "method", a string "id" of 1 to 256 bytes, neither
// "result" nor "error".
bool ValidOuterRequest(const dispatch::Message& msg);
// The request's id text (valid requests only).
std::string RequestID(const dispatch::Message& msg);
// The "params" member as a JSON document; ErrParamsRequired when absent
// or null.
base::Result<base::ordered_json> ParamsJSON(const dispatch::Message& msg);
// A member of the params object by name (exact, else ignoring ASCII case).
const dispatch::Value* ParamsMember(const dispatch::Message& msg, std::string_view name);

template <class T>
base::Result<T> DecodeParams(const dispatch::Message& msg) {
  BASE_TRY(base::ordered_json j, ParamsJSON(msg));
  T out;
  if (base::Error err = daemonprotocol::Decode(j, out)) return err;
  return out;
}

// The mcp/call_tool params read straight from the message's value, when
// the decoder would read them without a doubt; false leaves them to
// DecodeParams. The raw members stay empty (see request_common.cpp).
bool DirectCallToolParams(const dispatch::Value& params, daemonprotocol::MCPCallToolParams& out);
// DirectCallToolParams when it reads the params, else DecodeParams.
base::Result<daemonprotocol::MCPCallToolParams> DecodeCallToolParams(const dispatch::Message& msg);

// A JSON value parsed from raw text with every number kept as written.
base::Result<dispatch::Value> RawValue(std::string_view raw);

// The plugin target checks (messages prefixed "request params: ").
base::Error ValidatePluginRuntime(const daemonprotocol::MCPPluginRuntime& p);
// A cleaned absolute path: no "." or ".." part, no empty part, no
// trailing "/" (except "/" itself).
bool CleanAbsolutePath(std::string_view p);

// ErrRequestResponseTooLarge when the answer with its envelope would not
// fit the context's response budget (16 MiB without one).
base::Error CheckResponseBudget(const base::Context& ctx, const std::string& id, const dispatch::Value& result);
// The size of {"id":<id>,"jsonrpc":"2.0","result":} around a result.
base::Result<size_t> EnvelopeOverhead(const std::string& id);
int64_t ResponseBudget(const base::Context& ctx);

}  // namespace orveldaemon::mcpservice::internal
