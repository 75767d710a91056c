// The engine backend: the innermost service of the fetch stack. One request
// becomes one engine URL request: the engine's control headers are set, the
// request's own proxy mode is read, the engine parameters that the layers
// above asked for are applied, a streamed body is pumped into the engine by
// a task of its own, and a report task tells the host how the request
// ended. The answer comes back as a response with a streaming body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kivo_net/engine/http.h"
#include "kivo_net/fetch/fetch.h"
#include "kivo_net/ffi/proxy.h"

namespace fetch {

inline constexpr std::string_view kBackendTarget = "kivo_net::fetch::backend::tarvex";
inline constexpr std::string_view kProxyHeader = "X-KivoNet-Proxy";
inline constexpr std::string_view kBypassCookieHeader = "x-tarvex-bypass-cookie";
inline constexpr std::string_view kBypassDecompressionHeader = "x-tarvex-bypass-decompression";
inline constexpr std::string_view kIsolationHeader = "x-tarvex-isolation-info";
inline constexpr std::string_view kQuicBrokenHeader = "x-tarvex-bypass-quic-broken";
inline constexpr std::string_view kProxyLocationHeader = "x-nimsk-proxy-location";
inline constexpr int32_t kLoadFlagBypassProxy = 128;

// Response extension: the negotiated protocol ("h2", "http/1.1", …).
struct Protocol {
  std::string text;
};

// The engine's load flags and credentials for a request's own proxy mode:
// none leaves the flags alone; None 128; System 0; Fixed 0 with the
// credentials when the username is not empty and neither text holds a NUL.
void SetupLoadFlag(const std::optional<kivo_net::ffi::ProxyMode>& mode, kivo_net::engine::RequestParams& params);

// "http://h:p;https=h:p", or nothing when that is not a valid header value.
std::optional<std::string> ProxyLocation(const kivo_net::ffi::ProxyScheme& scheme);

// Puts the engine control headers on the request and takes its own proxy
// mode off it (header first, then the extension).
std::optional<kivo_net::ffi::ProxyMode> PrepareEngineHeaders(Request& request);

// One backend call: a fresh engine request per call. Fails with NotReady
// while the configuration or the engine client is missing.
ResponseFuture TarvexCall(Request request);
// The service beneath the composite layer: every request by a new call.
Service DynamicBackend();

}  // namespace fetch
