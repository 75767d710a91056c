// Fuzz target of copy-source resolution over the test world's volumes:
// nothing crashes; the normal form begins with "/" in place of at most one
// of the source's own; a resolved
// runtime belongs to a mounted volume; a source ending in "/" keeps a
// directory key.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "orvel-drive/client/proxy/s3/front.h"
#include "orvel-drive/client/proxy/s3/s3_test_util.h"
#include "orvel-drive/client/proxy/s3/writeparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orveldrive;
  static auto* world = new s3::testing::FrontWorld(3);
  const std::string source(reinterpret_cast<const char*>(data), size);
  const std::string normal = s3::NormalizeCopySource(source);
  if (normal.empty() || normal.front() != '/') std::abort();
  if (normal == "/" + source && source.starts_with('/')) std::abort();  // one leading "/" is taken off
  s3::CopySourceRef ref = s3::Front(*world->server).ResolveCopySource(normal);
  if (!ref.Ok && (ref.Runtime || !ref.Key.empty())) std::abort();
  if (ref.Runtime && (ref.Runtime->VolumeID < 1 || ref.Runtime->VolumeID > 3)) std::abort();
  if (ref.Ok && !ref.Key.empty() && normal.back() == '/' && ref.Key.back() != '/') std::abort();
  return 0;
}
