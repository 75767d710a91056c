#include "orvel-drive/client/internal/safego/safego.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "orvel-drive/client/internal/logs/logs.h"

// Outside the anonymous namespace so the stack can name it.
[[noreturn]] void SafegoTestCrashingHelper() { throw base::Panic("assignment to entry in nil map"); }

namespace orveldrive::safego {
namespace {

class Capture final : public base::Writer {
 public:
  base::Error Write(std::string_view p) override {
    std::lock_guard<std::mutex> lock(mu);
    text += p;
    cv.notify_all();
    return {};
  }
  std::string WaitFor(std::string_view needle) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return text.find(needle) != std::string::npos; });
    return text;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
};

TEST(SafegoTest, CrashedTaskIsLoggedWithStackAndProcessGoesOn) {
  auto capture = std::make_shared<Capture>();
  logs::SetOutput(capture);
  Go(base::Context::Background(), [] { SafegoTestCrashingHelper(); });
  std::string text = capture->WaitFor("stack: ");
  logs::SetOutput(nullptr);
  EXPECT_NE(text.find("level=ERROR msg=\"[catch panic] err = panic error: assignment to entry in nil map, \\nstack: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("SafegoTestCrashingHelper"), std::string::npos) << "the stack names the crashing function: " << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "one line";
}

TEST(SafegoTest, GoErrMemberCrashEndsTheGroup) {
  auto capture = std::make_shared<Capture>();
  logs::SetOutput(capture);
  base::TaskGroup group(base::Context::Background());
  GoErr(base::Context::Background(), group, [](const base::Context& ctx) -> base::Error {
    base::WakeSignal never;
    return never.Wait(ctx);
  });
  GoErr(base::Context::Background(), group,
        [](const base::Context&) -> base::Error { throw std::out_of_range("vector index 9"); });
  base::Error err = group.Wait();
  logs::SetOutput(nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(base::As<base::PanicError>(err), nullptr);
  EXPECT_EQ(err.text().rfind("panic error: vector index 9, \nstack: ", 0), 0u);
  EXPECT_NE(capture->text.find("[catch panic] err = panic error: vector index 9"), std::string::npos);
}

TEST(SafegoTest, RunRecoveredCatchesInline) {
  auto capture = std::make_shared<Capture>();
  logs::SetOutput(capture);
  bool after = false;
  RunRecovered(base::Context::Background(), [] { throw 42; });
  after = true;
  logs::SetOutput(nullptr);
  EXPECT_TRUE(after);
  EXPECT_NE(capture->text.find("panic error: exception of type int"), std::string::npos) << capture->text;
}

}  // namespace
}  // namespace orveldrive::safego
