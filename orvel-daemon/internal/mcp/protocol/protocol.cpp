/*
 * Runs the client side of MCP over a pair of byte streams: one handshake, then requests whose
 * params are written as JSON text, sent over a JSON-RPC connection and decoded from the raw
 * result. Connect builds a Shared with the connection, the streams, the client's identity and the
 * modern flag; ClientSession wraps it, and the handler for incoming messages refers to it weakly.
 * The modern flag decides which _meta a request carries and whether a server ping is answered, so
 * each handshake sets it before sending its first request.
 */
#include "orvel-daemon/internal/mcp/protocol/protocol.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/jsontoken.h"
#include "base/sentinel.h"
#include "base/text.h"
#include "orvel-daemon/internal/jsonrpc2ext/jsonrpc2ext.h"
#include "orvel-daemon/internal/jsonx/jsonx.h"

namespace orveldaemon::mcp::protocol {

const base::Error ErrLegacyHandshakeRequired = base::NewSentinel("mcp: legacy handshake required");

namespace {

namespace jt = base::jsontoken;

// A sentinel rather than a plain error, because DiscoveryAllowsLegacy has to recognize it by
// identity.
const base::Error kErrNoMutualVersion =
    base::NewSentinel("mcp: server advertises no mutually supported protocol version");

enum class HandshakeMode { kModern = 1, kLegacy = 2 };

std::vector<jsonrpc2ext::LineOption> StdioOptions(int64_t max_message_bytes) {
  return {jsonrpc2ext::WithMaxLine(max_message_bytes), jsonrpc2ext::WithNoBatch(),
          jsonrpc2ext::WithRejectBlankLines(),         jsonrpc2ext::WithRequiredLineDelimiter(),
          jsonrpc2ext::WithStrictUTF8(),               jsonrpc2ext::WithRejectEmbeddedCarriageReturns(),
          jsonrpc2ext::WithStrictMessages()};
}

// Accepts any supported version but the modern one, so a server may answer initialize with an
// older version: "2025-03-26" passes, "2026-07-28" does not, although it is in the list.
bool IsLegacyAccepted(std::string_view v) {
  return v != kModernProtocolVersion &&
         std::find(kSupportedProtocolVersions.begin(), kSupportedProtocolVersions.end(), v) !=
             kSupportedProtocolVersions.end();
}

// An error of a server that speaks the modern handshake and refused this
// request: no legacy handshake may follow.
bool IsRecognizedModernError(const base::Error& err) {
  const jsonrpc2::WireError* w = jsonrpc2::AsWireError(err);
  // The code alone is not enough: without data of the expected shape the error counts as
  // unrecognized, and a legacy handshake stays possible.
  if (!w || w->data().empty()) return false;
  base::json data;
  if (jsonx::Unmarshal(w->data(), data) || !data.is_object()) return false;
  // Both keys must be present, though supported may be null, and requested must echo the version
  // this client sends. {"supported":null,"requested":"2026-07-28"} is recognized; the same data
  // with another requested version is not.
  if (w->code() == -32022) {
    auto supported = data.find("supported");
    auto requested = data.find("requested");
    return supported != data.end() && (supported->is_array() || supported->is_null()) && requested != data.end() &&
           requested->is_string() && requested->get<std::string>() == kModernProtocolVersion;
  }
  if (w->code() == -32021) {
    auto required = data.find("requiredCapabilities");
    return required != data.end() && required->is_object();
  }
  return false;
}

// Allows legacy unless the error proves a modern server. A "Method not found" reply or a result
// that does not decode allows it; no shared version, or a recognized modern error, is final.
bool DiscoveryAllowsLegacy(const base::Error& err) {
  return !base::Is(err, kErrNoMutualVersion) && !IsRecognizedModernError(err);
}

}  // namespace

std::shared_ptr<jsonrpc2::Framer> StdioFramer(int64_t max_message_bytes) {
  return jsonrpc2ext::LineFramer(StdioOptions(max_message_bytes));
}

std::shared_ptr<jsonrpc2::Framer> StdioProxyFramer(int64_t max_message_bytes) {
  auto options = StdioOptions(max_message_bytes);
  options.push_back(jsonrpc2ext::WithWriteOutcomeUncertain());
  return jsonrpc2ext::LineFramer(options);
}

// The stream pair: closed once, the first close's error kept.
struct StreamPair {
  std::shared_ptr<base::ByteReader> in;
  std::shared_ptr<base::ByteWriter> out;
  std::once_flag once;
  base::Error err;

  base::Error Close() {
    // Both ClientSession::Close and the connection's closer end up here. call_once makes a
    // concurrent caller wait for the first close, so err is complete when it is read below.
    std::call_once(once, [&] {
      // Closing is optional for a stream: one that does not implement Closer is left as it is.
      Closer* in_closer = dynamic_cast<Closer*>(in.get());
      Closer* out_closer = dynamic_cast<Closer*>(out.get());
      base::Error in_err, out_err;
      if (in_closer) in_err = in_closer->Close();
      // One object may serve as both reader and writer; comparing the pointers keeps it from being
      // closed twice.
      if (out_closer && out_closer != in_closer) out_err = out_closer->Close();
      err = base::Join({in_err, out_err});
    });
    return err;
  }
};

struct ClientSession::Shared {
  std::shared_ptr<jsonrpc2::Connection> conn;
  std::shared_ptr<StreamPair> streams;
  Implementation info;
  std::function<void(const std::string&)> on_notification;
  // Atomic because the handler reads it on the engine's task while a handshake or a request uses
  // it on another thread.
  std::atomic<bool> modern{false};
  InitializeResult init;

  // The same three keys and values as ReservedMetaMap, as ready text for requests that carry no
  // caller _meta. The keys are written in sorted order, as the map would give them, and the two
  // methods must stay in step.
  std::string ReservedMeta() const {
    std::string out = "{";
    jt::AppendString(out, kMetaClientCapabilities);
    out += ":{},";
    jt::AppendString(out, kMetaClientInfo);
    out += ':';
    out += EncodeImplementation(info);
    out += ',';
    jt::AppendString(out, kMetaProtocolVersion);
    out += ':';
    jt::AppendString(out, kModernProtocolVersion);
    return out + "}";
  }

  Meta ReservedMetaMap() const {
    Meta m;
    m[std::string(kMetaClientCapabilities)] = base::ordered_json::object();
    m[std::string(kMetaClientInfo)] = base::ordered_json::parse(EncodeImplementation(info));
    m[std::string(kMetaProtocolVersion)] = std::string(kModernProtocolVersion);
    return m;
  }

  // The caller's _meta for a request of this session.
  Meta ForSession(const Meta& caller) const {
    // Works on a copy, so the caller's map stays untouched. With {"progressToken":1}, a modern
    // session sends four keys, the reserved ones overwriting any the caller set; a legacy session
    // sends just progressToken, as reserved keys are removed.
    Meta m = caller;
    if (modern.load()) {
      for (auto& [k, v] : ReservedMetaMap()) m[k] = v;
    } else {
      m.erase(std::string(kMetaProtocolVersion));
      m.erase(std::string(kMetaClientInfo));
      m.erase(std::string(kMetaClientCapabilities));
    }
    return m;
  }

  // Sends params as ready JSON and returns the result as raw text, leaving the decoding to the
  // caller. A failed call comes back as the error of Await.
  base::Result<std::string> Call(const base::Context& ctx, std::string method, std::string params) {
    auto call = conn->Call(ctx, std::move(method), jsonrpc2::Value(jsonrpc2::RawJSON{std::move(params)}));
    std::string raw;
    BASE_RETURN_IF_ERROR(call->Await(ctx, &raw));
    return raw;
  }

  base::Result<InitializeResult> Discover(const base::Context& ctx) {
    // Set before the request goes out, so a ping that arrives during discovery is already refused
    // as on a modern session.
    modern.store(true);
    BASE_TRY(std::string raw, Call(ctx, "server/discover", R"({"_meta":)" + ReservedMeta() + "}"));
    BASE_TRY(DiscoverResult d, DecodeDiscoverResult(raw));
    std::string_view picked;
    // Walks this client's list, not the server's, so the client's preference wins: a server
    // offering ["2025-06-18","2026-07-28"] gets "2026-07-28".
    for (std::string_view v : kSupportedProtocolVersions) {
      if (std::find(d.supported_versions.begin(), d.supported_versions.end(), v) != d.supported_versions.end()) {
        picked = v;
        break;
      }
    }
    // Two different failures. Without any common version the sentinel rules out legacy; with just
    // an older one in common, such as ["2025-11-25"], the plain error below lets Connect ask for
    // the legacy handshake.
    if (picked.empty()) return kErrNoMutualVersion;
    if (picked != kModernProtocolVersion) return base::NewError("mcp: server does not support a modern protocol version");
    // The discovery result is recast as an InitializeResult, so users of the session read the same
    // type after either handshake.
    InitializeResult init;
    init.meta = d.result_meta.meta;
    init.protocol_version = std::string(kModernProtocolVersion);
    init.capabilities = d.capabilities;
    init.instructions = d.instructions;
    // The server's identity is optional here: if it is absent, null or does not decode,
    // server_info stays empty and the handshake still succeeds. It is encoded again because
    // DecodeImplementation takes text.
    if (auto it = d.result_meta.meta.find(kMetaServerInfo); it != d.result_meta.meta.end() && !it->second.is_null()) {
      auto text = jsonx::Encode(it->second);
      if (text.ok()) {
        if (auto impl = DecodeImplementation(*text); impl.ok()) init.server_info = std::move(*impl);
      }
    }
    return init;
  }

  base::Result<InitializeResult> Initialize(const base::Context& ctx) {
    modern.store(false);
    std::string params = R"({"protocolVersion":)";
    jt::AppendString(params, kLegacyProtocolVersion);
    params += R"(,"capabilities":{},"clientInfo":)";
    params += EncodeImplementation(info);
    params += '}';
    BASE_TRY(std::string raw, Call(ctx, "initialize", std::move(params)));
    BASE_TRY(InitializeResult init, DecodeInitializeResult(raw));
    // Checked before the initialized notification, so a server with an unsupported version is
    // never told that the session is ready.
    if (!IsLegacyAccepted(init.protocol_version)) {
      return base::NewError("mcp: server requires unsupported protocol version " + base::Quote(init.protocol_version));
    }
    // Part of the handshake: if the notification cannot be sent, the handshake fails even though
    // the server accepted initialize.
    BASE_RETURN_IF_ERROR(
        conn->Notify(ctx, "notifications/initialized", jsonrpc2::Value(jsonrpc2::RawJSON{"{}"})));
    return init;
  }
};

namespace {

// Serves the server's requests and notifications.
class SessionHandler final : public jsonrpc2::Handler {
 public:
  // Weak because Shared owns the connection, which in turn uses this handler; a strong pointer
  // would form a cycle and keep them all alive.
  explicit SessionHandler(std::weak_ptr<ClientSession::Shared> s) : s_(std::move(s)) {}
  jsonrpc2::Answer Handle(const base::Context&, const jsonrpc2::Request& req) override {
    auto s = s_.lock();
    // A notification gets an empty answer and is dropped silently when the session is gone or no
    // callback was given.
    if (!req.IsCall()) {
      if (s && s->on_notification) s->on_notification(req.method);
      return {};
    }
    if (req.method == "ping" && s && !s->modern.load()) return {jsonrpc2::Value(jsonrpc2::RawJSON{"{}"}), {}};
    return {{}, jsonrpc2ext::MethodNotFound(req.method)};
  }

 private:
  std::weak_ptr<ClientSession::Shared> s_;
};

base::Result<std::shared_ptr<ClientSession>> Connect(const base::Context& ctx, const Implementation& info,
                                                     std::shared_ptr<base::ByteReader> in,
                                                     std::shared_ptr<base::ByteWriter> out, ClientOptions options,
                                                     HandshakeMode mode) {
  // Checked before anything is built, so the stream that was given is not closed. Failures of the
  // handshake further down close both streams.
  if (!in) return base::NewError("mcp: input stream is nil");
  if (!out) return base::NewError("mcp: output stream is nil");
  auto s = std::make_shared<ClientSession::Shared>();
  s->info = info;
  s->on_notification = std::move(options.on_notification);
  s->streams = std::make_shared<StreamPair>();
  s->streams->in = in;
  s->streams->out = out;

  auto framer = StdioFramer(0);
  jsonrpc2::ConnectionConfig config;
  config.reader = framer->NewReader(in);
  config.writer = framer->NewWriter(out);
  // Captures the stream pair, not the session state, which would otherwise own a connection whose
  // closer owns it back.
  config.closer = [streams = s->streams] { return streams->Close(); };
  std::weak_ptr<ClientSession::Shared> weak = s;
  config.bind = [weak](jsonrpc2::Connection& conn) {
    return jsonrpc2ext::AsyncHandler(conn, std::make_shared<SessionHandler>(weak));
  };
  config.on_internal_error = [](const base::Error&) {};
  s->conn = jsonrpc2::Connection::New(ctx, std::move(config));

  base::Result<InitializeResult> init = base::NewError("mcp: no handshake");
  if (mode == HandshakeMode::kModern) {
    init = s->Discover(ctx);
    // Puts the sentinel in front of the discovery error, so callers can test for
    // ErrLegacyHandshakeRequired and still read the cause. Errors that rule out legacy are
    // returned unchanged.
    if (!init.ok() && DiscoveryAllowsLegacy(init.error())) {
      init = base::Errorf("{}: modern discovery: {}", ErrLegacyHandshakeRequired, init.error());
    }
  } else {
    init = s->Initialize(ctx);
  }
  // A failed handshake uses up its streams: both are closed here, so a second attempt needs a new
  // pair.
  if (!init.ok()) {
    (void)s->streams->Close();
    (void)s->conn->Close();
    return init.error();
  }
  // Written before the session is handed out and not changed by its methods, which is why
  // initialize_result can return a reference without a lock.
  s->init = std::move(*init);
  s->modern.store(mode == HandshakeMode::kModern);
  return std::make_shared<ClientSession>(std::move(s));
}

}  // namespace

ClientSession::ClientSession(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}

// Does not call Close; it just gives up this object's hold on the shared state.
ClientSession::~ClientSession() = default;

const InitializeResult& ClientSession::initialize_result() const { return s_->init; }

bool ClientSession::modern() const { return s_->modern.load(); }

std::optional<Meta> ClientSession::RequestMeta() const {
  if (!s_->modern.load()) return std::nullopt;
  return s_->ReservedMetaMap();
}

base::Error ClientSession::Ping(const base::Context& ctx) {
  std::string params = s_->modern.load() ? R"({"_meta":)" + s_->ReservedMeta() + "}" : "{}";
  BASE_TRY(std::string raw, s_->Call(ctx, "ping", std::move(params)));
  (void)raw;
  return {};
}

// Null params ask for the first page. On a legacy session with no _meta this sends {}, and with
// the cursor "n" it sends {"cursor":"n"}.
base::Result<ListToolsResult> ClientSession::ListToolsPage(const base::Context& ctx, const ListToolsParams* params) {
  ListToolsParams p = params ? *params : ListToolsParams{};
  std::string out = "{";
  Meta meta = s_->ForSession(p.meta);
  if (!meta.empty()) out += R"("_meta":)" + EncodeJSONMap(meta);
  if (p.cursor) {
    // More than the opening brace means that _meta was written and needs a separator.
    if (out.size() > 1) out += ',';
    out += R"("cursor":)";
    jt::AppendString(out, *p.cursor);
  }
  out += '}';
  BASE_TRY(std::string raw, s_->Call(ctx, "tools/list", std::move(out)));
  return DecodeListToolsResult(raw);
}

base::Result<CallToolResult> ClientSession::CallToolWithParams(const base::Context& ctx, const CallToolParams* params) {
  // Unlike ListToolsPage there is no default for null, since a call needs a tool name.
  if (!params) return base::NewError("mcp: tools/call params are nil");
  CallToolParams p = *params;
  std::string out = "{";
  Meta meta = s_->ForSession(p.meta);
  // The comma can be added at once because name always follows.
  if (!meta.empty()) out += R"("_meta":)" + EncodeJSONMap(meta) + ",";
  out += R"("name":)";
  jt::AppendString(out, p.name);
  // Arguments are JSON text supplied by the caller. Text that AppendCompact refuses ends the
  // method here, before anything is sent.
  if (!p.arguments.empty()) {
    out += R"(,"arguments":)";
    BASE_RETURN_IF_ERROR(jt::AppendCompact(out, p.arguments));
  }
  if (!p.input_responses.empty()) {
    out += R"(,"inputResponses":{)";
    bool first = true;
    for (const auto& [k, v] : p.input_responses) {
      if (!first) out += ',';
      first = false;
      jt::AppendString(out, k);
      out += ':';
      // The key is already written, so an empty value has to become null to keep the object well
      // formed: {"a":""} is sent as {"a":null}.
      BASE_RETURN_IF_ERROR(jt::AppendCompact(out, v.empty() ? "null" : v));
    }
    out += '}';
  }
  // Absent and empty differ: nullopt leaves the member out, while an empty string sends null.
  if (p.request_state) {
    out += R"(,"requestState":)";
    BASE_RETURN_IF_ERROR(jt::AppendCompact(out, p.request_state->empty() ? "null" : *p.request_state));
  }
  out += '}';
  BASE_TRY(std::string raw, s_->Call(ctx, "tools/call", std::move(out)));
  return DecodeCallToolResult(raw);
}

base::Error ClientSession::Close() {
  // The connection's closer is the stream pair, so its error is the one
  // kept here. It is not waited for: a read that closing the streams
  // cannot end (a negotiated server's output, which must outlive its
  // session) goes on until the server ends its output.
  base::Error stream_err = s_->streams->Close();
  s_->conn->Shutdown();
  return stream_err;
}

base::Result<std::shared_ptr<ClientSession>> ConnectModernWithOptions(const base::Context& ctx,
                                                                      const Implementation& info,
                                                                      std::shared_ptr<base::ByteReader> in,
                                                                      std::shared_ptr<base::ByteWriter> out,
                                                                      ClientOptions options) {
  return Connect(ctx, info, std::move(in), std::move(out), std::move(options), HandshakeMode::kModern);
}

// Goes straight to initialize without trying discovery. The version in the session's
// initialize_result is the server's choice and may be older than "2025-11-25".
base::Result<std::shared_ptr<ClientSession>> ConnectLegacyWithOptions(const base::Context& ctx,
                                                                      const Implementation& info,
                                                                      std::shared_ptr<base::ByteReader> in,
                                                                      std::shared_ptr<base::ByteWriter> out,
                                                                      ClientOptions options) {
  return Connect(ctx, info, std::move(in), std::move(out), std::move(options), HandshakeMode::kLegacy);
}

}  // namespace orveldaemon::mcp::protocol
