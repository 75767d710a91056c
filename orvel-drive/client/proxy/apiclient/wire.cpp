/*
 * Prepares a parsed JSON tree for strict decoding by turning strings into numbers where a result
 * expects a 64-bit integer, and words the decoder's mismatch errors. The walk follows the expected
 * shape and reports nothing: a value that does not fit is left for the decoder to judge.
 */
#include "orvel-drive/client/proxy/apiclient/wire.h"

#include <fmt/format.h>

#include "orvel-drive/client/internal/backendreq/backendreq.h"

namespace orveldrive::apiclient::wire {

void NormalizeInt64(base::json& tree, const Shape& shape) {
  switch (shape.kind) {
    case Shape::Kind::kInt64:
      if (tree.is_string()) {
        // JSONInt64 reads JSON text, so the string is marshalled back with its quotes. If no
        // number comes of it, the string stays and Codec<int64_t> refuses it.
        auto parsed = backendreq::JSONInt64(base::MarshalJSON(tree));
        if (parsed.ok() && parsed->Set) tree = parsed->Value;
      }
      return;
    case Shape::Kind::kObject:
      if (!tree.is_object()) return;
      for (const auto& [key, field] : shape.fields) {
        auto it = tree.find(key);
        if (it != tree.end()) NormalizeInt64(*it, field);
      }
      return;
    case Shape::Kind::kList:
      if (!tree.is_array() || shape.element.empty()) return;
      for (base::json& item : tree) NormalizeInt64(item, shape.element.front());
      return;
    case Shape::Kind::kOther:
      return;
  }
}

namespace internal {

std::string TypeName(const base::json& v) {
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return v.type_name();
}

base::Error Mismatch(const base::json& v, std::string_view where, std::string_view type) {
  if (where.empty()) return base::Errorf("json: cannot unmarshal {} into value of type {}", TypeName(v), type);
  return base::Errorf("json: cannot unmarshal {} into field {} of type {}", TypeName(v), where, type);
}

std::string Join(std::string_view where, std::string_view key) {
  return where.empty() ? std::string(key) : fmt::format("{}.{}", where, key);
}

}  // namespace internal
}  // namespace orveldrive::apiclient::wire
