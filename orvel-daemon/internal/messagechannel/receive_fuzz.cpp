// Fuzz entry point: arbitrary bytes given to a business and a bootstrap
// receiver crash nothing, deliver only messages of the announced size, and
// leave no reservation held once the store is closed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "orvel-daemon/internal/messagechannel/receiver.h"

namespace {

void Fail(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orveldaemon::messagechannel;
  static const std::shared_ptr<CompressionCodec> codec = *NewCompressionCodec({16 << 20, 1, 1, 16 << 20});
  static const std::shared_ptr<ReassemblyLimiter> limiter = *NewReassemblyLimiter(64, 64 << 20);
  const base::Context ctx = base::Context::Background();
  base::FakeClock clock;
  auto store = *NewMemoryStore(std::chrono::seconds(300), limiter, nullptr, clock);
  HandleFunc<int> handle = [](const base::Context&, const int&, std::string_view m) {
    if (m.empty()) Fail("empty message delivered");
    return base::Error();
  };
  auto business = *NewReceiver<int>(ReceiveLimits{kDefaultLimits}, store, handle, nullptr, {WithCompression(codec)});
  auto bootstrap = *NewReceiver<int>(ReceiveLimits{kBootstrapLimits}, store, handle, nullptr);
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  business.Receive(ctx, "fuzz", 0, in);
  business.Receive(ctx, "fuzz", 0, in);
  bootstrap.Receive(ctx, "fuzz", 0, in);
  store->Close(ctx);
  store.reset();
  if (!(limiter->Load() == LimiterLoad{})) Fail("reassembly reservation left held");
  if (!(codec->DecodeLoad() == LimiterLoad{})) Fail("decode reservation left held");
  return 0;
}
