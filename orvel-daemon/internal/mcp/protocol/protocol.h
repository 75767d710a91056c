// The daemon's own MCP client: one ClientSession talks MCP to one local
// plugin server over the server's standard output (in) and input (out),
// one JSON-RPC 2.0 message per line, on the daemon's JSON-RPC engine with
// the strict line framer.
//
// Two handshakes, never mixed on one connection:
// - modern: "server/discover" at "2026-07-28", the client's identity in
//   three reserved "_meta" keys;
// - legacy: "initialize" at "2025-11-25", then "notifications/initialized".
// ConnectModern fails with ErrLegacyHandshakeRequired (the discovery error
// wrapped after it) when the server may still speak the legacy handshake;
// the caller then starts a fresh server and uses ConnectLegacy.
//
// The client serves nothing: a server "ping" is answered with {} on a
// legacy session, every other server request with -32601 "Method not
// found" (data: the method). A notification's method goes to
// OnNotification, in arrival order, on the engine's handling task.
//
// Open objects (Meta, capabilities, content) are maps of JSON values
// decoded with jsonx::Unmarshal and written in key order.
//
// Thread safety: a session's operations may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/json.h"
#include "base/result.h"
#include "orvel-daemon/internal/jsonrpc2/conn.h"

namespace orveldaemon::mcp::protocol {

inline constexpr std::string_view kModernProtocolVersion = "2026-07-28";
inline constexpr std::string_view kLegacyProtocolVersion = "2025-11-25";
// In preference order.
inline constexpr std::array<std::string_view, 5> kSupportedProtocolVersions = {
    "2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

inline constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaClientInfo = "io.modelcontextprotocol/clientInfo";
inline constexpr std::string_view kMetaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kMetaServerInfo = "io.modelcontextprotocol/serverInfo";

// "mcp: legacy handshake required"
extern const base::Error ErrLegacyHandshakeRequired;

// A string-keyed map of JSON values; empty means absent.
using JSONMap = std::map<std::string, base::ordered_json, std::less<>>;
using Meta = JSONMap;
using ClientCapabilities = JSONMap;
using ServerCapabilities = JSONMap;
using Content = JSONMap;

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

struct ResultMeta {
  std::string result_type;
  Meta meta;
};

struct Cacheable {
  int64_t ttl_ms = 0;
  std::string cache_scope;
};

struct DiscoverResult {
  ResultMeta result_meta;
  Cacheable cacheable;
  std::vector<std::string> supported_versions;
  ServerCapabilities capabilities;
  std::string instructions;
};

struct InitializeResult {
  Meta meta;
  std::string protocol_version;
  std::optional<ServerCapabilities> capabilities;  // null when absent
  std::optional<Implementation> server_info;       // null when absent
  std::string instructions;
};

struct ToolAnnotations {
  std::optional<bool> destructive_hint;
  bool idempotent_hint = false;
  std::optional<bool> open_world_hint;
  bool read_only_hint = false;
  std::string title;
};

struct Tool {
  Meta meta;
  std::optional<ToolAnnotations> annotations;
  std::string description;
  base::ordered_json input_schema;  // any value; null when absent
  std::string name;
  std::optional<base::ordered_json> output_schema;
  std::string title;
  std::vector<Icon> icons;
};

struct ListToolsParams {
  Meta meta;
  std::optional<std::string> cursor;
};

struct ListToolsResult {
  ResultMeta result_meta;
  Cacheable cacheable;
  std::optional<std::string> next_cursor;
  std::optional<std::vector<Tool>> tools;  // null when absent
};

// Raw members are JSON text; empty means absent.
struct CallToolParams {
  Meta meta;
  std::string name;
  std::string arguments;
  std::map<std::string, std::string> input_responses;
  std::optional<std::string> request_state;
};

struct CallToolResult {
  ResultMeta result_meta;
  std::optional<std::vector<Content>> content;  // null when absent
  // Absent, the raw null the server sent, or a decoded value.
  std::optional<base::ordered_json> structured_content;
  bool structured_content_null = false;
  bool is_error = false;
  std::optional<std::map<std::string, std::string>> input_requests;  // raw JSON values
  std::optional<std::string> request_state;
};

// Decoders of server results (one JSON value, numbers as written).
base::Result<DiscoverResult> DecodeDiscoverResult(std::string_view raw);
base::Result<InitializeResult> DecodeInitializeResult(std::string_view raw);
base::Result<ListToolsResult> DecodeListToolsResult(std::string_view raw);
base::Result<CallToolResult> DecodeCallToolResult(std::string_view raw);
base::Result<Implementation> DecodeImplementation(std::string_view raw);

// Encoders, members in record order, as written back to remote clients.
std::string EncodeImplementation(const Implementation& v);
std::string EncodeInitializeResult(const InitializeResult& v);
std::string EncodeListToolsResult(const ListToolsResult& v);
std::string EncodeCallToolResult(const CallToolResult& v);
std::string EncodeJSONMap(const JSONMap& m);

// A stream that can be closed; the session closes in and out through it.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual base::Error Close() = 0;
};

struct ClientOptions {
  std::function<void(const std::string& method)> on_notification;
};

// The line framers of the stdio wire: at most max_message_bytes per line
// both ways (0 or less: 64 MiB), no batches, no blank lines, a final line
// feed required, strict UTF-8 and members, no embedded carriage returns;
// the proxy framer also fails closed after an uncertain write.
std::shared_ptr<jsonrpc2::Framer> StdioFramer(int64_t max_message_bytes);
std::shared_ptr<jsonrpc2::Framer> StdioProxyFramer(int64_t max_message_bytes);

class ClientSession {
 public:
  struct Shared;
  explicit ClientSession(std::shared_ptr<Shared> shared);
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  const InitializeResult& initialize_result() const;
  // The three reserved keys on a modern session, else nullopt.
  std::optional<Meta> RequestMeta() const;
  bool modern() const;

  base::Error Ping(const base::Context& ctx);
  base::Result<ListToolsResult> ListToolsPage(const base::Context& ctx, const ListToolsParams* params);
  base::Result<CallToolResult> CallToolWithParams(const base::Context& ctx, const CallToolParams* params);
  // Closes the streams (once), then the connection; the streams' close
  // error. Returns without waiting for a read the streams' close cannot
  // end.
  base::Error Close();

 private:
  std::shared_ptr<Shared> s_;
};

// in is the server's output, out its input; both are required.
base::Result<std::shared_ptr<ClientSession>> ConnectModernWithOptions(const base::Context& ctx,
                                                                      const Implementation& info,
                                                                      std::shared_ptr<base::ByteReader> in,
                                                                      std::shared_ptr<base::ByteWriter> out,
                                                                      ClientOptions options);
base::Result<std::shared_ptr<ClientSession>> ConnectLegacyWithOptions(const base::Context& ctx,
                                                                      const Implementation& info,
                                                                      std::shared_ptr<base::ByteReader> in,
                                                                      std::shared_ptr<base::ByteWriter> out,
                                                                      ClientOptions options);

}  // namespace orveldaemon::mcp::protocol
