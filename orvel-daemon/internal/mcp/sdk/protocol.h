// The MCP records of the client library: server identity, capabilities,
// tools, and the parameters and results of the requests a client sends.
//
// Records are decoded from `Value` trees, so numbers inside open objects
// (schemas, "_meta", experimental capabilities) keep their text. Members a
// record does not know are dropped; a known member of the wrong JSON type
// fails the decode ("json: cannot unmarshal number into Tool.name").
// `AppendJSON` writes a record in its wire form: members in the order
// listed, empty optional members left out, open objects sorted by key.
//
// Thread safety: plain values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "orvel-daemon/internal/mcp/sdk/value.h"

namespace orveldaemon::mcp::sdk {

// Protocol revisions the library speaks, in order of preference.
inline constexpr std::string_view kModernProtocolVersion = "2026-07-28";
inline constexpr std::string_view kLegacyProtocolVersion = "2025-11-25";
extern const std::vector<std::string> kSupportedProtocolVersions;
bool IsSupportedProtocolVersion(std::string_view v);

struct Icon {
  std::string src;
  std::string mime_type;
  std::vector<std::string> sizes;
  std::string theme;
};

struct Implementation {
  std::string name;
  std::string title;
  std::string description;
  std::string version;
  std::string website_url;
  std::vector<Icon> icons;
};

struct ListChangedCapability {
  bool list_changed = false;
};

struct ResourcesCapability {
  bool list_changed = false;
  bool subscribe = false;
};

struct ServerCapabilities {
  std::optional<Value> experimental;  // an object
  std::optional<Value> extensions;    // an object
  bool completions = false;           // present
  bool logging = false;               // present
  std::optional<ListChangedCapability> prompts;
  std::optional<ResourcesCapability> resources;
  std::optional<ListChangedCapability> tools;
};

struct ToolAnnotations {
  std::optional<bool> destructive_hint;
  bool idempotent_hint = false;
  std::optional<bool> open_world_hint;
  bool read_only_hint = false;
  std::string title;
};

struct Tool {
  std::optional<Value> meta;  // "_meta", an object
  std::optional<ToolAnnotations> annotations;
  std::string description;
  std::optional<Value> input_schema;   // absent when the server sent none
  std::string name;
  std::optional<Value> output_schema;  // absent when the server sent none
  std::string title;
  std::vector<Icon> icons;
};

struct InitializeResult {
  std::optional<Value> meta;
  std::string protocol_version;
  std::optional<ServerCapabilities> capabilities;  // null or absent: none
  std::optional<Implementation> server_info;        // null or absent: none
  std::string instructions;
};

struct DiscoverResult {
  std::optional<Value> meta;
  std::vector<std::string> supported_versions;
  std::optional<ServerCapabilities> capabilities;
  std::string instructions;
};

struct ListToolsParams {
  std::optional<std::string> cursor;
};

struct ListToolsResult {
  // Absent or null: none. A null element stays as an absent tool.
  std::optional<std::vector<std::optional<Tool>>> tools;
  std::optional<std::string> next_cursor;
};

struct CallToolParams {
  std::string name;
  std::string arguments;  // raw JSON; empty: left out
  // Raw JSON object of caller "_meta" members, without the reserved
  // protocol keys (the session adds its own); empty: none.
  std::string meta;
};

struct CallToolResult {
  std::string raw;  // the whole result as the server sent it
  bool is_error = false;
  // Members of a multi-round-trip answer: "resultType", whether
  // "inputRequests" is present (and not null), "requestState".
  std::string result_type;
  bool has_input_requests = false;
  std::string request_state;
};

// Decoders; an error names the record and the member.
base::Result<Implementation> DecodeImplementation(const Value& v);
base::Result<ServerCapabilities> DecodeServerCapabilities(const Value& v);
base::Result<Tool> DecodeTool(const Value& v);
base::Result<InitializeResult> DecodeInitializeResult(const Value& v);
base::Result<DiscoverResult> DecodeDiscoverResult(const Value& v);
base::Result<ListToolsResult> DecodeListToolsResult(const Value& v);
base::Result<CallToolResult> DecodeCallToolResult(std::string_view raw);

void AppendJSON(std::string& out, const Implementation& v);
void AppendJSON(std::string& out, const ServerCapabilities& v);
void AppendJSON(std::string& out, const Tool& v);
// A list of tools; an absent tool is written as null.
void AppendJSON(std::string& out, const std::vector<std::optional<Tool>>& tools);

}  // namespace orveldaemon::mcp::sdk
