// fake-backend: the fake backend gateway as a program, for the local cloud
// emulator and manual runs. Prints its port on the first line of standard
// output (and, with --tls, the test authority's PEM file on the second),
// then serves until SIGINT, SIGTERM or the end of standard input.
//
//   fake-backend [--tls] [--dns-name NAME]... [--request-log FILE] [--volumes-file FILE]
//
// --volumes-file: volumes listed besides the built-in ones, read anew on
// every listing (ProxyRoutes::SetVolumesFile).
#include <cstdio>
#include <string>

#include "testing/fake_backend/fake_backend.h"
#include "testing/fakehttp/process.h"

int main(int argc, char** argv) {
  fake_backend::Options options;
  std::string volumes_file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--tls") {
      options.http.tls = true;
    } else if (arg == "--request-log" && i + 1 < argc) {
      options.request_log = argv[++i];
    } else if (arg == "--volumes-file" && i + 1 < argc) {
      volumes_file = argv[++i];
    } else if (arg == "--dns-name" && i + 1 < argc) {
      options.http.dns_names.push_back(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: fake-backend [--tls] [--dns-name NAME]... [--request-log FILE] [--volumes-file FILE]\n");
      return 2;
    }
  }
  fakehttp::BlockStopSignals();
  fake_backend::Server server(std::move(options));
  if (!volumes_file.empty()) server.proxy().SetVolumesFile(volumes_file);
  std::printf("%u\n", static_cast<unsigned>(server.port()));
  if (!server.ca_file().empty()) std::printf("%s\n", server.ca_file().c_str());
  std::fflush(stdout);
  fakehttp::WaitForStop();
  server.Stop();
  return 0;
}
