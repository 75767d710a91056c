// Named failpoints: places in a multi-step disk operation where a test can
// stop the process, to check that a crash between any two steps leaves a
// state the next run can read.
//
//   ORVEL_FAILPOINT("coordinator.prepare.archived");
//
// A failpoint is compiled in only where the component's build asks for it
// (`orvel_failpoints(<target>)`, done for test builds); elsewhere the macro
// is empty. When compiled in, it calls the hook a test installed, with the
// failpoint's name, and costs one atomic load while none is installed.
//
// Thread safety: SetFailpointHook and the failpoints may run concurrently;
// the hook itself must be safe to call from any thread.
#pragma once

#include <string_view>

namespace base {

using FailpointHook = void (*)(std::string_view name);

// Installs hook (nullptr removes it) and returns the previous one.
FailpointHook SetFailpointHook(FailpointHook hook);
// Calls the installed hook with name; nothing when none is installed.
void HitFailpoint(std::string_view name);

}  // namespace base

#if defined(ORVEL_FAILPOINTS)
#define ORVEL_FAILPOINT(name) ::base::HitFailpoint(name)
#else
#define ORVEL_FAILPOINT(name) ((void)0)
#endif
