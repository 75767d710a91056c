// A test peer run as a child program (usually a python3 script on an
// independent library): it reads commands on its standard input and writes
// one JSON event per line on its standard output, each with "ev" naming it.
// A command is a JSON line with an "id"; the peer answers it with an "ack"
// event of that id, with "error" when the command failed.
//
// Process spawns the program, collects its events on a reader thread and
// kills and reaps it when destroyed.
//
// Thread safety: safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace script_peer {

inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(60);

class Process {
 public:
  // Spawns argv with pipes for standard input and output (standard error
  // is the test's). name starts the texts of errors ("ws peer: …").
  static base::Result<std::unique_ptr<Process>> Spawn(std::vector<std::string> argv, std::string name);
  // Resumes a stopped peer, closes its input, kills it with SIGKILL and
  // reaps it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Writes one line (a newline is added) to the peer's input.
  base::Error WriteLine(const std::string& line);
  // Sends cmd with a fresh "id" and waits for its acknowledgement.
  base::Error Command(base::json cmd);

  // The first event (in arrival order) named ev for which pred holds,
  // waiting up to limit; nothing after the limit or the peer's end.
  std::optional<base::json> WaitEvent(const std::string& ev, const std::function<bool(const base::json&)>& pred = {},
                                      std::chrono::milliseconds limit = kWaitLimit) const;
  // The events named ev once there are at least n of them; empty after the
  // limit or the peer's end.
  std::vector<base::json> WaitEvents(const std::string& ev, size_t n,
                                     std::chrono::milliseconds limit = kWaitLimit) const;
  bool WaitCount(const std::string& ev, size_t n, std::chrono::milliseconds limit = kWaitLimit) const {
    return n == 0 || !WaitEvents(ev, n, limit).empty();
  }
  std::vector<base::json> Events(const std::string& ev) const;

 private:
  Process() = default;
  void ReadEvents();
  std::vector<base::json> EventsLocked(const std::string& ev) const;

  std::string name_;
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::thread reader_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<base::json> events_;
  bool ended_ = false;
  int next_id_ = 1;
  std::mutex write_mu_;
};

}  // namespace script_peer
