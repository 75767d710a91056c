// fake-zorb: the fake object storage as a program, for the local cloud
// emulator and manual runs. Prints its port on the first line of standard
// output (and, with --tls, the test authority's PEM file on the second),
// then serves until SIGINT, SIGTERM or the end of standard input.
//
//   fake-zorb [--tls] [--domain NAME]... [--bucket NAME]... [--region R]
//             [--credential ACCESS_KEY:SECRET[:TOKEN]]... [--dir DIR] [--page-limit N]
#include <cstdio>
#include <string>

#include "base/text.h"
#include "testing/fake_zorb/fake_zorb.h"
#include "testing/fakehttp/process.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: fake-zorb [--tls] [--domain NAME]... [--bucket NAME]... [--region R]\n"
               "                 [--credential ACCESS_KEY:SECRET[:TOKEN]]... [--dir DIR] [--page-limit N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fake_zorb::Options options;
  bool domains_given = false, credentials_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--tls") {
      options.http.tls = true;
    } else if (arg == "--domain" && has_value) {
      if (!domains_given) options.domains.clear();
      domains_given = true;
      options.domains.push_back(argv[++i]);
    } else if (arg == "--bucket" && has_value) {
      options.buckets.push_back(argv[++i]);
    } else if (arg == "--region" && has_value) {
      options.region = argv[++i];
    } else if (arg == "--credential" && has_value) {
      std::string v = argv[++i];
      size_t a = v.find(':');
      if (a == std::string::npos) return Usage();
      size_t b = v.find(':', a + 1);
      if (!credentials_given) options.credentials.clear();
      credentials_given = true;
      options.credentials.push_back({v.substr(0, a), v.substr(a + 1, b == std::string::npos ? b : b - a - 1),
                                     b == std::string::npos ? "" : v.substr(b + 1)});
    } else if (arg == "--dir" && has_value) {
      options.dir = argv[++i];
    } else if (arg == "--page-limit" && has_value) {
      auto n = base::ParseInt64(argv[++i]);
      if (!n || *n < 1) return Usage();
      options.page_limit = int(*n);
    } else {
      return Usage();
    }
  }
  fakehttp::BlockStopSignals();
  auto server = fake_zorb::Server::Start(std::move(options));
  if (!server.ok()) {
    std::fprintf(stderr, "fake-zorb: %s\n", server.error().text().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>((*server)->port()));
  if (!(*server)->ca_file().empty()) std::printf("%s\n", (*server)->ca_file().c_str());
  std::fflush(stdout);
  fakehttp::WaitForStop();
  (*server)->Stop();
  return 0;
}
