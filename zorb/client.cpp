/*
 * Builds storage clients and holds the lookups they share. `NewClientV2` collects endpoint and
 * options in a `ClientSettings`, splits the endpoint, then settles region, transport and signer in
 * that order. The resulting client hands its addressing to one builder per call through
 * `NewBuilder`; `RoundTrip` passes a built request to the transport and the answer to
 * `CheckError`, while `PreSignedURL` stops at the URL and sends nothing. `kRegions` drives the
 * endpoint refusal and the lookups between region, endpoint and control endpoint. `mu_` is held
 * shared while a builder is filled and exclusively during `Close`.
 */
#include "zorb/client.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/text.h"
#include "zorb/transport.h"

namespace zorb {

namespace {

// The deployment's regions. The host names are configuration of the
// deployment; these are the ones this build ships with.
constexpr RegionEndpoints kRegions[] = {
    {"cn-beijing", "zorb-cn-beijing.orvel-storage.test", "zorb-control-cn-beijing.orvel-storage.test",
     "zorb-s3-cn-beijing.orvel-storage.test", "zorb-s3-cn-beijing.internal.orvel-storage.test"},
    {"cn-guangzhou", "zorb-cn-guangzhou.orvel-storage.test", "zorb-control-cn-guangzhou.orvel-storage.test",
     "zorb-s3-cn-guangzhou.orvel-storage.test", "zorb-s3-cn-guangzhou.internal.orvel-storage.test"},
    {"cn-shanghai", "zorb-cn-shanghai.orvel-storage.test", "zorb-control-cn-shanghai.orvel-storage.test",
     "zorb-s3-cn-shanghai.orvel-storage.test", "zorb-s3-cn-shanghai.internal.orvel-storage.test"},
    {"cn-beijing2", "zorb-cn-beijing2.orvel-storage.test", "zorb-control-cn-beijing2.orvel-storage.test",
     "zorb-s3-cn-beijing2.orvel-storage.test", "zorb-s3-cn-beijing2.internal.orvel-storage.test"},
    {"ap-southeast-1", "zorb-ap-southeast-1.orvel-storage.test", "zorb-control-ap-southeast-1.orvel-storage.test",
     "zorb-s3-ap-southeast-1.orvel-storage.test", "zorb-s3-ap-southeast-1.internal.orvel-storage.test"},
};

// The include is expanded inside the initializer, so that file may hold nothing but
// comma-separated {extension, type} pairs.
constexpr std::pair<std::string_view, std::string_view> kContentTypes[] = {
#include "zorb/content_types.inc"
};

constexpr std::string_view kIgnoreHeader[] = {"Content-Length",    "Host",          "Connection", "X-Zorb-Date",
                                              "Range",             "Transfer-Encoding", "Authorization", "Date"};

// Built on first use, which C++ makes safe for concurrent callers, and never freed, so lookups
// still work while other statics are destroyed at exit. Of two rows with the same extension the
// map would keep the first.
const std::map<std::string_view, std::string_view>& ContentTypeMap() {
  static const auto* m = new std::map<std::string_view, std::string_view>(std::begin(kContentTypes),
                                                                          std::end(kContentTypes));
  return *m;
}

bool IsIP(std::string_view s) {
  // `inet_pton` needs a zero-terminated string, which a view does not promise, hence the copy. The
  // 16 bytes of `buf` fit an IPv6 address, the larger of the two forms.
  std::string text(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// The host part of "host:port" or "[v6]:port"; nullopt without a port.
std::optional<std::string_view> HostWithoutPort(std::string_view hostport) {
  // For "[::1]:9000" the bracket closes at index 4 and index 5 is the colon, so `substr(1, 3)`
  // gives "::1" without its brackets, the form `inet_pton` takes.
  if (hostport.starts_with("[")) {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 >= hostport.size() || hostport[end + 1] != ':') return std::nullopt;
    return hostport.substr(1, end - 1);
  }
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos || hostport.find(':') != colon) return std::nullopt;
  return hostport.substr(0, colon);
}

// Clang defines `__GNUC__` too, so it has to be tested first or its builds would report themselves
// as gcc.
std::string Runtime() {
#if defined(__clang__)
  return fmt::format("clang{}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("gcc{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

constexpr std::string_view kOS =
#if defined(__APPLE__)
    "darwin";
#elif defined(__linux__)
    "linux";
#else
    "unknown";
#endif

constexpr std::string_view kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#else
    "unknown";
#endif

}  // namespace

// The span points at static storage and stays valid for the whole run. Row order is visible to
// callers: the tests pick regions by index.
std::span<const RegionEndpoints> RegionTable() { return kRegions; }

std::map<std::string, std::string> SupportedRegion() {
  std::map<std::string, std::string> out;
  for (const RegionEndpoints& r : kRegions) out.emplace(r.region, r.endpoint);
  return out;
}

std::string DefaultUserAgent() {
  return fmt::format("{}/{} ({}/{};{})", kUserAgentProduct, kSDKVersion, kOS, kArch, Runtime());
}

std::span<const std::pair<std::string_view, std::string_view>> ContentTypeTable() { return kContentTypes; }

std::string ContentType(std::string_view key) {
  if (key.empty()) return {};
  size_t slash = key.rfind('/');
  size_t dot = key.rfind('.');
  // A dot before the last slash belongs to a directory: in "dir.d/file" the dot is at 3 and the
  // slash at 5, so the key counts as having no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "binary/octet-stream";
  const auto& m = ContentTypeMap();
  // For "a/b.tar.gz" the last dot is at 7, so only "gz" is looked up, never "tar.gz".
  auto it = m.find(key.substr(dot + 1));
  return it == m.end() ? "binary/octet-stream" : std::string(it->second);
}

// The first failed rule decides the error: "A-" reports its length, not its capital letter or its
// hyphen. A custom domain skips every rule. An empty `base::Error` means success.
base::Error IsValidBucketName(std::string_view bucket, bool is_custom_domain) {
  if (is_custom_domain) return {};
  if (bucket.size() < 3 || bucket.size() > 63) return InvalidBucketNameLength;
  for (unsigned char c : bucket) {
    // A byte of a multi-byte character is never one of these.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return InvalidBucketNameCharacter;
  }
  // The length check above guarantees at least three bytes, so `front` and `back` have something
  // to read.
  if (bucket.front() == '-' || bucket.back() == '-') return InvalidBucketNameStartingOrEnding;
  return {};
}

base::Error IsValidNames(std::string_view bucket, std::string_view key, bool is_custom_domain,
                         std::span<const std::string> further_keys) {
  // The bucket is judged before any key, so a call with both wrong reports the bucket.
  if (base::Error err = IsValidBucketName(bucket, is_custom_domain)) return err;
  if (key.empty()) return InvalidObjectNameLength;
  for (const std::string& k : further_keys)
    if (k.empty()) return InvalidObjectNameLength;
  return {};
}

// The prefix match is case-sensitive, and 8 and 7 are the lengths of the two prefixes. A port
// stays part of `host`.
SchemeHost SplitEndpoint(std::string_view endpoint) {
  SchemeHost out;
  if (endpoint.starts_with("https://")) {
    out.scheme = "https";
    out.host = endpoint.substr(8);
  } else if (endpoint.starts_with("http://")) {
    out.scheme = "http";
    out.host = endpoint.substr(7);
  } else {
    out.scheme = "https";
    out.host = endpoint;
  }
  std::optional<std::string_view> bare = HostWithoutPort(out.host);
  if (IsIP(out.host) || (bare && IsIP(*bare))) out.mode = URLMode::kPath;
  return out;
}

std::span<const std::string_view> IgnoreHeader() { return kIgnoreHeader; }

// Fills the endpoint only if it is empty when the option runs, so an endpoint passed to
// `NewClientV2` wins. An unknown region is kept as given and leaves the endpoint alone.
ClientOption WithRegion(std::string region) {
  return [region = std::move(region)](ClientSettings& s) {
    s.config.region = region;
    if (s.config.endpoint.empty()) {
      for (const RegionEndpoints& r : kRegions)
        if (r.region == region) s.config.endpoint = r.endpoint;
    }
  };
}

// The option copies its captured pointer on each application, so one option can serve several
// clients, which then share the credentials.
ClientOption WithCredentials(std::shared_ptr<const Credentials> credentials) {
  return [c = std::move(credentials)](ClientSettings& s) { s.credentials = c; };
}

ClientOption WithTransport(std::shared_ptr<Transport> transport) {
  return [t = std::move(transport)](ClientSettings& s) { s.transport = t; };
}

// The clock is not owned: retryer, signer and default transport receive the raw pointer, so it
// must outlive the client.
ClientOption WithClock(base::Clock* clock) {
  return [clock](ClientSettings& s) { s.clock = clock; };
}

base::Result<std::unique_ptr<ClientV2>> NewClientV2(std::string_view endpoint,
                                                    const std::vector<ClientOption>& options) {
  for (const RegionEndpoints& r : kRegions) {
    if (endpoint.ends_with(r.s3_endpoint) || endpoint.ends_with(r.s3_internal_endpoint)) return InvalidS3Endpoint;
  }
  ClientSettings s;
  // The endpoint goes in before the options run, since `WithRegion` decides by whether it is
  // empty.
  s.config.endpoint = std::string(endpoint);
  for (const ClientOption& opt : options) opt(s);

  // The constructor is private and open only to this friend function, so `std::make_unique` could
  // not call it.
  std::unique_ptr<ClientV2> c(new ClientV2(s.clock));
  SchemeHost sh = SplitEndpoint(s.config.endpoint);
  c->scheme_ = sh.scheme;
  c->host_ = sh.host;
  c->url_mode_ = sh.mode;
  // Needs an exact match of the host, port included: the endpoint followed by ":443" finds no
  // region. It must run before the control endpoint lookup and the signer, which both read the
  // region.
  if (s.config.region.empty()) {
    for (const RegionEndpoints& r : kRegions)
      if (r.endpoint == c->host_) s.config.region = r.region;
  }
  // A region outside the table is accepted; the client then has an empty control endpoint.
  for (const RegionEndpoints& r : kRegions) {
    if (r.region == s.config.region) {
      c->control_endpoint_ = r.control_endpoint;
      c->control_scheme_ = "https";
    }
  }
  if (s.transport) {
    c->transport_ = s.transport;
  } else {
    TransportOptions topt;
    topt.clock = s.clock;
    c->transport_ = NewDefaultTransport(s.config.transport, std::move(topt));
  }
  c->credentials_ = s.credentials;
  // Without credentials there is no signer and no region is required. A signer already in the
  // settings is used as it is, so the region is demanded only when a `SignV4` has to be made here.
  if (s.credentials) {
    if (s.signer) {
      c->signer_ = s.signer;
    } else {
      if (s.config.region.empty()) return NewZorbClientError("zorb: missing Region option");
      c->signer_ = std::make_shared<SignV4>(s.credentials, s.config.region, s.clock);
    }
  }
  // Moved last because the steps above still read `s.config`.
  c->config_ = std::move(s.config);
  c->user_agent_ = DefaultUserAgent();
  return c;
}

// The builder gets its own copies of the addressing, so a call can override them without touching
// the client. `retry_` is only pointed to, so the client must outlive its builders.
RequestBuilder ClientV2::NewBuilder(std::string bucket, std::string key) const {
  std::shared_lock lock(mu_);
  RequestBuilder b;
  b.signer_ = signer_;
  b.scheme_ = scheme_;
  b.host_ = host_;
  b.url_mode_ = url_mode_;
  b.bucket_ = std::move(bucket);
  b.object_ = std::move(key);
  b.classifier_ = &StatusCodeClassifier();
  b.header_.Set("User-Agent", user_agent_);
  // Reads `b.object_` because `key` has been moved from by now. An empty key yields no type, and
  // the header is left out.
  if (std::string ct = ContentType(b.object_); !ct.empty()) b.header_.Set("Content-Type", ct);
  b.retry_ = &retry_;
  return b;
}

base::Result<Response> ClientV2::RoundTrip(const base::Context& ctx, Request& req, int expected,
                                           std::span<const int> others) const {
  base::Result<Response> resp = transport_->RoundTrip(ctx, req);
  if (!resp) return resp.error();
  if (base::Error err = CheckError(*resp, req.method != "HEAD", expected, others)) return err;
  return resp;
}

base::Result<PreSignedURLOutput> ClientV2::PreSignedURL(PreSignedURLInput& input) const {
  RequestBuilder b = NewBuilder(input.bucket, input.key);
  if (input.is_custom_domain) b.is_custom_domain_ = *input.is_custom_domain;
  if (!input.alternative_endpoint.empty()) {
    SchemeHost sh = SplitEndpoint(input.alternative_endpoint);
    b.scheme_ = sh.scheme;
    b.host_ = sh.host;
  }
  for (const auto& [k, v] : input.header) b.WithHeader(k, v);
  for (const auto& [k, v] : input.query) b.WithQuery(k, v);
  // Written back to the caller's input, which is why it is not const: after the call an `expires`
  // of 0 reads 3600.
  if (input.expires == 0) input.expires = 3600;
  std::map<std::string, std::string> extra;
  if (input.is_signed_all_headers) extra = input.header;
  Request req = b.BuildUnsigned(input.http_method, nullptr);
  if (b.signer_) {
    // Signs the finished request, so all headers, query values and endpoint overrides must be in
    // place before. The returned parameters replace query entries of the same name. Without a
    // signer the URL comes out unsigned.
    Query added = b.signer_->SignQueryWithHeader(req, std::chrono::seconds(input.expires), extra);
    for (auto& [k, v] : added) req.query[k] = std::move(v);
  }
  PreSignedURLOutput out;
  out.signed_url = req.URL();
  // Reports the builder's headers, including the "User-Agent" and "Content-Type" set by
  // `NewBuilder`, with the first value of each name.
  for (const auto& [name, values] : b.header_.All())
    if (!values.empty()) out.signed_header[name] = values.front();
  return out;
}

void ClientV2::Close() {
  // Waits for builders being filled and holds off new ones. `RoundTrip` takes no lock, so requests
  // may be under way while this runs.
  std::unique_lock lock(mu_);
  if (auto* t = dynamic_cast<DefaultTransport*>(transport_.get()))
    t->Close();  // its DNS cache's refresh too
  else
    transport_->CloseIdleConnections();
}

}  // namespace zorb
