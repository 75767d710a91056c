/*
 * Asks a server over HTTP whether sync is enabled for a device, changes that setting, and keeps a
 * local copy to answer from when the server cannot. The source at the bottom calls the HTTP
 * client, whose requests share one routine that posts JSON, decodes the reply and tags failures as
 * denied or unavailable. That tag steers control: an unavailable server lets the enabled check
 * fall back to the stored row, while a denial goes to the caller as an error. Successful server
 * replies are copied into the store, so the fallback reflects the last reply that could be saved.
 */
#include "orvel-drive/client/core/coordinator/subscription.h"

#include <limits>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "orvel-drive/client/core/observability/windowmetrics/windowmetrics.h"
#include "orvel-drive/client/internal/backendreq/backendreq.h"
#include "orvel-drive/client/internal/backendreq/wire.h"
#include "orvel-drive/client/internal/httpclient/httpclient.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/dao/device.h"

namespace orveldrive::coordinator {
namespace {

using base::Errorf;
using base::ordered_json;
namespace wire = backendreq::wire;

// Accepts the digit, upper-case and lower-case spellings of a status and folds them into one
// constant. Matching is exact, so "Unoccupied" is an error, while an empty string counts as
// unoccupied.
base::Result<std::string> OccupancyWord(const std::string& s) {
  if (s.empty() || s == "0" || s == "UNOCCUPIED" || s == "unoccupied") return std::string(kOccupancyUnoccupied);
  if (s == "1" || s == "OCCUPIED_BY_OTHER_USER" || s == "occupied_by_other_user") {
    return std::string(kOccupancyOtherUser);
  }
  if (s == "2" || s == "OCCUPIED_BY_OTHER_ORGANIZATION" || s == "occupied_by_other_organization") {
    return std::string(kOccupancyOtherOrganization);
  }
  return Errorf("unknown device occupancy status {}", base::Quote(s));
}

// JSON null yields an empty word, meaning no status was given, which differs from the JSON string
// "" that yields the unoccupied word. Integers are turned into text and share the string table: 1
// becomes "1" and then kOccupancyOtherUser. Booleans, fractions, arrays and objects are errors.
base::Result<std::string> OccupancyOf(const ordered_json& v) {
  if (v.is_null()) return std::string();
  if (v.is_string()) return OccupancyWord(v.get<std::string>());
  if (v.is_number_integer()) {
    // The range test runs in the type the number is stored as, because a large unsigned value read
    // as int64_t could turn negative and pass. 2147483648 fails here and is reported as invalid; 7
    // passes and is then rejected as unknown by OccupancyWord.
    const bool fits = v.is_number_unsigned()
                          ? v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                          : v.get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
                                v.get<int64_t>() <= std::numeric_limits<int32_t>::max();
    if (fits) return OccupancyWord(std::to_string(v.get<int64_t>()));
  }
  return Errorf("invalid device occupancy status {}", base::Quote(v.dump()));
}

// Stops at the first unreadable field, leaving the earlier ones already set in s, so s must not be
// used after an error. The two times are copied only once both have been read.
base::Error ReadSubscription(const ordered_json& v, DeviceSubscription& s) {
  BASE_RETURN_IF_ERROR(wire::ReadString(v, "device_name", s.DeviceName));
  BASE_RETURN_IF_ERROR(wire::ReadInt32(v, "device_kind", s.DeviceKind));
  BASE_RETURN_IF_ERROR(wire::ReadBool(v, "enabled", s.Enabled));
  backendreq::FlexInt64 created, updated;
  BASE_RETURN_IF_ERROR(wire::ReadFlex(v, "created_at_ms", created));
  BASE_RETURN_IF_ERROR(wire::ReadFlex(v, "updated_at_ms", updated));
  s.CreatedAtMs = created.Value;
  s.UpdatedAtMs = updated.Value;
  return {};
}

// Occupancy details sit beside the "subscription" object in the reply, not inside it, yet are
// stored in a.Subscription. They can therefore be filled while HasSubscription is untouched, so
// test that flag before treating the subscription as real. A null document succeeds and changes
// nothing.
base::Error ReadAnswer(const ordered_json& doc, DeviceSubscriptionAnswer& a) {
  if (doc.is_null()) return {};
  if (!doc.is_object()) return wire::Mismatch(doc, "", "object");
  auto sub = wire::ReadObject(doc, "subscription");
  if (!sub.ok()) return sub.error();
  // An ok result holding a null pointer means there is no subscription object to read; that is not
  // a decode error here, and Call decides what to do about it.
  if (*sub != nullptr) {
    a.HasSubscription = true;
    BASE_RETURN_IF_ERROR(ReadSubscription(**sub, a.Subscription));
  }
  if (const ordered_json* occ = wire::Member(doc, "occupancy_status")) {
    auto word = OccupancyOf(*occ);
    if (!word.ok()) return word.error();
    a.Subscription.OccupancyStatus = std::move(*word);
  }
  backendreq::FlexInt64 user, account;
  BASE_RETURN_IF_ERROR(wire::ReadFlex(doc, "occupied_user_id", user));
  BASE_RETURN_IF_ERROR(wire::ReadFlex(doc, "occupied_account_id", account));
  a.Subscription.OccupiedUserID = user.Value;
  a.Subscription.OccupiedAccountID = account.Value;
  BASE_RETURN_IF_ERROR(wire::ReadString(doc, "occupied_organization_name", a.Subscription.OccupiedOrganizationName));
  wire::Envelope env;
  BASE_RETURN_IF_ERROR(wire::ReadEnvelope(doc, env));
  // Read last, so the business code reaches the caller only if the fields before it decoded.
  std::tie(a.Code, a.Message) = env.Business();
  return {};
}

// Business codes that count as a refusal. Adding a code here stops Resolve from using the mirror
// for it, since other nonzero codes are reported as unavailable.
bool DeniedCode(int32_t code) { return code == 40301 || code == 40302 || code == 300000003; }

// The call log and the metric of one exchange, written on every way out.
struct CallRecord {
  // The first two members are filled by position in Call, so their order matters.
  std::string_view op;
  windowmetrics::Collector* metrics;
  // Taken when the record is built, so the measured time includes building the request and
  // decoding the reply as well as the network exchange.
  base::Time started = base::SystemClock().Now();
  std::string log_id;
  int status = 0;
  int32_t code = 0;

  // Hands back the error it was given, which lets a failing path log and return in one statement.
  // It reads log_id, status and code at the moment of the call, so set them first, and call it
  // once per exchange to avoid duplicate log lines and samples.
  base::Error Finish(const base::Error& err) const {
    logs::BackendCall(op, log_id, status, code, started, err);
    windowmetrics::Observe(metrics, windowmetrics::Target::kServer, windowmetrics::Operation::kSubscription,
                           windowmetrics::Classify(err), base::SystemClock().Now() - started, 0);
    return err;
  }
};

}  // namespace

// The input is JSON text, so a word needs its quotes: 1 and "1" both decode, but a bare
// OCCUPIED_BY_OTHER_USER fails to parse.
base::Result<std::string> DecodeOccupancyStatus(std::string_view raw) {
  auto v = base::ParseOrderedJSON(base::TrimSpace(raw));
  if (!v.ok()) return Errorf("invalid device occupancy status {}", base::Quote(base::TrimSpace(raw)));
  return OccupancyOf(*v);
}

base::Result<DeviceSubscriptionAnswer> DecodeDeviceSubscriptionAnswer(std::string_view body) {
  auto doc = base::ParseOrderedJSON(body);
  if (!doc.ok()) return doc.error();
  DeviceSubscriptionAnswer a;
  if (base::Error err = ReadAnswer(*doc, a)) return err;
  return a;
}

// cookie_ is built from base_url_, so base_url_ must stay declared before it in the class, as
// members are initialised in declaration order. A null http gets a client of its own. The metrics
// pointer is kept without ownership and used on each call, so the collector must outlive this
// object.
HTTPDeviceSubscriptionClient::HTTPDeviceSubscriptionClient(std::string_view base_url, std::string cookie,
                                                           std::shared_ptr<httpclient::Client> http,
                                                           windowmetrics::Collector* metrics)
    : base_url_(httpclient::TrimTrailingSlashes(base_url)),
      http_(http ? std::move(http) : std::make_shared<httpclient::Client>()),
      metrics_(metrics),
      cookie_(base_url_, std::move(cookie), "[coordinator] device subscription") {}

HTTPDeviceSubscriptionClient::~HTTPDeviceSubscriptionClient() = default;

void HTTPDeviceSubscriptionClient::UpdateCookie(std::string cookie) { cookie_.Update(std::move(cookie)); }

base::Result<DeviceSubscription> HTTPDeviceSubscriptionClient::Get(const base::Context& ctx,
                                                                   const std::string& device_id,
                                                                   const Identity& identity) {
  ordered_json body;
  body["device_id"] = device_id;
  return Call(ctx, kGetDeviceSubscriptionPath, base::MarshalJSON(body), identity, "GetDeviceSubscription");
}

// Logs the requested and the returned state separately because the server's reply, not the
// argument, decides what the caller gets.
base::Result<DeviceSubscription> HTTPDeviceSubscriptionClient::Upsert(const base::Context& ctx,
                                                                      const std::string& device_id, bool enabled,
                                                                      const Identity& identity) {
  logs::Infof("[sync-control] set device sync request device_id={} requested_enabled={}", device_id, enabled);
  ordered_json body;
  body["device_id"] = device_id;
  body["enabled"] = enabled;
  auto out = Call(ctx, kUpsertDeviceSubscriptionPath, base::MarshalJSON(body), identity, "UpsertDeviceSubscription");
  if (out.ok()) {
    logs::Infof("[sync-control] set device sync succeeded device_id={} requested_enabled={} actual_enabled={}",
                device_id, enabled, out->Enabled);
  } else {
    logs::Warnf("[sync-control] set device sync failed device_id={} requested_enabled={} err={}", device_id, enabled,
                out.error());
  }
  return out;
}

// Checks run from the outside in: transport, body read, HTTP status, decoding, business code, then
// presence of a subscription. Each of these failures carries a sentinel that Resolve tests with
// base::Is, so changing one changes whether the mirror is used.
base::Result<DeviceSubscription> HTTPDeviceSubscriptionClient::Call(const base::Context& ctx, std::string_view path,
                                                                    const std::string& body,
                                                                    const Identity& identity, std::string_view op) {
  CallRecord rec{op, metrics_};
  if (base_url_.empty()) return rec.Finish(Errorf("{}: empty QUON base url", ErrSubscriptionUnavailable));

  auto req = httpclient::NewRequest("POST", base_url_ + std::string(path), body);
  if (!req.ok()) return rec.Finish(Errorf("coordinator: build {} request: {}", op, req.error()));
  req->header.Set("Content-Type", "application/json");
  req->header.Set("Quon-Js-Conv", "str");
  // Only the account travels with the request; identity.UserID is used for the mirror's key
  // instead.
  req->header.Set("X-Orvel-Account", std::to_string(identity.AccountID));
  // Assigned before sending so that a transport failure can still be logged with an id.
  rec.log_id = backendreq::AttachLogID(req->header);
  if (std::string cookie = cookie_.ToSend(); !cookie.empty()) req->header.Set("Cookie", std::move(cookie));

  auto res = http_->Do(ctx, *req);
  if (!res.ok()) {
    return rec.Finish(Errorf("{}: {} request{}: {}", ErrSubscriptionUnavailable, op,
                             backendreq::LogIDSuffix(rec.log_id), res.error()));
  }
  rec.status = res->status;
  // The suffix is built after this update, so later messages quote the same id as the call log.
  rec.log_id = backendreq::ResponseLogID(&res->header, rec.log_id);
  const std::string suffix = backendreq::LogIDSuffix(rec.log_id);
  if (res->body_error) {
    return rec.Finish(Errorf("{}: read {} response{}: {}", ErrSubscriptionUnavailable, op, suffix, res->body_error));
  }
  if (res->status >= 400) {
    // 401 and 403 become denied; other statuses from 400 up, such as 404 or 500, become
    // unavailable.
    const base::Error& sentinel =
        res->status == 401 || res->status == 403 ? ErrSubscriptionDenied : ErrSubscriptionUnavailable;
    return rec.Finish(
        Errorf("{}: {} http {}{}{}", sentinel, op, res->status_text, suffix, backendreq::BodySuffix(res->body)));
  }
  auto answer = DecodeDeviceSubscriptionAnswer(res->body);
  if (!answer.ok()) {
    return rec.Finish(Errorf("{}: decode {}{}: {}", ErrSubscriptionUnavailable, op, suffix, answer.error()));
  }
  // An HTTP success can still carry a refusal: status 200 with code 40301 ends as denied.
  if (answer->Code != 0) {
    rec.code = answer->Code;
    const base::Error& sentinel = DeniedCode(answer->Code) ? ErrSubscriptionDenied : ErrSubscriptionUnavailable;
    return rec.Finish(Errorf("{}: {} code={} msg={}{}", sentinel, op, answer->Code, answer->Message, suffix));
  }
  // A reply without a subscription is an error, not a disabled device, so Resolve consults the
  // mirror instead of trusting default fields.
  if (!answer->HasSubscription) {
    return rec.Finish(Errorf("{}: {} empty subscription{}", ErrSubscriptionUnavailable, op, suffix));
  }
  rec.Finish({});
  return std::move(answer->Subscription);
}

namespace {

// Adapts the DAO to the store interface and passes its errors through unchanged; MirrorEnabled
// relies on recognising dao::ErrNotFound.
class LedgerSubscriptionStore : public DeviceSubscriptionStore {
 public:
  explicit LedgerSubscriptionStore(store::DB* db) : dao_(db) {}
  base::Result<model::DeviceSubscription> Get(std::string_view device_id, int64_t user_id,
                                              int64_t account_id) override {
    return dao_.Get(device_id, user_id, account_id);
  }
  base::Error Upsert(const model::DeviceSubscription& row) override { return dao_.Upsert(row); }

 private:
  dao::DeviceSubscriptionDAO dao_;
};

}  // namespace

std::shared_ptr<DeviceSubscriptionStore> NewLedgerSubscriptionStore(store::DB* db) {
  return std::make_shared<LedgerSubscriptionStore>(db);
}

// client must not be null, as it is called without a check. mirror and now_ms may be empty, which
// turns off the local copy and selects the system clock.
RemoteDeviceSubscriptionSource::RemoteDeviceSubscriptionSource(std::shared_ptr<DeviceSubscriptionClient> client,
                                                               std::shared_ptr<DeviceSubscriptionStore> mirror,
                                                               Identity identity, std::function<int64_t()> now_ms)
    : client_(std::move(client)), mirror_(std::move(mirror)), identity_(identity), now_ms_(std::move(now_ms)) {}

int64_t RemoteDeviceSubscriptionSource::Now() const {
  if (now_ms_) {
    // A supplied clock that returns 0 is treated as having no time, and the system clock is used.
    if (int64_t v = now_ms_(); v != 0) return v;
  }
  return base::UnixMillis(base::SystemClock().Now());
}

// Best effort: a failed write is logged and the caller still gets the server's answer.
void RemoteDeviceSubscriptionSource::WriteMirror(const std::string& device_id, const DeviceSubscription& s) {
  if (!mirror_) return;
  model::DeviceSubscription row;
  row.DeviceID = device_id;
  row.UserID = identity_.UserID;
  row.AccountID = identity_.AccountID;
  row.Enabled = s.Enabled;
  // Empty or zero values are taken as not supplied, so the row keeps its own initial value for
  // those fields.
  if (!s.DeviceName.empty()) row.DeviceName = s.DeviceName;
  if (s.DeviceKind != 0) row.DeviceKind = s.DeviceKind;
  if (s.CreatedAtMs != 0) row.CreatedAtMs = s.CreatedAtMs;
  if (s.UpdatedAtMs != 0) row.UpdatedAtMs = s.UpdatedAtMs;
  row.SyncedAt = Now();
  if (base::Error err = mirror_->Upsert(row)) {
    logs::Warnf("[coordinator] persist device subscription mirror failed: {}", err);
  }
}

// Returns enabled first and found second. {false, true} is a stored "disabled", while {false,
// false} means there is no usable row. A read failure other than not-found is logged but gives the
// same pair as a missing row.
std::pair<bool, bool> RemoteDeviceSubscriptionSource::MirrorEnabled(const std::string& device_id) {
  if (!mirror_) return {false, false};
  auto row = mirror_->Get(device_id, identity_.UserID, identity_.AccountID);
  if (row.ok()) return {row->Enabled, true};
  if (!base::Is(row.error(), dao::ErrNotFound)) {
    logs::Warnf("[coordinator] read device subscription mirror failed: {}", row.error());
  }
  return {false, false};
}

base::Result<bool> RemoteDeviceSubscriptionSource::Resolve(const base::Context& ctx, const std::string& device_id) {
  auto sub = client_->Get(ctx, device_id, identity_);
  if (sub.ok()) {
    WriteMirror(device_id, *sub);
    return sub->Enabled;
  }
  // A denial leaves here as an error, so a stored enabled=true cannot override the server's
  // refusal.
  if (!base::Is(sub.error(), ErrSubscriptionUnavailable)) return sub.error();
  auto [enabled, found] = MirrorEnabled(device_id);
  if (found) {
    logs::Warnf("[coordinator] device subscription server unavailable, using local mirror enabled={}: {}", enabled,
                sub.error());
    return enabled;
  }
  logs::Warnf("[coordinator] device subscription server unavailable and no local mirror, fail-closed: {}",
              sub.error());
  // This is a successful result holding false, so the caller sees a disabled device, not an error.
  return false;
}

// Unlike Resolve, this has no fallback: a caller needing the full, current record gets the error
// when the server fails.
base::Result<DeviceSubscription> RemoteDeviceSubscriptionSource::ResolveLatest(const base::Context& ctx,
                                                                              const std::string& device_id) {
  auto sub = client_->Get(ctx, device_id, identity_);
  if (sub.ok()) WriteMirror(device_id, *sub);
  return sub;
}

// The mirror is written only after the server accepts, and with the state it returned, so a failed
// change leaves the stored row as it was. The result can differ from the enabled argument.
base::Result<bool> RemoteDeviceSubscriptionSource::Set(const base::Context& ctx, const std::string& device_id,
                                                       bool enabled) {
  auto sub = client_->Upsert(ctx, device_id, enabled, identity_);
  if (!sub.ok()) return sub.error();
  WriteMirror(device_id, *sub);
  return sub->Enabled;
}

}  // namespace orveldrive::coordinator
