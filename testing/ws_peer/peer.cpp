/*
 * Runs a scripted websocket server as a child process and wraps its command input and event output
 * for tests. Start fixes the behaviour through command-line arguments and returns after the server
 * has reported its port; later steering goes through Command, which writes a plain line and waits
 * for an acknowledgement event. The destructor ends the wrapper's hold on the process, then
 * deletes any certificates.
 */
#include "testing/ws_peer/peer.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>


#ifndef WS_PEER_SCRIPT
#error "WS_PEER_SCRIPT must name server.py"
#endif

namespace ws_peer {

base::Result<std::unique_ptr<Peer>> Peer::Start(const Options& o) {
  std::unique_ptr<Peer> p(new Peer());
  p->tls_ = o.tls;
  // Every setting is passed whatever the mode; the defaults give --mode echo --n 1 --push hello
  // --status 403.
  std::vector<std::string> argv = {"/usr/bin/python3", WS_PEER_SCRIPT, "--mode", o.mode, "--n", std::to_string(o.n),
                                   "--push", o.push, "--status", std::to_string(o.status)};
  if (o.tls) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ws-peer-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return base::Errorf("ws peer: mkdtemp: errno {}", errno);
    // Set before anything else can fail, so an early return still removes the directory through
    // the destructor.
    p->dir_ = tmpl;
    if (base::Error err = fakehttp::MakeTestCertificates(p->dir_, {}, &p->certs_)) return err;
    argv.insert(argv.end(), {"--cert", p->certs_.cert_file, "--key", p->certs_.key_file});
  }
  auto proc = script_peer::Process::Spawn(std::move(argv), "ws peer");
  if (!proc) return proc.error();
  p->proc_ = std::move(*proc);
  if (!p->WaitCount("listening", 1)) return base::NewError("ws peer: did not start");
  p->port_ = p->Events("listening")[0]["port"].get<uint16_t>();
  return p;
}

Peer::~Peer() {
  proc_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string Peer::Url(const std::string& path) const {
  if (tls_) return "wss://localhost:" + std::to_string(port_) + path;
  return "ws://127.0.0.1:" + std::to_string(port_) + path;
}

base::Error Peer::Command(const std::string& cmd) {
  // Counted before the line is written. With 2 acknowledgements so far the wait is for a third;
  // counting after the write could already include the new one and then wait for a fourth that
  // does not come.
  const size_t acks = proc_->Events("ack").size();
  if (base::Error err = proc_->WriteLine(cmd)) return err;
  if (!proc_->WaitCount("ack", acks + 1)) return base::NewError("ws peer: no acknowledgement");
  return {};
}

bool Peer::WaitCount(const std::string& ev, size_t n) { return proc_->WaitCount(ev, n); }

std::vector<base::json> Peer::Events(const std::string& ev) const { return proc_->Events(ev); }

}  // namespace ws_peer
