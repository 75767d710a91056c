// The start of a plugin server process inside the sandbox, shared by the
// backends that run plugin servers.
#pragma once

#include "orvel-daemon/internal/mcp/manager.h"
#include "orvel-daemon/internal/sandboxruntime/sandboxruntime.h"

namespace orveldaemon::plugin {

// A starter that runs the child the process layer describes (argv, env,
// dir and its three files) under policy, a private copy taken here.
mcp::ProcessStarter SandboxStarter(sandboxruntime::Policy policy);

}  // namespace orveldaemon::plugin
