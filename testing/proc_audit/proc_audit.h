// Teardown checks of tests that start child processes, read from /proc.
//
//   proc_audit::Audit audit;          // at the start: counts descriptors
//   ... start children, audit.TrackGroup(pid) ...
//   EXPECT_EQ(audit.Leftovers(), "");  // at the end
//
// Leftovers waits, within a generous bound, until no tracked process group
// has a live member, no child of this process is an unreaped zombie and
// the count of open descriptors is what it was at the start; it then
// describes what is still left ("" when clean). Members of a killed group
// need a moment to die, and supervisors close their pipe ends on their own
// threads, hence the wait.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

namespace proc_audit {

class Audit {
 public:
  Audit();
  void TrackGroup(pid_t pgid);
  std::string Leftovers();

 private:
  std::string Check();
  std::mutex mu_;
  std::vector<pid_t> groups_;
  size_t fds_at_start_;
};

// The number of open descriptors of this process.
size_t OpenDescriptors();

}  // namespace proc_audit
