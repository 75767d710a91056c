// Fuzz target of the daemon control endpoint's request decoding: every
// body gets one answer, one JSON object and a line feed; nothing throws.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/control/control.h"

namespace {

orveldaemon::control::Server& Endpoint() {
  static orveldaemon::control::Server* server = [] {
    orveldaemon::control::ServerConfig cfg;
    cfg.state = std::make_shared<orveldaemon::control::State>(4321);
    cfg.update_session = [](const orveldaemon::control::SessionUpdate&) { return base::Error(); };
    return new orveldaemon::control::Server(std::move(cfg));
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string answer = Endpoint().HandleBody(std::string_view(reinterpret_cast<const char*>(data), size));
  if (answer.empty() || answer.back() != '\n') std::abort();
  base::Result<base::json> parsed = base::ParseJSON(answer);
  if (!parsed.ok() || !parsed->is_object()) std::abort();
  return 0;
}
