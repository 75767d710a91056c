// Input records to query parameters and headers. Each input record of an
// operation declares one table of its tagged fields in declaration order:
//
//   struct ListInput {
//     std::string prefix;
//     int64_t max_keys = 0;
//     static constexpr auto kFields = std::to_array<zorb::Field<ListInput>>({
//         {"prefix", zorb::Location::kQuery, &ListInput::prefix},
//         {"max-keys", zorb::Location::kQuery, &ListInput::max_keys},
//     });
//   };
//
// `RequestBuilder::WithParams` walks the table: an embedded record is
// walked first in its place; a zero number sends its default text (none:
// not sent), an empty text is not sent, a boolean is always sent; the user
// metadata map ends the walk of its record.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.h"

namespace zorb {

enum class Location { kQuery, kHeader, kHeaders };

// User metadata: key -> value, sent as "X-Zorb-Meta-<key>" headers.
using Metadata = std::map<std::string, std::string>;

class ParamSink;

// One field's value as the walk sees it.
using FieldValue = std::variant<std::monostate, const std::string*, const int64_t*, const bool*, const base::Time*,
                                const Metadata*>;

template <class R>
struct Field {
  using Embedded = void (*)(const R&, ParamSink&);
  using Member = std::variant<std::string R::*, int64_t R::*, bool R::*, base::Time R::*, Metadata R::*, Embedded>;

  std::string_view name;  // locationName; empty for an embedded record
  Location location = Location::kQuery;
  Member member;
  bool encode_chinese = false;
  std::string_view default_text = {};
};

// Receives the fields of a walk; false from Put ends the walk of the record.
class ParamSink {
 public:
  virtual ~ParamSink() = default;
  virtual bool Put(std::string_view name, Location location, const FieldValue& value, bool encode_chinese,
                   std::string_view default_text) = 0;

  template <class R>
  void Walk(const R& record) {
    for (const Field<R>& f : R::kFields) {
      FieldValue v;
      if (auto* embedded = std::get_if<typename Field<R>::Embedded>(&f.member)) {
        (*embedded)(record, *this);
        continue;
      }
      std::visit(
          [&](auto&& m) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(m)>, typename Field<R>::Embedded>) v = &(record.*m);
          },
          f.member);
      if (!Put(f.name, f.location, v, f.encode_chinese, f.default_text)) return;
    }
  }
};

// For a field that embeds another record E at member m:
//   {"", zorb::Location::kQuery, zorb::Embed<Outer, &Outer::basic>}
template <class R, auto M>
void Embed(const R& record, ParamSink& sink) {
  sink.Walk(record.*M);
}

}  // namespace zorb
