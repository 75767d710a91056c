/*
 * Checks the error classification on single, wrapped and coded errors, then drives trackers
 * through outages and recoveries. The tracker tests feed failures and successes in a fixed order
 * and compare the returned flags, the state and the callback counts after the steps. The last test
 * does the same from several threads, where just the totals can be compared.
 */
#include "orvel-drive/client/core/connectivity/connectivity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "base/io.h"

namespace orveldrive::connectivity {
namespace {

// The errno sits below a wrapping message, so the classifier has to walk the causes to find it.
base::Error NetErr() { return base::Errorf("pull: post: {}", base::ErrnoError("dial tcp", ECONNREFUSED)); }

TEST(DefaultFailureCode, Classifies) {
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"nil", base::Error(), ""},
      {"disk full", base::Wrap(base::ErrnoError("write", ENOSPC), "apply"), "local_disk_full"},
      {"permission", base::ErrnoError("open", EACCES), "local_permission_denied"},
      {"eperm", base::ErrnoError("open", EPERM), "local_permission_denied"},
      {"refused", NetErr(), "network_unavailable"},
      {"reset", base::ErrnoError("read", ECONNRESET), "network_unavailable"},
      {"unreachable", base::ErrnoError("dial", ENETUNREACH), "network_unavailable"},
      {"coded", base::WithCode("network_unavailable", "sync: offline"), "network_unavailable"},
      {"code wins over errno", base::WithCode("x_code", "x", base::ErrnoError("w", ENOSPC)), "x_code"},
      {"plain", base::NewError("boom"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultFailureCode(c.err), c.want) << c.name;
}

TEST(Tracker, TransitionsAndRecovery) {
  Tracker t;
  EXPECT_EQ(t.State(), State::kUnknown);
  EXPECT_EQ(StateString(t.State()), "unknown");
  int calls_a = 0, calls_b = 0;
  auto unsub_a = t.SubscribeRecovery([&] { ++calls_a; });
  auto unsub_b = t.SubscribeRecovery([&] { ++calls_b; });

  // Local failures such as a full disk leave the state alone, even while it is still unknown.
  EXPECT_FALSE(t.ObserveFailure(base::ErrnoError("write", ENOSPC)));
  EXPECT_FALSE(t.ObserveFailure(base::ErrnoError("open", EACCES)));
  EXPECT_EQ(t.State(), State::kUnknown);

  EXPECT_TRUE(t.ObserveFailure(NetErr()));
  // A second failure in the same outage changes nothing, so it returns false.
  EXPECT_FALSE(t.ObserveFailure(NetErr()));
  EXPECT_TRUE(t.Offline());
  EXPECT_EQ(StateString(t.State()), "offline");

  EXPECT_TRUE(t.ObserveSuccess());
  EXPECT_EQ(calls_a, 1);
  EXPECT_EQ(calls_b, 1);
  // The tracker is already online, so no callback runs again and the count stays at 1.
  EXPECT_FALSE(t.ObserveSuccess());
  EXPECT_EQ(calls_a, 1);
  EXPECT_EQ(StateString(t.State()), "online");

  // From online a network failure turns offline again.
  unsub_a();
  // The second call must be harmless. In the next outage a stays at 1 while b goes to 2.
  unsub_a();
  EXPECT_TRUE(t.ObserveFailure(NetErr()));
  EXPECT_TRUE(t.ObserveSuccess());
  EXPECT_EQ(calls_a, 1);
  EXPECT_EQ(calls_b, 2);
  unsub_b();
}

// Recovery means leaving offline. Going from unknown to online is a state change without an outage
// before it, so it returns false.
TEST(Tracker, SuccessWhileUnknownRunsNoCallbacks) {
  Tracker t;
  int calls = 0;
  auto unsub = t.SubscribeRecovery([&] { ++calls; });
  EXPECT_FALSE(t.ObserveSuccess());
  EXPECT_EQ(t.State(), State::kOnline);
  EXPECT_EQ(calls, 0);
  unsub();
}

TEST(Tracker, CallbackMayUseTracker) {
  Tracker t;
  std::function<void()> unsub_self;
  int calls = 0;
  // The lambda captures unsub_self by reference, because the variable gets its value after the
  // lambda is built. By the time a recovery calls it, it holds the real unsubscribe function.
  unsub_self = t.SubscribeRecovery([&] {
    ++calls;
    EXPECT_EQ(t.State(), State::kOnline);
    unsub_self();
  });
  ASSERT_TRUE(t.ObserveFailure(NetErr()));
  EXPECT_TRUE(t.ObserveSuccess());
  // The second outage proves that the callback removed itself: calls would be 2 otherwise.
  ASSERT_TRUE(t.ObserveFailure(NetErr()));
  EXPECT_TRUE(t.ObserveSuccess());
  EXPECT_EQ(calls, 1);
}

TEST(Tracker, InjectedClassification) {
  Tracker t([](const base::Error& e) { return e.text() == "down" ? std::string("network_unavailable") : ""; });
  // The injected function replaces the default one. A refused connection no longer counts, since
  // its text is not "down".
  EXPECT_FALSE(t.ObserveFailure(NetErr()));
  EXPECT_TRUE(t.ObserveFailure(base::NewError("down")));
}

TEST(Tracker, MissingTracker) {
  EXPECT_EQ(GetState(nullptr), State::kUnknown);
  EXPECT_FALSE(Offline(nullptr));
  EXPECT_FALSE(ObserveFailure(nullptr, NetErr()));
  EXPECT_FALSE(ObserveSuccess(nullptr));
  SubscribeRecovery(nullptr, [] {})();
  Tracker t;
  t.SubscribeRecovery(nullptr)();  // an empty callback registers nothing
}

TEST(Tracker, ConcurrentRecoveryRunsCallbacksOncePerOutage) {
  Tracker t;
  std::atomic<int> calls{0};
  auto unsub = t.SubscribeRecovery([&] { calls++; });
  std::atomic<int> outages{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 500; ++k) {
        // At any given k, half of the threads report a failure and the other half a success, which
        // makes the state flip often.
        if ((i + k) % 2 == 0) {
          if (t.ObserveFailure(NetErr())) outages++;
        } else {
          t.ObserveSuccess();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // An outage may still be open when the threads end. Closing it here gives it its callback run,
  // so both totals can match.
  if (t.Offline()) {
    EXPECT_TRUE(t.ObserveSuccess());
  }
  EXPECT_EQ(calls.load(), outages.load());
  unsub();
}

}  // namespace
}  // namespace orveldrive::connectivity
