/*
 * Launches the Python gateway script, waits until it reports its two ports, and from then on
 * passes commands and event queries straight through to the process object. Start is the only way
 * to get a Gateway, so proc_ is set in every instance a caller holds. With TLS the instance also
 * owns a temporary directory of certificates, which lives as long as it does.
 */
#include "testing/velmora_gateway/gateway.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>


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
    // From here on the destructor cleans up: if making the certificates, spawning or waiting
    // fails, destroying g removes the directory.
    g->dir_ = tmpl;
    if (base::Error err = fakehttp::MakeTestCertificates(g->dir_, {}, &g->certs_)) return err;
    argv.insert(argv.end(), {"--cert", g->certs_.cert_file, "--key", g->certs_.key_file});
  }
  auto proc = script_peer::Process::Spawn(std::move(argv), "velmora gateway");
  if (!proc) return proc.error();
  // Must come before the wait below, because WaitEvent goes through proc_.
  g->proc_ = std::move(*proc);
  // No predicate or limit is given, so the first "listening" event will do and the wait ends after
  // the default 60 seconds. That one event carries both ports.
  auto listening = g->WaitEvent("listening");
  if (!listening) return base::NewError("velmora gateway: did not start");
  g->port_ = (*listening)["port"].get<uint16_t>();
  g->port6_ = (*listening)["port6"].get<uint16_t>();
  return g;
}

Gateway::~Gateway() {
  // Drops the process before deleting the certificate files named on its command line.
  proc_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string Gateway::Url(const std::string& path_query) const {
  // The URL uses port_ in both forms; port6_ is left to callers that build their own address.
  if (tls_) return "wss://localhost:" + std::to_string(port_) + path_query;
  return "ws://127.0.0.1:" + std::to_string(port_) + path_query;
}

base::Error Gateway::Command(base::json cmd) { return proc_->Command(std::move(cmd)); }

std::optional<base::json> Gateway::WaitEvent(const std::string& ev, const std::function<bool(const base::json&)>& pred,
                                             std::chrono::milliseconds limit) {
  return proc_->WaitEvent(ev, pred, limit);
}

std::vector<base::json> Gateway::Events(const std::string& ev) const { return proc_->Events(ev); }

bool Gateway::WaitCount(const std::string& ev, size_t n, std::chrono::milliseconds limit) {
  return proc_->WaitCount(ev, n, limit);
}

}  // namespace velmora_gateway
