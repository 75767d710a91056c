// Runs the current test again in a fresh process, for crash tests that kill
// the child: unlike fork, the child starts with no copied lock state.
//
//   if (auto db = selfexec::ChildValue("CRASH_DB")) {   // in the child
//     RunUntilKilled(*db);
//     _exit(3);
//   }
//   auto pid = selfexec::SpawnCurrentTest({{"CRASH_DB", path}});
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace selfexec {

// Starts this test binary running only the current test, with env added to
// this process's environment; the child's pid (the caller reaps it).
base::Result<pid_t> SpawnCurrentTest(const std::vector<std::pair<std::string, std::string>>& env);

// The value of name in a child started by SpawnCurrentTest; nullopt in the
// parent.
std::optional<std::string> ChildValue(const char* name);

}  // namespace selfexec
