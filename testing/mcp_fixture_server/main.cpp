// The scripted MCP server as a program: the scenario is the first argument
// (or "@path" for a file); every line received is copied to standard error.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "testing/mcp_fixture_server/fixture.h"

namespace {

class FdIO final : public base::ByteReader, public base::ByteWriter {
 public:
  base::IOResult Read(char* p, size_t len) override {
    for (;;) {
      ssize_t n = ::read(0, p, len);
      if (n > 0) return {size_t(n), {}};
      if (n == 0) return {0, base::ErrEOF};
      if (errno != EINTR) return {0, base::ErrnoError("read", errno)};
    }
  }
  base::IOResult Write(std::string_view p) override {
    size_t done = 0;
    while (done < p.size()) {
      ssize_t n = ::write(1, p.data() + done, p.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {done, base::ErrnoError("write", errno)};
      done += size_t(n);
    }
    return {done, {}};
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: mcp_fixture_server <scenario JSON | @file>\n");
    return 2;
  }
  std::string scenario = argv[1];
  if (scenario.starts_with("@")) {
    std::ifstream f(scenario.substr(1));
    std::stringstream ss;
    ss << f.rdbuf();
    scenario = ss.str();
  }
  FdIO io;
  base::Error err = mcp_fixture::Serve(scenario, io, io, [](const std::string& line) {
    fprintf(stderr, "%s\n", line.c_str());
    fflush(stderr);
  });
  if (err) {
    fprintf(stderr, "mcp_fixture_server: %s\n", err.text().c_str());
    return 1;
  }
  return 0;
}
