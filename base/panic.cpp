/*
 * Turns the exception being handled into text plus a call stack, and that pair into an error.
 * RunRecovering catches what escapes a function and CurrentPanic rethrows it to sort it by type.
 * Stacks are captured as raw addresses and only then rendered, one demangled frame per line.
 */
#include "base/panic.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace base {

namespace {

// The demangler returns a malloc'ed buffer, hence std::free as deleter. A name it rejects comes
// back unchanged.
std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// "binary(mangled+0x12) [0x...]" -> "binary(demangled+0x12) [0x...]"
std::string PrettyFrame(const char* frame) {
  std::string s(frame);
  auto open = s.find('(');
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  // "app(+0x12) [0x1]" has plus == open + 1, so there is no name to demangle and the frame stays
  // as it is.
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  return s.substr(0, open + 1) + Demangle(mangled.c_str()) + s.substr(plus);
}

}  // namespace

std::string CurrentStack(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  // The 1 stands for this function's own frame. With n = 3 and skip = 5, min gives 3 and the
  // result is empty.
  const int from = std::min(n, 1 + skip);
  return FormatStack(frames + from, n - from);
}

std::string FormatStack(void* const* frames, int n) {
  if (n <= 0) return {};
  // One malloc'ed block holds the array and its strings, so a single free releases both. On
  // failure it is null and each frame prints as "?".
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols ? PrettyFrame(symbols.get()[i]) : std::string("?");
    out += '\n';
  }
  return out;
}

Panic::Panic(const std::string& what) : std::runtime_error(what), stack_(CurrentStack(1)) {}

PanicInfo CurrentPanic() {
  PanicInfo info;
  try {
    // Needs an exception in flight; without one, a bare throw calls std::terminate.
    throw;
  } catch (const Panic& p) {
    // Panic is also a std::exception, so its clause must come first or the throw site's stack
    // would be lost.
    info.value = p.what();
    info.stack = p.stack();
    return info;
  } catch (const std::exception& e) {
    info.value = e.what();
  } catch (const std::string& s) {
    info.value = s;
  } catch (const char* s) {
    info.value = s ? s : "(null)";
  } catch (...) {
    // For example, throw 42 gives "exception of type int".
    const std::type_info* t = abi::__cxa_current_exception_type();
    info.value = t ? "exception of type " + Demangle(t->name()) : std::string("unknown exception");
  }
  info.stack = CurrentStack(1);
  return info;
}

std::optional<PanicInfo> RunRecovering(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    return CurrentPanic();
  }
  return std::nullopt;
}

// The base is initialized before info_, so the text is built before info is moved from.
PanicError::PanicError(PanicInfo info)
    : ErrorNode("panic error: " + info.value + ", \nstack: " + info.stack, std::string(), {}),
      info_(std::move(info)) {}

Error MakePanicError(PanicInfo info) { return MakeError<PanicError>(std::move(info)); }

}  // namespace base
