// Running a helper program from test code (openssl, reference scripts).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace fakehttp {

struct ProgramResult {
  int exit_code = -1;  // -1 when it ended by a signal
  std::string out;     // its standard output
  std::string err;     // its standard error
};

// Runs argv[0] (a path, or a name looked up in PATH) with argv, feeding
// `input` to its standard input, and waits for it. An error only when it
// could not be started.
base::Result<ProgramResult> RunProgram(const std::vector<std::string>& argv, const std::string& input = "");

// For the programs around fakes, which serve until SIGINT, SIGTERM or the
// end of their standard input (the parent went away). BlockStopSignals
// comes first, before any thread starts, so that no thread takes them;
// WaitForStop then blocks until one of the three happens.
void BlockStopSignals();
void WaitForStop();

}  // namespace fakehttp
