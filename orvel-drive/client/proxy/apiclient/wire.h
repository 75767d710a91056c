// Strict decoding of backend answers into result records, and the 64-bit
// walk that lets every int64 field of a result accept a JSON number or a
// decimal string (the gateway renders 64-bit integers as strings when asked
// to).
//
// A record type is made decodable by a `WireFields` function beside it (found
// by argument-dependent lookup) that lists its JSON keys and members:
//
//   struct Volume { int64_t VolumeID = 0; std::string Name; };
//   inline auto WireFields(Volume*) {
//     return std::make_tuple(wire::Field("volume_id", &Volume::VolumeID),
//                            wire::Field("name", &Volume::Name));
//   }
//
// Member types: int64_t, int32_t, bool, std::string, std::optional and
// std::vector of these, and other described records. Keys are matched
// exactly; unknown keys are ignored; a missing key or null leaves the
// member as it was; every other mismatch is an error ("json: cannot
// unmarshal string into field rule_set.rule_version of type int32").
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace orveldrive::apiclient::wire {

// What the walk needs to know of an expected result.
struct Shape {
  enum class Kind { kOther, kInt64, kObject, kList };
  struct Field;
  Kind kind = Kind::kOther;
  std::vector<Field> fields;   // kObject
  std::vector<Shape> element;  // kList: exactly one
};
// A named struct, not a std::pair: a pair of a type still being defined
// does not compile with clang and libstdc++.
struct Shape::Field {
  std::string key;
  Shape shape;
};

// Wherever shape expects a 64-bit integer and tree holds a string that
// parses as a base-10 int64, replaces the string by that number. Objects
// are walked by their fields' keys, lists element by element; other
// values and strings that do not parse stay as they are.
void NormalizeInt64(base::json& tree, const Shape& shape);

template <class T, class M>
struct FieldRef {
  std::string_view key;
  M T::*member;
};
template <class T, class M>
constexpr FieldRef<T, M> Field(std::string_view key, M T::*member) {
  return {key, member};
}

template <class T>
concept Described = requires(T* p) { WireFields(p); };

namespace internal {
std::string TypeName(const base::json& v);
base::Error Mismatch(const base::json& v, std::string_view where, std::string_view type);
std::string Join(std::string_view where, std::string_view key);
}  // namespace internal

template <class T>
struct Codec;

template <>
struct Codec<int64_t> {
  static Shape MakeShape() { return Shape{Shape::Kind::kInt64, {}, {}}; }
  static base::Error Decode(const base::json& v, int64_t& out, std::string_view where) {
    if (v.is_null()) return {};
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      out = v.get<int64_t>();
      return {};
    }
    if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v.get<uint64_t>());
      return {};
    }
    return internal::Mismatch(v, where, "int64");
  }
};

template <>
struct Codec<int32_t> {
  static Shape MakeShape() { return Shape{}; }
  static base::Error Decode(const base::json& v, int32_t& out, std::string_view where) {
    if (v.is_null()) return {};
    int64_t wide = 0;
    if (v.is_number_unsigned()) {
      if (v.get<uint64_t>() > uint64_t(std::numeric_limits<int32_t>::max())) return internal::Mismatch(v, where, "int32");
      wide = static_cast<int64_t>(v.get<uint64_t>());
    } else if (v.is_number_integer()) {
      wide = v.get<int64_t>();
    } else {
      return internal::Mismatch(v, where, "int32");
    }
    if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max()) {
      return internal::Mismatch(v, where, "int32");
    }
    out = static_cast<int32_t>(wide);
    return {};
  }
};

template <>
struct Codec<bool> {
  static Shape MakeShape() { return Shape{}; }
  static base::Error Decode(const base::json& v, bool& out, std::string_view where) {
    if (v.is_null()) return {};
    if (!v.is_boolean()) return internal::Mismatch(v, where, "bool");
    out = v.get<bool>();
    return {};
  }
};

template <>
struct Codec<std::string> {
  static Shape MakeShape() { return Shape{}; }
  static base::Error Decode(const base::json& v, std::string& out, std::string_view where) {
    if (v.is_null()) return {};
    if (!v.is_string()) return internal::Mismatch(v, where, "string");
    out = v.get<std::string>();
    return {};
  }
};

template <class U>
struct Codec<std::optional<U>> {
  static Shape MakeShape() { return Codec<U>::MakeShape(); }
  static base::Error Decode(const base::json& v, std::optional<U>& out, std::string_view where) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    U value{};
    BASE_RETURN_IF_ERROR(Codec<U>::Decode(v, value, where));
    out = std::move(value);
    return {};
  }
};

template <class U>
struct Codec<std::vector<U>> {
  static Shape MakeShape() { return Shape{Shape::Kind::kList, {}, {Codec<U>::MakeShape()}}; }
  static base::Error Decode(const base::json& v, std::vector<U>& out, std::string_view where) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_array()) return internal::Mismatch(v, where, "array");
    std::vector<U> items(v.size());
    for (size_t i = 0; i < v.size(); ++i) BASE_RETURN_IF_ERROR(Codec<U>::Decode(v[i], items[i], where));
    out = std::move(items);
    return {};
  }
};

template <Described T>
struct Codec<T> {
  static Shape MakeShape() {
    Shape s{Shape::Kind::kObject, {}, {}};
    std::apply([&](auto... f) { (s.fields.push_back(Shape::Field{std::string(f.key), FieldShape(f)}), ...); },
               WireFields(static_cast<T*>(nullptr)));
    return s;
  }
  static base::Error Decode(const base::json& v, T& out, std::string_view where) {
    if (v.is_null()) return {};
    if (!v.is_object()) return internal::Mismatch(v, where, "object");
    base::Error err;
    std::apply(
        [&](auto... f) {
          auto one = [&](auto field) {
            if (err) return;
            auto it = v.find(field.key);
            if (it == v.end()) return;
            using M = std::remove_cvref_t<decltype(out.*(field.member))>;
            err = Codec<M>::Decode(*it, out.*(field.member), internal::Join(where, field.key));
          };
          (one(f), ...);
        },
        WireFields(static_cast<T*>(nullptr)));
    return err;
  }

 private:
  template <class F>
  static Shape FieldShape(F field) {
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*(field.member))>;
    return Codec<M>::MakeShape();
  }
};

// The shape of T, made once.
template <class T>
const Shape& ShapeOf() {
  static const Shape shape = Codec<T>::MakeShape();
  return shape;
}

// The 64-bit walk, then strict decoding of tree into out.
template <class T>
base::Error Decode(base::json tree, T& out) {
  NormalizeInt64(tree, ShapeOf<T>());
  return Codec<T>::Decode(tree, out, "");
}

}  // namespace orveldrive::apiclient::wire
