// What the back ends share; not for callers.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvel-daemon/internal/deploy/supervisor/supervisor.h"

namespace orveldaemon::deploy::supervisor::internal {

struct Resolved {
  Service service;
  std::string home;
  std::shared_ptr<Runner> runner;
  std::string uid;  // canonical decimal
};

// Validates the service and resolves the options; uid 0 fails with
// root_refusal after the unsupported-host sentinel.
base::Result<Resolved> Resolve(const Service& s, const Options& o, std::string_view root_refusal);

// Called between the staging file's flush and its rename (tests).
std::function<void()>& BeforeRenameHook();

std::string CleanPath(const std::string& p);
base::Error MakeDirs(const std::string& dir, mode_t mode);
// Creates the log file (0600) and its directory when missing.
base::Error CreateLogFile(const std::string& log_file);
// The file's content; nullopt when it does not exist.
base::Result<std::optional<std::string>> ReadIfExists(const std::string& path);
base::Error RemoveIfExists(const std::string& path);
// Whether the tool ran and ended with a failing status (the context alive).
bool Answered(const base::Context& ctx, const base::Error& err);

}  // namespace orveldaemon::deploy::supervisor::internal
