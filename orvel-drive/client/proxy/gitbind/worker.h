// The two background loops that drive the git bind reconciler.
//
// `Worker` runs reconcile passes one at a time. Request never blocks;
// requests made while a pass is pending or running merge into one further
// pass (a one-slot signal), so a burst of changes costs one extra pass.
//
// `RootWatcher` watches the mount under which bind targets live: while
// there is bind demand it probes it every 5 s, reports each change of its
// readiness or mount instance, asks for a pass when it becomes ready or is
// replaced, and while it is not ready retries after 200 ms, doubling up to
// 5 s. Wake probes at once.
//
// Each loop is one task from Start until its context ends; the callbacks
// are called from that task only. Request and Wake are safe from any
// thread.
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "orvel-drive/client/proxy/gitbind/mounts.h"

namespace orveldrive::gitbind {

class Worker {
 public:
  Worker(std::function<base::Error(const base::Context&)> reconcile, std::function<void(const base::Error&)> report);

  // Starts the loop (with one initial pass) unless there is no reconcile.
  void Start(const base::Context& ctx);
  // The same loop on the calling thread, returning once ctx ends: for an
  // owner that runs and waits for its tasks itself.
  void Run(const base::Context& ctx);
  void Request();

  // The one pending-request slot, for tests that check that requests merged.
  base::WakeSignal& requests() { return *requests_; }

 private:
  std::function<base::Error(const base::Context&)> reconcile_;
  std::function<void(const base::Error&)> report_;
  std::shared_ptr<base::WakeSignal> requests_ = std::make_shared<base::WakeSignal>();
};

struct RootMountState {
  bool Ready = false;
  gitbind::Mount Mount;
  base::Error Err;
};

class RootWatcher {
 public:
  static constexpr base::Duration kProbeInterval = base::seconds(5);
  static constexpr base::Duration kFirstRetry = base::milliseconds(200);
  static constexpr base::Duration kMaxRetry = base::seconds(5);

  RootWatcher(std::function<base::Result<gitbind::Mount>(const base::Context&)> probe,
              std::function<bool()> has_bindings, std::function<void()> request,
              std::function<void(const RootMountState&)> report, base::Clock& clock = base::SystemClock());

  // Starts the loop unless probe or has_bindings is missing.
  void Start(const base::Context& ctx);
  void Wake();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace orveldrive::gitbind
