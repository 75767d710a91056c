#include "orvel-daemon/cmd/orvel-daemon/internal/jsonrpc/jsonrpc.h"

#include <fmt/format.h>

#include "base/jsontoken.h"
#include "base/text.h"

namespace orveldaemon::jsonrpc {

namespace jt = base::jsontoken;

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

Value Value::Number(std::string literal) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(literal);
  return v;
}

Value Value::Int(int64_t i) { return Number(std::to_string(i)); }

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

Value Value::MakeArray(Array items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}

Value Value::MakeObject(Object members) {
  Value v;
  v.kind_ = Kind::kObject;
  v.members_ = std::move(members);
  return v;
}

namespace {

// Walks one value, checking the strict rules and building it.
class Walker {
 public:
  explicit Walker(jt::Reader& r) : r_(r) {}

  base::Error Walk(size_t depth, Value& out) {
    if (depth > kMaxDepth) return base::NewError(fmt::format("daemon JSON exceeds max depth {}", kMaxDepth));
    auto tok = r_.Next();
    if (!tok) {
      // Nothing at all where a value must be: an empty message.
      if (base::Is(tok.error(), jt::ErrEnd)) return base::NewError("unexpected end of JSON input");
      return tok.error();
    }
    switch (tok->kind) {
      case jt::Kind::kNull: out = Value(); return {};
      case jt::Kind::kTrue: out = Value::Bool(true); return {};
      case jt::Kind::kFalse: out = Value::Bool(false); return {};
      case jt::Kind::kNumber: out = Value::Number(std::string(tok->raw)); return {};
      case jt::Kind::kString: out = Value::String(std::move(tok->str)); return {};
      case jt::Kind::kBeginArray: {
        out = Value::MakeArray();
        while (r_.More()) {
          out.items().emplace_back();
          if (base::Error err = Walk(depth + 1, out.items().back())) return err;
        }
        auto end = r_.Next();
        if (!end) return end.error();
        if (end->kind != jt::Kind::kEndArray) return base::NewError("invalid JSON array terminator");
        return {};
      }
      case jt::Kind::kBeginObject: {
        out = Value::MakeObject();
        for (;;) {
          if (!r_.More()) {
            auto end = r_.Next();
            if (!end) return end.error();
            if (end->kind != jt::Kind::kEndObject) return base::NewError("invalid JSON object terminator");
            return {};
          }
          auto name = r_.Next();
          if (!name) return name.error();
          if (name->kind != jt::Kind::kString) return base::NewError("JSON object member name is not a string");
          auto [it, fresh] = out.members().try_emplace(std::move(name->str));
          if (!fresh) return base::NewError("duplicate JSON member " + base::Quote(it->first));
          if (base::Error err = Walk(depth + 1, it->second)) return err;
        }
      }
      default:
        return base::NewError("unexpected JSON delimiter");
    }
  }

 private:
  jt::Reader& r_;
};

// A token as JSON: a bracket or brace by its character code.
std::string TokenText(const jt::Token& t) {
  switch (t.kind) {
    case jt::Kind::kBeginObject: return "123";
    case jt::Kind::kEndObject: return "125";
    case jt::Kind::kBeginArray: return "91";
    case jt::Kind::kEndArray: return "93";
    case jt::Kind::kString: {
      std::string out;
      jt::AppendString(out, t.str);
      return out;
    }
    default: return std::string(t.raw);
  }
}

void Append(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: out += "null"; return;
    case Value::Kind::kBool: out += v.boolean() ? "true" : "false"; return;
    case Value::Kind::kNumber: out += v.text(); return;
    case Value::Kind::kString: jt::AppendString(out, v.text()); return;
    case Value::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        Append(out, item);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : v.members()) {
        if (!first) out.push_back(',');
        first = false;
        jt::AppendString(out, name);
        out.push_back(':');
        Append(out, member);
      }
      out.push_back('}');
      return;
    }
  }
}

const char* KindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kNumber: return "number";
    case Value::Kind::kString: return "string";
    case Value::Kind::kArray: return "array";
    default: return "object";
  }
}

}  // namespace

base::Result<Message> DecodeMessage(std::string_view data) {
  jt::Reader reader(data);
  Value top;
  if (base::Error err = Walker(reader).Walk(1, top)) return err;
  auto next = reader.Next();
  if (next) return base::NewError("multiple JSON values in one daemon frame: " + TokenText(*next));
  if (!base::Is(next.error(), jt::ErrEnd)) return next.error();
  if (top.is_null()) return Message{};
  if (top.kind() != Value::Kind::kObject) {
    return base::NewError(fmt::format("json: cannot unmarshal {} into a value of type jsonrpc.Message", KindName(top.kind())));
  }
  return std::move(top.members());
}

std::string Encode(const Value& v) {
  std::string out;
  Append(out, v);
  return out;
}

std::string Encode(const Message& m) { return Encode(Value::MakeObject(m)); }

bool IsRequest(const Message& m) { return m.contains("method") && m.contains("id"); }
bool IsResponse(const Message& m) { return m.contains("id") && !m.contains("method"); }

Message MakeRequest(Value id, std::string method, std::optional<Value> params) {
  Message m{{"jsonrpc", Value::String("2.0")}, {"id", std::move(id)}, {"method", Value::String(std::move(method))}};
  if (params) m.emplace("params", std::move(*params));
  return m;
}

Message MakeNotification(std::string method, std::optional<Value> params) {
  Message m{{"jsonrpc", Value::String("2.0")}, {"method", Value::String(std::move(method))}};
  if (params) m.emplace("params", std::move(*params));
  return m;
}

Message MakeSuccess(Value id, Value result) {
  return Message{{"jsonrpc", Value::String("2.0")}, {"id", std::move(id)}, {"result", std::move(result)}};
}

Message MakeError(Value id, const Error& err) {
  Value::Object e{{"code", Value::Int(err.code)}, {"message", Value::String(err.message)}};
  if (err.data) e.emplace("data", *err.data);
  return Message{{"jsonrpc", Value::String("2.0")}, {"id", std::move(id)}, {"error", Value::MakeObject(std::move(e))}};
}

}  // namespace orveldaemon::jsonrpc
