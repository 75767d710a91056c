/*
 * Stands in for a plugin host by playing back scripts. Start takes a script entry, waits at its
 * gate, and then fails, returns a null pointer or builds a connection and records it. Handlers and
 * setup callbacks are copied out under the mutex and run without it, so they may call back into
 * the same objects.
 */
#include "testing/fake_plugin_backend/fake_plugin_backend.h"

namespace fake_plugin_backend {

std::shared_ptr<ConnectionEvents> FakeConnection::Events() {
  ++events_calls_;
  return events_;
}

base::Error FakeConnection::Close(const base::Context&) {
  ++closes_;
  // Later calls are still counted and answered but do not end the queues again. closed_ fires
  // last, so a test woken by it finds both ended.
  if (!closed_.Fired()) {
    // The process goes with the close: the done queue and activity end.
    events_->CloseDone();
    events_->CloseActivity();
    closed_.Fire();
  }
  std::lock_guard lock(mu_);
  return close_err_;
}

base::Result<MessageResult> FakeConnection::Message(const base::Context& ctx, std::string_view method,
                                                    std::string_view params) {
  ++messages_;
  ++in_message_;
  Handler h;
  {
    std::lock_guard lock(mu_);
    methods_.emplace_back(method);
    h = handler_;
  }
  base::Result<MessageResult> out = h ? h(ctx, std::string(method), std::string(params))
                                      : base::Result<MessageResult>(MessageResult{std::string("{}"), std::nullopt});
  --in_message_;
  return out;
}

std::vector<ToolSummary> FakeConnection::Tools() {
  ++tools_calls_;
  std::lock_guard lock(mu_);
  return tools_;
}

void FakeConnection::SetHandler(Handler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

void FakeConnection::SetTools(std::vector<ToolSummary> tools) {
  std::lock_guard lock(mu_);
  tools_ = std::move(tools);
}

void FakeConnection::SetCloseError(base::Error err) {
  std::lock_guard lock(mu_);
  close_err_ = std::move(err);
}

// Leaves closed_ unfired, so a test can tell an exit from a Close.
void FakeConnection::Exit(base::Error err) {
  events_->Exit(std::move(err));
  events_->CloseDone();
  events_->CloseActivity();
}

std::vector<std::string> FakeConnection::methods() const {
  std::lock_guard lock(mu_);
  return methods_;
}

base::Result<std::shared_ptr<orveldaemon::plugin::Connection>> FakeBackend::Start(const base::Context& ctx,
                                                                                  const InstanceKey& key,
                                                                                  const StdioLaunch&) {
  ++starts_;
  StartScript s;
  {
    std::lock_guard lock(mu_);
    keys_.push_back(key);
    if (!script_.empty()) {
      // The entry is taken before the gate, so starts get entries in order of arrival. Entries A
      // and B serve four starts as A, B, B, B; with nothing scripted yet, the default entry hands
      // out a plain connection.
      last_ = script_.front();
      script_.pop_front();
    }
    s = last_;
  }
  ++starting_;
  // Without a gate ctx is not looked at.
  if (s.gate && s.gate->Wait(ctx)) {
    --starting_;
    return ctx.Cause();
  }
  --starting_;
  if (s.err) return s.err;
  if (s.nil_connection) return std::shared_ptr<orveldaemon::plugin::Connection>();
  auto conn = std::make_shared<FakeConnection>();
  // Runs before the connection is recorded, so connections() never shows one still being set up.
  if (s.setup) s.setup(*conn);
  {
    std::lock_guard lock(mu_);
    connections_.push_back(conn);
  }
  return std::shared_ptr<orveldaemon::plugin::Connection>(conn);
}

void FakeBackend::Script(std::vector<StartScript> starts) {
  std::lock_guard lock(mu_);
  // last_ is left alone: an empty list keeps the previous entry repeating.
  script_.assign(starts.begin(), starts.end());
}

std::vector<std::shared_ptr<FakeConnection>> FakeBackend::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

std::vector<InstanceKey> FakeBackend::keys() const {
  std::lock_guard lock(mu_);
  return keys_;
}

}  // namespace fake_plugin_backend
