/*
 * Turns JSON text into checked tokens with a state machine, and writes compact values and string
 * literals. Read does the central work: it skips white space, lets commas and colons change the
 * state, tests each character against that state and returns one token. Next, ReadValue and
 * AppendCompact all drive Read and so share its position, state, container stack and first error.
 * Raw token text is a view into the input, which must outlive the reader and its tokens. Reading a
 * value does not look at what follows it, so a caller that wants exactly one value calls Finish
 * afterwards.
 */
#include "base/jsontoken.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/sentinel.h"
#include "base/text.h"

namespace base::jsontoken {

// Read returns this without passing it to Fail, so a clean end is not remembered as an error and
// Finish still succeeds after it.
const Error ErrEnd = NewSentinel("EOF");

namespace {

const Error ErrUnexpectedEnd = NewSentinel("unexpected end of JSON input");

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Gives 0 to 15, or -1 for a character that is no hex digit; 'b' is 1 + 10 = 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 'x' for a printable character, else its escaped form in single quotes; a
// byte above 0x7F is named as the Latin-1 character of that value, as Go
// does.
std::string QuoteChar(char c) {
  // Both quote characters are answered here because they need the opposite escaping inside single
  // quotes. For the rest, the first and last characters of Quote's result are swapped for single
  // quotes. Byte 0xEF becomes U+00EF, written as the two bytes C3 AF.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  AppendRune(utf8, char32_t(static_cast<unsigned char>(c)));
  std::string q = Quote(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

Error InvalidChar(char c, std::string_view context) {
  return NewError("invalid character " + QuoteChar(c) + " " + std::string(context));
}

}  // namespace

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kBeginObject:
    case Kind::kEndObject:
      return "object";
    case Kind::kBeginArray:
    case Kind::kEndArray:
      return "array";
    case Kind::kString:
      return "string";
    case Kind::kNumber:
      return "number";
    case Kind::kTrue:
    case Kind::kFalse:
      return "bool";
    case Kind::kNull:
      return "null";
  }
  return "unknown";
}

Reader::Reader(std::string_view input, size_t max_depth) : in_(input), max_depth_(max_depth) {}

// Keeps the first error and returns that one, even when a later error is passed in.
Error Reader::Fail(Error err) {
  if (!err_) err_ = err;
  return err_;
}

void Reader::SkipSpace() {
  while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
}

// The comma states are separate from the start states so that a value may follow a comma but a
// closing bracket may not.
bool Reader::ValueAllowed() const {
  switch (state_) {
    case State::kTopValue:
    case State::kArrayStart:
    case State::kArrayComma:
    case State::kObjectColon:
      return true;
    default:
      return false;
  }
}

// Closers must pop the stack before this call, since the top then names the container that holds
// the finished value. In {"a":[1]} the ']' pops the array, the top is the object, and the state
// becomes kObjectValue.
void Reader::AfterValue() {
  if (stack_.empty()) {
    state_ = State::kTopValue;
  } else {
    state_ = stack_.back() ? State::kObjectValue : State::kArrayValue;
  }
}

// Only words the error from the current state; callers pass the result to Fail to make it stick.
// It must run before the state is changed.
Error Reader::Unexpected(char c) const {
  switch (state_) {
    case State::kArrayValue:
      return InvalidChar(c, "after array element");
    case State::kObjectKey:
      return InvalidChar(c, "after object key");
    case State::kObjectValue:
      return InvalidChar(c, "after object key:value pair");
    case State::kObjectStart:
    case State::kObjectComma:
      return InvalidChar(c, "looking for beginning of object key string");
    default:
      return InvalidChar(c, "looking for beginning of value");
  }
}

// Expects pos_ on the opening quote and leaves it just past the closing one. With a null decoded
// the same grammar is checked but no text is built.
Error Reader::ScanString(std::string* decoded) {
  ++pos_;  // opening quote
  for (;;) {
    if (pos_ >= in_.size()) return ErrUnexpectedEnd;
    char c = in_[pos_];
    if (c == '"') {
      ++pos_;
      return {};
    }
    // The cast matters where char is signed: byte 0xFF would be -1 and be taken for a control
    // character.
    if (static_cast<unsigned char>(c) < 0x20) return InvalidChar(c, "in string literal");
    if (c != '\\') {
      if (!decoded) {
        ++pos_;
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x80) {
        decoded->push_back(c);
        ++pos_;
        continue;
      }
      size_t width = 0;
      char32_t r = DecodeRune(in_, pos_, &width);
      // The width separates a decoding failure from a U+FFFD really present in the input, which is
      // three bytes long and is copied like other text. A bad byte is replaced alone, and decoding
      // resumes at the next one.
      if (r == U'\uFFFD' && width <= 1) {
        AppendRune(*decoded, U'\uFFFD');
        ++pos_;
      } else {
        decoded->append(in_.substr(pos_, width));
        pos_ += width;
      }
      continue;
    }
    if (++pos_ >= in_.size()) return ErrUnexpectedEnd;
    char e = in_[pos_++];
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default:
        return InvalidChar(e, "in string escape code");
    }
    if (simple) {
      if (decoded) decoded->push_back(simple);
      continue;
    }
    // Reads exactly four hex digits and stops on the offending one, so that the error can name it.
    // For 0041 the value grows 0, 0, 4, 65, which is 'A'.
    auto hex4 = [&](char32_t& out) -> Error {
      out = 0;
      for (int i = 0; i < 4; ++i) {
        if (pos_ >= in_.size()) return ErrUnexpectedEnd;
        int h = HexValue(in_[pos_]);
        if (h < 0) return InvalidChar(in_[pos_], "in \\u hexadecimal character escape");
        out = out * 16 + char32_t(h);
        ++pos_;
      }
      return {};
    };
    char32_t r = 0;
    if (Error err = hex4(r)) return err;
    if (r >= 0xD800 && r < 0xDC00) {
      // A high surrogate pairs only with an escaped low one that follows.
      if (pos_ + 1 < in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
        size_t save = pos_;
        pos_ += 2;
        char32_t low = 0;
        if (Error err = hex4(low)) return err;
        if (low >= 0xDC00 && low < 0xE000) {
          r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
        } else {
          r = U'\uFFFD';
          pos_ = save;  // the second escape stands on its own
        }
      } else {
        r = U'\uFFFD';
      }
    } else if (r >= 0xDC00 && r < 0xE000) {
      // A low surrogate that gets here had no high one before it, because a proper pair is
      // consumed together above.
      r = U'\uFFFD';
    }
    if (decoded) AppendRune(*decoded, r);
  }
}

// Checks the spelling only and converts nothing, so long or huge literals pass. The caller
// guarantees that pos_ is on a minus or a digit.
Error Reader::ScanNumber() {
  if (in_[pos_] == '-') {
    ++pos_;
    if (pos_ >= in_.size()) return ErrUnexpectedEnd;
    if (!IsDigit(in_[pos_])) return InvalidChar(in_[pos_], "in numeric literal");
  }
  // A leading zero ends the integer part. In [01] the 1 is left for the next Read, which refuses
  // it after an array element.
  if (in_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
  }
  if (pos_ < in_.size() && in_[pos_] == '.') {
    ++pos_;
    if (pos_ >= in_.size()) return ErrUnexpectedEnd;
    if (!IsDigit(in_[pos_])) return InvalidChar(in_[pos_], "after decimal point in numeric literal");
    while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    // Checked after the optional sign, so both 1e and 1e+ at the end of the input report an
    // unexpected end.
    if (pos_ >= in_.size()) return ErrUnexpectedEnd;
    if (!IsDigit(in_[pos_])) return InvalidChar(in_[pos_], "in exponent of numeric literal");
    while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
  }
  return {};
}

// Compares byte by byte so that the error names the first mismatch: trux fails on 'x' with 'e'
// expected.
Error Reader::ScanLiteral(std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i, ++pos_) {
    if (pos_ >= in_.size()) return ErrUnexpectedEnd;
    if (in_[pos_] != word[i]) {
      return InvalidChar(in_[pos_], "in literal " + std::string(word) + " (expecting " + QuoteChar(word[i]) + ")");
    }
  }
  return {};
}

// The decode flag affects string values only; member names are always decoded. After an error
// every further call returns that same error.
Result<Token> Reader::Read(bool decode) {
  if (err_) return err_;
  // Declared outside the loop because a separator does not end the call: the loop goes on and the
  // following token carries it. The states allow at most one separator before a token.
  char separator = 0;
  for (;;) {
    SkipSpace();
    if (pos_ >= in_.size()) {
      // The input may end only between top-level values; inside a container, or after a separator,
      // the text is cut short.
      if (state_ == State::kTopValue && stack_.empty()) return ErrEnd;
      return Fail(ErrUnexpectedEnd);
    }
    char c = in_[pos_];
    size_t start = pos_;
    Token t;
    switch (c) {
      case ',':
        // A comma needs a finished element or member before it, which refuses [,1] and [1,,2].
        if (state_ == State::kArrayValue) {
          state_ = State::kArrayComma;
        } else if (state_ == State::kObjectValue) {
          state_ = State::kObjectComma;
        } else {
          return Fail(Unexpected(c));
        }
        separator = ',';
        ++pos_;
        continue;
      case ':':
        if (state_ != State::kObjectKey) return Fail(Unexpected(c));
        state_ = State::kObjectColon;
        separator = ':';
        ++pos_;
        continue;
      case '[':
      case '{':
        if (!ValueAllowed()) return Fail(Unexpected(c));
        // Tested before the push, so max_depth_ containers may be open at once: with a limit of 2,
        // the third '[' in [[[ fails.
        if (stack_.size() >= max_depth_) return Fail(NewError("exceeded max depth"));
        stack_.push_back(c == '{');
        state_ = c == '{' ? State::kObjectStart : State::kArrayStart;
        ++pos_;
        t.kind = c == '{' ? Kind::kBeginObject : Kind::kBeginArray;
        break;
      case ']':
        // These two states occur only inside an array, so the stack cannot be empty at the pop and
        // its top is an array. A ']' after a comma is refused here.
        if (state_ != State::kArrayStart && state_ != State::kArrayValue) return Fail(Unexpected(c));
        stack_.pop_back();
        AfterValue();
        ++pos_;
        t.kind = Kind::kEndArray;
        break;
      case '}':
        if (state_ != State::kObjectStart && state_ != State::kObjectValue) return Fail(Unexpected(c));
        stack_.pop_back();
        AfterValue();
        ++pos_;
        t.kind = Kind::kEndObject;
        break;
      case '"':
        // Only in these two states is a string a member name; elsewhere it falls through and is
        // treated as a value.
        if (state_ == State::kObjectStart || state_ == State::kObjectComma) {
          if (Error err = ScanString(&t.str)) return Fail(err);
          state_ = State::kObjectKey;
          t.kind = Kind::kString;
          break;
        }
        [[fallthrough]];
      default: {
        if (!ValueAllowed()) return Fail(Unexpected(c));
        Error err;
        if (c == '"') {
          t.kind = Kind::kString;
          err = ScanString(decode ? &t.str : nullptr);
        } else if (c == '-' || IsDigit(c)) {
          t.kind = Kind::kNumber;
          err = ScanNumber();
        } else if (c == 't') {
          t.kind = Kind::kTrue;
          err = ScanLiteral("true");
        } else if (c == 'f') {
          t.kind = Kind::kFalse;
          err = ScanLiteral("false");
        } else if (c == 'n') {
          t.kind = Kind::kNull;
          err = ScanLiteral("null");
        } else {
          err = Unexpected(c);
        }
        if (err) return Fail(err);
        AfterValue();
        break;
      }
    }
    // The start was taken after white space and separators, so raw holds neither.
    t.raw = in_.substr(start, pos_ - start);
    t.separator = separator;
    return t;
  }
}

Result<Token> Reader::Next() { return Read(true); }

// Consumes nothing but white space and checks no grammar. A pending comma counts as more, so in
// [1,] this is true after the 1 and the error comes from the next read.
bool Reader::More() {
  if (err_) return false;
  SkipSpace();
  return pos_ < in_.size() && in_[pos_] != ']' && in_[pos_] != '}';
}

Result<std::string_view> Reader::ReadValue() {
  if (err_) return err_;
  SkipSpace();
  // The pending separator is consumed here rather than by Read, so that start falls on the value
  // and the returned text does not begin with ',' or ':'.
  if (state_ == State::kArrayValue || state_ == State::kObjectKey) {
    char want = state_ == State::kArrayValue ? ',' : ':';
    if (pos_ >= in_.size() || in_[pos_] != want) {
      return Fail(NewError(want == ',' ? "expected comma after array element" : "expected colon after object key"));
    }
    ++pos_;
    state_ = want == ',' ? State::kArrayComma : State::kObjectColon;
    SkipSpace();
  }
  if (!ValueAllowed()) return Fail(NewError("not at beginning of value"));
  size_t start = pos_;
  // The value is complete when the depth is back at this level: after one token for a scalar,
  // after the matching closer for a container.
  size_t base_depth = stack_.size();
  for (;;) {
    auto t = Read(false);
    // Running out of input is a clean end for Read but a missing value here, so it becomes a
    // sticky error. Other errors were already recorded by Read.
    if (!t.ok()) return t.error() == ErrEnd ? Fail(ErrUnexpectedEnd) : t.error();
    if (stack_.size() == base_depth) return in_.substr(start, pos_ - start);
  }
}

// Anything left after a complete top-level value is refused, even a valid second value, and the
// error sticks for later reads.
Error Reader::Finish() {
  if (err_) return err_;
  SkipSpace();
  if (pos_ >= in_.size()) {
    if (!stack_.empty()) return Fail(ErrUnexpectedEnd);
    return {};
  }
  if (stack_.empty()) return Fail(InvalidChar(in_[pos_], "after top-level value"));
  return Fail(Unexpected(in_[pos_]));
}

Error Valid(std::string_view text) {
  Reader r(text);
  auto v = r.ReadValue();
  if (!v.ok()) return v.error();
  return r.Finish();
}

namespace {

// Copies the raw bytes of a checked string literal, adding the escapes of
// the contract.
void AppendRawString(std::string& out, std::string_view raw) {
  // Works on the literal as written, quotes included. Existing escapes pass through unchanged, so
  // \n is not escaped twice.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      // U+2028 is E2 80 A8 and U+2029 is E2 80 A9, so the third byte decides. Two bytes are
      // skipped here and the loop's own step takes the third.
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

// The old length is kept so that a failure part way through can cut off what was already appended.
// raw must not point into out, whose buffer may move as it grows.
Error AppendCompact(std::string& out, std::string_view raw) {
  size_t keep = out.size();
  Reader r(raw);
  Error err;
  // The depth is 0 before the first token as well as after the last, so first forces one pass. A
  // scalar ends the loop at once, a container when it closes.
  for (bool first = true; first || r.depth() > 0; first = false) {
    auto t = r.Read(false);
    if (!t.ok()) {
      err = t.error() == ErrEnd ? ErrUnexpectedEnd : t.error();
      break;
    }
    if (t->separator) out.push_back(t->separator);
    if (t->kind == Kind::kString) {
      AppendRawString(out, t->raw);
    } else {
      out.append(t->raw);
    }
  }
  if (!err) err = r.Finish();
  if (err) out.resize(keep);
  return err;
}

Result<std::string> Compact(std::string_view raw) {
  std::string out;
  // A starting size only: the result can be longer than the input, since one '<' grows to six
  // bytes.
  out.reserve(raw.size());
  if (Error err = AppendCompact(out, raw)) return err;
  return out;
}

// Takes plain text, unlike AppendRawString, so a backslash in s is data and is doubled.
void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Plain ASCII that needs no escape is copied a run at a time.
  auto plain = [](unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (plain(c)) {
      size_t end = i + 1;
      while (end < s.size() && plain(static_cast<unsigned char>(s[end]))) ++end;
      out.append(s.data() + i, end - i);
      i = end;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(char(c));
          }
      }
      ++i;
      continue;
    }
    size_t width = 0;
    char32_t r = DecodeRune(s, i, &width);
    // An undecodable byte is written as an escape and skipped alone, while a genuine U+FFFD is
    // wider and is copied as it stands.
    if (r == U'\uFFFD' && width <= 1) {
      out += "\\ufffd";
      i += 1;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  out.push_back('"');
}

std::optional<int64_t> ParseInt64(std::string_view literal) {
  if (literal.empty()) return std::nullopt;
  size_t i = literal[0] == '-' ? 1 : 0;
  if (i == literal.size()) return std::nullopt;
  // Without this scan from_chars would stop at the point in 1.0 and yield 1. Leading zeros pass,
  // and from_chars reports values outside the 64-bit range through ec.
  for (size_t j = i; j < literal.size(); ++j) {
    if (!IsDigit(literal[j])) return std::nullopt;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (ec != std::errc() || p != literal.data() + literal.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseDouble(std::string_view literal) {
  // strtod needs a terminated string, which a view does not promise. An overflow comes back as
  // infinity and is refused below.
  std::string s(literal);
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || std::isinf(d) || std::isnan(d)) return std::nullopt;
  return d;
}

}  // namespace base::jsontoken
