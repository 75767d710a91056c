#include "orvel-daemon/cmd/orvel-daemon/internal/jsonrpc/jsonrpc.h"

#include <charconv>
#include <type_traits>

#include <fmt/format.h>

#include "base/json.h"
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

void Append(std::string& out, const Value& v);

void AppendMembers(std::string& out, const Value::Object& members) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, member] : members) {
    if (!first) out.push_back(',');
    first = false;
    jt::AppendString(out, name);
    out.push_back(':');
    Append(out, member);
  }
  out.push_back('}');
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
    case Value::Kind::kObject:
      AppendMembers(out, v.members());
      return;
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

base::Result<Value> DecodeValue(std::string_view data, size_t depth) {
  jt::Reader reader(data);
  Value top;
  if (base::Error err = Walker(reader).Walk(depth, top)) return err;
  auto next = reader.Next();
  if (next) return base::NewError("multiple JSON values: " + TokenText(*next));
  if (!base::Is(next.error(), jt::ErrEnd)) return next.error();
  return top;
}

std::string Encode(const Value& v) {
  std::string out;
  Append(out, v);
  return out;
}

size_t EncodedStringSize(std::string_view s) {
  bool plain = true;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      plain = false;
      break;
    }
  }
  if (plain) return s.size() + 2;
  std::string out;
  jt::AppendString(out, s);
  return out.size();
}

size_t EncodedSize(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return 4;
    case Value::Kind::kBool: return v.boolean() ? 4 : 5;
    case Value::Kind::kNumber: return v.text().size();
    case Value::Kind::kString: return EncodedStringSize(v.text());
    case Value::Kind::kArray: {
      size_t n = 2 + (v.items().empty() ? 0 : v.items().size() - 1);
      for (const Value& item : v.items()) n += EncodedSize(item);
      return n;
    }
    case Value::Kind::kObject: {
      size_t n = 2 + (v.members().empty() ? 0 : v.members().size() - 1);
      for (const auto& [name, member] : v.members()) n += EncodedStringSize(name) + 1 + EncodedSize(member);
      return n;
    }
  }
  return 0;
}

std::string Encode(const Message& m) {
  std::string out;
  AppendMembers(out, m);
  return out;
}

namespace {

// -?(0|[1-9][0-9]*): what the parser reads as an integer.
bool IntegerLiteral(std::string_view t) {
  if (!t.empty() && t.front() == '-') t.remove_prefix(1);
  if (t.empty() || (t.front() == '0' && t.size() > 1)) return false;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Integers as the parser stores them: non-negative ones unsigned, negative
// ones signed, false past 64 bits (the parser makes those floating point).
template <class J>
bool IntegerJSON(const std::string& t, J& out) {
  if (!IntegerLiteral(t)) return false;
  const char* end = t.data() + t.size();
  if (t.front() == '-') {
    typename J::number_integer_t n = 0;
    auto [p, ec] = std::from_chars(t.data(), end, n);
    if (ec != std::errc() || p != end) return false;
    out = n;
  } else {
    typename J::number_unsigned_t n = 0;
    auto [p, ec] = std::from_chars(t.data(), end, n);
    if (ec != std::errc() || p != end) return false;
    out = n;
  }
  return true;
}

template <class J>
void AppendMember(J& obj, const std::string& name, J&& member) {
  auto& members = obj.template get_ref<typename J::object_t&>();
  if constexpr (std::is_same_v<J, base::ordered_json>) {
    // Names arrive unique and in encoding order, which is the parser's.
    static_cast<typename J::object_t::Container&>(members).emplace_back(name, std::move(member));
  } else {
    members.emplace_hint(members.end(), name, std::move(member));
  }
}

template <class J>
bool BuildJSON(const Value& v, size_t depth, J& out) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out = nullptr;
      return true;
    case Value::Kind::kBool:
      out = v.boolean();
      return true;
    case Value::Kind::kNumber:
      return IntegerJSON(v.text(), out);
    case Value::Kind::kString:
      if (!base::ValidUTF8(v.text())) return false;
      out = v.text();
      return true;
    case Value::Kind::kArray: {
      if (depth >= kMaxDepth) return false;
      out = J::array();
      auto& items = out.template get_ref<typename J::array_t&>();
      items.reserve(v.items().size());
      for (const Value& item : v.items()) {
        J j;
        if (!BuildJSON(item, depth + 1, j)) return false;
        items.push_back(std::move(j));
      }
      return true;
    }
    case Value::Kind::kObject: {
      if (depth >= kMaxDepth) return false;
      out = J::object();
      for (const auto& [name, member] : v.members()) {
        if (!base::ValidUTF8(name)) return false;
        J j;
        if (!BuildJSON(member, depth + 1, j)) return false;
        AppendMember(out, name, std::move(j));
      }
      return true;
    }
  }
  return false;
}

// BuildJSON's verdict alone.
bool Buildable(const Value& v, size_t depth) {
  switch (v.kind()) {
    case Value::Kind::kNull:
    case Value::Kind::kBool:
      return true;
    case Value::Kind::kNumber: {
      const std::string& t = v.text();
      if (!IntegerLiteral(t)) return false;
      const char* end = t.data() + t.size();
      if (t.front() == '-') {
        int64_t n = 0;
        auto [p, ec] = std::from_chars(t.data(), end, n);
        return ec == std::errc() && p == end;
      }
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(t.data(), end, n);
      return ec == std::errc() && p == end;
    }
    case Value::Kind::kString:
      return base::ValidUTF8(v.text());
    case Value::Kind::kArray:
      if (depth >= kMaxDepth) return false;
      for (const Value& item : v.items()) {
        if (!Buildable(item, depth + 1)) return false;
      }
      return true;
    case Value::Kind::kObject:
      if (depth >= kMaxDepth) return false;
      for (const auto& [name, member] : v.members()) {
        if (!base::ValidUTF8(name) || !Buildable(member, depth + 1)) return false;
      }
      return true;
  }
  return false;
}

}  // namespace

bool HasDirectJSON(const Value& v) { return Buildable(v, 0); }

std::optional<base::json> DirectJSON(const Value& v) {
  base::json out;
  if (!BuildJSON(v, 0, out)) return std::nullopt;
  return out;
}

std::optional<base::ordered_json> DirectOrderedJSON(const Value& v) {
  base::ordered_json out;
  if (!BuildJSON(v, 0, out)) return std::nullopt;
  return out;
}

bool IsRequest(const Message& m) { return m.contains("method") && m.contains("id"); }
bool IsResponse(const Message& m) { return m.contains("id") && !m.contains("method"); }

// Members are moved in one by one: a braced list would copy every value
// (the elements of an initializer list are const), the whole result tree
// included.
Message MakeRequest(Value id, std::string method, std::optional<Value> params) {
  Message m;
  m.emplace("id", std::move(id));
  m.emplace("jsonrpc", Value::String("2.0"));
  m.emplace("method", Value::String(std::move(method)));
  if (params) m.emplace("params", std::move(*params));
  return m;
}

Message MakeNotification(std::string method, std::optional<Value> params) {
  Message m;
  m.emplace("jsonrpc", Value::String("2.0"));
  m.emplace("method", Value::String(std::move(method)));
  if (params) m.emplace("params", std::move(*params));
  return m;
}

Message MakeSuccess(Value id, Value result) {
  Message m;
  m.emplace("id", std::move(id));
  m.emplace("jsonrpc", Value::String("2.0"));
  m.emplace("result", std::move(result));
  return m;
}

Message MakeError(Value id, const Error& err) {
  Value::Object e;
  e.emplace("code", Value::Int(err.code));
  e.emplace("message", Value::String(err.message));
  if (err.data) e.emplace("data", *err.data);
  Message m;
  m.emplace("error", Value::MakeObject(std::move(e)));
  m.emplace("id", std::move(id));
  m.emplace("jsonrpc", Value::String("2.0"));
  return m;
}

}  // namespace orveldaemon::jsonrpc
