// Test helper: runs the current test's body in a fresh process, for tests
// of process-wide state that a test cannot reset.
//
//   TEST(Init, FirstCallWins) {
//     if (!InFreshProcess()) return;   // the parent waits for the child
//     ...                              // runs only in the child
//   }
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace kivo_net::ffi::testing {

// In the child: ends the process with the test's verdict as soon as the test
// (and its objects) are done. The engine's thread lives as long as the
// process, so the exit-time cleanup of OpenSSL, which frees the locks that
// thread may still be taking, is not run.
class EndAfterTheTest : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& info) override {
    std::fflush(nullptr);
    ::_exit(info.result()->Passed() ? 0 : 1);
  }
};

inline bool InFreshProcess() {
  if (std::getenv("KIVO_FRESH_PROCESS") != nullptr) {
    static const bool listening = [] {
      ::testing::UnitTest::GetInstance()->listeners().Append(new EndAfterTheTest);
      return true;
    }();
    (void)listening;
    return true;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  std::string marker = "KIVO_FRESH_PROCESS=1";
  envp.push_back(marker.data());
  envp.push_back(nullptr);
  std::string arg0 = "fresh";
  char* argv[] = {arg0.data(), filter.data(), nullptr};
  pid_t child = ::fork();
  if (child == 0) {
    ::execve("/proc/self/exe", argv, envp.data());
    ::_exit(127);
  }
  EXPECT_GT(child, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test failed in its own process (status " << status << ")";
  return false;
}

}  // namespace kivo_net::ffi::testing
