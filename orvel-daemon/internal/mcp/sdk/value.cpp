/*
 * Builds JSON trees from tokens and writes them back as text. The kind of a node decides which
 * storage counts: text for scalars, items for arrays, members for objects. Parse uses explicit
 * stacks instead of recursion, while AppendTo recurses once per nesting level; Find and the sorted
 * form of AppendTo agree that the last of duplicate members counts.
 */
#include "orvel-daemon/internal/mcp/sdk/value.h"

#include <algorithm>

#include "base/jsontoken.h"

namespace orveldaemon::mcp::sdk {

namespace jt = base::jsontoken;

// The literal itself is stored, so AppendTo can copy it out just as it does a number, and
// boolean() compares against it.
Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.text_ = b ? "true" : "false";
  return v;
}

// The text is neither checked nor normalised. Equality compares it too, so 1 and 1.0 are different
// values.
Value Value::Number(std::string literal) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(literal);
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}

Value Value::Object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::kObject;
  v.members_ = std::move(members);
  return v;
}

base::Result<Value> Value::Parse(std::string_view text) {
  jt::Reader reader(text, kMaxDepth);
  // Containers being built, innermost last, and for objects the member name
  // waiting for its value.
  std::vector<Value> open;
  std::vector<std::string> keys;
  // The three stacks grow and shrink together. Arrays push an unused name and a false flag so that
  // back() on each stack refers to the same container.
  std::vector<bool> want_key;
  Value root;
  bool have_root = false;
  // Hands a finished value to the innermost container, or makes it the root, which ends the loop.
  // In an object it uses up the waiting name and then expects a new one.
  auto attach = [&](Value v) {
    if (open.empty()) {
      root = std::move(v);
      have_root = true;
      return;
    }
    Value& top = open.back();
    if (top.kind_ == Kind::kArray) {
      top.items_.push_back(std::move(v));
    } else {
      top.members_.emplace_back(std::move(keys.back()), std::move(v));
      want_key.back() = true;
    }
  };
  while (!have_root) {
    auto tok = reader.Next();
    if (!tok.ok()) {
      if (tok.error() == jt::ErrEnd) return base::NewError("unexpected end of JSON input");
      return tok.error();
    }
    switch (tok->kind) {
      case jt::Kind::kBeginObject:
      case jt::Kind::kBeginArray: {
        Value c;
        c.kind_ = tok->kind == jt::Kind::kBeginObject ? Kind::kObject : Kind::kArray;
        open.push_back(std::move(c));
        keys.emplace_back();
        want_key.push_back(tok->kind == jt::Kind::kBeginObject);
        break;
      }
      case jt::Kind::kEndObject:
      case jt::Kind::kEndArray: {
        // The container is moved out and all stacks are popped before attaching, so that attach
        // sees the parent. For {"a":[1]}, the closing bracket leaves the object on top with "a"
        // still waiting, and the array becomes its value.
        Value c = std::move(open.back());
        open.pop_back();
        keys.pop_back();
        want_key.pop_back();
        attach(std::move(c));
        break;
      }
      case jt::Kind::kString:
        // A string is a member name only directly inside an object that waits for one; in
        // {"a":"b"} the first string is kept as the name and the second is attached.
        if (!open.empty() && open.back().kind_ == Kind::kObject && want_key.back()) {
          keys.back() = std::move(tok->str);
          want_key.back() = false;
        } else {
          attach(String(std::move(tok->str)));
        }
        break;
      case jt::Kind::kNumber:
        attach(Number(std::string(tok->raw)));
        break;
      case jt::Kind::kTrue:
        attach(Bool(true));
        break;
      case jt::Kind::kFalse:
        attach(Bool(false));
        break;
      case jt::Kind::kNull:
        attach(Null());
        break;
    }
  }
  // The loop stops as soon as the root is complete, so whatever follows it is only examined here.
  if (base::Error err = reader.Finish()) return err;
  return root;
}

// Searches from the back, in linear time. The pointer refers into this tree and must not be used
// after the members are changed.
const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::kObject) return nullptr;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

void Value::Set(std::string key, Value v) {
  for (auto& m : members_) {
    if (m.first == key) {
      m.second = std::move(v);
      return;
    }
  }
  members_.emplace_back(std::move(key), std::move(v));
}

std::string_view Value::TypeName() const {
  switch (kind_) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "null";
}

void Value::AppendTo(std::string& out, bool sort_keys) const {
  switch (kind_) {
    case Kind::kNull:
      out += "null";
      return;
    case Kind::kBool:
    case Kind::kNumber:
      out += text_;
      return;
    case Kind::kString:
      jt::AppendString(out, text_);
      return;
    case Kind::kArray:
      out += '[';
      for (size_t i = 0; i < items_.size(); ++i) {
        if (i > 0) out += ',';
        items_[i].AppendTo(out, sort_keys);
      }
      out += ']';
      return;
    case Kind::kObject:
      break;
  }
  out += '{';
  if (!sort_keys) {
    for (size_t i = 0; i < members_.size(); ++i) {
      if (i > 0) out += ',';
      jt::AppendString(out, members_[i].first);
      out += ':';
      members_[i].second.AppendTo(out, sort_keys);
    }
    out += '}';
    return;
  }
  // Stable order by key; of equal keys the last one read is written.
  std::vector<const Member*> order;
  // Pointers are sorted instead of members, which leaves this value unchanged and avoids copying
  // subtrees.
  order.reserve(members_.size());
  for (const auto& m : members_) order.push_back(&m);
  std::stable_sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->first < b->first; });
  bool first = true;
  for (size_t i = 0; i < order.size(); ++i) {
    // The stable sort keeps equal keys in the order read, so skipping an entry whose successor has
    // the same key leaves the last: {"b":1,"a":2,"b":3} is written as {"a":2,"b":3}. The comma
    // depends on a flag rather than the index because entry 0 may be skipped.
    if (i + 1 < order.size() && order[i + 1]->first == order[i]->first) continue;
    if (!first) out += ',';
    first = false;
    jt::AppendString(out, order[i]->first);
    out += ':';
    order[i]->second.AppendTo(out, sort_keys);
  }
  out += '}';
}

std::string Value::Encode(bool sort_keys) const {
  std::string out;
  AppendTo(out, sort_keys);
  return out;
}

}  // namespace orveldaemon::mcp::sdk
