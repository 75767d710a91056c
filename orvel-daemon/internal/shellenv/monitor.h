// The daemon's current picture of the user's login-shell environment.
//
// A Monitor runs the environment probe in the home directory, publishes
// each result as a Snapshot, refreshes it every five minutes (every 30
// seconds while the last probe failed), lets any number of callers ask for
// a probe at once while only one runs, keeps serving the last good
// environment when a refresh fails, and serves the fallback environment
// until a first probe succeeds. OnUpdate hears of every published snapshot
// in order, one call at a time; one overtaken before its delivery is
// skipped.
//
// Every operation may be called from any thread. Published snapshots are
// read without a lock; each caller gets its own copy.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/task.h"
#include "orvel-daemon/internal/shellenv/shellenv.h"

namespace orveldaemon::shellenv {

// "shellenv: monitor is closed"
extern const base::Error ErrMonitorClosed;
// "shellenv: monitor probe directory is unavailable"
extern const base::Error ErrMonitorDirUnavailable;

struct Snapshot {
  Shell shell;
  base::Error shell_err;
  std::vector<std::string> env;
  base::Time probed_at{};
  base::Duration duration{};
  base::Error err;  // the probe's; env is still usable when set
};

struct MonitorConfig {
  // Zero or less: the default.
  base::Duration initial_timeout{};   // first Snapshot read; 2 s
  base::Duration refresh_timeout{};   // each refresh; 5 s
  base::Duration refresh_interval{};  // after a good probe; 5 min
  base::Duration failure_interval{};  // after a failed probe; 30 s
  // The probe shell's directory; nullopt: $HOME (empty when unknown).
  std::optional<std::string> dir;
  // Null: Detect. May start processes when owns_resources says so.
  std::function<base::Result<Shell>()> resolve_shell;
  std::optional<bool> resolver_owns_resources;  // nullopt: whether resolve_shell is defaulted
  std::function<std::vector<std::string>()> fallback_env;  // null: the process environment
  std::function<void(const Snapshot&)> on_update;
  base::Clock* clock = nullptr;  // null: the system clock
};

class Monitor {
 public:
  // What a monitor probes with and how its refresh loop waits; tests
  // replace them.
  enum class WaitResult { kCanceled, kElapsed, kStateChanged };
  struct Seams {
    // Null: the login-shell probe laid over the process environment.
    std::function<base::Result<std::vector<std::string>>(const base::Context&, const Shell&, const std::string& dir,
                                                         base::Duration timeout)>
        probe;
    std::function<WaitResult(const base::Context&, base::Duration, base::WakeSignal&)> wait;
  };

  explicit Monitor(MonitorConfig cfg, Seams seams = {});
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Joins the probe in flight or starts one; the probe runs to its own
  // deadline even when this caller stops waiting. Never fails: failures
  // are in Err.
  Snapshot ProbeOnce(const base::Context& ctx, base::Duration timeout);
  // The published snapshot; before the first, the result of a probe of
  // initial_timeout.
  Snapshot GetSnapshot();
  std::vector<std::string> CurrentEnv();
  // Refreshes until ctx ends or the monitor is closed.
  void Start(const base::Context& ctx);
  // Stops the probe in flight and waits for it and for the delivery of its
  // snapshot; ctx's error when ctx ends first.
  base::Error Close(const base::Context& ctx);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace orveldaemon::shellenv
