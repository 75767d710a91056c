// A JSON token reader and writer that keep the source text.
//
// The document model (base/json.h) turns numbers into binary values and
// rewrites everything it writes. Wire formats that must pass members on as
// they came (raw parameters and results, 20-digit identifiers, exact
// integer checks) read their input here instead: `Reader` walks one input
// as a stream of tokens in the manner of Go's json.Decoder.Token, with every
// token's bytes as written, and `AppendCompact` re-writes one value without
// insignificant white space, number literals untouched.
//
// Contract:
// - The reader checks the full JSON grammar as it goes; the first syntax
//   error is sticky. Texts follow Go's encoding/json ("invalid character
//   'x' looking for beginning of value", "unexpected end of JSON input").
// - Nesting is tracked without recursion and limited (default 10000 open
//   containers, "exceeded max depth"), so hostile input costs no stack.
// - Several top-level values may follow one another (a stream); `Finish`
//   tells whether only white space is left.
// - Strings decode to UTF-8; invalid UTF-8 and lone surrogate escapes
//   become U+FFFD, as in Go.
// - Written strings escape <, > and & as \u003c, \u003e and \u0026, and
//   U+2028 and U+2029 as \u2028 and \u2029 (Go's HTML-safe default).
//
// Thread safety: a Reader is used by one thread; the functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace base::jsontoken {

enum class Kind : uint8_t {
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kString,
  kNumber,
  kTrue,
  kFalse,
  kNull,
};

// The type name of a value that begins with a token of this kind: "object",
// "array", "string", "number", "bool" or "null" (closing tokens name their
// container).
std::string_view KindName(Kind k);

struct Token {
  Kind kind = Kind::kNull;
  // The token's bytes in the input: a string with its quotes and escapes,
  // a number literal as written.
  std::string_view raw;
  // The decoded text of a string token (object member names included).
  std::string str;
  // ',' or ':' when the token follows one in the input, else 0.
  char separator = 0;

  bool IsScalar() const { return kind >= Kind::kString; }
};

inline constexpr size_t kDefaultMaxDepth = 10000;

Error AppendCompact(std::string& out, std::string_view raw);

// "EOF": Next found nothing but white space after the last complete value.
extern const Error ErrEnd;

class Reader {
 public:
  explicit Reader(std::string_view input, size_t max_depth = kDefaultMaxDepth);

  // The next token: a bracket or brace, a member name, or a scalar. Commas
  // and colons are checked and consumed on the way.
  Result<Token> Next();
  // Whether another element or member follows in the current container
  // (at the top level: whether anything but white space is left). False
  // after an error.
  bool More();
  // Reads the next whole value (at a value position, for example after a
  // member name) and returns its exact source text, checked.
  Result<std::string_view> ReadValue();
  // Nil when nothing but white space is left after the values read so far;
  // otherwise the syntax error of what follows ("invalid character 'x'
  // after top-level value"), or the reader's earlier error.
  Error Finish();

  // Containers open at this point.
  size_t depth() const { return stack_.size(); }

 private:
  friend Error AppendCompact(std::string& out, std::string_view raw);

  enum class State : uint8_t {
    kTopValue,
    kArrayStart,
    kArrayValue,
    kArrayComma,
    kObjectStart,
    kObjectKey,
    kObjectColon,
    kObjectValue,
    kObjectComma,
  };

  Result<Token> Read(bool decode);
  Error Fail(Error err);
  Error Unexpected(char c) const;
  bool ValueAllowed() const;
  void AfterValue();
  void SkipSpace();
  Error ScanString(std::string* decoded);
  Error ScanNumber();
  Error ScanLiteral(std::string_view word);

  std::string_view in_;
  size_t pos_ = 0;
  size_t max_depth_;
  State state_ = State::kTopValue;
  std::vector<bool> stack_;  // true: object
  Error err_;
};

// Nil when text is exactly one JSON value, white space around it allowed.
Error Valid(std::string_view text);

// Appends the compact form of the one JSON value in raw (white space around
// it allowed): insignificant white space dropped, number literals and
// escapes kept as written, <, >, &, U+2028 and U+2029 inside strings
// escaped. On a syntax error out is left as it was.
Error AppendCompact(std::string& out, std::string_view raw);
Result<std::string> Compact(std::string_view raw);

// Appends s as a JSON string literal, escaped as the contract says.
void AppendString(std::string& out, std::string_view s);

// A number literal read as a base-10 integer: only an optional minus and
// digits, within the signed 64-bit range; nullopt otherwise.
std::optional<int64_t> ParseInt64(std::string_view literal);
// A number literal as the nearest double; nullopt when it is beyond the
// double range (a value too small for a double is 0).
std::optional<double> ParseDouble(std::string_view literal);

}  // namespace base::jsontoken
