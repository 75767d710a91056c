// Core events: notable incidents of the drive core told to the backend
// apart from the heartbeat (an unexpected worker exit, ...).
//
//   auto r = coreevent::NewReporter(base_url, cookie, identity);
//   go([&](const base::Context& ctx) { r->Run(ctx); });
//   r->Report(coreevent::kWorkerUnexpectedExit, "42", at_ms, diagnostic);
//
// The session cookie goes only where secrets may travel (https, or http to
// a loopback host).
//
// `Report` validates an event and queues it in memory (at most 200; the
// oldest is dropped beyond that and the loss is counted); `Run` posts the
// queue in batches of at most 50 to "/v1/drive/volumes/client/events/report"
// 100 ms after the last report of a burst. Nothing is stored or retried: a
// failed batch is logged ("[coreevent] dropped events count=... err=...")
// and lost, queued events are lost at shutdown, and the overflow count is
// logged after the next batch that went through ("[coreevent] queue
// overflow dropped=N").
//
// Thread safety: Report and UpdateCookie may be called from any thread
// and never wait for the network; one thread runs Run.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "orvel-drive/client/internal/httpclient/httpclient.h"
#include "orvel-drive/client/internal/httpclient/session_cookie.h"

namespace orveldrive::coreevent {

inline constexpr std::string_view kReportPath = "/v1/drive/volumes/client/events/report";
inline constexpr std::string_view kWorkerUnexpectedExit = "worker_unexpected_exit";

inline constexpr size_t kMaxQueued = 200;
inline constexpr size_t kBatchSize = 50;
inline constexpr base::Duration kDebounce = std::chrono::milliseconds(100);
inline constexpr base::Duration kRequestTimeout = std::chrono::seconds(5);
// Longest volume id of the event types other than worker exits.
inline constexpr size_t kMaxVolumeIDBytes = 32;

struct WorkerExitDiagnostic {
  std::string Code;
  std::string Stage;
  int64_t OccurredAtMs = 0;
  friend bool operator==(const WorkerExitDiagnostic&, const WorkerExitDiagnostic&) = default;
};

struct Event {
  std::string Type;
  std::string VolumeID;  // decimal volume id, or empty
  int64_t OccurredAtMs = 0;
  std::optional<WorkerExitDiagnostic> Diagnostic;
  friend bool operator==(const Event&, const Event&) = default;
};

struct Identity {
  std::string DeviceID, ClientVersion, BootID;
};
using IdentityFunc = std::function<Identity()>;

// Whether Report would take the event.
bool ValidEvent(const Event& e);

// The request body of one batch (keys in wire order, times as decimal
// strings).
std::string EncodeBatch(const Identity& id, const std::vector<Event>& events);

class Reporter {
 public:
  // http null: a client with the 5-second time-out. Trailing "/" of
  // base_url are cut.
  Reporter(std::string base_url, std::string cookie, IdentityFunc identity,
           std::shared_ptr<httpclient::Client> http = nullptr, base::Clock& clock = base::SystemClock());
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  void UpdateCookie(std::string cookie);
  // Queues a valid event (occurred_at_ms 0: now); drops an invalid one
  // silently.
  void Report(std::string_view type, std::string_view volume_id, int64_t occurred_at_ms,
              std::optional<WorkerExitDiagnostic> diagnostic);
  // The sender loop, until ctx ends; returns at once without an identity
  // function or a base URL.
  void Run(const base::Context& ctx);

  // Number of queued events (for tests and diagnostics).
  size_t Queued() const;

 private:
  struct Batch {
    std::vector<Event> events;
    int64_t dropped = 0;
    std::string cookie;
  };
  Batch TakeBatch();
  void Flush(const base::Context& ctx);
  base::Error Send(const base::Context& ctx, const Batch& batch);

  const std::string base_url_;
  const IdentityFunc identity_;
  const std::shared_ptr<httpclient::Client> http_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  httpclient::SessionCookie cookie_;
  std::deque<Event> queue_;
  int64_t dropped_ = 0;
  base::Time last_report_{};
  base::WakeSignal wake_;
};

std::unique_ptr<Reporter> NewReporter(std::string base_url, std::string cookie, IdentityFunc identity,
                                      std::shared_ptr<httpclient::Client> http = nullptr);

// Report and UpdateCookie of an absent reporter do nothing.
void Report(Reporter* r, std::string_view type, std::string_view volume_id, int64_t occurred_at_ms,
            std::optional<WorkerExitDiagnostic> diagnostic);
void UpdateCookie(Reporter* r, std::string cookie);

}  // namespace orveldrive::coreevent
