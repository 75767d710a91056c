// Shared by the handlers of the remote operations service.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/dispatch/dispatch.h"
#include "orvel-daemon/internal/daemonprotocol/methods.h"
#include "orvel-daemon/internal/fsops/fsops.h"

namespace orveldaemon::operations::internal {

// The request's "params" as JSON: ErrParamsRequired when absent or null.
base::Result<base::ordered_json> ParamsJSON(const dispatch::Message& msg);

// The params decoded into T; a decoding failure is prefix + its text.
template <class T>
base::Result<T> DecodeRequest(const dispatch::Message& msg, std::string_view prefix) {
  BASE_TRY(base::ordered_json params, ParamsJSON(msg));
  T out;
  if (base::Error err = daemonprotocol::Decode(params, out)) return base::NewError(std::string(prefix) + err.text());
  return out;
}

// A result record as the dispatcher's value.
base::Result<dispatch::Value> ToValue(const base::ordered_json& j);

template <class T>
base::Result<dispatch::Value> EncodeResult(const T& record) {
  BASE_TRY(base::ordered_json j, daemonprotocol::Encode(record));
  return ToValue(j);
}

// The file-failure log: one "warn" record "daemon file operation failed"
// with what failed and its cause, never the message or the path
// themselves.
void LogFileFailure(const fsops::CommandDiagnostic& d);

// The request id as text, for logs.
std::string RequestIDText(const dispatch::Message& msg);

}  // namespace orveldaemon::operations::internal
