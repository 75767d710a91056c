// The request service's records. Internal to the MCP services.
#pragma once

#include <mutex>

#include "orvel-daemon/cmd/orvel-daemon/internal/mcp/request_service.h"

namespace orveldaemon::mcpservice {

// One mcp/call_tool from registration to finish; flags and handle under
// the service's mutex.
struct RequestService::Call {
  std::string source;
  std::string id;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  base::OneShot done;
  bool finished = false;
  bool detached = false;
  bool cancel_claimed = false;
  std::shared_ptr<PoolCall> pool_call;
};

// One launch preparation's result: one slot, so the preparing task never
// waits for a reader.
struct RequestService::PreparationQueue {
  base::OneShot ready;
  std::mutex mu;
  bool taken = false;
  Preparation value;

  void Put(Preparation p) {
    {
      std::lock_guard lock(mu);
      if (ready.IsFired()) return;
      value = std::move(p);
    }
    ready.Fire();
  }
  Preparation Take() {
    std::lock_guard lock(mu);
    return value;
  }
};

// Loads the package and prepares the launch in a task of its own; the
// queue has the outcome.
std::shared_ptr<RequestService::PreparationQueue> StartPreparation(const base::Context& ctx, const PackageLoader& load,
                                                                   const std::string& root, const std::string& data,
                                                                   const std::string& server, plugin::FSMode mode,
                                                                   const std::vector<std::string>& host_env);

namespace internal {
// The user's home directory, cleaned; empty when unknown or not absolute.
std::string CleanHomeDir(const std::optional<std::string>& given);
// The plugin's own mode; a request's "full-access" for an installed plugin
// release never exceeds it.
int DecideFilesystemMode(const FilesystemModeFunc& plugin_mode, const std::string& home, const std::string& root,
                         const std::string& requested);
}  // namespace internal

}  // namespace orveldaemon::mcpservice
