/*
 * Checks incident events, queues them in memory and posts them to the backend. Report appends
 * under mu_ and wakes Run, which waits for the burst to end and calls Flush; Flush then alternates
 * TakeBatch and Send until the queue is empty or the context ends. The queue, the overflow count
 * and the time of the last report are shared under mu_, which is not held while sending. A batch
 * leaves the queue before it is sent, so a failed one does not come back.
 */
#include "orvel-drive/client/core/coreevent/coreevent.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "orvel-drive/client/internal/backendreq/backendreq.h"
#include "orvel-drive/client/internal/backendreq/wire.h"
#include "orvel-drive/client/internal/backendreq/wire_constants.h"
#include "orvel-drive/client/internal/logs/logs.h"

namespace orveldrive::coreevent {
namespace {

// Report drops a type that is not listed here without a log line, so a new type must be added to
// this list.
constexpr std::array<std::string_view, 6> kTypes = {
    kWorkerUnexpectedExit,     "core_recovered",           "coordinator_unavailable",
    "core_invariant_violation", "core_storage_unavailable", "sync_root_global_unavailable"};

// The size must match the number of entries: a larger one would leave empty strings at the end,
// and an empty code would then pass as valid.
constexpr std::array<std::string_view, 13> kExitCodes = {
    "unknown",           "worker_panic",        "remote_timeout",        "local_disk_full",
    "auth_unavailable",  "remote_invalid_key",  "remote_unavailable",    "sqlite_unavailable",
    "network_unavailable", "worker_start_failed", "subscription_revoked", "device_not_authorized",
    "local_permission_denied"};

constexpr std::array<std::string_view, 9> kExitStages = {"pull",   "scan",   "apply",     "audit",    "watch",
                                                         "syncer", "upload", "bootstrap", "reconcile"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

bool ValidEvent(const Event& e) {
  if (!OneOf(kTypes, e.Type)) return false;
  // For these types only the id length counts: 32 bytes pass, 33 do not. A diagnostic is not
  // checked, yet it is still encoded if present.
  if (e.Type != kWorkerUnexpectedExit) return e.VolumeID.size() <= kMaxVolumeIDBytes;
  // The id must parse as a 64-bit integer, so an empty id or 9223372036854775808 is refused, while
  // "-7" passes.
  if (!base::ParseInt64(e.VolumeID)) return false;
  const auto& d = e.Diagnostic;
  return d && d->OccurredAtMs > 0 && OneOf(kExitCodes, d->Code) && OneOf(kExitStages, d->Stage);
}

std::string EncodeBatch(const Identity& id, const std::vector<Event>& events) {
  // ordered_json writes keys in the order they were first set, so moving an assignment changes the
  // body on the wire.
  base::ordered_json body;
  body["device_id"] = id.DeviceID;
  body["client_version"] = id.ClientVersion;
  body["os"] = backendreq::kWireOS;
  body["arch"] = backendreq::kWireArch;  // the build's own, as the heartbeat reports it
  body["boot_id"] = id.BootID;
  base::ordered_json list = base::ordered_json::array();
  for (const Event& e : events) {
    base::ordered_json item;
    item["event_type"] = e.Type;
    // An empty id leaves the key out instead of sending an empty string.
    if (!e.VolumeID.empty()) item["volume_id"] = e.VolumeID;
    item["occurred_at_ms"] = std::to_string(e.OccurredAtMs);
    if (e.Diagnostic) {
      item["diagnostic"] = base::ordered_json{{"worker_exit_code", e.Diagnostic->Code},
                                              {"worker_exit_stage", e.Diagnostic->Stage},
                                              {"worker_exited_at_ms", std::to_string(e.Diagnostic->OccurredAtMs)}};
    }
    list.push_back(std::move(item));
  }
  body["events"] = std::move(list);
  return base::MarshalJSON(body);
}

// cookie_ is built from the trimmed base_url_. Members are initialised in the order the class
// declares them, so base_url_ must stay declared before cookie_.
Reporter::Reporter(std::string base_url, std::string cookie, IdentityFunc identity,
                   std::shared_ptr<httpclient::Client> http, base::Clock& clock)
    : base_url_(httpclient::TrimTrailingSlashes(base_url)),
      identity_(std::move(identity)),
      http_(http ? std::move(http) : std::make_shared<httpclient::Client>(httpclient::Options{.timeout = kRequestTimeout})),
      clock_(clock),
      cookie_(base_url_, std::move(cookie), "[coreevent]") {}

void Reporter::UpdateCookie(std::string cookie) { cookie_.Update(std::move(cookie)); }

void Reporter::Report(std::string_view type, std::string_view volume_id, int64_t occurred_at_ms,
                      std::optional<WorkerExitDiagnostic> diagnostic) {
  Event e{std::string(type), std::string(volume_id), occurred_at_ms, std::move(diagnostic)};
  if (!ValidEvent(e)) return;
  const base::Time now = clock_.Now();
  if (e.OccurredAtMs == 0) e.OccurredAtMs = base::UnixMillis(now);
  {
    std::lock_guard lock(mu_);
    // After 201 reports with no send, events 2 to 201 remain and the count is 1.
    if (queue_.size() >= kMaxQueued) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(std::move(e));
    last_report_ = now;
  }
  // Notified after mu_ is released, so the woken loop does not run straight into the lock.
  wake_.Notify();
}

size_t Reporter::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void Reporter::Run(const base::Context& ctx) {
  if (!identity_ || base_url_.empty()) return;
  while (!wake_.Wait(ctx)) {
    // A send follows kDebounce after the last report of a burst: every
    // report moves the deadline.
    while (true) {
      base::Time due;
      {
        std::lock_guard lock(mu_);
        // Read afresh on each turn: reports at 0 and 50 ms move the deadline from 100 to 150 ms. A
        // wake-up by a report or by the timer just leads back here; cancellation returns without
        // sending.
        due = last_report_ + kDebounce;
      }
      const base::Time now = clock_.Now();
      if (now >= due) break;
      if (wake_.WaitFor(ctx, due - now, clock_) == base::WakeSignal::Wake::kCanceled) return;
    }
    if (ctx.Err()) return;
    Flush(ctx);
  }
}

Reporter::Batch Reporter::TakeBatch() {
  Batch b;
  std::lock_guard lock(mu_);
  // A queue of 120 goes out as 50, 50 and 20.
  const size_t n = std::min(queue_.size(), kBatchSize);
  b.events.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + n));
  queue_.erase(queue_.begin(), queue_.begin() + n);
  // Taking the count resets it, so one overflow is not logged again for each batch that follows.
  b.dropped = std::exchange(dropped_, 0);
  // Read for each batch, so an updated cookie applies from the next batch taken.
  b.cookie = cookie_.ToSend();
  return b;
}

void Reporter::Flush(const base::Context& ctx) {
  while (!ctx.Err()) {
    Batch b = TakeBatch();
    if (b.events.empty()) return;
    // A failed batch does not stop the loop; the next one is still tried.
    if (base::Error err = Send(ctx, b)) {
      logs::Warnf("[coreevent] dropped events count={} err={}", b.events.size(), err);
    }
  }
}

base::Error Reporter::Send(const base::Context& parent, const Batch& batch) {
  const Identity id = identity_();
  // One blank field is enough to fail the batch before any request is made.
  if (id.DeviceID.empty() || id.ClientVersion.empty() || id.BootID.empty()) {
    return base::NewError("core event identity unavailable");
  }
  auto [ctx, cancel] = base::WithTimeout(parent, kRequestTimeout);
  // Calls the cancel function on every return path, so the time-out does not outlive the request.
  struct Release {
    base::CancelFunc& f;
    ~Release() { f(); }
  } release{cancel};

  auto req = httpclient::NewRequest("POST", base_url_ + std::string(kReportPath), EncodeBatch(id, batch.events));
  if (!req.ok()) return base::Errorf("new core event request: {}", req.error());
  req->header.Set("Content-Type", "application/json");
  req->header.Set("Quon-Js-Conv", "str");
  std::string log_id = backendreq::AttachLogID(req->header);
  if (!batch.cookie.empty()) req->header.Set("Cookie", batch.cookie);

  auto res = http_->Do(ctx, *req);
  if (!res.ok()) return base::Errorf("core event request{}: {}", backendreq::LogIDSuffix(log_id), res.error());
  // From here messages carry the log id of the response, with the one sent as the fallback.
  log_id = backendreq::ResponseLogID(&res->header, log_id);
  const std::string suffix = backendreq::LogIDSuffix(log_id);
  if (res->body_error) return base::Errorf("read core event response{}: {}", suffix, res->body_error);
  // Redirects count as failures too, since only a status below 300 goes on to decoding.
  if (res->status >= 300) {
    return base::Errorf("core event http {}{}{}", res->status_text, suffix, backendreq::BodySuffix(res->body));
  }
  base::Result<base::ordered_json> doc = base::ParseOrderedJSON(res->body);
  backendreq::wire::Envelope env;
  base::Error decode = doc.ok() ? backendreq::wire::ReadEnvelope(*doc, env) : doc.error();
  if (decode) return base::Errorf("decode core event response{}: {}", suffix, decode);
  // A 2xx answer can still be a refusal, by its code or by the base response's status code; the
  // latter counts only when a base response is there.
  if (env.code != 0 || (env.has_base_resp && env.status_code != 0)) {
    return base::Errorf("core event rejected{}", suffix);
  }
  if (batch.dropped > 0) logs::Warnf("[coreevent] queue overflow dropped={}", batch.dropped);
  return {};
}

std::unique_ptr<Reporter> NewReporter(std::string base_url, std::string cookie, IdentityFunc identity,
                                      std::shared_ptr<httpclient::Client> http) {
  return std::make_unique<Reporter>(std::move(base_url), std::move(cookie), std::move(identity), std::move(http));
}

void Report(Reporter* r, std::string_view type, std::string_view volume_id, int64_t occurred_at_ms,
            std::optional<WorkerExitDiagnostic> diagnostic) {
  if (r) r->Report(type, volume_id, occurred_at_ms, std::move(diagnostic));
}

void UpdateCookie(Reporter* r, std::string cookie) {
  if (r) r->UpdateCookie(std::move(cookie));
}

}  // namespace orveldrive::coreevent
