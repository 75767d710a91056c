// The entry's diagnostic device commands: the task-stack dump and the sync
// pipeline profile. Each returns a small integer summary for the command's
// receipt and writes its detail into the drive core's log.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "orvel-drive/client/core/devicecommand/devicecommand.h"
#include "orvel-drive/client/core/observability/syncwork/syncwork.h"
#include "orvel-drive/client/internal/store/db.h"

namespace orveldrive::corecmd {

// Most bytes of dump text kept.
inline constexpr int64_t kProfileDumpLimit = 512 * 1024;

// Keeps the first kProfileDumpLimit bytes written and drops the rest,
// reporting every write as whole so the producer runs to its end.
class BoundedProfileWriter final : public base::Writer {
 public:
  base::Error Write(std::string_view p) override;
  const std::string& text() const { return buffer_; }
  bool truncated() const { return truncated_; }

 private:
  std::string buffer_;
  int64_t remaining_ = kProfileDumpLimit;
  bool truncated_ = false;
};

// "{" then "key":value for each key in byte order, "," between, "}".
std::string MarshalDiagnosticSummary(const devicecommand::Summary& summary);

// Writes the stack dump of every task; the default captures this process.
using TaskStackDumper = std::function<base::Error(base::Writer&)>;
base::Error DumpProcessTaskStacks(base::Writer& out);

// The task-stack dump command (a Handler; its arguments are not used).
// The summary holds the task count, the bytes kept and, when cut, the
// truncation flag; the kept text is logged as one line behind the
// command's log tag. A dump error is returned only when nothing was cut.
base::Result<devicecommand::Summary> CollectTaskStackProfile(const TaskStackDumper& dump = DumpProcessTaskStacks,
                                                             const std::function<int()>& task_count = nullptr);

// The sync pipeline profile over duration for 1..20 target volumes:
// queue counts, pool and log state, work counters and a ledger caller
// profile, before and after. The full summary is logged
// ("[device-command-sync-pipeline-profile] command_id=... duration_ms=...
// summary=..."); ten keys are returned. When ctx ends during the window
// the profile is closed and ctx's error returned.
base::Result<devicecommand::Summary> CollectSyncPipelineProfile(store::DB* db, syncwork::Registry* registry,
                                                                const base::Context& ctx,
                                                                const std::string& command_id,
                                                                const std::vector<int64_t>& targets,
                                                                base::Duration duration,
                                                                base::Clock& clock = base::SystemClock());

// The report's code of a ledger caller name (0 for any other name).
int64_t SQLiteCallerCode(std::string_view name);
// Adds the three busiest callers of a caller profile summary.
void AppendPipelineProfileSQLiteTop(devicecommand::Summary& out, const devicecommand::Summary& profile);

}  // namespace orveldrive::corecmd
