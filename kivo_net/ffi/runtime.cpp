#include "kivo_net/ffi/runtime.h"

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <system_error>

#include "base/panic.h"
#include "kivo_net/ffi/log.h"

namespace kivo_net::ffi {
namespace {
thread_local bool t_worker = false;
}

Runtime::Runtime(base::Clock* clock) : work_(io_.get_executor()), clock_(clock ? clock : &base::SystemClock()) {}

base::Result<std::unique_ptr<Runtime>> Runtime::New(size_t threads, base::Clock* clock) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<Runtime> rt(new Runtime(clock));
  try {
    for (size_t i = 0; i < threads; ++i) {
      rt->threads_.emplace_back([io = &rt->io_] {
        t_worker = true;
        pthread_setname_np(pthread_self(), "kivo-worker");
        io->run();
      });
    }
  } catch (const std::system_error& e) {
    return base::NewError(e.code().message());
  }
  return rt;
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

void Runtime::Spawn(std::function<void()> task) {
  boost::asio::post(io_, [task = std::move(task)] {
    if (auto crash = base::RunRecovering(task)) {
      Log(Level::kError, "kivo_net::runtime", "task panicked", {Field::Str("panic", crash->value)});
    }
  });
}

void Runtime::Spawn(boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(io_, std::move(task), [](std::exception_ptr crash) {
    if (!crash) return;
    std::string what = "unknown";
    try {
      std::rethrow_exception(crash);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    Log(Level::kError, "kivo_net::runtime", "task panicked", {Field::Str("panic", what)});
  });
}

bool Runtime::OnWorkerThread() { return t_worker; }

OnceCell<std::unique_ptr<Runtime>>& GlobalRuntime() {
  static auto* cell = new OnceCell<std::unique_ptr<Runtime>>;
  return *cell;
}

}  // namespace kivo_net::ffi
