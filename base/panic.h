// Crashes of tasks ("panics").
//
// A task crashes when an exception escapes it. `RunRecovering` runs a
// function and turns such an escape into a `PanicInfo`: the thrown value's
// text and a call stack. Code that must crash on purpose throws `Panic`,
// which records the stack where it was thrown; for other exceptions the stack
// is the one where the crash was caught.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/error.h"

namespace base {

struct PanicInfo {
  std::string value;  // what was thrown, as text
  std::string stack;  // one frame per line
};

// An exception that carries the stack of its throw site.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& what);
  const std::string& stack() const { return stack_; }

 private:
  std::string stack_;
};

// The current thread's call stack, one frame per line, skipping the
// innermost `skip` frames.
std::string CurrentStack(int skip = 0);
// Return addresses as CurrentStack writes them, one frame per line.
std::string FormatStack(void* const* frames, int n);

// Describes the exception being handled; call only inside a catch block.
PanicInfo CurrentPanic();

// Runs fn; returns the crash if an exception escaped it.
std::optional<PanicInfo> RunRecovering(const std::function<void()>& fn);

// The error made from a crash, text "panic error: <value>, \nstack: <stack>".
class PanicError : public ErrorNode {
 public:
  explicit PanicError(PanicInfo info);
  const PanicInfo& info() const { return info_; }

 private:
  PanicInfo info_;
};
Error MakePanicError(PanicInfo info);

}  // namespace base
