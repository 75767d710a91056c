// Orderly shutdown on SIGINT and SIGTERM.
//
// `ShutdownSignals` blocks the two signals for the whole process and
// delivers them to a waiter instead of the default handlers. Create it at
// the start of main, before any other thread starts (threads inherit the
// blocked mask).
#pragma once

#include "base/context.h"

namespace platform {

class ShutdownSignals {
 public:
  ShutdownSignals();
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Waits for SIGINT or SIGTERM; returns the signal number, or 0 when ctx
  // is cancelled first.
  int Wait(const base::Context& ctx);

 private:
  int signal_fd_ = -1;
  int wake_fd_ = -1;
};

// Makes SIGPIPE harmless for the whole process, once: a handler that does
// nothing, so a write to a pipe whose reader is gone fails with EPIPE
// instead of ending the process. A handler, unlike SIG_IGN, is reset to the
// default at exec, so children started by any means keep the usual
// disposition. A handler the process installed itself is left in place.
// The daemon's entry calls it first; the pipe streams call it too.
void InstallSigpipeHandler();

}  // namespace platform
