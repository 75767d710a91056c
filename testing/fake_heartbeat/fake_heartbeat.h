// The backend gateway's heartbeat and core-event routes, as a family of the
// fake backend (testing/fake_backend), for tests and the local cloud
// emulator:
//
//   POST /v1/drive/volumes/client/heartbeat       a complete policy, code 0
//   POST /v1/drive/volumes/client/events/report   {"code": 0}
//
// Unscripted heartbeat answers carry the family's policy (a complete one
// with the backend's standard values and config version 1 unless set) and
// the commands queued for the next answer, if any. 64-bit values go out as
// decimal strings when the request says "Quon-Js-Conv: str". Every request
// is recorded by the host; replies are scripted per path on the host
// (status, headers such as "X-Kelvo-Logid", body: `Script`) and faults of
// the exchange (delays, stalls, resets: `Fault`).
//
//   fake_heartbeat::Server server;
//   server.heartbeat().QueueCommands(json::array({...}));
//   server.backend().Script(fake_heartbeat::kHeartbeatPath, Answer::Status(503));
//
// Thread safety: every member may be used from any thread while requests
// are served.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"
#include "testing/fake_backend/fake_backend.h"

namespace fake_heartbeat {

inline constexpr std::string_view kHeartbeatPath = "/v1/drive/volumes/client/heartbeat";
inline constexpr std::string_view kEventsReportPath = "/v1/drive/volumes/client/events/report";

class HeartbeatRoutes {
 public:
  // Registers both routes on host.
  explicit HeartbeatRoutes(fake_backend::Server& host);

  // The policy of unscripted answers, as sent (replaces the standard one).
  void SetPolicy(base::json policy);
  // The next unscripted answer carries commands (a JSON array); batches
  // queue up, one per answer.
  void QueueCommands(base::json commands);
  // The standard complete policy, 64-bit values as strings or numbers.
  static base::json StandardPolicy(bool strings);
  // The unscripted heartbeat answer to req (for routes that wrap this one).
  fake_backend::Answer Heartbeat(const fake_backend::Recorded& req);

 private:

  std::mutex mu_;
  std::optional<base::json> policy_;
  std::deque<base::json> commands_;
};

// A fake backend host with the heartbeat family.
class Server {
 public:
  explicit Server(fake_backend::Options options = {});
  // Stops serving before the routes go away.
  ~Server() { backend_.Stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  fake_backend::Server& backend() { return backend_; }
  HeartbeatRoutes& heartbeat() { return heartbeat_; }
  std::string BaseURL() const { return backend_.BaseURL(); }
  uint16_t port() const { return backend_.port(); }

 private:
  fake_backend::Server backend_;
  HeartbeatRoutes heartbeat_;
};

}  // namespace fake_heartbeat
