/*
 * Wires a connection to two pipes so that a test can play the other side line by line. One pipe
 * carries peer output to the engine's reader, the other engine output to the peer's line reader.
 * The closer and the error callback record into the harness through this, so it must outlive their
 * use.
 */
#include "testing/jsonrpc_peer/harness.h"

#include <cstdlib>

#include "orvel-daemon/internal/jsonrpc2ext/jsonrpc2ext.h"

namespace jsonrpc_peer {

namespace jsonrpc2 = orveldaemon::jsonrpc2;
namespace jsonrpc2ext = orveldaemon::jsonrpc2ext;

Harness::Harness(Bind bind) {
  auto to_peer = platform::NewPipe();
  auto from_peer = platform::NewPipe();
  // A constructor cannot return an error, so a failed pipe ends the test program.
  if (!to_peer.ok() || !from_peer.ok()) std::abort();
  peer_in_ = to_peer->read;
  engine_out_ = to_peer->write;
  peer_out_ = from_peer->write;
  engine_in_ = from_peer->read;
  peer_lines_ = std::make_unique<orveldaemon::jsonrpc2line::Reader>(peer_in_, orveldaemon::jsonrpc2line::ReaderConfig{});
  auto framer = jsonrpc2ext::LineFramer({jsonrpc2ext::WithNoBatch(), jsonrpc2ext::WithStrictMessages()});
  jsonrpc2::ConnectionConfig config;
  config.reader = framer->NewReader(engine_in_);
  config.writer = framer->NewWriter(engine_out_);
  // Both ends are closed even if the first close fails; the output's error takes precedence.
  config.closer = [this] {
    ++closed_;
    base::Error out = engine_out_->Close();
    base::Error in = engine_in_->Close();
    return out ? out : in;
  };
  config.bind = std::move(bind);
  config.on_internal_error = [this](const base::Error& err) {
    std::lock_guard<std::mutex> lock(mu_);
    internal_errors_.push_back(err.text());
  };
  conn_ = jsonrpc2::Connection::New(base::Context::Background(), std::move(config));
}

// The peer's ends close first, so that an engine blocked on reading or writing is released before
// the connection is closed.
Harness::~Harness() {
  peer_out_->Close();
  peer_in_->Close();
  (void)conn_->Close();
}

std::string Harness::PeerRead() {
  auto line = peer_lines_->Read(base::Context::Background());
  return line.ok() ? *line : "!" + line.error().text();
}

void Harness::PeerWrite(std::string line) {
  line.push_back('\n');
  (void)peer_out_->Write(line);
}

std::vector<std::string> Harness::internal_errors() {
  std::lock_guard<std::mutex> lock(mu_);
  return internal_errors_;
}

}  // namespace jsonrpc_peer
