/*
 * Accepts a URL unless its authority runs straight into a path without a leading slash.
 */
#include "base/url/url.h"

namespace base {

bool HostUnambiguous(const boost::urls::url_view_base& u) {
  const std::string_view path = u.encoded_path();
  return !u.has_authority() || path.empty() || path.front() == '/';
}

}  // namespace base
