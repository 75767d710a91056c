// Runs the `zstd` command-line tool on bytes: compress with the given
// options, or decompress. zstd comes from scripts/install-deps; a missing
// binary is an error, never a pass.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace testing_zstd_cli {

// `zstd <options> -c` over the input, e.g. options "-1" or "-1 --no-check".
base::Result<std::string> Compress(const std::string& options, std::string_view input);
// `zstd -d -c` over the input.
base::Result<std::string> Decompress(std::string_view input);

}  // namespace testing_zstd_cli
