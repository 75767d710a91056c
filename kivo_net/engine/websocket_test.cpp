// The engine websocket binding over the engine stand-in's scripted
// connections: events to the handle, payloads to the engine, the end of the
// run and the release of the engine objects.
#include "kivo_net/engine/websocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kivo_net/engine/executor.h"
#include "platform/halvane/testhooks.h"

namespace kivo_net::engine::websocket {
namespace {

namespace asio = boost::asio;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}
std::vector<std::string> Calls() { return Lines(HalvaneTest_ws_calls()); }

// A task runtime of two threads.
struct TaskRuntime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  TaskRuntime() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~TaskRuntime() {
    work.reset();
    for (auto& t : threads) t.join();
  }
};

struct Record {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  bool released = false;
  bool engine_gone_at_release = false;
  template <class P>
  bool WaitFor(P pred) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(60), pred);
  }
  void Add(std::string e) {
    {
      std::lock_guard l(mu);
      events.push_back(std::move(e));
    }
    cv.notify_all();
  }
};

// Records every operation; stops on a state of 5 or more and on errors.
class RecordingHandle : public Handle {
 public:
  explicit RecordingHandle(std::shared_ptr<Record> r) : r_(std::move(r)) {}
  ~RecordingHandle() override {
    auto calls = Calls();
    {
      std::lock_guard l(r_->mu);
      r_->released = true;
      r_->engine_gone_at_release = !calls.empty() && calls.back() == "Destroy";
    }
    r_->cv.notify_all();
  }
  base::Result<Answer> OnStateChanged(int32_t state, std::string_view url) override {
    r_->Add("state " + std::to_string(state) + " " + std::string(url));
    return state >= 5 ? Answer::kStop : Answer::kContinue;
  }
  base::Result<Answer> OnMessage(std::string bytes) override {
    r_->Add("message '" + bytes + "'");
    if (bytes == "fail") return base::NewError("handle failed");
    return Answer::kContinue;
  }
  base::Result<Answer> OnError(int32_t state, std::string_view, std::string_view error) override {
    r_->Add("error " + std::to_string(state) + " " + std::string(error));
    return Answer::kStop;
  }
  void Feedback(std::string text) override { r_->Add("feedback " + text); }
  void TrafficChanged(uint32_t sent, uint32_t received) override {
    r_->Add("traffic " + std::to_string(sent) + " " + std::to_string(received));
  }

 private:
  std::shared_ptr<Record> r_;
};

class WsBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HalvaneTest_ws_reset();
    auto ex = NewExecutor(ThreadBuilder{"t:test"});
    ASSERT_TRUE(ex.ok());
    executor_ = *ex;
  }
  void TearDown() override {
    if (!executor_) return;
    // The engine's last runnables (a late state change) run before the
    // executor goes: it runs tasks in order.
    auto drained = std::make_shared<Record>();
    ExecutorRuntime(executor_)->Spawn([drained] { drained->Add("drained"); });
    EXPECT_TRUE(drained->WaitFor([&] { return !drained->events.empty(); }));
    DestroyExecutor(executor_);
  }
  // Runs the driver of a scripted connection; the sender stays with the test.
  Sender Start(const std::string& script) {
    HalvaneTest_ws_script(script.c_str());
    ConnectionParams params = CreateWebsocketConfig();
    params.AddUrls("ws://scripted.invalid/x");
    auto [sender, driver] = WithExecutor(executor_, params);
    driver->SetMode(2);
    params.Destroy();
    asio::co_spawn(rt_.io, Driver::Run(std::move(driver), std::make_unique<RecordingHandle>(rec_)), asio::detached);
    return std::move(sender);
  }
  bool WaitReleased() {
    return rec_->WaitFor([&] { return rec_->released; });
  }
  std::shared_ptr<Record> rec_ = std::make_shared<Record>();
  TaskRuntime rt_;
  Cronet_ExecutorPtr executor_ = nullptr;
};

TEST_F(WsBindingTest, EventsReachTheHandleInOrderAndStopEndsTheRun) {
  Sender sender = Start("state 1\nfeedback hello\nmessage\nmessage ab\ntraffic 3 4\nstate 4\nstate 5\nstate 4");
  ASSERT_TRUE(WaitReleased());
  EXPECT_EQ(rec_->events,
            (std::vector<std::string>{"state 1 ws://scripted.invalid/x", "feedback hello", "message ''", "message 'ab'",
                                      "traffic 3 4", "state 4 ws://scripted.invalid/x",
                                      "state 5 ws://scripted.invalid/x"}));
  EXPECT_TRUE(rec_->engine_gone_at_release);
  // The queue has ended: a payload comes back.
  EXPECT_EQ(sender.BlockingSendBytes("late"), std::optional<std::string>("late"));
}

TEST_F(WsBindingTest, AnErrorAnswerEndsTheRunLikeStop) {
  Sender sender = Start("state 4\nmessage fail\nmessage after");
  ASSERT_TRUE(WaitReleased());
  EXPECT_EQ(rec_->events.back(), "message 'fail'");
}

TEST_F(WsBindingTest, ReleaseOrderOfTheEngineObjects) {
  {
    Sender sender = Start("state 4");
    ASSERT_TRUE(rec_->WaitFor([&] { return !rec_->events.empty(); }));
  }  // the last sender goes: the run ends
  ASSERT_TRUE(WaitReleased());
  auto calls = Calls();
  EXPECT_THAT(std::vector<std::string>(calls.begin(), calls.begin() + 8),
              ::testing::ElementsAre("Params_Create", "sharedConnection_set=false", "urls_add=ws://scripted.invalid/x",
                                     "Create", "ConfigConnection", "AddDelegate", "SetupMode=2", "Params_Destroy"));
  auto stop = std::find(calls.begin(), calls.end(), "StopConnection");
  ASSERT_NE(stop, calls.end());
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "StartConnection"), 1);
  // A callback may still read its context until the delegate's removal
  // returns; nothing else comes between.
  std::vector<std::string> after;
  for (auto it = stop + 1; it != calls.end(); ++it) {
    if (*it == "Delegate_GetClientContext" && std::find(stop, it, "RemoveDelegate") == it) continue;
    after.push_back(*it);
  }
  EXPECT_EQ(after, (std::vector<std::string>{"RemoveDelegate", "Delegate_GetClientContext", "Delegate_Destroy",
                                             "Destroy"}));
  EXPECT_EQ(HalvaneTest_ws_live_objects(), 0);
}

TEST_F(WsBindingTest, PayloadsQueuedBeforeTheLastSenderGoesAreAllSent) {
  std::vector<std::string> want;
  {
    Sender sender = Start("state 4");
    Sender copy = sender;
    for (int i = 0; i < 12; ++i) {
      std::string p = "p" + std::to_string(i);
      ASSERT_FALSE((i % 2 ? copy : sender).BlockingSendBytes(p));
      want.push_back("AsyncSendBinary=" + [&] {
        std::string hex;
        for (unsigned char c : p) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
        return hex;
      }());
    }
  }
  ASSERT_TRUE(WaitReleased());
  std::vector<std::string> sent;
  bool stopped = false;
  for (auto& c : Calls()) {
    if (c == "StopConnection") stopped = true;
    if (c.rfind("AsyncSendBinary=", 0) == 0) {
      EXPECT_FALSE(stopped) << "sent after the stop";
      sent.push_back(c);
    }
  }
  EXPECT_EQ(sent, want);
}

TEST_F(WsBindingTest, AFourthSendWaitsUntilTheDriverTakesOne) {
  HalvaneTest_ws_script("state 4");
  ConnectionParams params = CreateWebsocketConfig();
  params.AddUrls("ws://scripted.invalid/x");
  auto [sender, driver] = WithExecutor(executor_, params);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(sender.BlockingSendBytes(std::to_string(i)));
  std::atomic<bool> fourth_returned{false};
  std::thread t([&, s = sender]() mutable {
    EXPECT_FALSE(s.BlockingSendBytes("3"));
    fourth_returned = true;
  });
  // Nothing takes payloads before the run starts.
  EXPECT_FALSE(fourth_returned.load());
  asio::co_spawn(rt_.io, Driver::Run(std::move(driver), std::make_unique<RecordingHandle>(rec_)), asio::detached);
  t.join();
  EXPECT_TRUE(fourth_returned.load());
  { Sender gone = std::move(sender); }
  ASSERT_TRUE(WaitReleased());
  auto calls = Calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.rfind("AsyncSendBinary=", 0) == 0; }), 4);
}

// The send that does not wait queues while there is room; a full queue or
// one whose receiver is gone leaves the payload with the caller, and a
// blocked sender still gets the room a receive frees.
TEST(ChanTest, TrySendQueuesWithRoomAndOtherwiseKeepsThePayload) {
  using Status = Chan<std::string>::Sender::TryStatus;
  auto [tx, rx] = Chan<std::string>::Make(2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_EQ(tx.TrySend(a), Status::kQueued);
  EXPECT_EQ(tx.TrySend(b), Status::kQueued);
  EXPECT_EQ(tx.TrySend(c), Status::kFull);
  EXPECT_EQ(c, "c");
  std::atomic<bool> queued{false};
  std::thread blocked([&, s = tx]() mutable {
    EXPECT_FALSE(s.BlockingSend("d"));
    queued = true;
  });
  std::optional<std::string> got;
  ASSERT_EQ(rx.TryRecv(got), Chan<std::string>::Status::kItem);
  EXPECT_EQ(*got, "a");
  blocked.join();
  EXPECT_TRUE(queued.load());
  rx.Close();
  EXPECT_EQ(tx.TrySend(c), Status::kEnded);
  EXPECT_EQ(c, "c");
}

TEST_F(WsBindingTest, DriverReleasedBeforeItsRunGetsNoStop) {
  {
    ConnectionParams params = CreateWebsocketConfig();
    params.AddUrls("ws://scripted.invalid/x");
    auto [sender, driver] = WithExecutor(executor_, params);
  }
  auto calls = Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "StopConnection"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "StartConnection"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Destroy"), 1);
  EXPECT_EQ(HalvaneTest_ws_live_objects(), 0);
}

// One task on a single-thread context, stepped with poll: notifications made
// before a wait count (several as one), a wait with none suspends until the
// next, from any thread.
TEST(AsyncNotifyTest, NotificationsBeforeAWaitCountOnceAndALaterOneResumes) {
  asio::io_context io;
  auto notify = std::make_shared<AsyncNotify>(io.get_executor());
  std::atomic<int> passed{0};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          co_await notify->Wait();
          ++passed;
        }
      },
      asio::detached);
  notify->Notify();
  notify->Notify();
  io.poll();
  EXPECT_EQ(passed.load(), 1);  // the second wait found no notification
  io.poll();
  EXPECT_EQ(passed.load(), 1);
  std::thread other([&] { notify->Notify(); });
  other.join();
  io.restart();
  io.poll();
  EXPECT_EQ(passed.load(), 2);
  notify->Notify();
  io.restart();
  io.poll();
  EXPECT_EQ(passed.load(), 3);
  EXPECT_TRUE(io.stopped());  // the task has ended
}

using WsBindingDeathTest = WsBindingTest;

TEST_F(WsBindingDeathTest, ANullTextFromTheEngineAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* step;
    const char* line;
  } cases[] = {{"null_url", "Assert failed: !url\\.is_null\\(\\)"},
               {"null_error", "Assert failed: !error\\.is_null\\(\\)"},
               {"null_log", "Assert failed: !log\\.is_null\\(\\)"}};
  for (const auto& c : cases) {
    EXPECT_DEATH(
        {
          Sender s = Start(c.step);
          rec_->WaitFor([] { return false; });
        },
        c.line)
        << c.step;
  }
}

}  // namespace
}  // namespace kivo_net::engine::websocket
