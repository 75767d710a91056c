// Fuzz entry point for profile normalization over arbitrary tools/list
// pages. The first byte picks the revision, the rest is one page per line;
// a line that is not a page makes that request fail. A profile that loads
// must load again to the same bytes, and its own catalog served back as
// one page must give the same profile.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "orvel-daemon/internal/mcp/profile/profile.h"

namespace {

namespace sdk = orveldaemon::mcp::sdk;
namespace profile = orveldaemon::mcp::profile;

class Pages final : public profile::Source {
 public:
  Pages(std::string revision, std::vector<std::string> pages) : pages_(std::move(pages)) {
    init_.protocol_version = std::move(revision);
    init_.server_info = sdk::Implementation{"fuzz", "", "", "1"};
    init_.capabilities = sdk::ServerCapabilities{};
    init_.capabilities->tools = sdk::ListChangedCapability{};
  }
  const sdk::InitializeResult* initialize_result() override { return &init_; }
  base::Result<sdk::ListToolsResult> ListTools(const base::Context&, const sdk::ListToolsParams&) override {
    if (next_ >= pages_.size()) return base::NewError("no more pages");
    BASE_TRY(sdk::Value v, sdk::Value::Parse(pages_[next_++]));
    return sdk::DecodeListToolsResult(v);
  }

 private:
  sdk::InitializeResult init_;
  std::vector<std::string> pages_;
  size_t next_ = 0;
};

const char* kRevisions[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string revision = kRevisions[data[0] % 5];
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> pages;
  for (size_t at = 0; at <= rest.size();) {
    size_t nl = rest.find('\n', at);
    if (nl == std::string::npos) nl = rest.size();
    pages.push_back(rest.substr(at, nl - at));
    at = nl + 1;
  }
  const profile::Limits limits{100, 1 << 20, 1 << 20};
  const base::Context bg = base::Context::Background();
  Pages first(revision, pages), second(revision, pages);
  auto a = profile::Load(bg, &first, limits);
  auto b = profile::Load(bg, &second, limits);
  if (a.ok() != b.ok()) abort();
  if (!a.ok()) {
    if (a.error().text() != b.error().text()) abort();
    return 0;
  }
  if (!a->Equal(*b)) {
    fprintf(stderr, "%s\n%s\n", a->MarshalJSON().c_str(), b->MarshalJSON().c_str());
    abort();
  }
  Pages again(revision, {R"({"tools":)" + *a->CatalogJSON() + "}"});
  auto c = profile::Load(bg, &again, limits);
  if (!c.ok() || !c->Equal(*a)) {
    fprintf(stderr, "%s\n%s\n", a->MarshalJSON().c_str(), c.ok() ? c->MarshalJSON().c_str() : c.error().text().c_str());
    abort();
  }
  return 0;
}
