// Fuzz entry point of the 64-bit walk: for any JSON document, normalising
// against a result shape changes nothing but int64 positions that held a
// decimal string (now that number), is idempotent, and the strict decoder
// then either fills the record or fails cleanly.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvel-drive/client/internal/backendreq/backendreq.h"
#include "orvel-drive/client/proxy/apiclient/wire_fuzz.h"

namespace orveldrive::apiclient::wire {

namespace {

// Uses the same JSONInt64 call as the walk, so both agree on what counts as a decimal string.
// Writes out only when it returns true.
bool DecimalString(const base::json& v, int64_t* out) {
  if (!v.is_string()) return false;
  auto r = backendreq::JSONInt64(base::MarshalJSON(v));
  if (!r.ok() || !r->Set) return false;
  *out = r->Value;
  return true;
}

// Empty when after is before normalised against shape, else what differs.
std::string Compare(const base::json& before, const base::json& after, const Shape& shape, const std::string& at) {
  // Recurses along the shape as the walk does; at grows into a path such as $.items[0].id that
  // names the first difference.
  switch (shape.kind) {
    case Shape::Kind::kInt64: {
      int64_t n = 0;
      if (DecimalString(before, &n)) {
        // The type is tested besides the value because JSON numbers compare equal across types:
        // 7.0 would otherwise pass for 7.
        return after.is_number_integer() && after == base::json(n) ? "" : at + ": decimal string not replaced";
      }
      return before == after ? "" : at + ": changed although not a decimal string";
    }
    case Shape::Kind::kObject: {
      if (!before.is_object()) return before == after ? "" : at + ": non-object changed";
      // Equal sizes, together with each old key being found again below, prove that no member was
      // added or lost.
      if (!after.is_object() || after.size() != before.size()) return at + ": members changed";
      for (auto it = before.begin(); it != before.end(); ++it) {
        auto other = after.find(it.key());
        if (other == after.end()) return at + ": member lost";
        // Stays null for a key the shape does not list; such a member has to be unchanged,
        // whatever it holds.
        const Shape* field = nullptr;
        for (const auto& [k, s] : shape.fields) {
          if (k == it.key()) field = &s;
        }
        std::string why = field ? Compare(*it, *other, *field, at + "." + it.key())
                                : (*it == *other ? "" : at + "." + it.key() + ": unknown member changed");
        if (!why.empty()) return why;
      }
      return "";
    }
    case Shape::Kind::kList: {
      if (!before.is_array()) return before == after ? "" : at + ": non-list changed";
      if (!after.is_array() || after.size() != before.size()) return at + ": elements changed";
      for (size_t i = 0; i < before.size(); ++i) {
        std::string why = Compare(before[i], after[i], shape.element.front(), at + "[" + std::to_string(i) + "]");
        if (!why.empty()) return why;
      }
      return "";
    }
    case Shape::Kind::kOther:
      return before == after ? "" : at + ": value outside the walk changed";
  }
  return "";
}

}  // namespace

std::string CheckNormalization(std::string_view input) {
  auto parsed = base::ParseJSON(input);
  // Text that is not JSON has no tree to normalise and counts as a pass.
  if (!parsed.ok()) return "";
  const Shape& shape = ShapeOf<fuzz::Doc>();
  // A copy, since *parsed is still needed as the state before the walk.
  base::json once = *parsed;
  NormalizeInt64(once, shape);
  if (std::string why = Compare(*parsed, once, shape, "$"); !why.empty()) return why;
  base::json twice = once;
  NormalizeInt64(twice, shape);
  if (twice != once) return "not idempotent";
  fuzz::Doc doc;
  // Calls the codec directly because wire::Decode would run the walk again. Failing to decode is a
  // valid outcome; only an error that lacks the prefix written by Mismatch breaks the property.
  base::Error err = Codec<fuzz::Doc>::Decode(once, doc, "");
  if (err && !err.text().starts_with("json: cannot unmarshal ")) return "unexpected decode failure: " + err.text();
  return "";
}

}  // namespace orveldrive::apiclient::wire

// libFuzzer calls this for each input and takes the abort as a crash, so the reason is printed
// first.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string why = orveldrive::apiclient::wire::CheckNormalization(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::abort();
  }
  return 0;
}
