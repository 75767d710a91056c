// The engine executor: one dedicated thread driving a single-thread task
// runtime. Every engine runnable runs there and is then destroyed, so all
// engine callbacks of the process run one at a time on that thread; the
// binding's own follow-up tasks (waiting for room in a body queue, upload
// reads) run there too, interleaved with the callbacks.
//
// `Abort` is the fatal stop for states the engine's contract excludes: one
// line on standard error and the process ends at once, without unwinding.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/halvane/halvane.h"

namespace kivo_net::engine {

// A single-thread task runtime. Spawn may be called from any thread; tasks
// run in the order spawned, one at a time, on the runtime's thread. A task
// that throws ends the process (nothing may unwind into the engine).
class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual void Spawn(std::function<void()> task) = 0;
  // True on the runtime's own thread.
  virtual bool OnRuntimeThread() const = 0;
};
using RuntimeHandle = std::shared_ptr<Runtime>;

struct ThreadBuilder {
  std::string name;  // at most 15 bytes are kept by the system
};

// The client context of the engine executor object.
struct ExecutorContext {
  RuntimeHandle runtime;
  std::shared_ptr<void> stop;  // the stop signal's sending end; released on destroy
};

// Starts the executor thread and creates the engine executor object with its
// ExecutorContext. Fails with the operating system's text.
base::Result<Cronet_ExecutorPtr> NewExecutor(const ThreadBuilder& builder);
// Stops the thread and destroys the executor (the library does this only
// when it replaces a client, never in normal operation).
void DestroyExecutor(Cronet_ExecutorPtr executor);
// The runtime of an executor made by NewExecutor.
RuntimeHandle ExecutorRuntime(Cronet_ExecutorPtr executor);

// The engine's executor function: runs `runnable` on the executor thread,
// then destroys it.
void ExecuteFn(Cronet_ExecutorPtr executor, Cronet_RunnablePtr runnable);

[[noreturn]] void Abort(std::string_view message, std::string_view detail, const char* file, int line);

}  // namespace kivo_net::engine

// Ends the process when `ptr` is null: "Assert failed: <text>".
#define KIVO_ENGINE_ASSERT_NOT_NULL(ptr, text)                                                 \
  do {                                                                                         \
    if ((ptr) == nullptr) ::kivo_net::engine::Abort("Assert failed: " text, "", __FILE__, __LINE__); \
  } while (0)
