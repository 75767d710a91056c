// Byte sinks.
#pragma once

#include <string_view>

#include "base/error.h"

namespace base {

// "short write"
extern const Error ErrShortWrite;

// Accepts bytes. Write takes the whole of p or fails with an error (a sink
// that took only part of p reports ErrShortWrite).
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view p) = 0;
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
