// A preload library for tests of the drive core's start-up: once the
// program has called listen(2), the next SQLite statement that its main
// thread steps waits ORVEL_TEST_STARTUP_DELAY_MS milliseconds first. The
// endpoint is then open while start-up is still going on, which lets a
// test watch drive.healthCheck answer "recovering".
//
//   LD_PRELOAD=libstartup_delay.so ORVEL_TEST_STARTUP_DELAY_MS=2000 orveldrive-core
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

std::atomic<int> state{0};  // 0 before listen, 1 armed, 2 done

bool OnMainThread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

}  // namespace

extern "C" {

int listen(int fd, int backlog) {
  using Fn = int (*)(int, int);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "listen"));
  int rc = real(fd, backlog);
  int expected = 0;
  if (rc == 0) state.compare_exchange_strong(expected, 1);
  return rc;
}

int sqlite3_step(void* stmt) {
  using Fn = int (*)(void*);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "sqlite3_step"));
  int expected = 1;
  if (OnMainThread() && state.compare_exchange_strong(expected, 2)) {
    const char* ms = std::getenv("ORVEL_TEST_STARTUP_DELAY_MS");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms ? std::atoi(ms) : 2000));
  }
  return real(stmt);
}

}  // extern "C"
