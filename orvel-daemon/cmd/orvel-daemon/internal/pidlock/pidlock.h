// The single-instance lock of the daemon: a PID file naming the running
// daemon, written only while a short-lived claim file ("<pid file>.lock",
// created exclusively) is held, so that daemons starting together cannot
// both win.
//
// Two identity tests decide whether a live process is the daemon: the
// lenient one (used before starting; when unsure it says yes, so no second
// daemon starts beside one it cannot identify) and the strict one (used
// before a forced kill; when unsure it says no, so nothing is killed on a
// guess).
//
// A Lock is used by one task at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"

namespace orveldaemon::pidlock {

class ProcessProbe {
 public:
  virtual ~ProcessProbe() = default;
  virtual bool IsAlive(int pid) = 0;
  virtual bool IsDaemon(int pid) = 0;
};

// Liveness by signal 0 and the lenient identity test.
std::shared_ptr<ProcessProbe> DefaultProcessProbe();

struct Lock {
  std::string pid_file;  // empty: no locking
  int self_pid = 0;      // 0: the process's own id
  std::shared_ptr<ProcessProbe> probe;  // null: DefaultProcessProbe()
  int claim_lock_max_attempt = 0;       // 0: 50
  base::Duration claim_lock_interval{0};  // 0: 20 ms

  // Makes this process the owner of the PID file, or fails with
  // "orvel-daemon already running (pid N)" when another live daemon owns it.
  base::Error Acquire();
  // Removes the PID file if it still names this process.
  base::Error Release();

  // Set by a successful Acquire, cleared by Release.
  bool held = false;

 private:
  int SelfID() const;
  base::Error WithClaimLock(int self, const std::function<base::Error()>& step);
};

// Reads a decimal pid (> 0) surrounded by optional white space. A read error
// is returned as it is (test with IsNotExist); other content gives
// "invalid PID file <path>".
base::Result<int> ReadPIDFile(const std::string& path);
inline base::Result<int> ReadPID(const std::string& path) { return ReadPIDFile(path); }
bool IsNotExist(const base::Error& err);

// False for pid <= 0; else whether signal 0 is accepted (or refused for
// lack of permission).
bool IsProcessAlive(int pid);
// False for pid <= 0; else the strict identity test: the last path element
// of the process's command name is exactly "orvel-daemon".
bool IsDaemonProcess(int pid);
// The lenient identity test: true when ps cannot tell, else whether the
// process's command line contains "orvel-daemon".
bool MatchesDaemonProcess(int pid);

}  // namespace orveldaemon::pidlock
