/*
 * Starts a Python websocket server as a child process, steers it with JSON commands and learns
 * what happened from the events it reports. Start turns the options into arguments, makes
 * certificates unless plain is set, and returns a Service only once the server has reported its
 * port, so the other methods use proc_ and port_ without checking them. The Service owns both the
 * process and the certificate directory.
 */
#include "testing/tunnel_service/service.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#ifndef TUNNEL_SERVICE_SCRIPT
#error "TUNNEL_SERVICE_SCRIPT must name server.py"
#endif

namespace tunnel_service {

base::Result<std::unique_ptr<Service>> Service::Start(const Options& o) {
  std::unique_ptr<Service> s(new Service());
  s->tls_ = !o.plain;
  std::vector<std::string> argv = {"/usr/bin/python3", TUNNEL_SERVICE_SCRIPT};
  if (o.no_subprotocol) argv.push_back("--no-subprotocol");
  if (o.silent) argv.push_back("--silent");
  if (o.sink) argv.push_back("--sink");
  if (o.record) argv.push_back("--record");
  // Zero means no refusal, so the flag is left out.
  if (o.refuse_status) argv.insert(argv.end(), {"--refuse", std::to_string(o.refuse_status)});
  if (s->tls_) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tunnel-service-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return base::Errorf("tunnel service: mkdtemp: errno {}", errno);
    // Stored before the certificates are made, so that on a later error return the destructor of s
    // finds the directory and removes it. After a failed mkdtemp dir_ is still empty and there is
    // nothing to remove.
    s->dir_ = tmpl;
    if (base::Error err = fakehttp::MakeTestCertificates(s->dir_, {}, &s->certs_)) return err;
    argv.insert(argv.end(), {"--cert", s->certs_.cert_file, "--key", s->certs_.key_file});
  }
  auto proc = script_peer::Process::Spawn(std::move(argv), "tunnel service");
  if (!proc) return proc.error();
  s->proc_ = std::move(*proc);
  if (!s->proc_->WaitCount("listening", 1)) return base::NewError("tunnel service: did not start");
  s->port_ = s->proc_->Events("listening")[0]["port"].get<uint16_t>();
  return s;
}

Service::~Service() {
  // The process handle goes first, as the process was started with files from this directory. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  proc_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string Service::Origin() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string Service::Url(const std::string& path) const {
  return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + path;
}

base::Error Service::SendText(const std::string& text) { return proc_->Command({{"cmd", "send"}, {"text", text}}); }
base::Error Service::SendBinary(size_t len) { return proc_->Command({{"cmd", "send"}, {"binary_len", len}}); }
base::Error Service::SendPattern(size_t len) {
  return proc_->Command({{"cmd", "send"}, {"binary_len", len}, {"pattern", true}});
}
base::Result<std::pair<size_t, std::string>> Service::Digest() {
  // Digest events accumulate, so a new answer shows as a higher count: with two on record before
  // the command, a third must be there once Command returns, and the last one is read.
  const size_t before = proc_->Events("digest").size();
  if (base::Error err = proc_->Command({{"cmd", "digest"}})) return err;
  auto all = proc_->Events("digest");
  if (all.size() <= before) return base::NewError("tunnel service: no digest");
  const auto& d = all.back();
  return std::make_pair(d["bytes"].get<size_t>(), d["sha256"].get<std::string>());
}
base::Error Service::CloseAll(int code, const std::string& reason) {
  return proc_->Command({{"cmd", "close"}, {"code", code}, {"reason", reason}});
}
base::Error Service::DropAll() { return proc_->Command({{"cmd", "drop"}}); }

}  // namespace tunnel_service
