// The heartbeat client: one exchange per beat with the backend gateway,
// returning the server's policy (assembled, not yet normalised) and handing
// the answer's device commands to the commands callback.
//
//   auto client = heartbeat::NewClient(base_url, cookie, metrics, commands, workers_go);
//   BASE_TRY(runtimepolicy::Policy p, client->Heartbeat(ctx, request));
//
// Every call writes one backend-call log line ("Heartbeat") and, with a
// collector, one request-window observation. The session cookie travels
// only over https or to a loopback host.
//
// Command batches: after a successful exchange whose answer holds commands,
// the batch is handed to `Commands` in a task of its own, started through
// `Go` (the workers scope, whose context ends at shutdown and which waits
// for the task). One batch at a time: while one runs, the commands of later
// answers are dropped (the backend sends them again). `Heartbeat` never
// waits for a batch.
//
// Thread safety: `Heartbeat` and `UpdateCookie` may be called from any
// thread at any time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "orvel-drive/client/core/devicecommand/devicecommand.h"
#include "orvel-drive/client/core/heartbeat/wire.h"
#include "orvel-drive/client/core/observability/windowmetrics/windowmetrics.h"
#include "orvel-drive/client/core/runtimepolicy/runtimepolicy.h"
#include "orvel-drive/client/internal/httpclient/httpclient.h"
#include "orvel-drive/client/internal/httpclient/session_cookie.h"

namespace orveldrive::heartbeat {

inline constexpr base::Duration kHTTPTimeout = std::chrono::seconds(15);

using CommandsFunc = std::function<void(const base::Context&, const std::vector<devicecommand::Command>&)>;
// Starts a task with the scope's context; false when the scope no longer
// takes tasks (shutting down).
using GoFunc = std::function<bool(std::function<void(const base::Context&)>)>;

struct ClientConfig {
  std::string BaseURL;  // trailing "/" trimmed
  std::string Cookie;
  std::shared_ptr<httpclient::Client> HTTPClient;  // null: one with the 15 s time-out
  windowmetrics::Collector* Metrics = nullptr;     // may be null; must outlive the client
  CommandsFunc Commands;                           // may be empty: commands are ignored
  GoFunc Go;  // empty: a detached crash-safe task whose context never ends
};

class Client {
 public:
  explicit Client(ClientConfig cfg);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The next heartbeat sends cookie; empty sends none.
  void UpdateCookie(std::string cookie);

  // One exchange. On failure the error says why and no command is handed
  // over.
  base::Result<runtimepolicy::Policy> Heartbeat(const base::Context& ctx, const Request& req);

  // Whether a command batch is being handled now.
  bool BatchRunning() const;

 private:
  // Shared with the batch task, which may outlive a call (and the client).
  struct Batches {
    CommandsFunc commands;
    std::atomic<bool> busy{false};
  };
  void HandOver(std::vector<devicecommand::Command> commands);

  std::string base_url_;
  std::shared_ptr<httpclient::Client> http_;
  windowmetrics::Collector* metrics_;
  GoFunc go_;
  std::shared_ptr<Batches> batches_;
  httpclient::SessionCookie cookie_;
};

// The client of the composition root: base URL, current cookie, the
// request-metrics collector, the commands callback and the workers scope.
std::unique_ptr<Client> NewClient(std::string base_url, std::string cookie, windowmetrics::Collector* metrics,
                                  CommandsFunc commands, GoFunc go = nullptr);

}  // namespace orveldrive::heartbeat
