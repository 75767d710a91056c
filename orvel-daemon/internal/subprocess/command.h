// Commands that a caller starts and reaps itself, and the process group
// each of them leads.
//
// `Command` is the small command runner of the daemon: program, arguments,
// environment, working directory, the three standard files and an optional
// cancellation context whose end runs the command's cancel hook (by
// default a kill of the process). `Configure` makes a command the root of
// its own process group and turns its cancel hook into a kill of the whole
// group; `KillConfigured` sends that kill; a `Tree` keeps the group
// killable until it is closed.
//
// A Command is started and waited for by its owner; Kill, pid() and the
// functions here may be called from any thread meanwhile.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "orvel-daemon/internal/subprocess/stdio.h"

namespace orveldaemon::subprocess {

// "os: process already finished": a kill after the process was reaped.
extern const base::Error ErrProcessDone;

// Process attributes of a command, applied in the child before exec.
struct ProcAttr {
  bool setsid = false;   // a new session (and so a new group)
  bool setpgid = false;  // a new group, whose id is pgid or the child's pid
  pid_t pgid = 0;
};

class Command {
 public:
  explicit Command(std::vector<std::string> argv);
  // Bound to ctx: if ctx ends after Start and before Wait has reaped the
  // process, `cancel` runs (on the cancelling thread; keep it short).
  Command(const base::Context& ctx, std::vector<std::string> argv);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::vector<std::string> argv;
  // The whole environment of the child; nullopt: the daemon's own.
  std::optional<std::vector<std::string>> env;
  std::string dir;  // empty: the daemon's own
  // Become the child's 0, 1 and 2; an absent one is "/dev/null".
  std::array<FileRef, 3> files;
  std::optional<ProcAttr> attr;
  // Empty unless the command is bound to a context.
  std::function<base::Error()> cancel;

  base::Error Start();
  // Waits for the exit and reaps: the wait status (waitpid(2) form).
  base::Result<int> Wait();
  // SIGKILL to the process; ErrProcessDone once it has been reaped.
  base::Error Kill();

  bool started() const;
  pid_t pid() const;  // 0 before Start
  // The exit watch of the started process; null before Start.
  std::shared_ptr<platform::process::ExitWatch> exit_watch() const;

 private:
  std::optional<base::Context> ctx_;
  mutable std::mutex mu_;
  pid_t pid_ = 0;
  bool reaped_ = false;
  std::shared_ptr<platform::process::ExitWatch> watch_;
  std::unique_ptr<base::CancelHook> cancel_hook_;
  // Stops the cancel hook, waiting for a run in progress.
  void StopCancelHook();
};

// Makes cmd (not yet started) the root of its own process group and its
// cancel hook a kill of that group. A null cmd is left alone.
void Configure(Command* cmd);

// SIGKILL to the group of a started, configured command and to the
// command itself; an error only when both fail.
base::Error KillConfigured(Command* cmd);

// A started command whose group can be killed until the tree is closed.
class Tree {
 public:
  explicit Tree(Command* cmd) : cmd_(cmd) {}
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // SIGKILL to the group and to the command; fails when the group signal
  // fails. "subprocess: process tree is closed" after Close.
  base::Error Kill(const base::Context& ctx);
  base::Error Close();

 private:
  std::mutex mu_;
  bool closed_ = false;
  Command* cmd_;
};

// NewTree wraps a started command; a null tree is also accepted by the
// free functions below, which answer as for an absent tree.
std::unique_ptr<Tree> NewTree(Command* cmd);
base::Error KillTree(Tree* tree, const base::Context& ctx);
base::Error CloseTree(Tree* tree);

}  // namespace orveldaemon::subprocess
