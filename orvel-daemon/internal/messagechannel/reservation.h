// A reservation on one of the channel's limiters, given back exactly once:
// by Release, or by the destructor when nobody released it. Moving hands
// the duty on; a moved-from or empty reservation gives nothing back.
//
// Thread safety: one owner at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

namespace orveldaemon::messagechannel {

class Reservation {
 public:
  Reservation() = default;
  explicit Reservation(std::function<void()> release) : release_(std::move(release)) {}
  Reservation(Reservation&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
  Reservation& operator=(Reservation&& o) noexcept {
    if (this != &o) {
      Release();
      release_ = std::exchange(o.release_, nullptr);
    }
    return *this;
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() { Release(); }

  // Gives the reservation back the first time; later calls do nothing.
  void Release() {
    if (auto f = std::exchange(release_, nullptr)) f();
  }
  bool held() const { return static_cast<bool>(release_); }

 private:
  std::function<void()> release_;
};

// A limiter's holdings, for tests and diagnostics.
struct LimiterLoad {
  int64_t jobs = 0;
  uint64_t bytes = 0;
  friend bool operator==(const LimiterLoad&, const LimiterLoad&) = default;
};

}  // namespace orveldaemon::messagechannel
