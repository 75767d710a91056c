#include "testing/https_fixture/fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/text.h"
#include "platform/process/process.h"

#ifndef HTTPS_FIXTURE_SCRIPT
#error "HTTPS_FIXTURE_SCRIPT must name server.py"
#endif

namespace https_fixture {

namespace {
constexpr auto kLimit = std::chrono::seconds(60);
}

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

  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return base::NewError("https fixture: pipe");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return base::NewError("https fixture: pipe");
  }
  platform::process::SpawnRequest req;
  req.argv = {"/usr/bin/python3", HTTPS_FIXTURE_SCRIPT, "--cert", f->certs_.cert_file, "--key", f->certs_.key_file,
              "--dir", f->files_dir_};
  req.stdio = {in[0], out[1], 2};
  auto pid = platform::process::Spawn(req);
  close(in[0]);
  close(out[1]);
  if (!pid) {
    close(in[1]);
    close(out[0]);
    return pid.error();
  }
  f->pid_ = *pid;
  f->in_fd_ = in[1];
  f->out_fd_ = out[0];
  f->reader_ = std::thread([raw = f.get()] { raw->ReadEvents(); });
  auto listening = f->WaitEvents("listening", 1);
  if (listening.empty()) return base::NewError("https fixture: did not start");
  f->port_ = listening[0]["port"].get<uint16_t>();
  return f;
}

Fixture::~Fixture() {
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

std::string Fixture::Url(const std::string& path) const { return "https://localhost:" + std::to_string(port_) + path; }

void Fixture::ReadEvents() {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(out_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
      if (auto ev = base::ParseJSON(std::string_view(buf).substr(0, nl))) {
        std::lock_guard l(mu_);
        events_.push_back(std::move(*ev));
        cv_.notify_all();
      }
    }
  }
  std::lock_guard l(mu_);
  ended_ = true;
  cv_.notify_all();
}

std::vector<base::json> Fixture::WaitEvents(const std::string& ev, size_t n) const {
  std::unique_lock l(mu_);
  std::vector<base::json> out;
  cv_.wait_for(l, kLimit, [&] {
    out.clear();
    for (const auto& e : events_) {
      if (e.value("ev", "") == ev) out.push_back(e);
    }
    return out.size() >= n || ended_;
  });
  if (out.size() < n) out.clear();
  return out;
}

base::Error Fixture::Command(base::json cmd) {
  int id;
  {
    std::lock_guard l(mu_);
    id = next_id_++;
  }
  cmd["id"] = id;
  const std::string line = cmd.dump() + "\n";
  {
    std::lock_guard l(write_mu_);
    for (size_t off = 0; off < line.size();) {
      ssize_t n = write(in_fd_, line.data() + off, line.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return base::NewError("https fixture: command pipe closed");
      off += static_cast<size_t>(n);
    }
  }
  std::unique_lock l(mu_);
  const base::json* ack = nullptr;
  cv_.wait_for(l, kLimit, [&] {
    for (const auto& e : events_) {
      if (e.value("ev", "") == "ack" && e.contains("id") && e["id"] == id) {
        ack = &e;
        return true;
      }
    }
    return ended_;
  });
  if (!ack) return base::NewError("https fixture: no acknowledgement");
  if (ack->contains("error")) return base::NewError("https fixture: " + (*ack)["error"].get<std::string>());
  return {};
}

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
  std::lock_guard l(mu_);
  std::vector<base::json> out;
  for (const auto& e : events_) {
    if (e.value("ev", "") == "request") out.push_back(e);
  }
  return out;
}

bool Fixture::WaitRequests(size_t n) const { return !WaitEvents("request", n).empty() || n == 0; }

std::string HeaderOf(const base::json& recorded, const std::string& name) {
  if (!recorded.contains("headers")) return "";
  for (const auto& kv : recorded["headers"]) {
    if (kv.size() == 2 && base::EqualFoldASCII(kv[0].get<std::string>(), name)) return kv[1].get<std::string>();
  }
  return "";
}

}  // namespace https_fixture
