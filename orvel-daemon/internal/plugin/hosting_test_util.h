// Helpers of the hosting tests.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "base/context.h"

namespace orveldaemon::plugin::testutil {

inline const base::Context kBg = base::Context::Background();

// Polls cond until it holds, for at most a minute (no fixed sleeps).
inline bool Eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace orveldaemon::plugin::testutil
