/*
 * Turns requests and responses into JSON-RPC 2.0 text and back. On the way out a builder encodes a
 * Value into raw member text, and EncodeMessage joins the members into one string, compacting the
 * raw ones. On the way in DecodeMessage collects the known members with ParseRecord, checks the
 * version, types the id with MakeID, and then lets the method decide between request and response.
 * Errors cross the same border: AppendError writes one as a JSON object and DecodeWireError builds
 * a new WireError from one, which is why IsWire compares codes as well as identity.
 */
#include "orvel-daemon/internal/jsonrpc2/messages.h"

#include <cmath>
#include <vector>

#include "base/jsontoken.h"
#include "base/sentinel.h"
#include "base/text.h"
#include "orvel-daemon/internal/jsonx/jsonx.h"

namespace orveldaemon::jsonrpc2 {

namespace jt = base::jsontoken;

const base::Error ErrParse = base::KeepSentinel(NewWireError(-32700, "JSON RPC parse error"));
const base::Error ErrInvalidRequest = base::KeepSentinel(NewWireError(-32600, "JSON RPC invalid request"));
const base::Error ErrMethodNotFound = base::KeepSentinel(NewWireError(-32601, "JSON RPC method not found"));
const base::Error ErrInternal = base::KeepSentinel(NewWireError(-32603, "JSON RPC internal error"));
const base::Error ErrUnknown = base::KeepSentinel(NewWireError(-32001, "JSON RPC unknown error"));
const base::Error ErrServerClosing = base::KeepSentinel(NewWireError(-32002, "JSON RPC server is closing"));
const base::Error ErrClientClosing = base::KeepSentinel(NewWireError(-32003, "JSON RPC client is closing"));
// These two carry no code, so IsWire can match them by identity only, and AppendError would write
// either of them with code 0.
const base::Error ErrNotHandled = base::NewSentinel("JSON RPC not handled");
const base::Error ErrAsyncResponse = base::NewSentinel("JSON RPC asynchronous response");

namespace {

constexpr std::string_view kVersion = "2.0";

}  // namespace

// Int64ID(1) and StringID("1") both give "1", so the text suits messages but can't serve as a key
// that keeps identifiers apart.
std::string ID::Text() const {
  if (const int64_t* n = AsInt64()) return std::to_string(*n);
  if (const std::string* s = AsString()) return *s;
  return "<nil>";
}

base::Result<std::string> Value::Encode() const {
  if (const auto* raw = std::get_if<RawJSON>(&v_)) {
    // Empty raw text still counts as a present value and gives "null", whereas a Value holding
    // nothing falls through to the empty string, which EncodeMessage takes as "leave the member
    // out".
    if (raw->text.empty()) return std::string("null");
    return jt::Compact(raw->text);
  }
  if (const auto* doc = std::get_if<base::ordered_json>(&v_)) {
    // The check comes before marshaling so that a document JSON cannot express, such as one
    // holding NaN, comes back as an error.
    if (base::Error err = jsonx::CheckEncodable(*doc)) return err;
    return base::MarshalJSON(*doc);
  }
  return std::string();
}

WireError::WireError(int64_t code, std::string message, std::string data)
    : ErrorNode(std::move(message), std::string(), {}), code_(code), data_(std::move(data)) {}

base::Error NewWireError(int64_t code, std::string message, std::string data) {
  return base::MakeError<WireError>(code, std::move(message), std::move(data));
}

const WireError* AsWireError(const base::Error& err) { return base::As<WireError>(err); }

bool IsWire(const base::Error& err, const base::Error& target) {
  if (base::Is(err, target)) return true;
  // Only the target's own node is examined, not its chain, so a wrapped WireError passed as target
  // gets no match by code. A nil target ends here too.
  const auto* want = dynamic_cast<const WireError*>(target.node());
  if (!want || !err) return false;
  // Walks the whole tree of causes, since a wrapped error may have several. A peer's -32601
  // "Method not found" is a different node from ErrMethodNotFound but matches it through the equal
  // code, also below a wrapper.
  std::vector<base::Error> stack{err};
  while (!stack.empty()) {
    base::Error e = std::move(stack.back());
    stack.pop_back();
    if (const auto* w = dynamic_cast<const WireError*>(e.node()); w && w->code() == want->code()) return true;
    for (auto it = e.causes().rbegin(); it != e.causes().rend(); ++it) stack.push_back(*it);
  }
  return false;
}

base::Result<Request> NewCall(ID id, std::string method, const Value& params) {
  BASE_TRY(std::string raw, params.Encode());
  return Request{std::move(id), std::move(method), std::move(raw)};
}

base::Result<Request> NewNotification(std::string method, const Value& params) {
  // The default ID is invalid; that alone marks the request as a notification, and AppendID then
  // writes no "id".
  return NewCall(ID(), std::move(method), params);
}

base::Result<Response> NewResponse(ID id, const Value& result, base::Error err) {
  // If the result cannot be encoded the whole response fails and err is dropped with it. Otherwise
  // err travels as an error value and becomes JSON only in AppendError.
  BASE_TRY(std::string raw, result.Encode());
  return Response{std::move(raw), std::move(err), std::move(id)};
}

// ---------------------------------------------------------------------------
// Encoding

namespace {

// The leading comma relies on "jsonrpc" having been written first. The key goes out unescaped, so
// it must be a plain literal. A failure may leave out half written, and EncodeMessage then
// discards it.
base::Error AppendRaw(std::string& out, std::string_view key, const std::string& raw) {
  out += ",\"";
  out += key;
  out += "\":";
  return jt::AppendCompact(out, raw);
}

void AppendID(std::string& out, const ID& id) {
  if (!id.IsValid()) return;
  out += ",\"id\":";
  if (const int64_t* n = id.AsInt64()) {
    out += std::to_string(*n);
  } else {
    // Neither an absent id nor an integer gets this far, so AsString() returns a non-null pointer.
    jt::AppendString(out, *id.AsString());
  }
}

// The message is always the outermost text, so context added by wrapping reaches the peer.
// Wrapping ErrMethodNotFound with "x" sends code -32601 and "JSON RPC method not found: x". Data
// is taken only when err itself is a WireError, and an error with no WireError in its chain gets
// code 0.
base::Error AppendError(std::string& out, const base::Error& err) {
  int64_t code = 0;
  std::string_view message = err.text();
  std::string_view data;
  if (const auto* w = dynamic_cast<const WireError*>(err.node())) {
    code = w->code();
    data = w->data();
  } else if (const WireError* inner = AsWireError(err)) {
    code = inner->code();
  }
  out += ",\"error\":{\"code\":";
  out += std::to_string(code);
  out += ",\"message\":";
  jt::AppendString(out, message);
  if (!data.empty()) {
    out += ",\"data\":";
    if (base::Error e = jt::AppendCompact(out, data)) return e;
  }
  out.push_back('}');
  return {};
}

}  // namespace

base::Result<std::string> EncodeMessage(const Message& msg) {
  std::string out = "{\"jsonrpc\":\"2.0\"";
  base::Error err;
  if (const auto* req = std::get_if<Request>(&msg)) {
    AppendID(out, req->id);
    if (!req->method.empty()) {
      out += ",\"method\":";
      jt::AppendString(out, req->method);
    }
    if (!req->params.empty()) err = AppendRaw(out, "params", req->params);
  } else {
    const auto& resp = std::get<Response>(msg);
    AppendID(out, resp.id);
    if (!resp.result.empty()) err = AppendRaw(out, "result", resp.result);
    // The first failure wins: after a bad result the error object is not attempted.
    if (!err && resp.error) err = AppendError(out, resp.error);
  }
  if (err) return base::Errorf("marshaling jsonrpc message: {}", err);
  out.push_back('}');
  return out;
}

// ---------------------------------------------------------------------------
// Decoding

namespace {

// The kind of the value whose checked text is raw.
jt::Kind KindOf(std::string_view raw) {
  // Decides by the first byte alone, so raw must be non-empty and start directly with the value,
  // as the text from ReadValue does. Whatever is left over is taken as a number.
  switch (raw.front()) {
    case '{': return jt::Kind::kBeginObject;
    case '[': return jt::Kind::kBeginArray;
    case '"': return jt::Kind::kString;
    case 't': return jt::Kind::kTrue;
    case 'f': return jt::Kind::kFalse;
    case 'n': return jt::Kind::kNull;
    default: return jt::Kind::kNumber;
  }
}

std::string DecodeString(std::string_view raw) {
  jt::Reader r(raw);
  auto t = r.Next();
  return t.ok() ? std::move(t->str) : std::string();
}

base::Error TypeError(std::string_view raw, std::string_view member, std::string_view type) {
  return base::NewError("json: cannot unmarshal " + std::string(jt::KindName(KindOf(raw))) + " into member " +
                        base::Quote(member) + " of type " + std::string(type));
}

// A string member: null leaves it unchanged.
base::Error StringMember(std::string_view raw, std::string_view member, std::string& out) {
  jt::Kind k = KindOf(raw);
  if (k == jt::Kind::kNull) return {};
  if (k != jt::Kind::kString) return TypeError(raw, member, "string");
  out = DecodeString(raw);
  return {};
}

// Reads the members of the object whose '{' was just read, handing each
// name and exact value text to fn; then checks that the object closed.
template <class Fn>
base::Error EachMember(jt::Reader& r, Fn&& fn) {
  while (r.More()) {
    auto name = r.Next();
    if (!name.ok()) return name.error();
    auto value = r.ReadValue();
    if (!value.ok()) return value.error();
    if (base::Error err = fn(name->str, *value)) return err;
  }
  auto end = r.Next();
  if (!end.ok()) return end.error();
  return {};
}

// Reads the rest of a value whose first token was already read.
base::Error SkipRest(jt::Reader& r, const jt::Token& first) {
  // The opening bracket has already raised the depth, so depth 0 means the value has closed. For
  // "[]" a single further token ends the loop.
  while (!first.IsScalar() && r.depth() > 0) {
    auto t = r.Next();
    if (!t.ok()) return t.error();
  }
  return {};
}

base::Error DecodeWireError(std::string_view raw, base::Error& out) {
  if (KindOf(raw) == jt::Kind::kNull) {
    out = {};
    return {};
  }
  if (KindOf(raw) != jt::Kind::kBeginObject) return TypeError(raw, "error", "object");
  // Members that are missing or null keep these defaults, so "error":{} still yields a non-nil
  // error, with code 0 and an empty message.
  int64_t code = 0;
  std::string message;
  std::string data;
  // The Next() after this consumes the '{' that KindOf has already seen, because EachMember
  // expects to start inside the object.
  jt::Reader r(raw);
  (void)r.Next();
  base::Error err = EachMember(r, [&](const std::string& name, std::string_view v) -> base::Error {
    if (name == "code") {
      jt::Kind k = KindOf(v);
      if (k == jt::Kind::kNull) return {};
      auto n = k == jt::Kind::kNumber ? jt::ParseInt64(v) : std::nullopt;
      if (!n) return TypeError(v, "code", "int64");
      code = *n;
    } else if (name == "message") {
      return StringMember(v, "message", message);
    } else if (name == "data") {
      // Kept as raw text whatever its kind, so a null here becomes the four letters "null" and not
      // an absent value.
      data = std::string(v);
    }
    return {};
  });
  if (err) return err;
  out = NewWireError(code, std::move(message), std::move(data));
  return {};
}

struct WireRecord {
  std::string version;
  std::string id;  // raw text; empty when absent
  std::string method;
  std::string params;
  std::string result;
  base::Error error;
};

base::Error ParseRecord(std::string_view data, WireRecord& rec) {
  jt::Reader r(data);
  auto first = r.Next();
  if (!first.ok()) return first.error() == jt::ErrEnd ? base::NewError("unexpected end of JSON input") : first.error();
  if (first->kind != jt::Kind::kBeginObject) {
    // The rest is read before the kind is judged, so broken JSON is reported as a syntax error and
    // not as a wrong kind. A plain null passes with an empty record, which DecodeMessage then
    // refuses for its version.
    if (base::Error err = SkipRest(r, *first)) return err;
    if (base::Error err = r.Finish()) return err;
    if (first->kind == jt::Kind::kNull) return {};
    return base::NewError("json: cannot unmarshal " + std::string(jt::KindName(first->kind)) +
                          " into a message object");
  }
  base::Error err = EachMember(r, [&](const std::string& name, std::string_view v) -> base::Error {
    if (name == "jsonrpc") return StringMember(v, name, rec.version);
    if (name == "method") return StringMember(v, name, rec.method);
    if (name == "id") {
      // A null id is stored like an absent one, while null params or result stay as the text
      // "null".
      rec.id = KindOf(v) == jt::Kind::kNull ? std::string() : std::string(v);
      // A number too large for a double, such as 1e400, fails here as an unmarshaling error. 1e30
      // fits a double, passes, and is refused later in MakeID with ErrParse.
      if (KindOf(v) == jt::Kind::kNumber && !jt::ParseDouble(v)) {
        return base::NewError("json: cannot unmarshal number " + std::string(v) + " into member \"id\" of type float64");
      }
    } else if (name == "params") {
      rec.params = std::string(v);
    } else if (name == "result") {
      rec.result = std::string(v);
    } else if (name == "error") {
      return DecodeWireError(v, rec.error);
    }
    return {};
  });
  if (err) return err;
  return r.Finish();
}

// The identifier of a decoded "id" member's text (empty: absent or null).
base::Result<ID> MakeID(std::string_view raw) {
  if (raw.empty()) return ID();
  switch (KindOf(raw)) {
    case jt::Kind::kString:
      return StringID(DecodeString(raw));
    case jt::Kind::kNumber: {
      double d = jt::ParseDouble(raw).value_or(0);
      double t = std::trunc(d);
      // Truncation toward zero, as a conversion of the reader's double.
      if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) {
        return base::Errorf("{}: ID {} is beyond the 64-bit range", ErrParse, std::string(raw));
      }
      return Int64ID(static_cast<int64_t>(t));
    }
    default:
      return base::Errorf("{}: invalid ID type {}", ErrParse, std::string(jt::KindName(KindOf(raw))));
  }
}

}  // namespace

base::Result<Message> DecodeMessage(std::string_view data) {
  WireRecord rec;
  if (base::Error err = ParseRecord(data, rec)) return base::Errorf("unmarshaling jsonrpc message: {}", err);
  // Checked before the id is typed, so a message with both a wrong version and a bad id reports
  // the version.
  if (rec.version != kVersion) {
    return base::NewError("invalid message version tag " + base::Quote(rec.version) + "; expected " +
                          base::Quote(kVersion));
  }
  BASE_TRY(ID id, MakeID(rec.id));
  // A non-empty method makes it a request, and any result or error beside it is dropped. An empty
  // method counts as absent.
  if (!rec.method.empty()) return Message(Request{std::move(id), std::move(rec.method), std::move(rec.params)});
  // Returned unwrapped, so callers can compare it directly with ErrInvalidRequest.
  if (!id.IsValid()) return ErrInvalidRequest;
  return Message(Response{std::move(rec.result), std::move(rec.error), std::move(id)});
}

}  // namespace orveldaemon::jsonrpc2
