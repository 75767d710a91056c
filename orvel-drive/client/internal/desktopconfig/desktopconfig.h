// The desktop host's configuration files that the drive core reads.
//
// `<CWD>/env.json` names routing headers that every backend request
// carries. Only its "headers" object is read, and of it only the allowed
// routing headers; everything else is ignored.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orveldrive::desktopconfig {

// Canonical header name -> values.
using Headers = std::map<std::string, std::vector<std::string>>;

inline constexpr std::string_view kEnvFileName = "env.json";

// The routing headers of cwd/env.json: nullopt when cwd is empty, the file
// does not exist or it names no allowed header with a non-empty string
// value. Errors: "read env.json: ...", "parse env.json: ...", and
// "invalid <Header> value in env.json" for a value holding CR or LF (the
// whole file is refused then).
base::Result<std::optional<Headers>> LoadHeaders(std::string_view cwd);
// The decoding of LoadHeaders, on the file's content.
base::Result<std::optional<Headers>> ParseHeaders(std::string_view content);

}  // namespace orveldrive::desktopconfig
