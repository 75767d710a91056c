#include "testing/https_fixture/fixture.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/text.h"

#ifndef HTTPS_FIXTURE_SCRIPT
#error "HTTPS_FIXTURE_SCRIPT must name server.py"
#endif

namespace https_fixture {

base::Result<std::unique_ptr<Fixture>> Fixture::Start() {
  std::unique_ptr<Fixture> f(new Fixture());
  std::string tmpl = (std::filesystem::temp_directory_path() / "https-fixture-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return base::Errorf("https fixture: mkdtemp: errno {}", errno);
  f->dir_ = tmpl;
  f->files_dir_ = f->dir_ + "/files";
  std::error_code ec;
  std::filesystem::create_directory(f->files_dir_, ec);
  if (ec) return base::Errorf("https fixture: {}", ec.message());
  if (base::Error err = fakehttp::MakeTestCertificates(f->dir_, {}, &f->certs_)) return err;

  auto proc = script_peer::Process::Spawn({"/usr/bin/python3", HTTPS_FIXTURE_SCRIPT, "--cert", f->certs_.cert_file,
                                            "--key", f->certs_.key_file, "--dir", f->files_dir_},
                                           "https fixture");
  if (!proc) return proc.error();
  f->proc_ = std::move(*proc);
  auto listening = f->proc_->WaitEvents("listening", 1);
  if (listening.empty()) return base::NewError("https fixture: did not start");
  f->port_ = listening[0]["port"].get<uint16_t>();
  return f;
}

Fixture::~Fixture() {
  proc_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string Fixture::Url(const std::string& path) const { return "https://localhost:" + std::to_string(port_) + path; }

base::Error Fixture::Command(base::json cmd) { return proc_->Command(std::move(cmd)); }

base::Error Fixture::Route(const std::string& path, base::json answer) {
  answer["cmd"] = "route";
  answer["path"] = path;
  return Command(std::move(answer));
}

base::Error Fixture::Answers(const std::string& path, std::vector<base::json> answers) {
  return Command({{"cmd", "answers"}, {"path", path}, {"answers", answers}});
}

base::Error Fixture::Release(const std::string& name) { return Command({{"cmd", "release"}, {"name", name}}); }

std::vector<base::json> Fixture::Requests() const {
  // A request is written out before its answer, but the reader of the
  // server's output may not have taken it in yet when the client already
  // holds the answer. The acknowledgement of a command follows on the same
  // stream, so once it is in, so is every request answered before it.
  // (A server that has ended cannot answer; what it wrote is all there is.)
  (void)proc_->Command({{"cmd", "sync"}});
  return proc_->Events("request");
}

bool Fixture::WaitRequests(size_t n) const { return proc_->WaitCount("request", n); }

std::string HeaderOf(const base::json& recorded, const std::string& name) {
  if (!recorded.contains("headers")) return "";
  for (const auto& kv : recorded["headers"]) {
    if (kv.size() == 2 && base::EqualFoldASCII(kv[0].get<std::string>(), name)) return kv[1].get<std::string>();
  }
  return "";
}

}  // namespace https_fixture
