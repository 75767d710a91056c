// What the daemon adds to the JSON-RPC engine for untrusted plugin server
// processes: the line framer (one message per line over the line framing,
// with an optional strict check of every message in both directions),
// builders of wire errors, and an asynchronous handler that answers each
// incoming call from its own task.
//
// Strict messages: one JSON object per line whose members are only
// "jsonrpc" (exactly "2.0"), "id", "method", "params", "result" and
// "error", none repeated; requests carry a non-empty method and params that
// are an object or array; responses carry an id and exactly one of result
// and error; identifiers are strings or integers that a double holds
// exactly; error objects hold an int64 code and a string message. Every
// refusal wraps jsonrpc2line::ErrInvalidLine. On the write side a response
// with neither result nor error goes out with "result":null.
//
// The asynchronous handler runs at most 64 calls of one connection at once;
// a call beyond that is answered at once with -32603 "Internal error" and
// the data "too many concurrent requests". Notifications are handled on the
// engine's handler task, one at a time in arrival order. A handler crash
// (an exception) is caught, reported on standard error as
// "jsonrpc: handler panic: <value>\n<stack>\n" and answered with -32603
// "Internal error", data "internal error".
//
// Thread safety: framers are immutable; readers and writers follow
// jsonrpc2line (one reading task, any number of writers).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "orvel-daemon/internal/jsonrpc2/conn.h"
#include "orvel-daemon/internal/jsonrpc2/messages.h"
#include "orvel-daemon/internal/jsonrpc2line/jsonrpc2line.h"

namespace orveldaemon::jsonrpc2ext {

// The very values of jsonrpc2line.
inline const base::Error& ErrInvalidLine = jsonrpc2line::ErrInvalidLine;
inline const base::Error& ErrLineTooLong = jsonrpc2line::ErrLineTooLong;
inline const base::Error& ErrWriteOutcomeUncertain = jsonrpc2line::ErrWriteOutcomeUncertain;

inline constexpr int64_t kCodeParse = -32700;
inline constexpr int64_t kCodeInvalidRequest = -32600;
inline constexpr int64_t kCodeMethodNotFound = -32601;
inline constexpr int64_t kCodeInvalidParams = -32602;
inline constexpr int64_t kCodeInternal = -32603;

inline constexpr int64_t kDefaultMaxLine = 64 << 20;
// Calls of one connection that the asynchronous handler runs at once.
inline constexpr int kMaxConcurrentCalls = 64;

struct LineFramerSettings {
  int64_t max_line = kDefaultMaxLine;
  bool limit_writes = false;
  bool no_batch = false;
  bool reject_blank = false;
  bool require_delimiter = false;
  bool strict_utf8 = false;
  bool reject_embedded_cr = false;
  bool strict_messages = false;
  bool report_uncertain_writes = false;
};

using LineOption = std::function<void(LineFramerSettings&)>;

// Maximum line for reading and writing (0 or less: 64 MiB).
LineOption WithMaxLine(int64_t n);
LineOption WithNoBatch();
LineOption WithRejectBlankLines();
LineOption WithRequiredLineDelimiter();
LineOption WithStrictUTF8();
LineOption WithRejectEmbeddedCarriageReturns();
LineOption WithStrictMessages();
// The writer fails closed after a write whose outcome is uncertain.
LineOption WithWriteOutcomeUncertain();

// The settings that options give, applied in order; a maximum of 0 or
// less becomes 64 MiB.
LineFramerSettings ResolveLineOptions(const std::vector<LineOption>& options);

// A framer with the options applied in order. Readers always have a
// maximum; writers only with WithMaxLine.
std::shared_ptr<jsonrpc2::Framer> LineFramer(std::initializer_list<LineOption> options = {});
std::shared_ptr<jsonrpc2::Framer> LineFramer(const std::vector<LineOption>& options);

// The strict check of one payload; nil when it passes.
base::Error ValidateStrictMessage(std::string_view payload);

// A wire error; data as raw JSON text, a document, or none.
base::Error NewError(int64_t code, std::string message, const jsonrpc2::Value& data = {});
// -32601 "Method not found", data the method name.
base::Error MethodNotFound(std::string_view method);
// -32603 "Internal error" with data.
base::Error InternalError(const jsonrpc2::Value& data);

// A handler for the connection's bind: calls run on tasks of their own.
std::shared_ptr<jsonrpc2::Handler> AsyncHandler(jsonrpc2::Connection& conn, std::shared_ptr<jsonrpc2::Handler> handler);

}  // namespace orveldaemon::jsonrpc2ext
