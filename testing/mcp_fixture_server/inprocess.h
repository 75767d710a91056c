// The scripted MCP server (fixture.h) on a thread of the test, reached
// through the MCP line transport over two pipes. The transport's closer
// closes the client's ends of both pipes and is counted.
//
// Thread safety: the accessors may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvel-daemon/internal/mcp/transport/transport.h"
#include "platform/pipe.h"

namespace mcp_fixture {

class InProcessServer {
 public:
  // Wraps the client's end of the pipe to the server, for tests that hold
  // or fail the client's writes.
  using WrapWriter = std::function<std::shared_ptr<base::ByteWriter>(std::shared_ptr<base::ByteWriter>)>;

  explicit InProcessServer(std::string scenario, int64_t max_message_bytes = 1 << 20, WrapWriter wrap = nullptr);
  ~InProcessServer();
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  const std::shared_ptr<orveldaemon::mcp::transport::Transport>& transport() const { return transport_; }
  // How often the transport closed the client's ends.
  int closes() const { return closes_.load(); }
  // The lines received so far, and their methods ("-" for a response).
  std::vector<std::string> Lines();
  std::vector<std::string> Methods();
  // Waits until a received line holds needle; that line.
  std::string WaitLine(std::string_view needle);
  void WaitLines(size_t n);
  // Waits until the client's write of a message holding needle has
  // returned. A line the server has read may still be a write in progress
  // on the client's side (one given up then leaves its outcome uncertain).
  void WaitWritten(std::string_view needle);

 private:
  platform::Pipe to_server_, from_server_;
  std::shared_ptr<orveldaemon::mcp::transport::Transport> transport_;
  std::atomic<int> closes_{0};
  std::thread server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::string> written_;
};

}  // namespace mcp_fixture
