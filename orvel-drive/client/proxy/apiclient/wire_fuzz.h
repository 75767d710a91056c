// The record shape the fuzz entry of the 64-bit walk decodes into, and its
// property check (empty when every property holds).
#pragma once

#include <string>
#include <string_view>

#include "orvel-drive/client/proxy/apiclient/wire.h"

namespace orveldrive::apiclient::wire {

namespace fuzz {

struct Item {
  int64_t id = 0;
  int32_t n = 0;
  std::optional<int64_t> maybe;
  std::vector<int64_t> ids;
  std::string s;
  bool b = false;
};
inline auto WireFields(Item*) {
  return std::make_tuple(Field("id", &Item::id), Field("n", &Item::n), Field("maybe", &Item::maybe),
                         Field("ids", &Item::ids), Field("s", &Item::s), Field("b", &Item::b));
}
struct Doc {
  int64_t top = 0;
  std::vector<Item> items;
  std::optional<Item> one;
  std::vector<std::vector<int64_t>> grid;
};
inline auto WireFields(Doc*) {
  return std::make_tuple(Field("top", &Doc::top), Field("items", &Doc::items), Field("one", &Doc::one),
                         Field("grid", &Doc::grid));
}

}  // namespace fuzz

std::string CheckNormalization(std::string_view input);

}  // namespace orveldrive::apiclient::wire
