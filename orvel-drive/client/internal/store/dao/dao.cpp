/*
 * Supplies the shared error for a missing ledger and the escaping that makes text match literally
 * in a LIKE pattern.
 */
#include "orvel-drive/client/internal/store/dao/dao.h"

namespace orveldrive::dao {

base::Error detail::Unavailable() { return base::NewError("dao: ledger is unavailable"); }

std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace orveldrive::dao
