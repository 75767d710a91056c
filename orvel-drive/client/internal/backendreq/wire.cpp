#include "orvel-drive/client/internal/backendreq/wire.h"

#include <limits>

#include "base/text.h"

namespace orveldrive::backendreq::wire {
namespace {

using base::ordered_json;

std::string TypeName(const ordered_json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number " + v.dump();
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

base::Result<int32_t> Int32Of(const ordered_json& v, std::string_view key) {
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > uint64_t(std::numeric_limits<int32_t>::max())) return Mismatch(v, key, "int32");
    return static_cast<int32_t>(v.get<uint64_t>());
  }
  if (!v.is_number_integer()) return Mismatch(v, key, "int32");
  int64_t wide = v.get<int64_t>();
  if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max()) {
    return Mismatch(v, key, "int32");
  }
  return static_cast<int32_t>(wide);
}

}  // namespace

const ordered_json* Member(const ordered_json& obj, std::string_view key) {
  const ordered_json* found = nullptr;
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::EqualFoldASCII(it.key(), key)) found = &it.value();
  }
  return found;
}

const ordered_json* Present(const ordered_json& obj, std::string_view key) {
  const ordered_json* v = Member(obj, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

base::Error Mismatch(const ordered_json& v, std::string_view field, std::string_view type) {
  return base::Errorf("json: cannot unmarshal {} into field {} of type {}", TypeName(v), field, type);
}

base::Error ReadInt32(const ordered_json& obj, std::string_view key, int32_t& out) {
  std::optional<int32_t> v;
  BASE_RETURN_IF_ERROR(ReadInt32(obj, key, v));
  if (v) out = *v;
  return {};
}

base::Error ReadInt32(const ordered_json& obj, std::string_view key, std::optional<int32_t>& out) {
  const ordered_json* v = Present(obj, key);
  if (v == nullptr) return {};
  BASE_TRY(int32_t n, Int32Of(*v, key));
  out = n;
  return {};
}

base::Error ReadBool(const ordered_json& obj, std::string_view key, bool& out) {
  std::optional<bool> v;
  BASE_RETURN_IF_ERROR(ReadBool(obj, key, v));
  if (v) out = *v;
  return {};
}

base::Error ReadBool(const ordered_json& obj, std::string_view key, std::optional<bool>& out) {
  const ordered_json* v = Present(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return Mismatch(*v, key, "bool");
  out = v->get<bool>();
  return {};
}

base::Error ReadString(const ordered_json& obj, std::string_view key, std::string& out) {
  const ordered_json* v = Present(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return Mismatch(*v, key, "string");
  out = v->get<std::string>();
  return {};
}

base::Error ReadFlex(const ordered_json& obj, std::string_view key, FlexInt64& out) {
  const ordered_json* v = Member(obj, key);
  if (v == nullptr) return {};
  auto parsed = JSONInt64(v->dump());
  if (!parsed.ok()) return base::Errorf("field {}: {}", key, parsed.error());
  if (parsed->Set) out = *parsed;
  return {};
}

base::Result<const ordered_json*> ReadObject(const ordered_json& obj, std::string_view key) {
  const ordered_json* v = Present(obj, key);
  if (v == nullptr) return static_cast<const ordered_json*>(nullptr);
  if (!v->is_object()) return Mismatch(*v, key, "object");
  return v;
}

std::pair<int32_t, std::string> Envelope::Business() const {
  if (code != 0) return {code, message};
  if (has_base_resp && status_code != 0) return {status_code, status_message};
  return {0, {}};
}

base::Error ReadEnvelope(const ordered_json& obj, Envelope& env) {
  BASE_RETURN_IF_ERROR(ReadInt32(obj, "code", env.code));
  BASE_RETURN_IF_ERROR(ReadString(obj, "message", env.message));
  BASE_TRY(const ordered_json* br, ReadObject(obj, "BaseResp"));
  if (br == nullptr) return {};
  env.has_base_resp = true;
  BASE_RETURN_IF_ERROR(ReadInt32(*br, "StatusCode", env.status_code));
  return ReadString(*br, "StatusMessage", env.status_message);
}

}  // namespace orveldrive::backendreq::wire
