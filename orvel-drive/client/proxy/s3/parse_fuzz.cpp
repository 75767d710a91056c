// Fuzz target of the front's request intake: the input is a method, a
// Host value, a request target and header lines, one per line. Whatever
// they are, nothing crashes; the request log entry is valid JSON holding
// no value of a masked query key or of a header outside the diagnostic
// set; and every request that reaches storage was routed with a valid key
// whose physical form has no "." or ".." segment.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "orvel-drive/client/proxy/s3/parse.h"
#include "orvel-drive/client/proxy/s3/s3_test_util.h"

namespace {

using namespace orveldrive;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool HasDotSegment(std::string_view key) {
  while (true) {
    size_t slash = key.find('/');
    std::string_view seg = key.substr(0, slash);
    if (seg == "." || seg == "..") return true;
    if (slash == std::string_view::npos) return false;
    key.remove_prefix(slash + 1);
  }
}

std::string_view NextLine(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return line;
}

s3::testing::FrontWorld& World(int32_t scope) {
  static auto* local = new s3::testing::FrontWorld(3);
  static auto* cloud = new s3::testing::FrontWorld(1);
  return scope == 3 ? *local : *cloud;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  s3::testing::RequestSpec spec;
  spec.method = std::string(NextLine(in));
  spec.host = std::string(NextLine(in));
  spec.target = std::string(NextLine(in));
  if (spec.target.empty() || spec.target.front() != '/') spec.target.insert(0, "/");
  while (!in.empty()) {
    std::string_view line = NextLine(in);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    spec.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }
  s3::Request r = s3::testing::MakeRequest(spec);

  std::string entry = s3::RequestLogEntry(r);
  auto parsed = base::ParseJSON(entry);
  Check(parsed.ok());
  if (parsed->contains("query")) {
    for (const auto& [key, values] : (*parsed)["query"].items()) {
      if (!s3::IsSensitiveLogKey(key)) continue;
      for (const auto& v : values) Check(v == "<redacted>");
    }
  }
  if (parsed->contains("headers")) {
    for (const auto& [name, values] : (*parsed)["headers"].items()) Check(s3::IsDiagnosticHeader(name));
  }

  for (int32_t scope : {3, 1}) {
    auto& world = World(scope);
    const size_t before = world.fake_tx->count();
    s3::Request req = r;
    s3::RecordingWriter w;
    world.server->ServeHTTP(w, req);
    Check(w.status() >= 200 && w.status() <= 599);
    auto calls = world.fake_tx->calls();
    if (calls.size() == before) continue;
    s3::Server::Target t = world.server->ResolveTarget(req);
    Check(t.routed && t.runtime && s3::IsValidKey(t.key));
    for (size_t i = before; i < calls.size(); ++i) Check(!HasDotSegment(calls[i].key));
  }
  return 0;
}
