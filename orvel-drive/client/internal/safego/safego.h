// The one way the drive core starts background tasks. A task that crashes
// (an exception escapes it) is caught and logged with its stack at error
// level as "[catch panic] err = panic error: ..., \nstack: ..."; the
// process and the other tasks go on.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/panic.h"
#include "base/task.h"

namespace orveldrive::safego {

// Starts fn as a new task and returns at once. ctx is only handed to the
// crash log; it does not cancel fn.
void Go(const base::Context& ctx, std::function<void()> fn);

// Runs fn here with the same crash catch as Go.
void RunRecovered(const base::Context& ctx, const std::function<void()>& fn);

// Adds a member to group; a crash of fn is logged and becomes the member's
// error, so the group ends as a whole.
void GoErr(const base::Context& ctx, base::TaskGroup& group, std::function<base::Error(const base::Context&)> fn);

// Logs a crash and returns its error.
base::Error LogPanic(const base::Context& ctx, const base::PanicInfo& info);

}  // namespace orveldrive::safego
