// A JSON-RPC connection under test over two pipes, with the far end of both
// as a scripted peer that reads and writes raw lines: what the engine wrote
// comes out of PeerRead, what PeerWrite writes reaches the engine's reader.
//
// The connection uses the strict line framer without batches; its closer
// closes the engine's ends of both pipes and is counted.
//
// Thread safety: PeerRead from one thread; the rest from any.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvel-daemon/internal/jsonrpc2/conn.h"
#include "orvel-daemon/internal/jsonrpc2line/jsonrpc2line.h"
#include "platform/pipe.h"

namespace jsonrpc_peer {

using Bind = std::function<std::shared_ptr<orveldaemon::jsonrpc2::Handler>(orveldaemon::jsonrpc2::Connection&)>;

class Harness {
 public:
  explicit Harness(Bind bind = nullptr);
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // The next line the engine wrote, or "!" and the read error ("!EOF" once
  // the engine's output is closed).
  std::string PeerRead();
  void PeerWrite(std::string line);
  // Ends the peer's output (the engine reads EOF) or its input (the
  // engine's writes break).
  void ClosePeerOutput() { peer_out_->Close(); }
  void ClosePeerInput() { peer_in_->Close(); }

  orveldaemon::jsonrpc2::Connection& conn() { return *conn_; }
  int closed() const { return closed_.load(); }
  std::vector<std::string> internal_errors();

 private:
  std::shared_ptr<platform::FdStream> peer_in_, peer_out_, engine_in_, engine_out_;
  std::unique_ptr<orveldaemon::jsonrpc2line::Reader> peer_lines_;
  std::shared_ptr<orveldaemon::jsonrpc2::Connection> conn_;
  std::atomic<int> closed_{0};
  std::mutex mu_;
  std::vector<std::string> internal_errors_;
};

}  // namespace jsonrpc_peer
