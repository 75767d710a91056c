#include "orvel-daemon/cmd/orvel-daemon/internal/mcp/request_common.h"

#include <array>
#include <charconv>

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

// The names of a record's fields, for the direct reading below: a member
// that matches none of them exactly but one of them ignoring letter case
// is left to the decoder (which member wins then depends on its rules).
enum class MemberMatch { kUnknown, kExact, kFolded };

template <size_t N>
MemberMatch Match(std::string_view key, const std::array<std::string_view, N>& names, size_t* index) {
  for (size_t i = 0; i < N; ++i) {
    if (key == names[i]) {
      *index = i;
      return MemberMatch::kExact;
    }
  }
  for (std::string_view name : names) {
    if (base::EqualFoldASCII(key, name)) return MemberMatch::kFolded;
  }
  return MemberMatch::kUnknown;
}

bool DirectPluginRuntime(const dispatch::Value& v, daemonprotocol::MCPPluginRuntime& out) {
  static constexpr std::array<std::string_view, 3> kNames = {"pluginRoot", "pluginData", "serverName"};
  if (v.kind() != dispatch::Value::Kind::kObject) return false;
  for (const auto& [key, member] : v.members()) {
    size_t i = 0;
    MemberMatch m = Match(key, kNames, &i);
    if (m == MemberMatch::kFolded) return false;
    if (m == MemberMatch::kUnknown || member.is_null()) continue;
    if (member.kind() != dispatch::Value::Kind::kString) return false;
    std::string& field = i == 0 ? out.plugin_root : i == 1 ? out.plugin_data : out.server_name;
    field = member.text();
  }
  return true;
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
  // One value alone is read as it stands, at the level it has in the
  // wrapper below; any other text goes through the wrapper, whose decoding
  // decides the outcome (and the error's text) as it always has.
  if (auto direct = jsonrpc::DecodeValue(raw, 2); direct.ok()) return std::move(*direct);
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
  return fixed + jsonrpc::EncodedStringSize(id);
}

int64_t ResponseBudget(const base::Context& ctx) {
  if (auto b = dispatch::ResponseBudgetFromContext(ctx); b && *b > 0) return *b;
  return kDefaultResponseBudget;
}

base::Error CheckResponseBudget(const base::Context& ctx, const std::string& id, const dispatch::Value& result) {
  size_t encoded = jsonrpc::EncodedSize(result);
  BASE_TRY(size_t overhead, EnvelopeOverhead(id));
  const auto budget = static_cast<uint64_t>(ResponseBudget(ctx));
  if (budget < overhead || budget - overhead < encoded) return ErrRequestResponseTooLarge;
  return {};
}

// The mcp/call_tool params read straight from the message's value, when
// the decoder would read them without a doubt: an object whose every
// number and text the document form takes as it is (see HasDirectJSON),
// whose members name fields exactly or not at all, and whose field values
// have the fields' types. The record is then the decoder's, except for
// its raw members (arguments, _meta, inputResponses, requestState), which
// stay empty: the service reads those from the message (ValidateCallInput).
// False leaves the params to the decoder, with its errors.
bool DirectCallToolParams(const dispatch::Value& params, daemonprotocol::MCPCallToolParams& out) {
  static constexpr std::array<std::string_view, 11> kNames = {
      "targetDeviceId", "instanceId", "plugin",    "filesystemMode", "busyPolicy",  "timeoutSeconds",
      "name",           "arguments",  "_meta",     "inputResponses", "requestState"};
  if (params.kind() != dispatch::Value::Kind::kObject || !jsonrpc::HasDirectJSON(params)) return false;
  for (const auto& [key, member] : params.members()) {
    size_t i = 0;
    MemberMatch m = Match(key, kNames, &i);
    if (m == MemberMatch::kFolded) return false;
    if (m == MemberMatch::kUnknown || member.is_null()) continue;
    switch (i) {
      case 0:
      case 1:
      case 3:
      case 4:
      case 6: {
        if (member.kind() != dispatch::Value::Kind::kString) return false;
        std::string& field = i == 0   ? out.target_device_id
                             : i == 1 ? out.instance_id
                             : i == 3 ? out.filesystem_mode
                             : i == 4 ? out.busy_policy
                                      : out.name;
        field = member.text();
        break;
      }
      case 2: {
        daemonprotocol::MCPPluginRuntime runtime;
        if (!DirectPluginRuntime(member, runtime)) return false;
        out.plugin = std::move(runtime);
        break;
      }
      case 5: {
        // An integer literal within 64 bits (HasDirectJSON); the field
        // takes 32.
        if (member.kind() != dispatch::Value::Kind::kNumber) return false;
        const std::string& t = member.text();
        int32_t n = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        if (ec != std::errc() || end != t.data() + t.size()) return false;
        out.timeout_seconds = n;
        break;
      }
      default:
        break;  // raw members: read from the message
    }
  }
  return true;
}

base::Result<daemonprotocol::MCPCallToolParams> DecodeCallToolParams(const dispatch::Message& msg) {
  if (auto it = msg.find("params"); it != msg.end()) {
    daemonprotocol::MCPCallToolParams p;
    if (DirectCallToolParams(it->second, p)) return p;
  }
  return DecodeParams<daemonprotocol::MCPCallToolParams>(msg);
}

}  // namespace orveldaemon::mcpservice::internal
