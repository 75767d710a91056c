/*
 * Turns a byte stream into JSON-RPC messages, one per line, and back again. Options edit a
 * settings struct, ResolveLineOptions fills in the default limit, and Framer copies the result
 * into the configuration of each reader or writer it creates. The line layer deals with limits,
 * delimiters and encoding rules; above it the reader decodes a payload and the writer encodes one.
 * With strict messages on, the raw text is also checked in both directions: before decoding on the
 * way in, and through a hook of the line writer on the way out.
 */
#include <optional>

#include "base/jsontoken.h"
#include "base/text.h"
#include "orvel-daemon/internal/jsonrpc2ext/jsonrpc2ext.h"

namespace orveldaemon::jsonrpc2ext {

namespace jt = base::jsontoken;

// Limits both directions. Without this option the reader still gets the default maximum, while the
// writer gets none.
LineOption WithMaxLine(int64_t n) {
  return [n](LineFramerSettings& s) {
    s.max_line = n;
    s.limit_writes = true;
  };
}
LineOption WithNoBatch() {
  return [](LineFramerSettings& s) { s.no_batch = true; };
}
LineOption WithRejectBlankLines() {
  return [](LineFramerSettings& s) { s.reject_blank = true; };
}
LineOption WithRequiredLineDelimiter() {
  return [](LineFramerSettings& s) { s.require_delimiter = true; };
}
LineOption WithStrictUTF8() {
  return [](LineFramerSettings& s) { s.strict_utf8 = true; };
}
LineOption WithRejectEmbeddedCarriageReturns() {
  return [](LineFramerSettings& s) { s.reject_embedded_cr = true; };
}
LineOption WithStrictMessages() {
  return [](LineFramerSettings& s) { s.strict_messages = true; };
}
LineOption WithWriteOutcomeUncertain() {
  return [](LineFramerSettings& s) { s.report_uncertain_writes = true; };
}

// ---------------------------------------------------------------------------
// Strict check

namespace {

base::Error Invalid(std::string_view detail) { return base::Errorf("{}: {}", ErrInvalidLine, detail); }

// Looks at the first token only, so text after it goes unnoticed. An unreadable token gives kNull,
// just like a literal null, so callers compare with the kind they want instead of testing for
// kNull.
jt::Kind KindOf(std::string_view raw) {
  jt::Reader r(raw);
  auto t = r.Next();
  return t.ok() ? t->kind : jt::Kind::kNull;
}

std::string DecodedString(std::string_view raw) {
  jt::Reader r(raw);
  auto t = r.Next();
  return t.ok() ? std::move(t->str) : std::string();
}

base::Error ValidateStrictID(std::string_view raw) {
  raw = base::TrimSpace(raw);
  if (raw.empty() || raw == "null") return Invalid("id must be a string or integer");
  if (raw.front() == '"') {
    if (jt::Valid(raw) || KindOf(raw) != jt::Kind::kString) return Invalid("invalid string id");
    return {};
  }
  if (KindOf(raw) != jt::Kind::kNumber) return Invalid("id must be a string or integer");
  std::optional<int64_t> n = jt::ParseInt64(raw);
  if (!n) return Invalid("numeric id must fit int64");
  double d = static_cast<double>(*n);
  // The id must survive a trip through double: 9007199254740993 (2^53 + 1) comes back as
  // 9007199254740992 and is refused, while 2^53 itself passes. The range test has to run first,
  // because the largest int64 rounds up to 2^63, and casting that back to int64_t is undefined.
  if (d >= 9223372036854775808.0 || static_cast<int64_t>(d) != *n) {
    return Invalid("numeric id cannot be preserved by the typed API");
  }
  return {};
}

base::Error ValidateStrictError(std::string_view raw) {
  jt::Reader r(raw);
  auto first = r.Next();
  if (!first.ok() || first->kind != jt::Kind::kBeginObject) return Invalid("error must be an object");
  bool has_code = false, has_message = false, has_data = false;
  while (r.More()) {
    auto name = r.Next();
    if (!name.ok()) return Invalid("read error member: " + name.error().text());
    if (name->kind != jt::Kind::kString) return Invalid("error member name is not a string");
    // Points at the flag of the recognized member, or is null for an unknown name. The pointer
    // also identifies the member in the type checks further down.
    bool* seen = name->str == "code" ? &has_code : name->str == "message" ? &has_message
                                                : name->str == "data"  ? &has_data
                                                                       : nullptr;
    if (seen && *seen) return Invalid("duplicate error member " + base::Quote(name->str));
    auto value = r.ReadValue();
    if (!value.ok()) return Invalid("decode error member " + base::Quote(name->str) + ": " + value.error().text());
    // Tested after the value is read, so a malformed value under an unknown name is reported as a
    // decode error.
    if (!seen) return Invalid("unknown error member " + base::Quote(name->str));
    *seen = true;
    if (seen == &has_code && (KindOf(*value) != jt::Kind::kNumber || !jt::ParseInt64(*value))) {
      return Invalid("error code must be an integer");
    }
    if (seen == &has_message && KindOf(*value) != jt::Kind::kString) return Invalid("error message must be a string");
  }
  auto end = r.Next();
  // Only code and message are required; data may be absent, and its value is not restricted to a
  // type.
  if (!end.ok() || end->kind != jt::Kind::kEndObject || !has_code || !has_message) {
    return Invalid("error requires code and message");
  }
  if (r.Finish()) return Invalid("multiple error values");
  return {};
}

}  // namespace

// Works on the raw text because the decoder drops unknown members without an error. It first
// collects the members, then checks the version, the shape and the id. An empty error means the
// payload is accepted.
base::Error ValidateStrictMessage(std::string_view payload) {
  static constexpr std::string_view kNames[] = {"jsonrpc", "id", "method", "params", "result", "error"};
  // These values index both kNames and members, so the order here must match kNames, and a new
  // member also changes the array size and the loop bound.
  enum { kJsonrpc, kId, kMethod, kParams, kResult, kError };
  std::optional<std::string_view> members[6];
  jt::Reader r(payload);
  auto first = r.Next();
  if (!first.ok() || first->kind != jt::Kind::kBeginObject) return Invalid("message must be one JSON object");
  while (r.More()) {
    auto name = r.Next();
    if (!name.ok()) return Invalid("read message member: " + name.error().text());
    if (name->kind != jt::Kind::kString) return Invalid("message member name is not a string");
    int index = -1;
    for (int i = 0; i < 6; ++i) {
      if (kNames[i] == name->str) index = i;
    }
    // Without this test a repeated member would overwrite the first: in {"id":1,"id":2} the second
    // id finds its slot filled and is refused.
    if (index >= 0 && members[index]) return Invalid("duplicate member " + base::Quote(name->str));
    if (index < 0) return Invalid("unknown member " + base::Quote(name->str));
    auto value = r.ReadValue();
    if (!value.ok()) return Invalid("decode member " + base::Quote(name->str) + ": " + value.error().text());
    members[index] = *value;
  }
  auto end = r.Next();
  if (!end.ok() || end->kind != jt::Kind::kEndObject) return Invalid("unterminated message object");
  if (r.Finish()) return Invalid("multiple JSON values");

  const auto& version = members[kJsonrpc];
  if (!version || KindOf(*version) != jt::Kind::kString || DecodedString(*version) != "2.0") {
    return Invalid("jsonrpc must be " + base::Quote("2.0"));
  }
  // The presence of method alone decides between request and response. A request may lack an id; a
  // response may not.
  if (members[kMethod]) {
    if (KindOf(*members[kMethod]) != jt::Kind::kString || DecodedString(*members[kMethod]).empty()) {
      return Invalid("request method must be a non-empty string");
    }
    if (members[kResult] || members[kError]) return Invalid("request contains response members");
    if (members[kParams]) {
      // The first character is enough to tell the type, since ReadValue has already parsed the
      // whole value. A null is refused here.
      std::string_view p = base::TrimSpace(*members[kParams]);
      if (p.empty() || (p.front() != '{' && p.front() != '[')) return Invalid("params must be an object or array");
    }
  } else {
    // The two has_value results are equal when both or neither are present, so exactly one is
    // required. Presence counts, not content: "result":null is a valid result.
    if (!members[kId] || members[kParams] || members[kResult].has_value() == members[kError].has_value()) {
      return Invalid("invalid response shape");
    }
    if (members[kError]) {
      if (base::Error err = ValidateStrictError(*members[kError])) return err;
    }
  }
  if (members[kId]) return ValidateStrictID(*members[kId]);
  return {};
}

// ---------------------------------------------------------------------------
// Framer

namespace {

class LineReader final : public jsonrpc2::Reader {
 public:
  LineReader(std::shared_ptr<base::ByteReader> in, jsonrpc2line::ReaderConfig config, bool strict)
      : lines_(std::move(in), std::move(config)), strict_(strict) {}

  // Checks the context before taking anything from the stream. Errors of the line layer pass
  // through unchanged, while decode failures are wrapped in ErrInvalidLine.
  base::Result<jsonrpc2::Message> Read(const base::Context& ctx) override {
    if (ctx.Done()) return ctx.Err();
    BASE_TRY(std::string payload, lines_.Read(ctx));
    if (strict_) {
      if (base::Error err = ValidateStrictMessage(payload)) return err;
    }
    auto msg = jsonrpc2::DecodeMessage(payload);
    if (!msg.ok()) return base::Errorf("{}: decode JSON-RPC message: {}", ErrInvalidLine, msg.error());
    return msg;
  }

 private:
  jsonrpc2line::Reader lines_;
  bool strict_;
};

class LineWriter final : public jsonrpc2::Writer {
 public:
  LineWriter(std::shared_ptr<base::ByteWriter> out, jsonrpc2line::WriterConfig config, bool strict)
      : lines_(std::move(out), std::move(config)), strict_(strict) {}

  base::Error Write(const base::Context& ctx, const jsonrpc2::Message& msg) override {
    if (ctx.Done()) return ctx.Err();
    const jsonrpc2::Message* out = &msg;
    // Declared outside the if because out may point to it until EncodeAndWrite has returned.
    jsonrpc2::Message with_null;
    // A response with neither result nor error would encode without both members and then fail the
    // strict shape check. A copy with a null result is sent instead, leaving the caller's message
    // untouched.
    if (const auto* resp = std::get_if<jsonrpc2::Response>(&msg); strict_ && resp && resp->result.empty() && !resp->error) {
      with_null = jsonrpc2::Response{"null", {}, resp->id};
      out = &with_null;
    }
    jsonrpc2line::WriteResult r = lines_.EncodeAndWrite(ctx, [out]() -> base::Result<std::string> {
      auto text = jsonrpc2::EncodeMessage(*out);
      if (!text.ok()) return base::Errorf("marshaling JSON-RPC message: {}", text.error());
      return text;
    });
    return r.Err;
  }

 private:
  jsonrpc2line::Writer lines_;
  bool strict_;
};

class Framer final : public jsonrpc2::Framer {
 public:
  explicit Framer(LineFramerSettings s) : s_(s) {}

  std::shared_ptr<jsonrpc2::Reader> NewReader(std::shared_ptr<base::ByteReader> in) override {
    jsonrpc2line::ReaderConfig c;
    // Positive whenever the settings came from ResolveLineOptions, so reads are bounded.
    c.MaxPayloadBytes = s_.max_line;
    c.RejectBatch = s_.no_batch;
    c.RejectBlankLines = s_.reject_blank;
    c.RequireDelimiter = s_.require_delimiter;
    c.StrictUTF8 = s_.strict_utf8;
    c.RejectEmbeddedCarriageReturn = s_.reject_embedded_cr;
    return std::make_shared<LineReader>(std::move(in), std::move(c), s_.strict_messages);
  }

  std::shared_ptr<jsonrpc2::Writer> NewWriter(std::shared_ptr<base::ByteWriter> out) override {
    jsonrpc2line::WriterConfig c;
    // Zero means no limit for the line writer. The batch, blank line and delimiter rules have no
    // counterpart here; they apply to reading only.
    c.MaxPayloadBytes = s_.limit_writes ? s_.max_line : 0;
    c.StrictUTF8 = s_.strict_utf8;
    c.RejectEmbeddedCarriageReturn = s_.reject_embedded_cr;
    if (s_.strict_messages) c.Validate = ValidateStrictMessage;
    c.FailClosedWrites = s_.report_uncertain_writes;
    return std::make_shared<LineWriter>(std::move(out), std::move(c), s_.strict_messages);
  }

 private:
  LineFramerSettings s_;
};

}  // namespace

// Options run in order, so for the same setting the last one wins, and empty ones are skipped. The
// default is filled in afterwards: WithMaxLine(-5) ends up with kDefaultMaxLine and still limits
// writes.
LineFramerSettings ResolveLineOptions(const std::vector<LineOption>& options) {
  LineFramerSettings s;
  for (const auto& opt : options) {
    if (opt) opt(s);
  }
  if (s.max_line <= 0) s.max_line = kDefaultMaxLine;
  return s;
}

std::shared_ptr<jsonrpc2::Framer> LineFramer(const std::vector<LineOption>& options) {
  return std::make_shared<Framer>(ResolveLineOptions(options));
}

std::shared_ptr<jsonrpc2::Framer> LineFramer(std::initializer_list<LineOption> options) {
  // Building the vector explicitly selects the other overload; passing the list on as it is would
  // call this function again.
  return LineFramer(std::vector<LineOption>(options));
}

}  // namespace orveldaemon::jsonrpc2ext
