// Byte streams and sinks.
//
// `Writer` takes all of its input or fails. `ByteReader` and `ByteWriter`
// are streams in the manner of Go's io.Reader and io.Writer (pipes, child
// standard streams): they report how many bytes moved, so a caller can tell
// a short write from a complete one, and the end of a stream is `ErrEOF`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// "short write"
extern const Error ErrShortWrite;
// "EOF": the stream ended cleanly.
extern const Error ErrEOF;
// "unexpected EOF": the stream ended inside a unit that needed more bytes.
extern const Error ErrUnexpectedEOF;
// "file already closed": the stream was closed by this process.
extern const Error ErrClosed;

// Bytes moved by one stream operation and why it stopped short, if it did.
struct IOResult {
  size_t n = 0;
  Error err;
};

// A source of bytes. Read waits until at least one byte is there, the
// stream ends (n 0, ErrEOF) or fails; n > 0 may come with an error.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual IOResult Read(char* p, size_t len) = 0;
};

// A sink of bytes. Write hands over all of p; n < p.size() should come with
// an error, but a faulty stream may stop short without one.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual IOResult Write(std::string_view p) = 0;
};

// Accepts bytes. Write takes the whole of p or fails with an error (a sink
// that took only part of p reports ErrShortWrite).
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view p) = 0;
};

// Serves fixed bytes, at most `chunk` per Read (to exercise callers that
// assemble fragments), then ErrEOF, or `end` when one is given.
class StringByteReader final : public ByteReader {
 public:
  explicit StringByteReader(std::string data, size_t chunk = SIZE_MAX, Error end = Error());
  IOResult Read(char* p, size_t len) override;

 private:
  std::string data_;
  size_t chunk_;
  Error end_;
  size_t pos_ = 0;
};

// Writes to a file descriptor, retrying interrupted and partial writes.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view p) override;

 private:
  int fd_;
};

// The process's standard error.
Writer& StderrWriter();

// An error from errno with context: "<context>: <strerror text>", carrying
// the errno value (see ErrnoOf).
Error ErrnoError(std::string_view context, int err);
// The errno of the first errno error in the chain, or 0.
int ErrnoOf(const Error& err);

class ErrnoErrorNode : public ErrorNode {
 public:
  ErrnoErrorNode(std::string text, int err) : ErrorNode(std::move(text), std::string(), {}), errno_(err) {}
  int err() const { return errno_; }

 private:
  int errno_;
};

}  // namespace base
