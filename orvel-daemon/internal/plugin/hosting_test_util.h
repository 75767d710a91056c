// Helpers of the hosting tests.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "orvel-daemon/internal/plugin/plugin.h"
#include "orvel-daemon/internal/sandboxruntime/test_util.h"

namespace orveldaemon::plugin::testutil {

inline const base::Context kBg = base::Context::Background();

// Polls cond until it holds, for at most a minute (no fixed sleeps).
inline bool Eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A plugin package under tree/<pkg> whose two servers "srv" and "other"
// both run bin/srv, a script that runs command with args (from dir when
// given), prepared for one of them.
struct ScriptLaunch {
  std::string command;
  std::vector<std::string> args;
  std::string dir;
  std::string pkg = "pkg";
  std::string server = "srv";
  std::string data = "data";  // below the tree
  FSMode mode = FSMode::kWorkspaceWrite;
};

// The prepared launch (empty after a failed expectation); *root receives
// the package's canonical root.
inline StdioLaunch PrepareScriptLaunch(const sandboxruntime::testutil::Tree& t, const ScriptLaunch& s,
                                       std::string* root = nullptr) {
  std::string script = "#!/bin/sh\n";
  if (!s.dir.empty()) script += "cd '" + s.dir + "' || exit 1\n";
  script += "exec '" + s.command + "'";
  for (const auto& a : s.args) script += " '" + a + "'";
  script += "\n";
  std::string bin = t.File(s.pkg + "/bin/srv", script);
  ::chmod(bin.c_str(), 0755);
  t.File(s.pkg + "/plugin.json", R"({"$schema":")" + spec::ManifestSchemaURL() + R"(","name":"notes","version":"1.0"})");
  t.File(s.pkg + "/mcp.json", R"({"$schema":")" + spec::MCPSchemaURL() +
                                  R"(","mcpServers":{"srv":{"type":"stdio","command":"./bin/srv"},)"
                                  R"("other":{"type":"stdio","command":"./bin/srv"}}})");
  std::string canonical = std::filesystem::weakly_canonical(t.root() + "/" + s.pkg).string();
  if (root) *root = canonical;
  auto pkg = Load(canonical);
  EXPECT_TRUE(pkg.ok()) << pkg.error().text();
  if (!pkg.ok()) return {};
  PrepareOptions o = OfficialStdioPrepareOptionsWithHostEnv(s.server, t.root() + "/" + s.data, s.mode,
                                                            {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/root"});
  if (s.mode == FSMode::kWorkspaceWrite) o.scratch_root = t.root() + "/scratch";
  auto l = pkg->PrepareStdio(o);
  EXPECT_TRUE(l.ok()) << l.error().text();
  return l.ok() ? *l : StdioLaunch();
}

}  // namespace orveldaemon::plugin::testutil
