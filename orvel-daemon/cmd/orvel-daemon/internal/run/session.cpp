#include "orvel-daemon/cmd/orvel-daemon/internal/run/session.h"

#include <algorithm>
#include <vector>

#include "base/json.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/jsonrpc/jsonrpc.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/logging/logging.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/run/run.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/transport/conn.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/transport/settings.h"
#include "orvel-daemon/internal/daemonprotocol/hello.h"
#include "orvel-daemon/internal/messagechannel/errors.h"

namespace orveldaemon::run {
namespace {

using base::Duration;

int64_t DurationMillis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

base::json ToJSON(const jsonrpc::Value& v) { return base::json::parse(jsonrpc::Encode(v), nullptr, false); }

base::Result<jsonrpc::Value> ToValue(const base::ordered_json& j) {
  BASE_TRY(jsonrpc::Message m, jsonrpc::DecodeMessage(j.dump()));
  return jsonrpc::Value::MakeObject(std::move(m));
}

// Runs registered steps in reverse order when it goes out of scope.
class UndoStack {
 public:
  ~UndoStack() { Run(); }
  void Push(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void Run() {
    while (!steps_.empty()) {
      auto step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// One undo step of a connection: fn within its own deadline, counted from
// its start and independent of the loop's context; a failure other than
// cancellation is logged.
void UndoWithin(const base::Context& ctx, Duration deadline, base::Clock& clock, std::string_view warn,
                const std::function<base::Error(const base::Context&)>& fn) {
  auto [dctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), deadline, clock);
  base::Error err = fn(dctx);
  cancel();
  if (err && !base::Is(err, base::Canceled)) {
    logging::Log("warn", warn, {{"err", MessageChannelSafeLogError(err)}});
  }
}

// The first disconnect reason of a connection (a queue of capacity one
// whose first entry wins).
struct DisconnectQueue {
  void Put(const std::string& r) {
    {
      std::lock_guard lock(mu);
      if (reason) return;
      reason = r;
    }
    done.Fire();
  }
  std::string Reason() {
    std::lock_guard lock(mu);
    return reason.value_or("");
  }
  std::mutex mu;
  std::optional<std::string> reason;
  base::DoneSignal done;
};

struct HelloState {
  std::mutex mu;
  std::optional<HelloFailure> failure;
  base::DoneSignal settled;
};

struct HelloAck {
  Duration health_interval{};
};

void LogHelloAcknowledged(const daemonprotocol::MessageChannelHelloResponse& r, Duration interval,
                          base::Clock& clock) {
  base::json fields = {{"protocolVersion", r.EffectiveProtocolVersion()},
                       {"gatewayVersion", r.gateway_version},
                       {"connId", r.connection_id},
                       {"healthMs", DurationMillis(interval)}};
  bool skewed = false;
  if (r.server_time_ms > 0) {
    int64_t skew = base::UnixMillis(clock.Now()) - r.server_time_ms;
    fields["clockSkewMs"] = skew;
    skewed = std::abs(skew) > DurationMillis(kMaxTolerableClockSkew);
  }
  if (skewed) {
    logging::Log("warn", "daemon clock differs from gateway clock", fields);
  } else {
    logging::Log("info", "hello acknowledged", fields);
  }
}

std::pair<HelloAck, std::optional<HelloFailure>> SendHello(const base::Context& ctx, dispatch::Dispatcher& d,
                                                           transport::ChannelDeps& deps,
                                                           transport::ChannelGeneration& gen,
                                                           const config::Config& cfg, base::Clock& clock) {
  std::optional<daemonprotocol::SystemInfo> info;
  if (cfg.system_info) info = *cfg.system_info;
  base::Result<jsonrpc::Value> value = [&]() -> base::Result<jsonrpc::Value> {
    BASE_TRY(daemonprotocol::HelloParams p, daemonprotocol::NewMessageChannelHelloParams(
                                                cfg.version, cfg.hardware_device_id, deps.ReceiveLimits(), info));
    if (!cfg.tunnel_channel_types.empty()) {
      p.application_capabilities = daemonprotocol::ApplicationCapabilities{
          daemonprotocol::DaemonTunnelCapabilities{1, cfg.tunnel_channel_types}, std::nullopt};
    }
    return ToValue(daemonprotocol::ToJSON(p));
  }();
  if (!value.ok()) {
    logging::Log("warn", "hello capability build failed", {{"err", value.error().text()}});
    return {{}, HelloFailure{"invalid local hello capabilities", true, {}}};
  }

  daemonprotocol::MessageChannelHelloResponse response;
  jsonrpc::Value out;
  base::Error err = d.SendRequestWithResolve(
      ctx, "daemon/hello", *value, cfg.hello_timeout, &out, [&](const jsonrpc::Value& result) -> base::Error {
        base::json j = ToJSON(result);
        if (j.is_discarded()) return base::NewError("marshal hello response result: invalid JSON");
        BASE_TRY(response, daemonprotocol::DecodeHelloResponse(j));
        return gen.BindPeerReceiveLimits(response.PeerReceiveLimits(),
                                         static_cast<int>(response.EffectiveProtocolVersion()));
      });
  if (err) {
    HelloFailure f = ClassifyHelloFailure(err);
    logging::Log("warn", "hello failed", {{"err", MessageChannelSafeLogError(err)}, {"terminal", f.terminal}});
    return {{}, f};
  }
  HelloAck ack{EffectiveHealthInterval(cfg, response.health_interval_ms)};
  LogHelloAcknowledged(response, ack.health_interval, clock);
  return {ack, std::nullopt};
}

base::Error SendHealth(const base::Context& ctx, dispatch::Dispatcher& d, base::Time start, const config::Config& cfg,
                       base::Clock& clock) {
  auto params =
      daemonprotocol::NewHealthParams(cfg.version, cfg.hardware_device_id, DurationMillis(clock.Since(start)));
  BASE_TRY(jsonrpc::Value v, ToValue(daemonprotocol::ToJSON(params)));
  return d.SendNotification(ctx, "daemon/health", v);
}

void RunHealth(const base::Context& ctx, transport::GatewayConn& conn, Duration interval, dispatch::Dispatcher& d,
               base::Time start, const config::Config& cfg, base::Clock& clock) {
  // The configuration refuses a period that is not positive; a zero one
  // here falls back to the default rather than spinning.
  if (interval <= Duration::zero()) interval = config::Config{}.health_interval;
  base::Ticker ticker(interval, clock);
  int64_t failures = 0;
  while (!ticker.Wait(ctx)) {
    if (base::Error err = SendHealth(ctx, d, start, cfg, clock)) {
      if (ctx.Done()) return;
      ++failures;
      logging::Log("warn", "health send failed", {{"err", MessageChannelSafeLogError(err)}, {"failures", failures}});
      if (failures >= cfg.max_health_send_failures) {
        logging::Log("warn", "forcing reconnect after health failures", {{"failures", failures}});
        (void)conn.Close("health send failures");
        return;
      }
      continue;
    }
    failures = 0;
  }
}

ConnOutcome ServeConn(const base::Context& ctx, const std::shared_ptr<transport::GatewayConn>& conn,
                      transport::ChannelDeps& deps, const SessionDeps& d, const config::Config& cfg,
                      uint64_t generation, base::Clock& clock) {
  auto [cctx, ccancel] = base::WithCancel(ctx);
  UndoStack undo;
  undo.Push([cancel = ccancel] { cancel(); });

  // The generation and the connection refer to each other only weakly,
  // so neither keeps the other alive past this function.
  auto weak_gen = std::make_shared<std::weak_ptr<transport::ChannelGeneration>>();
  std::weak_ptr<transport::GatewayConn> weak_conn = conn;
  auto dispatcher = d.dispatcher;
  auto send = [weak_conn](const base::Context& c, std::string_view fragment) -> base::Error {
    auto live = weak_conn.lock();
    if (!live) return velmora::ErrNotConnected;
    return live->SendPayloadContext(c, fragment);
  };
  auto handle = [weak_gen, dispatcher](const base::Context& c, const transport::MessageChannelSource& src,
                                       std::string_view payload) -> base::Error {
    auto m = jsonrpc::DecodeMessage(payload);
    if (!m.ok()) return base::Errorf("{}: {}", transport::ErrMessageChannelJSONRPCInvalid, m.error());
    base::Context rctx = c;
    if (auto g = weak_gen->lock()) {
      if (auto limits = g->SendLimits(); limits && limits->max_message_bytes > 0) {
        rctx = dispatch::WithResponseBudget(c, limits->max_message_bytes);
      }
    }
    dispatcher->EnqueueFrameFromSource(rctx, src.ID(), &*m);
    return {};
  };
  auto made = deps.NewGeneration({"orvel-daemon", "local", conn->DeviceID()}, send, handle);
  if (!made.ok()) {
    logging::Log("error", "initialize message channel generation", {{"err", MessageChannelSafeLogError(made.error())}});
    constexpr std::string_view kReason = "message channel generation initialization failed";
    (void)conn->Close(kReason);
    return {std::string(kReason), std::nullopt};
  }
  std::shared_ptr<transport::ChannelGeneration> gen = *made;
  *weak_gen = gen;
  const std::string source = gen->Source().ID();
  undo.Push([&, gen] {
    UndoWithin(ctx, kMessageChannelDrainTimeout, clock, "message channel generation drain failed",
               [&](const base::Context& c) { return gen->Close(c); });
  });

  std::shared_ptr<dispatch::Sender> sender = gen->FrameSender();
  auto fail = [&](std::string_view reason) {
    (void)conn->Close(reason);
    return ConnOutcome{std::string(reason), std::nullopt};
  };
  if (d.streams) {
    auto retire = [weak_conn] {
      if (auto live = weak_conn.lock()) (void)live->Close("MCP stream generation retired");
    };
    if (d.streams->AttachGeneration(source, sender, retire)) return fail("MCP stream generation initialization failed");
    undo.Push([&, source] {
      UndoWithin(ctx, kDetachTimeout, clock, "detach MCP stream generation",
                 [&d, &source](const base::Context& c) { return d.streams->DetachGeneration(c, source); });
    });
  }
  if (d.tunnels) {
    undo.Push([&, source] {
      UndoWithin(ctx, kDetachTimeout, clock, "detach reverse tunnel generation",
                 [&d, &source](const base::Context& c) { return d.tunnels->DetachGeneration(c, source); });
    });
  }
  if (d.requests) {
    if (d.requests->AttachGeneration(source)) return fail("MCP request generation initialization failed");
    undo.Push([&, source] {
      UndoWithin(ctx, kDetachTimeout, clock, "detach MCP request generation",
                 [&d, &source](const base::Context& c) { return d.requests->DetachGeneration(c, source); });
    });
  }

  auto disconnects = std::make_shared<DisconnectQueue>();
  conn->OnMessageChannelFragment([weak_gen](const base::Context& c, std::string_view fragment) -> base::Error {
    auto g = weak_gen->lock();
    if (!g) return transport::ErrMessageChannelClosed;
    return g->Receive(c, fragment);
  });
  conn->OnDisconnect([weak_gen, disconnects](const std::string& reason) {
    if (auto g = weak_gen->lock()) {
      auto [done, cancel] = base::WithCancel(base::Context::Background());
      cancel();
      (void)g->Close(done);
    }
    disconnects->Put(reason);
  });
  d.dispatcher->SetSender(sender);
  conn->Start();

  auto hello = std::make_shared<HelloState>();
  {
    base::TaskGroup tasks(cctx);
    tasks.Go(
        [&](const base::Context& tctx) -> base::Error {
          auto [ack, failure] = SendHello(tctx, *d.dispatcher, deps, *gen, cfg, clock);
          if (failure) {
            {
              std::lock_guard lock(hello->mu);
              hello->failure = failure;
            }
            hello->settled.Fire();
            (void)conn->Close(failure->close_reason);
            return {};
          }
          d.state->MarkRunning(generation);
          hello->settled.Fire();
          base::Time start = clock.Now();
          if (base::Error err = SendHealth(tctx, *d.dispatcher, start, cfg, clock)) {
            logging::Log("warn", "initial health send failed", {{"err", MessageChannelSafeLogError(err)}});
          }
          RunHealth(tctx, *conn, ack.health_interval, *d.dispatcher, start, cfg, clock);
          return {};
        },
        [](const base::PanicInfo&) {});

    ConnOutcome outcome;
    if (disconnects->done.Wait(ctx)) {
      (void)conn->Close("daemon shutdown");
      outcome.reason = "shutdown";
      ccancel();
      (void)tasks.Wait();
      return outcome;
    }
    outcome.reason = disconnects->Reason();
    ccancel();
    (void)tasks.Wait();
    (void)hello->settled.Fired();
    std::lock_guard lock(hello->mu);
    outcome.hello = hello->failure;
    return outcome;
  }
}

}  // namespace

Duration HelloFailure::ReconnectDelay() const {
  if (retry_after > Duration::zero()) return retry_after;
  if (terminal) return kTerminalHelloBackoff;
  return Duration::zero();
}

HelloFailure ClassifyHelloFailure(const base::Error& err) {
  const auto* remote = base::As<dispatch::RemoteError>(err);
  if (remote == nullptr) return HelloFailure{"hello failed", false, {}};
  daemonprotocol::HelloErrorData data;
  if (remote->data()) {
    if (auto decoded = daemonprotocol::DecodeHelloErrorData(ToJSON(*remote->data())); decoded.ok()) data = *decoded;
  }
  HelloFailure f{"hello rejected", data.reason != "HELLO_TRY_LATER", {}};
  if (data.retry_after_ms > 0) {
    f.retry_after = std::clamp<Duration>(std::chrono::milliseconds(data.retry_after_ms), kMinHelloRetryAfter,
                                         kMaxHelloRetryAfter);
  }
  return f;
}

Duration EffectiveHealthInterval(const config::Config& cfg, int64_t suggested_ms) {
  if (cfg.health_interval_explicit || suggested_ms <= 0) return cfg.health_interval;
  return std::clamp<Duration>(std::chrono::milliseconds(suggested_ms), kMinSuggestedHealthInterval,
                              kMaxSuggestedHealthInterval);
}

std::string MessageChannelSafeLogError(const base::Error& err) {
  if (auto code = messagechannel::SafeDiagnostic(err)) return *code;
  return err.text();
}

WaitResult WaitOrCredential(const base::Context& ctx, Duration delay, base::WakeSignal& signal, base::Clock& clock) {
  switch (signal.WaitFor(ctx, delay, clock)) {
    case base::WakeSignal::Wake::kWoken:
      return {true, true};
    case base::WakeSignal::Wake::kTimeout:
      return {false, true};
    case base::WakeSignal::Wake::kCanceled:
      break;
  }
  return {false, false};
}

WaitResult WaitBackoffOrCredential(const base::Context& ctx, Duration& backoff, Duration max_backoff,
                                   base::WakeSignal& signal, base::Clock& clock) {
  Duration delay = backoff > Duration::zero() ? backoff : std::chrono::seconds(1);
  backoff = std::min(max_backoff, 2 * delay);
  return WaitOrCredential(ctx, delay, signal, clock);
}

base::Result<transport::MessageChannelConfig> ProductionMessageChannelConfig(const config::Config& cfg) {
  if (base::Error err = messagechannel::Validate(cfg.message_channel_limits)) {
    return base::Errorf("validate message channel limits: {}", err);
  }
  BASE_RETURN_IF_ERROR(ValidateReassemblyTimeout(cfg.reassembly_timeout));
  return transport::MessageChannelConfigFrom(cfg);
}

void RunLoop(const base::Context& ctx, const SessionDeps& d, config::Config cfg) {
  base::Clock& clock = d.clock ? *d.clock : base::SystemClock();
  d.dispatcher->SetTargetDeviceValidator(std::make_shared<dispatch::TargetDeviceValidator>(cfg.hardware_device_id));
  auto mcfg = ProductionMessageChannelConfig(cfg);
  base::Result<std::shared_ptr<transport::ChannelDeps>> deps =
      mcfg.ok() ? d.link->NewChannelDeps(*mcfg) : base::Result<std::shared_ptr<transport::ChannelDeps>>(mcfg.error());
  if (!deps.ok()) {
    logging::Log("error", "invalid transport deps", {{"err", MessageChannelSafeLogError(deps.error())}});
    return;
  }

  Duration backoff = cfg.initial_backoff;
  while (!ctx.Done()) {
    const uint64_t generation = d.state->BeginGeneration();
    CredentialStore::Values credential = d.credentials->Get();
    cfg.private_code = credential.token;
    cfg.account_id = credential.account_id;

    WaitResult w;
    auto conn = d.link->Dial(ctx, transport::DialOptionsFrom(cfg, cfg.private_code));
    if (!conn.ok()) {
      if (d.link->IsAuthenticationError(conn.error())) {
        d.state->MarkStartFailed(generation);
        logging::Log("warn", "velmora authentication failed", {{"err", conn.error().text()}});
        w = WaitOrCredential(ctx, kAuthenticationWait, *d.credential_signal, clock);
      } else {
        d.state->MarkDisconnected(generation);
        logging::Log("warn", "velmora connect failed",
                     {{"err", conn.error().text()}, {"backoffMs", DurationMillis(backoff > Duration::zero() ? backoff
                                                                                         : std::chrono::seconds(1))}});
        w = WaitBackoffOrCredential(ctx, backoff, cfg.max_backoff, *d.credential_signal, clock);
      }
    } else {
      logging::Log("info", "velmora connected", {{"deviceId", (*conn)->DeviceID()}});
      base::Time started = clock.Now();
      ConnOutcome outcome = ServeConn(ctx, *conn, **deps, d, cfg, generation, clock);
      d.dispatcher->SetSender(nullptr);
      d.dispatcher->RejectAllPending(base::NewError("velmora disconnected: " + outcome.reason));
      if (ctx.Done()) return;
      if (outcome.hello && outcome.hello->terminal) {
        d.state->MarkStartFailed(generation);
      } else {
        d.state->MarkDisconnected(generation);
      }
      if (!outcome.hello && clock.Since(started) >= kStableConnDuration) backoff = cfg.initial_backoff;
      Duration delay = outcome.hello ? outcome.hello->ReconnectDelay() : Duration::zero();
      if (delay == Duration::zero()) {
        logging::Log("info", "velmora reconnecting",
                     {{"reason", outcome.reason},
                      {"backoffMs", DurationMillis(backoff > Duration::zero() ? backoff : std::chrono::seconds(1))}});
        w = WaitBackoffOrCredential(ctx, backoff, cfg.max_backoff, *d.credential_signal, clock);
      } else {
        logging::Log("error", "gateway rejected daemon/hello; delaying reconnect",
                     {{"reason", outcome.reason},
                      {"delayMs", DurationMillis(delay)},
                      {"hint", "this daemon build may be incompatible with the gateway and need an upgrade"}});
        w = WaitOrCredential(ctx, delay, *d.credential_signal, clock);
      }
    }
    if (!w.keep_going) return;
    if (w.credential_arrived) backoff = cfg.initial_backoff;
  }
}

}  // namespace orveldaemon::run
