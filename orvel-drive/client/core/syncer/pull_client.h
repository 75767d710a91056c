// The change-feed client: the drive core's two backend calls of the change
// feed, one page of a volume's changes after a cursor ("pull_one") and the
// acknowledgement of the cursor this device has durably taken ("ack").
//
// One client serves every volume of the process. It owns the wire format of
// both calls and keeps no cursor: it does not page and does not retry, and it
// leaves transport errors, HTTP statuses and business codes to its callers.
// Every call, also one that fails before sending, writes one backend-call log
// line and (with a collector) one request-window observation.
//
//   HTTPPullClient client({.BaseURL = url, .AccountID = 7, .Cookie = cookie});
//   BASE_TRY(PullChangesResult page, client.PullChanges(ctx, {.DeviceID = dev, .VolumeID = "42"}));
//
// The session cookie travels only over https or to a loopback host; to any
// other base URL the client sends none and says so once in the log.
//
// Thread safety: safe for concurrent use; the cookie is the only mutable
// state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/core/observability/windowmetrics/windowmetrics.h"
#include "orvel-drive/client/internal/httpclient/httpclient.h"
#include "orvel-drive/client/internal/httpclient/session_cookie.h"

namespace orveldrive::syncer {

inline constexpr std::string_view kPullChangesPath = "/v1/drive/sync/changes/pull_one";
inline constexpr std::string_view kAckCursorPath = "/v1/drive/sync/cursor/ack";

// The kind of event of one change, passed through as the server sent it.
using ChangeEventType = int32_t;
inline constexpr ChangeEventType kEventDeleted = 6;
inline constexpr ChangeEventType kEventRemoved = 7;
inline constexpr ChangeEventType kEventMoved = 8;

// The latest state of one object of the feed.
struct ObjectState {
  std::string ObjectKey;
  std::string OriginKey;
  int64_t OriginVolumeID = 0;
  ChangeEventType EventType = 0;
  bool IsDeleted = false;
  int64_t UpdatedSeq = 0;
  int64_t EventTimeMs = 0;
  std::string ETag;
  std::string VersionID;
  std::optional<int64_t> Size;
  std::string SourceDeviceID;
  friend bool operator==(const ObjectState&, const ObjectState&) = default;
};

struct PullChangesInput {
  std::string DeviceID;
  std::string VolumeID;  // decimal text
  std::optional<int64_t> AfterSeq;
  int32_t Limit = 0;  // 0: none sent
};

struct PullChangesResult {
  std::vector<ObjectState> States;
  int64_t NextCursor = 0;
  bool HasMore = false;
  bool NeedFullSync = false;
  std::string BackendLogID;
  friend bool operator==(const PullChangesResult&, const PullChangesResult&) = default;
};

struct AckCursorInput {
  std::string DeviceID;
  std::string VolumeID;  // decimal text
  int64_t AckedSeq = 0;
};

// What the pull stage and the bootstrap need of the change feed.
class PullClient {
 public:
  virtual ~PullClient() = default;
  virtual base::Result<PullChangesResult> PullChanges(const base::Context& ctx, const PullChangesInput& in) = 0;
  virtual base::Error AckCursor(const base::Context& ctx, const AckCursorInput& in) = 0;
};

struct HTTPPullClientConfig {
  std::string BaseURL;
  int64_t AccountID = 0;
  std::string Cookie;
  std::shared_ptr<httpclient::Client> HTTPClient;  // null: a client with the 30 s time-out
  windowmetrics::Collector* Metrics = nullptr;     // may be null; must outlive the client
};

class HTTPPullClient final : public PullClient {
 public:
  explicit HTTPPullClient(HTTPPullClientConfig cfg);

  // The next request uses cookie; empty drops the Cookie header.
  void UpdateCookie(std::string cookie);

  base::Result<PullChangesResult> PullChanges(const base::Context& ctx, const PullChangesInput& in) override;
  base::Error AckCursor(const base::Context& ctx, const AckCursorInput& in) override;

 private:
  struct Exchange;
  // Steps shared by both calls up to the business code: sends body to path
  // and fills ex; the error is the call's failure text.
  base::Error Send(const base::Context& ctx, std::string_view op, std::string_view path, const std::string& body,
                   Exchange& ex);

  std::string base_url_;
  int64_t account_id_;
  std::shared_ptr<httpclient::Client> http_;
  windowmetrics::Collector* metrics_;
  httpclient::SessionCookie cookie_;
};

// The JSON body of a page request: "deviceId", "volumeId", then "afterSeq"
// when set and "limit" when not 0. volume_id is the parsed volume id.
std::string EncodePullChangesRequest(const PullChangesInput& in, int64_t volume_id);

// Decodes a page reply (below HTTP): the structure, the business code (set
// in *code when not 0), the cursor and every change. Error texts are those
// of PullChanges with log_id's suffix.
base::Result<PullChangesResult> DecodePullChangesReply(std::string_view body, std::string_view log_id,
                                                       int32_t* code = nullptr);

}  // namespace orveldrive::syncer
