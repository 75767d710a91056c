// Fuzz entry point: no input crashes the strict message decoder, an
// accepted message encodes and decodes again to the same message, and the
// JSON document built from it directly is the one its encoding parses to.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/jsonrpc/jsonrpc.h"

namespace {

// Equal and stored alike all the way down (== alone does not tell an
// unsigned integer from a signed one).
template <class J>
bool SameDocument(const J& a, const J& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x.key() != y.key() || !SameDocument(x.value(), y.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameDocument(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

template <class J>
void CheckDirect(const std::optional<J>& direct, const base::Result<J>& parsed, const std::string& enc) {
  if (!direct) return;
  if (!parsed || !SameDocument(*direct, *parsed)) {
    std::fprintf(stderr, "direct JSON document differs from the parsed encoding: %s\n", enc.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orveldaemon::jsonrpc;
  auto m = DecodeMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  const std::string enc = Encode(*m);
  auto again = DecodeMessage(enc);
  if (!again || *again != *m || Encode(*again) != enc) {
    std::fprintf(stderr, "re-encoded message does not decode to the same message: %s\n", enc.c_str());
    std::abort();
  }
  const Value v = Value::MakeObject(*m);
  CheckDirect(DirectJSON(v), base::ParseJSON(enc), enc);
  CheckDirect(DirectOrderedJSON(v), base::ParseOrderedJSON(enc), enc);
  return 0;
}
