// The device subscription: the backend's record of whether this device may
// sync for the signed-in user and account.
//
// HTTPDeviceSubscriptionClient reads and switches the record over the
// backend gateway (30 s per exchange); its error texts are read by the
// desktop host, so they are fixed:
//
//   coordinator: device subscription service unavailable: <Op> code=<n> msg=<m> logid=<id>
//   coordinator: device subscription access denied: <Op> http 403 Forbidden logid=<id>
//
// Every error but a request that could not be built wraps one of the two
// sentinels below. RemoteDeviceSubscriptionSource mirrors every answer into
// the ledger and, when the backend cannot be reached, answers `Resolve`
// from that mirror (no row: not subscribed).
//
// Thread safety: both types are safe for concurrent use; the cookie is
// replaced under a lock while requests read it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/core/coordinator/coordinator.h"
#include "orvel-drive/client/internal/httpclient/session_cookie.h"
#include "orvel-drive/client/internal/model/model.h"
#include "base/sentinel.h"

namespace orveldrive::httpclient {
class Client;
}
namespace orveldrive::windowmetrics {
class Collector;
}

namespace orveldrive::coordinator {

inline const base::Error ErrSubscriptionUnavailable =
    base::NewSentinel("coordinator: device subscription service unavailable");
inline const base::Error ErrSubscriptionDenied = base::NewSentinel("coordinator: device subscription access denied");

inline constexpr std::string_view kGetDeviceSubscriptionPath = "/v1/drive/sync/device_subscription/get";
inline constexpr std::string_view kUpsertDeviceSubscriptionPath = "/v1/drive/sync/device_subscription/upsert";

inline constexpr std::string_view kOccupancyUnoccupied = "UNOCCUPIED";
inline constexpr std::string_view kOccupancyOtherUser = "OCCUPIED_BY_OTHER_USER";
inline constexpr std::string_view kOccupancyOtherOrganization = "OCCUPIED_BY_OTHER_ORGANIZATION";

// The backend's record as the client reports it.
struct DeviceSubscription {
  bool Enabled = false;
  std::string DeviceName;
  int32_t DeviceKind = 0;
  int64_t CreatedAtMs = 0;
  int64_t UpdatedAtMs = 0;
  std::string OccupancyStatus;  // one of the kOccupancy* words, or empty
  int64_t OccupiedUserID = 0;
  int64_t OccupiedAccountID = 0;
  std::string OccupiedOrganizationName;
  friend bool operator==(const DeviceSubscription&, const DeviceSubscription&) = default;
};

// An answer body decoded: the record, and the business status that came
// with it.
struct DeviceSubscriptionAnswer {
  bool HasSubscription = false;
  DeviceSubscription Subscription;
  int32_t Code = 0;  // the business failure ("code", else "BaseResp"); 0: none
  std::string Message;
};
// Decodes an answer body: keys match without regard to letter case,
// unknown keys are ignored, 64-bit numbers may be decimal strings. An
// empty or malformed body, a wrong type or an unknown occupancy word is an
// error.
base::Result<DeviceSubscriptionAnswer> DecodeDeviceSubscriptionAnswer(std::string_view body);
// The occupancy word of one JSON value's text ("1", "\"unoccupied\"", null).
base::Result<std::string> DecodeOccupancyStatus(std::string_view raw);

class DeviceSubscriptionClient {
 public:
  virtual ~DeviceSubscriptionClient() = default;
  virtual base::Result<DeviceSubscription> Get(const base::Context& ctx, const std::string& device_id,
                                               const Identity& identity) = 0;
  virtual base::Result<DeviceSubscription> Upsert(const base::Context& ctx, const std::string& device_id,
                                                  bool enabled, const Identity& identity) = 0;
};

class HTTPDeviceSubscriptionClient : public DeviceSubscriptionClient {
 public:
  // http null: a client of its own with the 30 s limit; metrics may be null.
  HTTPDeviceSubscriptionClient(std::string_view base_url, std::string cookie,
                               std::shared_ptr<httpclient::Client> http, windowmetrics::Collector* metrics);
  ~HTTPDeviceSubscriptionClient() override;

  void UpdateCookie(std::string cookie);

  base::Result<DeviceSubscription> Get(const base::Context& ctx, const std::string& device_id,
                                       const Identity& identity) override;
  base::Result<DeviceSubscription> Upsert(const base::Context& ctx, const std::string& device_id, bool enabled,
                                          const Identity& identity) override;

 private:
  base::Result<DeviceSubscription> Call(const base::Context& ctx, std::string_view path, const std::string& body,
                                        const Identity& identity, std::string_view op);

  const std::string base_url_;
  std::shared_ptr<httpclient::Client> http_;
  windowmetrics::Collector* metrics_;
  httpclient::SessionCookie cookie_;
};

// The ledger's mirror of the backend's answers (DeviceSubscriptionDAO).
class DeviceSubscriptionStore {
 public:
  virtual ~DeviceSubscriptionStore() = default;
  // dao::ErrNotFound when absent.
  virtual base::Result<model::DeviceSubscription> Get(std::string_view device_id, int64_t user_id,
                                                      int64_t account_id) = 0;
  virtual base::Error Upsert(const model::DeviceSubscription& row) = 0;
};
std::shared_ptr<DeviceSubscriptionStore> NewLedgerSubscriptionStore(store::DB* db);

// Whether this device may sync, as the coordinator's gate asks it.
class DeviceSubscriptionSource {
 public:
  virtual ~DeviceSubscriptionSource() = default;
  // Granted or not; an unreachable backend answers from the mirror (no
  // row: false). Errors: a denied answer, a request that failed to build.
  virtual base::Result<bool> Resolve(const base::Context& ctx, const std::string& device_id) = 0;
  // The backend's record, without fallback.
  virtual base::Result<DeviceSubscription> ResolveLatest(const base::Context& ctx, const std::string& device_id) = 0;
  // Asks for the switch; answers the backend's decision.
  virtual base::Result<bool> Set(const base::Context& ctx, const std::string& device_id, bool enabled) = 0;
};

class RemoteDeviceSubscriptionSource : public DeviceSubscriptionSource {
 public:
  // now_ms null (or answering 0): the wall clock.
  RemoteDeviceSubscriptionSource(std::shared_ptr<DeviceSubscriptionClient> client,
                                 std::shared_ptr<DeviceSubscriptionStore> mirror, Identity identity,
                                 std::function<int64_t()> now_ms = nullptr);

  base::Result<bool> Resolve(const base::Context& ctx, const std::string& device_id) override;
  base::Result<DeviceSubscription> ResolveLatest(const base::Context& ctx, const std::string& device_id) override;
  base::Result<bool> Set(const base::Context& ctx, const std::string& device_id, bool enabled) override;

 private:
  void WriteMirror(const std::string& device_id, const DeviceSubscription& s);
  // (enabled, found).
  std::pair<bool, bool> MirrorEnabled(const std::string& device_id);
  int64_t Now() const;

  std::shared_ptr<DeviceSubscriptionClient> client_;
  std::shared_ptr<DeviceSubscriptionStore> mirror_;
  const Identity identity_;
  std::function<int64_t()> now_ms_;
};

}  // namespace orveldrive::coordinator
