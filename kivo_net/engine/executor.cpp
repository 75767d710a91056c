#include "kivo_net/engine/executor.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "kivo_net/engine/error.h"

namespace kivo_net::engine {
namespace {

class SingleThreadRuntime : public Runtime {
 public:
  void Spawn(std::function<void()> task) override {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }
  bool OnRuntimeThread() const override { return std::this_thread::get_id() == thread_id_; }

  // Drives tasks until Stop; then drops what is left.
  void Drive() {
    thread_id_ = std::this_thread::get_id();
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopped_ || !tasks_.empty(); });
        if (stopped_) break;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      try {
        task();
      } catch (...) {
        base::Error err = NewPanicError(std::current_exception());
        Abort("Panic abort", err.text(), __FILE__, __LINE__);
      }
    }
    std::deque<std::function<void()>> rest;
    {
      std::lock_guard lock(mu_);
      rest.swap(tasks_);
    }
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopped_ = false;
  std::thread::id thread_id_;
};

// Completes the stop signal when released.
struct StopSender {
  std::shared_ptr<SingleThreadRuntime> runtime;
  ~StopSender() { runtime->Stop(); }
};

}  // namespace

base::Result<Cronet_ExecutorPtr> NewExecutor(const ThreadBuilder& builder) {
  auto runtime = std::make_shared<SingleThreadRuntime>();
  std::thread thread;
  try {
    thread = std::thread([runtime, name = builder.name] {
      if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      runtime->Drive();
    });
  } catch (const std::system_error& e) {
    return base::NewError(e.what());
  }
  thread.detach();
  // Built in place: a temporary StopSender would give the stop signal.
  std::shared_ptr<StopSender> stop(new StopSender{runtime});
  auto* ctx = new ExecutorContext{runtime, std::move(stop)};
  Cronet_ExecutorPtr executor = Cronet_Executor_CreateWith(&ExecuteFn);
  Cronet_Executor_SetClientContext(executor, ctx);
  return executor;
}

void DestroyExecutor(Cronet_ExecutorPtr executor) {
  delete static_cast<ExecutorContext*>(Cronet_Executor_GetClientContext(executor));
  Cronet_Executor_Destroy(executor);
}

RuntimeHandle ExecutorRuntime(Cronet_ExecutorPtr executor) {
  auto* ctx = static_cast<ExecutorContext*>(Cronet_Executor_GetClientContext(executor));
  return ctx ? ctx->runtime : nullptr;
}

void ExecuteFn(Cronet_ExecutorPtr executor, Cronet_RunnablePtr runnable) {
  KIVO_ENGINE_ASSERT_NOT_NULL(executor, "!self_.is_null()");
  KIVO_ENGINE_ASSERT_NOT_NULL(runnable, "!runnable.is_null()");
  auto* ctx = static_cast<ExecutorContext*>(Cronet_Executor_GetClientContext(executor));
  KIVO_ENGINE_ASSERT_NOT_NULL(ctx, "!ctx.is_null()");
  ctx->runtime->Spawn([runnable] {
    Cronet_Runnable_Run(runnable);
    Cronet_Runnable_Destroy(runnable);
  });
}

void Abort(std::string_view message, std::string_view detail, const char* file, int line) {
  std::string out = std::string(message) + " at " + file + ":" + std::to_string(line) + " - " + std::string(detail) +
                    "\n";
  ssize_t ignored = ::write(2, out.data(), out.size());
  (void)ignored;
  std::abort();
}

}  // namespace kivo_net::engine
