#include "testing/ws_peer/peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/process/process.h"

#ifndef WS_PEER_SCRIPT
#error "WS_PEER_SCRIPT must name server.py"
#endif

namespace ws_peer {

base::Result<std::unique_ptr<Peer>> Peer::Start(const Options& o) {
  std::unique_ptr<Peer> p(new Peer());
  p->tls_ = o.tls;
  std::vector<std::string> argv = {"/usr/bin/python3", WS_PEER_SCRIPT, "--mode", o.mode, "--n", std::to_string(o.n),
                                   "--push", o.push, "--status", std::to_string(o.status)};
  if (o.tls) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ws-peer-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return base::Errorf("ws peer: mkdtemp: errno {}", errno);
    p->dir_ = tmpl;
    if (base::Error err = fakehttp::MakeTestCertificates(p->dir_, {}, &p->certs_)) return err;
    argv.insert(argv.end(), {"--cert", p->certs_.cert_file, "--key", p->certs_.key_file});
  }
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return base::NewError("ws peer: pipe");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return base::NewError("ws peer: pipe");
  }
  platform::process::SpawnRequest req;
  req.argv = argv;
  req.stdio = {in[0], out[1], 2};
  auto pid = platform::process::Spawn(req);
  close(in[0]);
  close(out[1]);
  if (!pid) {
    close(in[1]);
    close(out[0]);
    return pid.error();
  }
  p->pid_ = *pid;
  p->in_fd_ = in[1];
  p->out_fd_ = out[0];
  p->reader_ = std::thread([raw = p.get()] { raw->ReadEvents(); });
  if (!p->WaitCount("listening", 1)) return base::NewError("ws peer: did not start");
  p->port_ = p->Events("listening")[0]["port"].get<uint16_t>();
  return p;
}

Peer::~Peer() {
  if (pid_ > 0) {
    close(in_fd_);
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) close(out_fd_);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string Peer::Url(const std::string& path) const {
  if (tls_) return "wss://localhost:" + std::to_string(port_) + path;
  return "ws://127.0.0.1:" + std::to_string(port_) + path;
}

void Peer::ReadEvents() {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(out_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      auto ev = base::ParseJSON(std::string_view(buf).substr(0, nl));
      buf.erase(0, nl + 1);
      if (!ev) continue;
      std::lock_guard l(mu_);
      events_.push_back(std::move(*ev));
      cv_.notify_all();
    }
  }
  std::lock_guard l(mu_);
  ended_ = true;
  cv_.notify_all();
}

base::Error Peer::Command(const std::string& cmd) {
  size_t acks;
  {
    std::lock_guard l(mu_);
    acks = 0;
    for (const auto& e : events_) acks += e.value("ev", "") == "ack";
  }
  std::string line = cmd + "\n";
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = write(in_fd_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::NewError("ws peer: command pipe closed");
    off += static_cast<size_t>(n);
  }
  if (!WaitCount("ack", acks + 1)) return base::NewError("ws peer: no acknowledgement");
  return {};
}

bool Peer::WaitCount(const std::string& ev, size_t n) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, std::chrono::seconds(60), [&] {
    size_t c = 0;
    for (const auto& e : events_) c += e.value("ev", "") == ev;
    return c >= n || ended_;
  }) && [&] {
    size_t c = 0;
    for (const auto& e : events_) c += e.value("ev", "") == ev;
    return c >= n;
  }();
}

std::vector<base::json> Peer::Events(const std::string& ev) const {
  std::lock_guard l(mu_);
  std::vector<base::json> out;
  for (const auto& e : events_) {
    if (e.value("ev", "") == ev) out.push_back(e);
  }
  return out;
}

}  // namespace ws_peer
