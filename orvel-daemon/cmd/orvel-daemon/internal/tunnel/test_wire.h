// The tests' way into "tunnel/open": requests through the real dispatcher,
// their answers collected in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/dispatch/dispatch.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/jsonrpc/jsonrpc.h"

namespace orveldaemon::tunneltest {

// Sends "tunnel/open" requests through a dispatcher (no params when null)
// and returns the answer of each.
struct Wire : dispatch::Sender {
  base::Error Send(const base::Context&, const dispatch::Message& msg) override {
    std::lock_guard lock(mu);
    out.push_back(base::json::parse(jsonrpc::Encode(msg)));
    cv.notify_all();
    return {};
  }
  base::json Call(dispatch::Dispatcher& d, const std::string& source, const base::json& params) {
    base::json m{{"jsonrpc", "2.0"}, {"id", "req-7"}, {"method", "tunnel/open"}};
    if (!params.is_null()) m["params"] = params;
    auto decoded = jsonrpc::DecodeMessage(m.dump());
    EXPECT_TRUE(decoded.ok());
    size_t before;
    {
      std::lock_guard lock(mu);
      before = out.size();
    }
    d.EnqueueFrameFromSource(base::Context::Background(), source, &*decoded);
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return out.size() > before; }));
    return out.size() > before ? out[before] : base::json();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<base::json> out;
};

}  // namespace orveldaemon::tunneltest
