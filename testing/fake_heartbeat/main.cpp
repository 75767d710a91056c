// fake-heartbeat: the fake backend gateway with its heartbeat routes, as a
// program, so a drive core can beat against it (ORVEL_DRIVE_QUON_BASE_URL).
// Prints its port on the first line of standard output (and, with --tls,
// the test authority's PEM file on the second), then serves until SIGINT,
// SIGTERM or the end of standard input.
//
//   fake-heartbeat [--tls] [--dns-name NAME]...
#include <cstdio>
#include <string>

#include "testing/fake_heartbeat/fake_heartbeat.h"
#include "testing/fakehttp/process.h"

int main(int argc, char** argv) {
  fake_backend::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--tls") {
      options.http.tls = true;
    } else if (arg == "--dns-name" && i + 1 < argc) {
      options.http.dns_names.push_back(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: fake-heartbeat [--tls] [--dns-name NAME]...\n");
      return 2;
    }
  }
  fakehttp::BlockStopSignals();
  fake_heartbeat::Server server(std::move(options));
  std::printf("%u\n", static_cast<unsigned>(server.port()));
  if (!server.backend().ca_file().empty()) std::printf("%s\n", server.backend().ca_file().c_str());
  std::fflush(stdout);
  fakehttp::WaitForStop();
  server.backend().Stop();
  return 0;
}
