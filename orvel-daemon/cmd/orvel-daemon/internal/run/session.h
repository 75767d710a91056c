// The gateway session loop: one connection at a time for as long as the
// daemon runs. Each attempt opens a status generation, dials with the
// credential current at that moment and serves the connection: its
// message-channel generation, attached to the MCP services, the hello, and
// health notifications until the connection ends. Between attempts it
// waits: doubling backoff from 1 s to 30 s after ordinary failures (reset
// by a connection that stayed up 30 s without a hello failure), five
// minutes after a refused credential, the gateway's retry-after (or five
// minutes) after a hello rejection. A new credential cuts any wait short.
//
// Every end of a connection detaches it from the request, tunnel and
// stream services, in that order, each within 10 s, and then closes the
// generation within 5 s; these deadlines and every wait run on the
// injected clock.
//
// Thread safety: RunLoop runs on its caller's thread; per connection a
// hello and health task runs beside it and is joined before the
// connection's undo steps.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/config/config.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/control/control.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/dispatch/dispatch.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/run/services.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/run/shell.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/transport/link.h"

namespace orveldaemon::run {

inline constexpr base::Duration kStableConnDuration = std::chrono::seconds(30);
inline constexpr base::Duration kTerminalHelloBackoff = std::chrono::seconds(300);
inline constexpr base::Duration kAuthenticationWait = std::chrono::seconds(300);
inline constexpr base::Duration kMinHelloRetryAfter = std::chrono::seconds(1);
inline constexpr base::Duration kMaxHelloRetryAfter = std::chrono::seconds(1800);
inline constexpr base::Duration kMinSuggestedHealthInterval = std::chrono::seconds(5);
inline constexpr base::Duration kMaxSuggestedHealthInterval = std::chrono::seconds(120);
inline constexpr base::Duration kMaxTolerableClockSkew = std::chrono::seconds(60);
inline constexpr base::Duration kMessageChannelDrainTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kDetachTimeout = std::chrono::seconds(10);

struct SessionDeps {
  std::shared_ptr<transport::GatewayLink> link;
  std::shared_ptr<dispatch::Dispatcher> dispatcher;
  // Any of the three may be null.
  std::shared_ptr<StreamService> streams;
  std::shared_ptr<RequestService> requests;
  std::shared_ptr<TunnelService> tunnels;
  std::shared_ptr<control::State> state;
  std::shared_ptr<base::WakeSignal> credential_signal;
  std::shared_ptr<CredentialStore> credentials;
  base::Clock* clock = nullptr;  // null: the system clock
};

struct HelloFailure {
  std::string close_reason;
  bool terminal = false;
  base::Duration retry_after{0};
  // retry_after when positive, else 300 s when terminal, else 0.
  base::Duration ReconnectDelay() const;
};

struct ConnOutcome {
  std::string reason;
  std::optional<HelloFailure> hello;
};

HelloFailure ClassifyHelloFailure(const base::Error& err);
// The configured interval when given explicitly or when the gateway
// suggests none; else the suggestion bounded to 5..120 s.
base::Duration EffectiveHealthInterval(const config::Config& cfg, int64_t suggested_ms);
// The message channel's safe diagnostic code when the error has one, else
// its text.
std::string MessageChannelSafeLogError(const base::Error& err);

struct WaitResult {
  bool credential_arrived = false;
  bool keep_going = false;
};
WaitResult WaitOrCredential(const base::Context& ctx, base::Duration delay, base::WakeSignal& signal,
                            base::Clock& clock);
// Waits backoff (1 s when not positive) and doubles it up to max_backoff.
WaitResult WaitBackoffOrCredential(const base::Context& ctx, base::Duration& backoff, base::Duration max_backoff,
                                   base::WakeSignal& signal, base::Clock& clock);

// The process-wide message-channel settings of a run, after the limit
// rules and the reassembly minimum.
base::Result<transport::MessageChannelConfig> ProductionMessageChannelConfig(const config::Config& cfg);

// Returns when ctx ends, or at once when the message channel cannot be
// set up.
void RunLoop(const base::Context& ctx, const SessionDeps& deps, config::Config cfg);

}  // namespace orveldaemon::run
