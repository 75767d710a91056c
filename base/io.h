// Byte streams and sinks.
//
// `Writer` takes all of its input or fails. `ByteReader` and `ByteWriter`
// are streams in the manner of Go's io.Reader and io.Writer (pipes, child
// standard streams): they report how many bytes moved, so a caller can tell
// a short write from a complete one, and the end of a stream is `ErrEOF`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <memory>
#include <mutex>
#include <vector>

#include "base/result.h"

#include "base/clock.h"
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
// "write would block": TryWrite wrote nothing because it would have had to wait.
extern const Error ErrWouldBlock;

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
  // Writes all of p at once when that needs no waiting, and otherwise
  // nothing (n 0, ErrWouldBlock); never a part of p. Any other error is a
  // failed write, as from Write. By default a stream can never write so.
  virtual IOResult TryWrite(std::string_view) { return {0, ErrWouldBlock}; }
};

// Accepts bytes. Write takes the whole of p or fails with an error (a sink
// that took only part of p reports ErrShortWrite).
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view p) = 0;
};

// Keeps everything written to it, for any number of writing threads; read
// back whole, or counted and filtered by a text (log output in tests).
class MemoryWriter final : public Writer {
 public:
  Error Write(std::string_view p) override;
  std::string Text() const;
  // Non-overlapping occurrences of needle.
  size_t Count(std::string_view needle) const;
  // The lines holding needle, without their line ends.
  std::vector<std::string> Lines(std::string_view needle) const;
  // Waits until needle occurs at least n times; false after timeout.
  bool WaitFor(std::string_view needle, size_t n = 1,
               Duration timeout = std::chrono::seconds(60)) const;

 private:
  size_t CountLocked(std::string_view needle) const;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string text_;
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

// Where a Seek counts from.
enum class Whence { kStart, kCurrent, kEnd };

// "seek not supported", "reset not supported": the body has no such step.
extern const Error ErrSeekNotSupported;
extern const Error ErrResetNotSupported;

// A request or response body: a stream that can be closed and that may be
// able to seek back or to start over, and that may know how many bytes are
// left. One body is used by one task at a time.
class Body : public ByteReader {
 public:
  virtual Error Close() { return {}; }
  virtual bool CanSeek() const { return false; }
  // The new offset from the start; ErrSeekNotSupported by default.
  virtual Result<int64_t> Seek(int64_t offset, Whence whence);
  virtual bool CanReset() const { return false; }
  // Back to the state it was made in; ErrResetNotSupported by default.
  virtual Error Reset();
  // Bytes still to be read when known without reading, else -1.
  virtual int64_t Remaining() const { return -1; }
  // Reads an open file of the caller's: a request that sends it leaves it
  // open (and seeks it back for a retry); the caller closes it.
  virtual bool IsFileHandle() const { return false; }
};

// Reads a byte range it does not own (the caller keeps it alive), or the
// bytes it owns (`MemoryBody`). Seekable and resettable (to offset 0).
class StringBody : public Body {
 public:
  explicit StringBody(std::string_view data) : data_(data) {}
  IOResult Read(char* p, size_t len) override;
  bool CanSeek() const override { return true; }
  Result<int64_t> Seek(int64_t offset, Whence whence) override;
  bool CanReset() const override { return true; }
  Error Reset() override;
  int64_t Remaining() const override;

 protected:
  void Rebind(std::string_view data) { data_ = data; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

class MemoryBody final : public StringBody {
 public:
  explicit MemoryBody(std::string data) : StringBody(std::string_view()), owned_(std::move(data)) { Rebind(owned_); }
  MemoryBody(const MemoryBody&) = delete;
  MemoryBody& operator=(const MemoryBody&) = delete;

 private:
  std::string owned_;
};

// Reads a file descriptor from its current offset; closes it on Close when
// it owns it. Remaining() is the size minus the offset, -1 when either
// cannot be read or the offset lies outside the file.
class FileBody final : public Body {
 public:
  FileBody(int fd, bool owns) : fd_(fd), owns_(owns) {}
  ~FileBody() override;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  IOResult Read(char* p, size_t len) override;
  Error Close() override;
  bool CanSeek() const override { return true; }
  Result<int64_t> Seek(int64_t offset, Whence whence) override;
  int64_t Remaining() const override;
  bool IsFileHandle() const override { return true; }

 private:
  int fd_;
  bool owns_;
};

// At most n bytes of an inner body (not owned), then ErrEOF. Remaining()
// is the bytes still allowed.
class LimitedBody final : public Body {
 public:
  LimitedBody(Body& inner, int64_t n) : inner_(inner), left_(n) {}
  IOResult Read(char* p, size_t len) override;
  Error Close() override { return inner_.Close(); }
  int64_t Remaining() const override { return left_ > 0 ? left_ : 0; }

 private:
  Body& inner_;
  int64_t left_;
};

// Reads r to its end, or at most max bytes (then stops without an error).
// The bytes read so far come with a failure.
struct ReadAllResult {
  std::string data;
  Error err;
};
ReadAllResult ReadUpTo(ByteReader& r, size_t max);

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
