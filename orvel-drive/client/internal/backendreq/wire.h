// Field readers of the backend gateway's JSON answers, with the gateway's
// decoding rules: member names match without regard to letter case (a
// later duplicate overrides an earlier one), a missing member or null
// leaves the field as it was, a value of the wrong type is an error in the
// form "json: cannot unmarshal <type> into field <name> of type <type>",
// and 64-bit integers arrive as numbers or decimal strings (FlexInt64).
//
//   BASE_RETURN_IF_ERROR(wire::ReadInt32(obj, "code", env.code));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "orvel-drive/client/internal/backendreq/backendreq.h"

namespace orveldrive::backendreq::wire {

// The last member of obj named key (letter case ignored), or null.
const base::ordered_json* Member(const base::ordered_json& obj, std::string_view key);
// A member that is there and not null, or null.
const base::ordered_json* Present(const base::ordered_json& obj, std::string_view key);

// The type error for value v of field.
base::Error Mismatch(const base::ordered_json& v, std::string_view field, std::string_view type);

base::Error ReadInt32(const base::ordered_json& obj, std::string_view key, int32_t& out);
base::Error ReadInt32(const base::ordered_json& obj, std::string_view key, std::optional<int32_t>& out);
base::Error ReadBool(const base::ordered_json& obj, std::string_view key, bool& out);
base::Error ReadBool(const base::ordered_json& obj, std::string_view key, std::optional<bool>& out);
base::Error ReadString(const base::ordered_json& obj, std::string_view key, std::string& out);
// A FlexInt64 member; null and "" leave out unset. Errors: "field <key>: <cause>".
base::Error ReadFlex(const base::ordered_json& obj, std::string_view key, FlexInt64& out);
// An object member: null when missing or null, else the object.
base::Result<const base::ordered_json*> ReadObject(const base::ordered_json& obj, std::string_view key);

// The business envelope: "code" and "message", and "BaseResp" with its
// "StatusCode" and "StatusMessage".
struct Envelope {
  int32_t code = 0;
  std::string message;
  bool has_base_resp = false;
  int32_t status_code = 0;
  std::string status_message;

  // The business failure and its text: "code" first, then "BaseResp";
  // {0, ""} when neither failed.
  std::pair<int32_t, std::string> Business() const;
};
base::Error ReadEnvelope(const base::ordered_json& obj, Envelope& env);

}  // namespace orveldrive::backendreq::wire
