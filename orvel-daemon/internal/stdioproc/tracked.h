// The supervisor's view of one piped stream of a child: every read and
// write is counted while it is in flight, the first stop reason is kept,
// and `done` fires once the stream is stopped, its descriptor closed and
// no operation is in flight. Internal to stdioproc.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/io.h"
#include "base/task.h"
#include "platform/pipe.h"

namespace orveldaemon::stdioproc {

class StreamTracker {
 public:
  explicit StreamTracker(std::shared_ptr<platform::FdStream> handle) : handle_(std::move(handle)) {}
  StreamTracker(const StreamTracker&) = delete;
  StreamTracker& operator=(const StreamTracker&) = delete;

  // Marks the stream stopped with reason (nil: ErrClosed); false when it
  // was stopped before.
  bool MarkStopped(base::Error reason);
  // Marks it stopped, then closes the descriptor.
  base::Error Stop(base::Error reason);
  // Closes the descriptor once: the first call's result, nil afterwards.
  base::Error CloseHandle();
  // The recorded close result (once `done` has fired).
  base::Error close_err();
  const base::DoneSignal& done() const { return done_; }

 protected:
  base::Error Begin();
  base::Error Finish(base::Error err);
  base::Error StopErr();

  std::shared_ptr<platform::FdStream> handle_;

 private:
  void MaybeDoneLocked();

  std::mutex mu_;
  bool stopped_ = false;
  base::Error stop_err_;
  int active_ = 0;
  bool close_finished_ = false;
  bool close_started_ = false;
  base::Error close_err_;
  base::DoneSignal done_;
};

class TrackedReader final : public StreamTracker, public base::ByteReader {
 public:
  // on_terminal receives the first read error, inside that read.
  TrackedReader(std::shared_ptr<platform::FdStream> handle, std::function<void(const base::Error&)> on_terminal)
      : StreamTracker(std::move(handle)), on_terminal_(std::move(on_terminal)) {}
  base::IOResult Read(char* p, size_t len) override;

 private:
  std::function<void(const base::Error&)> on_terminal_;
};

class TrackedWriter final : public StreamTracker, public base::ByteWriter {
 public:
  explicit TrackedWriter(std::shared_ptr<platform::FdStream> handle) : StreamTracker(std::move(handle)) {}
  base::IOResult Write(std::string_view p) override;
  base::IOResult TryWrite(std::string_view p) override;
};

}  // namespace orveldaemon::stdioproc
