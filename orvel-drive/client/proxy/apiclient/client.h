// The proxy's client of the backend gateway's HTTP API.
//
// Every operation is one JSON POST under the base URL through a single
// request routine: it adds the caller's identity and a fresh log id, tries
// again after rate limits and transient upstream failures (100 ms, then
// doubling up to 5 s between tries, 3 exchanges in all by default), unwraps
// the gateway's response envelope {code, message, BaseResp}, accepts 64-bit
// integers written as strings, and turns every failure into one `Error`
// with a class (errors.h).
//
// The cookie and the API token travel only over https or to a loopback
// host; over plain http to any other host they are never sent (one warning
// at construction says so).
//
// Thread safety: every member may be called from any number of tasks at
// once. One read-write lock guards the cookie, the retry settings and the
// learned user id; it is never held during an exchange or a back-off wait.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "orvel-drive/client/internal/backendreq/backendreq.h"
#include "orvel-drive/client/internal/httpclient/httpclient.h"
#include "orvel-drive/client/proxy/apiclient/errors.h"
#include "orvel-drive/client/proxy/apiclient/types.h"
#include "orvel-drive/client/proxy/apiclient/wire.h"
#include "orvel-drive/client/proxy/metricreporter/types.h"

namespace orveldrive::apiclient {

struct Config {
  std::string BaseURL;  // an operation's path is appended unchanged
  std::string Cookie;   // empty: none
  std::string APIToken;  // empty: none
  int64_t CallerUserID = 0;     // 0: unknown
  int64_t CallerAccountID = 0;  // 0: unknown
  int32_t ListVolumesPlatform = 0;  // see ClientPlatformFromString
  base::HeaderMap ExtraHeaders;
  // Null: a client of its own with a 30 s limit per exchange.
  std::shared_ptr<httpclient::Client> HTTPClient;
  int MaxRetries = 0;           // retries after the first try; 0 or less: 2
  base::Duration RetryBase{};   // first retry delay; 0 or less: 100 ms
  base::Clock* Clock = nullptr;  // back-off waits and log ids; null: the system clock
};

// 1 "ecs", 2 "pimsora", 3 "local" (white space trimmed, case ignored);
// anything else 0.
int32_t ClientPlatformFromString(std::string_view name);

class Client final : public metricreporter::Sender {
 public:
  explicit Client(Config cfg);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Replaces the cookie and forgets the user id learned from the volume
  // list (a new session may belong to another user).
  void UpdateCookie(std::string cookie);
  // Each value is taken only when above 0.
  void SetRetryPolicy(int max_retries, base::Duration retry_base);

  // The operations. Every one returns its result or an error; nothing of a
  // failed call is kept.
  base::Result<ProxyConfig> GetProxyConfig(const base::Context& ctx);
  base::Result<VolumeList> ListVolumes(const base::Context& ctx, bool include_subscribed);
  base::Result<RuleSetResult> GetActiveRule(const base::Context& ctx, const std::string& business_line);
  base::Result<ListUserNodeAttrSnapshotsResult> ListUserNodeAttrSnapshots(const base::Context& ctx,
                                                                          const ListUserNodeAttrSnapshotsArgs& args);
  base::Result<StsCredential> IssueUserSts(const base::Context& ctx, const IssueUserStsArgs& args);
  // Whether an upload into the volume is allowed.
  base::Result<bool> CheckUsage(const base::Context& ctx, int64_t volume_id);
  base::Result<DeviceDeleteNodeResult> DeviceDeleteNode(const base::Context& ctx, const DeviceDeleteNodeArgs& args);
  base::Result<metricreporter::ReportResult> ReportProxyMetrics(const base::Context& ctx,
                                                                const std::vector<metricreporter::Record>& records,
                                                                const std::vector<metricreporter::LifecycleEvent>& events,
                                                                int64_t dropped, int64_t lifecycle_dropped,
                                                                int64_t change_log_event_time_fallback) override;
  // The positions of the events the backend did not take.
  base::Result<std::vector<int32_t>> ReportChangeEvents(const base::Context& ctx,
                                                        const std::vector<ChangeEvent>& events);

  // The identity request bodies carry: the explicit id when non-zero, else
  // the configured one, else (user only) the one learned from the volume
  // list.
  int64_t CallerUserID(int64_t explicit_id = 0) const;
  int64_t CallerAccountID(int64_t explicit_id = 0) const;

 private:
  // How an answer's body becomes the caller's result.
  struct ResultSink {
    const wire::Shape* shape;
    std::function<base::Error(const base::json& tree)> decode;
  };

  template <class T>
  base::Error PostJSONInto(const base::Context& ctx, std::string_view path, const base::ordered_json& request,
                           T* out) {
    ResultSink sink{&wire::ShapeOf<T>(),
                    [out](const base::json& tree) { return wire::Codec<T>::Decode(tree, *out, ""); }};
    return PostJSON(ctx, path, request, &sink);
  }
  base::Error PostJSON(const base::Context& ctx, std::string_view path, const base::ordered_json& request,
                       const ResultSink* result);
  base::Error DoOnce(const base::Context& ctx, std::string_view path, const std::string& body,
                     const ResultSink* result);
  void LearnCallerUserID(int64_t id);
  // "user_id" when known, then "account_id".
  void PutIdentity(base::ordered_json& body) const;

  base::Clock& clock_;
  std::shared_ptr<httpclient::Client> http_;
  const bool send_credentials_;

  mutable std::shared_mutex cfg_mu_;
  Config cfg_;
  int64_t learned_caller_user_ = 0;
};

// The client as the proxy core builds it: defaults filled, extra headers
// copied, one info line on how it authenticates.
std::shared_ptr<Client> New(Config cfg);

// The body of a metrics report, as ReportProxyMetrics sends it; missing
// user and account ids are filled with the given caller ids (a user id of
// 0 stays missing).
base::ordered_json EncodeProxyMetricsRequest(const std::vector<metricreporter::Record>& records,
                                             const std::vector<metricreporter::LifecycleEvent>& events,
                                             int64_t dropped, int64_t lifecycle_dropped,
                                             int64_t change_log_event_time_fallback, int64_t caller_user_id,
                                             int64_t caller_account_id);

}  // namespace orveldrive::apiclient
