/*
 * Tracks the operations in flight on one stream handle and decides when the stream is finished. A
 * read or write enters through Begin, uses the handle without holding the lock, and leaves through
 * Finish, while a stop can arrive from another thread or from a failed read. One mutex guards the
 * stop reason, the count and the close state. The done signal fires from Finish or CloseHandle,
 * whichever meets the last condition.
 */
#include "orvel-daemon/internal/stdioproc/tracked.h"

#include "orvel-daemon/internal/stdioproc/stdioproc.h"

namespace orveldaemon::stdioproc {

base::Error StreamTracker::Begin() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return stop_err_;
  ++active_;
  return {};
}

base::Error StreamTracker::Finish(base::Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  --active_;
  // A write broken off by a stop carries both its own error and the stop reason, so base::Is can
  // match either.
  if (err && stopped_) err = base::Join({err, stop_err_});
  MaybeDoneLocked();
  return err;
}

base::Error StreamTracker::StopErr() {
  std::lock_guard<std::mutex> lock(mu_);
  return stop_err_;
}

bool StreamTracker::MarkStopped(base::Error reason) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return false;
  stopped_ = true;
  stop_err_ = reason ? std::move(reason) : ErrClosed;
  return true;
}

base::Error StreamTracker::Stop(base::Error reason) {
  MarkStopped(std::move(reason));
  return CloseHandle();
}

base::Error StreamTracker::CloseHandle() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (close_started_) return {};
    close_started_ = true;
  }
  // Outside the lock: this wakes and waits out the operations in flight.
  base::Error err = handle_->Close();
  // An already closed handle is the wanted end state, so it is not recorded as a failure.
  if (base::Is(err, base::ErrClosed)) err = {};
  std::lock_guard<std::mutex> lock(mu_);
  close_err_ = err;
  close_finished_ = true;
  MaybeDoneLocked();
  return err;
}

base::Error StreamTracker::close_err() {
  std::lock_guard<std::mutex> lock(mu_);
  return close_err_;
}

void StreamTracker::MaybeDoneLocked() {
  if (stopped_ && close_finished_ && active_ == 0) done_.Fire();
}

base::IOResult TrackedReader::Read(char* p, size_t len) {
  if (base::Error err = Begin()) return {0, err};
  base::IOResult r = handle_->Read(p, len);
  if (r.err) {
    // This read is still counted until Finish below, so done cannot fire before on_terminal_ has
    // returned.
    bool first = MarkStopped(r.err);
    (void)CloseHandle();
    if (first) {
      if (on_terminal_) on_terminal_(r.err);
    } else {
      // Broken off by a stop: the stop's reason, e.g. ErrClosed of a force.
      r.err = StopErr();
    }
  }
  (void)Finish({});
  return r;
}

base::IOResult TrackedWriter::Write(std::string_view p) {
  if (base::Error err = Begin()) return {0, err};
  base::IOResult r = handle_->Write(p);
  r.err = Finish(r.err);
  return r;
}

base::IOResult TrackedWriter::TryWrite(std::string_view p) {
  if (base::Error err = Begin()) return {0, err};
  base::IOResult r = handle_->TryWrite(p);
  // Finish gets no error here, which keeps would-block plain instead of joined with a stop reason.
  if (r.err == base::ErrWouldBlock) {
    (void)Finish({});
    return r;
  }
  r.err = Finish(r.err);
  return r;
}

}  // namespace orveldaemon::stdioproc
