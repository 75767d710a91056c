// An MCP server run as a child process over stdio, for tests of the
// daemon's JSON-RPC and MCP clients: one from npm, or the scripted fixture
// server of this repository.
//
// The peers are pinned in package.json and package-lock.json beside this
// file and installed by scripts/install-deps (`npm ci`). A peer that is not
// installed, or a missing Node.js, is an error to fail the test with,
// never a reason to skip it.
//
// Thread safety: a Peer is owned by one test; its streams follow
// platform::FdStream.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/pipe.h"

namespace mcp_peers {

// The command line of server-everything in stdio mode (node and its
// script), to run from PeersDir(); an error when it is not installed.
base::Result<std::vector<std::string>> EverythingCommand();
// The command line of server-filesystem (node and its script; the allowed
// directories follow); an error when it is not installed.
base::Result<std::vector<std::string>> FilesystemCommand();
std::string PeersDir();
// The scripted fixture server program (its scenario is its one argument).
base::Result<std::string> FixtureProgram();

class Peer {
 public:
  // @modelcontextprotocol/server-everything in stdio mode. Its standard
  // error goes to a file, whose text Stderr() returns.
  static base::Result<std::unique_ptr<Peer>> StartEverything();
  // The scripted MCP server program (testing/mcp_fixture_server) with this
  // scenario; every line it receives is copied to its standard error.
  static base::Result<std::unique_ptr<Peer>> StartFixture(const std::string& scenario);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The server's standard input and output, from the test's side.
  const std::shared_ptr<platform::FdStream>& stdin_stream() const { return stdin_; }
  const std::shared_ptr<platform::FdStream>& stdout_stream() const { return stdout_; }
  std::string Stderr() const;
  // Closes the server's input, waits for it to exit (killing it after 5
  // seconds) and gives its exit status.
  int Stop();

 private:
  Peer() = default;
  static base::Result<std::unique_ptr<Peer>> Start(std::vector<std::string> args, const std::string& dir);
  pid_t pid_ = -1;
  int status_ = -1;
  std::string stderr_path_;
  std::shared_ptr<platform::FdStream> stdin_;
  std::shared_ptr<platform::FdStream> stdout_;
};

}  // namespace mcp_peers
