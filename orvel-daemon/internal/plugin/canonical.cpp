// Canonical request params and the request fingerprint.
#include <algorithm>

#include "base/crypto.h"
#include "base/jsontoken.h"
#include "orvel-daemon/internal/plugin/hosting.h"

namespace orveldaemon::plugin {

namespace {

namespace jt = base::jsontoken;

// One parsed value: scalars keep their token; containers hold children by
// index into the node arena (no recursion on hostile nesting).
struct Node {
  jt::Kind kind = jt::Kind::kNull;
  // This is a view into the parsed text, so the nodes must not outlive the buffer given to Parse.
  std::string_view raw;    // numbers and literals as written
  std::string str;         // decoded string
  std::vector<std::pair<std::string, size_t>> members;  // objects: key, node
  std::vector<size_t> elements;                          // arrays
};

// True for empty text as well, which is how absent params become "null" in CanonicalJSON.
bool IsSpaceOnly(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Fills nodes so that the outermost value has index 0, which is where Write starts. One pending
// key is enough at any depth: it is consumed when its value's node is added, before the tokens
// inside that value are read.
base::Error Parse(std::string_view text, std::vector<Node>& nodes) {
  jt::Reader r(text);
  std::vector<size_t> open;  // containers being filled
  std::string pending_key;
  bool have_key = false;
  do {
    auto tok = r.Next();
    if (!tok.ok()) return tok.error() == jt::ErrEnd ? base::NewError("unexpected end of JSON input") : tok.error();
    if (tok->kind == jt::Kind::kEndObject || tok->kind == jt::Kind::kEndArray) {
      open.pop_back();
      // In a do-while loop this jumps to the condition, so closing the outermost container ends
      // the loop.
      continue;
    }
    // A member name inside an object.
    if (!open.empty() && nodes[open.back()].kind == jt::Kind::kBeginObject && !have_key) {
      pending_key = std::move(tok->str);
      have_key = true;
      continue;
    }
    size_t idx = nodes.size();
    Node& n = nodes.emplace_back();
    n.kind = tok->kind;
    if (tok->kind == jt::Kind::kString) {
      n.str = std::move(tok->str);
    } else {
      n.raw = tok->raw;
    }
    if (!open.empty()) {
      // The parent is looked up again by index because the emplace_back above may have moved the
      // nodes.
      Node& parent = nodes[open.back()];
      if (parent.kind == jt::Kind::kBeginObject) {
        parent.members.emplace_back(std::move(pending_key), idx);
        have_key = false;
      } else {
        parent.elements.push_back(idx);
      }
    }
    if (tok->kind == jt::Kind::kBeginObject || tok->kind == jt::Kind::kBeginArray) open.push_back(idx);
  } while (!open.empty());
  if (r.More()) {
    // Another complete value, or the syntax error of what follows.
    auto next = r.ReadValue();
    if (!next.ok()) return next.error();
    return base::NewError("multiple JSON values");
  }
  return r.Finish();
}

void Write(std::vector<Node>& nodes, std::string& out) {
  // Explicit stack of (node, next child position).
  std::vector<std::pair<size_t, size_t>> stack{{0, 0}};
  while (!stack.empty()) {
    auto& [idx, pos] = stack.back();
    Node& n = nodes[idx];
    switch (n.kind) {
      case jt::Kind::kBeginObject: {
        // The position is 0 only on the first visit, as it is raised before each descent. Sorting
        // and the opening brace therefore happen once, and an empty object is opened and closed in
        // the same visit.
        if (pos == 0) {
          // Sort by key bytes; a repeated key keeps its last value.
          std::stable_sort(n.members.begin(), n.members.end(),
                           [](const auto& a, const auto& b) { return a.first < b.first; });
          std::vector<std::pair<std::string, size_t>> unique;
          unique.reserve(n.members.size());
          // The stable sort leaves equal keys in input order, so overwriting the index keeps the
          // last one. For {"k":1,"k":{"x":2}} the node holding 1 stays in the arena but is not
          // reached.
          for (auto& m : n.members) {
            if (!unique.empty() && unique.back().first == m.first) {
              unique.back().second = m.second;
            } else {
              unique.push_back(std::move(m));
            }
          }
          n.members = std::move(unique);
          out.push_back('{');
        }
        if (pos == n.members.size()) {
          out.push_back('}');
          stack.pop_back();
          break;
        }
        if (pos > 0) out.push_back(',');
        jt::AppendString(out, n.members[pos].first);
        out.push_back(':');
        size_t child = n.members[pos].second;
        // Advance before pushing: idx and pos are references into the stack, and emplace_back may
        // reallocate it. The child index was copied out for the same reason.
        ++pos;
        stack.emplace_back(child, 0);
        break;
      }
      case jt::Kind::kBeginArray: {
        if (pos == 0) out.push_back('[');
        if (pos == n.elements.size()) {
          out.push_back(']');
          stack.pop_back();
          break;
        }
        if (pos > 0) out.push_back(',');
        size_t child = n.elements[pos];
        ++pos;
        stack.emplace_back(child, 0);
        break;
      }
      case jt::Kind::kString:
        jt::AppendString(out, n.str);
        stack.pop_back();
        break;
      default:
        // Numbers are written as they were read, so 1 and 1.0 remain different and give different
        // fingerprints.
        out.append(n.raw);
        stack.pop_back();
    }
  }
}

}  // namespace

base::Result<std::string> CanonicalJSON(std::string_view params) {
  if (IsSpaceOnly(params)) return std::string("null");
  std::vector<Node> nodes;
  if (base::Error err = Parse(params, nodes)) return err;
  std::string out;
  out.reserve(params.size());
  Write(nodes, out);
  return out;
}

// Hashes the method, a zero byte and the canonical params. Since the canonical form is hashed,
// spacing and key order do not change the result. Params that fail to parse give an error that
// wraps ErrInvalidRequest.
base::Result<std::array<uint8_t, 32>> RequestFingerprint(std::string_view method, std::string_view params) {
  auto canonical = CanonicalJSON(params);
  if (!canonical.ok()) return base::Errorf("{}: params: {}", ErrInvalidRequest, canonical.error().text());
  base::Sha256Hasher h;
  h.Update(method);
  // The length is explicit because a view made from the bare literal would be empty, and nothing
  // would then mark where the method ends.
  h.Update(std::string_view("\0", 1));
  h.Update(*canonical);
  return h.Finish();
}

}  // namespace orveldaemon::plugin
