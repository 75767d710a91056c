// s3_front_host: the S3 front over the proxy's components and in-process
// fakes of the backend and the object storage (front_host.h), for peer
// tests and manual runs. Prints "listening on 127.0.0.1:<port>", then
// serves until SIGINT, SIGTERM or the end of standard input.
//
//   s3_front_host STATE.json [--port N] [--zorb-dir DIR] [--events FILE]
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "testing/fakehttp/process.h"
#include "testing/s3_front_host/front_host.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: s3_front_host STATE.json [--port N] [--zorb-dir DIR] [--events FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string state_path;
  s3_front_host::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--port" && has_value) {
      auto n = base::ParseInt64(argv[++i]);
      if (!n || *n < 0 || *n > 65535) return Usage();
      options.port = static_cast<uint16_t>(*n);
    } else if (arg == "--events" && has_value) {
      options.events_file = argv[++i];
    } else if (arg == "--zorb-dir" && has_value) {
      options.zorb_dir = argv[++i];
    } else if (state_path.empty() && !arg.empty() && arg[0] != '-') {
      state_path = arg;
    } else {
      return Usage();
    }
  }
  if (state_path.empty()) return Usage();
  std::ifstream in(state_path);
  if (!in) {
    std::fprintf(stderr, "s3_front_host: cannot read %s\n", state_path.c_str());
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto state = base::ParseJSON(text.str());
  if (!state.ok()) {
    std::fprintf(stderr, "s3_front_host: %s: %s\n", state_path.c_str(), state.error().text().c_str());
    return 1;
  }
  fakehttp::BlockStopSignals();
  auto host = s3_front_host::FrontHost::Start(*state, options);
  if (!host.ok()) {
    std::fprintf(stderr, "s3_front_host: %s\n", host.error().text().c_str());
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>((*host)->port()));
  std::fflush(stdout);
  fakehttp::WaitForStop();
  return 0;
}
