// A scripted OpaqueStdioBackend: each Start hands out a FakeOpaqueProcess
// (or fails with the scripted error). A process runs until it is aborted,
// closed or ended by the test, then Wait gives the scripted wait error;
// Close gives the scripted close error. Calls are counted per process.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "base/task.h"
#include "orvel-daemon/internal/plugin/opaque_backend.h"

namespace fake_plugin_backend {

class FakeOpaqueProcess final : public orveldaemon::plugin::OpaqueStdioProcess {
 public:
  FakeOpaqueProcess(base::Error wait_err, base::Error close_err, std::shared_ptr<base::DoneSignal> exit_gate)
      : wait_err_(std::move(wait_err)), close_err_(std::move(close_err)), exit_gate_(std::move(exit_gate)) {}
  void Abort(base::Error cause) override;
  base::Error Close(const base::Context& ctx) override;
  base::ByteWriter* Stdin() override { return nullptr; }
  base::ByteReader* Stdout() override { return nullptr; }
  base::Error Wait(const base::Context& ctx) override;

  // The process ends by itself.
  void End() { ended_.Fire(); }
  int aborts() const { return aborts_.load(); }
  int closes() const { return closes_.load(); }
  base::Error abort_cause() const;

 private:
  const base::Error wait_err_, close_err_;
  const std::shared_ptr<base::DoneSignal> exit_gate_;
  base::DoneSignal ended_;
  std::atomic<int> aborts_{0}, closes_{0};
  mutable std::mutex mu_;
  base::Error abort_cause_;
};

struct OpaqueStartScript {
  base::Error err;        // Start fails with this
  base::Error wait_err;   // the process's wait result
  base::Error close_err;  // the process's graceful close result
  // When set, an ended process is finished only once the gate fires.
  std::shared_ptr<base::DoneSignal> exit_gate;
};

class FakeOpaqueBackend final : public orveldaemon::plugin::OpaqueStdioBackend {
 public:
  base::Result<std::shared_ptr<orveldaemon::plugin::OpaqueStdioProcess>> Start(
      const base::Context& ctx, const orveldaemon::plugin::InstanceKey& key,
      const orveldaemon::plugin::StdioLaunch& launch) override;
  // Every later start follows s.
  void Script(OpaqueStartScript s);
  int starts() const { return starts_.load(); }
  std::vector<std::shared_ptr<FakeOpaqueProcess>> processes() const;

 private:
  mutable std::mutex mu_;
  OpaqueStartScript script_;
  std::vector<std::shared_ptr<FakeOpaqueProcess>> processes_;
  std::atomic<int> starts_{0};
};

}  // namespace fake_plugin_backend
