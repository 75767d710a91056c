#include "testing/velmora_gateway/gateway.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/process/process.h"

#ifndef VELMORA_GATEWAY_SCRIPT
#error "VELMORA_GATEWAY_SCRIPT must name gateway.py"
#endif

namespace velmora_gateway {

base::Result<std::unique_ptr<Gateway>> Gateway::Start(bool tls) {
  std::unique_ptr<Gateway> g(new Gateway());
  g->tls_ = tls;
  std::vector<std::string> argv = {"/usr/bin/python3", VELMORA_GATEWAY_SCRIPT};
  if (tls) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-gw-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return base::Errorf("velmora gateway: mkdtemp: errno {}", errno);
    g->dir_ = tmpl;
    if (base::Error err = fakehttp::MakeTestCertificates(g->dir_, {}, &g->certs_)) return err;
    argv.insert(argv.end(), {"--cert", g->certs_.cert_file, "--key", g->certs_.key_file});
  }
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return base::NewError("velmora gateway: pipe");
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
  g->pid_ = *pid;
  g->in_fd_ = in[1];
  g->out_fd_ = out[0];
  g->reader_ = std::thread([raw = g.get()] { raw->ReadEvents(); });
  auto listening = g->WaitEvent("listening");
  if (!listening) return base::NewError("velmora gateway: did not start");
  g->port_ = (*listening)["port"].get<uint16_t>();
  g->port6_ = (*listening)["port6"].get<uint16_t>();
  return g;
}

Gateway::~Gateway() {
  if (pid_ > 0) {
    kill(pid_, SIGCONT);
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

std::string Gateway::Url(const std::string& path_query) const {
  if (tls_) return "wss://localhost:" + std::to_string(port_) + path_query;
  return "ws://127.0.0.1:" + std::to_string(port_) + path_query;
}

void Gateway::ReadEvents() {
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

base::Error Gateway::Command(base::json cmd) {
  int id;
  {
    std::lock_guard l(mu_);
    id = next_id_++;
  }
  cmd["id"] = id;
  std::string line = cmd.dump() + "\n";
  {
    std::lock_guard l(write_mu_);
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = write(in_fd_, line.data() + off, line.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return base::NewError("velmora gateway: command pipe closed");
      off += static_cast<size_t>(n);
    }
  }
  auto ack = WaitEvent("ack", [id](const base::json& e) { return e["id"] == id; });
  if (!ack) return base::NewError("velmora gateway: no acknowledgement");
  if (ack->contains("error")) return base::NewError("velmora gateway: " + (*ack)["error"].get<std::string>());
  return {};
}

std::optional<base::json> Gateway::WaitEvent(const std::string& ev, const std::function<bool(const base::json&)>& pred,
                                             std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  std::optional<base::json> found;
  cv_.wait_for(l, limit, [&] {
    for (const auto& e : events_) {
      if (e.value("ev", "") == ev && (!pred || pred(e))) {
        found = e;
        return true;
      }
    }
    return ended_;
  });
  return found;
}

std::vector<base::json> Gateway::Events(const std::string& ev) const {
  std::lock_guard l(mu_);
  std::vector<base::json> out;
  for (const auto& e : events_) {
    if (e.value("ev", "") == ev) out.push_back(e);
  }
  return out;
}

}  // namespace velmora_gateway

namespace velmora_gateway {

bool Gateway::WaitCount(const std::string& ev, size_t n, std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, limit, [&] {
    size_t count = 0;
    for (const auto& e : events_) count += e.value("ev", "") == ev ? 1 : 0;
    return count >= n || ended_;
  }) && [&] {
    size_t count = 0;
    for (const auto& e : events_) count += e.value("ev", "") == ev ? 1 : 0;
    return count >= n;
  }();
}

}  // namespace velmora_gateway
