// A scripted plugin hosting Backend: each Start takes the next scripted
// start (the last one again and again) — an optional wait on a gate, an
// error, or a nil connection — and otherwise hands out a FakeConnection.
// Connections answer Message from a per-method script or a handler, carry
// a scriptable tool list, and let the test mark activity, end the process
// or close the activity queue. Every call is counted.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/task.h"
#include "orvel-daemon/internal/plugin/hosting.h"

namespace fake_plugin_backend {

using orveldaemon::plugin::ConnectionEvents;
using orveldaemon::plugin::InstanceKey;
using orveldaemon::plugin::MessageResult;
using orveldaemon::plugin::StdioLaunch;
using orveldaemon::plugin::ToolSummary;

class FakeConnection : public orveldaemon::plugin::Connection {
 public:
  using Handler = std::function<base::Result<MessageResult>(const base::Context& ctx, const std::string& method,
                                                            const std::string& params)>;

  std::shared_ptr<ConnectionEvents> Events() override;
  base::Error Close(const base::Context& ctx) override;
  base::Result<MessageResult> Message(const base::Context& ctx, std::string_view method,
                                      std::string_view params) override;
  std::vector<ToolSummary> Tools() override;

  // Script.
  void SetHandler(Handler h);
  void SetTools(std::vector<ToolSummary> tools);
  void SetCloseError(base::Error err);
  // A life sign, the process's end (err: its exit result), the end of the
  // activity queue.
  void MarkActivity() { events_->Mark(); }
  void Exit(base::Error err);
  void CloseActivity() { events_->CloseActivity(); }

  // Counters.
  int messages() const { return messages_.load(); }
  int closes() const { return closes_.load(); }
  int tools_calls() const { return tools_calls_.load(); }
  int events_calls() const { return events_calls_.load(); }
  // Messages running now.
  int in_message() const { return in_message_.load(); }
  std::vector<std::string> methods() const;
  const base::DoneSignal& closed() const { return closed_; }

 private:
  std::shared_ptr<ConnectionEvents> events_ = std::make_shared<ConnectionEvents>();
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<ToolSummary> tools_;
  base::Error close_err_;
  std::vector<std::string> methods_;
  std::atomic<int> messages_{0}, closes_{0}, tools_calls_{0}, events_calls_{0}, in_message_{0};
  base::DoneSignal closed_;
};

struct StartScript {
  // Waited for before answering (nullptr: answer at once); the start
  // context ending first fails the start with its cause.
  std::shared_ptr<base::DoneSignal> gate;
  base::Error err;               // fail with this
  bool nil_connection = false;   // succeed without a connection
  // Called with the new connection before it is handed out.
  std::function<void(FakeConnection&)> setup;
};

class FakeBackend : public orveldaemon::plugin::Backend {
 public:
  base::Result<std::shared_ptr<orveldaemon::plugin::Connection>> Start(const base::Context& ctx,
                                                                       const InstanceKey& key,
                                                                       const StdioLaunch& launch) override;
  void Script(std::vector<StartScript> starts);
  int starts() const { return starts_.load(); }
  // Starts inside Start now (waiting at a gate included).
  int starting() const { return starting_.load(); }
  // The connections handed out, in order.
  std::vector<std::shared_ptr<FakeConnection>> connections() const;
  std::vector<InstanceKey> keys() const;

 private:
  mutable std::mutex mu_;
  std::deque<StartScript> script_;
  StartScript last_;
  std::vector<std::shared_ptr<FakeConnection>> connections_;
  std::vector<InstanceKey> keys_;
  std::atomic<int> starts_{0}, starting_{0};
};

}  // namespace fake_plugin_backend
