// Errors of the engine binding.
//
// An engine error is a base::Error whose node is an `EngineError` with one of
// four variants:
//   Code    a negative engine result code    "Cronet Result Code: -200"
//   Failed  an engine failure                "Cronet Error: code=11 / internal_code=-7"
//   Msg     a text of the binding            "Custom Error: request canceled"
//   Any     any other error, boxed           the boxed error's own text
// `DebugString` gives the diagnostic form ("Failed { code: 11, internal_code:
// -7, msg: None }"). `PanicError` is the error made from a caught crash.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "base/error.h"

namespace kivo_net::engine {

enum class ErrorKind { kCode = 0, kFailed = 1, kMsg = 2, kAny = 3 };

class EngineError : public base::ErrorNode {
 public:
  EngineError(ErrorKind kind, std::string text, std::vector<base::Error> causes)
      : base::ErrorNode(std::move(text), "", std::move(causes)), kind_(kind) {}
  ErrorKind kind() const { return kind_; }
  int32_t result = 0;              // Code
  uint32_t code = 0;               // Failed
  int32_t internal_code = 0;       // Failed
  std::optional<std::string> msg;  // Failed (only with code 0), Msg
  base::Error boxed;               // Any

 private:
  ErrorKind kind_;
};

base::Error CodeError(int32_t result);
base::Error FailedError(uint32_t code, int32_t internal_code, std::optional<std::string> msg);
base::Error MsgError(std::string text);
base::Error AnyError(base::Error boxed);

// The engine node of `err` when its top node is one, else nullptr.
const EngineError* AsEngineError(const base::Error& err);

// The diagnostic form: variant name and fields.
std::string DebugString(const base::Error& err);

// The error of a caught crash: its message when the payload is a text,
// otherwise none; text "panic happened" without a message.
class PanicError : public base::ErrorNode {
 public:
  explicit PanicError(std::optional<std::string> message)
      : base::ErrorNode(message ? *message : "panic happened", "", {}), message_(std::move(message)) {}
  const std::optional<std::string>& message() const { return message_; }

 private:
  std::optional<std::string> message_;
};

// Builds a PanicError from a caught exception.
base::Error NewPanicError(std::exception_ptr payload);

}  // namespace kivo_net::engine
