#include "orvel-drive/client/proxy/transport/client_pool.h"

namespace orveldrive::transport {

std::string EndpointKey(const Credential& cred) {
  std::string k = cred.Endpoint;
  k.push_back('\0');
  k += cred.Region;
  return k;
}

std::string VersionKey(const Credential& cred) {
  std::string material;
  material.reserve(cred.AccessKeyID.size() + cred.SecretAccessKey.size() + cred.SessionToken.size() + 3);
  for (const std::string* field : {&cred.AccessKeyID, &cred.SecretAccessKey, &cred.SessionToken}) {
    material += *field;
    material.push_back('\0');
  }
  return std::to_string(cred.STSGeneration) + ":" + base::Sha256Hex(material);
}

std::function<void()> OnceFunction(std::function<void()> fn) {
  struct State {
    std::atomic<bool> done{false};
    std::function<void()> fn;
  };
  auto state = std::make_shared<State>();
  state->fn = std::move(fn);
  return [state] {
    if (!state->done.exchange(true)) state->fn();
  };
}

}  // namespace orveldrive::transport
