// The JSON form of the gateway method records, written once per record as a
// field list and read by two visitors:
//
//   template <class V> void Fields(V& v, ReadFileParams& r) {
//     v("filePath", r.file_path);
//     v("offset", r.offset, Omit::kEmpty);
//   }
//
// Encoder writes the members in list order and leaves out an omitted member
// whose value is empty (empty text, 0, false, an absent optional, an empty
// list, map, raw value or byte string). Decoder reads leniently: unknown
// members are ignored, a member name matches a field exactly or, failing
// that, ignoring ASCII letter case, a JSON null leaves the field as it is,
// and a value of the wrong JSON type or out of the field's range fails.
//
// Internal to daemonprotocol: the records' public entry points are Encode,
// Decode and DecodeParams in methods.h.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "orvel-daemon/internal/daemonprotocol/methods.h"

namespace orveldaemon::daemonprotocol::codec {

enum class Omit { kNever, kEmpty };

// The time written for an unset time member (the zero time of the wire).
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

class Encoder;
class Decoder;

// A record is any type with a Fields overload (found by argument-dependent
// lookup in daemonprotocol).
template <class R>
concept Record = requires(Encoder& e, R& r) { Fields(e, r); };

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_integral_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || std::is_same_v<T, std::map<std::string, std::string>>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, RawJSON> || std::is_same_v<T, Bytes>) {
    return v.empty();
  } else {
    return false;  // a record held by value is always written
  }
}

base::Result<base::ordered_json> EncodeRecordValue(const auto& rec);

template <class T>
base::Result<base::ordered_json> EncodeValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_integral_v<T>) {
    return base::ordered_json(v);
  } else if constexpr (std::is_same_v<T, std::optional<base::Time>>) {
    if (!v) return base::ordered_json(std::string(kZeroTime));
    return base::ordered_json(base::FormatRFC3339(*v, -1));
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return base::ordered_json();
    return EncodeValue(*v);
  } else if constexpr (IsVector<T>::value) {
    base::ordered_json arr = base::ordered_json::array();
    for (const auto& e : v) {
      base::Result<base::ordered_json> j = EncodeValue(e);
      if (!j.ok()) return j.error();
      arr.push_back(std::move(*j));
    }
    return arr;
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    base::ordered_json obj = base::ordered_json::object();
    for (const auto& [k, s] : v) obj[k] = s;
    return obj;
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    if (v.empty()) return base::ordered_json();
    base::Result<base::ordered_json> j = base::ParseOrderedJSON(v.text);
    if (!j.ok()) return base::Errorf("invalid raw JSON: {}", j.error());
    return j;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return base::ordered_json(base::Base64Encode(v.data));
  } else {
    static_assert(Record<T>, "no JSON form for this field type");
    return EncodeRecordValue(v);
  }
}

class Encoder {
 public:
  template <class T>
  void operator()(const char* name, const T& field, Omit omit = Omit::kNever) {
    if (err_) return;
    if (omit == Omit::kEmpty && IsEmpty(field)) return;
    base::Result<base::ordered_json> v = EncodeValue(field);
    if (!v.ok()) {
      err_ = base::Errorf("json: encode member {}: {}", name, v.error());
      return;
    }
    out_[name] = std::move(*v);
  }
  base::ordered_json out_ = base::ordered_json::object();
  base::Error err_;
};

base::Result<base::ordered_json> EncodeRecordValue(const auto& rec) {
  Encoder enc;
  // The encoder only reads; Fields takes the record by reference so that one
  // field list serves both directions.
  Fields(enc, const_cast<std::remove_const_t<std::remove_reference_t<decltype(rec)>>&>(rec));
  if (enc.err_) return enc.err_;
  return std::move(enc.out_);
}

inline base::Error TypeError(const base::ordered_json& v, const std::string& path, std::string_view type) {
  return base::NewError(fmt::format("json: cannot unmarshal {} into field {} of type {}", v.type_name(), path, type));
}

inline base::Error RangeError(const base::ordered_json& v, const std::string& path, std::string_view type) {
  return base::NewError(fmt::format("json: cannot unmarshal number {} into field {} of type {}", v.dump(), path, type));
}

template <class I>
constexpr std::string_view IntName() {
  if constexpr (std::is_same_v<I, int32_t>) return "int32";
  if constexpr (std::is_same_v<I, int64_t>) return "int64";
  if constexpr (std::is_same_v<I, uint64_t>) return "uint64";
  return "integer";
}

template <class I>
base::Error DecodeInt(const base::ordered_json& v, I& out, const std::string& path) {
  if (!v.is_number()) return TypeError(v, path, IntName<I>());
  if (!v.is_number_integer()) return RangeError(v, path, IntName<I>());
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return RangeError(v, path, IntName<I>());
    out = static_cast<I>(u);
    return {};
  }
  int64_t s = v.get<int64_t>();
  if constexpr (std::is_unsigned_v<I>) {
    if (s < 0) return RangeError(v, path, IntName<I>());
  } else {
    if (s < std::numeric_limits<I>::min() || s > std::numeric_limits<I>::max()) {
      return RangeError(v, path, IntName<I>());
    }
  }
  out = static_cast<I>(s);
  return {};
}

base::Error DecodeRecordValue(const base::ordered_json& v, auto& out, const std::string& path);

// v is not null.
template <class T>
base::Error DecodeValue(const base::ordered_json& v, T& out, const std::string& path) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return TypeError(v, path, "string");
    out = v.get<std::string>();
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return TypeError(v, path, "bool");
    out = v.get<bool>();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    return DecodeInt(v, out, path);
  } else if constexpr (std::is_same_v<T, std::optional<base::Time>>) {
    if (!v.is_string()) return TypeError(v, path, "time");
    const std::string s = v.get<std::string>();
    if (s == kZeroTime) {
      out.reset();
      return {};
    }
    // Nanosecond times reach from 1678 to 2262; a year outside would
    // overflow rather than fail.
    int year = 0;
    bool digits = s.size() >= 4;
    for (size_t i = 0; digits && i < 4; ++i) digits = s[i] >= '0' && s[i] <= '9';
    if (digits) year = std::stoi(s.substr(0, 4));
    if (digits && (year < 1678 || year > 2261)) {
      return base::NewError(fmt::format("json: field {}: time {} is out of range", path, base::Quote(s)));
    }
    base::Result<base::Time> t = base::ParseRFC3339(s);
    if (!t.ok()) return base::Errorf("json: field {}: {}", path, t.error());
    out = *t;
    return {};
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    if (base::Error err = DecodeValue(v, inner, path)) return err;
    out = std::move(inner);
    return {};
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return TypeError(v, path, "list");
    T list;
    list.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      typename T::value_type e{};
      if (!v[i].is_null()) {
        if (base::Error err = DecodeValue(v[i], e, fmt::format("{}[{}]", path, i))) return err;
      }
      list.push_back(std::move(e));
    }
    out = std::move(list);
    return {};
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    if (!v.is_object()) return TypeError(v, path, "map");
    T m;
    for (const auto& [k, e] : v.items()) {
      std::string s;
      if (!e.is_null()) {
        if (base::Error err = DecodeValue(e, s, path + "." + k)) return err;
      }
      m[k] = std::move(s);
    }
    out = std::move(m);
    return {};
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    out.text = v.dump(-1, ' ', false, base::ordered_json::error_handler_t::replace);
    return {};
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (!v.is_string()) return TypeError(v, path, "bytes");
    base::Result<std::string> data = base::Base64Decode(v.get<std::string>());
    if (!data.ok()) return base::NewError(fmt::format("json: illegal base64 data in field {}", path));
    out.data = std::move(*data);
    return {};
  } else {
    static_assert(Record<T>, "no JSON form for this field type");
    return DecodeRecordValue(v, out, path);
  }
}

inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

class Decoder {
 public:
  explicit Decoder(std::string path) : path_(std::move(path)) { fields_.reserve(16); }

  // A field's path is put together only when a member sets it; the setter
  // holds no more than the field and its name, so it needs no allocation.
  template <class T>
  void operator()(const char* name, T& field, Omit = Omit::kNever) {
    fields_.push_back({name, [&field, name](const base::ordered_json& v, const std::string& prefix) {
                         return DecodeValue(v, field, prefix + "." + name);
                       }});
  }

  // Applies the members of obj to the registered fields, in member order (a
  // later member for the same field wins).
  base::Error Apply(const base::ordered_json& obj) {
    for (const auto& [key, value] : obj.items()) {
      const Field* target = nullptr;
      for (const Field& f : fields_) {
        if (key == f.name) {
          target = &f;
          break;
        }
      }
      if (!target) {
        for (const Field& f : fields_) {
          if (EqualFoldASCII(key, f.name)) {
            target = &f;
            break;
          }
        }
      }
      if (!target || value.is_null()) continue;
      if (base::Error err = target->set(value, path_)) return err;
    }
    return {};
  }

 private:
  struct Field {
    std::string_view name;
    std::function<base::Error(const base::ordered_json&, const std::string& prefix)> set;
  };
  std::string path_;
  std::vector<Field> fields_;
};

base::Error DecodeRecordValue(const base::ordered_json& v, auto& out, const std::string& path) {
  if (!v.is_object()) return base::NewError(fmt::format("json: cannot unmarshal {} into {}", v.type_name(), path));
  Decoder dec(path);
  Fields(dec, out);
  return dec.Apply(v);
}

}  // namespace orveldaemon::daemonprotocol::codec
