// The curl program as the reference client of the HTTP benchmarks: one
// transfer, checked for a 2xx status and its byte count, timed by curl.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/fakehttp/process.h"

namespace orveldrive::bench {

// Seconds curl took for one transfer of expected bytes (size_field is
// "size_download" or "size_upload"); ends the run on any other outcome.
inline double CurlSeconds(std::vector<std::string> args, const char* size_field, unsigned long long expected) {
  args.insert(args.begin(), {"curl", "-s", "-o", "/dev/null", "-w",
                             std::string("%{http_code} %{time_total} %{") + size_field + "}"});
  auto r = fakehttp::RunProgram(args);
  if (!r.ok() || r->exit_code != 0) {
    std::fprintf(stderr, "curl failed: %s\n", (r.ok() ? r->err : r.error().text()).c_str());
    std::abort();
  }
  int code = 0;
  double seconds = 0;
  unsigned long long bytes = 0;
  if (std::sscanf(r->out.c_str(), "%d %lf %llu", &code, &seconds, &bytes) != 3 || code / 100 != 2 ||
      bytes != expected) {
    std::fprintf(stderr, "unexpected curl result: %s\n", r->out.c_str());
    std::abort();
  }
  return seconds;
}

}  // namespace orveldrive::bench
