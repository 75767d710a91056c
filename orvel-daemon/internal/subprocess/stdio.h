// The three standard streams of a child, opened from one mode per stream.
//
// `OpenStdio` records which end each stream gives the child, which end the
// parent keeps (pipes only) and which child ends were opened here and so
// must be closed here. The parent calls `CloseChild` once the child has
// started with its own copies, and hands the parent ends on; `Close` rolls
// everything back when the start fails. Ends that nobody closed are closed
// when their last holder lets go of them.
//
// A `Stdio` is used by one thread at a time.
#pragma once

#include <array>
#include <memory>

#include "base/result.h"
#include "platform/pipe.h"
#include "platform/process/process.h"

namespace orveldaemon::subprocess {

using File = platform::process::File;
using FileRef = platform::process::FileRef;

enum class StreamMode : int {
  kUnset = 0,    // refused
  kInherit = 1,  // the daemon's own standard file of the same index
  kPipe = 2,     // one end of a new pipe; the parent keeps the other
  kNull = 3,     // "/dev/null"
  kFile = 4,     // the caller's `file`, never closed here
};

struct Stream {
  StreamMode mode = StreamMode::kUnset;
  FileRef file;
};

struct StdioSpec {
  Stream stdin_stream;
  Stream stdout_stream;
  Stream stderr_stream;
};

class Stdio {
 public:
  Stdio() = default;
  Stdio(Stdio&&) = default;
  Stdio& operator=(Stdio&&) = default;

  // The child's ends, stdin first.
  std::array<FileRef, 3> ChildFiles() const { return child_; }
  // The parent's end of a piped stream: the write end for stdin, the read
  // end for stdout and stderr; null unless the stream is a pipe.
  const std::shared_ptr<platform::FdStream>& Stdin() const { return parent_[0]; }
  const std::shared_ptr<platform::FdStream>& Stdout() const { return parent_[1]; }
  const std::shared_ptr<platform::FdStream>& Stderr() const { return parent_[2]; }

  // Closes the child ends opened here; the errors joined.
  base::Error CloseChild();
  // Closes the child ends opened here and every parent end.
  base::Error Close();

 private:
  friend base::Result<Stdio> OpenStdio(const StdioSpec& spec);
  base::Error Open(int index, StreamMode mode, const FileRef& file);

  std::array<FileRef, 3> child_;
  std::array<std::shared_ptr<platform::FdStream>, 3> parent_;
  std::array<bool, 3> owned_{false, false, false};
};

// Opens stdin, stdout and stderr in that order. At the first failure
// everything opened so far is closed again.
base::Result<Stdio> OpenStdio(const StdioSpec& spec);

}  // namespace orveldaemon::subprocess
