/*
 * Plays processes that do no real I/O: Abort, Close or End fires one signal, Wait blocks on it,
 * and the backend keeps each process it starts so that a test can reach it later.
 */
#include "testing/fake_plugin_backend/fake_opaque_backend.h"

namespace fake_plugin_backend {

void FakeOpaqueProcess::Abort(base::Error cause) {
  ++aborts_;
  {
    std::lock_guard lock(mu_);
    // The first cause is kept, and stored before the signal fires, so whoever wakes from Wait can
    // read it.
    if (!abort_cause_) abort_cause_ = std::move(cause);
  }
  ended_.Fire();
}

base::Error FakeOpaqueProcess::Close(const base::Context&) {
  ++closes_;
  ended_.Fire();
  return close_err_;
}

base::Error FakeOpaqueProcess::Wait(const base::Context& ctx) {
  if (ended_.Wait(ctx)) return ctx.Err();
  // The gate comes second: an ended process can still be held back, and ctx can cut either wait
  // short.
  if (exit_gate_ && exit_gate_->Wait(ctx)) return ctx.Err();
  return wait_err_;
}

base::Error FakeOpaqueProcess::abort_cause() const {
  std::lock_guard lock(mu_);
  return abort_cause_;
}

base::Result<std::shared_ptr<orveldaemon::plugin::OpaqueStdioProcess>> FakeOpaqueBackend::Start(
    const base::Context& ctx, const orveldaemon::plugin::InstanceKey&, const orveldaemon::plugin::StdioLaunch&) {
  // Counts failed starts too.
  ++starts_;
  if (base::Error err = ctx.Err()) return err;
  std::lock_guard lock(mu_);
  if (script_.err) return script_.err;
  auto p = std::make_shared<FakeOpaqueProcess>(script_.wait_err, script_.close_err, script_.exit_gate);
  processes_.push_back(p);
  return std::shared_ptr<orveldaemon::plugin::OpaqueStdioProcess>(p);
}

void FakeOpaqueBackend::Script(OpaqueStartScript s) {
  std::lock_guard lock(mu_);
  script_ = std::move(s);
}

std::vector<std::shared_ptr<FakeOpaqueProcess>> FakeOpaqueBackend::processes() const {
  std::lock_guard lock(mu_);
  return processes_;
}

}  // namespace fake_plugin_backend
