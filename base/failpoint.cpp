/*
 * Holds one atomic hook pointer; HitFailpoint loads it once, so a concurrent removal cannot null
 * it between test and call.
 */
#include "base/failpoint.h"

#include <atomic>

namespace base {
namespace {
std::atomic<FailpointHook> g_hook{nullptr};
}  // namespace

FailpointHook SetFailpointHook(FailpointHook hook) { return g_hook.exchange(hook); }

void HitFailpoint(std::string_view name) {
  if (FailpointHook hook = g_hook.load(std::memory_order_acquire)) hook(name);
}

}  // namespace base
