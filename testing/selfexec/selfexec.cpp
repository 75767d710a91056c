/*
 * Runs the gtest test that is executing now a second time as a separate process, and lets the test
 * body tell which side it is on. The spawning side puts a marker and the caller's variables into
 * the child's environment; the reading side hands a variable out only when the marker is there
 * too.
 */
#include "testing/selfexec/selfexec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/process/process.h"

extern char** environ;

namespace selfexec {

namespace {
constexpr const char* kChildMarker = "ORVEL_SELFEXEC_CHILD";
}

base::Result<pid_t> SpawnCurrentTest(const std::vector<std::pair<std::string, std::string>>& env) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return base::NewError("selfexec: no test is running");
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return base::Errorf("selfexec: read /proc/self/exe: {}", ec.message());
  platform::process::SpawnRequest req;
  // The filter narrows the child to this one test: Crash in suite Db gives
  // --gtest_filter=Db.Crash.
  req.argv = {self, std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
  vars.push_back(std::string(kChildMarker) + "=1");
  for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
  req.env = std::move(vars);
  return platform::process::Spawn(req);
}

std::optional<std::string> ChildValue(const char* name) {
  // Without this check, a parent whose own environment happens to hold the variable would take the
  // child's branch. A variable set to the empty string still counts as a value.
  if (std::getenv(kChildMarker) == nullptr) return std::nullopt;
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace selfexec
