// The library's multi-thread task runtime: a pool of worker threads over one
// Boost.Asio io_context. Every fetch, websocket and report task runs there;
// the host's report, network-limit and websocket callbacks are called there.
// Timers go through the runtime's base::Clock.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include "base/clock.h"
#include "base/result.h"
#include "kivo_net/ffi/cell.h"

namespace kivo_net::ffi {

class Runtime {
 public:
  // Starts `threads` workers (0: one per CPU); failure gives the operating
  // system's text.
  static base::Result<std::unique_ptr<Runtime>> New(size_t threads = 0, base::Clock* clock = nullptr);
  ~Runtime();  // stops the workers; tasks not yet run are dropped

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts a task, detached. A task that throws is caught (it is logged as a
  // crash); it never ends the worker.
  void Spawn(std::function<void()> task);
  // Starts an asynchronous task, detached; a crash is caught and logged the
  // same way.
  void Spawn(boost::asio::awaitable<void> task);
  boost::asio::io_context& context() { return io_; }
  base::Clock& clock() { return *clock_; }
  size_t workers() const { return threads_.size(); }

  // True on a worker thread of any runtime of this library: code that must
  // not block a worker checks it.
  static bool OnWorkerThread();

 private:
  explicit Runtime(base::Clock* clock);

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  base::Clock* clock_;
  std::vector<std::thread> threads_;
};

// GLOBAL_RUNTIME: the runtime of the first initialisation that built one.
OnceCell<std::unique_ptr<Runtime>>& GlobalRuntime();

}  // namespace kivo_net::ffi
