// Canonical request params: never a crash; canonicalising twice changes
// nothing; the members of an object in reverse order give the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/jsontoken.h"
#include "orvel-daemon/internal/plugin/hosting.h"

namespace jt = base::jsontoken;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto once = orveldaemon::plugin::CanonicalJSON(in);
  if (!once.ok()) return 0;
  auto twice = orveldaemon::plugin::CanonicalJSON(*once);
  if (!twice.ok() || *twice != *once) std::abort();
  // Reverse the top-level members of an object.
  if (once->empty() || (*once)[0] != '{') return 0;
  jt::Reader r(*once);
  if (!r.Next().ok()) std::abort();
  std::vector<std::string> members;
  while (r.More()) {
    auto key = r.Next();
    auto value = r.ReadValue();
    if (!key.ok() || !value.ok()) std::abort();
    std::string m;
    jt::AppendString(m, key->str);
    members.push_back(m + ":" + std::string(*value));
  }
  std::string reversed = "{";
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (reversed.size() > 1) reversed += ", ";
    reversed += *it;
  }
  reversed += "}";
  auto permuted = orveldaemon::plugin::CanonicalJSON(reversed);
  if (!permuted.ok() || *permuted != *once) std::abort();
  return 0;
}
