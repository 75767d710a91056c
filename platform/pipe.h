// Byte streams over file descriptors: pipes now, and the parent ends of a
// child's standard streams.
//
// An `FdStream` owns one descriptor. Reads and writes wait in poll, so
// `Close` from another thread ends a blocked Read or Write at once with
// base::ErrClosed, and the descriptor is closed only once no operation is
// using it. A write to a pipe whose reading end is gone fails with EPIPE:
// the first stream made installs the no-op SIGPIPE handler
// (`InstallSigpipeHandler`).
//
// Thread safety: one reader and any number of writers may use a stream at
// once (writers are serialised); Close may be called from any thread, any
// number of times.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/io.h"
#include "base/result.h"

namespace platform {

class FdStream final : public base::ByteReader, public base::ByteWriter {
 public:
  // Takes ownership of fd and makes it non-blocking.
  explicit FdStream(int fd);
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  // Waits for data; ErrEOF at the end, ErrClosed after Close.
  base::IOResult Read(char* p, size_t len) override;
  // Writes all of p, waiting while the pipe is full.
  base::IOResult Write(std::string_view p) override;
  // On a pipe, a write of at most PIPE_BUF bytes is taken whole or not at
  // all: such a write goes through when the pipe has room for it and no
  // other write is waiting. Anything else would block.
  base::IOResult TryWrite(std::string_view p) override;
  // Ends waiting operations and closes the descriptor; the first call's
  // result, nil afterwards.
  base::Error Close();

 private:
  bool Enter();
  void Leave();
  // Waits until fd is ready for events or the stream is closed.
  base::Error WaitReady(short events, const char* op);

  int fd_;
  int wake_fd_;
  bool fifo_ = false;
  std::mutex mu_;
  std::condition_variable idle_;
  std::mutex write_mu_;
  int users_ = 0;
  bool closed_ = false;
};

// The two ends of a new pipe: bytes written to `write` come out of `read`.
struct Pipe {
  std::shared_ptr<FdStream> read;
  std::shared_ptr<FdStream> write;
};
base::Result<Pipe> NewPipe();

}  // namespace platform
