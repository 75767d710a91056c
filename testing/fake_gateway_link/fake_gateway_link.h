// An in-process gateway link: the session loop dials it instead of the
// network. Each dial takes the next scripted outcome (connected, refused
// with 401 or 403, failed, or blocked until the dial is cancelled); a
// connection carries whole JSON-RPC messages instead of fragments, behind
// the same hello gate as the real message channel (before the hello is
// bound only the hello request and responses pass). The gateway side of
// each connection answers "daemon/hello" as scripted (a result, a JSON-RPC
// error, or nothing), records every message, can fail chosen sends, push
// messages to the daemon and drop the link.
//
//   fake_gateway_link::Link link(&clock);
//   link.ScriptDials({{.kind = Dial::kFailed}, {}});   // then connected
//   ... run the loop with link ...
//   auto conn = link.WaitForConn(1);
//   conn->WaitForMethod("daemon/health", 1);
//   conn->Drop("peer went away");
//
// Nothing here keeps time; times recorded are read from the clock given.
// Thread safety: every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/transport/conn.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/transport/link.h"

namespace fake_gateway_link {

namespace transport = orveldaemon::transport;

struct DialOutcome {
  enum Kind { kConnected, kRefused, kFailed, kBlocked };
  Kind kind = kConnected;
  int status = 401;  // of kRefused
  std::string device_id = "gw-device-1";
};

struct HelloAnswer {
  enum Kind { kResult, kError, kNone };
  Kind kind = kResult;
  base::json result;  // null: DefaultHelloResult()
  int64_t code = -32000;
  std::string message = "hello rejected";
  std::optional<base::json> data;
};

// A hello answer the daemon accepts: protocol 2, the default receive
// limits, the given health interval and server time (0: left out).
base::json DefaultHelloResult(int64_t health_interval_ms = 0, int64_t server_time_ms = 0);

struct Received {
  base::json message;
  base::Time at;  // on the link's clock
};

class Link;

class Conn final : public transport::GatewayConn {
 public:
  ~Conn() override;

  // The daemon's side.
  const std::string& DeviceID() const override { return device_id_; }
  void OnMessageChannelFragment(FragmentHandler h) override;
  void OnDisconnect(DisconnectCallback cb) override;
  void Start() override;
  base::Error Close(std::string_view reason) override;
  base::Error SendPayloadContext(const base::Context& ctx, std::string_view payload) override;

  // The gateway's side.
  std::vector<Received> Messages() const;
  std::vector<Received> WithMethod(std::string_view method) const;
  // Bounded waits (60 s); false or nullopt when they run out.
  std::optional<Received> WaitForMethod(std::string_view method, size_t n) const;
  // The daemon's answer to the request with this id.
  std::optional<Received> WaitForID(const base::json& id) const;
  bool WaitForSends(size_t n) const;  // attempts, failed ones included
  size_t Sends() const;
  // Queues a message to the daemon (delivered after Start, in order).
  void Push(const base::json& message);
  // Ends the link from the gateway's side.
  void Drop(const std::string& reason);
  // The reason of the first disconnect; empty while up.
  std::string CloseReason() const;
  bool WaitClosed() const;

 private:
  friend class Link;
  Conn(Link* link, std::string device_id, HelloAnswer hello, std::set<size_t> failing_sends);
  void Disconnect(const std::string& reason);
  void Serve();
  bool Down() const;
  void JoinPeer();

  Link* const link_;
  const std::string device_id_;
  const HelloAnswer hello_;
  const std::set<size_t> failing_sends_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  FragmentHandler handler_;
  DisconnectCallback on_disconnect_;
  bool started_ = false;
  bool down_ = false;
  bool fired_ = false;
  bool stopping_ = false;
  std::string reason_;
  size_t sends_ = 0;
  std::vector<Received> received_;
  std::deque<std::string> inbound_;
  std::thread peer_;
};

class Link final : public transport::GatewayLink {
 public:
  // clock: the time recorded for dials and messages (not owned).
  explicit Link(base::Clock* clock = &base::SystemClock());
  ~Link() override;

  // The outcomes of the next dials, in order; `after` for every later one.
  void ScriptDials(std::vector<DialOutcome> outcomes, DialOutcome after = {});
  // The hello answers of the next connections; `after` for later ones.
  void ScriptHellos(std::vector<HelloAnswer> answers, HelloAnswer after = {});
  // Sends (1-based, counted per connection, the hello first) that fail.
  void FailSends(std::set<size_t> sends);
  // Hears "generation close" at every Close of a generation.
  void OnEvent(std::function<void(const std::string&)> fn);

  struct DialRecord {
    transport::Options options;
    base::Time at;
  };
  std::vector<DialRecord> Dials() const;
  bool WaitForDials(size_t n) const;
  // The n-th connection (1-based) once dialled.
  std::shared_ptr<Conn> WaitForConn(size_t n) const;
  // Connections still up plus generations not closed.
  size_t Live() const;

  base::Result<std::shared_ptr<transport::GatewayConn>> Dial(const base::Context& ctx,
                                                               const transport::Options& opts) override;
  bool IsAuthenticationError(const base::Error& err) const override;
  base::Result<std::shared_ptr<transport::ChannelDeps>> NewChannelDeps(
      const transport::MessageChannelConfig& cfg) override;

  base::Clock& clock() const { return *clock_; }
  void Event(const std::string& e);
  void AddLive(int delta);

 private:
  base::Clock* const clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<DialOutcome> dials_;
  DialOutcome after_dial_;
  std::deque<HelloAnswer> hellos_;
  HelloAnswer after_hello_;
  std::set<size_t> failing_sends_;
  std::function<void(const std::string&)> on_event_;
  std::vector<DialRecord> dial_records_;
  std::vector<std::shared_ptr<Conn>> conns_;
  size_t reaped_ = 0;  // conns_ before this index have their peer joined
  size_t live_ = 0;
};

}  // namespace fake_gateway_link
