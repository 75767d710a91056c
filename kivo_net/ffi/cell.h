// Process-wide cells that are set at most once.
//
// A cell is unset, being set, or set; a set cell is never replaced and its
// value lives until the process ends. Initialisers of one cell are
// serialised: one runs, the others wait for it and then see its outcome.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "base/result.h"

namespace kivo_net::ffi {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value once set, else nullptr. Lock-free.
  T* Get() const { return set_.load(std::memory_order_acquire) ? value_ptr() : nullptr; }

  // Stores v unless set; true when this call stored it.
  bool Set(T v) {
    std::lock_guard lock(mu_);
    if (set_.load(std::memory_order_relaxed)) return false;
    new (storage_) T(std::move(v));
    set_.store(true, std::memory_order_release);
    return true;
  }

  // Runs init (returning base::Result<T>) while the cell is unset, under the
  // cell's lock; a failed init leaves the cell unset and returns its error.
  template <class F>
  base::Error TryInit(F&& init) {
    std::lock_guard lock(mu_);
    if (set_.load(std::memory_order_relaxed)) return {};
    base::Result<T> r = std::forward<F>(init)();
    if (!r.ok()) return r.error();
    new (storage_) T(std::move(*r));
    set_.store(true, std::memory_order_release);
    return {};
  }

 private:
  T* value_ptr() const { return std::launder(reinterpret_cast<T*>(const_cast<unsigned char*>(storage_))); }

  std::mutex mu_;
  std::atomic<bool> set_{false};
  // Never destroyed: the value outlives every thread that may read it.
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace kivo_net::ffi
