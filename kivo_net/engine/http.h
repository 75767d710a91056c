// HTTP heads across the engine boundary: a request head becomes an engine
// URL-request parameter object with its method and headers; an engine
// response-info object becomes a response head, with what an HTTP head
// cannot hold kept as extensions of the head.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/halvane/halvane.h"

namespace kivo_net::engine {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

enum class HttpVersion { kHttp09, kHttp10, kHttp11, kHttp2, kHttp3 };

struct RequestHead {
  std::string method = "GET";
  std::string url;
  HeaderList headers;  // in order; a repeated name is one entry per value
};

// What the engine reported that an HTTP head cannot hold.
struct InvalidParts {
  std::optional<uint16_t> http_status;      // a status outside 100..999
  std::optional<std::string> http_protocol;  // an unknown protocol name
  HeaderList http_headers;                   // invalid names or values
};

struct ResponseHead {
  uint16_t status = 200;
  HttpVersion version = HttpVersion::kHttp11;
  HeaderList headers;
  InvalidParts invalid;

  // The values of `name` (case-insensitive), in order.
  std::vector<std::string> Values(std::string_view name) const;
};

// Owns one engine URL-request parameter object until `send_raw` consumes it.
class RequestParams {
 public:
  // The parameters with the head's method and headers set. Entries the
  // engine cannot take (empty name or value) are skipped with a warning.
  static RequestParams FromHead(const RequestHead& head);
  RequestParams(RequestParams&& o) noexcept : params_(o.params_) { o.params_ = nullptr; }
  RequestParams& operator=(RequestParams&& o) noexcept;
  RequestParams(const RequestParams&) = delete;
  ~RequestParams();

  Cronet_UrlRequestParamsPtr get() const { return params_; }
  // Hands the object over; the caller destroys it.
  Cronet_UrlRequestParamsPtr release();
  // Sets the credentials and destroys `credentials` (the engine keeps a copy).
  void SetAuthCredentials(Cronet_AuthCredentialsPtr credentials);

 private:
  explicit RequestParams(Cronet_UrlRequestParamsPtr p) : params_(p) {}
  Cronet_UrlRequestParamsPtr params_;
};

// The response head of an engine response-info object (borrowed).
ResponseHead ResponseHeadFromInfo(Cronet_UrlResponseInfoPtr info);

// The first content-length of `head` when it parses as an unsigned decimal.
std::optional<uint64_t> DeclaredContentLength(const ResponseHead& head);

// `scratch` emptied, then holding the value's text and one NUL; its start.
template <class T>
const char* FmtCstr(std::string& scratch, const T& value) {
  scratch.clear();
  fmt::format_to(std::back_inserter(scratch), "{}", value);
  scratch.push_back('\0');
  return scratch.data();
}

bool IsValidHeaderName(std::string_view name);
bool IsValidHeaderValue(std::string_view value);

// Thin creators and destroyers of engine objects.
Cronet_HttpHeaderPtr CronetHttpHeaderCreate();
void CronetHttpHeaderDestroy(Cronet_HttpHeaderPtr header);
Cronet_QueryPtr CronetQueryCreate();
void CronetQueryDestroy(Cronet_QueryPtr query);
Cronet_AuthCredentialsPtr CronetAuthCredentialsCreate();

}  // namespace kivo_net::engine
