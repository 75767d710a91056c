// Fuzz entry point: no command line crashes the parser, and an accepted
// one always yields a plan that starts from the read-only disk and ends
// with the command unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/sandbox_exec/base_policy.h"
#include "platform/sandbox_exec/sandbox_exec.h"

// Input: arguments separated by NUL bytes. When the profile argument
// starts with '+', the base policy replaces that '+', so the parser gets
// past the base policy check.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::sandbox_exec;
  std::string in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> argv = {"sandbox-exec"};
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '\0') {
      argv.push_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  if (argv.size() > 2 && argv[2].starts_with('+'))
    argv[2] = std::string(base::TrimSpace(kBasePolicy)) + "\n" + argv[2].substr(1);
  auto inv = Parse(argv);
  if (!inv) return 0;
  std::vector<std::string> args = BwrapArgs(inv.value(), "/");
  if (args.size() < 3 || args[0] != "--ro-bind" || args[1] != "/" ||
      !std::equal(inv.value().target.rbegin(), inv.value().target.rend(), args.rbegin())) {
    std::fprintf(stderr, "accepted command line gave a malformed bwrap plan\n");
    std::abort();
  }
  return 0;
}
