// Path helpers of the logical object service: logical joins and
// relativisation, the physical key join, the trash folder and "L2" tests,
// and the cloud environment test. Pure functions (IsCloudEnvironment reads
// the environment).
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace orveldrive::utils {

// prefix/key with the slashes at both ends of each removed; either alone
// when the other is empty.
std::string JoinLogical(std::string_view prefix, std::string_view key);
// full without "prefix/" in front (one trailing "/" of prefix ignored);
// full unchanged when it does not begin so or prefix is empty.
std::string Relativize(std::string_view prefix, std::string_view full);
// The part of full below prefix (slashes at both ends of prefix ignored);
// ok only for a non-empty rest, so prefix itself is not under itself.
std::pair<std::string, bool> RelativizeUnder(std::string_view prefix, std::string_view full);
// Whether the first segment is ".orvel_trash" or begins with ".orvel_trash_".
bool IsTrashRel(std::string_view path);
// prefix (one trailing "/" removed) + "/" + key (one leading "/" removed).
std::string JoinKeyFull(std::string_view prefix, std::string_view key);
// Whether the path (one leading "/" removed) is "L2" or below it.
bool IsL2(std::string_view path);
// "ecs" or "pimsora", white space trimmed and case ignored.
bool IsCloudPlatform(std::string_view platform);
// IsCloudPlatform of ORVEL_CLI_PLATFORM.
bool IsCloudEnvironment();

}  // namespace orveldrive::utils
