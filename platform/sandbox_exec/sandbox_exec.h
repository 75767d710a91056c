// Our sandbox-exec: takes the command line the daemon builds for a
// sandboxed command (a profile of the base policy followed by path rules
// whose paths travel as -D parameters) and confines the command with
// bubblewrap.
//
// The parser accepts exactly the forms the daemon writes, nothing else:
// the base policy byte for byte, then per -D parameter, in order, the rule
// group of its family. The mount plan turns the rules into bwrap mounts on
// a read-only view of the whole disk: writable roots bound read-write,
// read-only carve-outs and `.git` entries bound read-only, denied trees
// hidden under an empty read-only tmpfs (/dev/null over a file), their
// exceptions bound again inside, shallow mounts before deep ones.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform::sandbox_exec {

// Exit status when the command cannot be confined; it never runs then.
inline constexpr int kExitUnconfined = 71;

// The bubblewrap program that confines the command.
inline constexpr const char* kBwrapPath = "/usr/bin/bwrap";

enum class MountKind { kBind, kReadOnly, kHide, kReadOnlyException, kWritableException };

struct Rule {
  MountKind kind;
  std::string path;
  size_t order;  // profile position; later denials override earlier grants
};

struct Invocation {
  std::vector<Rule> rules;
  std::vector<std::string> target;  // target[0] is absolute
};

// Parses argv (argv[0] is the program itself).
base::Result<Invocation> Parse(const std::vector<std::string>& argv);

// The bwrap arguments (without the program) confining inv.target in cwd.
// Paths are resolved on the live file system; missing ones are left out.
std::vector<std::string> BwrapArgs(const Invocation& inv, const std::string& cwd);

// The bwrap command line (the program first) that sandbox-exec started with
// argv in the directory cwd (a real path) would run, for a caller that
// starts it in place of sandbox-exec: one program fewer to load for every
// command. It checks what sandbox-exec checks before it runs bwrap (the
// profile, bwrap itself, and that this process may make the PID namespace,
// and the user namespace unless root, through a vforked child that makes
// them and exits at once). nullopt where sandbox-exec would refuse: the
// caller then runs sandbox-exec, which says why.
std::optional<std::vector<std::string>> BwrapCommand(const std::vector<std::string>& argv, const std::string& cwd);

}  // namespace platform::sandbox_exec
