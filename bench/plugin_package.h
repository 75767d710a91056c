// Helpers of the plugin benchmarks: a check that ends the run on an error,
// and a plugin package whose one stdio server "s" is the scripted fixture
// server (STDIO_SERVER_SCRIPT), in a temporary tree that goes away with it.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "orvel-daemon/internal/plugin/plugin.h"
#include "orvel-daemon/internal/plugin/spec/spec.h"
#include "orvel-daemon/internal/sandboxruntime/test_util.h"

namespace pluginbench {

// Ends the run with err's text when err is set.
inline void Check(const base::Error& err) {
  if (err) {
    fprintf(stderr, "%s\n", err.text().c_str());
    abort();
  }
}

struct Package {
  orveldaemon::sandboxruntime::testutil::Tree tree;
  orveldaemon::plugin::Package pkg;
  Package() {
    namespace spec = orveldaemon::plugin::spec;
    tree.File("pkg/plugin.json", R"({"$schema":")" + spec::ManifestSchemaURL() + R"(","name":"b","version":"1"})");
    tree.File("pkg/mcp.json", R"({"$schema":")" + spec::MCPSchemaURL() +
                                  R"(","mcpServers":{"s":{"type":"stdio","command":"./bin/srv.py","args":["${PLUGIN_DATA}",""]}}})");
    tree.Dir("pkg/bin");
    std::filesystem::copy_file(STDIO_SERVER_SCRIPT, tree.root() + "/pkg/bin/srv.py");
    ::chmod((tree.root() + "/pkg/bin/srv.py").c_str(), 0755);
    auto p = orveldaemon::plugin::Load(tree.root() + "/pkg");
    Check(p.error());
    pkg = *p;
  }
  std::string Root() const { return tree.root() + "/pkg"; }
  // The data directory of one run of the server.
  std::string Data(const std::string& name) const { return tree.root() + "/data-" + name; }
  orveldaemon::plugin::StdioLaunch Launch(const std::string& data,
                                          orveldaemon::plugin::FSMode mode = orveldaemon::plugin::FSMode::kFullAccess) {
    auto l = pkg.PrepareStdio(orveldaemon::plugin::OfficialStdioPrepareOptionsWithHostEnv("s", Data(data), mode, Env()));
    Check(l.error());
    return *l;
  }
  static std::vector<std::string> Env() { return {"PATH=" + std::string(::getenv("PATH"))}; }
};

}  // namespace pluginbench
