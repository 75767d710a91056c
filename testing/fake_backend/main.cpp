// fake-backend: the fake backend gateway as a program, for the local cloud
// emulator and manual runs. Prints its port on the first line of standard
// output (and, with --tls, the test authority's PEM file on the second),
// then serves until SIGINT, SIGTERM or the end of standard input.
//
//   fake-backend [--tls] [--dns-name NAME]... [--request-log FILE] [--volumes-file FILE]
//                [--state-file FILE]
//
// --volumes-file: volumes listed besides the built-in ones, read anew on
// every listing (ProxyRoutes::SetVolumesFile).
// --state-file: the state kept across runs (Server::ExportState: device
// subscription records, change feeds), read at start when the file exists,
// written again after every change of a device record and at the end.
// A state file the fake cannot read ends it with status 2 before it serves.
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "testing/fake_backend/fake_backend.h"
#include "testing/fakehttp/process.h"

namespace {

// The program's state file: one writer at a time, errors to standard error.
class StateFile {
 public:
  StateFile(fake_backend::Server& server, std::string path) : server_(server), path_(std::move(path)) {}

  base::Error Load() {
    if (::access(path_.c_str(), F_OK) != 0) return nullptr;
    BASE_TRY(base::json state, fake_backend::ReadStateFile(path_));
    return server_.ImportState(state);
  }
  void Save() {
    std::lock_guard lock(mu_);
    if (base::Error err = fake_backend::WriteStateFile(path_, server_.ExportState())) {
      std::fprintf(stderr, "fake-backend: %s\n", err.text().c_str());
    }
  }

 private:
  fake_backend::Server& server_;
  const std::string path_;
  std::mutex mu_;
};

}  // namespace

int main(int argc, char** argv) {
  fake_backend::Options options;
  std::string volumes_file, state_file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--tls") {
      options.http.tls = true;
    } else if (arg == "--request-log" && i + 1 < argc) {
      options.request_log = argv[++i];
    } else if (arg == "--volumes-file" && i + 1 < argc) {
      volumes_file = argv[++i];
    } else if (arg == "--state-file" && i + 1 < argc) {
      state_file = argv[++i];
    } else if (arg == "--dns-name" && i + 1 < argc) {
      options.http.dns_names.push_back(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: fake-backend [--tls] [--dns-name NAME]... [--request-log FILE] [--volumes-file FILE] "
                   "[--state-file FILE]\n");
      return 2;
    }
  }
  fakehttp::BlockStopSignals();
  fake_backend::Server server(std::move(options));
  std::optional<StateFile> state;
  if (!state_file.empty()) {
    state.emplace(server, state_file);
    if (base::Error err = state->Load()) {
      std::fprintf(stderr, "fake-backend: %s\n", err.text().c_str());
      return 2;
    }
    server.OnStateChange([&state] { state->Save(); });
  }
  if (!volumes_file.empty()) server.proxy().SetVolumesFile(volumes_file);
  std::printf("%u\n", static_cast<unsigned>(server.port()));
  if (!server.ca_file().empty()) std::printf("%s\n", server.ca_file().c_str());
  std::fflush(stdout);
  fakehttp::WaitForStop();
  server.Stop();
  if (state) state->Save();
  return 0;
}
