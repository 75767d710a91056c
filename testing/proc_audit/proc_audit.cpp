#include "testing/proc_audit/proc_audit.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "platform/process/process.h"

namespace proc_audit {

size_t OpenDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 0;
  size_t n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

Audit::Audit() {
  // The shared exit observer keeps its descriptor for the life of the
  // process: count it from the start.
  platform::process::StartExitObserver();
  // A thread of the process may hold a descriptor for a moment (a pipe the
  // sanitizers' runtime opens and closes, say): the fewest of a few looks is
  // the settled count.
  fds_at_start_ = OpenDescriptors();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fds_at_start_ = std::min(fds_at_start_, OpenDescriptors());
  }
}

void Audit::TrackGroup(pid_t pgid) {
  std::lock_guard<std::mutex> lock(mu_);
  groups_.push_back(pgid);
}

std::string Audit::Check() {
  std::vector<pid_t> groups;
  {
    std::lock_guard<std::mutex> lock(mu_);
    groups = groups_;
  }
  std::string out;
  auto procs = platform::process::ListProcesses();
  if (!procs) return "cannot list processes: " + procs.error().text();
  pid_t self = getpid();
  for (const auto& [pid, st] : *procs) {
    if (st.ppid == self && st.state == 'Z') out += fmt::format("unreaped child {} ({}); ", pid, st.comm);
    if (st.state == 'Z' || st.state == 'X') continue;
    for (pid_t g : groups) {
      if (st.pgrp == g) out += fmt::format("live member {} ({}) of group {}; ", pid, st.comm, g);
    }
  }
  size_t fds = OpenDescriptors();
  if (fds != fds_at_start_) out += fmt::format("{} open descriptors, {} at the start; ", fds, fds_at_start_);
  return out;
}

std::string Audit::Leftovers() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    std::string left = Check();
    if (left.empty() || std::chrono::steady_clock::now() > deadline) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace proc_audit
