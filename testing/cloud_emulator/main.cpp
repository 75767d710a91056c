// cloud-emulator: the local cloud emulator as a program. Serves until
// SIGINT, SIGTERM or the end of standard input, then writes its state.
//
//   cloud-emulator --state-dir DIR [--volume ID:NAME]... [--account-id N]
//                  [--backend-port N] [--zorb-port N] [--control-port N]
//
// Prints three lines, "backend <url>", "zorb <url>" and "control <url>",
// once it serves; the same URLs are in DIR/state.json.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/cloud_emulator/emulator.h"
#include "testing/fakehttp/process.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: cloud-emulator --state-dir DIR [--volume ID:NAME]... [--account-id N] [--backend-port N] "
               "[--zorb-port N] [--control-port N]\n");
  return 2;
}

bool ParseNumber(const char* text, long long max, long long* out) {
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  cloud_emulator::Options options;
  bool volumes_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    long long n = 0;
    if (arg == "--state-dir") {
      options.state_dir = value;
    } else if (arg == "--volume") {
      const std::string v = value;
      const size_t colon = v.find(':');
      if (colon == std::string::npos || !ParseNumber(v.substr(0, colon).c_str(), INT64_MAX, &n) || n == 0 ||
          colon + 1 == v.size()) {
        return Usage();
      }
      if (!volumes_given) options.volumes.clear();
      volumes_given = true;
      options.volumes.push_back({n, v.substr(colon + 1)});
    } else if (arg == "--account-id" && ParseNumber(value, INT64_MAX, &n)) {
      options.account_id = n;
    } else if (arg == "--backend-port" && ParseNumber(value, 65535, &n)) {
      options.backend_port = static_cast<uint16_t>(n);
    } else if (arg == "--zorb-port" && ParseNumber(value, 65535, &n)) {
      options.zorb_port = static_cast<uint16_t>(n);
    } else if (arg == "--control-port" && ParseNumber(value, 65535, &n)) {
      options.control_port = static_cast<uint16_t>(n);
    } else {
      return Usage();
    }
  }
  if (options.state_dir.empty()) return Usage();
  fakehttp::BlockStopSignals();
  auto emulator = cloud_emulator::Emulator::Start(std::move(options));
  if (!emulator.ok()) {
    std::fprintf(stderr, "cloud-emulator: %s\n", emulator.error().text().c_str());
    return 1;
  }
  std::printf("backend %s\nzorb %s\ncontrol %s\n", (*emulator)->BackendURL().c_str(), (*emulator)->ZorbURL().c_str(),
              (*emulator)->ControlURL().c_str());
  std::fflush(stdout);
  fakehttp::WaitForStop();
  (*emulator)->Stop();
  return 0;
}
