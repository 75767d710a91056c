#include "orvel-daemon/cmd/orvel-daemon/internal/mcp/request_common.h"

#include <fmt/format.h>

#include "base/text.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/jsonrpc/jsonrpc.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/mcp/wire_errors.h"

namespace orveldaemon::mcpservice::internal {

namespace {

const dispatch::Value* Member(const dispatch::Message& m, std::string_view name) {
  auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

bool ValidOuterRequest(const dispatch::Message& msg) {
  const dispatch::Value* version = Member(msg, "jsonrpc");
  if (!version || version->kind() != dispatch::Value::Kind::kString || version->text() != "2.0") return false;
  if (!Member(msg, "method")) return false;
  const dispatch::Value* id = Member(msg, "id");
  if (!id || id->kind() != dispatch::Value::Kind::kString) return false;
  if (id->text().empty() || id->text().size() > kMaxIDBytes) return false;
  return !Member(msg, "result") && !Member(msg, "error");
}

std::string RequestID(const dispatch::Message& msg) {
  const dispatch::Value* id = Member(msg, "id");
  return id ? id->text() : std::string();
}

base::Result<base::ordered_json> ParamsJSON(const dispatch::Message& msg) {
  const dispatch::Value* p = Member(msg, "params");
  if (!p || p->is_null()) return daemonprotocol::ErrParamsRequired;
  if (auto direct = jsonrpc::DirectOrderedJSON(*p)) return std::move(*direct);
  return base::ParseOrderedJSON(jsonrpc::Encode(*p));
}

const dispatch::Value* ParamsMember(const dispatch::Message& msg, std::string_view name) {
  const dispatch::Value* p = Member(msg, "params");
  if (!p || p->kind() != dispatch::Value::Kind::kObject) return nullptr;
  if (const dispatch::Value* v = Member(p->members(), name)) return v;
  for (const auto& [k, v] : p->members()) {
    if (base::EqualFoldASCII(k, name)) return &v;
  }
  return nullptr;
}

base::Result<dispatch::Value> RawValue(std::string_view raw) {
  BASE_TRY(jsonrpc::Message wrapper, jsonrpc::DecodeMessage(fmt::format("{{\"v\":{}}}", raw)));
  auto it = wrapper.find("v");
  if (it == wrapper.end()) return base::NewError("raw JSON value is missing");
  return std::move(it->second);
}

bool CleanAbsolutePath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (p == "/") return true;
  size_t start = 1;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

base::Error ValidatePluginRuntime(const daemonprotocol::MCPPluginRuntime& p) {
  const std::string& root = p.plugin_root;
  if (root.empty() || root.size() > kMaxPathBytes || root.find('\0') != std::string::npos || !CleanAbsolutePath(root)) {
    return base::NewError(fmt::format(
        "request params: plugin.pluginRoot must be a non-empty cleaned host-native absolute path at most {} bytes",
        kMaxPathBytes));
  }
  const std::string& data = p.plugin_data;
  if (data.empty() || data.size() > kMaxPathBytes || data.front() != '/' || data.find('\0') != std::string::npos) {
    return base::NewError(
        fmt::format("request params: plugin.pluginData must be a non-empty absolute path at most {} bytes", kMaxPathBytes));
  }
  if (p.server_name.empty() || p.server_name.size() > kMaxIDBytes) {
    return base::NewError(
        fmt::format("request params: plugin.serverName must be non-empty and at most {} bytes", kMaxIDBytes));
  }
  return {};
}

base::Result<size_t> EnvelopeOverhead(const std::string& id) {
  // Members go out in name order, so the id's encoding is the only part
  // that varies; the rest is measured once.
  static const size_t fixed = [] {
    dispatch::Value envelope = dispatch::Value::MakeObject({{"id", dispatch::Value::String("")},
                                                            {"jsonrpc", dispatch::Value::String("2.0")},
                                                            {"result", dispatch::Value::Int(0)}});
    return jsonrpc::Encode(envelope).size() - 1 - jsonrpc::Encode(dispatch::Value::String("")).size();
  }();
  return fixed + jsonrpc::Encode(dispatch::Value::String(id)).size();
}

int64_t ResponseBudget(const base::Context& ctx) {
  if (auto b = dispatch::ResponseBudgetFromContext(ctx); b && *b > 0) return *b;
  return kDefaultResponseBudget;
}

base::Error CheckResponseBudget(const base::Context& ctx, const std::string& id, const dispatch::Value& result) {
  size_t encoded = jsonrpc::Encode(result).size();
  BASE_TRY(size_t overhead, EnvelopeOverhead(id));
  const auto budget = static_cast<uint64_t>(ResponseBudget(ctx));
  if (budget < overhead || budget - overhead < encoded) return ErrRequestResponseTooLarge;
  return {};
}

}  // namespace orveldaemon::mcpservice::internal
