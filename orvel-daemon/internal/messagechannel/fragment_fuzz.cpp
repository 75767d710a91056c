// Fuzz entry point: no input crashes the fragment decoder, and an accepted
// fragment encodes to its announced size, in canonical field order, and
// decodes again to the same fragment.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvel-daemon/internal/messagechannel/fragment.h"

namespace {

void Fail(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::abort();
}

bool Same(const orveldaemon::messagechannel::Fragment& a, const orveldaemon::messagechannel::Fragment& b) {
  return a.message_id == b.message_id && a.index == b.index && a.count == b.count && a.total_bytes == b.total_bytes &&
         a.sha256 == b.sha256 && a.encoding == b.encoding && a.message_bytes == b.message_bytes && a.data == b.data &&
         a.has_return_kind == b.has_return_kind && a.has_return_key == b.has_return_key &&
         (!a.HasReturnFields() || (a.return_kind == b.return_kind && a.return_key == b.return_key));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orveldaemon::messagechannel;
  auto f = DecodeFragment(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!f) return 0;
  const std::string enc = EncodeFragment(*f);
  if (static_cast<int64_t>(enc.size()) != FragmentExactEncodedSize(*f)) Fail("encoded size differs from the exact size");
  if (enc[0] != 0x0A || enc[18] != 0x10) Fail("re-encoded fragment is not in canonical order");
  auto g = DecodeFragment(enc);
  if (!g) Fail("re-encoded fragment does not decode");
  // One return field alone comes back as both; compare the rest.
  Fragment want = *f;
  if (want.HasReturnFields()) want.has_return_kind = want.has_return_key = true;
  if (!Same(want, *g)) Fail("re-encoded fragment decodes to another fragment");
  if (EncodeFragment(*g) != enc) Fail("encoding is not stable");
  return 0;
}
