#include "kivo_net/engine/http.h"

#include <charconv>
#include <strings.h>

#include "base/text.h"
#include "kivo_net/engine/log.h"

namespace kivo_net::engine {

std::vector<std::string> ResponseHead::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) out.push_back(v);
  }
  return out;
}

RequestParams& RequestParams::operator=(RequestParams&& o) noexcept {
  if (this != &o) {
    if (params_) Cronet_UrlRequestParams_Destroy(params_);
    params_ = o.params_;
    o.params_ = nullptr;
  }
  return *this;
}

RequestParams::~RequestParams() {
  if (params_) Cronet_UrlRequestParams_Destroy(params_);
}

Cronet_UrlRequestParamsPtr RequestParams::release() {
  Cronet_UrlRequestParamsPtr p = params_;
  params_ = nullptr;
  return p;
}

void RequestParams::SetAuthCredentials(Cronet_AuthCredentialsPtr credentials) {
  Cronet_UrlRequestParams_auth_credentials_set(params_, credentials);
  Cronet_AuthCredentials_Destroy(credentials);
}

RequestParams RequestParams::FromHead(const RequestHead& head) {
  RequestParams params(Cronet_UrlRequestParams_Create());
  std::string scratch;
  Cronet_UrlRequestParams_http_method_set(params.params_, FmtCstr(scratch, head.method));
  if (!head.headers.empty()) {
    Cronet_HttpHeaderPtr header = CronetHttpHeaderCreate();
    scratch.reserve(16);
    for (const auto& [name, value] : head.headers) {
      if (name.empty()) {
        Log(LogLevel::kWarn, "header key is empty");
        continue;
      }
      if (value.empty()) {
        Log(LogLevel::kWarn, "header value is empty for " + base::Quote(name));
        continue;
      }
      Cronet_HttpHeader_name_set(header, FmtCstr(scratch, name));
      Cronet_HttpHeader_value_set(header, FmtCstr(scratch, value));
      Cronet_UrlRequestParams_request_headers_add(params.params_, header);
    }
    CronetHttpHeaderDestroy(header);
  }
  return params;
}

bool IsValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

bool IsValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

ResponseHead ResponseHeadFromInfo(Cronet_UrlResponseInfoPtr info) {
  ResponseHead head;
  int32_t code = Cronet_UrlResponseInfo_http_status_code_get(info);
  uint16_t low = static_cast<uint16_t>(code & 0xffff);
  if (low >= 100 && low <= 999) {
    head.status = low;
  } else {
    head.invalid.http_status = low;
  }
  const char* proto = Cronet_UrlResponseInfo_negotiated_protocol_get(info);
  std::string_view p = proto ? proto : "";
  if (p.empty() || p == "http/1.1") {
    head.version = HttpVersion::kHttp11;
  } else if (p == "http/0.9") {
    head.version = HttpVersion::kHttp09;
  } else if (p == "http/1.0") {
    head.version = HttpVersion::kHttp10;
  } else if (p == "h2") {
    head.version = HttpVersion::kHttp2;
  } else if (p == "h3") {
    head.version = HttpVersion::kHttp3;
  } else {
    head.version = HttpVersion::kHttp11;
    head.invalid.http_protocol = std::string(p);
  }
  uint32_t n = Cronet_UrlResponseInfo_all_headers_list_size(info);
  for (uint32_t i = 0; i < n; ++i) {
    Cronet_HttpHeaderPtr h = Cronet_UrlResponseInfo_all_headers_list_at(info, i);
    if (!h) continue;
    const char* name = Cronet_HttpHeader_name_get(h);
    const char* value = Cronet_HttpHeader_value_get(h);
    std::string nm = name ? name : "";
    std::string val = value ? value : "";
    if (IsValidHeaderName(nm) && IsValidHeaderValue(val)) {
      head.headers.emplace_back(std::move(nm), std::move(val));
    } else {
      head.invalid.http_headers.emplace_back(std::move(nm), std::move(val));
    }
  }
  return head;
}

std::optional<uint64_t> DeclaredContentLength(const ResponseHead& head) {
  auto values = head.Values("content-length");
  if (values.empty()) return std::nullopt;
  const std::string& v = values.front();
  uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || ptr != v.data() + v.size() || v.empty()) return std::nullopt;
  return n;
}

Cronet_HttpHeaderPtr CronetHttpHeaderCreate() { return Cronet_HttpHeader_Create(); }
void CronetHttpHeaderDestroy(Cronet_HttpHeaderPtr header) { Cronet_HttpHeader_Destroy(header); }
Cronet_QueryPtr CronetQueryCreate() { return Cronet_Query_Create(); }
void CronetQueryDestroy(Cronet_QueryPtr query) { Cronet_Query_Destroy(query); }
Cronet_AuthCredentialsPtr CronetAuthCredentialsCreate() { return Cronet_AuthCredentials_Create(); }

}  // namespace kivo_net::engine
