// The object storage client: one `ClientV2` per endpoint, region and
// credential, its configuration and the request builder every operation
// turns its input into one signed request with.
//
// A client is built once and then only read: one serves any number of
// concurrent requests. Builders, requests and responses belong to one call
// of one operation. `Close` releases the transport's idle connections (and
// stops the refresh of its DNS cache) and
// may be called any number of times; requests still work afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_header.h"
#include "base/io.h"
#include "base/result.h"
#include "zorb/errors.h"
#include "zorb/params.h"
#include "zorb/request.h"
#include "zorb/retry.h"
#include "zorb/signer.h"

namespace zorb {

// Settings of the HTTP transport (durations in full).
struct TransportConfig {
  int max_idle_conns = 1024;
  int max_idle_conns_per_host = 1024;
  int max_conns_per_host = 1024;
  base::Duration request_timeout{0};  // not applied
  base::Duration dial_timeout = std::chrono::seconds(10);
  base::Duration keep_alive = std::chrono::seconds(30);
  base::Duration idle_conn_timeout = std::chrono::seconds(60);
  base::Duration tls_handshake_timeout = std::chrono::seconds(10);
  base::Duration response_header_timeout = std::chrono::seconds(60);
  base::Duration expect_continue_timeout = std::chrono::seconds(3);
  base::Duration read_timeout = std::chrono::seconds(30);
  base::Duration write_timeout = std::chrono::seconds(30);
  bool insecure_skip_verify = false;
  // Trusted authorities (PEM) in place of the system trust store; empty:
  // the system's.
  std::vector<std::string> root_cas;
  base::Duration dns_cache_time = std::chrono::seconds(900);
  std::optional<int64_t> high_latency_log_threshold = 100;  // KiB/s; none means 100 too
  int64_t follow_redirect_times = 0;
};

struct Config {
  std::string endpoint;  // as given
  std::string region;
  TransportConfig transport;
};

// One region of the deployment: its service endpoint, its control-plane
// endpoint and its two S3-compatible host names (public and internal),
// which the client refuses.
struct RegionEndpoints {
  std::string_view region;
  std::string_view endpoint;
  std::string_view control_endpoint;
  std::string_view s3_endpoint;
  std::string_view s3_internal_endpoint;
};
std::span<const RegionEndpoints> RegionTable();
// Region name -> service endpoint host, a new map.
std::map<std::string, std::string> SupportedRegion();

inline constexpr std::string_view kUserAgentProduct = "orvel-zorb-sdk-cpp";
inline constexpr std::string_view kSDKVersion = "v2.9.6";
// "<product>/v2.9.6 (<os>/<cpu>;<compiler>)" of the build target, e.g.
// "orvel-zorb-sdk-cpp/v2.9.6 (linux/amd64;gcc12.2.0)".
std::string DefaultUserAgent();

// The MIME type of a key's extension (the text after the last "." that
// follows the last "/"), matched as written; "binary/octet-stream" for an
// unknown or missing extension; empty for an empty key.
std::string ContentType(std::string_view key);
// The table's rows: {extension, type}, in the table's order.
std::span<const std::pair<std::string_view, std::string_view>> ContentTypeTable();

base::Error IsValidBucketName(std::string_view bucket, bool is_custom_domain);
base::Error IsValidNames(std::string_view bucket, std::string_view key, bool is_custom_domain,
                         std::span<const std::string> further_keys = {});

enum class URLMode { kVirtualHost = 0, kPath = 1 };

struct SchemeHost {
  std::string scheme;
  std::string host;
  URLMode mode = URLMode::kVirtualHost;
};
// "https://" or "http://" prefix (else "https"), and path style when the
// host, or the host without its port, is an IPv4 or IPv6 address.
SchemeHost SplitEndpoint(std::string_view endpoint);

// Headers that GenericInput::request_header can never set (any case).
std::span<const std::string_view> IgnoreHeader();

// Every byte but letters, digits and "-._~" as %XX (upper-case hex).
std::string EscapeHeader(std::string_view s);
// Escapes the value of each "filename" parameter (blanks, "'" and '"'
// kept); other parts stay as they are.
std::string EncodeContentDisposition(std::string_view value);

// The last part of every operation's input but the listing.
struct GenericInput {
  base::Time request_date{};
  std::string request_host;
  std::map<std::string, std::string> request_header;
  std::map<std::string, std::string> request_query;
};

struct PreSignedURLInput {
  std::string http_method;
  std::string bucket, key;
  int64_t expires = 0;  // seconds; 0 means 3600
  std::map<std::string, std::string> header;
  std::map<std::string, std::string> query;
  std::string alternative_endpoint;
  std::optional<bool> is_custom_domain;
  bool is_signed_all_headers = false;
};
struct PreSignedURLOutput {
  std::string signed_url;
  std::map<std::string, std::string> signed_header;
};

// Rewinds a request's body before a retry; an error ends the call.
using OnRetryHook = std::function<base::Error(Request&)>;
// Sends one request and checks its answer.
using RoundTripFunc = std::function<base::Result<Response>(const base::Context&, Request&)>;

struct CopySource {
  std::string bucket, key;
};
// The "X-Zorb-Copy-Source" value: "/<bucket>/<key query-escaped>" (a "/"
// in the key escaped too), then "?versionId=<version>" as given when there
// is one.
std::string CopySourceHeader(std::string_view bucket, std::string_view key, std::string_view version_id);

class ClientV2;

// The records of the object operations (objects.h) and of multipart uploads
// and copies (multipart.h).
struct PutObjectV2Input;
struct PutObjectV2Output;
struct GetObjectV2Input;
struct GetObjectV2Output;
struct HeadObjectV2Input;
struct HeadObjectV2Output;
struct DeleteObjectV2Input;
struct DeleteObjectV2Output;
struct SetObjectMetaInput;
struct SetObjectMetaOutput;
struct ListObjectsType2Input;
struct ListObjectsType2Output;
struct CreateMultipartUploadV2Input;
struct CreateMultipartUploadV2Output;
struct UploadPartV2Input;
struct UploadPartV2Output;
struct UploadPartCopyV2Input;
struct UploadPartCopyV2Output;
struct CompleteMultipartUploadV2Input;
struct CompleteMultipartUploadV2Output;
struct AbortMultipartUploadInput;
struct AbortMultipartUploadOutput;
struct CopyObjectInput;
struct CopyObjectOutput;

// Turns one operation's input into one signed request and runs its
// attempts. Not shared: one per call.
class RequestBuilder {
 public:
  // Sets the header unless value is empty.
  RequestBuilder& WithHeader(std::string_view name, std::string value);
  RequestBuilder& WithQuery(std::string_view name, std::string value);
  template <class R>
  RequestBuilder& WithParams(const R& record) {
    ParamWalk walk(*this);
    walk.Walk(record);
    return *this;
  }
  RequestBuilder& SetGeneric(const GenericInput& in);
  RequestBuilder& WithContentLength(int64_t n);
  RequestBuilder& WithCopySource(std::string bucket, std::string key);
  RequestBuilder& WithRetry(OnRetryHook hook, const Classifier& classifier);
  // Marks the request for the transport's slow-transfer log.
  RequestBuilder& WithSlowLog();

  // Addressing, the copy-source header and the signature.
  Request Build(std::string_view method, base::Body* body);
  // Build, then the attempts through the client's retry schedule: each
  // retry carries "X-Sdk-Retry-Count: attempt=<n>; max=3", the body put
  // back and rewound, and a fresh date and signature.
  base::Result<Response> Send(const base::Context& ctx, std::string_view method, base::Body* body,
                              const RoundTripFunc& round_trip);

  const Query& query() const { return query_; }
  const base::Header& header() const { return header_; }

 private:
  friend class ClientV2;
  class ParamWalk final : public ParamSink {
   public:
    explicit ParamWalk(RequestBuilder& b) : b_(b) {}
    bool Put(std::string_view name, Location location, const FieldValue& value, bool encode_chinese,
             std::string_view default_text) override;

   private:
    RequestBuilder& b_;
  };

  RequestBuilder() = default;
  Request BuildUnsigned(std::string_view method, base::Body* body);
  void Sign(Request& req) const;

  std::shared_ptr<const Signer> signer_;
  std::string scheme_, host_, bucket_, object_;
  URLMode url_mode_ = URLMode::kVirtualHost;
  std::optional<int64_t> content_length_;
  Query query_;
  base::Header header_;
  const Retryer* retry_ = nullptr;
  OnRetryHook on_retry_;
  const Classifier* classifier_ = nullptr;
  std::optional<CopySource> copy_source_;
  bool is_custom_domain_ = false;
  bool disable_encoding_meta_ = false;
  bool enable_slow_log_ = false;
  base::Time request_date_{};
  std::string request_host_;
};

// What the options set while a client is built.
struct ClientSettings {
  Config config;
  std::shared_ptr<const Credentials> credentials;
  std::shared_ptr<Transport> transport;
  std::shared_ptr<const Signer> signer;
  base::Clock* clock = nullptr;  // signing time and retry waits; the system clock when null
};
using ClientOption = std::function<void(ClientSettings&)>;

// Sets the region; also the endpoint when none is set and the region is known.
ClientOption WithRegion(std::string region);
ClientOption WithCredentials(std::shared_ptr<const Credentials> credentials);
// The transport requests are sent through; by default a DefaultTransport
// (zorb/transport.h) of the configuration's transport settings.
ClientOption WithTransport(std::shared_ptr<Transport> transport);
ClientOption WithClock(base::Clock* clock);

class ClientV2 {
 public:
  ClientV2(const ClientV2&) = delete;
  ClientV2& operator=(const ClientV2&) = delete;

  // A builder for the bucket and key with "User-Agent" and the key's
  // "Content-Type" set.
  RequestBuilder NewBuilder(std::string bucket, std::string key) const;

  // Sends req once and checks the status: a transport error as it is, an
  // unexpected status as CheckError's error (the error body read for any
  // method but HEAD).
  base::Result<Response> RoundTrip(const base::Context& ctx, Request& req, int expected,
                                   std::span<const int> others = {}) const;

  base::Result<PreSignedURLOutput> PreSignedURL(PreSignedURLInput& input) const;

  void Close();

  // Object operations, each bounded as a whole (retries included) by ctx.
  base::Result<PutObjectV2Output> PutObjectV2(const base::Context& ctx, const PutObjectV2Input& in) const;
  base::Result<GetObjectV2Output> GetObjectV2(const base::Context& ctx, const GetObjectV2Input& in) const;
  base::Result<HeadObjectV2Output> HeadObjectV2(const base::Context& ctx, const HeadObjectV2Input& in) const;
  base::Result<DeleteObjectV2Output> DeleteObjectV2(const base::Context& ctx, const DeleteObjectV2Input& in) const;
  base::Result<SetObjectMetaOutput> SetObjectMeta(const base::Context& ctx, const SetObjectMetaInput& in) const;
  // Gathers pages until the listing ends or max_keys entries came.
  base::Result<ListObjectsType2Output> ListObjectsType2(const base::Context& ctx,
                                                        const ListObjectsType2Input& in) const;
  // One page.
  base::Result<ListObjectsType2Output> ListObjectsType2Page(const base::Context& ctx,
                                                            const ListObjectsType2Input& in) const;

  // Multipart uploads and copies. The client keeps no state between the
  // calls of one upload.
  base::Result<CreateMultipartUploadV2Output> CreateMultipartUploadV2(const base::Context& ctx,
                                                                      const CreateMultipartUploadV2Input& in) const;
  base::Result<UploadPartV2Output> UploadPartV2(const base::Context& ctx, const UploadPartV2Input* in) const;
  base::Result<UploadPartCopyV2Output> UploadPartCopyV2(const base::Context& ctx,
                                                        const UploadPartCopyV2Input& in) const;
  base::Result<CompleteMultipartUploadV2Output> CompleteMultipartUploadV2(
      const base::Context& ctx, const CompleteMultipartUploadV2Input& in) const;
  base::Result<AbortMultipartUploadOutput> AbortMultipartUpload(const base::Context& ctx,
                                                                const AbortMultipartUploadInput& in) const;
  base::Result<CopyObjectOutput> CopyObject(const base::Context& ctx, const CopyObjectInput& in) const;

  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  URLMode url_mode() const { return url_mode_; }
  const std::string& user_agent() const { return user_agent_; }
  const Config& config() const { return config_; }
  const std::string& control_endpoint() const { return control_endpoint_; }
  const Retryer& retryer() const { return retry_; }
  bool enable_crc() const { return true; }
  int64_t except_100_continue_threshold() const { return 65536; }
  bool disable_trailer_header() const { return true; }
  bool disable_encoding_meta() const { return false; }
  bool is_custom_domain() const { return false; }

 private:
  friend base::Result<std::unique_ptr<ClientV2>> NewClientV2(std::string_view endpoint,
                                                             const std::vector<ClientOption>& options);
  explicit ClientV2(base::Clock* clock) : retry_(clock) {}

  mutable std::shared_mutex mu_;
  std::string scheme_, host_;
  URLMode url_mode_ = URLMode::kVirtualHost;
  std::string user_agent_;
  std::string control_endpoint_, control_scheme_;
  std::shared_ptr<const Credentials> credentials_;
  std::shared_ptr<const Signer> signer_;
  std::shared_ptr<Transport> transport_;
  Config config_;
  Retryer retry_;
};

// Refuses the S3-compatible endpoints ("do not support s3 endpoint, please
// use zorb endpoint"), applies the options in order, derives scheme, host,
// URL style and region (from the endpoint host when none was given) and
// makes the signer when there are credentials ("zorb: missing Region
// option" without a region).
base::Result<std::unique_ptr<ClientV2>> NewClientV2(std::string_view endpoint,
                                                    const std::vector<ClientOption>& options = {});

}  // namespace zorb
