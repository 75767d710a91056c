#include "kivo_net/fetch/cloud_config.h"

#include <boost/url/parse.hpp>

#include "base/url/url.h"
#include "kivo_net/ffi/log.h"

namespace fetch {

using kivo_net::ffi::Level;
using kivo_net::ffi::Log;

namespace {
void Warn(std::string_view what, std::string_view value) {
  Log(Level::kWarn, kCloudConfigTarget, std::string(what) + std::string(value));
}
}  // namespace

bool FilterHolds(const Filter& f, const Request& req) {
  std::string_view url = req.url.buffer();
  switch (f.kind) {
    case Filter::kNever: return false;
    case Filter::kMethods:
      for (const auto& m : f.items)
        if (m == req.method) return true;
      return false;
    case Filter::kUrlEquals:
      for (const auto& u : f.items)
        if (u == url) return true;
      return false;
    case Filter::kUrlPrefix:
      for (const auto& u : f.items)
        if (url.starts_with(u)) return true;
      return false;
    case Filter::kHeaderPresent:
      for (const auto& n : f.items)
        if (ValidHeaderName(n) && req.headers.Contains(n)) return true;
      return false;
    case Filter::kHeaderEquals:
      for (const auto& [n, v] : f.pairs) {
        if (!ValidHeaderName(n)) continue;
        if (const HeaderEntry* h = req.headers.First(n); h && h->value == v) return true;
      }
      return false;
  }
  return false;
}

void ApplyAction(const Action& a, Request& req) {
  switch (a.kind) {
    case Action::kSetTimeouts: {
      EngineTimeouts t;
      auto pos = [](int32_t v) { return v > 0 ? std::optional<int32_t>(v) : std::nullopt; };
      t.connect = pos(a.connect_timeout);
      t.read = pos(a.read_timeout);
      t.write = pos(a.write_timeout);
      t.request = pos(a.request_timeout);
      req.extensions.Insert(t);
      return;
    }
    case Action::kSetUrl: {
      auto parsed = boost::urls::parse_uri(a.text);
      if (!parsed || !base::HostUnambiguous(*parsed)) return Warn("invalid new_url: ", a.text);
      req.url = *parsed;
      return;
    }
    case Action::kReplaceHost: {
      if (!req.url.has_authority() || req.url.encoded_host().empty()) return Warn("empty host", "");
      std::string display(req.url.buffer());
      std::string host(req.url.encoded_host());
      display.replace(display.find(host), host.size(), a.text);
      auto parsed = boost::urls::parse_uri(display);
      if (!parsed || !base::HostUnambiguous(*parsed)) return Warn("invalid new_url: ", display);
      req.url = *parsed;
      return;
    }
    case Action::kRemoveHeader:
      if (ValidHeaderName(a.text)) req.headers.Remove(a.text);
      return;
    case Action::kSetHeader:
      if (!ValidHeaderValue(a.value)) return Warn("invalid header value: ", a.value);
      if (!ValidHeaderName(a.text)) return Warn("invalid header value: ", a.text);
      if (req.headers.Set(a.text, a.value)) Warn("header " + a.text, " was replaced");
      return;
    case Action::kSetRetry:
      req.extensions.Insert(RetryLimit{a.count});
      req.extensions.Insert(Idempotent{});
      return;
    case Action::kSetRateLimit:
      req.extensions.Insert(a.rule);
      return;
    case Action::kSetComposite:
      req.extensions.Insert(CompositeConfigs{a.composite});
      return;
  }
}

void ConfigureRequest(Request& req, const std::vector<CloudConfig>& rules) {
  for (const auto& rule : rules) {
    if (rule.filters.empty()) continue;
    bool holds = true;
    for (const auto& f : rule.filters)
      if (!FilterHolds(f, req)) {
        holds = false;
        break;
      }
    if (!holds) continue;
    for (const auto& a : rule.actions) ApplyAction(a, req);
  }
}

}  // namespace fetch
