// Runs `protoc --decode` / `--encode` on a message type of a schema file,
// so tests can check that a generic protobuf implementation reads what the
// hand-written codecs write, and the other way round. protoc comes from
// scripts/install-deps; a missing binary is an error, never a pass.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace testing_protoc {

// The text form protoc prints for the binary message.
base::Result<std::string> Decode(const std::string& proto_path, const std::string& type, std::string_view binary);
// The binary message protoc encodes from the text form.
base::Result<std::string> Encode(const std::string& proto_path, const std::string& type, std::string_view text);

}  // namespace testing_protoc
