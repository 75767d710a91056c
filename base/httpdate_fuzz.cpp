// Fuzz target of the HTTP date parser: nothing crashes; an accepted date
// prints as an IMF-fixdate that parses back to the same second, and its
// Unix milliseconds agree with the parsed time.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  base::Result<base::Time> t = base::ParseHTTPDate(s);
  const int64_t ms = base::HTTPDateUnixMillis(s);
  if (!t.ok()) {
    if (ms != 0) std::abort();
    return 0;
  }
  if (ms != base::UnixMillis(*t)) std::abort();
  base::Result<base::Time> again = base::ParseHTTPDate(base::FormatHTTPDate(*t));
  if (!again.ok() || *again != *t) std::abort();
  return 0;
}
